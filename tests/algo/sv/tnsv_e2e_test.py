#!/usr/bin/env python3
"""TNsv's evidence files on the shared tumour/normal data set.

    tnsv_e2e_test.py DRIVER DATA WORKDIR

- both files are BGZF, tabix-indexed and sorted (tabix reads them back);
- d.vcf.gz holds an L and an R point within 5 bases of every somatic
  breakpoint of sv_truth.tsv with rct >= 2, and none near a germline one;
- m.vcf.gz's records equal, as a set, the reads pysam picks with the
  abnormal-pair rule (mapping quality 6..254, paired and mapped, mate
  unmapped, same strand, mate on another contig or a distance outside
  (-500, 1000));
- the files are the same at 1 and 8 threads and with two shard sizes;
- option and sample errors end the run with the algo's message.
Needs pysam and tabix: without them it skips (77), or fails when CI=true.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import pysam
except ImportError:
    pysam = None


def run_tnsv(driver, data, work, name, threads, traverse=None):
    out = os.path.join(work, name)
    os.makedirs(out)
    command = [driver, "-t", str(threads), "-r", os.path.join(data, "ref.fa"),
               "-i", os.path.join(data, "tumor.bam"), "-i", os.path.join(data, "normal.bam")]
    if traverse:
        command += ["--traverse_param", traverse]
    command += ["--algo", "TNsv", "--tumor_sample", "T", "--normal_sample", "N",
                "--data_tmp_output", os.path.join(out, "d.vcf.gz"),
                "--mate_tmp_output", os.path.join(out, "m.vcf.gz"), os.path.join(out, "out")]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("tnsv_e2e_test: %s failed:\n%s" % (" ".join(command), result.stderr[-3000:]))
    if os.path.exists(os.path.join(out, "out")):
        sys.exit("tnsv_e2e_test: the output path itself was written")
    return out


def lines(path):
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


def info(fields):
    return dict(kv.split("=", 1) for kv in fields[7].split(";"))


def check_file(path, order, failures):
    with open(path, "rb") as f:
        if f.read(4) != b"\x1f\x8b\x08\x04":
            failures.append("%s is not BGZF" % path)
    if not os.path.exists(path + ".tbi"):
        failures.append("%s has no .tbi" % path)
    keys = [(order[l[0]], int(l[1])) for l in lines(path)]
    if keys != sorted(keys):
        failures.append("%s is not sorted" % path)
    # The index answers per contig what the file holds.
    for contig in order:
        got = subprocess.run(["tabix", path, contig], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.count("\n")
        want = sum(1 for l in lines(path) if l[0] == contig)
        if got != want:
            failures.append("%s: tabix gives %d lines of %s, the file %d" % (path, got, contig, want))


def check_points(path, data, failures):
    points = lines(path)
    with open(os.path.join(data, "sv_truth.tsv")) as f:
        truth = [l.split() for l in f if not l.startswith("#")]
    found = 0
    for contig, pos, side, kind, somatic in truth:
        near = [p for p in points if p[0] == contig and abs(int(p[1]) - int(pos)) <= 5
                and info(p)["type"] == side]
        if somatic == "1":
            if not any(int(info(p)["rct"]) >= 2 for p in near):
                failures.append("no %s point near the %s breakpoint %s:%s" % (side, kind, contig, pos))
            else:
                found += 1
        elif near:
            failures.append("germline %s breakpoint %s:%s has points %s" % (kind, contig, pos, near))
    print("somatic breakpoints found: %d of %d; data lines: %d"
          % (found, sum(t[4] == "1" for t in truth), len(points)))


def abnormal_reads(data):
    """(mate contig, mate position + 1, name, flag, class, tumour) of the
    reads the abnormal-pair rule picks."""
    picked = set()
    for bam_name, tumour in (("tumor.bam", 1), ("normal.bam", 0)):
        with pysam.AlignmentFile(os.path.join(data, bam_name)) as bam:
            for r in bam.fetch(until_eof=True):
                if r.is_unmapped or r.is_qcfail or r.is_duplicate or not r.is_paired:
                    continue
                if r.mapping_quality == 255 or r.mapping_quality < 6:
                    continue
                if r.mate_is_unmapped:
                    cls = 2
                elif r.is_reverse == r.mate_is_reverse:
                    cls = 1
                elif r.next_reference_id != r.reference_id:
                    cls = 0
                else:
                    h = (r.reference_start - r.next_reference_start if r.is_reverse
                         else r.next_reference_start - r.reference_start)
                    if -500 < h < 1000:
                        continue
                    cls = 0
                if r.next_reference_id < 0:
                    continue  # no mate contig: not in the sorted file
                picked.add((r.next_reference_name, r.next_reference_start + 1, r.query_name,
                            r.flag, cls, tumour))
    return picked


def check_mates(path, data, failures):
    ours = set()
    for l in lines(path):
        i = info(l)
        ours.add((l[0], int(l[1]), l[2], int(l[5]), int(i["AR"]), int(i["TN"])))
    theirs = abnormal_reads(data)
    print("mate lines: %d, pysam: %d" % (len(ours), len(theirs)))
    if ours != theirs:
        extra, missing = sorted(ours - theirs)[:5], sorted(theirs - ours)[:5]
        failures.append("mate lines differ from pysam: %d extra %s, %d missing %s"
                        % (len(ours - theirs), extra, len(theirs - ours), missing))
    classes = {c for _, _, _, _, c, _ in ours}
    if classes != {0, 1, 2}:
        failures.append("mate classes seen: %s" % sorted(classes))


def check_errors(driver, data, work, failures):
    """Option and sample errors end the run with the algo's message."""
    base = [driver, "-r", os.path.join(data, "ref.fa"), "-i", os.path.join(data, "tumor.bam"),
            "-i", os.path.join(data, "normal.bam"), "--algo", "TNsv"]
    out = os.path.join(work, "err")
    cases = (
        (["--tumor_sample", "T", "--normal_sample", "N"], "TNsv: missing output file"),
        (["--tumor_sample", "T", "--normal_sample", "N", out, out + "2"],
         "TNsv: extra argument after output"),
        (["--tumor_sample", "T", out], "TNsv: unmatched sample name"),
        (["--tumor_sample", "T", "--normal_sample", "N", "--no_such", "1", out],
         "TNsv: unknown option"),
    )
    for args, text in cases:
        result = subprocess.run(base + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=work)
        if result.returncode == 0 or text not in result.stderr:
            failures.append("%s: status %d, no %r in %r"
                            % (" ".join(args), result.returncode, text, result.stderr[-500:]))


def main():
    driver, data, workdir = (os.path.abspath(a) for a in sys.argv[1:4])
    if pysam is None or not shutil.which("tabix"):
        print("tnsv_e2e_test: pysam or tabix missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tnsv_e2e.", dir=workdir)
    failures = []
    one = run_tnsv(driver, data, work, "t1", 1)
    with open(os.path.join(data, "ref.fa.fai")) as f:
        order = {l.split("\t")[0]: i for i, l in enumerate(f)}
    check_errors(driver, data, work, failures)
    for name in ("d.vcf.gz", "m.vcf.gz"):
        check_file(os.path.join(one, name), order, failures)
    check_points(os.path.join(one, "d.vcf.gz"), data, failures)
    check_mates(os.path.join(one, "m.vcf.gz"), data, failures)
    for label, threads, traverse in (("t8", 8, None), ("small_shards", 8, "7000/500"),
                                     ("large_shards", 3, "300000/2000")):
        other = run_tnsv(driver, data, work, label, threads, traverse)
        for name in ("d.vcf.gz", "m.vcf.gz"):
            if lines(os.path.join(one, name)) != lines(os.path.join(other, name)):
                failures.append("%s differs between 1 thread and %s" % (name, label))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("tnsv_e2e_test: kept %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
