#!/usr/bin/env bash
# Times the merge of large partial gVCFs: driver --algo Rivavozeze --merge
# (which reads every partial once, checking each record as it copies it)
# against bcftools concat of the same files, naive (blocks copied as they
# are, nothing checked) and record by record; with a second build directory
# its driver's merge is timed too, on the same files. bench/darodovov/
# make_gvcfs.py writes one single-sample gVCF over a random genome of the
# given length; it is cut by position into PARTS stretches, each given the
# command line of a sharded run over it and written again by the driver as
# its partial file, with the driver's own index. The table gives per run the
# wall and CPU seconds, the peak memory and the wall-time ratio to bcftools
# concat --naive; the record counts below it show that every run kept every
# record.
#
#   bench/merge.sh [build dir, default build/release] [genome length, default 100000000]
#                  [parts, default 8] [seed, default 20261216] [other build dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
length=${2:-100000000}
parts=${3:-8}
seed=${4:-20261216}
other=${5:-}
bench=merge.sh
# shellcheck source=bench/prologue.sh
. bench/prologue.sh
bench_setup bcftools bgzip tabix python3
if [ -n "$other" ]; then
    [ -x "$other/src/main/driver" ] || { echo "$bench: no driver in $other" >&2; exit 1; }
    other=$(realpath "$other/src/main/driver")
fi

python3 bench/darodovov/make_gvcfs.py "$work/data" 1 --length "$length" --seed "$seed" --jobs 4
whole=$work/data/sample_1.g.vcf.gz
# The stretches of the genome in order, cut into equal parts.
mapfile -t stretches < <(python3 - "$work/data/ref.fa.fai" "$parts" <<'PY'
import sys
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(sys.argv[1])]
total, parts = sum(n for _, n in contigs), int(sys.argv[2])
at = [total * k // parts for k in range(parts + 1)]
for k in range(parts):
    pieces, offset = [], 0
    for name, n in contigs:
        lo, hi = max(at[k], offset), min(at[k + 1], offset + n)
        if lo < hi:
            pieces.append("%s:%d-%d" % (name, lo - offset + 1, hi - offset))
        offset += n
    print(",".join(pieces))
PY
)
list=()
for k in "${!stretches[@]}"; do
    cut=$work/cut$k.g.vcf.gz
    {
        bcftools view -h "$whole" | sed '$i ##PlenarixCommandLine.Rivavozeze=<ID=Rivavozeze,Version="bench",Date="2026-01-01T00:00:00Z",CommandLine="driver --shard '"${stretches[$k]}"' --algo Rivavozeze part.g.vcf.gz">'
        bcftools view -H -t "${stretches[$k]}" "$whole"
    } | bgzip -@ 4 > "$cut"
    part=$work/part$k.g.vcf.gz
    "$driver" --algo Rivavozeze --merge "$part" "$cut" 2>"$work/part$k.log"
    rm -f "$cut"
    list+=("$part")
done
printf "data: %d partial gVCFs over %d Mb, %d MB compressed, %d records, seed %d\n" "$parts" \
    $((length / 1000000)) "$(du -cm "${list[@]}" | tail -1 | cut -f1)" \
    "$(bcftools view -H "$whole" | wc -l)" "$seed"

failed=()
timed() {
    local name=$1
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" \
        bash -o pipefail -c "$2" 2>"$work/$name.log"; then
        failed+=("$name")
        rm -f "$work/$name.time"
    fi
}
runs=(driver)
timed driver "'$driver' --algo Rivavozeze --merge '$work/driver.g.vcf.gz' ${list[*]}"
if [ -n "$other" ]; then
    runs+=(other-driver)
    timed other-driver "'$other' --algo Rivavozeze --merge '$work/other-driver.g.vcf.gz' ${list[*]}"
fi
runs+=(bcftools-naive bcftools)
timed bcftools-naive "bcftools concat --naive -Oz -o '$work/bcftools-naive.g.vcf.gz' ${list[*]}"
timed bcftools "bcftools concat -Oz -o '$work/bcftools.g.vcf.gz' ${list[*]}"

python3 - "$work" "${runs[@]}" <<'PY'
import os, sys
work, runs = sys.argv[1], sys.argv[2:]
def timing(name):
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    wall, user, sys_, peak = open(path).read().split()
    return float(wall), float(user) + float(sys_), int(peak)
base = timing("bcftools-naive")
print("%-16s %8s %8s %10s %8s" % ("run", "wall s", "cpu s", "peak MiB", "ratio"))
for name in runs:
    t = timing(name)
    if t is None:
        print("%-16s failed (%s.log)" % (name, os.path.join(work, name)))
        continue
    ratio = "%.2f" % (t[0] / base[0]) if base and base[0] > 0 else "-"
    print("%-16s %8.2f %8.2f %10.1f %8s" % (name, t[0], t[1], t[2] / 1024, ratio))
PY
for f in "${runs[@]}"; do
    [ -f "$work/$f.g.vcf.gz" ] && printf "  %s: %d records\n" "$f" "$(bcftools view -H "$work/$f.g.vcf.gz" | wc -l)"
done
if [ ${#failed[@]} -gt 0 ]; then
    keep=1
    echo "failed: ${failed[*]} (logs in $work)" >&2
    exit 1
fi
