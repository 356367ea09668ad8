#!/usr/bin/env python3
"""The scripted algo's end-to-end data: the example job's data set
(scripts/example_data: 400 kb reference, wgsim pairs aligned with bwa mem)
with some records changed by pysam so that every case a script can meet
occurs: a second read group, auxiliary fields of every type (B arrays of
every element type, an empty one), duplicate, QC-failed, secondary (without
bases) and placed unmapped records, and CIGARs with hard and soft clips,
insertions, deletions, skips, pads and =/X. Positions are kept, so the file
stays sorted.

    pythondata.py OUTDIR [--pairs N] [--threads T]

Writes OUTDIR/ref.fa (+ .fai) and OUTDIR/reads.bam (+ .bai); works in
OUTDIR.tmp (under a lock on OUTDIR.lock) and renames it. Exits 77 (the
tests' skip status) when pysam, samtools, wgsim or bwa is missing, or 1 when
CI=true.
"""
import argparse
import array
import fcntl
import os
import shutil
import subprocess
import sys

try:
    import pysam
except ImportError:
    pysam = None

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_DATA = os.path.join(HERE, "..", "..", "..", "scripts", "example_data")
SECOND_GROUP = {"ID": "second", "SM": "other", "LB": "lib2", "PL": "ILLUMINA", "PU": "unit2",
                "DS": "a second group"}

# (CIGAR, slice of the 150 bases kept) for plain 150M records; all keep the
# position.
CIGARS = [
    ("20H130M", slice(20, 150)),
    ("10S140M", slice(0, 150)),
    ("60M2I88M", slice(0, 150)),
    ("70M3D80M", slice(0, 150)),
    ("50M200N100M", slice(0, 150)),
    ("30M1P5I115M", slice(0, 150)),
    ("40=5X105M", slice(0, 150)),
    ("5H140M5H", slice(5, 145)),
    ("3S144M3S", slice(0, 150)),
]


def missing(what):
    print("pythondata.py: %s is missing" % what, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def every_aux_type(rec, i):
    """Fields of every type, values varying with i (negative ones too)."""
    k = i % 100
    rec.set_tag("ZA", "ACGT"[i % 4], "A")
    rec.set_tag("Zc", -100 + k, "c")
    rec.set_tag("ZC", 150 + k, "C")
    rec.set_tag("Zs", -30000 + k, "s")
    rec.set_tag("ZS", 60000 + k, "S")
    rec.set_tag("Zi", -2000000000 + k, "i")
    rec.set_tag("ZI", 4000000000 + k, "I")
    rec.set_tag("Zf", 0.1 * k - 2.5, "f")
    rec.set_tag("ZZ", "text %d with spaces" % i, "Z")
    rec.set_tag("ZH", "1AE3%02X" % k, "H")
    rec.set_tag("Bc", array.array("b", [-128, k, 127]))
    rec.set_tag("BC", array.array("B", [0, k, 255]))
    rec.set_tag("Bs", array.array("h", [-32768, k]))
    rec.set_tag("BS", array.array("H", [65535, k]))
    rec.set_tag("Bi", array.array("i", [-2147483648, k, 2147483647]))
    rec.set_tag("BI", array.array("I", [4294967295, k]))
    rec.set_tag("Bf", array.array("f", [0.5 * k, -1.25]))
    rec.set_tag("Be", array.array("i", []))


def change(rec, i, lengths):
    """The changes of record i (file order)."""
    if i % 7 == 3:
        rec.set_tag("RG", "second", "Z")
    if i % 211 == 5:
        every_aux_type(rec, i)
    if i % 97 == 11:
        rec.flag |= 0x400
    if i % 101 == 13:
        rec.flag |= 0x200
    plain = rec.cigarstring == "150M" and not rec.is_unmapped
    if plain and i % 103 == 17:
        # A secondary record without bases or qualities.
        rec.flag |= 0x100
        rec.query_sequence = None
    elif plain and i % 89 == 19:
        # Unmapped, placed at its own position.
        rec.flag = (rec.flag | 0x4) & ~0x2
        rec.cigarstring = None
        rec.mapping_quality = 0
        rec.template_length = 0
    elif plain and i % 83 == 23:
        cigar, keep = CIGARS[(i // 83) % len(CIGARS)]
        if rec.reference_start + 400 < lengths[rec.reference_name]:
            seq, quals = rec.query_sequence, rec.query_qualities
            rec.cigarstring = None
            rec.query_sequence = seq[keep]
            rec.query_qualities = quals[keep]
            rec.cigarstring = cigar


def make(work, pairs, threads):
    raw = os.path.join(work, "example")
    subprocess.run([EXAMPLE_DATA, raw, str(threads), str(pairs)], check=True)
    for name in ("ref.fa", "ref.fa.fai"):
        os.rename(os.path.join(raw, name), os.path.join(work, name))
    with pysam.AlignmentFile(os.path.join(raw, "reads.bam")) as src:
        header = src.header.to_dict()
        header["RG"].append(dict(SECOND_GROUP))
        lengths = dict(zip(src.references, src.lengths))
        out = os.path.join(work, "reads.bam")
        with pysam.AlignmentFile(out, "wb", header=header) as dst:
            for i, rec in enumerate(src):
                change(rec, i, lengths)
                dst.write(rec)
    pysam.index(out)
    shutil.rmtree(raw)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--pairs", type=int, default=60000)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    if pysam is None:
        missing("pysam")
    for tool in ("samtools", "wgsim", "bwa"):
        if shutil.which(tool) is None:
            missing(tool)

    out = os.path.abspath(args.outdir)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = out + ".tmp"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        make(work, args.pairs, args.threads)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(work, out)


if __name__ == "__main__":
    main()
