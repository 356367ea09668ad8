#!/usr/bin/env bash
# Times VariantEvaluator against bcftools stats on generated call sets.
# bench/vareval_data.py writes a one-sample call set of biallelic SNPs and
# indels, a truth holding most of its records and some it misses, and a
# sites-only dbSNP of half the truth. VariantEvaluator evaluates the calls
# against the truth (comp) and dbSNP at 1 and at N threads; bcftools stats
# reads the calls and the truth together (each set's counts and those of
# their intersection, with per-sample counts), which is the nearest thing it
# does. Prints wall time, CPU time and peak memory (from /usr/bin/time -v)
# of each and the wall-time ratios VariantEvaluator / bcftools stats. The
# data is not kept.
#
#   bench/vareval.sh [records, default 5000000] [build dir, default build/release]
#                    [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-5000000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
bench=vareval.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in bgzip tabix bcftools; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
python=
for p in python3 /usr/bin/python3; do
    if [ -z "$python" ] && "$p" -c 'import numpy' 2>/dev/null; then python=$(command -v "$p"); fi
done
[ -n "$python" ] || { echo "$bench: python3 with numpy is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vareval-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cpu() { awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.2f", s }' "$work/time.$1"; }

echo "vareval_bench: generating $records call records"
"$python" bench/vareval_data.py --records "$records" "$work/data"
for v in calls truth dbsnp; do
    bgzip -f -@"$threads" "$work/data/$v.vcf"
    tabix -f -p vcf "$work/data/$v.vcf.gz"
done

vareval() {
    local t=$1
    timed "vareval$t" "$driver" -t "$t" -r "$work/data/ref.fa" --algo VariantEvaluator \
        --eval "$work/data/calls.vcf.gz" --name truth --comp "$work/data/truth.vcf.gz" \
        --dbsnp "$work/data/dbsnp.vcf.gz" "$work/report$t.txt"
}
echo "vareval_bench: VariantEvaluator at 1 and $threads threads"
vareval 1
vareval "$threads"
cmp -s "$work/report1.txt" "$work/report$threads.txt" ||
    { echo "$bench: the reports differ between 1 and $threads threads" >&2; exit 1; }
echo "vareval_bench: bcftools stats"
timed stats bcftools stats -s - "$work/data/calls.vcf.gz" "$work/data/truth.vcf.gz"

echo
echo "call records: $records"
printf "%-28s %9s %8s %12s %9s\n" command "wall(s)" "CPU(s)" "/ bcftools" "peak(MB)"
for t in 1 "$threads"; do
    printf "%-28s %9s %8s %12s %9s\n" "VariantEvaluator -t $t" "${wall[vareval$t]}" \
        "$(cpu "vareval$t")" "$(ratio "${wall[vareval$t]}" "${wall[stats]}")" "${rss[vareval$t]}"
done
printf "%-28s %9s %8s %12s %9s\n" "bcftools stats" "${wall[stats]}" "$(cpu stats)" "1.00" \
    "${rss[stats]}"
echo "(VariantEvaluator also reads dbSNP and counts every record under three novelty states"
echo " per comp track; bcftools stats runs on one thread)"
