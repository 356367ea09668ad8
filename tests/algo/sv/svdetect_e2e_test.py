#!/usr/bin/env python3
"""The SV detection run's default mode on the shared tumour/normal data set.

    svdetect_e2e_test.py DRIVER SVDETECT_RUN DATA WORKDIR

TNsv writes the evidence files; svdetect_run turns them into calls:
- every somatic breakpoint of sv_truth.tsv but the insertions has a BND line within 10 bp whose
  brackets give its side ('R': the kept reference lies left, ALT starts with
  the REF base; 'L': ALT ends with it), PASS with QUAL >= 30 when at least 5
  tumour reads support it; no line near a germline breakpoint; at least 90%
  of the PASS lines within 10 bp of a somatic breakpoint; every truth
  insertion has an INS line within 10 bp and every INS line is within 10 bp
  of a truth insertion;
- the output is the same without a pool and at 1 and 8 threads;
- with pairend_mode 0 (the calls come from the candidates alone) the same
  holds;
- bcftools reads the output, and `bcftools norm -f ref.fa` accepts every
  record of it (REF is the reference base, every ALT is declared); delly (Debian's 1.1.6, somatic filter) finds no
  truth breakpoint kind more often than we do (sv_score.py prints the table).
Without bcftools or delly it skips (77), or fails when CI=true.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sv_score  # noqa: E402


def run(command, cwd=None):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=cwd)
    if result.returncode != 0:
        sys.exit("svdetect_e2e_test: %s failed:\n%s" % (" ".join(command), result.stderr[-3000:]))
    return result


def body(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##")]


def check_calls(lines, truth, failures):
    somatic = [t for t in truth if t[4]]
    germline = [t for t in truth if not t[4]]
    for contig, pos, side, kind, _ in somatic:
        if kind == "INS":
            if not any(l[0] == contig and abs(int(l[1]) - pos) <= 10 and "SVTYPE=INS" in l[7]
                       for l in lines):
                failures.append("no INS line for %s:%d" % (contig, pos))
            continue
        near = [l for l in lines if l[0] == contig and abs(int(l[1]) - pos) <= 10
                and "SVTYPE=BND" in l[7]]
        right = [l for l in near
                 if (l[4].startswith(l[3]) if side == "R" else l[4].endswith(l[3]))]
        if not right:
            failures.append("no %s BND line for the %s breakpoint %s:%d (near: %s)"
                            % (side, kind, contig, pos, [l[:7] for l in near]))
            continue
        for l in right:
            support = int(l[9].split(":")[1].split(",")[1])
            if support >= 5 and (l[6] != "PASS" or int(l[5]) < 30):
                failures.append("%s:%s has %d tumour reads but QUAL %s, FILTER %s"
                                % (l[0], l[1], support, l[5], l[6]))
    for contig, pos, side, kind, _ in germline:
        near = [l[:7] for l in lines if l[0] == contig and abs(int(l[1]) - pos) <= 50]
        if near:
            failures.append("germline %s breakpoint %s:%d called: %s" % (kind, contig, pos, near))
    passing = [l for l in lines if l[6] == "PASS"]
    good = [l for l in passing if any(c == l[0] and abs(p - int(l[1])) <= 10
                                      for c, p, _, _, s in somatic)]
    if len(good) < 0.9 * len(passing) or not passing:
        failures.append("%d of %d PASS lines near a somatic breakpoint" % (len(good), len(passing)))
    inserts = [(c, p) for c, p, _, k, s in somatic if k == "INS"]
    for l in lines:
        if "SVTYPE=INS" in l[7] and not any(c == l[0] and abs(p - int(l[1])) <= 10
                                            for c, p in inserts):
            failures.append("INS line away from the truth insertions: %s" % l[:7])


def main():
    driver, detect, data, workdir = (os.path.abspath(a) for a in sys.argv[1:5])
    missing = [t for t in ("bcftools", "delly") if not shutil.which(t)]
    if missing:
        print("svdetect_e2e_test: %s missing" % " ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="svdetect_e2e.", dir=workdir)
    ref, tumor, normal = (os.path.join(data, n) for n in ("ref.fa", "tumor.bam", "normal.bam"))
    run([driver, "-t", "2", "-r", ref, "-i", tumor, "-i", normal, "--algo", "TNsv",
         "--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", "d.vcf.gz",
         "--mate_tmp_output", "m.vcf.gz", "out"], cwd=work)
    truth = sv_score.read_truth(os.path.join(data, "sv_truth.tsv"))
    failures = []

    outputs = {}
    for label, threads, extra in (("nopool", 0, []), ("t1", 1, []), ("t8", 8, []),
                                  ("pairs_off", 8, ["pairend_mode=0"])):
        out = os.path.join(work, label + ".vcf.gz")
        run([detect, "d.vcf.gz", "m.vcf.gz", out, ref, tumor, normal, str(threads)] + extra,
            cwd=work)
        outputs[label] = out
    for label in ("t1", "t8"):
        if body(outputs[label]) != body(outputs["nopool"]):
            failures.append("output differs between no pool and %s" % label)

    for label in ("t8", "pairs_off"):
        # Every record's REF is the reference base and its ALT one that
        # the header declares or spells out.
        run(["bcftools", "norm", "-f", ref, "-o", os.devnull, outputs[label]])
        text = run(["bcftools", "view", "-H", outputs[label]]).stdout
        lines = [l.split("\t") for l in text.splitlines()]
        before = len(failures)
        check_calls(lines, truth, failures)
        failures[before:] = ["%s: %s" % (label, f) for f in failures[before:]]

    run(["delly", "call", "-g", ref, "-o", "delly.bcf", tumor, normal], cwd=work)
    with open(os.path.join(work, "samples.tsv"), "w") as f:
        f.write("T\ttumor\nN\tcontrol\n")
    run(["delly", "filter", "-f", "somatic", "-s", "samples.tsv", "-o", "delly.somatic.bcf",
         "delly.bcf"], cwd=work)
    ours = sv_score.our_breakpoints(outputs["t8"], pass_only=False)
    theirs = sv_score.delly_breakpoints(os.path.join(work, "delly.somatic.bcf"))
    print(sv_score.table(truth, [("ours", ours, sv_score.our_breakpoints(outputs["t8"])),
                                 ("delly", theirs, None)]))
    recall_ours, _ = sv_score.score(truth, ours)
    recall_delly, _ = sv_score.score(truth, theirs)
    for kind in sv_score.KINDS:
        if recall_ours[kind][0] < recall_delly[kind][0]:
            failures.append("%s recall %d/%d below delly's %d" % (kind, recall_ours[kind][0],
                            recall_ours[kind][1], recall_delly[kind][0]))

    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("svdetect_e2e_test: kept %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
