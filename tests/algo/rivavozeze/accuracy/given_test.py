#!/usr/bin/env python3
"""Rivavozeze's --given mode on the simulated 30x data, with the alleles at
whichever of their equivalent places they are given:

- the truth left-aligned by bcftools norm, and again with every indel that
  can move right moved one place right, and to the right end of its repeat:
  each moved indel is written where it was given, with the genotype of its
  left-aligned form and, one place right, its AD too (a far place can make
  another active region, with other reads in it), and the left-aligned
  indels that can move get the truth's genotype;
- freebayes' records on the same BAM (MNPs and complex alleles among them,
  indels not always left-aligned);

and no record of any of these runs has a PL of 2147483647 (a given allele
that no haplotype carries).

    given_test.py DRIVER DATA WORKDIR

DATA is the output of bench/germline/simulate.py. The runs work in a fresh
directory under WORKDIR, kept when the test fails. A missing bcftools or
freebayes skips the test (status 77), or fails it when CI=true.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "..", "..", "bench", "germline"),
                os.path.join(HERE, "..", "..", "..", "support")]
import score  # noqa: E402
from germlinefixture import fixture_files, fresh_workdir, quote, require_tools, shell  # noqa: E402
from givenindels import records, sample, write_left_aligned, write_moved  # noqa: E402

THREADS = 2
MIN_MOVED = 30  # fewer would make the comparison say little
MIN_TRUE_GENOTYPES = 0.95
SATURATED_PL = "2147483647"


def genotype(fields):
    return "/".join(sorted(sample(fields)["GT"].replace("|", "/").split("/")))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: given_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("given_test", ("bcftools", "freebayes"))
    ref, bam, truth = fixture_files("given_test", data)
    work = fresh_workdir(workdir, "given")
    reference = score.read_fasta(ref)

    def path(name):
        return os.path.join(work, name)

    def call(given, out):
        shell("%s -t %d -r %s -i %s --algo Rivavozeze --given %s %s"
              % (quote(driver), THREADS, quote(ref), quote(bam), quote(given), quote(out)),
              out + ".log")
        return {(f[0], int(f[1])): f for f in records(out)}

    write_left_aligned(truth, ref, path("left.vcf.gz"), path("norm.log"))
    moves = {
        "one place right": write_moved(path("left.vcf.gz"), reference, path("right1.vcf.gz"),
                                       lambda places: places[0], path("right1.log")),
        "right end": write_moved(path("left.vcf.gz"), reference, path("rightend.vcf.gz"),
                                 lambda places: places[-1], path("rightend.log")),
    }
    alike = {"one place right": ("GT", "AD"), "right end": ("GT",)}
    shell("freebayes -f %s %s | bcftools view -Oz -o %s && bcftools index -t %s"
          % (quote(ref), quote(bam), quote(path("fb.vcf.gz")), quote(path("fb.vcf.gz"))),
          path("freebayes.log"))

    calls = {"left-aligned": call(path("left.vcf.gz"), path("left.out.vcf.gz")),
             "one place right": call(path("right1.vcf.gz"), path("right1.out.vcf.gz")),
             "right end": call(path("rightend.vcf.gz"), path("rightend.out.vcf.gz")),
             "freebayes": call(path("fb.vcf.gz"), path("fb.out.vcf.gz"))}
    truth_gt = {(f[0], int(f[1])): genotype(f) for f in records(path("left.vcf.gz"))}

    failures = []
    for name, out in calls.items():
        for key, f in sorted(out.items()):
            if SATURATED_PL in sample(f).get("PL", ""):
                failures.append("%s: %s:%d %s %s has PL %s"
                                % (name, key[0], key[1], f[3], f[4], sample(f)["PL"]))
    left = calls["left-aligned"]
    for name, moved in moves.items():
        if len(moved) < MIN_MOVED:
            failures.append("%s: only %d indels moved (at least %d expected)"
                            % (name, len(moved), MIN_MOVED))
        for key, (left_pos, ref_allele, alt_allele) in sorted(moved.items()):
            got, want = calls[name].get(key), left.get((key[0], left_pos))
            if got is None or want is None:
                failures.append("%s: no record at %s:%d or at its left-aligned %d"
                                % (name, key[0], key[1], left_pos))
                continue
            if (got[3], got[4]) != (ref_allele, alt_allele):
                failures.append("%s: %s:%d written as %s %s, given as %s %s"
                                % (name, key[0], key[1], got[3], got[4], ref_allele, alt_allele))
            for field in alike[name]:
                if sample(got).get(field) != sample(want).get(field):
                    failures.append("%s: %s:%d %s %s, left-aligned at %d %s"
                                    % (name, key[0], key[1], field, sample(got).get(field),
                                       left_pos, sample(want).get(field)))
    # Alike is not enough: the reads carrying the indels must count for them.
    movable = [(key[0], left_pos) for key, (left_pos, _, _) in moves["one place right"].items()]
    true_calls = sum(k in left and genotype(left[k]) == truth_gt[k] for k in movable)
    if true_calls < MIN_TRUE_GENOTYPES * len(movable):
        failures.append("left-aligned indels that can move: %d of %d genotypes are the truth's"
                        % (true_calls, len(movable)))
    print("indels moved: %s; truth genotypes of the movable ones: %d of %d"
          % (", ".join("%d %s" % (len(m), n) for n, m in moves.items()), true_calls,
             len(movable)))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("given_test: runs kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
