#!/usr/bin/env python3
"""The recalibration bench's call set: SNP sites with six INFO annotations
drawn from a good mixture (three full-covariance components) or, for a tenth
of the sites, from a bad one (two components), over a random reference of
four contigs; a resource VCF (truth, training and known) on a random 60% of
the good sites; and the annotation matrix the good model trains on, written
as a .npy file for the sklearn run.

    varcal_data.py OUT [--sites N] [--seed N]

OUT receives ref.fa (+ .fai), calls.vcf, resource.vcf and train.npy. The
matrix is what VarCal makes of the resource's sites: each annotation
normalised by the training sites' mean and (population) deviation, then the
sites with any value more than 10 deviations out left out. No value is
missing and none is near zero where VarCal would jitter it (FS), so the two
programs fit the same numbers.
"""
import argparse
import os
import sys

import numpy as np

ANNOTATIONS = ["QD", "MQ", "FS", "SOR", "ReadPosRankSum", "MQRankSum"]
CONTIGS = 4
STD_THRESH = 10.0


def components(rng, means, scale):
    """(mean, covariance factor) per component: a random correlation."""
    out = []
    for mean in means:
        a = rng.normal(size=(6, 6)) * 0.3 + np.eye(6)
        out.append((np.asarray(mean, float), a * np.asarray(scale, float)[:, None]))
    return out


def draw(rng, comps, weights, n):
    which = rng.choice(len(comps), size=n, p=weights)
    x = np.empty((n, 6))
    for k, (mean, factor) in enumerate(comps):
        idx = np.nonzero(which == k)[0]
        x[idx] = mean + rng.normal(size=(idx.size, 6)) @ factor.T
    return x


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--sites", type=int, default=2000000)
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)

    # Sites about every sixth base; contigs of whole 60-base lines.
    length = (args.sites * 6 // CONTIGS // 60 + 1) * 60
    bases = np.frombuffer(b"ACGT", dtype=np.uint8)
    names = ["chr%d" % (c + 1) for c in range(CONTIGS)]
    seqs = []
    with open(os.path.join(args.out, "ref.fa"), "wb") as fa, \
            open(os.path.join(args.out, "ref.fa.fai"), "w") as fai:
        for name in names:
            seq = bases[rng.integers(0, 4, size=length)]
            seqs.append(seq)
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, fa.tell() + len(name) + 2))
            fa.write(b">" + name.encode() + b"\n")
            lines = np.concatenate([seq.reshape(-1, 60),
                                    np.full((length // 60, 1), ord("\n"), np.uint8)], axis=1)
            fa.write(lines.tobytes())

    # Columns: QD MQ FS SOR ReadPosRankSum MQRankSum.
    good = components(rng, [[24, 60, 2, 0.7, 0.3, 0.1], [14, 59, 4, 1.0, -0.2, -0.3],
                            [30, 60, 1, 0.5, 0.5, 0.4]],
                      [4, 0.8, 1.5, 0.3, 0.8, 0.6])
    bad = components(rng, [[5, 45, 25, 3.0, -2.0, -3.0], [9, 52, 12, 2.0, -1.0, -1.5]],
                     [2.5, 4, 6, 0.8, 1.2, 1.5])
    n = args.sites
    is_good = rng.random(n) < 0.9
    x = np.empty((n, 6))
    x[is_good] = draw(rng, good, [0.5, 0.3, 0.2], int(is_good.sum()))
    x[~is_good] = draw(rng, bad, [0.6, 0.4], int((~is_good).sum()))
    x[:, 2] = np.abs(x[:, 2]) + 0.02  # FS >= 0.02: no jitter
    x[:, 3] = np.abs(x[:, 3]) + 0.02
    x = np.round(x, 3)
    training = is_good & (rng.random(n) < 0.6)

    # Distinct sorted positions per contig.
    per = np.full(CONTIGS, n // CONTIGS)
    per[: n % CONTIGS] += 1
    contig_of = np.repeat(np.arange(CONTIGS), per)
    pos = np.concatenate([np.sort(rng.choice(length, size=k, replace=False)) + 1 for k in per])
    refs = np.concatenate([seqs[c][pos[contig_of == c] - 1] for c in range(CONTIGS)])
    alts = bases[(np.searchsorted(bases, refs) + rng.integers(1, 4, size=n)) % 4]
    # searchsorted needs sorted bases: A C G T is.

    header = ["##fileformat=VCFv4.2"]
    header += ["##contig=<ID=%s,length=%d>" % (name, length) for name in names]
    header += ['##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (a, a)
               for a in ANNOTATIONS]
    head = "\n".join(header) + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    refc = refs.view("S1").astype(str)
    altc = alts.view("S1").astype(str)
    chrom = np.array(names)[contig_of]
    info = ";".join("%s=%%.3f" % a for a in ANNOTATIONS)
    line = "%s\t%d\t.\t%s\t%s\t50\tPASS\t" + info + "\n"
    with open(os.path.join(args.out, "calls.vcf"), "w") as calls, \
            open(os.path.join(args.out, "resource.vcf"), "w") as resource:
        calls.write(head)
        resource.write("\n".join(header[: 1 + CONTIGS])
                       + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        rows = x.tolist()
        for i in range(n):
            calls.write(line % (chrom[i], pos[i], refc[i], altc[i], *rows[i]))
            if training[i]:
                resource.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n"
                               % (chrom[i], pos[i], refc[i], altc[i]))

    t = x[training]
    mean = t.mean(axis=0)
    sd = t.std(axis=0)
    z = (t - mean) / sd
    np.save(os.path.join(args.out, "train.npy"), z[(np.abs(z) <= STD_THRESH).all(axis=1)])
    print("%d sites (%d good), %d training sites" % (n, int(is_good.sum()), int(training.sum())),
          file=sys.stderr)


if __name__ == "__main__":
    main()
