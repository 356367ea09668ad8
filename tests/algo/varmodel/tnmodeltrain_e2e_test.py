#!/usr/bin/env python3
"""TNModelTrain end to end. Two truth/input pairs for training and a third
held out are drawn from the shared fixture, with TLOD and NLOD high on true
calls and low on false ones (some absent). The driver trains at 1, 2 and 8
threads: the opened model descriptions agree, each input record gives one
row (records across step windows too) in the class of its first ALT, and
the tuning report holds its lines. TNModelApply with the model passes true
and rejects false held-out calls; the held-out AUC is close to that of
sklearn's RandomForestClassifier on the same rows. Parameter-file errors end
with their messages and status 1."""
import json
import math
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import varmodel_fixture as fx  # noqa: E402

CI = os.environ.get("CI") == "true"


def need(ok, what):
    if not ok:
        print("missing: %s" % what)
        sys.exit(1 if CI else 77)


try:
    import numpy as np
    import pysam
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.metrics import roc_auc_score
except ImportError as e:
    need(False, str(e))
need(shutil.which("bcftools"), "bcftools")

SNP = ["TLOD", "NLOD", "DP", "AF"]
INDEL = ["TLOD", "NLOD*2", "QUAL"]
TREES, DEPTH, MIN_SPLIT = 60, 8, 5


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def make_pair(work, seqs, seed, indel_true):
    """Input calls with planted signal and the truth VCF of the true ones."""
    rng = random.Random(seed)
    recs = fx.records(seqs, 1200, seed)
    truth = []
    for r in recs:
        snp = len(r[3]) == 1 and len(r[4].split(",")[0]) == 1
        true = rng.random() < (0.5 if snp else indel_true)
        info = [x for x in r[7].split(";") if x.split("=")[0] not in ("TLOD", "NLOD", ".")]
        if rng.random() > 0.05:
            info.append("TLOD=%.2f" % (rng.uniform(10, 40) if true else rng.uniform(0, 11)))
        if rng.random() > 0.05:
            info.append("NLOD=%.2f" % (rng.uniform(3, 12) if true else rng.uniform(0, 6)))
        r[7] = ";".join(info) if info else "."
        if true:
            truth.append(r[:8])
    paths = []
    for name, rows in (("truth", truth), ("input", recs)):
        plain = os.path.join(work, "%s%d.vcf" % (name, seed))
        fx.write_vcf(plain, rows)
        paths.append(pysam.tabix_index(plain, preset="vcf", force=True))
    return paths


def rows_of(input_vcf, truth_vcf):
    """(class, label, features) per input record, computed with pysam."""
    truth = {(r.chrom, r.pos, r.ref, ",".join(r.alts or ())) for r in pysam.VariantFile(truth_vcf)}
    out = []
    for r in pysam.VariantFile(input_vcf):
        c = 0 if len(r.ref) == 1 and r.alts and len(r.alts[0]) == 1 else 1
        label = int((r.chrom, r.pos, r.ref, ",".join(r.alts or ())) in truth)
        f = lambda n: fx.field(r, n)  # noqa: E731
        vals = ([f("TLOD"), f("NLOD"), f("DP"), f("AF")] if c == 0
                else [f("TLOD"), f("NLOD") * 2, f("QUAL")])
        out.append((c, label, vals))
    return out


def train(driver, ref, work, params, threads, tag, seed=None):
    model = os.path.join(work, "model%s" % tag)
    report = os.path.join(work, "tuning%s.txt" % tag)
    p = dict(params, Model_Params_File=model, Tuning_Info=report)
    pfile = os.path.join(work, "p%s.json" % tag)
    json.dump(p, open(pfile, "w"))
    args = [driver, "-r", ref, "-t", str(threads), "--algo", "TNModelTrain", "--param", pfile]
    if seed is not None:
        args += ["--seed", str(seed)]
    r = run(args)
    return r, model, report


