#!/usr/bin/env bash
# Times a full read of a BAM, every record decoded, by our bam_read against
# samtools view -c -@N on the same file, at 1 and 8 threads, and prints the
# time ratio (ours / samtools; below 1 is faster) and the peak memory. The
# BAM (about 1 GB with the default read count) is made from bam_read's
# seeded SAM generator with samtools and indexed; it is not kept.
#
#   bench/bam_read.sh [reads in millions, default 9] [bam_read, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
tool=${2:-build/release/bench/bam_read}
samtools=$(command -v samtools) || { echo "bam_read.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bam_read.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "bam_read.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bam-read-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

reads=$((millions * 1000000))
"$tool" --sam "$reads" 20240611 | "$samtools" view -b -@8 --no-PG -o "$work/input.bam" -
"$samtools" index -@8 "$work/input.bam"

# timed <name> <command...>: runs the command, keeps its output, seconds
# and peak KiB.
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > "$work/$name.out"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }

printf "input: %d MiB of BAM, %d reads\n" $(($(stat -c %s "$work/input.bam") >> 20)) "$reads"
printf "%7s %12s %10s %7s %14s %10s\n" threads "samtools s" "ours s" ratio "samtools MiB" "ours MiB"
for threads in 1 8; do
    timed s "$samtools" view -c -@"$threads" "$work/input.bam"
    timed o "$tool" -@"$threads" "$work/input.bam"
    cmp -s "$work/s.out" "$work/o.out" ||
        { echo "bam_read.sh: counts differ: samtools $(cat "$work/s.out"), ours $(cat "$work/o.out")" >&2; exit 1; }
    s=$(seconds s)
    o=$(seconds o)
    printf "%7d %12.2f %10.2f %7.2f %14d %10d\n" "$threads" "$s" "$o" \
        "$(awk -v o="$o" -v s="$s" 'BEGIN { print (s > 0 ? o / s : 0) }')" "$(peak_mb s)" "$(peak_mb o)"
done
