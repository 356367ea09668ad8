#!/usr/bin/env python3
"""Scores variant calls against a truth VCF, per class (SNP, indel).

    score.py REF.fa TRUTH.vcf NAME=CALLS.vcf[.gz] ... [--min-qual Q]
             [--genotype] [--json FILE]

Truth and calls go through the same normalisation with bcftools norm:
multiallelic records split (-m -any), complex alleles and MNPs decomposed
into SNPs and indels (--atomize, so an MNP counts as its SNPs whichever way
a caller writes it), split again and indels left-aligned against REF.fa. A
call counts when its QUAL is at least Q (default 20; a missing QUAL fails),
its FILTER is PASS or '.', and its genotype holds the alternate allele.
Calls and truth match by (contig, position, REF, ALT); with --genotype the
number of alternate copies must match as well (a call with the wrong one is
a false positive and leaves its truth a false negative). Prints TP, FP, FN,
precision, recall and F1 per caller and class; --json writes the same as
{name: {"snp": {...}, "indel": {...}}}. Exits 1 when bcftools is missing.
"""
import argparse
import json
import shutil
import subprocess
import sys

CLASSES = ("snp", "indel")


def normalised_records(ref, path):
    """The data lines of path after normalisation, split into fields."""
    norm = "bcftools norm --no-version"
    command = ("%s -f %s -m -any %s | %s -a --atom-overlaps . - | %s -f %s -m -any -"
               % (norm, quote(ref), quote(path), norm, norm, quote(ref)))
    result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("score.py: bcftools norm failed on %s: %s" % (path, result.stderr.strip()))
    for line in result.stdout.splitlines():
        if line and not line.startswith("#"):
            yield line.split("\t")


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def alt_copies(fields):
    """Copies of allele 1 in the first sample's GT (0 without a GT)."""
    if len(fields) < 10:
        return 0
    keys = fields[8].split(":")
    if "GT" not in keys:
        return 0
    values = fields[9].split(":")
    index = keys.index("GT")
    if index >= len(values):
        return 0
    gt = values[index].replace("|", "/").split("/")
    return sum(1 for a in gt if a == "1")


def variant_class(ref_allele, alt_allele):
    return "snp" if len(ref_allele) == 1 and len(alt_allele) == 1 else "indel"


def load(ref, path, min_qual=None):
    """{(contig, pos, REF, ALT): alternate copies}; with min_qual the calls
    that pass (QUAL, FILTER, genotype), else every record (the truth)."""
    out = {}
    for f in normalised_records(ref, path):
        alt = f[4]
        if alt in ("*", ".", "<*>", "<NON_REF>") or alt.startswith("<"):
            continue
        copies = alt_copies(f)
        if min_qual is not None:
            if f[5] == "." or float(f[5]) < min_qual:
                continue
            if f[6] not in ("PASS", "."):
                continue
            if copies == 0:
                continue
        key = (f[0], int(f[1]), f[3].upper(), alt.upper())
        out[key] = max(out.get(key, 0), copies)
    return out


def score(truth, calls, genotype):
    counts = {c: {"tp": 0, "fp": 0, "fn": 0} for c in CLASSES}
    for key, copies in calls.items():
        cls = variant_class(key[2], key[3])
        hit = key in truth and (not genotype or truth[key] == copies)
        counts[cls]["tp" if hit else "fp"] += 1
    for key, copies in truth.items():
        if key not in calls or (genotype and calls[key] != copies):
            counts[variant_class(key[2], key[3])]["fn"] += 1
    for c in counts.values():
        tp, fp, fn = c["tp"], c["fp"], c["fn"]
        c["precision"] = tp / (tp + fp) if tp + fp else 0.0
        c["recall"] = tp / (tp + fn) if tp + fn else 0.0
        p, r = c["precision"], c["recall"]
        c["f1"] = 2 * p * r / (p + r) if p + r else 0.0
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("ref")
    parser.add_argument("truth")
    parser.add_argument("calls", nargs="+", metavar="NAME=CALLS")
    parser.add_argument("--min-qual", type=float, default=20.0)
    parser.add_argument("--genotype", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    if not shutil.which("bcftools"):
        sys.exit("score.py: bcftools is missing")
    named = []
    for item in args.calls:
        name, sep, path = item.partition("=")
        if not sep or not name or not path:
            parser.error("%s: expected NAME=CALLS.vcf" % item)
        named.append((name, path))

    truth = load(args.ref, args.truth)
    results = {}
    print("%-12s %-6s %6s %6s %6s %9s %7s %7s"
          % ("caller", "class", "TP", "FP", "FN", "precision", "recall", "F1"))
    for name, path in named:
        results[name] = score(truth, load(args.ref, path, args.min_qual), args.genotype)
        for cls in CLASSES:
            c = results[name][cls]
            print("%-12s %-6s %6d %6d %6d %9.4f %7.4f %7.4f"
                  % (name, cls, c["tp"], c["fp"], c["fn"], c["precision"], c["recall"], c["f1"]))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
