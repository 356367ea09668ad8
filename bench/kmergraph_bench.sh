#!/usr/bin/env bash
# Times the k-mer store and whole k-mer graph builds (kmergraph_bench) on
# generated regions of 100 reads of 150 bases over a 300-base reference at
# k 10, 25 and 35 and prints its tables and the peak memory. There is no peer
# to compare with.
#
#   bench/kmergraph_bench.sh [regions, default 2000] [tool, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

regions=${1:-2000}
tool=${2:-build/release/bench/kmergraph_bench}
[ -x /usr/bin/time ] || { echo "kmergraph_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "kmergraph_bench.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

/usr/bin/time -f "peak memory: %M KiB, %e s" "$tool" "$regions"
