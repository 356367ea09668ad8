#!/usr/bin/env python3
"""Seeded test data for TNcnv, and the pysam/scipy oracle of its outputs.

    tncnvdata.py OUTDIR [--seed S] [--scale N] [--if-missing]
    tncnvdata.py --check OUTDIR PREFIX

A random reference of two contigs with a 200-base target every 1000 bases
(targets.bed) and germline heterozygous SNPs at about every second target.
The normal (n.bam, sample N) shows both alleles of every het evenly; the
tumour (t.bam, sample T) carries a gain on chr1 (targets 40-59, three copies:
minor fraction 1/3), a copy-neutral loss of heterozygosity on chr2 (targets
5-24) and a one-copy loss on chr2 (targets 45-59), at 95% purity. Reads are
single, 100 bases, base qualities 30 with one base in ten of 10; a few reads
have mapping quality 10 or are duplicates. What the CNV algo would hand
over is written directly: x.tn.tsv (tangent-normalised log2 ratios of T,
1-based starts) and x.seg (its copy-number segments, where the LOH block is
invisible). --scale multiplies the target count (benchmarks); sites.bed
lists every het (for samtools mpileup -l); --no-bams writes the tumour's het
file t.het (counts drawn at depth 40) instead of the BAMs.

Made in a sibling directory and renamed under a lock on OUTDIR.lock;
--if-missing keeps an existing OUTDIR. Needs pysam: without it exits 77 (the
tests' skip status), or 1 when CI=true.

--check recounts PREFIX_normal.het and PREFIX_tumor.het with pysam
count_coverage (quality threshold 20, MAPQ >= 30, flags 0xD04 left out),
checks that the normal sites are exactly the targeted positions with at least
15 bases where 2 * scipy binom.cdf(n - k, n, 0.5) > 0.05 (k < n), and checks
PREFIX.seg: 30 fields per line, MAF modes 0.4-0.5 in neutral segments and
below 0.1 in a segment of its own over the LOH block, copy-ratio modes near 0
in neutral segments, above 0.3 in the gain and below -0.5 in the loss. It
prints each failure and exits 1 when there is one.
"""
import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from simdata import aligned_read, make_once, pysam, write_reference  # noqa: E402

BASES = "ACGT"
TARGET_GAP = 1000
TARGET_LENGTH = 200
READ_LENGTH = 100
DEPTH = 40
PURITY = 0.95
# (contig, targets); tumour events as (contig, first target, end target,
# copies of the major allele, copies of the minor allele).
CONTIGS = [("chr1", 100), ("chr2", 60)]
EVENTS = [("chr1", 40, 60, 2, 1), ("chr2", 5, 25, 2, 0), ("chr2", 45, 60, 1, 0)]


def state(contig, target):
    for c, first, end, major, minor in EVENTS:
        if c == contig and first <= target < end:
            return major, minor
    return 1, 1


def layout(scale):
    return [(name, n * scale) for name, n in CONTIGS]


