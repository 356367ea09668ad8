#!/usr/bin/env bash
# Times ApplyVarCal against bcftools on a generated SNP call set.
# bench/varcal_data.py draws the call set (six INFO annotations per site over
# four contigs); a recalibration VCF in VarCal's form (one <VQSR> record per
# site with END, VQSLOD and culprit) and a tranches file are derived from it,
# with the same VQSLOD and culprit in a tab-delimited file for bcftools.
# ApplyVarCal filters in cut-off mode (LOW_VQSLOD below 0) at 1 and at N
# threads, and in truth-sensitivity mode (four tranches) at N threads; the
# peer is "bcftools annotate" of VQSLOD and culprit from the tab-delimited
# file piped into "bcftools filter -s LOW_VQSLOD -e 'VQSLOD<0'", each
# writing a compressed VCF, then tabix (ApplyVarCal writes its .tbi as it
# goes). The two cut-off outputs must agree on every FILTER and VQSLOD.
# Prints wall time, CPU seconds and peak memory (from /usr/bin/time -v) of
# each, and the wall-time ratios ApplyVarCal / bcftools (target: at most 1 at
# 1 thread, below 1 at N). The data is not kept.
#
#   bench/applyvarcal.sh [records, default 5000000] [build dir, default build/release]
#                        [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-5000000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
bench=applyvarcal.sh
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

