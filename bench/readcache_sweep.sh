#!/usr/bin/env bash
# Times a sweep of a ~30x BAM through the read cache in 1000-base windows
# (readcache_sweep) against samtools view -c -F 0x704 on the same file, checks
# that both count the same reads, and prints the time ratio (ours / samtools;
# below 1 is faster) and the peak memory. The BAM is generated (seeded, one
# contig, 150-base reads over a random genome) with samtools and indexed; it is not kept.
#
#   bench/readcache_sweep.sh [contig length in Mb, default 20] [tool, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

megabases=${1:-20}
tool=${2:-build/release/bench/readcache_sweep}
samtools=$(command -v samtools) || { echo "readcache_sweep.sh: samtools is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "readcache_sweep.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "readcache_sweep.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/readcache-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

length=$((megabases * 1000000))
reads=$((length / 150 * 30))  # 30x of 150-base reads
awk -v L="$length" -v N="$reads" 'BEGIN {
    srand(20241212);
    printf "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:g1\tSM:s1\n", L;
    # Reads copy a random genome, so that reads at one place share bases as
    # in real data; qualities come from a pool of random strings.
    b = "ACGT";
    for (c = 0; c * 1000 < L + 1000; c++) {
        chunk = "";
        for (j = 0; j < 1000; j++) chunk = chunk substr(b, int(rand() * 4) + 1, 1);
        genome[c] = chunk;
    }
    for (k = 0; k < 64; k++) {
        q = "";
        for (i = 0; i < 150; i++) q = q sprintf("%c", 53 + int(rand() * 21));
        quals[k] = q;
    }
    pos = 1;
    for (i = 0; i < N; i++) {
        pos += int(rand() * 2 * L / N + 0.5);
        if (pos > L - 150) pos = L - 150;
        flag = (rand() < 0.5 ? 0 : 16) + (rand() < 0.02 ? 1024 : 0);
        printf "r%d\t%d\tchr1\t%d\t60\t150M\t*\t0\t0\t%s\t%s\tRG:Z:g1\n", i, flag, pos,
            substr(genome[int(pos / 1000)] genome[int(pos / 1000) + 1], pos % 1000 + 1, 150),
            quals[int(rand() * 64)];
    }
}' | "$samtools" view -b -@8 --no-PG -o "$work/input.bam" -
"$samtools" index -@8 "$work/input.bam"

timed() {  # timed <name> <command...>: output, seconds and peak KiB kept
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > "$work/$name.out"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }

timed s "$samtools" view -c -F 0x704 "$work/input.bam"
timed o "$tool" "$work/input.bam"
cmp -s "$work/s.out" "$work/o.out" ||
    { echo "readcache_sweep.sh: counts differ: samtools $(cat "$work/s.out"), ours $(cat "$work/o.out")" >&2; exit 1; }
s=$(seconds s)
o=$(seconds o)
printf "input: %d MiB of BAM, %d reads, 30x over %d Mb\n" $(($(stat -c %s "$work/input.bam") >> 20)) "$reads" "$megabases"
printf "%12s %10s %7s %14s %10s\n" "samtools s" "ours s" ratio "samtools MiB" "ours MiB"
printf "%12.2f %10.2f %7.2f %14d %10d\n" "$s" "$o" \
    "$(awk -v o="$o" -v s="$s" 'BEGIN { print (s > 0 ? o / s : 0) }')" "$(peak_mb s)" "$(peak_mb o)"