def main():
    driver, tool, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    seqs = fx.reference(11)
    ref = os.path.join(work, "ref.fa")
    fx.write_reference(ref, seqs)
    pysam.faidx(ref)
    pairs = [make_pair(work, seqs, s, 0.85) for s in (21, 22)]
    held_truth, held_input = make_pair(work, seqs, 23, 0.5)
    failures = []

    params = {"TruthVCF": ",".join(p[0] for p in pairs),
              "InputVCF": ",".join(p[1] for p in pairs),
              "FeaturesSNP": ",".join(SNP), "FeaturesINDEL": ",".join(INDEL),
              "Preset_Params": {"max_depth": DEPTH, "min_sample_count": MIN_SPLIT,
                                "max_num_of_tree_in_the_forest": TREES}}
    descriptions = {}
    for threads, tag in ((8, "8"), (1, "1"), (2, "2"), (8, "8b")):
        r, model, report = train(driver, ref, work, params, threads, tag)
        if r.returncode != 0:
            failures.append("-t %d: status %d %s" % (threads, r.returncode, r.stderr[-800:]))
            continue
        descriptions[tag] = run([tool, "open", model]).stdout
    if len(set(descriptions.values())) != 1 or len(descriptions) != 4:
        failures.append("the opened descriptions differ across runs and thread counts")
    if failures:
        print("\n".join(failures))
        return 1
    model = os.path.join(work, "model8")
    d = json.loads(descriptions["8"])
    for c, feats in (("SNP", SNP), ("INDEL", INDEL)):
        m = d["Models"][c]
        if m["ModelType"] != "RF" or m["Features"] != ",".join(feats) or "my_model" not in m["RF"]:
            failures.append("%s: description %r" % (c, {k: m[k] for k in ("ModelType", "Features")}))
        if m["RF"].count("\n         nodes:") != TREES:
            failures.append("%s: %d trees" % (c, m["RF"].count("\n         nodes:")))

    # One row per input record, in the class of its first ALT.
    training = [row for t, i in pairs for row in rows_of(i, t)]
    report = open(os.path.join(work, "tuning8.txt")).read()
    dims = [line for line in report.splitlines() if line.startswith("Dimension of X ")]
    want = ["Dimension of X %d,%d" % (sum(1 for c, _, _ in training if c == k), len(f))
            for k, f in ((0, SNP), (1, INDEL))]
    if dims != want:
        failures.append("rows %r, want %r" % (dims, want))
    for text in ("REBALANCE: positive cases-", "Params used: max depth: %d, " % DEPTH,
                 "*******Best cutoff chosen is ", "============cutoff is  0.02\n"):
        if text not in report:
            failures.append("tuning report lacks %r" % text)
    if report.count("*******Best cutoff chosen is ") != 2:
        failures.append("tuning report: %d cutoff lines" % report.count("*******Best cutoff"))

    # TNModelApply on the held-out pair.
    out = os.path.join(work, "held.vcf.gz")
    r = run([driver, "-r", ref, "-t", "4", "--algo", "TNModelApply", "--model", model,
             "--vcf", held_input, out])
    if r.returncode != 0:
        failures.append("TNModelApply: status %d %s" % (r.returncode, r.stderr[-500:]))
        print("\n".join(failures))
        return 1
    held = rows_of(held_input, held_truth)
    query = run(["bcftools", "query", "-f", "%FILTER\t%INFO/ML_PROB\n", out]).stdout.splitlines()
    if len(query) != len(held):
        failures.append("%d output records of %d" % (len(query), len(held)))
    got = [(line.split("\t")[0], float(line.split("\t")[1])) for line in query]
    for c in (0, 1):
        true = [g for g, (k, lab, _) in zip(got, held) if k == c and lab == 1]
        false = [g for g, (k, lab, _) in zip(got, held) if k == c and lab == 0]
        passed = sum("MLrejected" not in f for f, _ in true) / len(true)
        rejected = sum("MLrejected" in f for f, _ in false) / len(false)
        if passed < 0.9 or rejected < 0.9:
            failures.append("class %d: %.3f of true pass, %.3f of false rejected" % (c, passed, rejected))

        # sklearn on the same rows, NaN as the constant OpenCV substitutes (0).
        x = np.nan_to_num(np.array([v for k, _, v in training if k == c]), nan=0.0)
        y = np.array([lab for k, lab, _ in training if k == c])
        hx = np.nan_to_num(np.array([v for k, _, v in held if k == c]), nan=0.0)
        hy = np.array([lab for k, lab, _ in held if k == c])
        rf = RandomForestClassifier(n_estimators=TREES, max_depth=DEPTH, min_samples_split=MIN_SPLIT,
                                    max_features=math.ceil(math.sqrt(x.shape[1])), random_state=1)
        rf.fit(x, y)
        ours = roc_auc_score(hy, [p for (_, p), (k, _, _) in zip(got, held) if k == c])
        theirs = roc_auc_score(hy, rf.predict_proba(hx)[:, 1])
        print("class %d: AUC %.4f, sklearn %.4f" % (c, ours, theirs))
        if abs(ours - theirs) > 0.02:
            failures.append("class %d: AUC %.4f, sklearn %.4f" % (c, ours, theirs))

    # Parameter defaults and conversions: Features wins over the per-class
    # lists, a trailing comma adds no pair, 12.9 reads 12, a percentage
    # above 1 reads 1 (no test rows), 0.7 leaves test rows.
    for pct, testing in ((1.5, False), (0.7, True)):
        small = dict(params, TruthVCF=pairs[0][0] + ",", InputVCF=pairs[0][1], Features="TLOD,DP",
                     Preset_Params={"max_depth": 12.9, "Training_Percentage": pct,
                                    "use_surrogates": False, "max_num_of_tree_in_the_forest": 5})
        r, _, report = train(driver, ref, work, small, 2, "pct%s" % pct, seed=7)
        text = open(report).read() if r.returncode == 0 else r.stderr
        want = ("Params used: max depth: 12, min sample count: 5, regression accuracy: 0, "
                "use surrogates: 0, max categories: 10, cal var importance: 1, nactive vars: 2, "
                "max num of tree in the forest: 5, forest accuracy: 0.0005, training sample number: ")
        rows = rows_of(pairs[0][1], pairs[0][0])
        dims = ["Dimension of X %d,2" % sum(1 for c, _, _ in rows if c == k) for k in (0, 1)]
        if (want not in text or ("Testing data performance:-------" in text) != testing
                or [x for x in text.splitlines() if x.startswith("Dimension of X")] != dims):
            failures.append("Training_Percentage %s: %s" % (pct, text[:600]))

    # Set-up errors name what is wrong.
    p0 = os.path.join(work, "bad.json")
    base = dict(params, Model_Params_File=os.path.join(work, "m.model"))
    cases = [
        ({k: v for k, v in base.items() if k != "InputVCF"},
         "Missing required inputs in Model Parameters File."),
        (dict(base, TruthVCF=base["TruthVCF"] + "," + pairs[0][0]),
         "TNModelTrain: Number of thruth VCF files do not match number of training VCF files."),
        ({k: v for k, v in base.items() if k != "Model_Params_File"},
         "TNModelTrain: Please provide a path to output model file by adding Model_Params_File."),
        ({k: v for k, v in base.items() if k != "FeaturesINDEL"},
         "TNModelTrain: Features should be specified in Model Parameters File."),
        (dict(base, FeaturesSNP=""), "TNModelTrain: The feature list of class SNP is empty"),
        (dict(base, Model_Params_File=os.path.join(work, "nodir", "m")),
         "TNModelTrain: Cannot write the model file %s" % os.path.join(work, "nodir", "m")),
        (dict(base, Tuning_Info=os.path.join(work, "nodir", "t")),
         "TNModelTrain: Cannot open the tuning report %s" % os.path.join(work, "nodir", "t")),
        (dict(base, Preset_Params={"use_surrogates": 1}), "is not usable: [json.exception.type_error"),
    ]
    for params_, message in cases:
        json.dump(params_, open(p0, "w"))
        r = run([driver, "-r", ref, "--algo", "TNModelTrain", "--param", p0])
        if r.returncode != 1 or message not in r.stderr:
            failures.append("%r: status %d, %r" % (message, r.returncode, r.stderr.strip()[-300:]))
    # A class without true calls fails before training, naming the class.
    empty = os.path.join(work, "empty.vcf")
    fx.write_vcf(empty, [])
    empty = pysam.tabix_index(empty, preset="vcf", force=True)
    json.dump(dict(base, TruthVCF=empty, InputVCF=held_input), open(p0, "w"))
    r = run([driver, "-r", ref, "--algo", "TNModelTrain", "--param", p0])
    if r.returncode == 0 or "of class SNP is labelled" not in r.stderr:
        failures.append("no true calls: status %d, %r" % (r.returncode, r.stderr.strip()[-300:]))
    r = run([driver, "-h", "--algo", "TNModelTrain"])
    if r.returncode != 0 or "--param/-p modelParam.json" not in r.stderr or "RandomTrees Seed" not in r.stderr:
        failures.append("help: status %d, %r" % (r.returncode, r.stderr))

    for line in failures[:30]:
        print(line)
    print("%d training rows, %d failures" % (len(training), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
