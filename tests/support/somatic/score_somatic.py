#!/usr/bin/env python3
"""Scores a somatic caller's VCF against the truth of make_somatic_data.py.

    score_somatic.py CALLS.vcf[.gz] DATA [--types all|snps|indels]
                     [--pon-filter NAME] [--min-recall BAND=X ...]
                     [--min-recall-all X] [--min-precision X]
                     [--max-germline-pass N] [--json FILE]

DATA is the data set's directory (ref.fa, somatic.vcf.gz, germline.vcf.gz,
pon.vcf.gz). Calls are split into one record per ALT and left-aligned
against ref.fa (bcftools norm -m -any); those whose FILTER is PASS or '.'
count, and match the truth with bcftools isec by position, REF and ALT.
--types keeps only SNVs or only indels of both calls and truth (a caller of
SNVs alone is scored with snps).

Recall is given per planted allele fraction band (0.05, 0.10, 0.20, 0.35,
0.50) and over all of them, leaving out the somatic sites of the panel of
normals: a caller given the panel should filter those, one without it
should call them, and either is right. Precision is true calls over PASS
calls, where a PASS call at a somatic panel site is true. Germline sites
that PASS are listed (each one a false call). Calls on the contigs of the
structural variants (those sv_truth.tsv names) are left out: their small
truth is not planted. Panel sites are listed with
the FILTER of the caller's records there (any FILTER, matched by position);
with --pon-filter, those whose record lacks NAME fail the run.

Prints a table; with thresholds, exits 1 listing every one missed. As a
module: score(calls, data, types, pon_filter) returns the numbers as a dict,
report(result) prints them and check(result, ...) lists the misses.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

BANDS = (0.05, 0.10, 0.20, 0.35, 0.50)
MAX_LISTED = 20  # germline sites printed; the result holds them all
TYPES = {"all": "", "snps": "-v snps", "indels": "-v indels"}


class ScoreError(Exception):
    pass


def _shell(command):
    result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise ScoreError("failed: %s\n%s" % (command, result.stderr.strip()[-2000:]))
    return result.stdout


def _records(path):
    """The data lines of a plain VCF, split into fields."""
    with open(path) as vcf:
        for line in vcf:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def _site(fields):
    return "%s:%s %s>%s" % (fields[0], fields[1], fields[3], fields[4])


def _band(info):
    for entry in info.split(";"):
        if entry.startswith("AF="):
            af = float(entry[3:].split(",")[0])
            return min(BANDS, key=lambda b: abs(b - af))
    raise ScoreError("truth record without INFO AF: %s" % info)


def _prepare(ref, path, out, types, pass_only):
    """Normalised, type-selected (and PASS-only) copy of path at out,
    indexed."""
    q = shlex.quote
    keep = " | bcftools view -f PASS,. -" if pass_only else ""
    _shell("bcftools norm --no-version -m -any -f %s %s%s"
           " | bcftools view --no-version %s -Oz -o %s - && tabix -f -p vcf %s"
           % (q(ref), q(path), keep, TYPES[types], q(out), q(out)))
    return out


def _isec(a, b, work, name, collapse="none"):
    """bcftools isec of a and b: (records only in a, records of a shared,
    records of b shared), each as lists of fields."""
    out = os.path.join(work, name)
    _shell("bcftools isec --no-version -c %s -p %s %s %s"
           % (collapse, shlex.quote(out), shlex.quote(a), shlex.quote(b)))
    return tuple(list(_records(os.path.join(out, f))) for f in ("0000.vcf", "0002.vcf",
                                                                 "0003.vcf"))


def _sv_contigs(path):
    """The contigs of the structural variants' breakpoints, if the data set
    has them."""
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return {line.split("\t")[0] for line in f if line.strip() and not line.startswith("#")}


def score(calls, data, types="all", pon_filter=None):
    """The scores of the caller's VCF calls on the data set in data."""
    if types not in TYPES:
        raise ScoreError("unknown variant types %r (all, snps or indels)" % types)
    if not os.path.exists(calls):
        raise ScoreError("%s: no such file" % calls)
    paths = {n: os.path.join(data, n) for n in
             ("ref.fa", "somatic.vcf.gz", "germline.vcf.gz", "pon.vcf.gz")}
    for path in paths.values():
        if not os.path.exists(path):
            raise ScoreError("%s: no such file (made by make_somatic_data.py)" % path)
    ref = paths["ref.fa"]
    work = tempfile.mkdtemp(prefix="score_somatic.")
    try:
        passing = _prepare(ref, calls, os.path.join(work, "pass.vcf.gz"), types, True)
        every = _prepare(ref, calls, os.path.join(work, "all.vcf.gz"), "all", False)
        truth = _prepare(ref, paths["somatic.vcf.gz"], os.path.join(work, "truth.vcf.gz"),
                         types, False)
        panel = list(_records(_decompress(paths["pon.vcf.gz"], work)))
        panel_sites = {(f[0], f[1], f[3], f[4]) for f in panel}
        false_calls, true_calls, found = _isec(passing, truth, work, "somatic")
        sv_contigs = _sv_contigs(os.path.join(data, "sv_truth.tsv"))
        false_calls = [f for f in false_calls if f[0] not in sv_contigs]
        _, germline_pass, _ = _isec(passing, paths["germline.vcf.gz"], work, "germline")
        _, _, panel_calls = _isec(paths["pon.vcf.gz"], every, work, "panel", "all")
        truth_records = list(_records(_decompress(truth, work)))
        somatic_sites = {(f[0], f[1], f[3], f[4])
                         for f in _records(_decompress(paths["somatic.vcf.gz"], work))}
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def key(fields):
        return (fields[0], fields[1], fields[3], fields[4])

    bands = {b: {"truth": 0, "found": 0} for b in BANDS}
    found_keys = {key(f) for f in found}
    in_panel = 0
    for fields in truth_records:
        if key(fields) in panel_sites:
            in_panel += 1
            continue
        band = bands[_band(fields[7])]
        band["truth"] += 1
        band["found"] += key(fields) in found_keys
    total = {"truth": sum(b["truth"] for b in bands.values()),
             "found": sum(b["found"] for b in bands.values())}
    for counts in list(bands.values()) + [total]:
        counts["recall"] = counts["found"] / counts["truth"] if counts["truth"] else None
    n_calls = len(true_calls) + len(false_calls)

    filters = {}
    for fields in panel_calls:
        filters.setdefault((fields[0], fields[1]), []).extend(fields[6].split(";"))
    panel_report = []
    for fields in panel:
        seen = filters.get((fields[0], fields[1]))
        panel_report.append({
            "site": _site(fields),
            "somatic": key(fields) in somatic_sites,
            "called": seen is not None,
            "filter": ";".join(seen) if seen else None,
            "carries": bool(seen) and pon_filter is not None and pon_filter in seen,
        })
    return {
        "types": types,
        "bands": {"%.2f" % b: c for b, c in bands.items()},
        "all": total,
        "panel_somatic": in_panel,
        "calls": n_calls,
        "true_calls": len(true_calls),
        "false_calls": len(false_calls),
        "precision": len(true_calls) / n_calls if n_calls else None,
        "germline_pass": [_site(f) for f in germline_pass],
        "pon_filter": pon_filter,
        "panel": panel_report,
    }


