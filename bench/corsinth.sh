#!/usr/bin/env bash
# Times Corsinth (small variants and SVs of the pair in one run) at N
# threads on the shared tumour/normal data set's bench pairs (the genomes of
# bench/zavuzevuredo.sh: random and repeats) against what it replaces:
# ZAvuzevuredo at N threads plus `delly call` on the same two BAMs; and
# against ZAvuzevuredo plus its own SV stage (Corsinth --disable_detector
# snv_indel), which it should stay within 1.2x of. Per genome prints wall
# and CPU seconds, cores used, peak memory, both ratios, the work figures of
# bench/somatic_figures.py (regions, haplotypes, pair-HMM cells, stage
# seconds), Corsinth's SV profile counters ("SVTrav", "BAMTrav", "SCDet",
# "RPProcess", "BRNTrav", "BRNResol1", "DCResolve", "INSTrav") and the
# recall tables of Corsinth and ZAvuzevuredo.
#
#   bench/corsinth.sh [build dir, default build/release] [threads, default 8]
#                     [data dir, one data set per genome in it, default: made
#                      in a scratch directory] [genome..., default: random repeats]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
root=${3:-}
genomes=("${@:4}")
[ ${#genomes[@]} -gt 0 ] || genomes=(random repeats)
bench=corsinth.sh
. bench/prologue.sh
bench_setup samtools bcftools delly
. bench/peertimes.sh
[ -n "$root" ] || root=$scratch

for genome in "${genomes[@]}"; do
    work=$scratch/$genome
    mkdir -p "$work"
    data=$root/$genome
    echo "== genome $genome"
    somatic_pair "$genome"
    run="cd '$work' && '$driver' -t $threads -r '$data/ref.fa' -i '$data/tumor.bam' -i '$data/normal.bam'"
    sides="--tumor_sample T --normal_sample N --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz'"
    timed Corsinth "$run --algo Corsinth $sides cors.vcf.gz"
    timed CorsinthSV "$run --algo Corsinth $sides --disable_detector snv_indel corssv.vcf.gz"
    timed ZAvuzevuredo "$run --algo ZAvuzevuredo $sides zavu.vcf.gz"
    timed delly "delly call -g '$data/ref.fa' -o '$work/delly.bcf' '$data/tumor.bam' \
        '$data/normal.bam' >/dev/null"

    echo
    peer_table Corsinth Corsinth CorsinthSV ZAvuzevuredo delly
    echo
    python3 bench/somatic_figures.py "$work" "$data" Corsinth:cors.vcf.gz ZAvuzevuredo:zavu.vcf.gz \
        --ratio "Corsinth / (ZAvuzevuredo + delly)=Corsinth/ZAvuzevuredo+delly" \
        --ratio "Corsinth / (ZAvuzevuredo + SV stage) (at most 1.2)=Corsinth/ZAvuzevuredo+CorsinthSV" \
        || true
    if [ -f "$work/cors.vcf.gz" ]; then
        echo
        grep -E "^(SVTrav|BAMTrav|SCDet|RPProcess|BRNTrav|BRNResol1|DCResolve|INSTrav):" \
            "$work/Corsinth.log" || true
    fi
    echo
done
work=$scratch
end_failed
