#!/usr/bin/env python3
"""Independent recount of the mismatch quality cells of recalibration.

Usage: recount.py reference.fa reads.sam
       recount.py --table reference.fa reads.bam [known.vcf.gz]

For every mapped read, every base from its first to its last aligned base
(soft clips left out, inserted bases included) is one observation under its
base quality, unless the quality is below 6 or the base is not A, C, G or T;
an aligned base that differs from the reference is one error. Prints
"quality observations errors" per quality with observations, errors in units
of 2^-24. Base alignment quality is not modelled: the fixture must be one in
which it leaves every error where it is.

With --table: the observations of a QualCal run's RecalTable1, which base
alignment quality does not change. Reads that QualCal selects (mapped,
primary, not QC-failed nor duplicate, mapping quality 1..254) count their
bases as above, except those aligned to a known site (a site inside a
deletion takes the base before it), per read-group key (PU, else ID) and
quality for "M", and under the BI/BD quality (45 without the tags) for "I"
and "D". Prints "readgroup quality event observations" for every read
group of the header, sorted.
"""
import sys
from collections import defaultdict

import pysam

MIN_QUALITY = 6
ONE_ERROR = 1 << 24


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name is not None:
                seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def known_positions(path):
    sites = defaultdict(set)
    if path:
        with pysam.TabixFile(path) as vcf:
            for line in vcf.fetch():
                f = line.split("\t")
                start = int(f[1]) - 1
                for p in range(start, start + len(f[3])):
                    sites[f[0]].add(p)
    return sites


def table(ref_path, bam_path, known_path):
    ref = read_fasta(ref_path)
    known = known_positions(known_path)
    counts = defaultdict(int)
    with pysam.AlignmentFile(bam_path) as bam:
        groups = bam.header.to_dict().get("RG", [])
        key_of = {g["ID"]: g.get("PU", g["ID"]) for g in groups}
        for read in bam:
            if read.flag & 0x704 or read.mapping_quality in (0, 255):
                continue
            key = key_of[read.get_tag("RG")]
            sites = known[read.reference_name]
            masked, last_query = set(), None
            for q, r in read.get_aligned_pairs():
                if q is not None:
                    last_query = q
                if r is not None and r in sites:
                    if q is not None:
                        masked.add(q)
                    elif last_query is not None:
                        masked.add(last_query)
            seq = read.query_sequence.upper()
            quals = read.query_qualities
            bi = read.get_tag("BI") if read.has_tag("BI") else None
            bd = read.get_tag("BD") if read.has_tag("BD") else None
            for q in range(read.query_alignment_start, read.query_alignment_end):
                if quals[q] < MIN_QUALITY or seq[q] not in "ACGT" or q in masked:
                    continue
                counts[(key, quals[q], "M")] += 1
                counts[(key, ord(bi[q]) - 33 if bi else 45, "I")] += 1
                counts[(key, ord(bd[q]) - 33 if bd else 45, "D")] += 1
    rows = []
    for g in groups:
        for (key, qual, event), n in counts.items():
            if key == key_of[g["ID"]]:
                rows.append("%s %d %s %d" % (g["ID"], qual, event, n))
    print("\n".join(sorted(rows)))


def main():
    if sys.argv[1] == "--table":
        table(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
        return
    ref = read_fasta(sys.argv[1])
    observations = defaultdict(int)
    errors = defaultdict(int)
    with pysam.AlignmentFile(sys.argv[2], "r", check_sq=False) as sam:
        for read in sam:
            if read.is_unmapped:
                continue
            contig = ref[read.reference_name]
            seq = read.query_sequence.upper()
            quals = read.query_qualities
            aligned = dict(read.get_aligned_pairs(matches_only=True))
            for q in range(read.query_alignment_start, read.query_alignment_end):
                base, qual = seq[q], quals[q]
                if qual < MIN_QUALITY or base not in "ACGT":
                    continue
                observations[qual] += 1
                if q in aligned and contig[aligned[q]] != base:
                    errors[qual] += ONE_ERROR
    for qual in sorted(observations):
        print(qual, observations[qual], errors[qual])


if __name__ == "__main__":
    main()
