#!/usr/bin/env python3
"""Seeded test data for ContaminationAssessment, and the pysam count oracle
of its base report.

    contaminationdata.py OUTDIR [--seed S] [--scale N] [--if-missing]
    contaminationdata.py --check-report OUTDIR REPORT [--min-bq Q] [--min-map-qual Q]

A random reference of two contigs and a population VCF of SNP sites every
25 bases or so with INFO like CEU={A=0.7,G=0.3} (the ALT frequency mostly
below one half, so that ALT is the minor allele; some records carry only
another population, some an ALT of two bases). Two individuals get
genotypes drawn from those frequencies (Hardy-Weinberg): the sample, whose
genotypes go to geno.vcf.gz (first sample column), and a contaminant. The
BAM holds four read groups, one sample each, named mix0, mix1, mix2 and
mix5: single reads of 100 bases (some pairs of insert size 80 over the same
bases) drawn from the sample, each read coming from the contaminant with
probability 0, 1, 2 or 5%. Base qualities are 30 with one base in ten of
quality 10; errors follow the qualities; some reads have mapping quality 10,
some are duplicates and some carry a two-base deletion. --scale multiplies
the contig lengths (benchmarks).

OUTDIR receives ref.fa (+ .fai), mix.bam (+ .bai), pop.vcf.gz and
geno.vcf.gz (+ .tbi), nohom.vcf.gz (+ .tbi: the genotype VCF without any
1/1), sites.bed (every SNP site of the population VCF) and truth.tsv (read
group, contamination percent). Made in a sibling directory and renamed
under a lock on OUTDIR.lock; --if-missing keeps an existing OUTDIR. Needs
pysam: without it exits 77 (the tests' skip status), or 1 when CI=true.

--check-report recounts every row of a base report from the BAM with pysam
(same read filters: flags 0x704, mapping and base quality, the overlapping
short-pair rule, no bases in deletions) and checks that the rows are exactly
the usable sites that some read covers; it prints each difference and exits
1 when there is one.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from simdata import aligned_read, make_once, pysam, write_reference  # noqa: E402

CONTIGS = [("chr1", 60000), ("chr2", 40000)]
MIXES = [("mix0", 0.0), ("mix1", 0.01), ("mix2", 0.02), ("mix5", 0.05)]
READ_LENGTH = 100
DEPTH = 30
SITE_GAP = 25
BASES = "ACGT"


def alt_frequency(rng):
    return rng.uniform(0.2, 0.5) if rng.random() < 0.8 else rng.uniform(0.5, 0.9)


def genotype(rng, f):
    return (int(rng.random() < f), int(rng.random() < f))


def make_sites(rng, seqs):
    """Per contig: list of (pos, ref, alt, f, kind, sample gt, contaminant gt)."""
    sites = {}
    for name, seq in seqs.items():
        out = []
        pos = 150
        while pos < len(seq) - 150:
            ref = seq[pos]
            alt = rng.choice([b for b in BASES if b != ref])
            f = alt_frequency(rng)
            r = rng.random()
            kind = "snp" if r < 0.94 else ("other_pop" if r < 0.97 else "long_alt")
            out.append((pos, ref, alt, f, kind, genotype(rng, f), genotype(rng, f)))
            pos += rng.randint(SITE_GAP - 8, SITE_GAP + 8)
        sites[name] = out
    return sites


def write_vcfs(out, seqs, sites):
    header = "##fileformat=VCFv4.2\n"
    for name, seq in seqs.items():
        header += "##contig=<ID=%s,length=%d>\n" % (name, len(seq))
    pop = [header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"]
    geno = [header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tOTHER\n"]
    nohom = [geno[0]]
    bed = []
    for name in seqs:
        for pos, ref, alt, f, kind, gt, _ in sites[name]:
            alt_text = alt + "T" if kind == "long_alt" else alt
            entry = "{%s=%.3f,%s=%.3f}" % (ref, 1 - f, alt, f)
            info = "AF=%.3f;YRI=%s" % (f, entry)
            if kind != "other_pop":
                info += ";CEU=" + entry
            pop.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t%s\n" % (name, pos + 1, ref, alt_text, info))
            text = "%d/%d" % gt
            geno.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\t1/1\n"
                        % (name, pos + 1, ref, alt, text))
            nohom.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\t1/1\n"
                         % (name, pos + 1, ref, alt, "0/1" if text == "1/1" else text))
            bed.append("%s\t%d\t%d\n" % (name, pos, pos + 1))
    for file_name, lines in (("pop.vcf", pop), ("geno.vcf", geno), ("nohom.vcf", nohom)):
        path = os.path.join(out, file_name)
        with open(path, "w") as f:
            f.writelines(lines)
        pysam.tabix_index(path, preset="vcf", force=True)
    with open(os.path.join(out, "sites.bed"), "w") as f:
        f.writelines(bed)


def haplotype_base(site, gt_pair, hap):
    pos, ref, alt, f, kind, _, _ = site
    return alt if gt_pair[hap] else ref


def make_reads(rng, seqs, sites):
    """Per contig: sorted list of read tuples."""
    reads = {}
    serial = 0
    for name, seq in seqs.items():
        site_at = {s[0]: s for s in sites[name]}
        out = []
        count = len(seq) * DEPTH // READ_LENGTH
        for group, fraction in MIXES:
            for _ in range(count):
                start = rng.randint(0, len(seq) - READ_LENGTH - 3)
                foreign = rng.random() < fraction
                hap = rng.randint(0, 1)
                deletion = rng.random() < 0.05
                span = READ_LENGTH + (2 if deletion else 0)
                bases = []
                for p in range(start, start + span):
                    if deletion and p in (start + 50, start + 51):
                        continue
                    s = site_at.get(p)
                    if s is None:
                        bases.append(seq[p])
                    else:
                        bases.append(haplotype_base(s, s[6] if foreign else s[5], hap))
                quals = [10 if rng.random() < 0.1 else 30 for _ in bases]
                for i, q in enumerate(quals):
                    if rng.random() < 10 ** (-q / 10):
                        bases[i] = rng.choice([b for b in BASES if b != bases[i]])
                cigar = [(0, 50), (2, 2), (0, 50)] if deletion else [(0, READ_LENGTH)]
                mapq = 10 if rng.random() < 0.05 else 60
                flag = 0x400 if rng.random() < 0.02 else 0
                serial += 1
                qname = "r%d" % serial
                if not deletion and rng.random() < 0.05:
                    # A short fragment: both mates over the same bases.
                    out.append((start, qname, flag | 0x1 | 0x20 | 0x40, mapq, cigar, bases, quals,
                                group, start, 80))
                    out.append((start, qname, flag | 0x1 | 0x10 | 0x80, mapq, cigar, bases, quals,
                                group, start, -80))
                else:
                    flag |= 0x10 if rng.random() < 0.5 else 0
                    out.append((start, qname, flag, mapq, cigar, bases, quals, group, -1, 0))
        out.sort(key=lambda r: (r[0], r[1], r[2]))
        reads[name] = out
    return reads


def write_bam(out, seqs, reads):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": len(s)} for n, s in seqs.items()],
              "RG": [{"ID": g, "SM": g} for g, _ in MIXES]}
    path = os.path.join(out, "mix.bam")
    with pysam.AlignmentFile(path, "wb", header=header) as bam:
        for tid, name in enumerate(seqs):
            for start, qname, flag, mapq, cigar, bases, quals, group, mpos, tlen in reads[name]:
                a = aligned_read(bam.header, qname, flag, tid, start, mapq, cigar, bases, quals, group)
                if flag & 0x1:
                    a.next_reference_id = tid
                    a.next_reference_start = mpos
                    a.template_length = tlen
                bam.write(a)
    pysam.index(path)


def generate(args, out):
    rng = random.Random(args.seed)
    seqs = {}
    for name, length in CONTIGS:
        seqs[name] = "".join(rng.choice(BASES) for _ in range(length * args.scale))
    write_reference(out, seqs)
    sites = make_sites(rng, seqs)
    write_vcfs(out, seqs, sites)
    write_bam(out, seqs, make_reads(rng, seqs, sites))
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        for group, fraction in MIXES:
            f.write("%s\t%g\n" % (group, 100 * fraction))


def walk_window(read):
    """[begin, end) of the reference a read's bases are observed in."""
    begin, end = read.reference_start, read.reference_end
    tlen, flag = read.template_length, read.flag
    if (tlen != 0 and tlen <= 100 and flag & 0x1 and not flag & 0xc
            and bool(flag & 0x10) != bool(flag & 0x20)):
        if flag & 0x10:
            if read.reference_end > read.next_reference_start + 1:
                begin = max(begin, read.next_reference_start)
        elif read.reference_start <= read.next_reference_start + tlen:
            end = min(end, read.reference_start + abs(tlen))
    return begin, end


