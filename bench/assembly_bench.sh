#!/usr/bin/env bash
# Times a haplotype source per active region (assembly_bench) on the
# simulated probe data: every 300-base window of the 30x set, then the
# windows above 1000x of a high-depth set (4 windows with their flanks
# simulated at 600x per haplotype: about 1900x over the windows, over 1000x
# on some neighbours), and prints the median, 99th percentile and
# maximum per window and the peak memory. The data sets are generated once
# under build/bench-assembly by tests/algo/assemblyprobe/simulate_probe_data.py.
# There is no peer to compare with; remove build/bench-assembly to make the
# data again.
#
#   bench/assembly_bench.sh [source, default planted] [threads, default 1] [tool, default build/release/bench/assembly_bench]
set -euo pipefail
cd "$(dirname "$0")/.."

source=${1:-planted}
threads=${2:-1}
tool=${3:-build/release/bench/assembly_bench}
simulate=tests/algo/assemblyprobe/simulate_probe_data.py
data=build/bench-assembly
[ -x /usr/bin/time ] || { echo "assembly_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "assembly_bench.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

python3 "$simulate" --if-missing "$data/normal"
python3 "$simulate" --if-missing --depth 600 --high-depth-windows 4 "$data/highdepth"

echo "== 30x, every window"
/usr/bin/time -f "peak memory: %M KiB, %e s" \
    "$tool" --source "$source" --threads "$threads" "$data/normal"
echo "== high depth, windows above 1000x"
/usr/bin/time -f "peak memory: %M KiB, %e s" \
    "$tool" --source "$source" --threads "$threads" --min-depth 1000 "$data/highdepth"
