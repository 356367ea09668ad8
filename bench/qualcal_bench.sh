#!/usr/bin/env bash
# Times QualCal on one generated 30x BAM with known sites (the test generator
# tests/algo/qcal/qcaldata.py, three read groups) at 1 and at N threads:
# prints wall time, reads per second, the speedup and peak memory (from
# /usr/bin/time -v), and checks that both runs wrote the same table. The
# input is not kept. Shards are cut at 100 kb (--traverse_param): with the
# default 1 Mb a bench genome of a few Mb has too few shards to keep 8
# walkers busy, where a whole genome has thousands.
#
#   bench/qualcal_bench.sh [genome kb, default 2000] [build dir, default build/release]
#                          [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

kb=${1:-2000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
[ -x "$driver" ] || { echo "qualcal_bench.sh: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "qualcal_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
command -v samtools >/dev/null || { echo "qualcal_bench.sh: samtools is missing" >&2; exit 1; }
python=
for p in python3 /usr/bin/python3; do
    if [ -z "$python" ] && "$p" -c 'import pysam' 2>/dev/null; then python=$p; fi
done
[ -n "$python" ] || { echo "qualcal_bench.sh: python3 with pysam is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qualcal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "qualcal_bench: generating ${kb} kb at 30x"
"$python" tests/algo/qcal/qcaldata.py "$work/data" "$kb" 30
reads=$(samtools view -c "$work/data/reads.bam")
echo "input: $(du -m "$work/data/reads.bam" | cut -f1) MB, $reads records, 3 read groups"

# run <threads>: sets secs and mem (MiB) of one QualCal run.
run() {
    /usr/bin/time -v -o "$work/time$1" "$driver" -t "$1" --traverse_param 100000 -r "$work/data/ref.fa" \
        -i "$work/data/reads.bam" --algo QualCal -k "$work/data/known.vcf.gz" \
        "$work/table$1.txt" >"$work/log$1" 2>&1
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
                      for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time$1")
    mem=$(awk -F': ' '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$work/time$1")
}

run 1
secs1=$secs mem1=$mem
run "$threads"
secsN=$secs memN=$mem
cmp -s "$work/table1.txt" "$work/table$threads.txt" || { echo "qualcal_bench.sh: tables differ" >&2; exit 1; }
awk -v r="$reads" -v s1="$secs1" -v sn="$secsN" -v m1="$mem1" -v mn="$memN" -v t="$threads" 'BEGIN {
    printf "QualCal -t 1:  %8.2f s  %10.0f reads/s  peak %s MiB\n", s1, r / s1, m1
    printf "QualCal -t %d:  %8.2f s  %10.0f reads/s  peak %s MiB\n", t, sn, r / sn, mn
    printf "speedup: %.2fx (goal >= 6x at 8 threads)\n", s1 / sn
    printf "memory: %.1f MiB per added thread per read group (2 counted read-group keys)\n", (mn - m1) / (t - 1) / 2
}'
