#!/usr/bin/env python3
"""Corsinth through the driver on the shared tumour/normal data set.

    corsinth_e2e_test.py DRIVER DATA WORKDIR

Over three windows of chr1 and the SV windows of chr4:
- without the SV detector the small calls are the output: BGZF with a .tbi
  that tabix and bcftools read, samples T and N once each, most planted
  somatic variants of allele fraction 0.1 and above PASS, the same at 1
  and 8 threads;
- a sharded run writes the same records at the output and the evidence
  files at the given paths, equal to TNsv's own on the same shard;
- help lists exactly the options that have help text;
- a full run writes the SV calls next to the small calls, with no small call
  inside a PASS SV's mask, the same at 1 and 8 threads, and leaves no
  intermediate file beside the output; one whose --sv_map_cmd fails ends
  non-zero with "Error in realigning" and leaves nothing;
- two sharded runs joined by the three merge runs and finished by an
  SV-solver run give the full run's records.
Needs bcftools and tabix: without them it skips (77), or fails when CI=true.
"""
import gzip
import os
import shutil
import subprocess
import sys

RANGES = "chr1:6001-100000,chr4:1-20000"
HELP_OPTIONS = ["normal_sample", "tumor_sample", "min_base_qual", "pcr_indel_model", "phasing",
                "prune_factor", "dbsnp", "cosmic", "pon", "min_init_tumor_lod",
                "min_init_normal_lod", "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod",
                "tumor_contamination_frac", "normal_contamination_frac", "given", "sv_mask_ext",
                "sv_map_cmd"]


def driver_run(driver, data, args, threads=2, check=True):
    command = [driver, "-t", str(threads), "-r", os.path.join(data, "ref.fa"),
               "-i", os.path.join(data, "tumor.bam"), "-i", os.path.join(data, "normal.bam")]
    command += args
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        sys.exit("corsinth_e2e_test: %s failed:\n%s" % (" ".join(command), result.stderr[-3000:]))
    return result


