#!/usr/bin/env bash
# Times ZAvuzevuredo (tumour and normal, with dbSNP and the panel of normals)
# at N threads on the shared tumour/normal data set's bench pair
# (tests/support/somatic/make_somatic_data.py --bench: 100x tumour and 50x
# normal over 400 windows of a 2 Mb genome) against Rivavozeze at N threads
# on the tumour BAM and against single-threaded `freebayes
# --pooled-continuous` on both BAMs. Prints wall and CPU seconds, the cores
# used (CPU / wall), peak memory (from /usr/bin/time), the wall-time ratios
# (targets: at most 1.5 against Rivavozeze, at most 0.5 against freebayes)
# and ZAvuzevuredo's recall table (score_somatic.py). Shards of 100 kb by
# default. Then the run's main profile counters ("assemble_region",
# "pairhmm", "calc_region", "realign", "region"), which show where time goes.
#
#   bench/zavuzevuredo.sh [build dir, default build/release] [threads, default 8]
#                  [data dir, default: made in a scratch directory]
#                  [shard size, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
data=${3:-}
shard=${4:-100000}
bench=zavuzevuredo.sh
. bench/prologue.sh
bench_setup samtools bcftools freebayes
somatic_pair

. bench/peertimes.sh
timed ZAvuzevuredo "cd '$work' && '$driver' -t $threads --traverse_param $shard -r '$data/ref.fa' \
    -i '$data/tumor.bam' -i '$data/normal.bam' --algo ZAvuzevuredo --tumor_sample T --normal_sample N \
    --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz' zavu.vcf.gz"
timed Rivavozeze "cd '$work' && '$driver' -t $threads --traverse_param $shard -r '$data/ref.fa' \
    -i '$data/tumor.bam' --algo Rivavozeze riva.vcf.gz"
timed freebayes "freebayes --pooled-continuous -f '$data/ref.fa' '$data/tumor.bam' '$data/normal.bam' \
    > '$work/freebayes.vcf'"

echo
peer_table -i ZAvuzevuredo ZAvuzevuredo Rivavozeze freebayes
if [ -f "$work/zavu.vcf.gz" ]; then
    echo
    grep -E "^(assemble_region|pairhmm|calc_region|realign|region|call_region):" \
        "$work/ZAvuzevuredo.log" || true
    echo
    python3 tests/support/somatic/score_somatic.py "$work/zavu.vcf.gz" "$data" --types snps || true
    python3 tests/support/somatic/score_somatic.py "$work/zavu.vcf.gz" "$data" --types indels || true
fi
end_failed
