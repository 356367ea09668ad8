#!/usr/bin/env bash
# Smith-Waterman fill throughput, scalar against the vectorised kernels, on
# 300 x 300 problems, single-threaded (cells per second per core), and the
# anchored aligner on a sorted batch of 64 haplotypes, rows reused or not.
#
#   bench/smithwaterman.sh [pairs [repetitions [smithwaterman_bench, default build/release]]]
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-200}
repetitions=${2:-20}
tool=${3:-build/release/bench/smithwaterman_bench}
[ -x "$tool" ] || { echo "smithwaterman.sh: build $tool first (a release build)" >&2; exit 1; }
"$tool" "$pairs" "$repetitions"
