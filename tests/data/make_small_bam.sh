#!/usr/bin/env bash
# Regenerates small.bam and small.bam.bai: a few hundred seeded reads on
# contigs of different sizes (one without reads), with clips, indels, long
# skips across index windows, reads without sequence, unmapped reads placed
# beside their mates and unplaced reads at the end.
# Usage: tests/data/make_small_bam.sh   (needs python3 and samtools)
set -euo pipefail
cd "$(dirname "$0")"

python3 - <<'PY' > small.sam
import random

rng = random.Random(20240611)
contigs = [("chrA", 9000, 110), ("chrB", 2500, 30), ("chrEmpty", 1000, 0), ("chrC", 40000, 60)]
print("@HD\tVN:1.6\tSO:coordinate")
for name, length, _ in contigs:
    print(f"@SQ\tSN:{name}\tLN:{length}")
print("@RG\tID:lane1\tSM:sample1")
print("@CO\tSeeded test reads made by make_small_bam.sh")

def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))

def quals(n):
    # Binned qualities, as sequencers write them: they keep the file small.
    return "".join(rng.choice("FFFFFFFF:,") for _ in range(n))

def cigar_for(length, contig_len):
    kind = rng.randrange(8)
    if kind == 0:
        return f"{length}M", length
    if kind == 1:
        s = rng.randrange(1, 10)
        return f"{s}S{length - s}M", length - s
    if kind == 2:
        a = length // 2
        return f"{a}M2I{length - a - 2}M", length - 2
    if kind == 3:
        a = length // 2
        return f"{a}M3D{length - a}M", length + 3
    if kind == 4:
        # A skip long enough to cross index windows on the larger contigs.
        gap = rng.choice([700, 1500, 20000]) if contig_len > 25000 else rng.choice([700, 1500])
        a = length // 2
        return f"{a}M{gap}N{length - a}M", length + gap
    if kind == 5:
        return f"5H{length}M", length
    if kind == 6:
        a = length // 3
        return f"{a}={length - 2 * a}X{a}=", length
    return f"{length - 4}M4S", length - 4

n = 0
for tid, (name, length, count) in enumerate(contigs):
    for k in range(count):
        n += 1
        qname = f"r{n:04d}"
        rlen = rng.randrange(30, 41)
        cigar, span = cigar_for(rlen, length)
        if k == 0:
            pos = 1
        elif k == count - 1:
            pos = length - span + 1
        else:
            pos = rng.randrange(1, length - span + 2)
        flag = rng.choice([0, 16, 99, 147, 163, 83])
        seq, qual = bases(rlen), quals(rlen)
        tags = f"RG:Z:lane1\tNM:i:{rng.randrange(0, 5)}"
        mate = "=" if flag & 1 else "*"
        mpos = pos + rng.randrange(0, 300) if flag & 1 else 0
        tlen = (mpos - pos + 1) if flag & 1 else 0
        if k % 37 == 5:
            seq = qual = "*"
        print(f"{qname}\t{flag}\t{name}\t{pos}\t{rng.randrange(0, 61)}\t{cigar}\t{mate}\t{mpos}\t{tlen}\t{seq}\t{qual}\t{tags}")
        if k % 23 == 7:
            # An unmapped mate placed at its partner's position.
            print(f"{qname}u\t69\t{name}\t{pos}\t0\t*\t=\t{pos}\t0\t{bases(rlen)}\t{quals(rlen)}\tRG:Z:lane1")
for k in range(12):
    n += 1
    rlen = rng.randrange(30, 41)
    print(f"u{n:04d}\t4\t*\t0\t0\t*\t*\t0\t0\t{bases(rlen)}\t{quals(rlen)}\tRG:Z:lane1")
PY

samtools sort --no-PG -o small.bam small.sam
samtools index small.bam
rm small.sam
