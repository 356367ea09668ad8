#!/usr/bin/env bash
# Times TNModelTrain's training phase against sklearn. A truth/call-set pair
# of generated calls (90% SNPs, 10% deletions; ten INFO features, TLOD and
# NLOD carrying the signal, some absent) is written; the driver trains at N
# threads with 100 trees; its training phase runs from the line "Start
# building SNP Model." to its exit. sklearn's RandomForestClassifier
# (n_jobs=N, same trees, depth, min_samples_split and features per split,
# NaN as 0) is fit on the same rows per class. Prints both times, the ratio
# TNModelTrain / sklearn (target: at most 2) and the driver's peak memory.
# The data is not kept.
#
#   bench/tnmodeltrain.sh [records, default 200000] [build dir, default build/release]
#                         [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-200000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
bench=tnmodeltrain.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
for t in bgzip tabix samtools; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
python=
for p in python3 /usr/bin/python3; do
    if [ -z "$python" ] && "$p" -c 'import numpy, sklearn' 2>/dev/null; then python=$(command -v "$p"); fi
done
[ -n "$python" ] || { echo "$bench: python3 with numpy and sklearn is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tnmodeltrain-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$python" - "$driver" "$work" "$records" "$threads" <<'PY'
import json, math, os, random, resource, subprocess, sys, time
import numpy as np
from sklearn.ensemble import RandomForestClassifier

driver, work, records, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
TREES, DEPTH, MIN_SPLIT = 100, 15, 5
KEYS = ["TLOD", "NLOD", "DP", "AF", "MQ", "BQ", "FS", "SOR", "RPA", "ECNT"]
rng = random.Random(1)
length = records * 20 + 1000
with open(os.path.join(work, "ref.fa"), "w") as f:
    f.write(">chr1\n")
    seq = "".join(rng.choice("ACGT") for _ in range(length))
    for i in range(0, length, 60):
        f.write(seq[i:i + 60] + "\n")
subprocess.run(["samtools", "faidx", os.path.join(work, "ref.fa")], check=True)
header = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length
header += "".join("##INFO=<ID=%s,Number=1,Type=Float,Description=\"x\">\n" % k for k in KEYS)
header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
rows = {0: ([], []), 1: ([], [])}
with open(os.path.join(work, "input.vcf"), "w") as inp, open(os.path.join(work, "truth.vcf"), "w") as tru:
    inp.write(header)
    tru.write(header)
    for i in range(records):
        pos = 10 + i * 20
        true = rng.random() < 0.5
        c = 0 if rng.random() < 0.9 else 1
        ref = seq[pos - 1] if c == 0 else seq[pos - 1:pos + 2]
        alt = ("A" if ref != "A" else "C") if c == 0 else ref[0]
        vals = []
        for k, key in enumerate(KEYS):
            shift = (8 if true else 0) if k < 2 else (rng.random() if true else 0)
            vals.append(float("nan") if rng.random() < 0.03 else round(rng.uniform(0, 12) + shift, 3))
        info = ";".join("%s=%s" % (key, v) for key, v in zip(KEYS, vals) if not math.isnan(v))
        line = "chr1\t%d\t.\t%s\t%s\t50\tPASS\t%s\n" % (pos, ref, alt, info or ".")
        inp.write(line)
        if true:
            tru.write(line)
        rows[c][0].append(vals)
        rows[c][1].append(int(true))
for name in ("input", "truth"):
    p = os.path.join(work, name + ".vcf")
    subprocess.run(["bgzip", "-f", p], check=True)
    subprocess.run(["tabix", "-p", "vcf", p + ".gz"], check=True)
params = {"TruthVCF": os.path.join(work, "truth.vcf.gz"), "InputVCF": os.path.join(work, "input.vcf.gz"),
          "Model_Params_File": os.path.join(work, "model"), "Features": ",".join(KEYS),
          "Preset_Params": {"max_depth": DEPTH, "min_sample_count": MIN_SPLIT,
                            "max_num_of_tree_in_the_forest": TREES}}
json.dump(params, open(os.path.join(work, "p.json"), "w"))

start = time.time()
proc = subprocess.Popen([driver, "-r", os.path.join(work, "ref.fa"), "-t", str(threads), "--algo",
                         "TNModelTrain", "--param", os.path.join(work, "p.json")],
                        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
training_start = None
for line in proc.stderr:
    if line.startswith("Start building SNP Model.") and training_start is None:
        training_start = time.time()
if proc.wait() != 0 or training_start is None:
    sys.exit("tnmodeltrain_bench: the driver failed")
end = time.time()
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024

fit = 0.0
for c in (0, 1):
    x = np.nan_to_num(np.array(rows[c][0]), nan=0.0)
    y = np.array(rows[c][1])
    rf = RandomForestClassifier(n_estimators=TREES, max_depth=DEPTH, min_samples_split=MIN_SPLIT,
                                max_features=math.ceil(math.sqrt(len(KEYS))), n_jobs=threads,
                                random_state=1)
    t0 = time.time()
    rf.fit(x, y)
    fit += time.time() - t0
ours = end - training_start
print("tnmodeltrain_bench: %d records, %d trees, %d threads" % (records, TREES, threads))
print("  TNModelTrain: run %.2f s, training phase %.2f s, peak %.0f MB" % (end - start, ours, peak))
print("  sklearn RandomForestClassifier fit: %.2f s" % fit)
print("  ratio TNModelTrain / sklearn: %.2f (target: at most 2)" % (ours / fit))
PY
