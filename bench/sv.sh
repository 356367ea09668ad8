#!/usr/bin/env bash
# Times the structural-variant evidence stage (TNsv) and the whole detection
# run against `delly call` on the shared tumour/normal data set's bench pair
# (tests/support/somatic/make_somatic_data.py --bench: 100x tumour and 50x
# normal, with its structural variants). TNsv writes its two evidence files
# at 1 and at N threads; the detection run (bench/sv_detect: second stage,
# read-pair clustering, resolution) reads the N-thread files at 1 and at N
# threads; delly calls SVs on the same two BAMs. Prints wall and CPU
# seconds, peak memory (from /usr/bin/time), the wall-time ratios to delly
# (targets at N threads: the evidence stage at most 0.25, the detection run
# at most 1 with no more memory than delly) and the second stage's point
# pairs weighed per second.
#
#   bench/sv.sh [build dir, default build/release] [threads, default 8]
#               [data dir, default: made in a scratch directory]
#               [shard size, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
data=${3:-}
shard=${4:-100000}
bench=sv.sh
. bench/prologue.sh
bench_setup delly samtools
[ -x "$build/bench/sv_detect" ] || { echo "$bench: build $build/bench/sv_detect first" >&2; exit 1; }
somatic_pair random

. bench/peertimes.sh
runs=()
for t in 1 "$threads"; do
    name=TNsv-t$t
    runs+=("$name")
    timed "$name" "cd '$work' && '$driver' -t $t --traverse_param $shard -r '$data/ref.fa' \
        -i '$data/tumor.bam' -i '$data/normal.bam' --algo TNsv --tumor_sample T --normal_sample N \
        --data_tmp_output $name.data.vcf.gz --mate_tmp_output $name.mat.vcf.gz $name"
done
sv_detect=$(realpath "$build/bench/sv_detect")
for t in 1 "$threads"; do
    name=detect-t$t
    runs+=("$name")
    timed "$name" "cd '$work' && '$sv_detect' TNsv-t$threads.data.vcf.gz TNsv-t$threads.mat.vcf.gz \
        $name.vcf.gz '$data/ref.fa' '$data/tumor.bam' '$data/normal.bam' $t > $name.pairs"
done
runs+=(delly)
timed delly "delly call -g '$data/ref.fa' -o '$work/delly.bcf' '$data/tumor.bam' '$data/normal.bam' >/dev/null"

echo
peer_table delly "${runs[@]}"
for t in 1 "$threads"; do
    name=detect-t$t
    [ -f "$work/$name.time" ] || continue
    python3 - "$work/$name.pairs" "$work/$name.time" "$name" <<'PY'
import sys
pairs = int(open(sys.argv[1]).read().split()[-1])
wall = float(open(sys.argv[2]).read().split()[-4])
print("%s: %d point pairs, %.3g pairs/s" % (sys.argv[3], pairs, pairs / wall if wall > 0 else 0))
PY
done
# Breakpoint recall and precision of both callers (delly after its somatic
# filter) against the data set's truth.
if [ -f "$work/detect-t$threads.vcf.gz" ] && [ -f "$work/delly.bcf" ]; then
    printf "T\ttumor\nN\tcontrol\n" > "$work/samples.tsv"
    delly filter -f somatic -s "$work/samples.tsv" -o "$work/delly.somatic.bcf" "$work/delly.bcf" >/dev/null
    echo
    python3 tests/algo/sv/sv_score.py "$data/sv_truth.tsv" "$work/detect-t$threads.vcf.gz" \
        "$work/delly.somatic.bcf"
fi
end_failed