def text(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def records(path):
    return [l for l in text(path).splitlines() if not l.startswith("#")]


def without_command_lines(path):
    # The command line names the thread count; everything else must agree.
    return [l for l in text(path).splitlines() if not l.startswith("##") or "CommandLine" not in l
            and "command" not in l.lower()]


def check_vcf(path, failures):
    with open(path, "rb") as f:
        if f.read(4) != b"\x1f\x8b\x08\x04":
            failures.append("%s is not BGZF" % path)
    if not os.path.exists(path + ".tbi"):
        failures.append("%s has no .tbi" % path)
        return
    view = subprocess.run(["bcftools", "view", "-H", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if view.returncode != 0 or view.stderr.strip():
        failures.append("bcftools view %s: %s" % (path, view.stderr.strip()))
    elif len(view.stdout.splitlines()) != len(records(path)):
        failures.append("bcftools reads %d of %d records of %s"
                        % (len(view.stdout.splitlines()), len(records(path)), path))
    for contig in sorted({l.split("\t")[0] for l in records(path)}):
        got = subprocess.run(["tabix", path, contig], stdout=subprocess.PIPE, text=True,
                             check=True).stdout.count("\n")
        want = sum(1 for l in records(path) if l.split("\t")[0] == contig)
        if got != want:
            failures.append("%s: tabix gives %d lines of %s, the file %d" % (path, got, contig, want))
    samples = [l for l in text(path).splitlines() if l.startswith("#CHROM")]
    if len(samples) != 1 or samples[0].split("\t")[9:] != ["T", "N"]:
        failures.append("%s: sample line %s" % (path, samples))


def mask_range(f, ext):
    """[start, end) of the genome an SV record keeps clear of small calls."""
    info = f[7].split(";")
    start = int(f[1]) - 1
    end = next((int(kv[4:]) for kv in info if kv.startswith("END=")), start + len(f[3]))
    if "IMPRECISE" in f[7]:
        cipos = next((kv[6:] for kv in info if kv.startswith("CIPOS=")), None)
        if cipos:
            start = max(start + int(cipos.split(",")[0]), 0)
        ciend = next((kv[6:] for kv in info if kv.startswith("CIEND=")), None)
        if ciend and "," in ciend:
            end = max(end + int(ciend.split(",")[1]), 0)
    return (start - ext if start > ext else 0), end + ext


def planted_found(data, path):
    """(found PASS, planted) of the somatic variants of allele fraction 0.1 and
    above inside RANGES."""
    spans = []
    for piece in RANGES.split(","):
        contig, span = piece.split(":")
        lo, hi = span.split("-")
        spans.append((contig, int(lo), int(hi)))
    planted = set()
    for line in text(os.path.join(data, "somatic.vcf.gz")).splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        fraction = float(dict(kv.split("=") for kv in f[7].split(";") if "=" in kv)["AF"])
        if fraction >= 0.1 and any(f[0] == c and lo <= int(f[1]) <= hi for c, lo, hi in spans):
            planted.add((f[0], f[1], f[3], f[4]))
    called = {tuple(l.split("\t")[i] for i in (0, 1, 3, 4)) for l in records(path)
              if l.split("\t")[6] == "PASS"}
    return len(planted & called), len(planted)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    driver, data, work = sys.argv[1:]
    missing = [t for t in ("bcftools", "tabix") if not shutil.which(t)]
    if missing:
        if os.environ.get("CI") == "true":
            sys.exit("corsinth_e2e_test: %s missing" % ", ".join(missing))
        print("corsinth_e2e_test: %s missing, skipped" % ", ".join(missing))
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    samples = ["--tumor_sample", "T", "--normal_sample", "N"]

    outputs = {}
    # The same records at any thread count, and with shards small enough that
    # runs of regions cross their seams.
    for threads, shard_size in ((1, None), (8, None), (2, 5000)):
        name = "small%d" % threads
        out = os.path.join(work, name + ".vcf.gz")
        sharding = ["--traverse_param", str(shard_size)] if shard_size else []
        driver_run(driver, data, sharding + ["--interval", RANGES, "--algo", "Corsinth"] +
                   samples + ["--disable_detector", "sv", out], threads)
        check_vcf(out, failures)
        outputs[threads] = out
        left = sorted(f for f in os.listdir(work) if f.startswith(name))
        if left != [name + ".vcf.gz", name + ".vcf.gz.tbi"]:
            failures.append("a run without the SV detector left %s" % left)
    for threads in (8, 2):
        if without_command_lines(outputs[1]) != without_command_lines(outputs[threads]):
            failures.append("1 and %d threads give different outputs" % threads)
    found, planted = planted_found(data, outputs[1])
    if planted == 0 or found < 0.8 * planted:
        failures.append("%d of %d planted somatic variants PASS" % (found, planted))

    shard = os.path.join(work, "shard")
    os.makedirs(shard)
    part = os.path.join(shard, "part.vcf.gz")
    data_path, mate_path = os.path.join(shard, "d.vcf.gz"), os.path.join(shard, "m.vcf.gz")
    driver_run(driver, data, ["--shard", RANGES, "--algo", "Corsinth"] + samples +
               ["--sv_data_tmp_output", data_path, "--sv_mate_tmp_output", mate_path, part], 8)
    if records(part) != records(outputs[1]):
        failures.append("the sharded run's small calls differ from the run without SVs")
    tnsv = os.path.join(work, "tnsv")
    os.makedirs(tnsv)
    driver_run(driver, data, ["--shard", RANGES, "--algo", "TNsv"] + samples +
               ["--data_tmp_output", os.path.join(tnsv, "d.vcf.gz"),
                "--mate_tmp_output", os.path.join(tnsv, "m.vcf.gz"), os.path.join(tnsv, "out")], 8)
    for name in ("d.vcf.gz", "m.vcf.gz"):
        ours = os.path.join(shard, name)
        if not os.path.exists(ours + ".tbi"):
            failures.append("%s has no .tbi" % ours)
        elif text(ours) != text(os.path.join(tnsv, name)):
            failures.append("the sharded run's %s differs from TNsv's" % name)
    if not records(os.path.join(shard, "m.vcf.gz")):
        failures.append("the sharded run found no abnormal pairs on the SV windows")

    help_run = subprocess.run([driver, "-h", "--algo", "Corsinth"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    usage = help_run.stderr.split("Options for Corsinth:\n", 1)[-1]
    listed = [w[2:] for l in usage.splitlines() for w in l.split()[:2] if w.startswith("--")]
    if help_run.returncode != 0 or listed != HELP_OPTIONS:
        failures.append("help lists %s" % listed)

    # Full runs: the SV stage at the end, its calls merged in with the mask.
    full = {}
    for threads in (1, 8):
        fdir = os.path.join(work, "full%d" % threads)
        os.makedirs(fdir)
        out = os.path.join(fdir, "full.vcf.gz")
        driver_run(driver, data, ["--interval", RANGES, "--algo", "Corsinth"] + samples +
                   ["--sv_mask_ext", "1000", out], threads)
        check_vcf(out, failures)
        full[threads] = out
        left = sorted(os.listdir(fdir))
        if left != ["full.vcf.gz", "full.vcf.gz.tbi"]:
            failures.append("a full run left %s" % left)
    if without_command_lines(full[1]) != without_command_lines(full[8]):
        failures.append("full runs: 1 and 8 threads give different outputs")

    # Named intermediates are outputs: until the run's end they lie under
    # hidden names, where the SV stage and the merge read them, never the
    # earlier files under their names, which the run then replaces.
    ndir = os.path.join(work, "named")
    os.makedirs(ndir)
    named = [os.path.join(ndir, n) for n in ("pre.vcf.gz", "d.vcf.gz", "m.vcf.gz")]
    for path in named:
        with open(path, "w") as f:
            f.write("an earlier file\n")
    out = os.path.join(ndir, "full.vcf.gz")
    driver_run(driver, data, ["--interval", RANGES, "--algo", "Corsinth"] + samples +
               ["--sv_mask_ext", "1000", "--pre_output", named[0], "--sv_data_tmp_output",
                named[1], "--sv_mate_tmp_output", named[2], out], 2)
    if records(out) != records(full[1]):
        failures.append("a run with named intermediates gives other records than the full run")
    check_vcf(named[0], failures)
    for path in named[1:]:
        listed = subprocess.run(["tabix", "-l", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        if listed.returncode != 0 or not listed.stdout:
            failures.append("%s: not an indexed evidence file: %s" % (path, listed.stderr.strip()))
    left = sorted(os.listdir(ndir))
    if left != sorted([os.path.basename(p) for p in named + [out]] +
                      [os.path.basename(p) + ".tbi" for p in named + [out]]):
        failures.append("a run with named intermediates left %s" % left)
    svs = [l.split("\t") for l in records(full[1]) if "SVTYPE=" in l.split("\t")[7]]
    smalls = [l.split("\t") for l in records(full[1]) if "SVTYPE=" not in l.split("\t")[7]]
    if not svs or not any(f[6] == "PASS" for f in svs):
        failures.append("the full run has no PASS SV call")
    if not smalls:
        failures.append("the full run has no small call")
    for sv in svs:
        if sv[6] not in ("PASS", "."):
            failures.append("an SV call that is not PASS reached the output: %s" % sv[:7])
            continue
        lo, hi = mask_range(sv, 1000)
        for f in smalls:
            start = int(f[1]) - 1
            if f[0] == sv[0] and hi > start and lo < start + len(f[3]):
                failures.append("small call %s:%s inside the mask of SV %s:%s"
                                % (f[0], f[1], sv[0], sv[1]))

    # A realignment command that fails fails the run: its message, a
    # non-zero status, and no output or intermediate file left.
    fail_dir = os.path.join(work, "failed_realign")
    os.makedirs(fail_dir)
    failed = driver_run(driver, data, ["--interval", RANGES, "--algo", "Corsinth"] + samples +
                        ["--sv_map_cmd", "false", os.path.join(fail_dir, "out.vcf.gz")], 2,
                        check=False)
    if failed.returncode == 0 or "Error in realigning: exit status 1" not in failed.stderr:
        failures.append("a failing --sv_map_cmd: exit %d, %s"
                        % (failed.returncode, failed.stderr[-500:]))
    if os.listdir(fail_dir):
        failures.append("a run whose realignment failed left %s" % sorted(os.listdir(fail_dir)))

    # Two shards, the three merges and an SV-solver run give the full run.
    # The shards leave no gap between them (a merge refuses one) and the
    # interval keeps the work to the ranges.
    pieces = ["chr1:1-100000", "chr1:100001-,chr2,chr3,chr4"]
    parts, datas, mates = [], [], []
    for i, piece in enumerate(pieces):
        base = os.path.join(shard, "s%d" % i)
        parts.append(base + ".vcf.gz")
        datas.append(base + ".d.vcf.gz")
        mates.append(base + ".m.vcf.gz")
        driver_run(driver, data, ["--interval", RANGES, "--shard", piece, "--algo", "Corsinth"] +
                   samples +
                   ["--sv_mask_ext", "1000", "--sv_data_tmp_output", datas[-1],
                    "--sv_mate_tmp_output", mates[-1], parts[-1]], 2)
    pre, dmerged, mmerged = (os.path.join(shard, n) for n in ("pre.vcf.gz", "d.all.vcf.gz",
                                                              "m.all.vcf.gz"))
    for option, out, inputs in (("--merge", pre, parts), ("--merge_sv_data", dmerged, datas),
                                ("--merge_sv_mate", mmerged, mates)):
        merged = subprocess.run([driver, "--algo", "Corsinth", option, out] + inputs,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if merged.returncode != 0:
            failures.append("%s failed: %s" % (option, merged.stderr[-1000:]))
    solved = os.path.join(shard, "solved.vcf.gz")
    driver_run(driver, data, ["--interval", RANGES, "--algo", "Corsinth"] + samples +
               ["--sv_mask_ext", "1000", "--sv_solver", "--pre_output", pre,
                "--sv_data_tmp_output", dmerged, "--sv_mate_tmp_output", mmerged, solved], 2)
    check_vcf(solved, failures)
    if records(solved) != records(full[1]):
        failures.append("shards, merges and the SV-solver run give %d records, the full run %d"
                        % (len(records(solved)), len(records(full[1]))))
    for given in (pre, dmerged, mmerged):
        if not os.path.exists(given):
            failures.append("the SV-solver run removed the given file %s" % given)

    if failures:
        sys.exit("corsinth_e2e_test:\n  " + "\n  ".join(failures))
    print("corsinth_e2e_test: %d of %d planted PASS; %d SV and %d small calls in the full run; "
          "shards, merges and the SV-solver run agree" % (found, planted, len(svs), len(smalls)))


if __name__ == "__main__":
    main()
