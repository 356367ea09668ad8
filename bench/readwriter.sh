#!/usr/bin/env bash
# Times the driver's ReadWriter job against samtools on the same input at 1,
# 2 and 8 threads: one input (driver --algo ReadWriter against samtools view
# -b --write-index), two inputs (against samtools merge --write-index), and a
# sparse genome: a few hundred reads under a header of the human contigs
# (about 3.1 Gb), where a run's fixed cost per shard shows, at the default
# shard size ("sparse") and at 100 kb shards ("sparse100k"). Each command
# runs several times; the table gives the median time, the time ratio (ours
# / samtools; below 1 is faster) and the largest peak memory. The dense
# input (about 1 GB of BAM with the default read count) comes from
# bam_read's seeded SAM generator through samtools and is not kept; the
# two-input case splits the same number of reads over two files.
#
#   bench/readwriter.sh [reads in millions, default 9] [build dir, default build/release]
#                       [runs, default 3]
#
# With PIN=1 in the environment a command of N threads runs on processors 0
# to N-1 (taskset), so that both sides get the same processors.
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-9}
build=${2:-build/release}
runs=${3:-3}
driver=$build/src/main/driver
generator=$build/bench/bam_read
samtools=$(command -v samtools) || { echo "readwriter.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "readwriter.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in "$driver" "$generator"; do
    [ -x "$t" ] || { echo "readwriter.sh: build $t first (a release build)" >&2; exit 1; }
done
if [ "${PIN:-0}" = 1 ]; then
    command -v taskset >/dev/null || { echo "readwriter.sh: taskset is missing" >&2; exit 1; }
fi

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

# 233 reads of 100 bases spread evenly over the contigs of a GRCh38-like
# header.
sparse_sam() {
    awk 'BEGIN {
        n = split("chr1 248956422 chr2 242193529 chr3 198295559 chr4 190214555 " \
                  "chr5 181538259 chr6 170805979 chr7 159345973 chr8 145138636 " \
                  "chr9 138394717 chr10 133797422 chr11 135086622 chr12 133275309 " \
                  "chr13 114364328 chr14 107043718 chr15 101991189 chr16 90338345 " \
                  "chr17 83257441 chr18 80373285 chr19 58617616 chr20 64444167 " \
                  "chr21 46709983 chr22 50818468 chrX 156040895 chrY 57227415 " \
                  "chrM 16569", a, " ")
        contigs = n / 2
        print "@HD\tVN:1.6\tSO:coordinate"
        for (c = 1; c <= contigs; c++) print "@SQ\tSN:" a[2 * c - 1] "\tLN:" a[2 * c]
        print "@RG\tID:rg1\tSM:sample"
        srand(7)
        for (i = 0; i < 100; i++) {
            seq = seq substr("ACGT", int(rand() * 4) + 1, 1)
            qual = qual "F"
        }
        total = 233
        k = 0
        for (c = 1; c <= contigs; c++) {
            m = int(total / contigs) + (c <= total % contigs ? 1 : 0)
            for (r = 0; r < m; r++) {
                pos = 1 + int((a[2 * c] - 200) * (r + 0.5) / m)
                printf "s%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n", k++, a[2 * c - 1],
                    pos, seq, qual
            }
        }
    }'
}
sparse_sam | "$samtools" view -b --no-PG -o "$work/sparse.bam" -
"$samtools" index "$work/sparse.bam"

# timed <name> <threads> <command...>: runs the command $runs times, keeps
# the median seconds and the largest peak KiB.
timed() {
    local name=$1 threads=$2
    shift 2
    local pin=()
    [ "${PIN:-0}" = 1 ] && pin=(taskset -c "0-$((threads - 1))")
    : > "$work/$name.all"
    for ((r = 0; r < runs; ++r)); do
        rm -f "$work/$name".bam*
        /usr/bin/time -f "%e %M" -o "$work/$name.one" "${pin[@]}" "$@"
        cat "$work/$name.one" >> "$work/$name.all"
    done
    sort -n -k1,1 "$work/$name.all" | awk -v n="$runs" -v peak="$(sort -n -k2,2 "$work/$name.all" |
        tail -1 | cut -d' ' -f2)" 'NR == int((n + 1) / 2) { print $1, peak }' > "$work/$name.time"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }
# Same records per contig, a complete file and an index that works.
same_counts() {
    "$samtools" quickcheck "$2" || { echo "readwriter.sh: $2 fails quickcheck" >&2; exit 1; }
    [ "$("$samtools" idxstats "$1")" = "$("$samtools" idxstats "$2")" ] ||
        { echo "readwriter.sh: $2 holds other records than $1" >&2; exit 1; }
}

printf "input: %d MiB of BAM, %d reads; two inputs of %d reads each; sparse: %d reads\n" \
    $(($(stat -c %s "$work/input.bam") >> 20)) "$reads" $((reads / 2)) \
    "$("$samtools" view -c "$work/sparse.bam")"
printf "median of %d runs%s\n" "$runs" "$([ "${PIN:-0}" = 1 ] && echo ", N threads on N processors")"
printf "%-10s %7s %12s %10s %7s %14s %10s\n" case threads "samtools s" "ours s" ratio \
    "samtools MiB" "ours MiB"
report() {  # report <case> <threads>
    local s o
    s=$(seconds s)
    o=$(seconds o)
    printf "%-10s %7d %12.2f %10.2f %7.2f %14d %10d\n" "$1" "$2" "$s" "$o" \
        "$(awk -v o="$o" -v s="$s" 'BEGIN { print (s > 0 ? o / s : 0) }')" "$(peak_mb s)" \
        "$(peak_mb o)"
}
# one_input <case> <threads> <input> [driver options...]
one_input() {
    local name=$1 threads=$2 input=$3
    shift 3
    timed s "$threads" "$samtools" view -b --no-PG -@"$threads" --write-index \
        -o "$work/s.bam##idx##$work/s.bam.bai" "$input"
    timed o "$threads" "$driver" -t "$threads" --temp_dir "$work/tmp" "$@" -i "$input" \
        --algo ReadWriter "$work/o.bam" 2>"$work/o.log"
    same_counts "$work/s.bam" "$work/o.bam"
    report "$name" "$threads"
}
for threads in 1 2 8; do
    one_input one "$threads" "$work/input.bam"

    timed s "$threads" "$samtools" merge --no-PG -@"$threads" --write-index \
        -o "$work/s.bam##idx##$work/s.bam.bai" "$work/half1.bam" "$work/half2.bam"
    timed o "$threads" "$driver" -t "$threads" --temp_dir "$work/tmp" -i "$work/half1.bam" \
        -i "$work/half2.bam" --algo ReadWriter "$work/o.bam" 2>"$work/o.log"
    same_counts "$work/s.bam" "$work/o.bam"
    report two "$threads"

    one_input sparse "$threads" "$work/sparse.bam"
    one_input sparse100k "$threads" "$work/sparse.bam" --traverse_param 100000/1000
done
