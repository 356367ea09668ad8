#!/usr/bin/env bash
# Nanoseconds per call of the haplotype-stage operations on a typical region
# (see bench/haplotype_bench.cpp). No peer tool runs these steps alone, so
# the numbers stand by themselves; compare them across commits.
#
#   bench/haplotype.sh [repetitions, default 2000] [tool, default build/release/bench/haplotype_bench]
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${1:-2000}
tool=${2:-build/release/bench/haplotype_bench}
[ -x "$tool" ] || { echo "haplotype.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }
"$tool" "$repetitions"
