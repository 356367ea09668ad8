#!/usr/bin/env python3
"""Seeded test data for duplicate marking: a reference of three contigs and a
coordinate-sorted, indexed BAM in which about 15% of the pairs are injected
duplicates (same unclipped 5' ends and strands, other names and qualities,
some optical: same tile, x/y within 40 pixels of the original).

The BAM holds close pairs, far mates (a few over 100 kb), mates on other
contigs, mate-unmapped pairs (the unmapped mate placed at its mate), unpaired
fragments (some at the 5' end of a pair end), a few secondary and
supplementary records and unmapped pairs without coordinates; reads of three
read groups in two libraries, names "SIM:1:FC1:lane:tile:x:y". Scores within
a duplicate set are all different, so that the kept read does not depend on
how a tool breaks ties.

    dupdata.py OUTDIR [--pairs N] [--seed S] [--threads T] [--scale K] [--if-missing]

writes OUTDIR/ref.fa (+ .fai) and OUTDIR/dups.bam (+ .bai), made in a
sibling directory and renamed, under a lock on OUTDIR.lock; --if-missing
keeps an existing OUTDIR. Needs samtools: without it exits 77 (the tests'
skip status), or 1 when CI=true.
"""
import argparse
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile

CONTIGS = [("chr1", 400000), ("chr2", 300000), ("chr3", 200000)]
READ_GROUPS = [("rgA1", "LibA"), ("rgA2", "LibA"), ("rgB1", "LibB")]
TILES = [side * 1000 + swath * 100 + t for side in (1, 2) for swath in (1, 2) for t in range(1, 17)]
MARGIN = 2000  # no read comes this close to a contig end
QUAL_POOL = 4000
QUAL_SPAN = 400