work=$(mktemp -d "${TMPDIR:-/tmp}/applyvarcal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# CPU seconds (user and system) of a timed command.
cpu() { awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.2f", s }' "$work/time.$1"; }

echo "applyvarcal_bench: generating $records records"
"$python" bench/varcal_data.py --sites "$records" "$work/data" 2>/dev/null
data=$work/data
rm -f "$data/train.npy" "$data/resource.vcf"

# VQSLOD from QD and FS, so that good sites score high; the culprit is the
# worse of the two.
awk -F'\t' -v OFS='\t' -v recal="$data/recal.vcf" -v table="$data/vqslod.tsv" '
    BEGIN {
        print "##fileformat=VCFv4.2" > recal
        print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">" > recal
        print "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture model\">" > recal
        print "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason why the variant was filtered out\">" > recal
    }
    /^##contig/ { print > recal; next }
    /^#CHROM/ { print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" > recal; next }
    /^#/ { next }
    {
        split($8, kv, ";")
        qd = substr(kv[1], 4); fs = substr(kv[3], 4)
        lod = sprintf("%.4f", qd * 0.5 - fs * 0.2 - 2)
        culprit = fs > 10 ? "FS" : "QD"
        end = $2 + length($4) - 1
        print $1, $2, ".", "N", "<VQSR>", ".", ".", "END=" end ";VQSLOD=" lod ";culprit=" culprit > recal
        print $1, $2, lod, culprit > table
    }' "$data/calls.vcf"
cat >"$data/tranches.txt" <<'EOF'
# Variant quality score tranches file
# Version number 5
targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity
90.00,0,0,0.0000,0.0000,6.0000,VQSRTrancheSNP0.00to90.00,SNP,0,0,0.9000
99.00,0,0,0.0000,0.0000,2.0000,VQSRTrancheSNP90.00to99.00,SNP,0,0,0.9900
99.90,0,0,0.0000,0.0000,0.0000,VQSRTrancheSNP99.00to99.90,SNP,0,0,0.9990
100.00,0,0,0.0000,0.0000,-20.0000,VQSRTrancheSNP99.90to100.00,SNP,0,0,1.0000
EOF
cat >"$data/header.txt" <<'EOF'
##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds ratio of being a true variant versus being false under the trained gaussian mixture model">
##INFO=<ID=culprit,Number=1,Type=String,Description="The annotation which was the worst performing in the Gaussian mixture model, likely the reason why the variant was filtered out">
EOF
for v in calls recal; do
    bgzip -f -@"$threads" "$data/$v.vcf"
    tabix -f -p vcf "$data/$v.vcf.gz"
done
bgzip -f -@"$threads" "$data/vqslod.tsv"
tabix -f -s1 -b2 -e2 "$data/vqslod.tsv.gz"

apply() {
    local label=$1 t=$2
    shift 2
    timed "$label" "$driver" -t "$t" -r "$data/ref.fa" --algo ApplyVarCal --vcf "$data/calls.vcf.gz" \
        --recal "$data/recal.vcf.gz" --tranches_file "$data/tranches.txt" "$@" "$work/$label.vcf.gz"
}
peer() {
    local label=$1 t=$2
    # annotate's output is plain BCF into the pipe; filter compresses.
    timed "$label" bash -o pipefail -c "bcftools annotate -a '$data/vqslod.tsv.gz' \
        -c CHROM,POS,VQSLOD,culprit -h '$data/header.txt' -Ou '$data/calls.vcf.gz' |
        bcftools filter --threads $((t - 1)) -s LOW_VQSLOD -e 'VQSLOD<0' -Oz -o '$work/$label.vcf.gz'"
    timed "$label.tbi" tabix -p vcf "$work/$label.vcf.gz"
    wall[$label]=$(sum "${wall[$label]}" "${wall[$label.tbi]}")
    rss[$label]=$(max "${rss[$label]}" "${rss[$label.tbi]}")
}

echo "applyvarcal_bench: ApplyVarCal and bcftools at 1 and $threads threads"
apply apply1 1 --vqslod_cutoff 0
apply "apply$threads" "$threads" --vqslod_cutoff 0
apply tranches "$threads" --sensitivity 90
peer bcftools1 1
peer "bcftools$threads" "$threads"

# Both cut-off outputs: the same FILTER and VQSLOD on every record.
filters() { bcftools query -f '%CHROM\t%POS\t%FILTER\t%VQSLOD\n' "$1" | md5sum; }
[ "$(filters "$work/apply1.vcf.gz")" = "$(filters "$work/bcftools1.vcf.gz")" ] ||
    { echo "$bench: ApplyVarCal and bcftools disagree on FILTER or VQSLOD" >&2; exit 1; }
strip() { bgzip -dc "$1" | grep -v '^##PlenarixCommandLine'; }
cmp -s <(strip "$work/apply1.vcf.gz") <(strip "$work/apply$threads.vcf.gz") ||
    { echo "$bench: the outputs at 1 and $threads threads differ" >&2; exit 1; }
low=$(bcftools view -H -f LOW_VQSLOD "$work/apply1.vcf.gz" | wc -l)

echo
echo "records: $records, LOW_VQSLOD: $low"
printf "%-46s %9s %8s %10s %9s\n" command "wall(s)" "CPU(s)" "/ bcftools" "peak(MB)"
for t in 1 "$threads"; do
    printf "%-46s %9s %8s %10s %9s\n" "ApplyVarCal -t $t (cut-off)" "${wall[apply$t]}" \
        "$(cpu "apply$t")" "$(ratio "${wall[apply$t]}" "${wall[bcftools$t]}")" "${rss[apply$t]}"
    printf "%-46s %9s %8s %10s %9s\n" "bcftools annotate | filter -s, tabix ($t)" \
        "${wall[bcftools$t]}" "$(sum "$(cpu "bcftools$t")" "$(cpu "bcftools$t.tbi")")" "1.00" \
        "${rss[bcftools$t]}"
done
printf "%-46s %9s %8s %10s %9s\n" "ApplyVarCal -t $threads (4 tranches)" "${wall[tranches]}" \
    "$(cpu tranches)" "$(ratio "${wall[tranches]}" "${wall[bcftools$threads]}")" "${rss[tranches]}"
echo "(bcftools at N threads: filter compresses on N-1 extra threads; the two bcftools"
echo " processes run side by side in a pipe; target: ApplyVarCal at most 1 x bcftools at 1"
echo " thread and below 1 at $threads)"
