#!/usr/bin/env bash
# Times the k-mer path graph (kmerpathgraph_bench): conversion from the k-mer
# graph at k 10, refinement up to the read length and path enumeration on
# generated regions of 100 reads of 150 bases over a 300-base reference, and
# prints its table and the peak memory. There is no peer to compare with.
#
#   bench/kmerpathgraph_bench.sh [regions, default 2000] [tool, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

regions=${1:-2000}
tool=${2:-build/release/bench/kmerpathgraph_bench}
[ -x /usr/bin/time ] || { echo "kmerpathgraph_bench.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "kmerpathgraph_bench.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

/usr/bin/time -f "peak memory: %M KiB, %e s" "$tool" "$regions"
