#!/usr/bin/env bash
# Times a BAM-to-BAM rewrite with the index by our bam_rewrite against
# samtools view -b -@N --write-index on the same file, at 1 and 8 threads,
# and prints the time ratio (ours / samtools; below 1 is faster) and the
# peak memory. With 8 threads ours runs as the read-writing algos do:
# shards of 1 Mbp read on the pool, written to temporary files and merged.
# The input (about 1 GB with the default read count) comes from bam_read's
# seeded SAM generator through samtools and is not kept.
#
#   bench/bam_rewrite.sh [reads in millions, default 9] [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
build=${2:-build/release}
tool=$build/bench/bam_rewrite
generator=$build/bench/bam_read
samtools=$(command -v samtools) || { echo "bam_rewrite.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bam_rewrite.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in "$tool" "$generator"; do
    [ -x "$t" ] || { echo "bam_rewrite.sh: build $t first (a build without sanitizers)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bam-rewrite-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

reads=$((millions * 1000000))
"$generator" --sam "$reads" 20240611 | "$samtools" view -b -@8 --no-PG -o "$work/input.bam" -
"$samtools" index -@8 "$work/input.bam"

# timed <name> <command...>: runs the command, keeps seconds and peak KiB.
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }
records() { "$samtools" view --no-PG -@8 "$1" | md5sum | cut -d' ' -f1; }

expected=$(records "$work/input.bam")
printf "input: %d MiB of BAM, %d reads\n" $(($(stat -c %s "$work/input.bam") >> 20)) "$reads"
printf "%7s %12s %10s %7s %14s %10s %14s %10s\n" threads "samtools s" "ours s" ratio \
    "samtools MiB" "ours MiB" "samtools size" "ours size"
for threads in 1 8; do
    rm -f "$work"/s.bam* "$work"/o.bam*
    timed s "$samtools" view -b --no-PG -@"$threads" --write-index \
        -o "$work/s.bam##idx##$work/s.bam.bai" "$work/input.bam"
    timed o "$tool" -@"$threads" -T "$work/tmp" "$work/input.bam" "$work/o.bam"
    "$samtools" quickcheck "$work/o.bam" || { echo "bam_rewrite.sh: our output fails quickcheck" >&2; exit 1; }
    [ "$(records "$work/o.bam")" = "$expected" ] ||
        { echo "bam_rewrite.sh: our output's records differ from the input's" >&2; exit 1; }
    [ -s "$work/o.bam.bai" ] || { echo "bam_rewrite.sh: our index is missing" >&2; exit 1; }
    s=$(seconds s)
    o=$(seconds o)
    printf "%7d %12.2f %10.2f %7.2f %14d %10d %14d %10d\n" "$threads" "$s" "$o" \
        "$(awk -v o="$o" -v s="$s" 'BEGIN { print (s > 0 ? o / s : 0) }')" "$(peak_mb s)" \
        "$(peak_mb o)" $(($(stat -c %s "$work/s.bam") >> 20)) $(($(stat -c %s "$work/o.bam") >> 20))
done
