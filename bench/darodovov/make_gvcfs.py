#!/usr/bin/env python3
"""Synthetic gVCFs for timing joint genotyping: a random reference and N
single-sample gVCFs over it, bgzipped and tabix-indexed. The same seed
gives the same files.

    make_gvcfs.py OUT N [--length BASES] [--seed S] [--jobs J]

OUT receives ref.fa (+ .fai: contigs chr1 and chr2, the given total length,
default 3000000) and sample_<i>.g.vcf.gz (+ .tbi, sample sample<i>, i = 1..N).
Variant sites are shared by the cohort: one every 100 to 1000 bases, a SNP,
a deletion or an insertion of 1 to 10 bases with one or two ALTs; each
sample carries a site with probability 0.3 (het or hom, one of its ALTs)
and has a private SNP every 20 kb or so. A carrier's record is
"REF ALT,<NON_REF>" with GT:AD:DP:GQ:PL; every other stretch is covered by
reference blocks of 1 to 400 bases (ALT <NON_REF>, INFO END,
GT:DP:GQ:MIN_DP:PL; GVCFBlock header lines name the GQ bands, as the
callers' gVCFs do). Likelihoods come from a simple read-count model at 20
to 40x, so the PLs are consistent with the genotypes.
"""
import argparse
import functools
import math
import multiprocessing
import os
import random
import subprocess
import sys

ERROR = 0.01
CONTIG_SHARE = (0.6, 0.4)


def contigs(length):
    first = int(length * CONTIG_SHARE[0])
    return [("chr1", first), ("chr2", length - first)]


def make_reference(rng, length):
    return {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in contigs(length)}


def write_fasta(path, seqs):
    with open(path, "w") as fa:
        for name, seq in seqs.items():
            fa.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")


def make_sites(rng, seqs):
    """Per contig, the shared sites (0-based pos, REF, [ALT, ...])."""
    sites = {}
    for name, seq in seqs.items():
        out, pos = [], 1000
        while True:
            pos += rng.randint(100, 1000)
            if pos + 20 >= len(seq) - 1000:
                break
            kind, alts = rng.random(), []
            if kind < 0.7:
                ref = seq[pos]
                alts = rng.sample([b for b in "ACGT" if b != ref], rng.choice((1, 1, 1, 2)))
            elif kind < 0.85:
                ref = seq[pos:pos + 1 + rng.randint(1, 10)]
                alts = [ref[0]] if rng.random() < 0.8 else [ref[0], ref[:2]]
                if len(ref) == 2 and len(alts) == 2:
                    alts = [ref[0]]
            else:
                ref = seq[pos]
                alts = [ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 10)))
                        for _ in range(rng.choice((1, 1, 2)))]
                if len(alts) == 2 and alts[0] == alts[1]:
                    alts.pop()
            out.append((pos, ref, alts))
            pos += len(ref)
        sites[name] = out
    return sites


@functools.lru_cache(maxsize=None)
def variant_pl(ref_reads, alt_reads):
    """PLs of (REF, ALT, <NON_REF>) for the read counts, VCF genotype order."""
    def log_like(x, y):
        p = []
        for k in (0, 1):
            px = 1 - ERROR if k == x else ERROR / 3
            py = 1 - ERROR if k == y else ERROR / 3
            p.append(0.5 * (px + py))
        return ref_reads * math.log10(p[0]) + alt_reads * math.log10(p[1])
    ll = [log_like(x, y) for y in range(3) for x in range(y + 1)]
    best = max(ll)
    return [min(9999, int(round(-10 * (v - best)))) for v in ll]


def block_pl(depth):
    return "0,%d,%d" % (3 * depth, 6 * depth)


def write_sample(seqs, sites, seed, index, path):
    rng = random.Random(seed * 1000003 + index)
    name = "sample%d" % (index + 1)
    lines = ["##fileformat=VCFv4.2",
             '##ALT=<ID=NON_REF,Description="Any other allele">',
             '##FILTER=<ID=PASS,Description="All filters passed">',
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
             '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
             '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
             '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Least depth of the block">',
             '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred genotype likelihoods">',
             '##INFO=<ID=END,Number=1,Type=Integer,Description="Block end">',
             '##INFO=<ID=DP,Number=1,Type=Integer,Description="Read depth">']
    lines += ["##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (lo, hi, lo, hi)
              for lo, hi in ((0, 20), (20, 60), (60, 2147483647))]
    lines += ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in seqs.items()]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + name)
    out = subprocess.Popen(["bgzip", "-c"], stdin=subprocess.PIPE, stdout=open(path, "wb"),
                           text=True)
    out.stdin.write("\n".join(lines) + "\n")

    def blocks(contig, seq, start, end):
        buf = []
        while start < end:
            n = min(end - start, rng.randint(1, 400))
            depth = rng.randint(20, 40)
            buf.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t"
                       "0/0:%d:%d:%d:%s\n" % (contig, start + 1, seq[start], start + n, depth,
                                               min(99, 3 * depth), depth - rng.randint(0, 5),
                                               block_pl(depth)))
            start += n
        out.stdin.write("".join(buf))

    for contig, seq in seqs.items():
        carried = []
        for pos, ref, alts in sites[contig]:
            if rng.random() < 0.3:
                carried.append((pos, ref, rng.choice(alts)))
            elif rng.random() < 0.015:
                base = seq[pos]
                carried.append((pos, base, rng.choice([b for b in "ACGT" if b != base])))
        at = 0
        for pos, ref, alt in carried:
            blocks(contig, seq, at, pos)
            depth = rng.randint(20, 40)
            hom = rng.random() < 0.4
            alt_reads = depth if hom else depth // 2 + rng.randint(-3, 3)
            ref_reads = depth - alt_reads
            pl = variant_pl(ref_reads, alt_reads)
            gq = min(99, sorted(pl)[1])
            out.stdin.write("%s\t%d\t.\t%s\t%s,<NON_REF>\t%d\t.\tDP=%d\tGT:AD:DP:GQ:PL\t"
                            "%s:%d,%d,0:%d:%d:%s\n"
                            % (contig, pos + 1, ref, alt, max(pl[0], 1), depth,
                               "1/1" if hom else "0/1", ref_reads, alt_reads, depth, gq,
                               ",".join(map(str, pl))))
            at = pos + len(ref)
        blocks(contig, seq, at, len(seq))
    out.stdin.close()
    if out.wait() != 0:
        sys.exit("make_gvcfs.py: bgzip failed on %s" % path)
    subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("n", type=int)
    parser.add_argument("--length", type=int, default=3000000)
    parser.add_argument("--seed", type=int, default=20241104)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    if args.n < 1 or args.length < 10000:
        parser.error("N must be at least 1 and --length at least 10000")
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)
    seqs = make_reference(rng, args.length)
    sites = make_sites(rng, seqs)
    ref = os.path.join(args.out, "ref.fa")
    write_fasta(ref, seqs)
    subprocess.run(["samtools", "faidx", ref], check=True)
    paths = [os.path.join(args.out, "sample_%d.g.vcf.gz" % (i + 1)) for i in range(args.n)]
    with multiprocessing.Pool(args.jobs) as pool:
        pool.starmap(write_sample, [(seqs, sites, args.seed, i, p) for i, p in enumerate(paths)])


if __name__ == "__main__":
    main()
