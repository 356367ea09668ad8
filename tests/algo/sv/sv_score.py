#!/usr/bin/env python3
"""Breakpoint recall and precision of SV calls against sv_truth.tsv.

    sv_score.py TRUTH OURS.vcf.gz [DELLY.bcf]

Every call line of ours is one breakpoint (BND: its POS; INS: its POS),
matched within 10 bp; recall counts every line, precision the PASS lines. A delly record gives POS and, but for INS, its other
end (END, or CHR2:POS2 for BND), matched within 10 bp when PRECISE and
50 bp when IMPRECISE. Recall per truth SV kind over the somatic breakpoints;
precision over all (PASS) call breakpoints: the share within reach of a
somatic breakpoint. bcftools reads the delly file.
"""
import gzip
import subprocess
import sys

KINDS = ("DEL", "DUP", "INV", "TRA", "INS")


def read_truth(path):
    """[(contig, pos, side, kind, somatic)]"""
    with open(path) as f:
        rows = [l.split() for l in f if not l.startswith("#")]
    return [(c, int(p), s, k, s_ == "1") for c, p, s, k, s_ in rows]


def vcf_lines(path):
    if path.endswith(".bcf"):
        text = subprocess.run(["bcftools", "view", "-H", path], stdout=subprocess.PIPE,
                              text=True, check=True).stdout
        return [l.split("\t") for l in text.splitlines()]
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


def info(fields):
    out = {}
    for kv in fields[7].split(";"):
        k, _, v = kv.partition("=")
        out[k] = v
    return out


def our_breakpoints(path, pass_only=True):
    """[(contig, pos, tolerance, fields)] of our lines."""
    return [(l[0], int(l[1]), 10, l) for l in vcf_lines(path)
            if not pass_only or l[6] == "PASS"]


def delly_breakpoints(path):
    out = []
    for l in vcf_lines(path):
        i = info(l)
        tol = 50 if "IMPRECISE" in i else 10
        out.append((l[0], int(l[1]), tol, l))
        kind = i.get("SVTYPE")
        if kind == "BND":
            out.append((i["CHR2"], int(i["POS2"]), tol, l))
        elif kind != "INS":
            out.append((l[0], int(i["END"]), tol, l))
    return out


def score(truth, calls, judged=None):
    """({kind: (found, total)}, (true calls, calls)): recall over calls,
    precision over judged (default: calls)."""
    somatic = sorted({(c, p, k) for c, p, _, k, s in truth if s})
    recall = {}
    for kind in KINDS:
        wanted = [(c, p) for c, p, k in somatic if k == kind]
        found = sum(1 for c, p in wanted
                    if any(cc == c and abs(cp - p) <= tol for cc, cp, tol, _ in calls))
        recall[kind] = (found, len(wanted))
    judged = calls if judged is None else judged
    good = sum(1 for cc, cp, tol, _ in judged
               if any(c == cc and abs(p - cp) <= tol for c, p, _ in somatic))
    return recall, (good, len(judged))


def table(truth, callers):
    rows = ["%-8s %s   precision" % ("caller", "  ".join("%-9s" % k for k in KINDS))]
    for name, calls, judged in callers:
        recall, (good, total) = score(truth, calls, judged)
        cells = "  ".join("%-9s" % ("%d/%d" % recall[k]) for k in KINDS)
        rows.append("%-8s %s   %d/%d" % (name, cells, good, total))
    return "\n".join(rows)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    truth = read_truth(sys.argv[1])
    callers = [("ours", our_breakpoints(sys.argv[2], pass_only=False),
                our_breakpoints(sys.argv[2]))]
    if len(sys.argv) == 4:
        callers.append(("delly", delly_breakpoints(sys.argv[3]), None))
    print(table(truth, callers))


if __name__ == "__main__":
    main()
