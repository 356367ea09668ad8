#!/usr/bin/env python3
"""VOrez's accuracy on the shared tumour/normal data set
(tests/support/somatic/make_somatic_data.py): the SNV calls scored by
score_somatic.py per allele fraction band, the panel-of-normals sites
checked in the call-stats table, and the tumour and normal depth tracks
compared with samtools depth.

    accuracy_test.py DRIVER DATA SCORER WORKDIR

Thresholds: recall at least 0.95 at AF 0.20, 0.35 and 0.50 and 0.80 at 0.10
(0.05 is reported), precision at least 0.95, no germline site PASS, every
called somatic panel site rejected as seen_in_panel_of_normals, and depth
tracks equal to `samtools depth -a -s -Q 1 -q 5` on at least 99% of the
positions either reports with depth. The run works in a fresh directory
under WORKDIR, kept when the test fails. A missing samtools or bcftools
skips the test (status 77), or fails it when CI=true.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

THREADS = 2


def shell(command, log):
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err,
                                stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        with open(log) as err:
            tail = err.read()[-2000:]
        raise RuntimeError("failed (%d): %s\n%s" % (result.returncode, command, tail))
    return result.stdout


def panel_somatic_sites(data):
    """(contig, 1-based position) of the panel's sites that are planted somatic SNVs."""
    def sites(path):
        out = set()
        with gzip.open(path, "rt") as vcf:
            for line in vcf:
                if line.startswith("#"):
                    continue
                f = line.split("\t")
                if len(f[3]) == 1 and len(f[4]) == 1:
                    out.add((f[0], int(f[1])))
        return out
    return sites(os.path.join(data, "pon.vcf.gz")) & sites(os.path.join(data, "somatic.vcf.gz"))


def read_track(path):
    """{(contig, 1-based position): value} of a fixedStep wiggle track."""
    values = {}
    contig, pos = None, 0
    with open(path) as track:
        if track.readline() != "track type=wiggle_0 name=SomaticCoverage\n":
            raise RuntimeError("%s: no track line" % path)
        for line in track:
            if line.startswith("fixedStep"):
                fields = dict(kv.split("=") for kv in line.split()[1:])
                contig, pos = fields["chrom"], int(fields["start"])
                continue
            values[(contig, pos)] = line.strip()
            pos += 1
    return values


def depth_agreement(bam, track, log):
    ours = read_track(track)
    theirs = {}
    out = shell("samtools depth -a -s -Q 1 -q 5 %s" % bam, log)
    for line in out.splitlines():
        contig, pos, depth = line.split("\t")
        theirs[(contig, int(pos))] = depth
    positions = {p for p, v in ours.items() if v != "0"} | {p for p, v in theirs.items() if v != "0"}
    agree = sum(1 for p in positions if ours.get(p, "0") == theirs.get(p, "0"))
    return agree, len(positions)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    driver, data, scorer, workdir = (os.path.abspath(a) for a in sys.argv[1:])
    for tool in ("samtools", "bcftools", "tabix"):
        if not shutil.which(tool):
            print("accuracy_test: %s is missing" % tool, file=sys.stderr)
            sys.exit(1 if os.environ.get("CI") == "true" else 77)
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vorez_accuracy.", dir=workdir)
    log = os.path.join(work, "log")
    misses = []
    try:
        shell("cd %s && %s -t %d -r %s/ref.fa -i %s/tumor.bam -i %s/normal.bam --algo VOrez"
              " --tumor_sample T --normal_sample N --dbsnp %s/dbsnp.vcf.gz --pon %s/pon.vcf.gz"
              " --call_stats_out cs.txt --tumor_depth_out t.wig --normal_depth_out n.wig out.vcf.gz"
              % (work, driver, THREADS, data, data, data, data, data), log)
        scored = subprocess.run(
            [sys.executable, scorer, os.path.join(work, "out.vcf.gz"), data, "--types", "snps",
             "--min-recall", "0.20=0.95", "--min-recall", "0.35=0.95", "--min-recall", "0.50=0.95",
             "--min-recall", "0.10=0.80", "--min-precision", "0.95", "--max-germline-pass", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        print(scored.stdout)
        if scored.returncode != 0:
            misses.append(scored.stderr.strip())

        # Called somatic panel sites are rejected as seen in the panel.
        reasons = {}
        with open(os.path.join(work, "cs.txt")) as table:
            lines = table.read().splitlines()
        for line in lines[2:]:
            f = line.split("\t")
            reasons[(f[0], int(f[1]))] = f[49]
        for site in sorted(panel_somatic_sites(data)):
            if site in reasons and "seen_in_panel_of_normals" not in reasons[site].split(","):
                misses.append("panel site %s:%d has failure reasons %r" % (site[0], site[1], reasons[site]))
        print("panel somatic SNVs in the call-stats table: %d of %d"
              % (sum(1 for s in panel_somatic_sites(data) if s in reasons), len(panel_somatic_sites(data))))

        for bam, track in (("tumor.bam", "t.wig"), ("normal.bam", "n.wig")):
            agree, total = depth_agreement(os.path.join(data, bam), os.path.join(work, track), log)
            print("%s: depth equal to samtools depth at %d of %d positions (%.4f)"
                  % (track, agree, total, agree / max(total, 1)))
            if total == 0 or agree < 0.99 * total:
                misses.append("%s agrees with samtools depth at %d of %d positions" % (track, agree, total))
    except RuntimeError as e:
        misses.append(str(e))
    if misses:
        print("\n".join(misses), file=sys.stderr)
        print("accuracy_test: kept %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
