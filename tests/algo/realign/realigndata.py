#!/usr/bin/env python3
"""Seeded end-to-end data for indel realignment.

A random reference of two contigs, rich in homopolymers and short tandem
repeats, gets insertions and deletions of 1 to 30 bases planted (most of
them inside a repeat, so that aligners place them anywhere along it) and
some SNPs; dwgsim simulates pairs from the mutated genome at 30x, bwa mem
aligns them with a read group (PL ILLUMINA), samtools fixmate -m adds MC and
MQ, and every record gets a PG tag (the realigner removes them all).

    realigndata.py OUTDIR [--length BASES] [--coverage X] [--threads T]
                          [--seed S] [--no-pg-tags]

writes OUTDIR/ref.fa (+ .fai and bwa's index), OUTDIR/truth.vcf.gz (+ .tbi;
the planted variants, left-normalised by bcftools norm) and OUTDIR/reads.bam
(+ .bai, coordinate-sorted). It works in OUTDIR.tmp and renames it. Needs
samtools, bcftools, tabix, dwgsim and bwa (and pysam unless --no-pg-tags):
without them exits 77 (the tests' skip status), or 1 when CI=true.
"""
import argparse
import gzip
import os
import random
import shutil
import subprocess
import sys

TOOLS = ["samtools", "bcftools", "tabix", "dwgsim", "bwa"]
READ_GROUP = r"@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA\tPU:unit1"


