#!/usr/bin/env bash
# Times sequence-graph simplification and the best-path search
# (graphsimplify_bench) on the sequence graphs of generated regions (100 reads
# of 150 bases over a 300-base reference, half of them carrying a SNP and a
# deletion) at k 10, 25 and 35, and prints its table and the peak memory.
# There is no peer to compare with.
#
#   bench/graphsimplify_bench.sh [regions, default 2000] [tool, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

regions=${1:-2000}
tool=${2:-build/release/bench/graphsimplify_bench}
[ -x /usr/bin/time ] || { echo "graphsimplify_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "graphsimplify_bench.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

/usr/bin/time -f "peak memory: %M KiB, %e s" "$tool" "$regions"
