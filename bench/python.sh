#!/usr/bin/env bash
# Times the scripted algo ("Python") on one generated BAM: the coverage test
# script (tests/algo/python/scripts/coverage.py: the depth of every step,
# written as samtools depth -a prints it) at 1 and at N threads against
# samtools depth -a (target: ours at N threads no slower), and checks that
# all three outputs are the same. Script code runs under one lock: the
# Python formatting of one line per base is a cost per genome base that
# threads do not share out; a script that keeps only a sum of the depths
# per contig shows what the fetching and counting cost. Then the cost of the Read objects: a script that
# reads the name and flags of every read against one that only fetches them,
# at 1 thread, as microseconds per read (wall time, and the time the script
# measured in its steps). Prints wall time, peak memory (from
# /usr/bin/time -v) and the ratios. The input comes from the
# duplicate-marking generator tests/algo/dedup/dupdata.py over a 27 Mb
# genome (the default of 3.3 M original pairs gives about 1 GB of BAM) and
# is not kept.
#
#   bench/python.sh [original pairs, default 3300000] [build dir, default build/release]
#                   [threads, default 8]
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-3300000}
build=${2:-build/release}
threads=${3:-8}
driver=$build/src/main/driver
generator=tests/algo/dedup/dupdata.py
coverage=tests/algo/python/scripts/coverage.py
bench=python.sh
[ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in samtools python3; do
    command -v "$t" >/dev/null || { echo "$bench: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/python-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
. bench/timing.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf "%-38s %9s %14s %9s\n" "$@"; }

echo "$bench: generating $pairs original pairs"
python3 "$generator" --pairs "$pairs" --scale 30 --threads "$threads" "$work/data"
in=$work/data/dups.bam
ref=$work/data/ref.fa
echo "input: $(du -m "$in" | cut -f1) MB, $(samtools view -c -@"$threads" "$in") records"

# Reads each placed read once (in the step holding its start): only
# counting them, or also reading name and flags. Writes the count and the
# seconds spent in step.
cat >"$work/fields.py" <<'PY'
import time


class Algo:
    def __init__(self, context, out, touch):
        self.out = out
        self.touch = touch == "touch"
        self.reads = 0
        self.seconds = 0.0

    def open(self):
        pass

    def engine(self, context):
        return Engine(context, self.touch)

    def accumulate(self, shard):
        self.reads += shard[0]
        self.seconds += shard[1]

    def close(self):
        with open(self.out, "w") as f:
            f.write("%d %.6f\n" % (self.reads, self.seconds))


class Engine:
    def __init__(self, context, touch):
        self.context = context
        self.touch = touch

    def start(self):
        self.reads = 0
        self.seconds = 0.0

    def step(self, start, end):
        began = time.perf_counter()
        n = 0
        if self.touch:
            for r in self.context.fetch_reads(start, end, 0):
                if r.start >= start:
                    r.name
                    r.flags
                    n += 1
        else:
            for r in self.context.fetch_reads(start, end, 0):
                if r.start >= start:
                    n += 1
        self.reads += n
        self.seconds += time.perf_counter() - began

    def stop(self):
        return (self.reads, self.seconds)
PY

# The same counting with only a sum per contig kept: what the module's
# fetches and counts cost without the per-base formatting.
cat >"$work/depthsum.py" <<'PY'
class Algo:
    def __init__(self, context, out):
        self.out = out
        self.sums = {}

    def open(self):
        pass

    def engine(self, context):
        return Engine(context)

    def accumulate(self, shard):
        self.sums[shard[0]] = self.sums.get(shard[0], 0) + shard[1]

    def close(self):
        with open(self.out, "w") as f:
            f.writelines("%s\t%d\n" % item for item in self.sums.items())


class Engine:
    def __init__(self, context):
        self.context = context

    def start(self):
        self.sum = 0

    def step(self, start, end):
        self.sum += sum(self.context.coverage(start, end, self.context.fetch_reads(start, end)))

    def stop(self):
        return (self.context.fragment[0], self.sum)
PY

echo "$bench: coverage at 1 and $threads threads, samtools depth -a"
timed cov1 "$driver" -t 1 -r "$ref" -i "$in" --algo Python "$coverage" Algo "$work/cov1.txt"
timed "cov$threads" "$driver" -t "$threads" -r "$ref" -i "$in" --algo Python "$coverage" Algo "$work/covN.txt"
timed depth sh -c "samtools depth -a '$in' >'$work/depth.txt'"
for f in cov1 covN; do
    cmp -s "$work/$f.txt" "$work/depth.txt" || { echo "$bench: $f.txt differs from samtools depth -a" >&2; exit 1; }
done
timed sum1 "$driver" -t 1 -r "$ref" -i "$in" --algo Python "$work/depthsum.py" Algo "$work/sum1.txt"
timed "sum$threads" "$driver" -t "$threads" -r "$ref" -i "$in" --algo Python "$work/depthsum.py" Algo "$work/sumN.txt"
awk -F'\t' '{ s[$1] += $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END { for (i = 1; i <= n; i++) printf "%s\t%d\n", order[i], s[order[i]] }' "$work/depth.txt" >"$work/sums.txt"
for f in sum1 sumN; do
    cmp -s "$work/$f.txt" "$work/sums.txt" || { echo "$bench: $f.txt differs from samtools depth -a's sums" >&2; exit 1; }
done
rm -f "$work"/cov1.txt "$work"/covN.txt "$work"/depth.txt

echo "$bench: reading name and flags of every read, 1 thread"
timed fetch "$driver" -t 1 -r "$ref" -i "$in" --algo Python "$work/fields.py" Algo "$work/fetch.txt" fetch
timed touch "$driver" -t 1 -r "$ref" -i "$in" --algo Python "$work/fields.py" Algo "$work/touch.txt" touch
read -r reads touch_s <"$work/touch.txt"
read -r fetch_reads fetch_s <"$work/fetch.txt"
[ "$reads" = "$fetch_reads" ] || { echo "$bench: the two scripts read different counts" >&2; exit 1; }

echo
row command "wall(s)" "ratio" "peak(MB)"
row "coverage.py, 1 thread" "${wall[cov1]}" "$(ratio "${wall[depth]}" "${wall[cov1]}")" "${rss[cov1]}"
row "coverage.py, $threads threads" "${wall[cov$threads]}" "$(ratio "${wall[depth]}" "${wall[cov$threads]}")" \
    "${rss[cov$threads]}"
row "samtools depth -a" "${wall[depth]}" "1.00" "${rss[depth]}"
row "depth sums only, 1 thread" "${wall[sum1]}" "$(ratio "${wall[depth]}" "${wall[sum1]}")" "${rss[sum1]}"
row "depth sums only, $threads threads" "${wall[sum$threads]}" "$(ratio "${wall[depth]}" "${wall[sum$threads]}")" \
    "${rss[sum$threads]}"
echo "(ratio: samtools' wall time over ours; target at $threads threads: at least 1)"
echo
per_read() { awk -v t="$1" -v n="$reads" 'BEGIN { printf "%.3f", t * 1e6 / n }'; }
row "script fetching $reads reads" "${wall[fetch]}" "$(per_read "${wall[fetch]}") us/read" "${rss[fetch]}"
row "script reading name and flags" "${wall[touch]}" "$(per_read "${wall[touch]}") us/read" "${rss[touch]}"
echo "time in step per read: $(per_read "$fetch_s") us fetching, $(per_read "$touch_s") us with name and" \
    "flags: $(per_read "$(awk -v a="$touch_s" -v b="$fetch_s" 'BEGIN { print a - b }')") us for the two attributes"
