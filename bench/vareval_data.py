#!/usr/bin/env python3
"""The variant evaluation bench's call sets over a random reference of four
contigs: a one-sample call set of biallelic SNPs (80%) and indels of 1 to 10
bases (20%), genotyped 0/1 or 1/1, a few LowQual; a truth of 85% of the calls
(the same alleles) plus as many planted variants the calls miss as a tenth
of the records; and a dbSNP-like sites-only file of every other truth record.

    vareval_data.py OUT [--records N] [--seed N]

OUT receives ref.fa (+ .fai), calls.vcf, truth.vcf and dbsnp.vcf, sorted.
"""
import argparse
import os

import numpy as np

CONTIGS = 4
HEADER = "##fileformat=VCFv4.2\n"


def write_vcf(path, names, length, rows, samples):
    """rows: (contig index, 1-based position, REF, ALT, FILTER, GT) in
    order; GT None for a sites-only file."""
    with open(path, "w") as out:
        out.write(HEADER)
        for name in names:
            out.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        out.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
                  ("\tFORMAT\tS1\n" if samples else "\n"))
        chunk = []
        for c, pos, ref, alt, flt, gt in rows:
            line = "%s\t%d\t.\t%s\t%s\t50\t%s\t." % (names[c], pos, ref, alt, flt)
            chunk.append(line + ("\tGT\t" + gt + "\n" if samples else "\n"))
            if len(chunk) >= 100000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--records", type=int, default=5000000)
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)

    # Calls and missed variants about every 40th base, whole 60-base lines.
    n = args.records
    missed = n // 10
    length = ((n + missed) * 40 // CONTIGS // 60 + 1) * 60
    names = ["chr%d" % (c + 1) for c in range(CONTIGS)]
    bases = np.frombuffer(b"ACGT", dtype=np.uint8)
    seqs = []
    with open(os.path.join(args.out, "ref.fa"), "wb") as fa, \
            open(os.path.join(args.out, "ref.fa.fai"), "w") as fai:
        for name in names:
            seq = bases[rng.integers(0, 4, size=length)]
            seqs.append(seq.tobytes().decode())
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, fa.tell() + len(name) + 2))
            fa.write(b">" + name.encode() + b"\n")
            lines = np.concatenate([seq.reshape(-1, 60),
                                    np.full((length // 60, 1), ord("\n"), np.uint8)], axis=1)
            fa.write(lines.tobytes())

    # Distinct sites, 20 bases clear of the contig ends, in order.
    total = n + missed
    per = total // CONTIGS + 1
    sites = []
    for c in range(CONTIGS):
        pos = np.sort(rng.choice(np.arange(20, length - 20, 2), size=per, replace=False))
        sites.extend((c, int(p)) for p in pos)
    sites = sites[:total]
    is_call = np.ones(len(sites), bool)
    is_call[rng.choice(len(sites), size=len(sites) - n, replace=False)] = False
    kind = rng.random(len(sites))
    sizes = rng.integers(1, 11, size=len(sites))
    alt_base = rng.integers(1, 4, size=len(sites))
    hom = rng.random(len(sites)) < 0.35
    in_truth = rng.random(len(sites)) < 0.85
    low = rng.random(len(sites)) < 0.03
    calls, truth = [], []
    for i, (c, pos) in enumerate(sites):
        seq = seqs[c]
        ref = seq[pos - 1]
        if kind[i] < 0.8:
            alt = "ACGT"[("ACGT".index(ref) + int(alt_base[i])) % 4]
        elif kind[i] < 0.9:
            alt = ref + "".join("ACGT"[int(b)] for b in rng.integers(0, 4, size=int(sizes[i])))
        else:
            ref, alt = seq[pos - 1:pos + int(sizes[i])], ref
        gt = "1/1" if hom[i] else "0/1"
        row = (c, pos, ref, alt, "LowQual" if low[i] else "PASS", gt)
        if is_call[i]:
            calls.append(row)
        if not is_call[i] or in_truth[i]:
            truth.append(row[:4] + ("PASS", "0|1" if gt == "0/1" else "1|1"))
    write_vcf(os.path.join(args.out, "calls.vcf"), names, length, calls, True)
    write_vcf(os.path.join(args.out, "truth.vcf"), names, length, truth, True)
    write_vcf(os.path.join(args.out, "dbsnp.vcf"), names, length, truth[::2], False)


if __name__ == "__main__":
    main()
