#!/usr/bin/env bash
# Times duplicate marking on one generated BAM: the driver's LocusCollector
# then Zorar, against samtools (collate, fixmate -m, sort, markdup: the whole
# chain markdup needs, each step and the sum) and sambamba markdup, all at
# the same thread count. Prints each command's wall time and peak memory
# (from /usr/bin/time -v), and each peer's time ratio to ours (above 1: we
# are faster), and the reads each marked. The input comes from the test
# generator tests/algo/dedup/dupdata.py (about 15% duplicate pairs; the
# default of 3.3 M original pairs gives about 1 GB of BAM) and is not kept.
# samtools' intermediate files are uncompressed, its final output compressed
# and indexed, as ours and sambamba's.
#
#   bench/dedup_bench.sh [original pairs, default 3300000] [build dir, default build/release]
#                        [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-3300000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
generator=tests/algo/dedup/dupdata.py
[ -x "$driver" ] || { echo "dedup_bench.sh: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "dedup_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in samtools python3; do
    command -v "$t" >/dev/null || { echo "dedup_bench.sh: $t is missing" >&2; exit 1; }
done
sambamba=$(command -v sambamba || true)
[ -n "$sambamba" ] || echo "dedup_bench.sh: sambamba is missing (scripts/setup installs it); left out" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/dedup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "dedup_bench: generating $pairs original pairs"
python3 "$generator" --pairs "$pairs" --threads "$threads" "$work/data"
in=$work/data/dups.bam
ref=$work/data/ref.fa
echo "input: $(du -m "$in" | cut -f1) MB, $(samtools view -c -@"$threads" "$in") records"

bench=dedup_bench.sh
# shellcheck source=bench/timing.sh
. bench/timing.sh

echo "dedup_bench: ours"
timed locuscollector "$driver" -t "$threads" -r "$ref" -i "$in" --algo LocusCollector "$work/score.txt.gz"
timed zorar "$driver" -t "$threads" -r "$ref" -i "$in" --algo Zorar --score_info "$work/score.txt.gz" \
    --metrics "$work/ours.metrics" "$work/ours.bam"
ours=$(sum "${wall[locuscollector]}" "${wall[zorar]}")
ours_rss=$(max "${rss[locuscollector]}" "${rss[zorar]}")
rm -f "$work/score.txt.gz"*

echo "dedup_bench: samtools"
timed collate samtools collate -@"$threads" -u -o "$work/collated.bam" "$in" "$work/collate"
timed fixmate samtools fixmate -@"$threads" -m -u "$work/collated.bam" "$work/fixmate.bam"
rm -f "$work/collated.bam"
timed sort samtools sort -@"$threads" -u -T "$work/sort" -o "$work/sorted.bam" "$work/fixmate.bam"
rm -f "$work/fixmate.bam"
timed markdup samtools markdup -@"$threads" --write-index "$work/sorted.bam" "$work/samtools.bam"
rm -f "$work/sorted.bam"
st=0 st_rss=0
for step in collate fixmate sort markdup; do
    st=$(sum "$st" "${wall[$step]}")
    st_rss=$(max "$st_rss" "${rss[$step]}")
done

if [ -n "$sambamba" ]; then
    echo "dedup_bench: sambamba"
    timed sambamba "$sambamba" markdup -t "$threads" --tmpdir="$work" "$in" "$work/sambamba.bam"
fi

marked() { samtools view -c -@"$threads" -f 0x400 -F 0x900 "$1"; }
ratio() { awk -v a="$1" -v b="$ours" 'BEGIN { printf "%.2f", a / b }'; }
echo
printf "%-28s %9s %8s %9s %14s\n" command "wall(s)" "ratio" "peak(MB)" "marked primary"
printf "%-28s %9s %8s %9s %14s\n" "driver LocusCollector" "${wall[locuscollector]}" "" "${rss[locuscollector]}" ""
printf "%-28s %9s %8s %9s %14s\n" "driver Zorar" "${wall[zorar]}" "" "${rss[zorar]}" ""
printf "%-28s %9s %8s %9s %14s\n" "ours (sum)" "$ours" "1.00" "$ours_rss" "$(marked "$work/ours.bam")"
for step in collate fixmate sort markdup; do
    printf "%-28s %9s %8s %9s %14s\n" "samtools $step" "${wall[$step]}" "" "${rss[$step]}" ""
done
printf "%-28s %9s %8s %9s %14s\n" "samtools chain (sum)" "$st" "$(ratio "$st")" "$st_rss" \
    "$(marked "$work/samtools.bam")"
if [ -n "$sambamba" ]; then
    printf "%-28s %9s %8s %9s %14s\n" "sambamba markdup" "${wall[sambamba]}" "$(ratio "${wall[sambamba]}")" \
        "${rss[sambamba]}" "$(marked "$work/sambamba.bam")"
fi
echo "(ratio: the peer's wall time over ours; above 1, ours is faster. Threads: $threads.)"
