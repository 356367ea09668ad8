#!/usr/bin/env python3
"""Generates the QualCal end-to-end data set from a fixed seed.

Usage: qcaldata.py [--miscalibrated] outdir [genome_kb [depth]]

Writes ref.fa (+ .fai; two contigs), reads.bam (+ .bai) and known.vcf.gz (+
.tbi). Reads are 100 bases, single-end, either strand, in three read groups
with PL (g1 and g2 share a PU), with sequencing errors whose rate follows the
reported quality, soft clips, insertions and deletions, SNPs of which half
are listed as known sites, and some reads of mapping quality 0 and 255.
Exits 77 (skip) when pysam is missing.

By default the reported qualities are drawn uniformly from QUALITIES and
errors occur exactly at the reported rate. With --miscalibrated they follow
MISCALIBRATED_LEVELS instead (most bases at 30..40, fewer at 10..29, a few
below 10), and the true error rate is that of true_quality(), which a
recalibration table has to correct.
"""
import os
import random
import sys

try:
    import pysam
except ImportError:
    sys.exit(77)

READ_LENGTH = 100
QUALITIES = [8, 15, 25, 30, 35, 40]
READ_GROUPS = [("g1", "u1"), ("g2", "u1"), ("g3", "u2")]

# Reported quality levels and their weights in percent of the bases, binned
# as instruments report them. No level below 6: the application leaves such
# qualities as they are, so a second round could not find them calibrated.
MISCALIBRATED_LEVELS = [(6, 0.5), (15, 2), (22, 2.5), (27, 3), (33, 12), (37, 35), (40, 45)]

LEVELS = [q for q, _ in MISCALIBRATED_LEVELS]
LEVEL_WEIGHTS = [w for _, w in MISCALIBRATED_LEVELS]


def true_quality(reported):
    """The quality whose rate errors follow with --miscalibrated: optimistic
    by 3 from 20 on, pessimistic by 2 below."""
    return reported - 3 if reported >= 20 else reported + 2


def main():
    args = sys.argv[1:]
    miscalibrated = "--miscalibrated" in args
    if miscalibrated:
        args.remove("--miscalibrated")
    out = args[0]
    genome_kb = int(args[1]) if len(args) > 1 else 240
    depth = float(args[2]) if len(args) > 2 else 4
    os.makedirs(out, exist_ok=True)
    rng = random.Random(21)
    lengths = {"chr1": genome_kb * 600, "chr2": genome_kb * 400}
    ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths.items()}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c, s in ref.items():
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))

    # Sample SNPs: every other one is a known site.
    snps = {c: {} for c in ref}
    known = []
    for c, s in ref.items():
        for pos in sorted(rng.sample(range(200, len(s) - 200), len(s) // 1500)):
            alt = rng.choice([b for b in "ACGT" if b != s[pos]])
            snps[c][pos] = alt
            if len(snps[c]) % 2:
                known.append((c, pos, s[pos], alt))
    vcf = os.path.join(out, "known.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, n in lengths.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for c, pos, r, a in known:
            f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t.\n" % (c, pos + 1, r, a))
    pysam.tabix_index(vcf, preset="vcf", force=True)

    header = {
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": c, "LN": n} for c, n in lengths.items()],
        "RG": [{"ID": g, "SM": "s1", "PL": "ILLUMINA", "PU": pu, "LB": "lib"} for g, pu in READ_GROUPS],
    }
    records = []
    serial = 0
    for tid, (c, s) in enumerate(ref.items()):
        for _ in range(int(len(s) * depth / READ_LENGTH)):
            serial += 1
            pos = rng.randrange(0, len(s) - READ_LENGTH - 20)
            records.append(make_read(rng, serial, tid, pos, s, snps[c], miscalibrated))
    records.sort(key=lambda r: (r[1], r[2], r[0]))
    unsorted = os.path.join(out, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for name, tid, pos, flag, mapq, cigar, seq, quals, rg in records:
            a = pysam.AlignedSegment(bam.header)
            a.query_name, a.reference_id, a.reference_start = name, tid, pos
            a.flag, a.mapping_quality, a.cigarstring = flag, mapq, cigar
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
            a.set_tag("RG", rg)
            bam.write(a)
    pysam.sort("-o", os.path.join(out, "reads.bam"), unsorted)
    os.remove(unsorted)
    pysam.index(os.path.join(out, "reads.bam"))


def make_read(rng, serial, tid, pos, contig, snps, miscalibrated):
    """One read at pos: (name, tid, pos, flag, mapq, cigar, seq, quals, rg)."""
    ops = []  # (op, length)
    seq = []
    r = pos
    lead = rng.choice([0, 0, 0, 5])
    if lead:
        ops.append(("S", lead))
        seq.extend(rng.choice("ACGT") for _ in range(lead))
    left = READ_LENGTH - lead
    indel = rng.random()
    if indel < 0.1:
        # Insertion or deletion in the middle, not near the ends.
        first = rng.randrange(30, 60)
        ops.append(("M", first))
        seq.extend(base_at(contig, snps, i) for i in range(r, r + first))
        r += first
        left -= first
        if indel < 0.05:
            n = rng.randrange(1, 4)
            ops.append(("I", n))
            seq.extend(rng.choice("ACGT") for _ in range(n))
            left -= n
        else:
            n = rng.randrange(1, 4)
            ops.append(("D", n))
            r += n
    trail = rng.choice([0, 0, 0, 4])
    aligned = left - trail
    ops.append(("M", aligned))
    seq.extend(base_at(contig, snps, i) for i in range(r, r + aligned))
    if trail:
        ops.append(("S", trail))
        seq.extend(rng.choice("ACGT") for _ in range(trail))
    quals = []
    for i, b in enumerate(seq):
        if miscalibrated:
            q = rng.choices(LEVELS, LEVEL_WEIGHTS)[0]
            rate = 10 ** (-true_quality(q) / 10)
        else:
            q = rng.choice(QUALITIES)
            rate = 10 ** (-q / 10)
        quals.append(q)
        if rng.random() < rate:
            seq[i] = rng.choice([x for x in "ACGT" if x != b])
    if rng.random() < 0.01:
        seq[rng.randrange(len(seq))] = "N"
    flag = 16 if rng.random() < 0.5 else 0
    mapq = rng.choice([0, 255]) if rng.random() < 0.03 else 60
    rg = READ_GROUPS[serial % len(READ_GROUPS)][0]
    cigar = "".join("%d%s" % (n, op) for op, n in ops)
    return ("r%06d" % serial, tid, pos, flag, mapq, cigar, "".join(seq), quals, rg)


def base_at(contig, snps, i):
    return snps.get(i, contig[i])


if __name__ == "__main__":
    main()
