#!/usr/bin/env bash
# Times Corsinth (small variants and SVs of the pair in one run) at N
# threads on the shared tumour/normal data set's bench pair against what it
# replaces: ZAvuzevuredo at N threads plus `delly call` on the same two BAMs.
# Prints wall and CPU seconds, cores used, peak memory and the wall-time
# ratio Corsinth / (ZAvuzevuredo + delly), then Corsinth's profile counters
# (small-variant stage: "region", "calc_region", "assemble_region",
# "pairhmm"; SV evidence and calling: "SVTrav", "BAMTrav", "SCDet",
# "RPProcess", "BRNTrav", "BRNResol1", "DCResolve", "INSTrav"), which split
# its time between the two stages.
#
#   bench/corsinth.sh [build dir, default build/release] [threads, default 8]
#                     [data dir, default: made in a scratch directory]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
data=${3:-}
bench=corsinth.sh
. bench/prologue.sh
bench_setup samtools delly
somatic_pair

pair="-r '$data/ref.fa' -i '$data/tumor.bam' -i '$data/normal.bam'"
. bench/peertimes.sh
timed Corsinth "cd '$work' && '$driver' -t $threads $pair --algo Corsinth --tumor_sample T \
    --normal_sample N --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz' cors.vcf.gz"
timed ZAvuzevuredo "cd '$work' && '$driver' -t $threads $pair --algo ZAvuzevuredo --tumor_sample T \
    --normal_sample N --dbsnp '$data/dbsnp.vcf.gz' --pon '$data/pon.vcf.gz' zavu.vcf.gz"
timed delly "delly call -g '$data/ref.fa' -o '$work/delly.bcf' '$data/tumor.bam' '$data/normal.bam' \
    >/dev/null"

echo
peer_table Corsinth Corsinth ZAvuzevuredo delly
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
def wall(name):
    path = os.path.join(work, name + ".time")
    return float(open(path).read().split()[-4]) if os.path.exists(path) else None
c, z, d = wall("Corsinth"), wall("ZAvuzevuredo"), wall("delly")
if None not in (c, z, d):
    print("Corsinth / (ZAvuzevuredo + delly) wall: %.2f" % (c / (z + d)))
PY
if [ -f "$work/cors.vcf.gz" ]; then
    echo
    grep -E "^(region|calc_region|assemble_region|pairhmm|SVTrav|BAMTrav|SCDet|RPProcess|BRNTrav|BRNResol1|DCResolve|INSTrav):" \
        "$work/Corsinth.log" || true
fi
end_failed
