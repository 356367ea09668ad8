#!/usr/bin/env python3
"""Seeded test data for the coverage metrics, made beside the per-read
metrics data (metricsdata.py): one more sample at about 60x over chr3,
targets, baits and a small gene table over the same reference, and a separate
N-free genome with overlapping mates.

    coveragedata.py METRICSDATA OUTDIR [--seed S] [--threads T] [--if-missing] [--picard]

writes into OUTDIR:
  ref.fa, ref.fa.fai   links to METRICSDATA's reference; ref.dict
  deep.bam (+ .bai)    sample sampleC, read groups rgC1 (LB libC1, PL ILLUMINA,
                       CN centreX) and rgC2 (LB libC2, PL ILLUMINA): wgsim pairs
                       of 100 + 100 bases from 250-400 base fragments of chr3 at
                       about 60x, 5% of the pairs twice, bwa mem, fixmate,
                       sort, samtools markdup
  all.bam (+ .bai)     METRICSDATA/reads.bam and deep.bam merged
  targets.bed          150-base intervals from bedtools random (mostly on chr3)
                       and the first 150 bases of every exon of genes.txt,
                       sorted and merged; targets.interval_list
  baits.bed            the targets widened by 50 bases and merged;
                       baits.interval_list
  genes.txt            a refGene-style table: three coding genes on chr3 (GENEA
                       with two transcripts) and a non-coding transcript
  nfree.fa (+ .fai, nfree.dict), nfree.bam (+ .bai)
                       a 100 kb contig nf1 without N, sample sampleN (rgN1):
                       pairs of 100 + 100 bases from 150-250 base fragments at
                       about 30x, most mates overlapping
--picard also writes OUTDIR/picard/hs.txt (CollectHsMetrics on all.bam with
the targets and baits) and OUTDIR/picard/wgs.txt (CollectWgsMetrics on
all.bam, INCLUDE_BQ_HISTOGRAM=true), with Picard's defaults otherwise.
Needs samtools, wgsim, bwa, bedtools and PicardCommandLine: without them exits
77 (the tests' skip status), or 1 when CI=true.
"""
import argparse
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import metricsdata  # noqa: E402
from metricsdata import locked, need, picard_tools, run  # noqa: E402

DEEP_GROUPS = [
    # (ID, SM, LB, PU, insert mean, insert sd, read 1 length, read 2 length, CN)
    ("rgC1", "sampleC", "libC1", "FC4.1", 320, 25, 100, 100, "centreX"),
    ("rgC2", "sampleC", "libC2", "FC4.2", 330, 25, 100, 100, None),
]
DEEP_CONTIG = "chr3"
DEEP_DEPTH = 60
NFREE_LENGTH = 100000
NFREE_DEPTH = 30

# (transcript, gene, strand, cds start, cds end, exons, cds start status,
# cds end status), 0-based half-open, on chr3.
GENES = [
    ("NM_000101", "GENEA", "+", 20100, 39500,
     [(20000, 20500), (25000, 25300), (39000, 40000)], "cmpl", "cmpl"),
    ("NM_000102", "GENEA", "+", 20100, 39500,
     [(20000, 20500), (30000, 30400), (39000, 40000)], "cmpl", "incmpl"),
    ("NM_000201", "GENEB", "-", 60200, 89800,
     [(60000, 61000), (75000, 75200), (89000, 90000)], "cmpl", "cmpl"),
    ("NM_000301", "GENEC", "+", 120500, 149500,
     [(120000, 122000), (149000, 150000)], "incmpl", "cmpl"),
    ("NR_000401", "GENED", "+", 170000, 170000,
     [(160000, 161000), (169000, 170000)], "unk", "unk"),
]


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line)
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def write_fasta(path, contigs):
    with open(path, "w") as fa:
        for name, seq in contigs:
            fa.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")


