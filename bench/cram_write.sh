#!/usr/bin/env bash
# Times the driver's ReadWriter writing CRAM 3.0 and 2.1 against samtools
# view -C -@N -T ref.fa on the same BAM, at 1 and 8 threads, and prints the
# time ratio (ours / samtools; below 1 is faster), both peak memories and
# the output size ratio (ours / samtools). The seeded reference and reads
# come from bam_read's generator; the default read count runs in about a
# minute, 9 (million) gives the BAM of about 1 GB. Nothing is kept.
#
#   bench/cram_write.sh [reads in millions, default 0.5] [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-0.5}
build=${2:-build/release}
driver=$build/src/main/driver
generator=$build/bench/bam_read
samtools=$(command -v samtools) || { echo "cram_write.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "cram_write.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in "$driver" "$generator"; do
    [ -x "$t" ] || { echo "cram_write.sh: build $t first (a release build)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cram-write-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
# samtools must take the reference from -T only, never from a download.
export REF_PATH="$work/nocache/%s" REF_CACHE="$work/nocache/%s"

reads=$(awk -v m="$millions" 'BEGIN { printf "%d", m * 1000000 }')
"$generator" --fasta "$reads" 20240611 "$work/ref.fa"
"$samtools" faidx "$work/ref.fa"
"$generator" --sam "$reads" 20240611 "$work/ref.fa" |
    "$samtools" view -b -@8 --no-PG -o "$work/input.bam" -
"$samtools" index -@8 "$work/input.bam"

timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > /dev/null 2> "$work/$name.err" ||
        { cat "$work/$name.err" >&2; exit 1; }
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf "input: %d MiB of BAM, %d reads\n" $(($(stat -c %s "$work/input.bam") >> 20)) "$reads"
printf "%7s %7s %12s %10s %7s %14s %10s %10s\n" version threads "samtools s" "ours s" ratio \
    "samtools MiB" "ours MiB" "size ratio"
for version in 3.0 2.1; do
    for threads in 1 8; do
        rm -f "$work/s.cram" "$work/o.cram" "$work"/o.cram.*
        timed s "$samtools" view -C -@"$threads" --no-PG -T "$work/ref.fa" \
            --output-fmt-option version="$version" -o "$work/s.cram" "$work/input.bam"
        # Ours also writes the .crai and .bai.
        timed o "$driver" -t "$threads" --temp_dir "$work/tmp" -r "$work/ref.fa" -i "$work/input.bam" \
            --algo ReadWriter --cram_write_options version="$version" "$work/o.cram"
        printf "%7s %7d %12.2f %10.2f %7s %14d %10d %10s\n" "$version" "$threads" "$(seconds s)" \
            "$(seconds o)" "$(ratio "$(seconds o)" "$(seconds s)")" "$(peak_mb s)" "$(peak_mb o)" \
            "$(ratio "$(stat -c %s "$work/o.cram")" "$(stat -c %s "$work/s.cram")")"
    done
done
