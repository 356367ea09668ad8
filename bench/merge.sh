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
# files. The table gives per merge the wall and CPU seconds, the cores in
# use, the peak memory and the wall-time ratio to bcftools concat --naive; the record counts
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
# shellcheck source=bench/peertimes.sh
. bench/peertimes.sh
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

peer_table bcftools-naive "${runs[@]}"
for f in driver other-driver; do
    if [ -f "$work/$f.vcf.gz" ]; then
        printf "  %s: %d records\n" "$f" "$(bcftools view -H "$work/$f.vcf.gz" | wc -l)"
    fi
done
end_failed
