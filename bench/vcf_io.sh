#!/usr/bin/env bash
# Times writing and reading VCF against bcftools on the same records:
#   write: vcf_io write (records formatted, BGZF-compressed, .tbi built) vs
#          bcftools view -Oz from the same records as BCF (no index)
#   read:  vcf_io read (every record through the record cache, printed) vs
#          bcftools view -H
# Prints seconds, the ratio (ours / bcftools; below 1 is faster) and peak
# memory, and checks that both read the same number of records.
#
#   bench/vcf_io.sh [records, default 10000000] [tool, default build/release/bench/vcf_io]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-10000000}
tool=${2:-build/release/bench/vcf_io}
bcftools=$(command -v bcftools) || { echo "vcf_io.sh: bcftools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "vcf_io.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "vcf_io.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vcf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

timed() {  # timed <name> <command...>: stdout to $work/<name>.out, seconds and peak KiB kept
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > "$work/$name.out"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }
row() {  # row <label> <ours> <theirs>
    printf "%-6s %10.2f %10.2f %7.2f %10d %12d\n" "$1" "$(seconds "$2")" "$(seconds "$3")" \
        "$(awk -v o="$(seconds "$2")" -v s="$(seconds "$3")" 'BEGIN { print (s > 0 ? o / s : 0) }')" \
        "$(peak_mb "$2")" "$(peak_mb "$3")"
}

timed ow "$tool" write "$records" "$work/ours.vcf.gz"
"$bcftools" view -Ob -o "$work/input.bcf" "$work/ours.vcf.gz"
timed bw "$bcftools" view -Oz -o "$work/theirs.vcf.gz" "$work/input.bcf"
timed or "$tool" read "$work/ours.vcf.gz"
timed br "$bcftools" view -H "$work/ours.vcf.gz"

ours=$(wc -l < "$work/or.out")
theirs=$(wc -l < "$work/br.out")
[ "$ours" -eq "$records" ] && [ "$theirs" -eq "$records" ] ||
    { echo "vcf_io.sh: records read: ours $ours, bcftools $theirs, written $records" >&2; exit 1; }

printf "%d records, %d MiB compressed\n" "$records" $(($(stat -c %s "$work/ours.vcf.gz") >> 20))
printf "%-6s %10s %10s %7s %10s %12s\n" "" "ours s" "bcftools s" ratio "ours MiB" "bcftools MiB"
row write ow bw
row read or br
