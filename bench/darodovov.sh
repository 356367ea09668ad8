#!/usr/bin/env bash
# Times joint genotyping of synthetic gVCF cohorts: DAROdovov (driver -t 1
# and -t THREADS ... --algo DAROdovov) against bcftools merge --gvcf ref.fa
# of the same inputs (which merges without genotyping). For each cohort size
# N, bench/darodovov/make_gvcfs.py writes N single-sample gVCFs (reference
# blocks and variant records with PL/AD/DP/GQ/MIN_DP, variant sites shared
# across samples, bgzipped and tabix-indexed) over a random genome of the
# given length into a temporary directory. The table gives per run the wall
# and CPU seconds, the CPU use (CPU seconds per wall second, in cores), the
# peak memory and the wall-time ratio to bcftools merge of the same inputs
# (below 1 is faster).
#
#   bench/darodovov.sh [build dir, default build/release]
#                      [cohort sizes, default 20,200] [genome length, default 3000000]
#                      [threads, default 8] [seed, default 20241104]
#
# A run that fails keeps its row ("failed", its log named below the table)
# and the script exits 1 after the table.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
sizes=${2:-20,200}
length=${3:-3000000}
threads=${4:-8}
seed=${5:-20241104}
driver=$build/src/main/driver
[ -x /usr/bin/time ] || { echo "darodovov.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$driver" ] || { echo "darodovov.sh: build $driver first (a release build)" >&2; exit 1; }
for t in bcftools bgzip tabix samtools python3; do
    command -v "$t" >/dev/null || { echo "darodovov.sh: $t is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/darodovov-bench.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

# timed <name> <command>: runs the command under bash with /usr/bin/time;
# <name>.time holds "wall user sys peakKiB", <name>.log its standard error.
failed=()
timed() {
    local name=$1
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" \
        bash -o pipefail -c "$2" 2>"$work/$name.log"; then
        failed+=("$name")
        rm -f "$work/$name.time"
    fi
}

runs=()
for n in ${sizes//,/ }; do
    data=$work/n$n
    python3 bench/darodovov/make_gvcfs.py "$data" "$n" --length "$length" --seed "$seed" \
        --jobs "$threads"
    printf "data: %d gVCFs over %d kb, %d MB compressed, seed %d\n" "$n" $((length / 1000)) \
        "$(du -cm "$data"/sample_*.g.vcf.gz | tail -1 | cut -f1)" "$seed"
    ls "$data"/sample_*.g.vcf.gz | sort -V > "$data/inputs.txt"
    for t in 1 "$threads"; do
        timed "DAROdovov-t$t-n$n" "'$driver' -t $t -r '$data/ref.fa' --algo DAROdovov \
            '$work/dar-t$t-n$n.vcf.gz' - < '$data/inputs.txt'"
        runs+=("DAROdovov-t$t-n$n")
    done
    timed "bcftools-n$n" "bcftools merge --gvcf '$data/ref.fa' -l '$data/inputs.txt' \
        -Oz -o '$work/bcftools-n$n.vcf.gz'"
    runs+=("bcftools-n$n")
    # Sites written, as a check that the runs did their work.
    for f in "$work/dar-t$threads-n$n.vcf.gz" "$work/bcftools-n$n.vcf.gz"; do
        [ -f "$f" ] && printf "  %s: %d records\n" "$(basename "$f")" "$(bcftools view -H "$f" | wc -l)"
    done
    rm -rf "$data"
done

echo
python3 - "$work" "${runs[@]}" <<'PY'
import os, sys
work, runs = sys.argv[1], sys.argv[2:]
def timing(name):
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    wall, user, sys_, kib = open(path).read().split()[-4:]
    return float(wall), float(user) + float(sys_), int(kib)
print("%-20s %8s %8s %8s %12s %12s" % ("run", "wall s", "CPU s", "CPU use", "peak RSS MB",
                                        "vs bcftools"))
for name in runs:
    t = timing(name)
    if t is None:
        print("%-20s failed" % name)
        continue
    wall, cpu, kib = t
    base = timing("bcftools-" + name.split("-")[-1])
    ratio = "%.2f" % (wall / base[0]) if base and base[0] > 0 else "-"
    print("%-20s %8.2f %8.2f %8.2f %12d %12s"
          % (name, wall, cpu, cpu / wall if wall > 0 else 0, kib // 1024, ratio))
PY
if [ ${#failed[@]} -gt 0 ]; then
    keep=1
    for name in "${failed[@]}"; do echo "darodovov.sh: $name failed, see $work/$name.log" >&2; done
    exit 1
fi
