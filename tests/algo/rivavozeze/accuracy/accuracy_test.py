#!/usr/bin/env python3
"""Rivavozeze's SNP F1 and indel F1 on the simulated 30x data must each be
at least those of bcftools call and freebayes on the same BAM (calls that
give the truth's haplotypes in another form count: score.py). Brevalt runs
once with its defaults (its F1 is printed beside), and its physical phasing
must agree with the truth's phased genotypes for at least 95% of the
comparable pairs of phased heterozygous calls within 100 bp (phasing.py),
with at least MIN_PHASED_PAIRS such pairs.

    accuracy_test.py DRIVER DATA WORKDIR

DATA is the output of bench/germline/simulate.py. Each run calls in a fresh
directory under WORKDIR, kept when the test fails. A missing bcftools or
freebayes skips the test (status 77), or fails it when CI=true.
"""
import gzip
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "..", "..", "bench", "germline"),
                os.path.join(HERE, "..", "..", "..", "support")]
import phasing  # noqa: E402
import score  # noqa: E402
from germlinefixture import fixture_files, fresh_workdir, require_tools, shell  # noqa: E402

THREADS = 2
MIN_PHASE_AGREEMENT = 0.95
MIN_PHASED_PAIRS = 40  # fewer would make the share say little


def swap_every_other_pgt(path, out):
    """Copies the VCF path to out with the PGT of every second phased
    heterozygous record swapped (0|1 and 1|0)."""
    n = 0
    with gzip.open(path, "rt") as src, open(out, "w") as dst:
        for line in src:
            fields = line.rstrip("\n").split("\t")
            if not line.startswith("#") and len(fields) > 9:
                keys, values = fields[8].split(":"), fields[9].split(":")
                if "PGT" in keys and values[keys.index("PGT")] in ("0|1", "1|0"):
                    n += 1
                    if n % 2:
                        i = keys.index("PGT")
                        values[i] = values[i][::-1]
                        fields[9] = ":".join(values)
                        line = "\t".join(fields) + "\n"
            dst.write(line)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: accuracy_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("accuracy_test", ("bcftools", "freebayes"))
    ref, bam, truth = fixture_files("accuracy_test", data)
    work = fresh_workdir(workdir, "accuracy")
    q = score.quote
    calls = {
        "Rivavozeze": os.path.join(work, "rivavozeze.vcf.gz"),
        "Brevalt": os.path.join(work, "brevalt.vcf.gz"),
        "bcftools": os.path.join(work, "bcftools.vcf.gz"),
        "freebayes": os.path.join(work, "freebayes.vcf"),
    }
    shell("%s -t %d -r %s -i %s --algo Rivavozeze %s"
          % (q(driver), THREADS, q(ref), q(bam), q(calls["Rivavozeze"])),
          os.path.join(work, "rivavozeze.log"))
    shell("%s -t %d -r %s -i %s --algo Brevalt %s"
          % (q(driver), THREADS, q(ref), q(bam), q(calls["Brevalt"])),
          os.path.join(work, "brevalt.log"))
    shell("bcftools mpileup -Ou -f %s %s | bcftools call -mv -Oz -o %s"
          % (q(ref), q(bam), q(calls["bcftools"])), os.path.join(work, "bcftools.log"))
    shell("freebayes -f %s %s > %s" % (q(ref), q(bam), q(calls["freebayes"])),
          os.path.join(work, "freebayes.log"))

    truth_set = score.load(ref, truth)
    reference = score.read_fasta(ref)
    results = {name: score.score(truth_set, score.load(ref, path, 20.0), False, reference)
               for name, path in calls.items()}
    print("%-12s %-6s %6s %6s %6s %7s" % ("caller", "class", "TP", "FP", "FN", "F1"))
    for name, result in results.items():
        for cls in score.CLASSES:
            c = result[cls]
            print("%-12s %-6s %6d %6d %6d %7.4f" % (name, cls, c["tp"], c["fp"], c["fn"], c["f1"]))
    phased = phasing.check(ref, truth_set, calls["Brevalt"], reference=reference)
    print("Brevalt's phasing:")
    phasing.report(phased)
    # The check must see phase: with the PGT of every other call swapped it
    # finds disagreements.
    swapped = os.path.join(work, "brevalt.swapped.vcf")
    swap_every_other_pgt(calls["Brevalt"], swapped)
    swapped_check = phasing.check(ref, truth_set, swapped, reference=reference)

    failures = []
    for cls in score.CLASSES:
        ours = results["Rivavozeze"][cls]["f1"]
        for peer in ("bcftools", "freebayes"):
            theirs = results[peer][cls]["f1"]
            if ours < theirs:
                failures.append("Rivavozeze %s F1 %.4f is below %s's %.4f"
                                % (cls, ours, peer, theirs))
    if not swapped_check["disagree"]:
        failures.append("phasing.py finds no disagreement in %s" % swapped)
    if phased["comparable"] < MIN_PHASED_PAIRS:
        failures.append("Brevalt: only %d comparable phased pairs (at least %d expected)"
                        % (phased["comparable"], MIN_PHASED_PAIRS))
    elif phased["agree"] < MIN_PHASE_AGREEMENT * phased["comparable"]:
        failures.append("Brevalt: phase agrees for %d of %d comparable pairs, below %.0f%%"
                        % (phased["agree"], phased["comparable"], 100 * MIN_PHASE_AGREEMENT))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("accuracy_test: calls kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