def check_report(args):
    bam = pysam.AlignmentFile(os.path.join(args.check_report, "mix.bam"))
    usable = set()
    pop = pysam.TabixFile(os.path.join(args.check_report, "pop.vcf.gz"))
    geno = pysam.TabixFile(os.path.join(args.check_report, "geno.vcf.gz"))
    minor_alt = set()
    for contig in pop.contigs:
        for line in pop.fetch(contig):
            f = line.split("\t")
            if len(f[3]) != 1 or len(f[4]) != 1 or "CEU={" not in f[7]:
                continue
            entry = f[7].split("CEU={")[1].split("}")[0]
            (a1, v1), (a2, _) = (x.split("=") for x in entry.split(","))
            minor = a1 if float(v1) <= 0.5 else a2
            if minor == f[4]:
                minor_alt.add((contig, int(f[1])))
        for line in geno.fetch(contig):
            f = line.split("\t")
            if f[9] == "1/1" and (contig, int(f[1])) in minor_alt:
                usable.add((contig, int(f[1])))

    expected = {}
    for contig, pos in usable:
        seen = False
        per_group = {g: [0, 0, 0, 0] for g, _ in MIXES}
        for read in bam.fetch(contig, pos - 1, pos):
            if read.flag & 0x704:
                continue
            begin, end = walk_window(read)
            if not begin <= pos - 1 < end:
                continue
            qpos = None
            for q, r in read.get_aligned_pairs(matches_only=True):
                if r == pos - 1:
                    qpos = q
                    break
            if qpos is None:
                continue
            seen = True
            base = read.query_sequence[qpos]
            if (read.mapping_quality >= args.min_map_qual
                    and read.query_qualities[qpos] >= args.min_bq and base in BASES):
                per_group[read.get_tag("RG")][BASES.index(base)] += 1
        if seen:
            for g, counts in per_group.items():
                expected[(g, contig, pos)] = counts

    failures = 0
    got = {}
    with open(args.report) as f:
        header = f.readline().rstrip("\n").split("\t")
        if header[0] != "lane" or header[-1] != "t_counts":
            print("bad header:", header)
            failures += 1
        for line in f:
            c = line.rstrip("\n").split("\t")
            got[(c[0], c[1], int(c[2]))] = [int(x) for x in c[11:15]]
    for key in sorted(set(expected) | set(got)):
        if expected.get(key) != got.get(key):
            failures += 1
            if failures < 20:
                print("%s: pysam %s, report %s" % (key, expected.get(key), got.get(key)))
    print("%d rows, %d differences" % (len(got), failures))
    return 1 if failures or not got else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", nargs="?")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--check-report", metavar="OUTDIR")
    parser.add_argument("report", nargs="?")
    parser.add_argument("--min-bq", type=int, default=20)
    parser.add_argument("--min-map-qual", type=int, default=20)
    args = parser.parse_args()
    if pysam is None:
        print("pysam is missing", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    if args.check_report:
        args.report = args.out
        return check_report(args)

    make_once(args.out, args.if_missing, lambda work: generate(args, work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
