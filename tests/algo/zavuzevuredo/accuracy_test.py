#!/usr/bin/env python3
"""ZAvuzevuredo's calls on the shared tumour/normal data set, scored against
its truth (score_somatic.py): SNV recall >= 0.95 at AF >= 0.2 and >= 0.8 at
0.1, indel recall >= 0.85 at AF >= 0.2, precision >= 0.95, no germline
variant passes (a record at a dbSNP germline site carries germline_risk),
the planted panel sites carry panel_of_normals, and the SNV recall is at
least VOrez's in every band from 0.1 up. bcftools reads the VCF through its
index. A tumour-only run over some windows has one sample column, no NLOD
and no germline_risk.

    accuracy_test.py DRIVER DATA SCORER WORKDIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

THREADS = 8
BANDS_FROM_10 = ("0.10", "0.20", "0.35", "0.50")
TUMOR_ONLY_WINDOWS = 12


def shell(command, log):
    with open(log, "a") as f:
        if subprocess.run(["bash", "-o", "pipefail", "-c", command], stdout=f, stderr=f).returncode:
            sys.exit("FAIL: %s (log %s)" % (command, log))


def output(command):
    return subprocess.run(["bash", "-o", "pipefail", "-c", command], check=True,
                          capture_output=True, text=True).stdout


def score(scorer, vcf, data, work, types, *checks):
    out = os.path.join(work, "%s.%s.json" % (os.path.basename(vcf), types))
    run = subprocess.run([sys.executable, scorer, vcf, data, "--types", types, "--json", out]
                         + list(checks), capture_output=True, text=True)
    print(run.stdout)
    with open(out) as f:
        return json.load(f), (run.stderr.strip() if run.returncode else "")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    driver, data, scorer, workdir = (os.path.abspath(a) for a in sys.argv[1:])
    for tool in ("samtools", "bcftools", "tabix"):
        if not shutil.which(tool):
            print("accuracy_test: %s is missing" % tool, file=sys.stderr)
            sys.exit(1 if os.environ.get("CI") == "true" else 77)
    if not os.path.exists(os.path.join(data, "summary.json")):
        print("accuracy_test: the somatic data set is missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zavuzevuredo_accuracy.", dir=workdir)
    log = os.path.join(work, "log")
    misses = []
    common = ("-r {d}/ref.fa -i {d}/tumor.bam -i {d}/normal.bam --algo %s --tumor_sample T"
              " --normal_sample N --dbsnp {d}/dbsnp.vcf.gz --pon {d}/pon.vcf.gz").format(d=data)
    try:
        shell("cd %s && %s -t %d %s out.vcf.gz" % (work, driver, THREADS, common % "ZAvuzevuredo"),
              log)
        shell("cd %s && %s -t %d %s vorez.vcf.gz" % (work, driver, THREADS, common % "VOrez"), log)
        vcf = os.path.join(work, "out.vcf.gz")
        # Read through the index.
        output("bcftools view -H %s chr2 > /dev/null" % vcf)

        snps, miss = score(scorer, vcf, data, work, "snps", "--min-recall", "0.20=0.95",
                           "--min-recall", "0.35=0.95", "--min-recall", "0.50=0.95",
                           "--min-recall", "0.10=0.80", "--min-precision", "0.95",
                           "--max-germline-pass", "0", "--pon-filter", "panel_of_normals")
        if miss:
            misses.append(miss)
        _, miss = score(scorer, vcf, data, work, "indels", "--min-recall", "0.20=0.85",
                        "--min-recall", "0.35=0.85", "--min-recall", "0.50=0.85",
                        "--min-precision", "0.95", "--max-germline-pass", "0")
        if miss:
            misses.append(miss)
        vorez, _ = score(scorer, os.path.join(work, "vorez.vcf.gz"), data, work, "snps")
        for band in BANDS_FROM_10:
            ours, theirs = snps["bands"][band]["recall"], vorez["bands"][band]["recall"]
            if ours < theirs:
                misses.append("SNV recall at %s: %.3f below VOrez's %.3f" % (band, ours, theirs))

        # Records at germline dbSNP sites never pass and carry germline_risk.
        at_dbsnp = output("bcftools view -H -T %s/dbsnp.vcf.gz %s | cut -f1,2,7" % (data, vcf))
        for line in at_dbsnp.splitlines():
            chrom, pos, filters = line.split("\t")
            if "germline_risk" not in filters.split(";"):
                misses.append("%s:%s at a dbSNP site without germline_risk (%s)" %
                              (chrom, pos, filters))

        # Tumour only.
        with open(os.path.join(data, "regions.bed")) as f:
            cores = [l for l in f if l.strip()][:TUMOR_ONLY_WINDOWS]
        bed = os.path.join(work, "cores.bed")
        with open(bed, "w") as f:
            f.writelines(cores)
        shell("cd %s && %s -t %d -r %s/ref.fa -i %s/tumor.bam --interval %s --algo ZAvuzevuredo"
              " --tumor_sample T tumor_only.vcf.gz" % (work, driver, THREADS, data, data, bed), log)
        only = os.path.join(work, "tumor_only.vcf.gz")
        samples = output("bcftools query -l %s" % only).split()
        if samples != ["T"]:
            misses.append("tumour-only samples %s" % samples)
        body = output("bcftools view -H %s" % only)
        if not body:
            misses.append("tumour-only run called nothing")
        if "NLOD=" in body or "germline_risk" in body:
            misses.append("tumour-only records with NLOD or germline_risk")
    finally:
        if not misses:
            shutil.rmtree(work, ignore_errors=True)
    if misses:
        sys.exit("FAIL:\n" + "\n".join(misses))


if __name__ == "__main__":
    main()