def _decompress(path, work):
    out = os.path.join(work, os.path.basename(path) + ".plain.vcf")
    _shell("bcftools view --no-version %s > %s" % (shlex.quote(path), shlex.quote(out)))
    return out


def _number(value):
    return "-" if value is None else "%.3f" % value


def report(result, out=sys.stdout):
    """Prints the result of score() as a table."""
    print("%-6s %6s %6s %7s" % ("AF", "truth", "found", "recall"), file=out)
    for name, counts in list(result["bands"].items()) + [("all", result["all"])]:
        print("%-6s %6d %6d %7s" % (name, counts["truth"], counts["found"],
                                    _number(counts["recall"])), file=out)
    print("(%s; %d somatic panel sites left out of recall)"
          % (result["types"], result["panel_somatic"]), file=out)
    print("PASS calls %d: true %d, false %d, precision %s"
          % (result["calls"], result["true_calls"], result["false_calls"],
             _number(result["precision"])), file=out)
    sites = result["germline_pass"]
    print("germline sites that PASS: %d" % len(sites), file=out)
    for site in sites[:MAX_LISTED]:
        print("  " + site, file=out)
    if len(sites) > MAX_LISTED:
        print("  ... and %d more" % (len(sites) - MAX_LISTED), file=out)
    called = [p for p in result["panel"] if p["called"]]
    print("panel sites called: %d of %d" % (len(called), len(result["panel"])), file=out)
    for p in called:
        mark = ""
        if result["pon_filter"] is not None:
            mark = "  has %s" % result["pon_filter"] if p["carries"] else "  lacks %s" % (
                result["pon_filter"])
        print("  %s %s FILTER %s%s" % (p["site"], "somatic" if p["somatic"] else "other",
                                        p["filter"], mark), file=out)


