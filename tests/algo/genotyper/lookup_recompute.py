#!/usr/bin/env python3
"""Recomputes rows of the Genotyper's SNP likelihood tables from the error
model alone, for the lookup and pileup tests to compare with.

Reads requests from standard input, one a line:
  single PLOIDY Q B          the row of one base B (0-3 = A C G T) of quality Q
  pair Q1 Q2 B1 B2           the diploid row of two mates' bases at one position
and prints for each the row's values in VCF genotype order, space-separated.

Model: a true base l is read as j with 1 - e when j = l, e / 3 otherwise,
e = 10^(-q/10). Diploid samples add a library error: allele k enters
sequencing as l with 0.9999 when l = k, 0.0001 / 3 otherwise. A genotype
with allele counts c scores log10(sum_k c_k A_k) - log10(ploidy), sums taken
over 10^(log10 terms).
"""
import itertools
import math
import sys

NEG_INF = float("-inf")


def log10(x):
    return math.log10(x) if x > 0 else NEG_INF


def sum_log10(terms):
    """log10 of the sum of 10^t over the terms."""
    return log10(sum(10.0 ** t for t in terms if t != NEG_INF))


def genotypes(ploidy):
    """Allele-count vectors over 4 alleles in VCF order: sorted allele tuples
    a_1 <= ... <= a_p ordered by a_p first, then a_(p-1), ..."""
    tuples = sorted(itertools.combinations_with_replacement(range(4), ploidy),
                    key=lambda t: tuple(reversed(t)))
    return [[t.count(k) for k in range(4)] for t in tuples]


def log_read(q, j, l):
    """log10 P(read j | true l, quality q)."""
    if j == l:
        return log10(1.0 - 10.0 ** (-q / 10.0))
    return -q / 10.0 - math.log10(3.0)


def log_library(ploidy, k, l):
    if ploidy != 2:
        return 0.0 if k == l else NEG_INF
    return math.log10(0.9999) if k == l else math.log10(0.0001 / 3.0)


def row(ploidy, log_allele):
    out = []
    for c in genotypes(ploidy):
        terms = [math.log10(c[k]) + log_allele[k] for k in range(4) if c[k] > 0]
        out.append(sum_log10(terms) - math.log10(ploidy))
    return out


def single(ploidy, q, j):
    return row(ploidy, [sum_log10([log_library(ploidy, k, l) + log_read(q, j, l) for l in range(4)])
                        for k in range(4)])


def pair(q1, q2, j1, j2):
    def mate(q, j, l):
        return log_read(q, j, l) if q > 0 else 0.0
    return row(2, [sum_log10([log_library(2, k, l) + mate(q1, j1, l) + mate(q2, j2, l) for l in range(4)])
                   for k in range(4)])


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        args = [int(w) for w in words[1:]]
        values = single(*args) if words[0] == "single" else pair(*args)
        print(" ".join(repr(v) for v in values))


if __name__ == "__main__":
    main()
