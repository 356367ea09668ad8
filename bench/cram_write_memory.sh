#!/usr/bin/env bash
# Peak memory of writing CRAM in small containers, for two lengths of the
# same data: the driver's ReadWriter with --cram_write_options
# reads_per_slice=100,slices_per_container=1 beside samtools view -C with
# the same slices (seqs_per_slice=100,slices_per_container=1), both at the
# same thread count. A writer whose memory is bounded by the containers in
# flight holds about as much for the long input as for the short one; one
# that keeps something of every container written grows with the length,
# which the last lines give per thousand containers. The seeded reference
# and reads come from bam_read's generator (of eight contigs, the reads
# spread over them): "long" is the reads of its first contig, "short" those
# of the contig's first eighth. With a second build directory its driver
# runs too, for a before-and-after of two builds.
#
#   bench/cram_write_memory.sh [reads in millions, default 4] [build dir, default build/release]
#                              [threads, default 4] [other build dir]
set -euo pipefail
cd "$(dirname "$0")/.."

millions=${1:-4}
build=${2:-build/release}
threads=${3:-4}
other=${4:-}
bench=cram_write_memory.sh
# shellcheck source=bench/prologue.sh
. bench/prologue.sh
# shellcheck source=bench/peertimes.sh
. bench/peertimes.sh
bench_setup samtools gzip
generator=$build/bench/bam_read
[ -x "$generator" ] || { echo "$bench: build $generator first (a release build)" >&2; exit 1; }
drivers=(ours)
declare -A driverOf=([ours]=$driver)
if [ -n "$other" ]; then
    [ -x "$other/src/main/driver" ] || { echo "$bench: no driver in $other" >&2; exit 1; }
    drivers+=(other)
    driverOf[other]=$(realpath "$other/src/main/driver")
fi
# samtools must take the reference from -T only, never from a download.
export REF_PATH="$work/nocache/%s" REF_CACHE="$work/nocache/%s"

reads=$(awk -v m="$millions" 'BEGIN { printf "%d", m * 1000000 }')
ref=$work/ref.fa
"$generator" --fasta "$reads" 20240611 "$ref"
samtools faidx "$ref"
"$generator" --sam "$reads" 20240611 "$ref" | samtools view -b -@8 --no-PG -o "$work/all.bam" -
samtools index "$work/all.bam"
contig=$(cut -f 2 "$ref.fai" | head -1)
samtools view -b --no-PG -o "$work/long.bam" "$work/all.bam" chr1
samtools view -b --no-PG -o "$work/short.bam" "$work/all.bam" "chr1:1-$((contig / 8))"
for length in short long; do samtools index "$work/$length.bam"; done

mkdir "$work/tmp"
names=()
for length in short long; do
    in=$work/$length.bam
    timed "samtools-$length" "samtools view -C -@$threads --no-PG -T $ref \
        -O cram,seqs_per_slice=100,slices_per_container=1 -o $work/samtools-$length.cram $in"
    names+=("samtools-$length")
    for who in "${drivers[@]}"; do
        timed "$who-$length" "${driverOf[$who]} -t $threads --temp_dir $work/tmp -r $ref -i $in \
            --algo ReadWriter --cram_write_options reads_per_slice=100,slices_per_container=1 \
            $work/$who-$length.cram"
        names+=("$who-$length")
    done
done
end_failed

printf "input: chr1 of %d bases: short %d reads (its first eighth), long %d; %d threads\n" "$contig" \
    "$(samtools view -c "$work/short.bam")" "$(samtools view -c "$work/long.bam")" "$threads"
peer_table samtools-long "${names[@]}"
# Growth from short to long: peak MB per thousand containers written more
# (one slice a container: a .crai line each).
containers() { gzip -dc "$work/$1.cram.crai" | wc -l; }
for who in "${drivers[@]}"; do
    awk -v who="$who" -v s="$(containers "$who-short")" -v l="$(containers "$who-long")" \
        -v ms="$(cut -d' ' -f4 "$work/$who-short.time")" -v ml="$(cut -d' ' -f4 "$work/$who-long.time")" \
        'BEGIN { printf "%s: %d then %d containers, peak %+.1f MB, %.2f MB per 1000 containers\n",
                 who, s, l, (ml - ms) / 1024, (l > s ? (ml - ms) / 1024 / ((l - s) / 1000) : 0) }'
done