def missing(what):
    print("realigndata.py: %s is missing" % what, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def run(command, **kwargs):
    subprocess.run(command, shell=True, check=True, **kwargs)


def make_contig(rng, length):
    """A random sequence made of random stretches, homopolymers and short
    tandem repeats; returns (sequence, repeats) with repeats a list of
    (start, unit, copies)."""
    seq = []
    repeats = []
    size = 0
    while size < length:
        kind = rng.random()
        if kind < 0.45:
            n = rng.randint(15, 70)
            part = "".join(rng.choice("ACGT") for _ in range(n))
        elif kind < 0.7:
            unit = rng.choice("ACGT")
            copies = rng.randint(5, 14)
            repeats.append((size, unit, copies))
            part = unit * copies
        else:
            u = rng.randint(2, 6)
            unit = "".join(rng.choice("ACGT") for _ in range(u))
            while len(set(unit)) == 1:
                unit = "".join(rng.choice("ACGT") for _ in range(u))
            copies = rng.randint(3, 9)
            repeats.append((size, unit, copies))
            part = unit * copies
        seq.append(part)
        size += len(part)
    return "".join(seq)[:length], repeats


def plant_indel(rng, ref, site, repeats_near):
    """One indel at or near site: (anchor, REF, ALT) with the anchor the
    0-based position of the base before it."""
    if repeats_near and rng.random() < 0.8:
        start, unit, copies = rng.choice(repeats_near)
        u = len(unit)
        end = start + u * copies
        k = rng.randint(1, min(3, copies - 1))
        if rng.random() < 0.5:  # deletion of k units, in any phase
            s = rng.randint(start, end - k * u)
            anchor = s - 1
            return anchor, ref[anchor:s + k * u], ref[anchor]
        anchor = rng.randint(start - 1, end - 1)
        phase = (anchor + 1 - start) % u
        ins = (unit[phase:] + unit[:phase]) * k
        return anchor, ref[anchor], ref[anchor] + ins
    n = rng.randint(1, 30)
    anchor = site
    if rng.random() < 0.5:
        return anchor, ref[anchor:anchor + 1 + n], ref[anchor]
    return anchor, ref[anchor], ref[anchor] + "".join(rng.choice("ACGT") for _ in range(n))


def plant(rng, name, ref, repeats):
    """Indels every 250 to 600 bases, away from the contig ends, and a SNP
    between each two of them; a list of (anchor, REF, ALT) by position."""
    variants = []
    site = 500 + rng.randint(0, 200)
    repeat_at = sorted(repeats)
    while site < len(ref) - 600:
        near = [r for r in repeat_at if site - 100 <= r[0] <= site + 100 and r[0] >= 40]
        variants.append(plant_indel(rng, ref, site, near))
        gap = rng.randint(250, 600)
        snp = site + gap // 2 + rng.randint(-30, 30)
        alt = rng.choice([b for b in "ACGT" if b != ref[snp]])
        variants.append((snp, ref[snp], alt))
        site += gap
    variants.sort()
    # Keep events apart: an indel's repeat must not reach the next event.
    kept = []
    for v in variants:
        if kept and v[0] <= kept[-1][0] + len(kept[-1][1]) + 60:
            continue
        kept.append(v)
    return kept


def apply(ref, variants):
    out = []
    at = 0
    for anchor, r, a in variants:
        out.append(ref[at:anchor])
        out.append(a)
        at = anchor + len(r)
    out.append(ref[at:])
    return "".join(out)


def read_fastq(path):
    with gzip.open(path, "rt") as f:
        lines = f.read().splitlines()
    return [lines[i:i + 4] for i in range(0, len(lines), 4)]


def write_fastq(path, records):
    with gzip.open(path, "wt", compresslevel=1) as f:
        for rec in records:
            f.write("\n".join(rec) + "\n")


def scramble_mates(rng, work):
    """Gives about 1% of the pairs a second read of random bases (mapped
    reads with an unmapped mate) and swaps the second reads of some pairs
    of the two contigs (mates on another contig)."""
    path2 = os.path.join(work, "sim.bwa.read2.fastq.gz")
    reads = read_fastq(path2)
    by_contig = {}
    for i, rec in enumerate(reads):
        by_contig.setdefault(rec[0][1:].split("_")[0], []).append(i)
        if rng.random() < 0.01:
            rec[1] = "".join(rng.choice("ACGT") for _ in rec[1])
    one, two = by_contig.get("chr1", []), by_contig.get("chr2", [])
    for _ in range(min(len(one), len(two)) // 200):
        i, j = rng.choice(one), rng.choice(two)
        reads[i][1], reads[j][1] = reads[j][1], reads[i][1]
        reads[i][3], reads[j][3] = reads[j][3], reads[i][3]
    write_fastq(path2, reads)


def write_fasta(path, contigs):
    with open(path, "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--length", type=int, default=75000, help="reference bases, both contigs")
    p.add_argument("--coverage", type=float, default=30)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--seed", type=int, default=31)
    p.add_argument("--no-pg-tags", action="store_true")
    args = p.parse_args()
    for tool in TOOLS:
        if shutil.which(tool) is None:
            missing(tool)
    if not args.no_pg_tags:
        try:
            import pysam  # noqa: F401
        except ImportError:
            missing("pysam")

    out = os.path.abspath(args.outdir)
    work = out + ".tmp"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(args.seed)
    first = args.length * 3 // 5
    contigs = []
    sample = []
    vcf_lines = []
    for name, length in (("chr1", first), ("chr2", args.length - first)):
        ref, repeats = make_contig(rng, length)
        variants = plant(rng, name, ref, repeats)
        contigs.append((name, ref))
        sample.append((name, apply(ref, variants)))
        for anchor, r, a in variants:
            vcf_lines.append("%s\t%d\t.\t%s\t%s\t60\tPASS\t.\n" % (name, anchor + 1, r, a))

    ref_fa = os.path.join(work, "ref.fa")
    write_fasta(ref_fa, contigs)
    write_fasta(os.path.join(work, "sample.fa"), sample)
    run("samtools faidx %s && bwa index %s 2>/dev/null" % (ref_fa, ref_fa))
    with open(os.path.join(work, "truth.raw.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, ref in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, len(ref)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        f.writelines(vcf_lines)
    run("cd %s && bcftools norm -f ref.fa -Oz -o truth.vcf.gz truth.raw.vcf 2>/dev/null"
        " && tabix -p vcf truth.vcf.gz" % work)

    # Pairs of 100 bases, insert about 350, a few random reads (whose mates
    # stay unmapped), no mutations of dwgsim's own.
    run("cd %s && dwgsim -z %d -r 0 -R 0 -y 0.01 -e 0.001-0.004 -E 0.002-0.008 -1 100 -2 100"
        " -d 350 -s 35 -C %g -o 1 sample.fa sim >/dev/null 2>&1" % (work, args.seed, args.coverage))
    scramble_mates(rng, work)
    run("cd %s && bwa mem -t %d -R '%s' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null"
        " | samtools fixmate -m -@%d - - | samtools sort -@%d -o sorted.bam - 2>/dev/null"
        % (work, args.threads, READ_GROUP, args.threads, args.threads))
    bam = os.path.join(work, "reads.bam")
    if args.no_pg_tags:
        os.rename(os.path.join(work, "sorted.bam"), bam)
    else:
        import pysam
        pysam.set_verbosity(0)
        with pysam.AlignmentFile(os.path.join(work, "sorted.bam")) as src, \
                pysam.AlignmentFile(bam, "wb", template=src) as dst:
            for rec in src:
                rec.set_tag("PG", "bwa", "Z")
                dst.write(rec)
        os.remove(os.path.join(work, "sorted.bam"))
    run("samtools index %s" % bam)
    for f in ("sample.fa", "truth.raw.vcf", "sim.bwa.read1.fastq.gz", "sim.bwa.read2.fastq.gz",
              "sim.mutations.txt", "sim.mutations.vcf"):
        if os.path.exists(os.path.join(work, f)):
            os.remove(os.path.join(work, f))
    shutil.rmtree(out, ignore_errors=True)
    os.rename(work, out)


if __name__ == "__main__":
    main()
