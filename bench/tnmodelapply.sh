#!/usr/bin/env bash
# Times TNModelApply against bcftools on a generated tumor/normal call set.
# bench/tnmodelapply_data.py draws the calls and training rows for ten
# features; the test tool (tests/algo/varmodel/varmodel_tool) trains a forest
# of 100 trees per class and seals the model. TNModelApply scores every
# record at 1 and N threads; the peer is "bcftools annotate" adding the same
# ML_PROB, precomputed, from a tab-delimited file, writing a compressed VCF,
# then tabix (TNModelApply writes its .tbi as it goes). Both runs must agree
# on every ML_PROB; the outputs at 1 and N threads must be identical.
# Prints wall time, CPU seconds, peak memory and the wall-time ratios
# TNModelApply / bcftools (target: at most 2 at 1 thread, below 1 at N).
#
#   bench/tnmodelapply.sh [records, default 1000000] [build dir, default build/release]
#                         [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-1000000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
tool=$build/tests/algo/varmodel/varmodel_tool
bench=tnmodelapply.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x "$tool" ] || { echo "$bench: build $tool first (target varmodel_tool)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in bgzip tabix bcftools python3; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tnmodelapply-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cpu() { awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.2f", s }' "$work/time.$1"; }

echo "tnmodelapply_bench: generating $records records"
data=$work/data
python3 bench/tnmodelapply_data.py "$records" "$data"
"$tool" train "$data/rows.tsv" "$data/m" 100 8
bgzip -f -@"$threads" "$data/calls.vcf"
tabix -f -p vcf "$data/calls.vcf.gz"

apply() {
    timed "$1" "$driver" -t "$2" -r "$data/ref.fa" --algo TNModelApply --model "$data/m.model" \
        --vcf "$data/calls.vcf.gz" "$work/$1.vcf.gz"
}
echo "tnmodelapply_bench: TNModelApply and bcftools at 1 and $threads threads"
apply apply1 1
apply "apply$threads" "$threads"

# The peer's table: the probabilities TNModelApply wrote.
bcftools query -f '%CHROM\t%POS\t%INFO/ML_PROB\n' "$work/apply1.vcf.gz" | bgzip >"$data/prob.tsv.gz"
tabix -f -s1 -b2 -e2 "$data/prob.tsv.gz"
echo '##INFO=<ID=ML_PROB,Number=1,Type=Float,Description="Machine learning probability">' \
    >"$data/header.txt"
peer() {
    local label=$1 t=$2
    timed "$label" bcftools annotate --threads "$((t - 1))" -a "$data/prob.tsv.gz" \
        -c CHROM,POS,ML_PROB -h "$data/header.txt" -Oz -o "$work/$label.vcf.gz" "$data/calls.vcf.gz"
    timed "$label.tbi" tabix -p vcf "$work/$label.vcf.gz"
    wall[$label]=$(sum "${wall[$label]}" "${wall[$label.tbi]}")
    rss[$label]=$(max "${rss[$label]}" "${rss[$label.tbi]}")
}
peer bcftools1 1
peer "bcftools$threads" "$threads"

probs() { bcftools query -f '%CHROM\t%POS\t%INFO/ML_PROB\n' "$1" | md5sum; }
[ "$(probs "$work/apply1.vcf.gz")" = "$(probs "$work/bcftools1.vcf.gz")" ] ||
    { echo "$bench: TNModelApply and bcftools disagree on ML_PROB" >&2; exit 1; }
cmp -s <(bgzip -dc "$work/apply1.vcf.gz") <(bgzip -dc "$work/apply$threads.vcf.gz") ||
    { echo "$bench: the outputs at 1 and $threads threads differ" >&2; exit 1; }
rejected=$(bcftools view -H -f MLrejected "$work/apply1.vcf.gz" | wc -l)

echo
echo "records: $records, features: 10, trees: 100 per class, MLrejected: $rejected"
printf "%-40s %9s %8s %10s %9s\n" command "wall(s)" "CPU(s)" "/ bcftools" "peak(MB)"
for t in 1 "$threads"; do
    printf "%-40s %9s %8s %10s %9s\n" "TNModelApply -t $t" "${wall[apply$t]}" "$(cpu "apply$t")" \
        "$(ratio "${wall[apply$t]}" "${wall[bcftools$t]}")" "${rss[apply$t]}"
    printf "%-40s %9s %8s %10s %9s\n" "bcftools annotate, tabix ($t)" "${wall[bcftools$t]}" \
        "$(sum "$(cpu "bcftools$t")" "$(cpu "bcftools$t.tbi")")" "1.00" "${rss[bcftools$t]}"
done
echo "(target: TNModelApply at most 2 x bcftools at 1 thread and below 1 at $threads)"
