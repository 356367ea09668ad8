#!/usr/bin/env bash
# Base alignment quality reads per second, single-threaded, on reads of 100
# to 150 bases with errors and small indels, against htslib's probaln_glocal
# when the bench build found htslib; then peak memory of our run alone.
#
#   bench/baq_bench.sh [reads [repetitions [baq_bench, default build/release]]]
set -euo pipefail
cd "$(dirname "$0")/.."

reads=${1:-20000}
repetitions=${2:-5}
tool=${3:-build/release/bench/baq_bench}
[ -x "$tool" ] || { echo "baq_bench.sh: build $tool first (a release build)" >&2; exit 1; }
/usr/bin/time -f "peak memory %M KiB" "$tool" "$reads" "$repetitions"
