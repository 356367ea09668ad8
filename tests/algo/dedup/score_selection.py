#!/usr/bin/env python3
"""The score-file lines of a BAM with score_info_reduce 0, selected from
`samtools view` text independently of the driver; the ordinal (which depends
on the driver's step windows) is printed as '.'. Also generates the test BAM's
SAM text with `generate <seed>`."""
import random
import re
import sys

CONTIGS = [("chr1", 200000), ("chr2", 150000)]


def generate(seed):
    rnd = random.Random(seed)
    print("@HD\tVN:1.6\tSO:unsorted")
    for name, length in CONTIGS:
        print(f"@SQ\tSN:{name}\tLN:{length}")
    print("@RG\tID:g1\tSM:s1\tLB:lib1")
    recs = []

    def rec(name, flag, tid, pos, cigar, mtid, mpos, length):
        seq = "".join(rnd.choice("ACGT") for _ in range(length))
        qual = "".join(chr(33 + rnd.choice([2, 10, 14, 15, 20, 30, 40])) for _ in range(length))
        rname = CONTIGS[tid][0] if tid >= 0 else "*"
        rnext = "*" if mtid < 0 else ("=" if mtid == tid else CONTIGS[mtid][0])
        recs.append(f"{name}\t{flag}\t{rname}\t{pos + 1 if tid >= 0 else 0}\t60\t{cigar}\t{rnext}\t"
                    f"{mpos + 1 if mtid >= 0 else 0}\t0\t{seq}\t{qual}\tRG:Z:g1")

    for i in range(3000):
        kind = rnd.random()
        name = f"p{i}" + (";x" if i % 7 == 0 else "")  # names with ';'
        t1 = rnd.randrange(2)
        p1 = rnd.randrange(1000, CONTIGS[t1][1] - 1000)
        if kind < 0.3:
            t2, p2 = t1, p1 + rnd.choice([10, 300, 599, 600, 601, 5000])
        elif kind < 0.6:
            t2, p2 = 1 - t1, rnd.randrange(1000, CONTIGS[1 - t1][1] - 1000)
        elif kind < 0.7:
            t2, p2 = t1, p1 + 50000
        else:
            t2, p2 = t1, max(0, p1 - rnd.choice([700, 20000]))
        p2 = min(p2, CONTIGS[t2][1] - 200)
        r1, r2 = rnd.randrange(2), rnd.randrange(2)
        c1 = rnd.choice(["100M", "10S90M", "90M10S", "5H5S90M", "50M2D50M"])
        c2 = rnd.choice(["100M", "3S97M", "97M3S"])
        extra = rnd.random()
        f1 = 0x1 | 0x40 | (0x10 if r1 else 0) | (0x20 if r2 else 0)
        f2 = 0x1 | 0x80 | (0x10 if r2 else 0) | (0x20 if r1 else 0)
        if extra < 0.05:
            f1 |= 0x100
        elif extra < 0.1:
            f2 |= 0x800
        elif extra < 0.15:  # mate unmapped, placed at the read
            f1 |= 0x8
            rec(name, f1, t1, p1, c1, t1, p1, 100 if "H" not in c1 else 95)
            rec(name, (f2 | 0x4) & ~0x10, t1, p1, "*", t1, p1, 100)
            continue
        n1 = 95 if "H" in c1 else 100
        rec(name, f1, t1, p1, c1, t2, p2, n1)
        rec(name, f2, t2, p2, c2, t1, p1, 100)
    for i in range(200):  # unpaired
        t = rnd.randrange(2)
        rec(f"u{i}", rnd.choice([0, 16]), t, rnd.randrange(1000, 100000), "100M", -1, -1, 100)
    for r in recs:
        print(r)


def select(threshold, include_all):
    names = {}
    for line in sys.stdin:
        if line.startswith("@"):
            if line.startswith("@SQ"):
                sn = re.search(r"SN:([^\t\n]+)", line).group(1)
                names[sn] = len(names)
            continue
        f = line.rstrip("\n").split("\t")
        qname, flag, rname, pos, cigar, rnext, pnext = f[0], int(f[1]), f[2], int(f[3]) - 1, f[5], f[6], int(f[7]) - 1
        qual = f[10]
        exclude = 0x900 if include_all else 0x90C
        if flag & exclude or not flag & 1:
            continue
        mate = rname if rnext == "=" else rnext
        tid = names.get(rname, -1)
        mtid = names.get(mate, -1)
        if (tid == mtid or tid < 0 or mtid < 0) and abs(pos - pnext) < threshold:
            continue
        if mate == "*" or mtid < 0:
            continue
        ops = re.findall(r"(\d+)([MIDNSHP=X])", cigar)
        end = pos + sum(int(n) for n, o in ops if o in "MDN=X")
        if end == pos:
            end = pos + 1  # a record without reference bases covers one
        lead = 0
        for n, o in ops:
            if o == "S":
                lead += int(n)
            elif o != "H":
                break
        trail = 0
        for n, o in reversed(ops):
            if o == "S":
                trail += int(n)
            elif o != "H":
                break
        unclipped = end - 1 + trail if flag & 0x10 else pos - lead
        score = 0 if qual == "*" else sum(ord(c) - 33 for c in qual if ord(c) - 33 >= 15)
        word = flag | (0x10000 if tid >= 0 and mtid >= 0 and tid != mtid else 0)  # bad mate
        print(f"{mate}\t{pnext + 1}\t*\t*\t*\t*\t*\t{unclipped};{end};{score};{word};.;{qname}")


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(int(sys.argv[2]))
    else:
        select(int(sys.argv[2]), sys.argv[3] != "0")