def simulate(args, rnd, out, source, group, pairs, seed, duplicate_share):
    """FASTQ pairs of one read group from source, with metricsdata's
    qualities; returns the two file names."""
    rg, sm, lb, pu, mean, sd, l1, l2 = group[:8]
    w1, w2 = os.path.join(out, f"{rg}.w1.fq"), os.path.join(out, f"{rg}.w2.fq")
    run(["wgsim", "-S", str(seed), "-N", str(pairs), "-1", str(l1), "-2", str(l2), "-d", str(mean),
         "-s", str(sd), "-e", "0.005", "-r", "0.001", "-R", "0.15", source, w1, w2],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    reads = metricsdata.Reads(rnd, None, group)
    for s1, s2 in zip(metricsdata.read_fastq_seqs(w1), metricsdata.read_fastq_seqs(w2)):
        reads.add(s1, s2)
    os.remove(w1)
    os.remove(w2)
    if duplicate_share:
        reads.duplicates(duplicate_share)
    fq1, fq2 = os.path.join(out, f"{rg}.1.fq"), os.path.join(out, f"{rg}.2.fq")
    reads.write(fq1, fq2)
    return fq1, fq2


def align(args, out, fasta, group, fq1, fq2):
    """bwa mem, fixmate -m and sort of one read group; the sorted BAM."""
    rg, sm, lb, pu = group[:4]
    header = f"@RG\\tID:{rg}\\tSM:{sm}\\tLB:{lb}\\tPU:{pu}\\tPL:ILLUMINA"
    if len(group) > 8 and group[8]:
        header += f"\\tCN:{group[8]}"
    bam = os.path.join(out, f"{rg}.bam")
    with open(os.path.join(out, "bwa.log"), "a") as log:
        bwa = subprocess.Popen(["bwa", "mem", "-v", "1", "-t", str(args.threads), "-R", header, fasta, fq1, fq2],
                               stdout=subprocess.PIPE, stderr=log)
        fixmate = subprocess.Popen(["samtools", "fixmate", "-m", "-", "-"], stdin=bwa.stdout,
                                   stdout=subprocess.PIPE)
        bwa.stdout.close()
        run(["samtools", "sort", "-@", str(args.threads), "-o", bam, "-T", bam + ".tmp", "-"],
            stdin=fixmate.stdout, stderr=log)
        fixmate.stdout.close()
        if bwa.wait() != 0 or fixmate.wait() != 0:
            sys.exit("coveragedata.py: bwa mem or samtools fixmate failed")
    os.remove(fq1)
    os.remove(fq2)
    return bam


def mark_and_index(args, bams, dst):
    merged = dst + ".merged.bam"
    run(["samtools", "merge", "-f", "-@", str(args.threads), "-o", merged] + bams)
    for bam in bams:
        os.remove(bam)
    run(["samtools", "markdup", "-@", str(args.threads), merged, dst], stderr=subprocess.DEVNULL)
    os.remove(merged)
    run(["samtools", "index", dst])


def bwa_index(fasta):
    run(["bwa", "index", fasta], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def drop_bwa_index(fasta):
    for suffix in (".amb", ".ann", ".bwt", ".pac", ".sa"):
        os.remove(fasta + suffix)


def deep_sample(args, rnd, data, out):
    fasta = os.path.join(out, "ref.fa")
    ref = read_fasta(fasta)
    source = os.path.join(out, "deep_source.fa")
    write_fasta(source, [(DEEP_CONTIG, ref[DEEP_CONTIG])])
    bwa_index(fasta)
    pairs = DEEP_DEPTH * len(ref[DEEP_CONTIG]) // 200 // len(DEEP_GROUPS)
    bams = []
    for n, group in enumerate(DEEP_GROUPS):
        fq1, fq2 = simulate(args, rnd, out, source, group, pairs, args.seed + 100 + n, 0.05)
        bams.append(align(args, out, fasta, group, fq1, fq2))
    os.remove(source)
    drop_bwa_index(fasta)
    mark_and_index(args, bams, os.path.join(out, "deep.bam"))
    merged = os.path.join(out, "all.bam")
    run(["samtools", "merge", "-f", "-@", str(args.threads), "-o", merged, os.path.join(data, "reads.bam"),
         os.path.join(out, "deep.bam")])
    run(["samtools", "index", merged])


def gene_table(out):
    with open(os.path.join(out, "genes.txt"), "w") as f:
        f.write("#bin\tname\tchrom\tstrand\ttxStart\ttxEnd\tcdsStart\tcdsEnd\texonCount\texonStarts\t"
                "exonEnds\tscore\tname2\tcdsStartStat\tcdsEndStat\texonFrames\n")
        for name, gene, strand, cds_start, cds_end, exons, start_stat, end_stat in GENES:
            starts = "".join(f"{a}," for a, _ in exons)
            ends = "".join(f"{b}," for _, b in exons)
            frames = "".join("0," if start_stat != "unk" else "-1," for _ in exons)
            f.write(f"0\t{name}\t{DEEP_CONTIG}\t{strand}\t{exons[0][0]}\t{exons[-1][1]}\t{cds_start}\t"
                    f"{cds_end}\t{len(exons)}\t{starts}\t{ends}\t0\t{gene}\t{start_stat}\t{end_stat}\t{frames}\n")


def targets_and_baits(args, out):
    p = lambda name: os.path.join(out, name)
    lengths = [line.split("\t")[:2] for line in open(p("ref.fa.fai"))]
    with open(p("genome.txt"), "w") as g:
        g.writelines(f"{name}\t{length}\n" for name, length in lengths)
    with open(p("genome_deep.txt"), "w") as g:
        g.writelines(f"{name}\t{length}\n" for name, length in lengths if name == DEEP_CONTIG)
    raw = []
    for genome, count, seed in (("genome_deep.txt", 60, args.seed), ("genome.txt", 10, args.seed + 1)):
        text = subprocess.run(["bedtools", "random", "-l", "150", "-n", str(count), "-seed", str(seed),
                               "-g", p(genome)], check=True, capture_output=True, text=True).stdout
        raw += [line.split("\t")[:3] for line in text.splitlines() if line]
    for _, _, _, _, _, exons, _, _ in GENES:
        raw += [[DEEP_CONTIG, str(a), str(min(b, a + 150))] for a, b in exons]
    order = {name: i for i, (name, _) in enumerate(lengths)}
    raw.sort(key=lambda r: (order[r[0]], int(r[1]), int(r[2])))
    with open(p("targets.raw.bed"), "w") as f:
        f.writelines("\t".join(r) + "\n" for r in raw)
    with open(p("targets.bed"), "w") as f:
        run(["bedtools", "merge", "-i", p("targets.raw.bed")], stdout=f)
    slop = subprocess.run(["bedtools", "slop", "-i", p("targets.bed"), "-g", p("genome.txt"), "-b", "50"],
                          check=True, capture_output=True, text=True).stdout
    with open(p("baits.raw.bed"), "w") as f:
        f.write(slop)
    with open(p("baits.bed"), "w") as f:
        run(["bedtools", "merge", "-i", p("baits.raw.bed")], stdout=f)
    for name in ("targets.raw.bed", "baits.raw.bed", "genome.txt", "genome_deep.txt"):
        os.remove(p(name))
    picard_tools("coveragedata.py", out, [
        ("BedToIntervalList", f"I={p(name + '.bed')}", f"O={p(name + '.interval_list')}", f"SD={p('ref.dict')}")
        for name in ("targets", "baits")])
    os.remove(p("picard.log"))


def nfree_genome(args, rnd, out):
    fasta = os.path.join(out, "nfree.fa")
    write_fasta(fasta, [("nf1", "".join(rnd.choices("ACGT", k=NFREE_LENGTH)))])
    run(["samtools", "faidx", fasta])
    run(["samtools", "dict", "-o", os.path.join(out, "nfree.dict"), fasta])
    bwa_index(fasta)
    group = ("rgN1", "sampleN", "libN1", "FC5.1", 200, 25, 100, 100)
    fq1, fq2 = simulate(args, rnd, out, fasta, group, NFREE_DEPTH * NFREE_LENGTH // 200, args.seed + 200, 0.02)
    bam = align(args, out, fasta, group, fq1, fq2)
    drop_bwa_index(fasta)
    mark_and_index(args, [bam], os.path.join(out, "nfree.bam"))


def generate(args, data, out):
    rnd = random.Random(args.seed)
    for name in ("ref.fa", "ref.fa.fai"):
        os.symlink(os.path.join(data, name), os.path.join(out, name))
    run(["samtools", "dict", "-o", os.path.join(out, "ref.dict"), os.path.join(out, "ref.fa")])
    deep_sample(args, rnd, data, out)
    gene_table(out)
    targets_and_baits(args, out)
    nfree_genome(args, rnd, out)
    os.remove(os.path.join(out, "bwa.log"))


def picard(data, out):
    p = lambda name: os.path.join(data, name)
    picard_tools("coveragedata.py", out, [
        ("CollectHsMetrics", f"I={p('all.bam')}", f"O={os.path.join(out, 'hs.txt')}", f"R={p('ref.fa')}",
         f"BI={p('baits.interval_list')}", f"TI={p('targets.interval_list')}"),
        ("CollectWgsMetrics", f"I={p('all.bam')}", f"O={os.path.join(out, 'wgs.txt')}", f"R={p('ref.fa')}",
         "INCLUDE_BQ_HISTOGRAM=true"),
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("metricsdata")
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--picard", action="store_true", help="also run the Picard tools once")
    args = parser.parse_args()
    need(["samtools", "wgsim", "bwa", "bedtools", "PicardCommandLine", "java"])
    data = os.path.abspath(args.metricsdata)
    if not os.path.exists(os.path.join(data, "reads.bam.bai")):
        sys.exit(f"coveragedata.py: {data} holds no metrics data")
    out = os.path.abspath(args.outdir)
    locked(out, args.if_missing, lambda work: generate(args, data, work))
    if args.picard:
        locked(os.path.join(out, "picard"), True, lambda work: picard(out, work))


if __name__ == "__main__":
    main()
