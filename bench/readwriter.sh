#!/usr/bin/env bash
# Times the driver's ReadWriter job against samtools on the same input at 1,
# 2 and 8 threads: one input (driver --algo ReadWriter against samtools view
# -b --write-index) and two inputs (against samtools merge --write-index).
# Prints the time ratio (ours / samtools; below 1 is faster) and the peak
# memory of each. The input (about 1 GB of BAM with the default read count)
# comes from bam_read's seeded SAM generator through samtools and is not
# kept; the two-input case splits the same number of reads over two files.
#
#   bench/readwriter.sh [reads in millions, default 9] [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
build=${2:-build/release}
driver=$build/src/main/driver
generator=$build/bench/bam_read
samtools=$(command -v samtools) || { echo "readwriter.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "readwriter.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in "$driver" "$generator"; do
    [ -x "$t" ] || { echo "readwriter.sh: build $t first (a release build)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/readwriter-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

reads=$((millions * 1000000))
make_bam() {  # make_bam <reads> <seed> <out>
    "$generator" --sam "$1" "$2" | "$samtools" view -b -@8 --no-PG -o "$3" -
    "$samtools" index -@8 "$3"
}
make_bam "$reads" 20240611 "$work/input.bam"
make_bam $((reads / 2)) 20240612 "$work/half1.bam"
make_bam $((reads / 2)) 20240613 "$work/half2.bam"

# timed <name> <command...>: runs the command, keeps seconds and peak KiB.
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }
# Same records per contig, a complete file and an index that works.
same_counts() {
    "$samtools" quickcheck "$2" || { echo "readwriter.sh: $2 fails quickcheck" >&2; exit 1; }
    [ "$("$samtools" idxstats "$1")" = "$("$samtools" idxstats "$2")" ] ||
        { echo "readwriter.sh: $2 holds other records than $1" >&2; exit 1; }
}

printf "input: %d MiB of BAM, %d reads; two inputs of %d reads each\n" \
    $(($(stat -c %s "$work/input.bam") >> 20)) "$reads" $((reads / 2))
printf "%-7s %7s %12s %10s %7s %14s %10s\n" case threads "samtools s" "ours s" ratio \
    "samtools MiB" "ours MiB"
report() {  # report <case> <threads>
    local s o
    s=$(seconds s)
    o=$(seconds o)
    printf "%-7s %7d %12.2f %10.2f %7.2f %14d %10d\n" "$1" "$2" "$s" "$o" \
        "$(awk -v o="$o" -v s="$s" 'BEGIN { print (s > 0 ? o / s : 0) }')" "$(peak_mb s)" \
        "$(peak_mb o)"
}
for threads in 1 2 8; do
    rm -f "$work"/s.bam* "$work"/o.bam*
    timed s "$samtools" view -b --no-PG -@"$threads" --write-index \
        -o "$work/s.bam##idx##$work/s.bam.bai" "$work/input.bam"
    timed o "$driver" -t "$threads" --temp_dir "$work/tmp" -i "$work/input.bam" \
        --algo ReadWriter "$work/o.bam" 2>"$work/o.log"
    same_counts "$work/s.bam" "$work/o.bam"
    report one "$threads"

    rm -f "$work"/s.bam* "$work"/o.bam*
    timed s "$samtools" merge --no-PG -@"$threads" --write-index \
        -o "$work/s.bam##idx##$work/s.bam.bai" "$work/half1.bam" "$work/half2.bam"
    timed o "$driver" -t "$threads" --temp_dir "$work/tmp" -i "$work/half1.bam" \
        -i "$work/half2.bam" --algo ReadWriter "$work/o.bam" 2>"$work/o.log"
    same_counts "$work/s.bam" "$work/o.bam"
    report two "$threads"
done
