#!/usr/bin/env bash
# Times the decoding of every record of a CRAM 3.0 file by our bam_read
# against samtools view -@N -T ref.fa -u -o /dev/null on the same file, at 1
# and 8 threads, and prints the time ratio (ours / samtools; below 1 is
# faster) and the peak memory. The seeded reference and reads come from
# bam_read's generator (about 1 GB of BAM with the default read count);
# samtools writes and indexes the CRAM with that reference. Nothing is kept.
#
#   bench/cram_read.sh [reads in millions, default 9] [bam_read, default build/release/bench/bam_read]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
tool=${2:-build/release/bench/bam_read}
samtools=$(command -v samtools) || { echo "cram_read.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "cram_read.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "cram_read.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cram-read-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# samtools must take the reference from -T only, never from a download.
export REF_PATH="$work/nocache/%s" REF_CACHE="$work/nocache/%s"

reads=$(awk -v m="$millions" 'BEGIN { printf "%d", m * 1000000 }')
"$tool" --fasta "$reads" 20240611 "$work/ref.fa"
"$samtools" faidx "$work/ref.fa"
"$tool" --sam "$reads" 20240611 "$work/ref.fa" |
    "$samtools" view -C -@8 --no-PG -T "$work/ref.fa" --output-fmt-option version=3.0 \
        -o "$work/input.cram" -
"$samtools" index "$work/input.cram"

timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > "$work/$name.out"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }

printf "input: %d MiB of CRAM 3.0, %d reads\n" $(($(stat -c %s "$work/input.cram") >> 20)) "$reads"
printf "%7s %12s %10s %7s %14s %10s\n" threads "samtools s" "ours s" ratio "samtools MiB" "ours MiB"
for threads in 1 8; do
    timed s "$samtools" view -@"$threads" -T "$work/ref.fa" -u -o /dev/null "$work/input.cram"
    timed o "$tool" -@"$threads" -r "$work/ref.fa" "$work/input.cram"
    [ "$(cat "$work/o.out")" = "$reads" ] ||
        { echo "cram_read.sh: read $(cat "$work/o.out") records, not $reads" >&2; exit 1; }
    printf "%7d %12.2f %10.2f %7.2f %14d %10d\n" "$threads" "$(seconds s)" "$(seconds o)" \
        "$(awk -v a="$(seconds o)" -v b="$(seconds s)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
        "$(peak_mb s)" "$(peak_mb o)"
done