class Generator:
    def __init__(self, seed):
        self.rnd = random.Random(seed)
        self.names = set()
        self.ref = [self.make_contig(length) for _, length in CONTIGS]
        # Quality strings are slices of a pool; the score (sum of qualities
        # of 15 or more) of a slice comes from prefix sums.
        self.quals = []
        self.qual_prefix = []
        for _ in range(QUAL_POOL):
            level = self.rnd.randint(12, 38)
            q = [min(41, max(2, int(self.rnd.gauss(level, 9)))) for _ in range(QUAL_SPAN)]
            prefix = [0]
            for v in q:
                prefix.append(prefix[-1] + (v if v >= 15 else 0))
            self.quals.append("".join(chr(33 + v) for v in q))
            self.qual_prefix.append(prefix)
        self.out = None

    def write(self, record):
        self.out.write(record + "\n")

    def make_contig(self, length):
        rnd = self.rnd
        seq = bytearray(rnd.choice(b"ACGT") for _ in range(length))
        # Some repeats: copies of earlier stretches.
        for _ in range(length // 50000):
            size = rnd.randint(1000, 4000)
            src = rnd.randrange(0, length - size)
            dst = rnd.randrange(0, length - size)
            seq[dst:dst + size] = seq[src:src + size]
        return seq.decode()

    def name(self, lane=None, tile=None, near=None):
        """A fresh read name; near=(x, y) puts it within 40 pixels."""
        rnd = self.rnd
        while True:
            ln = lane if lane is not None else rnd.randint(1, 2)
            tl = tile if tile is not None else rnd.choice(TILES)
            if near:
                x = near[0] + rnd.randint(-40, 40)
                y = near[1] + rnd.randint(-40, 40)
            else:
                x, y = rnd.randint(1000, 30000), rnd.randint(1000, 30000)
            name = f"SIM:1:FC1:{ln}:{tl}:{x}:{y}"
            if name not in self.names:
                self.names.add(name)
                return name, (ln, tl, x, y)

    def qual(self, length):
        i = self.rnd.randrange(QUAL_POOL)
        off = self.rnd.randrange(QUAL_SPAN - length)
        return self.quals[i][off:off + length], self.qual_prefix[i][off + length] - self.qual_prefix[i][off]

    def layout(self, tid, five, reverse, length):
        """POS (0-based), CIGAR and aligned end of a read of length bases whose
        unclipped 5' end is five: some soft clips, a few small indels."""
        rnd = self.rnd
        clip5 = rnd.randint(1, 25) if rnd.random() < 0.12 else 0
        clip3 = rnd.randint(1, 25) if rnd.random() < 0.08 else 0
        matched = length - clip5 - clip3
        ops = [(matched, "M")]
        span = matched
        u = rnd.random()
        if u < 0.05:
            d = rnd.randint(1, 4)
            a = rnd.randint(10, matched - 10)
            ops = [(a, "M"), (d, "D"), (matched - a, "M")]
            span = matched + d
        elif u < 0.08:
            i = rnd.randint(1, 4)
            a = rnd.randint(10, matched - 10 - i)
            ops = [(a, "M"), (i, "I"), (matched - a - i, "M")]
            span = matched - i
        if reverse:
            end = five + 1 - clip5
            pos = end - span
            lead, trail = clip3, clip5
        else:
            pos = five + clip5
            end = pos + span
            lead, trail = clip5, clip3
        cigar = (f"{lead}S" if lead else "") + "".join(f"{n}{op}" for n, op in ops) + \
            (f"{trail}S" if trail else "")
        return pos, cigar, end, lead

    def seq(self, tid, pos, lead, length):
        start = pos - lead
        return self.ref[tid][start:start + length]

    def read_length(self):
        return self.rnd.choice((100, 101, 125, 150, 150, 150))

    def pair(self, ends, rg, name, score_taken=None, extra=None):
        """Records of a pair: ends = [(tid, five, reverse)] for read 1 and
        read 2. Returns the pair's score."""
        while True:
            reads = []
            score = 0
            for tid, five, reverse in ends:
                length = self.read_length()
                pos, cigar, end, lead = self.layout(tid, five, reverse, length)
                qual, s = self.qual(length)
                reads.append((tid, pos, cigar, end, lead, length, qual, reverse))
                score += s
            if score_taken is None or score not in score_taken:
                break
        if score_taken is not None:
            score_taken.add(score)
        (t1, p1, c1, e1, l1, n1, q1, r1), (t2, p2, c2, e2, l2, n2, q2, r2) = reads
        tlen = 0
        if t1 == t2:
            tlen = max(e1, e2) - min(p1, p2)
        for me, mate, first in ((reads[0], reads[1], True), (reads[1], reads[0], False)):
            t, p, c, e, l, n, q, r = me
            mt, mp, mr = mate[0], mate[1], mate[7]
            flag = 0x1 | (0x40 if first else 0x80) | (0x10 if r else 0) | (0x20 if mr else 0)
            if t == mt and abs(p - mp) < 1000 and r != mr:
                flag |= 0x2
            signed = 0
            if t == mt:
                left = p < mp or (p == mp and first)
                signed = tlen if left else -tlen
            rnext = "=" if t == mt else CONTIGS[mt][0]
            self.write(f"{name}\t{flag}\t{CONTIGS[t][0]}\t{p + 1}\t60\t{c}\t{rnext}\t"
                       f"{mp + 1}\t{signed}\t{self.seq(t, p, l, n)}\t{q}\tRG:Z:{rg}")
        if extra:
            # A secondary (0x100) or supplementary (0x800) alignment of read 1
            # elsewhere on its contig.
            t, mp = reads[0][0], reads[1][1]
            pos = self.rnd.randrange(MARGIN, CONTIGS[t][1] - MARGIN)
            flag = 0x1 | 0x40 | extra | (0x20 if reads[1][7] else 0)
            cigar, n = ("60M", 60) if extra == 0x100 else ("40H60M", 60)
            qual, _ = self.qual(n)
            rnext = "=" if t == reads[1][0] else CONTIGS[reads[1][0]][0]
            self.write(f"{name}\t{flag}\t{CONTIGS[t][0]}\t{pos + 1}\t0\t{cigar}\t"
                       f"{rnext}\t{mp + 1}\t0\t{self.ref[t][pos:pos + n]}\t{qual}\tRG:Z:{rg}")
        return score

    def fragment(self, tid, five, reverse, rg, name, score_taken=None, mate_unmapped=False):
        while True:
            length = self.read_length()
            pos, cigar, end, lead = self.layout(tid, five, reverse, length)
            qual, score = self.qual(length)
            if score_taken is None or score not in score_taken:
                break
        if score_taken is not None:
            score_taken.add(score)
        seq = self.seq(tid, pos, lead, length)
        c = CONTIGS[tid][0]
        if not mate_unmapped:
            flag = 0x10 if reverse else 0
            self.write(f"{name}\t{flag}\t{c}\t{pos + 1}\t60\t{cigar}\t*\t0\t0\t"
                       f"{seq}\t{qual}\tRG:Z:{rg}")
            return
        first = self.rnd.random() < 0.5
        flag = 0x1 | 0x8 | (0x40 if first else 0x80) | (0x10 if reverse else 0)
        self.write(f"{name}\t{flag}\t{c}\t{pos + 1}\t60\t{cigar}\t=\t{pos + 1}\t0\t"
                   f"{seq}\t{qual}\tRG:Z:{rg}")
        # The unmapped mate sits at its mate's position, as SAM wants.
        flag = 0x1 | 0x4 | (0x80 if first else 0x40) | (0x20 if reverse else 0)
        mseq = "".join(self.rnd.choice("ACGT") for _ in range(length))
        mqual, _ = self.qual(length)
        self.write(f"{name}\t{flag}\t{c}\t{pos + 1}\t0\t*\t=\t{pos + 1}\t0\t"
                   f"{mseq}\t{mqual}\tRG:Z:{rg}")

    def template(self):
        """The ends of one original: (kind, ends)."""
        rnd = self.rnd
        u = rnd.random()
        tid = rnd.randrange(len(CONTIGS))
        length = CONTIGS[tid][1]
        if u < 0.83 or u >= 0.96:
            if u < 0.83:
                insert = max(150, int(rnd.gauss(380, 70)))
            elif u < 0.99:
                insert = rnd.randint(700, 20000)
            else:
                insert = rnd.randint(100001, 150000)
            insert = min(insert, length - 2 * MARGIN - 1)
            left = rnd.randrange(MARGIN, length - MARGIN - insert)
            right = left + insert - 1
            strands = (False, True) if rnd.random() < 0.94 else (rnd.random() < 0.5, rnd.random() < 0.5)
            ends = [(tid, left, strands[0]), (tid, right, strands[1])]
            if rnd.random() < 0.5:
                ends.reverse()
            return "pair", ends
        if u < 0.875:
            other = rnd.choice([t for t in range(len(CONTIGS)) if t != tid])
            return "pair", [(tid, rnd.randrange(MARGIN, length - MARGIN), rnd.random() < 0.5),
                            (other, rnd.randrange(MARGIN, CONTIGS[other][1] - MARGIN), rnd.random() < 0.5)]
        five = rnd.randrange(MARGIN, length - MARGIN)
        return ("mate_unmapped" if u < 0.92 else "fragment"), [(tid, five, rnd.random() < 0.5)]

    def emit(self, kind, ends, rg, name, taken, extra=None):
        if kind == "pair":
            self.pair(ends, rg, name, taken, extra)
        else:
            self.fragment(*ends[0], rg, name, taken, mate_unmapped=kind == "mate_unmapped")

    def generate(self, pairs):
        rnd = self.rnd
        for _ in range(pairs):
            kind, ends = self.template()
            rg = rnd.choice(READ_GROUPS)
            name, (lane, tile, x, y) = self.name()
            taken = set()
            u = rnd.random()
            extra = 0x100 if u < 0.01 else 0x800 if u < 0.02 else None
            self.emit(kind, ends, rg[0], name, taken, extra)
            # Duplicates of about 13% of the originals, 1 to 3 copies each.
            if rnd.random() < 0.13:
                copies = 1 if rnd.random() < 0.85 else rnd.randint(2, 3)
                tiles = {tile}
                for _ in range(copies):
                    if rnd.random() < 0.3:
                        dup_rg, dname = rg[0], self.name(lane, tile, (x, y))[0]
                    else:
                        same_lib = [g for g, lib in READ_GROUPS if lib == rg[1]]
                        dup_tile = rnd.choice([t for t in TILES if t not in tiles])
                        tiles.add(dup_tile)
                        dup_rg, dname = rnd.choice(same_lib), self.name(None, dup_tile)[0]
                    self.emit(kind, ends, dup_rg, dname, taken)
            # The same ends in the other library: not duplicates.
            if rnd.random() < 0.005:
                other = rnd.choice([g for g, lib in READ_GROUPS if lib != rg[1]])
                self.emit(kind, ends, other, self.name()[0], None)
            # An unpaired fragment at the 5' end of a pair end: a duplicate.
            if kind == "pair" and rnd.random() < 0.01:
                tid, five, reverse = rnd.choice(ends)
                self.fragment(tid, five, reverse, rg[0], self.name()[0])
        # Unmapped pairs without coordinates.
        for _ in range(max(1, pairs // 200)):
            name = self.name()[0]
            rg = rnd.choice(READ_GROUPS)[0]
            for flag in (77, 141):
                length = self.read_length()
                seq = "".join(rnd.choice("ACGT") for _ in range(length))
                self.write(f"{name}\t{flag}\t*\t0\t0\t*\t*\t0\t0\t{seq}\t{self.qual(length)[0]}"
                           f"\tRG:Z:{rg}")

    def write_header(self):
        self.write("@HD\tVN:1.6\tSO:unsorted")
        for name, length in CONTIGS:
            self.write(f"@SQ\tSN:{name}\tLN:{length}")
        for rg, lib in READ_GROUPS:
            self.write(f"@RG\tID:{rg}\tSM:sample1\tLB:{lib}\tPL:ILLUMINA\tPU:FC1.{rg}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--pairs", type=int, default=50000, help="original templates")
    parser.add_argument("--seed", type=int, default=20261213)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--scale", type=int, default=1,
                        help="contig lengths times this (benchmarks want a genome of many shards)")
    args = parser.parse_args()
    global CONTIGS
    CONTIGS = [(name, length * args.scale) for name, length in CONTIGS]
    if not shutil.which("samtools"):
        print("dupdata.py: samtools is missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    out = os.path.abspath(args.outdir)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    with open(out + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if args.if_missing and os.path.isdir(out):
            return
        work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
        try:
            generate(args, work)
            shutil.rmtree(out, ignore_errors=True)
            os.rename(work, out)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise


def generate(args, outdir):
    gen = Generator(args.seed)
    ref = os.path.join(outdir, "ref.fa")
    with open(ref, "w") as fa:
        for (name, _), seq in zip(CONTIGS, gen.ref):
            fa.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", ref], check=True)
    bam = os.path.join(outdir, "dups.bam")
    sort = subprocess.Popen(["samtools", "sort", "-@", str(args.threads), "-m", "256M", "-o", bam,
                             "-T", os.path.join(outdir, "sort.tmp"), "-"],
                            stdin=subprocess.PIPE, text=True, bufsize=1 << 20)
    gen.out = sort.stdin
    gen.write_header()
    gen.generate(args.pairs)
    sort.stdin.close()
    if sort.wait() != 0:
        sys.exit("dupdata.py: samtools sort failed")
    subprocess.run(["samtools", "index", bam], check=True)


if __name__ == "__main__":
    main()
