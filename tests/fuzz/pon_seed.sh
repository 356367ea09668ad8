#!/usr/bin/env bash
# Makes the seed of the pon entry point: a panel of normals the driver
# writes from a small coverage file (12 targets on two contigs, 6 normals of
# varied depth), without reads.
#
#   tests/fuzz/pon_seed.sh <driver> <output .h5>
set -euo pipefail
driver=$1
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pon-seed.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
    for c in chr1 chr2; do
        printf '>%s\n' "$c"
        for _ in $(seq 1 120); do printf 'ACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGT\n'; done
    done
} >"$work/ref.fa"
awk 'BEGIN { OFS = "\t"; off = 0 }
     /^>/ { if (name) print name, len, start, 60, 61; name = substr($0, 2); len = 0; start = off + length($0) + 1; off = start; next }
     { len += length($0); off += length($0) + 1 }
     END { print name, len, start, 60, 61 }' "$work/ref.fa" >"$work/ref.fa.fai"
{
    printf '##fileFormat  = tsv\n##title= Read counts per target and sample\n'
    printf 'contig\tstart\tstop\tname\tN1\tN2\tN3\tN4\tN5\tN6\n'
    for c in chr1 chr2; do
        for i in 0 1 2 3 4 5; do
            start=$((500 + 1000 * i))
            printf '%s\t%d\t%d\t%s_t%d' "$c" "$start" "$((start + 200))" "$c" "$i"
            for j in 1 2 3 4 5 6; do printf '\t%d' $(((40 + 7 * ((i * 5 + j * 3) % 9)) * (2 + j) / 2)); done
            printf '\n'
        done
    done
} >"$work/cov.tsv"
awk 'NR > 3 { print $1 "\t" $2 "\t" $3 "\t" $4 }' "$work/cov.tsv" >"$work/targets.bed"
"$driver" -r "$work/ref.fa" --algo CNV --target "$work/targets.bed" --target_padding 0 \
    --coverage "$work/cov.tsv" --create_pon "$work/pon.h5" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
cp "$work/pon.h5" "$out"