def make(args, out):
    rng = random.Random(args.seed)
    contigs = layout(args.scale)
    seqs = {name: "".join(rng.choice(BASES) for _ in range(n * TARGET_GAP + 500))
            for name, n in contigs}
    write_reference(out, seqs)

    # Targets, hets and the tumour's copy number per target.
    hets = {}
    with open(os.path.join(out, "targets.bed"), "w") as bed, \
            open(os.path.join(out, "sites.bed"), "w") as sites:
        for name, n in contigs:
            for t in range(n):
                start = t * TARGET_GAP + 200
                bed.write("%s\t%d\t%d\tT_%s_%d\n" % (name, start, start + TARGET_LENGTH, name, t))
                if rng.random() < 0.5:
                    pos = start + rng.randrange(20, TARGET_LENGTH - 20)
                    ref = seqs[name][pos]
                    alt = rng.choice([b for b in BASES if b != ref])
                    # Which haplotype carries the alt decides which allele the
                    # tumour keeps or gains.
                    hets[(name, pos)] = (alt, rng.random() < 0.5, t)
                    sites.write("%s\t%d\t%d\n" % (name, pos, pos + 1))

    # x.tn.tsv and x.seg: log2 ratios with noise, segments as the CNV calls
    # them.
    with open(os.path.join(out, "x.tn.tsv"), "w") as f:
        f.write("contig\tstart\tstop\tname\tT\n")
        for name, n in contigs:
            for t in range(n):
                major, minor = state(name, t // args.scale)
                copies = PURITY * (major + minor) + (1 - PURITY) * 2
                start = t * TARGET_GAP + 200
                f.write("%s\t%d\t%d\tT_%s_%d\t%g\n" % (name, start + 1, start + TARGET_LENGTH, name, t,
                                                      math.log2(copies / 2) + rng.gauss(0, 0.08)))
    with open(os.path.join(out, "x.seg"), "w") as f:
        f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
        cuts = {"chr1": [(0, 40, 0.0, "0"), (40, 60, 0.55, "+"), (60, 100, 0.0, "0")],
                "chr2": [(0, 45, 0.0, "0"), (45, 60, -0.93, "-")]}
        for name, n in contigs:
            for first, end, mean, call in cuts[name]:
                first *= args.scale
                end *= args.scale
                f.write("%s\t%s\t%d\t%d\t%d\t%f\t%s\n" % (
                    "T", name, first * TARGET_GAP + 201, (end - 1) * TARGET_GAP + 200 + TARGET_LENGTH,
                    end - first, 2 ** mean, call))

    if args.no_bams:
        # The tumour's het file alone, counts drawn at depth DEPTH.
        with open(os.path.join(out, "t.het"), "w") as f:
            f.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
            for (name, pos) in sorted(hets, key=lambda h: ([c for c, _ in contigs].index(h[0]), h[1])):
                p = alt_fraction(True, hets, name, pos, args.scale)
                alt = sum(rng.random() < p for _ in range(DEPTH))
                f.write("%s\t%d\t%d\t%d\n" % (name, pos + 1, DEPTH - alt, alt))
        return
    for sample, tumour in (("N", False), ("T", True)):
        write_bam(os.path.join(out, "t.bam" if tumour else "n.bam"), sample, tumour, rng, seqs,
                  contigs, hets, args.scale)


def alt_fraction(tumour, hets, contig, pos, scale):
    alt, alt_on_major, t = hets[(contig, pos)]
    if not tumour:
        return 0.5
    major, minor = state(contig, t // scale)
    alt_copies = major if alt_on_major else minor
    total = PURITY * (major + minor) + (1 - PURITY) * 2
    return (PURITY * alt_copies + (1 - PURITY)) / total


def write_bam(path, sample, tumour, rng, seqs, contigs, hets, scale):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": len(seqs[n])} for n, _ in contigs],
              "RG": [{"ID": sample + "1", "SM": sample}]}
    unsorted = path + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for tid, (name, n) in enumerate(contigs):
            seq = seqs[name]
            contig_hets = sorted(p for c, p in hets if c == name)
            for t in range(n):
                start = t * TARGET_GAP + 200
                major, minor = state(name, t // scale)
                depth = DEPTH * ((PURITY * (major + minor) + (1 - PURITY) * 2) / 2 if tumour else 1)
                count = int(depth * (TARGET_LENGTH + READ_LENGTH) / READ_LENGTH)
                for r in range(count):
                    rs = start - READ_LENGTH + 1 + rng.randrange(TARGET_LENGTH + READ_LENGTH - 1)
                    bases = list(seq[rs:rs + READ_LENGTH])
                    for p in contig_hets:
                        if rs <= p < rs + READ_LENGTH:
                            if rng.random() < alt_fraction(tumour, hets, name, p, scale):
                                bases[p - rs] = hets[(name, p)][0]
                    quals = [10 if rng.random() < 0.1 else 30 for _ in bases]
                    for i, q in enumerate(quals):
                        if rng.random() < 10 ** (-q / 10):
                            bases[i] = rng.choice([b for b in BASES if b != bases[i]])
                    flag = 0x10 if rng.random() < 0.5 else 0
                    if rng.random() < 0.02:
                        flag |= 0x400
                    mapq = 10 if rng.random() < 0.03 else 60
                    bam.write(aligned_read(bam.header, "%s_%s_%d_%d" % (sample, name, t, r), flag, tid,
                                           rs, mapq, [(0, READ_LENGTH)], bases, quals, sample + "1"))
    pysam.sort("-o", path, unsorted)
    os.remove(unsorted)
    pysam.index(path)


def read_het(path):
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT", lines[0]
    out = {}
    for line in lines[1:]:
        c, p, r, a = line.split("\t")
        out[(c, int(p) - 1)] = (int(r), int(a))
    return out


def check(out, prefix):
    from scipy.stats import binom
    failures = []
    keep = lambda r: r.mapping_quality >= 30 and not (r.flag & 0xD04)
    ref = pysam.FastaFile(os.path.join(out, "ref.fa"))
    normal_het = read_het(prefix + "_normal.het")
    tumor_het = read_het(prefix + "_tumor.het")
    expected_normal, expected_tumor = {}, {}
    with pysam.AlignmentFile(os.path.join(out, "n.bam")) as nb, \
            pysam.AlignmentFile(os.path.join(out, "t.bam")) as tb, \
            open(os.path.join(out, "targets.bed")) as bed:
        for line in bed:
            c, s, e = line.split("\t")[:3]
            s, e = int(s), int(e)
            nc = nb.count_coverage(c, s, e, quality_threshold=20, read_callback=keep)
            tc = tb.count_coverage(c, s, e, quality_threshold=20, read_callback=keep)
            bases = ref.fetch(c, s, e)
            for i in range(e - s):
                counts = [nc[b][i] for b in range(4)]
                n, k = sum(counts), max(counts)
                if n < 15 or k == n or not 2 * binom.cdf(n - k, n, 0.5) > 0.05:
                    continue
                slot = BASES.index(bases[i])
                expected_normal[(c, s + i)] = (counts[slot], n - counts[slot])
                t = [tc[b][i] for b in range(4)]
                if sum(t) >= 15:
                    expected_tumor[(c, s + i)] = (t[slot], sum(t) - t[slot])
    for name, expected, got in (("normal", expected_normal, normal_het),
                                ("tumor", expected_tumor, tumor_het)):
        for key in sorted(set(expected) | set(got)):
            if expected.get(key) != got.get(key):
                failures.append("%s %s:%d: pysam %s, het file %s" % (
                    name, key[0], key[1] + 1, expected.get(key), got.get(key)))
        if not got:
            failures.append("%s: no sites" % name)

    with open(prefix + ".seg") as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    for row in rows:
        if len(row) != 30:
            failures.append("seg line with %d fields: %s" % (len(row), row))
    loh_own = False
    for row in rows[1:]:
        c, start, end = row[1], int(row[2]), int(row[3])
        cr, maf = float(row[6]), float(row[24])
        # A segment's kind: the state of at least 80% of the targets that
        # start inside it (SNP breakpoints fall inside targets).
        inside = [t for t in range(0, 1000) if start <= t * TARGET_GAP + 200 < end]
        if not inside:
            continue
        first, last = inside[0], inside[-1]
        states = [state(c, t) for t in inside]
        kind = max(set(states), key=states.count)
        if states.count(kind) < 0.8 * len(states):
            continue
        if kind == (1, 1) and not (0.4 <= maf <= 0.5 and abs(cr) < 0.15):
            failures.append("neutral segment %s: MAF %g, CR %g" % (row[1:4], maf, cr))
        if kind == (2, 1) and not cr > 0.3:
            failures.append("gain segment %s: CR %g" % (row[1:4], cr))
        if kind == (1, 0) and not cr < -0.5:
            failures.append("loss segment %s: CR %g" % (row[1:4], cr))
        if kind == (2, 0):
            if not maf < 0.1:
                failures.append("LOH segment %s: MAF %g" % (row[1:4], maf))
            if first <= 6 and last >= 23:
                loh_own = True
    if not loh_own:
        failures.append("no segment of its own over the LOH block (chr2 targets 5-24)")
    for f in failures:
        print(f)
    print("%d normal sites, %d tumor sites, %d segments, %d failures" % (
        len(normal_het), len(tumor_het), len(rows) - 1, len(failures)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("prefix", nargs="?")
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--no-bams", action="store_true")
    args = parser.parse_args()
    if pysam is None:
        print("pysam is missing", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else 77
    if args.check:
        return check(os.path.abspath(args.out), args.prefix)
    make_once(args.out, args.if_missing, lambda work: make(args, work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
