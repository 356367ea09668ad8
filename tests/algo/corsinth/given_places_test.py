#!/usr/bin/env python3
"""Corsinth's --given mode on the shared tumour/normal data set, with the
planted somatic indels given left-aligned (bcftools norm) and again with
every one that can move right moved one place right: each moved indel is
written where it was given, with the tumour and normal AD of its
left-aligned form, and the tumour reads carrying the indels count for them;
the left-aligned records written in lower case are called as they are.

    given_places_test.py DRIVER DATA WORKDIR

The runs work in a fresh directory under WORKDIR, kept when the test fails.
A missing bcftools, bgzip or tabix skips the test (status 77), or fails it when CI=true.
"""
import gzip
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "..", "bench", "germline"),
                os.path.join(HERE, "..", "..", "support")]
import score  # noqa: E402
from germlinefixture import fresh_workdir, quote, require_tools, shell  # noqa: E402
from givenindels import records, sample, write_left_aligned, write_moved  # noqa: E402

THREADS = 2
MIN_MOVED = 10  # fewer would make the comparison say little
MIN_FRACTION = 0.1  # planted at this allele fraction or above: tumour reads show it


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: given_places_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("given_places_test", ("bcftools", "bgzip", "tabix"))
    ref = os.path.join(data, "ref.fa")
    work = fresh_workdir(workdir, "given")

    def path(name):
        return os.path.join(work, name)

    def call(given, out):
        shell("%s -t %d -r %s -i %s -i %s --algo Corsinth --tumor_sample T --normal_sample N"
              " --given %s %s"
              % (quote(driver), THREADS, quote(ref), quote(os.path.join(data, "tumor.bam")),
                 quote(os.path.join(data, "normal.bam")), quote(given), quote(out)),
              out + ".log")
        return {(f[0], int(f[1])): f for f in records(out)}

    write_left_aligned(os.path.join(data, "somatic.vcf.gz"), ref, path("left.vcf.gz"),
                       path("norm.log"))
    moved = write_moved(path("left.vcf.gz"), score.read_fasta(ref), path("right1.vcf.gz"),
                        lambda places: places[0], path("right1.log"))
    fraction = {(f[0], int(f[1])): float(dict(kv.split("=") for kv in f[7].split(";")
                                              if "=" in kv)["AF"])
                for f in records(path("left.vcf.gz"))}
    # The same records in lower case, as bcftools writes them on a
    # soft-masked reference.
    with gzip.open(path("left.vcf.gz"), "rt") as src, open(path("lower.vcf"), "w") as dst:
        for line in src:
            fields = line.split("\t")
            if not line.startswith("#"):
                fields[3:5] = [fields[3].lower(), fields[4].lower()]
            dst.write("\t".join(fields))
    shell("bgzip -f %s && tabix -p vcf %s" % (quote(path("lower.vcf")), quote(path("lower.vcf.gz"))),
          path("lower.log"))
    left = call(path("left.vcf.gz"), path("left.out.vcf.gz"))
    right = call(path("right1.vcf.gz"), path("right1.out.vcf.gz"))
    lower = call(path("lower.vcf.gz"), path("lower.out.vcf.gz"))

    failures = []
    if lower != left:
        failures.append("the records given in lower case are called otherwise: %s"
                        % sorted(k for k in left if lower.get(k) != left[k])[:3])
    if len(moved) < MIN_MOVED:
        failures.append("only %d indels moved (at least %d expected)" % (len(moved), MIN_MOVED))
    for key, (left_pos, ref_allele, alt_allele) in sorted(moved.items()):
        got, want = right.get(key), left.get((key[0], left_pos))
        if got is None or want is None:
            failures.append("no record at %s:%d or at its left-aligned %d"
                            % (key[0], key[1], left_pos))
            continue
        if (got[3], got[4]) != (ref_allele, alt_allele):
            failures.append("%s:%d written as %s %s, given as %s %s"
                            % (key[0], key[1], got[3], got[4], ref_allele, alt_allele))
        for name, column in (("tumour", 9), ("normal", 10)):
            if sample(got, column)["AD"] != sample(want, column)["AD"]:
                failures.append("%s:%d %s AD %s, left-aligned at %d %s"
                                % (key[0], key[1], name, sample(got, column)["AD"], left_pos,
                                   sample(want, column)["AD"]))
        alt_reads = int(sample(got, 9)["AD"].split(",")[1])
        if fraction[(key[0], left_pos)] >= MIN_FRACTION and alt_reads == 0:
            failures.append("%s:%d: no tumour read counts for %s %s"
                            % (key[0], key[1], ref_allele, alt_allele))
    print("indels moved one place right: %d" % len(moved))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("given_places_test: runs kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
