#!/usr/bin/env python3
"""A few hundred random feature expressions over the fixture's numeric fields:
the line and output-record evaluation paths agree with each other and with
Python's evaluation of the same expression on pysam-read values (absent
field NaN, "." 0, x/0 = 0.5, x%0 = 0.5, "%" the C remainder)."""
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import varmodel_fixture as fx  # noqa: E402

try:
    import numpy as np
    import pysam
except ImportError as e:
    print("needs pysam and numpy: %s" % e)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

REFS = [("DP", None, None), ("TLOD", None, None), ("NLOD", None, None), ("AF", None, None),
        ("AF", None, 0), ("AF", None, 1), ("PAIR", None, 0), ("PAIR", None, 1), ("PAIR", None, None),
        ("QUAL", None, None), ("AD", 0, None), ("AD", 0, 0), ("AD", 0, 1), ("AD", 1, 1),
        ("AD", 1, 2), ("DP", 0, None), ("DP", 1, None), ("AF", 0, 0), ("AF", 1, None)]
PREC = {"+": 1, "-": 1, "*": 2, "/": 2, "%": 2}


def ws(rng):
    return rng.choice(["", "", "", " ", "  ", "\t"])


def ref_text(rng, name, sample, index):
    t = name
    if sample is not None:
        t += ws(rng) + "<" + ws(rng) + str(sample) + ws(rng) + ">"
    if index is not None:
        t += ws(rng) + "[" + ws(rng) + str(index) + ws(rng) + "]"
    return t


def literal(rng):
    r = rng.random()
    if r < 0.2:
        return "0", 0.0
    if r < 0.6:
        v = rng.randint(-9, 30)
        return str(v), float(v)
    if r < 0.8:
        t = "%.*f" % (rng.randint(0, 3), rng.uniform(-10, 10))
        return t, float(t)
    t = rng.choice(["1e2", "2.5E-1", ".5", "5.", "-1.5e1"])
    return t, float(t)


def generate(rng, depth):
    """(text, precedence, evaluator): precedence 3 for a primary or a unary."""
    if depth == 0 or rng.random() < 0.3:
        r = rng.random()
        if r < 0.6:
            name, sample, index = rng.choice(REFS)
            return (ref_text(rng, name, sample, index), 3,
                    lambda rec, n=name, s=sample, i=index: np.float64(fx.field(rec, n, s, i)))
        if r < 0.85:
            text, value = literal(rng)
            return text, 3, lambda rec, v=value: np.float64(v)
        # A unary sign on a primary (never on another sign).
        text, prec, ev = generate(rng, depth - 1) if depth > 0 else generate(rng, 0)
        if prec < 3 or text.lstrip().startswith(("-", "+")):
            text = "(" + ws(rng) + text + ws(rng) + ")"
        sign = rng.choice("+-")
        if sign == "-":
            return sign + ws(rng) + text, 3, lambda rec, e=ev: -e(rec)
        return sign + ws(rng) + text, 3, ev
    op = rng.choice("+-*/%")
    lt, lp, le = generate(rng, depth - 1)
    rt, rp, re_ = generate(rng, depth - 1)
    if lp < PREC[op] or rng.random() < 0.1:
        lt = "(" + lt + ")"
    if rp <= PREC[op] or rng.random() < 0.1:
        rt = "(" + rt + ")"

    def ev(rec):
        a, b = le(rec), re_(rec)
        if op == "+":
            return a + b
        if op == "-":
            return a - b
        if op == "*":
            return a * b
        if b == 0:
            return np.float64(0.5)
        return a / b if op == "/" else np.fmod(a, b)
    return lt + ws(rng) + op + ws(rng) + rt, PREC[op], ev


def same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    seqs = fx.reference(7)
    vcf = os.path.join(work, "calls.vcf")
    fx.write_vcf(vcf, fx.records(seqs, 120, 11))
    rng = random.Random(2024)
    exprs = [generate(rng, rng.randint(1, 4)) for _ in range(400)]
    with open(os.path.join(work, "exprs.txt"), "w") as f:
        for text, _, _ in exprs:
            f.write(text.replace("\n", " ") + "\n")
    out = subprocess.run([tool, "eval", vcf, os.path.join(work, "exprs.txt")],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    recs = list(pysam.VariantFile(vcf))
    assert len(out) == len(exprs), (len(out), len(exprs))
    bad = 0
    with np.errstate(all="ignore"):
        for (text, _, ev), line in zip(exprs, out):
            fields = line.split("\t")
            if fields[0] != "OK":
                print("did not compile: %r: %s" % (text, line))
                bad += 1
                continue
            for rec, pair in zip(recs, fields[1:]):
                a, b = (float(x) for x in pair.split("|"))
                want = float(ev(rec))
                if not same(a, b) or not same(a, want):
                    print("%r at %s:%d: line %r record %r python %r" % (text, rec.chrom, rec.pos, a, b, want))
                    bad += 1
                    break
    print("%d expressions x %d records, %d mismatches" % (len(exprs), len(recs), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
