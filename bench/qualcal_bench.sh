#!/usr/bin/env bash
# Times QualCal on one generated 30x BAM with known sites (the test generator
# tests/algo/qcal/qcaldata.py, three read groups) at 1, 2, 4 and 8 threads
# (or the given list), the counts alternating round by round: prints per
# thread count the medians of wall time and of CPU time (user + sys), reads
# per second, the speedup over 1 thread in wall time and the CPU time over
# wall time (how many cores the run kept busy: on a loaded machine the wall
# speedup says less than that), and peak memory (from /usr/bin/time -v).
# Every run must write the same table as the first. The input is not kept
# unless a data directory is given. Shards are cut at 100 kb
# (--traverse_param): with the default 1 Mb a bench genome of a few Mb has too
# few shards to keep 8 walkers busy, where a whole genome has thousands.
#
#   bench/qualcal_bench.sh [genome kb, default 8000] [build dir, default build/release]
#                          [threads, default "1 2 4 8"] [rounds, default 3]
#                          [data directory: reused when it holds reads.bam, else kept there]
set -euo pipefail
cd "$(dirname "$0")/.."

kb=${1:-8000}
build=${2:-build/release}
read -r -a threads <<<"${3:-1 2 4 8}"
rounds=${4:-3}
data=${5:-}
driver=$build/src/main/driver
[ -x "$driver" ] || { echo "qualcal_bench.sh: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "qualcal_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
command -v samtools >/dev/null || { echo "qualcal_bench.sh: samtools is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qualcal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -n "$data" ] || data=$work/data

if [ ! -f "$data/reads.bam" ]; then
    python=
    for p in python3 /usr/bin/python3; do
        if [ -z "$python" ] && "$p" -c 'import pysam' 2>/dev/null; then python=$p; fi
    done
    [ -n "$python" ] || { echo "qualcal_bench.sh: python3 with pysam is missing" >&2; exit 1; }
    echo "qualcal_bench: generating ${kb} kb at 30x"
    "$python" tests/algo/qcal/qcaldata.py "$data" "$kb" 30
fi
reads=$(samtools view -c "$data/reads.bam")
echo "input: $(du -m "$data/reads.bam" | cut -f1) MB, $reads records, 3 read groups"

# run <threads> <round>: one QualCal run; appends "wall cpu mem" to $work/t<threads>.
run() {
    /usr/bin/time -v -o "$work/time" "$driver" -t "$1" --traverse_param 100000 -r "$data/ref.fa" \
        -i "$data/reads.bam" --algo QualCal -k "$data/known.vcf.gz" \
        "$work/table.txt" >"$work/log" 2>&1 || { echo "qualcal_bench.sh: run failed:" >&2; tail -5 "$work/log" >&2; exit 1; }
    awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
                for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s}
                /User time/ {cpu += $2} /System time/ {cpu += $2}
                /Maximum resident/ {mem = $2 / 1024}
                END {printf "%.2f %.2f %.1f\n", wall, cpu, mem}' "$work/time" >>"$work/t$1"
    if [ -f "$work/first.txt" ]; then
        cmp -s "$work/first.txt" "$work/table.txt" ||
            { echo "qualcal_bench.sh: the table at -t $1 (round $2) differs from the first" >&2; exit 1; }
    else
        mv "$work/table.txt" "$work/first.txt"
    fi
}

for ((r = 1; r <= rounds; r++)); do
    for t in "${threads[@]}"; do run "$t" "$r"; done
done

median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf "%8s %9s %9s %12s %9s %9s %10s\n" threads "wall(s)" "cpu(s)" "reads/s" speedup cpu/wall "peak(MiB)"
for t in "${threads[@]}"; do
    wall=$(cut -d' ' -f1 "$work/t$t" | median)
    cpu=$(cut -d' ' -f2 "$work/t$t" | median)
    mem=$(cut -d' ' -f3 "$work/t$t" | median)
    [ "$t" = "${threads[0]}" ] && wall1=$wall
    awk -v t="$t" -v w="$wall" -v c="$cpu" -v m="$mem" -v r="$reads" -v w1="$wall1" 'BEGIN {
        printf "%8d %9.2f %9.2f %12.0f %8.2fx %9.2f %10.1f\n", t, w, c, r / w, w1 / w, c / w, m }'
done
echo "(medians of $rounds alternating rounds; goal: a speedup of at least 6x at 8 threads)"
