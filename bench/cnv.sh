#!/usr/bin/env bash
# Times the CNV algo on the copy-number test data set (tests/support/cnv):
# counting the reads of the ten normals and the tumour per padded target
# against "samtools bedcov -c" over the same targets, the panel build from
# the ten normals (wall time and peak memory), and one sample's calling run
# (tangent normalisation and segmentation) against DNAcopy's segment() of
# the same tangent-normalised values through Rscript (target: no slower).
#
#   bench/cnv.sh [build dir, default build/release] [threads, default 8] [data dir]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
data=${3:-}
driver=$build/src/main/driver
bench=cnv.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
command -v samtools >/dev/null || { echo "$bench: samtools is missing" >&2; exit 1; }
Rscript -e 'suppressMessages(library(DNAcopy))' 2>/dev/null ||
    { echo "$bench: Rscript with DNAcopy is missing (scripts/setup installs r-bioc-dnacopy)" >&2; exit 1; }
driver=$(realpath "$driver")
python=python3
python3 -c "import pysam" 2>/dev/null || python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/cnv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$data" ] || data=$work/data
$python tests/support/cnv/make_cnv_data.py --if-missing "$data"
# shellcheck source=bench/timing.sh
. bench/timing.sh

inputs=()
bams=()
for s in normal1 normal2 normal3 normal4 normal5 normal6 normal7 normal8 normal9 normal10 tumor; do
    inputs+=(-i "$data/$s.bam")
    bams+=("$data/$s.bam")
done
normals=("${inputs[@]:0:20}")

timed CNV-count bash -c "'$driver' -t $threads -r '$data/ref.fa' ${inputs[*]} --algo CNV --target '$data/targets.bed' \
    --create_coverage '$work/cov.tsv'"
timed bedcov bash -c "samtools bedcov -c -G 0x404 '$data/padded.bed' ${bams[*]} >'$work/bedcov.tsv'"
timed CNV-pon bash -c "'$driver' -t $threads -r '$data/ref.fa' ${normals[*]} --algo CNV --target '$data/targets.bed' \
    --create_pon '$work/pon.h5'"
timed CNV-call bash -c "'$driver' -t $threads -r '$data/ref.fa' -i '$data/tumor.bam' --algo CNV \
    --target '$data/targets.bed' --pon '$work/pon.h5' '$work/tumor.seg'"
cat >"$work/seg.R" <<'R'
suppressMessages(library(DNAcopy))
d <- read.delim(commandArgs(TRUE)[1])
set.seed(25)
cna <- smooth.CNA(CNA(d[[5]], d$contig, d$start, data.type = "logratio", presorted = TRUE))
s <- segment(cna, alpha = 0.01, nperm = 10000, min.width = 2, kmax = 25, nmin = 200, eta = 0.05,
             trim = 0.025, verbose = 0)
R
timed DNAcopy bash -c "Rscript '$work/seg.R' '$work/tumor.seg.tn.tsv'"

printf "\n%-10s %10s %10s\n" run wall_s peak_MB
for r in CNV-count bedcov CNV-pon CNV-call DNAcopy; do
    printf "%-10s %10s %10s\n" "$r" "${wall[$r]}" "${rss[$r]}"
done
awk -v a="${wall[CNV-count]}" -v b="${wall[bedcov]}" -v c="${wall[CNV-call]}" -v d="${wall[DNAcopy]}" 'BEGIN {
    printf "counting / bedcov: %.2f\ncalling run / DNAcopy segment(): %.2f\n", a / b, c / d }'