def check(result, min_recall=None, min_recall_all=None, min_precision=None,
          max_germline_pass=None):
    """The thresholds result misses, as messages (empty when none)."""
    misses = []
    for band, floor in sorted((min_recall or {}).items()):
        counts = result["bands"].get("%.2f" % float(band))
        if counts is None:
            misses.append("no allele fraction band %s" % band)
        elif counts["recall"] is None:
            misses.append("band %.2f has no truth to recall" % float(band))
        elif counts["recall"] < floor:
            misses.append("recall %.3f at AF %.2f is below %.3f"
                          % (counts["recall"], float(band), floor))
    total = result["all"]["recall"]
    if min_recall_all is not None and (total is None or total < min_recall_all):
        misses.append("recall %s over all bands is below %.3f" % (_number(total), min_recall_all))
    precision = result["precision"]
    if min_precision is not None and (precision is None or precision < min_precision):
        misses.append("precision %s is below %.3f" % (_number(precision), min_precision))
    if max_germline_pass is not None and len(result["germline_pass"]) > max_germline_pass:
        misses.append("%d germline sites PASS (at most %d)"
                      % (len(result["germline_pass"]), max_germline_pass))
    if result["pon_filter"] is not None:
        for p in result["panel"]:
            if p["called"] and not p["carries"]:
                misses.append("panel site %s has FILTER %s, without %s"
                              % (p["site"], p["filter"], result["pon_filter"]))
    return misses


def _band_floor(text):
    band, sep, floor = text.partition("=")
    try:
        band, floor = float(band), float(floor)
    except ValueError:
        band = None
    if not sep or band is None or not any(abs(band - b) < 1e-9 for b in BANDS):
        raise argparse.ArgumentTypeError(
            "%r: expected BAND=RECALL with BAND one of %s"
            % (text, ", ".join("%.2f" % b for b in BANDS)))
    return band, floor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("calls")
    parser.add_argument("data")
    parser.add_argument("--types", choices=sorted(TYPES), default="all")
    parser.add_argument("--pon-filter", metavar="NAME")
    parser.add_argument("--min-recall", type=_band_floor, action="append", default=[],
                        metavar="BAND=X")
    parser.add_argument("--min-recall-all", type=float, metavar="X")
    parser.add_argument("--min-precision", type=float, metavar="X")
    parser.add_argument("--max-germline-pass", type=int, metavar="N")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    if not shutil.which("bcftools") or not shutil.which("tabix"):
        sys.exit("score_somatic.py: bcftools and tabix are needed")
    try:
        result = score(args.calls, args.data, args.types, args.pon_filter)
    except ScoreError as e:
        sys.exit("score_somatic.py: %s" % e)
    report(result)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    misses = check(result, dict(args.min_recall), args.min_recall_all, args.min_precision,
                   args.max_germline_pass)
    if misses:
        print("\n".join(misses), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
