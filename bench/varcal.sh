#!/usr/bin/env bash
# Times VarCal on a generated SNP call set against sklearn's variational
# Gaussian mixture. bench/varcal_data.py draws the sites' six annotations
# (QD, MQ, FS, SOR, ReadPosRankSum, MQRankSum) from a good and a bad mixture
# and puts a truth, training and known resource on 60% of the good sites.
# VarCal (the whole run: reading, both models, scoring, the recalibration
# VCF and the tranches) runs at 1 and at N threads; sklearn's
# BayesianGaussianMixture fits, once, the matrix the good model trains on
# (the resource's sites, normalised as VarCal does, outliers left out) with
# VarCal's defaults: 8 full-covariance components, a Dirichlet weight prior
# of 0.001, mean precision prior 1 around 0, 20 degrees of freedom, the
# covariance prior I/200 and at most 150 iterations (k-means start; it stops
# on its own lower-bound test). Prints wall time and peak memory (from
# /usr/bin/time -v) of each, VarCal's good-model time (its profile line:
# training plus scoring every site), sklearn's iteration count, and the
# wall-time ratios VarCal / sklearn (target: at N threads at most 1). The
# model's loops run in chunks of 131072 sites (--partsize), so that a set
# with fewer training sites than that trains on one thread. The data is not
# kept.
#
#   bench/varcal.sh [sites, default 2000000] [build dir, default build/release]
#                   [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

sites=${1:-2000000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
bench=varcal.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in bgzip tabix; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
python=
for p in python3 /usr/bin/python3; do
    if [ -z "$python" ] && "$p" -c 'import numpy, sklearn' 2>/dev/null; then python=$(command -v "$p"); fi
done
[ -n "$python" ] || { echo "$bench: python3 with numpy and sklearn is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varcal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# CPU seconds (user and system) of a timed command.
cpu() { awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.2f", s }' "$work/time.$1"; }

echo "varcal_bench: generating $sites sites"
"$python" bench/varcal_data.py --sites "$sites" "$work/data"
for v in calls resource; do
    bgzip -f -@"$threads" "$work/data/$v.vcf"
    tabix -f -p vcf "$work/data/$v.vcf.gz"
done

varcal() {
    local t=$1
    timed "varcal$t" "$driver" -t "$t" -r "$work/data/ref.fa" --algo VarCal --vcf "$work/data/calls.vcf.gz" \
        --resource "$work/data/resource.vcf.gz" \
        --resource_param truth,known=true,training=true,truth=true,prior=15 \
        --annotation QD --annotation MQ --annotation FS --annotation SOR \
        --annotation ReadPosRankSum --annotation MQRankSum \
        --tranches_file "$work/tranches$t.txt" "$work/recal$t.vcf.gz"
}
echo "varcal_bench: VarCal at 1 and $threads threads"
varcal 1
varcal "$threads"
cmp -s "$work/tranches1.txt" "$work/tranches$threads.txt" ||
    { echo "$bench: the tranches differ between 1 and $threads threads" >&2; exit 1; }
# Seconds of a profile line ("name: N calls U user S sys W real").
profiled() { awk -v n="$1:" '$1 == n { print $(NF - 1) }' "$work/log.$2"; }
training=$(awk '/^positive training data size/ { print $5 }' "$work/log.varcal1")

echo "varcal_bench: sklearn BayesianGaussianMixture"
cat >"$work/fit.py" <<'PY'
import sys
import numpy as np
from sklearn.mixture import BayesianGaussianMixture

x = np.load(sys.argv[1])
d = x.shape[1]
model = BayesianGaussianMixture(
    n_components=8, covariance_type="full",
    weight_concentration_prior_type="dirichlet_distribution", weight_concentration_prior=0.001,
    mean_precision_prior=1.0, mean_prior=np.zeros(d), degrees_of_freedom_prior=20.0,
    covariance_prior=np.eye(d) / 200.0, max_iter=150, init_params="kmeans", random_state=1)
model.fit(x)
print("rows %d iterations %d converged %s" % (x.shape[0], model.n_iter_, model.converged_))
PY
timed sklearn "$python" "$work/fit.py" "$work/data/train.npy"
read -r _ rows _ iterations _ converged < <(grep "^rows " "$work/log.sklearn")

echo
echo "sites: $sites, VarCal's good-model training sites: $training, sklearn's rows: $rows" \
    "(iterations $iterations, converged $converged)"
printf "%-34s %9s %8s %14s %10s %9s\n" command "wall(s)" "CPU(s)" "good model(s)" "/ sklearn" \
    "peak(MB)"
for t in 1 "$threads"; do
    printf "%-34s %9s %8s %14s %10s %9s\n" "VarCal -t $t" "${wall[varcal$t]}" "$(cpu "varcal$t")" \
        "$(profiled vqsr::trainGoodModel "varcal$t")" "$(ratio "${wall[varcal$t]}" "${wall[sklearn]}")" \
        "${rss[varcal$t]}"
done
printf "%-34s %9s %8s %14s %10s %9s\n" "sklearn BayesianGaussianMixture" "${wall[sklearn]}" \
    "$(cpu sklearn)" "" "1.00" "${rss[sklearn]}"
echo "(VarCal's wall time is the whole run, sklearn's the one fit plus loading numpy and the matrix,"
echo " on as many BLAS threads as the CPUs it may use: $(nproc);"
echo " target: VarCal at $threads threads at most 1 x sklearn)"
