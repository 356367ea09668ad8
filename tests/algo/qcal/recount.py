#!/usr/bin/env python3
"""Independent recount of the mismatch quality cells of recalibration.

Usage: recount.py reference.fa reads.sam

For every mapped read, every base from its first to its last aligned base
(soft clips left out, inserted bases included) is one observation under its
base quality, unless the quality is below 6 or the base is not A, C, G or T;
an aligned base that differs from the reference is one error. Prints
"quality observations errors" per quality with observations, errors in units
of 2^-24. Base alignment quality is not modelled: the fixture must be one in
which it leaves every error where it is.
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


def main():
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
