#!/usr/bin/env bash
# Times ContaminationAssessment against `samtools mpileup -l sites.bed` on
# the same BAM: the generated mixtures of the tests
# (tests/algo/contamination/contaminationdata.py) with contigs made scale
# times longer (default 10: 1 Mb, 1.2 million reads of 100 bases, a SNP site
# every 25 bases). ContaminationAssessment (type SAMPLE, with the base
# report) runs at 1 and at N threads; samtools piles up the population
# sites once, its output thrown away. Prints wall and CPU seconds, peak
# memory (from /usr/bin/time) and the wall-time ratios against samtools
# (target: at most 2 at 1 thread).
#
#   bench/contamination.sh [build dir, default build/release] [threads, default 8]
#                          [scale, default 10] [data dir, default: made in a scratch directory]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
scale=${3:-10}
data=${4:-}
bench=contamination.sh
. bench/prologue.sh
bench_setup samtools
pysam_python
[ -n "$data" ] || data=$work/data
$python tests/algo/contamination/contaminationdata.py --if-missing --scale "$scale" "$data"
printf "data: %s, %d reads, %d sites\n" "$data" "$(samtools view -c "$data/mix.bam")" \
    "$(wc -l <"$data/sites.bed")"

. bench/peertimes.sh
runs=()
for t in 1 "$threads"; do
    name=Contamination-t$t
    runs+=("$name")
    timed "$name" "cd '$work' && '$driver' -t $t -r '$data/ref.fa' -i '$data/mix.bam' \
        --algo ContaminationAssessment --type SAMPLE --pop_vcf '$data/pop.vcf.gz' \
        --genotype_vcf '$data/geno.vcf.gz' --base_report $name.report.txt $name.txt"
done
runs+=(samtools)
timed samtools "samtools mpileup -l '$data/sites.bed' -f '$data/ref.fa' '$data/mix.bam' >/dev/null"

echo
peer_table samtools "${runs[@]}"
end_failed
