#!/usr/bin/env bash
# Times the two read-rewriting pre-processing algos at 1 and N threads:
# Realigner on a generated 30x DNA BAM (tests/algo/realign/realigndata.py:
# repeats with planted indels, dwgsim pairs, bwa mem) against the driver's
# ReadWriter rewrite of the same input and samtools view -b; and
# RNASplitReadsAtJunction on a generated RNA BAM (the RNA test generator
# tests/algo/rnasplit/rnadata.py, minimap2 -ax splice) against samtools
# view -b. Prints wall time, peak memory (from /usr/bin/time -v), the ratios
# the goals name (Realigner within 3x of ReadWriter and RNASplitReadsAtJunction
# within 1.5x of samtools at N threads; 1 to N threads at least 5x faster),
# and checks that the 1- and N-thread outputs hold the same records. Inputs
# are not kept. Shards are cut at 100 kb (--traverse_param): with the default
# 1 Mb a bench genome of a few Mb has too few shards to keep N walkers busy.
#
#   bench/realign.sh [genome kb, default 4000] [build dir, default build/release]
#                    [threads, default 8]
#
# Both genomes have the given size; the RNA reads cover the transcripts at 30x.
set -euo pipefail
cd "$(dirname "$0")/.."

kb=${1:-4000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
bench=realign.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in samtools bcftools tabix dwgsim bwa minimap2; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done
python=
for p in python3 /usr/bin/python3; do
    if [ -z "$python" ] && "$p" -c 'import pysam' 2>/dev/null; then python=$p; fi
done
[ -n "$python" ] || { echo "$bench: python3 with pysam is missing" >&2; exit 1; }
rna_generator=tests/algo/rnasplit/rnadata.py

work=$(mktemp -d "${TMPDIR:-/tmp}/realign-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh

shards="--traverse_param 100000"
same() {  # same <a.bam> <b.bam>: the records (not the header) are equal
    cmp -s <(samtools view -@4 "$1") <(samtools view -@4 "$2") ||
        { echo "$bench: $1 and $2 differ" >&2; exit 1; }
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf "%-34s %9s %9s  %s\n" "$1" "$2" "$3" "${4:-}"; }

echo "$bench: generating ${kb} kb of DNA at 30x"
"$python" tests/algo/realign/realigndata.py --length $((kb * 1000)) --coverage 30 --threads "$threads" \
    --no-pg-tags "$work/dna"
dna=$work/dna/reads.bam
echo "DNA input: $(du -m "$dna" | cut -f1) MB, $(samtools view -c -@4 "$dna") records"

timed rw1 "$driver" -t 1 $shards -r "$work/dna/ref.fa" -i "$dna" --algo ReadWriter "$work/rw1.bam"
timed rwN "$driver" -t "$threads" $shards -r "$work/dna/ref.fa" -i "$dna" --algo ReadWriter "$work/rwN.bam"
timed stN samtools view -b -@"$threads" -o "$work/st.bam" "$dna"
timed ra1 "$driver" -t 1 $shards -r "$work/dna/ref.fa" -i "$dna" --algo Realigner "$work/ra1.bam"
timed raN "$driver" -t "$threads" $shards -r "$work/dna/ref.fa" -i "$dna" --algo Realigner "$work/raN.bam"
timed rkN "$driver" -t "$threads" $shards -r "$work/dna/ref.fa" -i "$dna" --algo Realigner \
    -k "$work/dna/truth.vcf.gz" "$work/rkN.bam"
same "$work/ra1.bam" "$work/raN.bam"
rm -f "$work"/rw1.bam "$work"/rwN.bam "$work"/st.bam "$work"/ra1.bam "$work"/raN.bam "$work"/rkN.bam

have_rna=0
if [ -f "$rna_generator" ]; then
    echo "$bench: generating ${kb} kb of RNA genes, reads at 30x"
    "$python" "$rna_generator" --genome-kb "$kb" --coverage 30 --threads "$threads" "$work/rna"
    rna=$work/rna/reads.bam
    rna_ref=$work/rna/ref.fa
    echo "RNA input: $(du -m "$rna" | cut -f1) MB, $(samtools view -c -@4 "$rna") records"
    timed rs1 "$driver" -t 1 $shards -r "$rna_ref" -i "$rna" --algo RNASplitReadsAtJunction "$work/rs1.bam"
    timed rsN "$driver" -t "$threads" $shards -r "$rna_ref" -i "$rna" --algo RNASplitReadsAtJunction \
        "$work/rsN.bam"
    timed srN samtools view -b -@"$threads" -o "$work/sr.bam" "$rna"
    same "$work/rs1.bam" "$work/rsN.bam"
    have_rna=1
else
    echo "$bench: $rna_generator is missing; RNASplitReadsAtJunction left out" >&2
fi

echo
row command "wall(s)" "peak(MB)" "ratio"
row "ReadWriter -t 1" "${wall[rw1]}" "${rss[rw1]}"
row "ReadWriter -t $threads" "${wall[rwN]}" "${rss[rwN]}"
row "samtools view -b -@$threads" "${wall[stN]}" "${rss[stN]}"
row "Realigner -t 1" "${wall[ra1]}" "${rss[ra1]}"
row "Realigner -t $threads" "${wall[raN]}" "${rss[raN]}" \
    "$(ratio "${wall[raN]}" "${wall[rwN]}")x ReadWriter (goal <= 3); $(ratio "${wall[ra1]}" "${wall[raN]}")x faster than -t 1 (goal >= 5)"
row "Realigner -t $threads -k truth" "${wall[rkN]}" "${rss[rkN]}" "$(ratio "${wall[rkN]}" "${wall[rwN]}")x ReadWriter"
if [ "$have_rna" = 1 ]; then
    row "RNASplitReadsAtJunction -t 1" "${wall[rs1]}" "${rss[rs1]}"
    row "RNASplitReadsAtJunction -t $threads" "${wall[rsN]}" "${rss[rsN]}" \
        "$(ratio "${wall[rsN]}" "${wall[srN]}")x samtools (goal <= 1.5); $(ratio "${wall[rs1]}" "${wall[rsN]}")x faster than -t 1 (goal >= 5)"
    row "samtools view -b -@$threads (RNA)" "${wall[srN]}" "${rss[srN]}"
fi
