#!/usr/bin/env python3
"""The figures of the somatic benches (bench/zavuzevuredo.sh,
bench/corsinth.sh) for the runs of one data set, from what bench/peertimes.sh
kept of each run in WORK (NAME.time, and the driver's profile counters in
NAME.log).

    somatic_figures.py WORK DATA RUN... [--ratio NAME=A/B+C ...]

RUN is NAME or NAME:VCF (a VCF in WORK to score against DATA, the data set
of tests/support/somatic/make_somatic_data.py). Prints:
- per driver run, the work it did: regions assembled ("trim_region" calls),
  regions called ("calc_region"), haplotypes per region as assembled and as
  trimmed, the reads, read-haplotype cells and dynamic-programming cells
  (read bases times haplotype bases) of the pair-HMM, the CPU seconds of the
  main stages from the profile counters (estimates, see src/base/profile.h),
  and the run's user and system seconds;
- each ratio asked for: CPU and wall seconds of run A over the sum of B, C...;
- per run with a VCF, the recall table (score_somatic.py) of SNVs and of
  indels: recall per planted allele fraction and over all, precision and the
  germline sites called PASS. Precision counts every germline call as false,
  so it means something for the somatic callers only.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support", "somatic"))
import score_somatic  # noqa: E402

# Stage columns: (heading, counters whose CPU seconds add up).
STAGES = (
    ("loci", ("calc", "fetch", "tracker")),
    ("assemble", ("assemble_region",)),
    ("pairhmm", ("pairhmm",)),
    ("realign", ("realign",)),
    ("call", ("call_region",)),
)
PROFILE_LINE = re.compile(r"^(\S+): (\d+) calls (\d+\.\d+) user (\d+\.\d+) sys (\d+\.\d+) real$")


def times(work, name):
    """(wall, user, sys) seconds of a run, or None when it failed."""
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    wall, user, sys_, _ = open(path).read().split()[-4:]
    return float(wall), float(user), float(sys_)


def counters(work, name):
    """{counter: (calls, user + sys seconds)} of a run's profile lines."""
    found = {}
    path = os.path.join(work, name + ".log")
    if os.path.exists(path):
        with open(path, errors="replace") as log:
            for line in log:
                m = PROFILE_LINE.match(line.strip())
                if m:
                    found[m.group(1)] = (int(m.group(2)), float(m.group(3)) + float(m.group(4)))
    return found


def work_table(work, names):
    head = "%-14s %8s %7s %9s %8s %9s %10s %9s" % (
        "run", "regions", "called", "haps asm", "haps", "PHMM rd", "cells M", "DP G")
    head += "".join(" %8s" % s for s, _ in STAGES) + " %8s %7s" % ("user s", "sys s")
    print(head)
    for name in names:
        c = counters(work, name)
        if "trim_region" not in c:
            continue
        regions = c["trim_region"][0]

        def calls(key):
            return c.get(key, (0, 0.0))[0]

        def per_region(key):
            return "%.2f" % (calls(key) / regions) if regions else "-"
        line = "%-14s %8d %7d %9s %8s %9d %10.2f %9.1f" % (
            name, regions, calls("calc_region"), per_region("haplotypes_assembled"),
            per_region("haplotypes_trimmed"), calls("pairhmm_reads"),
            calls("pairhmm_cells") / 1e6, calls("pairhmm_dp_cells") / 1e9)
        for _, keys in STAGES:
            line += " %8.1f" % sum(c.get(k, (0, 0.0))[1] for k in keys)
        t = times(work, name)
        line += " %8.1f %7.1f" % (t[1], t[2]) if t else " %8s %7s" % ("-", "-")
        print(line)


def ratio(work, spec):
    """'A/B+C': CPU and wall of A over the sums of B, C..."""
    label, _, expr = spec.partition("=")
    top, _, rest = expr.partition("/")
    parts = [times(work, n) for n in [top] + rest.split("+")]
    if None in parts:
        print("%s: a run failed" % label)
        return
    cpu = [p[1] + p[2] for p in parts]
    wall = [p[0] for p in parts]
    print("%s: CPU %.3f, wall %.3f" % (label, cpu[0] / sum(cpu[1:]), wall[0] / sum(wall[1:])))


def number(value):
    return "-" if value is None else "%.3f" % value


def recall_table(work, data, runs):
    bands = ["%.2f" % b for b in score_somatic.BANDS]
    print("%-14s %-6s" % ("run", "types") + "".join(" %6s" % b for b in bands)
          + " %6s %9s %8s" % ("all", "precision", "germline"))
    for name, vcf in runs:
        path = os.path.join(work, vcf)
        for types in ("snps", "indels"):
            try:
                r = score_somatic.score(path, data, types)
            except score_somatic.ScoreError as e:
                print("%-14s %-6s %s" % (name, types, str(e).splitlines()[0]))
                break
            line = "%-14s %-6s" % (name, types)
            for b in bands:
                line += " %6s" % number(r["bands"][b]["recall"])
            line += " %6s %9s %8d" % (number(r["all"]["recall"]),
                                      number(r["precision"]),
                                      len(r["germline_pass"]))
            print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("work")
    parser.add_argument("data")
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--ratio", action="append", default=[])
    args = parser.parse_args()
    names = [r.split(":")[0] for r in args.runs]
    scored = [tuple(r.split(":", 1)) for r in args.runs if ":" in r]
    work_table(args.work, names)
    if args.ratio:
        print()
        for spec in args.ratio:
            ratio(args.work, spec)
    if scored:
        print()
        recall_table(args.work, args.data, scored)


if __name__ == "__main__":
    main()
