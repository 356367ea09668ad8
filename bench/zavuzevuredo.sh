#!/usr/bin/env bash
# Times the tumour/normal callers at N threads on the shared tumour/normal
# data set's bench pairs (tests/support/somatic/make_somatic_data.py
# --bench), one genome after the other: "random" (100x tumour and 50x normal
# over 400 windows of a 2 Mb genome) and "repeats" (80x and 40x all over a
# repeat-rich 1.2 Mb genome with interspersed repeat families, tandem
# repeats and segmental duplications, reads with 0.5% errors: data no caller
# was tuned to).
#
# Per genome it runs ZAvuzevuredo (tumour and normal, with dbSNP and the
# panel of normals), Rivavozeze on the tumour BAM alone, single-threaded
# `freebayes --pooled-continuous` on both BAMs, Corsinth like ZAvuzevuredo
# and Corsinth's SV stage alone (--disable_detector snv_indel), and prints:
# wall and CPU seconds, cores used and peak memory (from /usr/bin/time); per
# driver run the regions, haplotypes per region, pair-HMM reads and cells and
# the CPU seconds of the main stages (bench/somatic_figures.py, from the
# profile counters); the ratios the callers are held to (ZAvuzevuredo's CPU
# at most 3x Rivavozeze's, its wall time at most 0.5x freebayes', Corsinth
# at most 1.2x ZAvuzevuredo plus the SV stage); and the recall table of each
# caller (score_somatic.py).
#
#   bench/zavuzevuredo.sh [build dir, default build/release] [threads, default 8]
#                  [data dir, one data set per genome in it, default: made in
#                   a scratch directory] [shard size, default 100000]
#                  [genome..., default: random repeats]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
root=${3:-}
shard=${4:-100000}
genomes=("${@:5}")
[ ${#genomes[@]} -gt 0 ] || genomes=(random repeats)
bench=zavuzevuredo.sh
. bench/prologue.sh
bench_setup samtools bcftools freebayes
. bench/peertimes.sh
[ -n "$root" ] || root=$scratch

for genome in "${genomes[@]}"; do
    work=$scratch/$genome
    mkdir -p "$work"
    data=$root/$genome
    echo "== genome $genome"
    somatic_pair "$genome"
    run="cd '$work' && '$driver' -t $threads --traverse_param $shard -r '$data/ref.fa'"
    pair="-i '$data/tumor.bam' -i '$data/normal.bam'"
    sides="--tumor_sample T --normal_sample N --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz'"
    timed ZAvuzevuredo "$run $pair --algo ZAvuzevuredo $sides zavu.vcf.gz"
    timed Rivavozeze "$run -i '$data/tumor.bam' --algo Rivavozeze riva.vcf.gz"
    timed freebayes "freebayes --pooled-continuous -f '$data/ref.fa' '$data/tumor.bam' \
        '$data/normal.bam' > '$work/freebayes.vcf'"
    timed Corsinth "$run $pair --algo Corsinth $sides cors.vcf.gz"
    timed CorsinthSV "$run $pair --algo Corsinth $sides --disable_detector snv_indel corssv.vcf.gz"

    echo
    peer_table -i ZAvuzevuredo ZAvuzevuredo Rivavozeze freebayes Corsinth CorsinthSV
    echo
    python3 bench/somatic_figures.py "$work" "$data" ZAvuzevuredo:zavu.vcf.gz \
        Rivavozeze:riva.vcf.gz freebayes:freebayes.vcf Corsinth:cors.vcf.gz \
        --ratio "ZAvuzevuredo / Rivavozeze (CPU at most 3)=ZAvuzevuredo/Rivavozeze" \
        --ratio "ZAvuzevuredo / freebayes (wall at most 0.5)=ZAvuzevuredo/freebayes" \
        --ratio "Corsinth / (ZAvuzevuredo + SV stage) (at most 1.2)=Corsinth/ZAvuzevuredo+CorsinthSV" \
        || true
    echo
done
work=$scratch
end_failed
