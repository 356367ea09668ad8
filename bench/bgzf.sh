#!/usr/bin/env bash
# Times BGZF compression and decompression of our bgzf_tool against bgzip on
# the same generated alignment-like text, at 1 and 8 threads, and prints
# the time ratio (ours / bgzip; below 1 is faster) and the peak memory.
#
#   bench/bgzf.sh [size in MiB, default 1024] [bgzf_tool, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${1:-1024}
tool=${2:-build/release/bench/bgzf_tool}
bgzip=$(command -v bgzip) || { echo "bgzf.sh: bgzip (package tabix) is missing" >&2; exit 1; }
[ -x "$tool" ] || { echo "bgzf.sh: build $tool first (a build without sanitizers)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bgzf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# SAM-like records from a seeded generator: read names, rising positions,
# reads cut from a random reference with a few substitutions, and quality
# strings with runs, so that deflate works about as hard as on real SAM.
python3 - "$size_mb" > "$work/input.sam" <<'EOF'
import random, sys
rng = random.Random(20240601)
target = int(sys.argv[1]) << 20
reference = "".join(rng.choice("ACGT") for _ in range(1 << 20))
quality = []
q = 30
for _ in range(1 << 20):
    q = max(2, min(40, q + rng.choice((-3, -1, 0, 0, 0, 1, 2)) if rng.random() < 0.3 else q))
    quality.append(chr(33 + q))
quality = "".join(quality)
out = sys.stdout
written = 0
position = 10000
flags = (99, 147, 83, 163, 0, 16)
lines = []
while written < target:
    position += rng.randrange(0, 30)
    start = rng.randrange(0, len(reference) - 151)
    seq = reference[start:start + 150]
    if rng.random() < 0.3:
        at = rng.randrange(150)
        seq = seq[:at] + rng.choice("ACGT") + seq[at + 1:]
    qstart = rng.randrange(0, len(quality) - 151)
    line = "HX%d:%d:%d:%d\t%d\tchr%d\t%d\t%d\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:lane%d\tNM:i:%d\n" % (
        rng.randrange(1, 9), rng.randrange(1, 3000), rng.randrange(1, 30000), rng.randrange(1, 30000),
        rng.choice(flags), 1 + position // 250000000, position, rng.choice((60, 60, 60, 0, 23)),
        position + rng.randrange(100, 400), rng.randrange(-500, 500), seq,
        quality[qstart:qstart + 150], rng.randrange(1, 5), rng.randrange(0, 3))
    lines.append(line)
    written += len(line)
    if len(lines) == 10000:
        out.write("".join(lines))
        lines = []
out.write("".join(lines))
EOF
input_bytes=$(stat -c %s "$work/input.sam")

# timed <name> <command...>: runs the command, records seconds and peak KiB.
timed() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@"
}
seconds() { cut -d' ' -f1 "$work/$1.time"; }
peak_mb() { echo $(($(cut -d' ' -f2 "$work/$1.time") / 1024)); }

printf "input: %d MiB of SAM-like text\n" $((input_bytes >> 20))
printf "%-10s %7s %10s %10s %7s %12s %12s\n" step threads "bgzip s" "ours s" ratio "bgzip MiB" "ours MiB"
for threads in 1 8; do
    # One thread: bgzip's default, and our inline compression and serial reading.
    ours_threads=$threads
    [ "$threads" -eq 1 ] && ours_threads=0
    timed bc "$bgzip" -@"$threads" -c "$work/input.sam" > "$work/bgzip.gz"
    timed oc sh -c "\"$tool\" -@$ours_threads -o \"$work/ours.gz\" \"$work/input.sam\""
    timed bd sh -c "\"$bgzip\" -d -@$threads -c \"$work/bgzip.gz\" > /dev/null"
    timed od sh -c "\"$tool\" -d -@$ours_threads \"$work/ours.gz\" > /dev/null"
    for step in c d; do
        name=$([ $step = c ] && echo compress || echo decompress)
        b=$(seconds b$step)
        o=$(seconds o$step)
        printf "%-10s %7d %10.2f %10.2f %7.2f %12d %12d\n" "$name" "$threads" "$b" "$o" \
            "$(awk -v o="$o" -v b="$b" 'BEGIN { print (b > 0 ? o / b : 0) }')" "$(peak_mb b$step)" "$(peak_mb o$step)"
    done
    # Each tool reads the other's file, and ours round-trips.
    "$bgzip" -t "$work/ours.gz"
    "$tool" -d -@"$ours_threads" "$work/bgzip.gz" | cmp -s - "$work/input.sam" ||
        { echo "bgzf.sh: bgzf_tool misread bgzip's file" >&2; exit 1; }
    "$tool" -d -@"$ours_threads" "$work/ours.gz" | cmp -s - "$work/input.sam" ||
        { echo "bgzf.sh: bgzf_tool did not round-trip" >&2; exit 1; }
done
printf "compressed size: bgzip %d MiB, ours %d MiB\n" \
    $(($(stat -c %s "$work/bgzip.gz") >> 20)) $(($(stat -c %s "$work/ours.gz") >> 20))
