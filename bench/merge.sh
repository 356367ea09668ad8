#!/usr/bin/env bash
# Times the merge of large partial VCF files as sharded runs write them:
# driver --algo DAROdovov --merge (which reads every partial once, checking
# each record as it copies it) against bcftools concat --naive of the same
# files (compressed blocks copied as they are, nothing checked: the floor of
# any merge; bcftools' record-by-record concat does not read the partials'
# "#FGQB" edge lines). With a second build directory, that build writes its
# own partial files the same way and its driver merges them too, for a
# before-and-after of two builds.
#
# bench/darodovov/make_gvcfs.py writes one single-sample gVCF over a random
# genome of the given length; sharded DAROdovov runs (--emit_mode all, a
# record at every position) over PARTS equal stretches write the partial
# files. The table gives per merge the wall and CPU seconds, the peak memory
# and the wall-time ratio to bcftools concat --naive; the record counts
# below it show that every merge kept every record.
#
#   bench/merge.sh [build dir, default build/release] [genome length, default 40000000]
#                  [parts, default 8] [threads, default 4] [other build dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
length=${2:-40000000}
parts=${3:-8}
threads=${4:-4}
other=${5:-}
bench=merge.sh
# shellcheck source=bench/prologue.sh
. bench/prologue.sh
bench_setup bcftools bgzip tabix python3
if [ -n "$other" ]; then
    [ -x "$other/src/main/driver" ] || { echo "$bench: no driver in $other" >&2; exit 1; }
    other=$(realpath "$other/src/main/driver")
fi

data=$work/data
python3 bench/darodovov/make_gvcfs.py "$data" 1 --length "$length" --jobs "$threads"
# The stretches of the genome in order, cut into equal parts.
mapfile -t stretches < <(python3 - "$data/ref.fa.fai" "$parts" <<'PY'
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

# partials <driver> <prefix>: the sharded runs' partial files, listed in
# $list.
partials() {
    list=()
    local k
    for k in "${!stretches[@]}"; do
        "$1" -t "$threads" -r "$data/ref.fa" --shard "${stretches[$k]}" --algo DAROdovov \
            --emit_mode all -v "$data/sample_1.g.vcf.gz" "$work/$2$k.vcf.gz" 2>"$work/$2$k.log"
        list+=("$work/$2$k.vcf.gz")
    done
}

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
partials "$driver" part
printf "data: %d partial VCFs over %d Mb, %d MB compressed\n" "$parts" $((length / 1000000)) \
    "$(du -cm "${list[@]}" | tail -1 | cut -f1)"
timed driver "'$driver' --algo DAROdovov --merge '$work/driver.vcf.gz' ${list[*]}"
timed bcftools-naive "bcftools concat --naive -Oz -o '$work/bcftools-naive.vcf.gz' ${list[*]}"
if [ -n "$other" ]; then
    partials "$other" otherpart
    runs+=(other-driver)
    timed other-driver "'$other' --algo DAROdovov --merge '$work/other-driver.vcf.gz' ${list[*]}"
fi
runs+=(bcftools-naive)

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
for f in driver other-driver; do
    [ -f "$work/$f.vcf.gz" ] && printf "  %s: %d records\n" "$f" "$(bcftools view -H "$work/$f.vcf.gz" | wc -l)"
done
if [ ${#failed[@]} -gt 0 ]; then
    keep=1
    echo "failed: ${failed[*]} (logs in $work)" >&2
    exit 1
fi
