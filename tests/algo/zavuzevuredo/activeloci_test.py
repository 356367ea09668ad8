#!/usr/bin/env python3
"""ZAvuzevuredo's active loci on the shared tumour/normal data set, read from
the locus trace (dbgloc '*#64'): every planted somatic SNV with at least four
alternate tumour reads (counted by samtools mpileup) is active; germline
heterozygous SNVs that the normal covers are not (the normal argues against
them); nothing outside the traversal intervals is; and the set is the same
for 1 and 8 threads and two shard sizes, as are the records called.

    activeloci_test.py DRIVER DATA WORKDIR
"""
import os
import re
import shutil
import subprocess
import sys

WINDOWS = 24  # window cores of the data set scanned
ACTIVE = re.compile(r"^Locus (\S+):(\d+) is active (after check normal|without normal)\.$")


def fail_or_skip(message):
    if os.environ.get("CI") == "true":
        sys.exit("FAIL: " + message)
    print("SKIP: " + message)
    sys.exit(77)


def active_loci(driver, data, work, name, globals_):
    env = dict(os.environ, dbgloc="*#64")
    cmd = ([driver] + globals_ + ["-r", f"{data}/ref.fa", "-i", f"{data}/tumor.bam", "-i",
                                  f"{data}/normal.bam", "--interval", f"{work}/cores.bed", "--algo",
                                  "ZAvuzevuredo", "--tumor_sample", "T", "--normal_sample", "N",
                                  f"{work}/{name}.vcf.gz"])
    run = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(f"FAIL: {' '.join(cmd)}\n{run.stderr[-3000:]}")
    loci = set()
    for line in run.stderr.splitlines():
        m = ACTIVE.match(line)
        if m:
            loci.add((m.group(1), int(m.group(2))))
    return loci


def records(work, name):
    return subprocess.run(["bcftools", "view", "-H", f"{work}/{name}.vcf.gz"], check=True,
                          capture_output=True, text=True).stdout


def snvs(vcf, extra=""):
    out = subprocess.run(["bcftools", "query", "-i", 'TYPE="snp"' + extra, "-f",
                          "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", vcf],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def strip_markers(bases):
    """A pileup column without read starts, ends and the inserted or deleted
    bases that follow a base."""
    out, i = [], 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
        elif c == "$":
            i += 1
        elif c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            i = j + int(bases[i + 1:j])
        else:
            out.append(c)
            i += 1
    return "".join(out)


def alt_counts(data, bam, sites, work, name):
    """Bases other than the reference at each site, as the scan counts them:
    mapping quality >= 20, base quality > 10, both mates, no BAQ."""
    bed = f"{work}/{name}.bed"
    with open(bed, "w") as f:
        for chrom, pos in sites:
            f.write(f"{chrom}\t{pos - 1}\t{pos}\n")
    out = subprocess.run(["samtools", "mpileup", "-B", "-A", "-x", "-q", "20", "-Q", "11", "-f",
                          f"{data}/ref.fa", "-l", bed, bam],
                         check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in out.splitlines():
        chrom, pos, _ref, depth, bases = line.split("\t")[:5]
        alt = sum(1 for c in strip_markers(bases) if c in "ACGTNacgtn*#")
        counts[(chrom, int(pos))] = (alt, int(depth))
    return counts


def inside(cores, chrom, pos):
    return any(c == chrom and s < pos <= e for c, s, e in cores)


def main():
    driver, data, work = sys.argv[1:4]
    for tool in ("samtools", "bcftools"):
        if shutil.which(tool) is None:
            fail_or_skip(tool + " is missing")
    if not os.path.exists(f"{data}/summary.json"):
        fail_or_skip("the somatic data set is missing")
    os.makedirs(work, exist_ok=True)
    with open(f"{data}/regions.bed") as f:
        cores = [(c, int(s), int(e)) for c, s, e in (l.split()[:3] for l in f if l.strip())][:WINDOWS]
    with open(f"{work}/cores.bed", "w") as f:
        for c, s, e in cores:
            f.write(f"{c}\t{s}\t{e}\n")

    one = active_loci(driver, data, work, "t1", ["-t", "1"])
    assert one, "no active locus at all"
    for name, globals_ in (("t8", ["-t", "8"]), ("t8_7k", ["-t", "8", "--traverse_param", "700"]),
                           ("t2_13k", ["-t", "2", "--traverse_param", "1301/500"])):
        other = active_loci(driver, data, work, name, globals_)
        assert other == one, f"{name}: {sorted(other ^ one)[:20]} differ from the one-thread run"
        # The calls too: a region across a shard end is called once.
        assert records(work, name) == records(work, "t1"), f"{name}: the records differ"
    assert records(work, "t1"), "no record at all"

    outside = [l for l in one if not inside(cores, *l)]
    assert not outside, f"active outside the intervals: {sorted(outside)[:20]}"

    somatic = [(c, int(p)) for c, p, *_ in snvs(f"{data}/somatic.vcf.gz") if inside(cores, c, int(p))]
    tumor = alt_counts(data, f"{data}/tumor.bam", somatic, work, "somatic")
    planted = [s for s in somatic if tumor.get(s, (0, 0))[0] >= 4]
    assert planted, "no planted SNV in the scanned windows"
    missed = [s for s in planted if s not in one]
    assert not missed, f"planted SNVs not active: {missed}"

    # The read trace of one planted site agrees with its counts.
    chrom, pos = planted[0]
    env = dict(os.environ, dbgloc=f"{chrom}:{pos}-{pos}#192")
    run = subprocess.run([driver, "-r", f"{data}/ref.fa", "-i", f"{data}/tumor.bam", "-i",
                          f"{data}/normal.bam", "--interval", f"{chrom}:{pos - 500}-{pos + 500}",
                          "--algo", "ZAvuzevuredo", "--tumor_sample", "T", "--normal_sample", "N",
                          f"{work}/trace.vcf.gz"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True)
    lines = run.stderr.splitlines()
    counts = re.search(r"tumorRefCnt=(\d+) tumorAltCnt=(\d+)", "\n".join(lines))
    assert counts, "no locus line in the trace"
    ref_lines = sum(1 for l in lines if l.startswith("lociCalcSingleRead1 ") and l.endswith(" R"))
    alt_lines = sum(1 for l in lines if l.startswith("lociCalcSingleRead1 ") and l.endswith(" N"))
    assert (ref_lines, alt_lines) == (int(counts.group(1)), int(counts.group(2))), \
        f"trace {ref_lines}/{alt_lines} against {counts.group(0)}"

    hets = [(c, int(p)) for c, p, _r, _a, *gts in snvs(f"{data}/germline.vcf.gz")
            if inside(cores, c, int(p)) and gts and gts[0] in ("0|1", "1|0")]
    normal = alt_counts(data, f"{data}/normal.bam", hets, work, "hets")
    seen = [h for h in hets if normal.get(h, (0, 0))[1] >= 10]
    assert seen, "no germline het covered by the normal"
    active_hets = [h for h in seen if h in one]
    assert not active_hets, f"germline hets active: {active_hets}"
    print(f"{len(one)} active loci; {len(planted)} planted SNVs active; {len(seen)} germline hets not")


if __name__ == "__main__":
    main()
