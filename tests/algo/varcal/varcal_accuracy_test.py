#!/usr/bin/env python3
"""VarCal on calls from simulated reads with planted truth: the SNP calls at
or above the 90% tranche's minVQSLod must be at least as precise (share of
calls that are planted SNPs) as all SNP calls.

    varcal_accuracy_test.py DRIVER DATA WORKDIR

DATA is the output of bench/germline/simulate.py (the germline accuracy
fixture). The Genotyper calls it at confidence 0 (keeping its weak calls
too); VarCal then runs with the planted variants as one truth, training and
known resource on the caller's QD, MQ, FS, SOR, ReadPosRankSum and
MQRankSum. The fixture is small: about 345 SNP calls of which some 6 are
false, so the good model trains on fewer sites than VarCal asks for (its
warning is expected), and trained on half of the planted variants it fits
no useful model. Planted MNPs count as their SNPs. The run works in a fresh
directory under WORKDIR, kept when the test fails; when it passes, the
calls, the recalibration VCF and the tranches (with their indexes) move to
WORKDIR/run for the ApplyVarCal test. A missing bcftools, bgzip or tabix
skips the test (status 77), or fails it when CI=true.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from germlinefixture import fixture_files, fresh_workdir, require_tools  # noqa: E402

THREADS = 2
CONFIDENCE = 0
TARGET = "90.00"
ANNOTATIONS = ["QD", "MQ", "FS", "SOR", "ReadPosRankSum", "MQRankSum"]
# Fewer false calls would leave the comparison saying little.
MIN_FALSE_CALLS = 5


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def shell(command, log):
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err,
                                stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        with open(log) as err:
            tail = err.read()[-2000:]
        sys.exit("varcal_accuracy_test: failed (%d): %s\n%s" % (result.returncode, command, tail))
    return result.stdout


def planted_snps(truth):
    """(contig, position, alt base) of every planted SNP and of each base
    of a planted MNP."""
    snps = set()
    with open(truth) as vcf:
        for line in vcf:
            if line.startswith("#"):
                continue
            f = line.split("\t")
            ref = f[3]
            for alt in f[4].split(","):
                if len(alt) != len(ref):
                    continue
                for i, (r, a) in enumerate(zip(ref, alt)):
                    if r != a:
                        snps.add((f[0], int(f[1]) + i, a))
    return snps


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: varcal_accuracy_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("varcal_accuracy_test", ("bcftools", "bgzip", "tabix"))
    ref, bam, truth = fixture_files("varcal_accuracy_test", data)
    work = fresh_workdir(workdir, "varcal_accuracy")
    path = lambda name: os.path.join(work, name)  # noqa: E731
    log = path("run.log")

    resource = path("truth.vcf")
    shutil.copyfile(truth, resource)
    shell("bgzip -f %s && tabix -f -p vcf %s.gz" % (quote(resource), quote(resource)), log)

    calls = path("calls.vcf.gz")
    shell("%s -t %d -r %s -i %s --algo Genotyper --call_conf %d --emit_conf %d %s"
          % (quote(driver), THREADS, quote(ref), quote(bam), CONFIDENCE, CONFIDENCE, quote(calls)),
          path("genotyper.log"))
    recal, tranches = path("recal.vcf.gz"), path("recal.tranches")
    annotations = " ".join("--annotation " + a for a in ANNOTATIONS)
    shell("%s -t %d -r %s --algo VarCal --vcf %s --resource %s --resource_param "
          "truth,known=true,training=true,truth=true,prior=15 %s --tranches_file %s %s"
          % (quote(driver), THREADS, quote(ref), quote(calls), quote(resource + ".gz"),
             annotations, quote(tranches), quote(recal)),
          path("varcal.log"))

    cut = None
    with open(tranches) as t:
        header = None
        for line in t:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split(",")
            if header is None:
                header = fields
            elif fields[0] == TARGET:
                cut = float(fields[header.index("minVQSLod")])
    if cut is None:
        sys.exit("varcal_accuracy_test: no %s tranche in %s" % (TARGET, tranches))

    # Each recalibration record carries its call's alleles.
    planted = planted_snps(truth)
    total = true_total = above = true_above = 0
    for row in shell("bcftools query -f '%%CHROM\\t%%POS\\t%%ALT\\t%%INFO/VQSLOD\\n' %s"
                     % quote(recal), log).splitlines():
        contig, pos, alt, lod = row.split("\t")
        hit = any((contig, int(pos), a) in planted for a in alt.split(","))
        total += 1
        true_total += hit
        # %.4f in the tranches file: the cut is rounded.
        if float(lod) >= cut - 5e-5:
            above += 1
            true_above += hit
    print("SNP calls: %d, %d planted (precision %.4f); at or above the %s%% tranche (minVQSLod "
          "%.4f): %d, %d planted (precision %.4f)"
          % (total, true_total, true_total / max(total, 1), TARGET, cut, above, true_above,
             true_above / max(above, 1)))

    failures = []
    if total - true_total < MIN_FALSE_CALLS:
        failures.append("only %d false SNP calls (at least %d expected)"
                        % (total - true_total, MIN_FALSE_CALLS))
    if above == 0:
        failures.append("no call at or above the %s%% tranche" % TARGET)
    elif true_above * total < true_total * above:
        failures.append("precision at or above the %s%% tranche %.4f is below all calls' %.4f"
                        % (TARGET, true_above / above, true_total / total))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("varcal_accuracy_test: files kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    kept = os.path.join(workdir, "run")
    shutil.rmtree(kept, ignore_errors=True)
    os.makedirs(kept)
    for name in ("calls.vcf.gz", "calls.vcf.gz.tbi", "recal.vcf.gz", "recal.vcf.gz.tbi",
                 "recal.tranches"):
        shutil.move(path(name), kept)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
