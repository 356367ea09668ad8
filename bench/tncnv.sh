#!/usr/bin/env bash
# Times TNcnv on the generated tumour/normal data of the tests
# (tests/algo/tncnv/tncnvdata.py): the het-site pileup of both BAMs at N
# threads against `samtools mpileup -l sites.bed` of the same BAMs (target:
# no slower), with the target count made scale times larger (default 20:
# 3,200 targets, about 1,500 hets); then the done step alone, from a tumour
# het file of about 10,000 sites (20,000 targets, no BAMs): its wall and CPU
# seconds, the seconds per sampling sweep (200 allele-fraction and 100
# copy-ratio sweeps per fit, the fits counted from the debug lines) and
# peak memory (from /usr/bin/time).
#
#   bench/tncnv.sh [build dir, default build/release] [threads, default 8]
#                  [scale, default 20] [data dir, default: made in a scratch directory]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
scale=${3:-20}
data=${4:-}
bench=tncnv.sh
. bench/prologue.sh
bench_setup samtools
pysam_python
[ -n "$data" ] || data=$work/data
$python tests/algo/tncnv/tncnvdata.py --if-missing --scale "$scale" "$data"
sites=$work/sites10k
$python tests/algo/tncnv/tncnvdata.py --no-bams --scale 125 "$sites"
printf "data: %s, %d hets; done step: %d hets\n" "$data" "$(wc -l <"$data/sites.bed")" \
    "$(($(wc -l <"$sites/t.het") - 1))"

tncnv() {  # reference dir, then driver and algo arguments
    local d=$1
    shift
    echo "'$driver' -r '$d/ref.fa' --interval '$d/targets.bed' $1 --algo TNcnv --tumor_sample T \
        --normal_sample N --tan_normal '$d/x.tn.tsv' --cnv '$d/x.seg' $2"
}

. bench/peertimes.sh
name=TNcnv-t$threads
timed "$name" "cd '$work' && $(tncnv "$data" "-t $threads -i '$data/t.bam' -i '$data/n.bam'" "$name")"
timed samtools "samtools mpileup -l '$data/sites.bed' -f '$data/ref.fa' '$data/t.bam' '$data/n.bam' >/dev/null"
echo
peer_table samtools "$name" samtools
# The whole run also fits the models; the pileup is the execute phase.
pileup=$(grep -o "^execute: 1 calls [0-9.]* user [0-9.]* sys [0-9.]* real" "$work/$name.log" | awk '{print $8}')
peer=$(awk '{print $1}' "$work/samtools.time")
awk -v p="$pileup" -v s="$peer" 'BEGIN { printf "het pileup (execute phase): %.2f s, samtools %.2f s, ratio %.3f\n", p, s, p / s }'

echo
timed done-10k "cd '$work' && $(tncnv "$sites" "" "--debug 1 --tumor_het '$sites/t.het' done10k") 2>'$work/done.err'"
# With resample_after_iterations 1 every merging iteration ends in one fit.
fits=$(grep -c "^Iteration " "$work/done.err" || true)
fits=$((fits + 1))
seconds=$(grep -o "^done: 1 calls [0-9.]* user [0-9.]* sys [0-9.]* real" "$work/done.err" | awk '{print $8}')
peer_table done-10k done-10k
awk -v s="$seconds" -v f="$fits" 'BEGIN { printf "done step: %.1f s, %d fits, %.3f s per sweep\n", s, f, s / (f * 300) }'
end_failed
