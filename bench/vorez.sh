#!/usr/bin/env bash
# Times VOrez against samtools mpileup on the shared tumour/normal data set's
# bench pair (tests/support/somatic/make_somatic_data.py --bench: 100x tumour
# and 50x normal over 400 windows of a 2 Mb genome). VOrez (VCF, call-stats
# table and both depth tracks, with dbSNP and the panel of normals) runs at 1
# and at N threads; `samtools mpileup -B -Q 5` reads both BAMs once, its
# output thrown away. Prints wall and CPU seconds, peak memory (from
# /usr/bin/time) and the wall-time ratios VOrez / samtools (targets: at most
# 1.5 at 1 thread, at most 0.3 at N threads). Shards of 100 kb by default:
# the default 1 Mb would cut the 2 Mb genome into three shards, three
# threads' worth of work.
#
#   bench/vorez.sh [build dir, default build/release] [threads, default 8]
#                  [data dir, default: made in a scratch directory]
#                  [shard size, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
data=${3:-}
shard=${4:-100000}
bench=vorez.sh
. bench/prologue.sh
bench_setup samtools
somatic_pair random

. bench/peertimes.sh
runs=()
for t in 1 "$threads"; do
    name=VOrez-t$t
    runs+=("$name")
    timed "$name" "cd '$work' && '$driver' -t $t --traverse_param $shard -r '$data/ref.fa' -i '$data/tumor.bam' \
        -i '$data/normal.bam' --algo VOrez --tumor_sample T --normal_sample N \
        --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz' --call_stats_out $name.cs.txt \
        --tumor_depth_out $name.t.wig --normal_depth_out $name.n.wig $name.vcf.gz"
done
runs+=(samtools)
timed samtools "samtools mpileup -B -Q 5 -f '$data/ref.fa' '$data/tumor.bam' '$data/normal.bam' >/dev/null"

echo
peer_table samtools "${runs[@]}"
end_failed
