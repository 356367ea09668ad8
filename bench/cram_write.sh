#!/usr/bin/env bash
# Times the driver's ReadWriter writing CRAM (with its .crai and .bai)
# against samtools view -C --write-index -@N -T ref.fa on the same BAM, at 1
# and 8 threads, and prints the medians of the wall time, the user CPU and
# the peak memory of both, their ratios (ours / samtools; below 1 is better)
# and the output size ratio. The two tools run alternately, runs times each
# (default 3), so a loaded machine slows both alike. The seeded reference
# and reads come from bam_read's generator; the default read count runs in
# about a minute, 9 (million) gives the BAM of about 1 GB. With a data
# directory the generated input is kept there and reused by later runs;
# otherwise nothing is kept. VERSIONS (default "3.0 2.1") and THREADS
# (default "1 8") narrow the table.
#
#   bench/cram_write.sh [reads in millions, default 0.5] [build dir, default build/release]
#                       [runs, default 3] [data directory]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-0.5}
build=${2:-build/release}
runs=${3:-3}
data=${4:-}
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
[ -n "$data" ] || data=$work
mkdir -p "$data"
input=$data/input-$reads.bam
ref=$data/ref-$reads.fa
if [ ! -s "$input.bai" ]; then
    "$generator" --fasta "$reads" 20240611 "$ref"
    "$samtools" faidx "$ref"
    "$generator" --sam "$reads" 20240611 "$ref" |
        "$samtools" view -b -@8 --no-PG -o "$input" -
    "$samtools" index -@8 "$input"
fi

# One run: wall seconds, user+system CPU seconds and peak KiB appended to
# $work/<name>.runs.
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" > /dev/null 2> "$work/$name.err" ||
        { cat "$work/$name.err" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/$name.time" >> "$work/$name.runs"
}
# Median of column k of a runs file.
median() {
    cut -d' ' -f"$2" "$work/$1.runs" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf "input: %d MiB of BAM, %d reads; medians of %d alternating runs\n" \
    $(($(stat -c %s "$input") >> 20)) "$reads" "$runs"
printf "%7s %7s %9s %9s %6s %9s %9s %6s %9s %9s %6s %6s\n" version threads "sam s" "ours s" \
    ratio "sam cpu" "ours cpu" ratio "sam MiB" "ours MiB" ratio size
for version in ${VERSIONS:-3.0 2.1}; do
    for threads in ${THREADS:-1 8}; do
        rm -f "$work/s.runs" "$work/o.runs"
        for ((run = 0; run < runs; run++)); do
            for who in $([ $((run % 2)) = 0 ] && echo "s o" || echo "o s"); do
                rm -f "$work/s.cram" "$work"/s.cram.* "$work/o.cram" "$work"/o.cram.*
                if [ "$who" = s ]; then
                    timed s "$samtools" view -C -@"$threads" --no-PG -T "$ref" --write-index \
                        --output-fmt-option version="$version" -o "$work/s.cram" "$input"
                    size_s=$(stat -c %s "$work/s.cram")
                else
                    timed o "$driver" -t "$threads" --temp_dir "$work/tmp" -r "$ref" -i "$input" \
                        --algo ReadWriter --cram_write_options version="$version" "$work/o.cram"
                    size_o=$(stat -c %s "$work/o.cram")
                fi
            done
        done
        printf "%7s %7d %9.2f %9.2f %6s %9.2f %9.2f %6s %9.0f %9.0f %6s %6s\n" "$version" "$threads" \
            "$(median s 1)" "$(median o 1)" "$(ratio "$(median o 1)" "$(median s 1)")" \
            "$(median s 2)" "$(median o 2)" "$(ratio "$(median o 2)" "$(median s 2)")" \
            "$(ratio "$(median s 3)" 1024)" "$(ratio "$(median o 3)" 1024)" \
            "$(ratio "$(median o 3)" "$(median s 3)")" "$(ratio "$size_o" "$size_s")"
    done
done
