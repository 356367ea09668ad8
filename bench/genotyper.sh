#!/usr/bin/env bash
# Times the Genotyper on one simulated 30x BAM against bcftools: Genotyper
# (driver -t 1, then -t THREADS ... --algo Genotyper) with --var_type snp and
# then --var_type both, and bcftools mpileup -a AD,DP | bcftools call -mv
# (mpileup runs on one thread whatever --threads says). The data (a
# repeat-rich diploid genome of the given contig lengths, 20 Mb in 8 contigs
# by default, with planted SNPs, MNPs and indels, dwgsim reads, bwa mem) comes
# from bench/germline/simulate.py; making the default size takes a few
# minutes. The table gives per run the wall and CPU seconds, the CPU use (CPU
# seconds per wall second, in cores), the peak memory, the records written
# and the wall-time ratio to bcftools (below 1 is faster).
#
# The driver's shards are 100 kb here (--traverse_param): on a genome this
# small its default 1 Mb shards would leave threads idle at the end of the
# run, which a whole genome's thousands of shards never do.
#
#   bench/genotyper.sh [build dir, default build/release]
#                      [contig lengths, default 8 x 2500000]
#                      [threads, default 8] [seed, default 20240923]
#                      [shard size, default 100000]
#                      [data directory, default a temporary one]
#
# A data directory that already holds the data set is reused as it is (made
# there otherwise, and kept); one data set per directory.
#
# A run that fails keeps its row ("failed", its log named below the table)
# and the script exits 1 after the table.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
contigs=${2:-2500000,2500000,2500000,2500000,2500000,2500000,2500000,2500000}
threads=${3:-8}
seed=${4:-20240923}
shard=${5:-100000}
data=${6:-}
driver=$build/src/main/driver
[ -x /usr/bin/time ] || { echo "genotyper.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
[ -x "$driver" ] || { echo "genotyper.sh: build $driver first (a release build)" >&2; exit 1; }
for t in samtools bcftools python3; do
    command -v "$t" >/dev/null || { echo "genotyper.sh: $t is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/genotyper-bench.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

[ -n "$data" ] || data=$work/data
python3 bench/germline/simulate.py --if-missing --seed "$seed" --contigs "$contigs" \
    --threads "$threads" "$data"
ref=$data/ref.fa
bam=$data/reads.bam
printf "data: contigs %s (%d kb), %d planted variants, %d reads\n" \
    "$(cut -f2 "$ref.fai" | paste -sd, -)" \
    "$(awk '{ n += $2 } END { print int(n / 1000) }' "$ref.fai")" \
    "$(grep -vc '^#' "$data/truth.vcf")" "$(samtools view -c -F 0x900 "$bam")"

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
for type in snp both; do
    for t in 1 "$threads"; do
        name=Genotyper-$type-t$t
        runs+=("$name")
        timed "$name" "'$driver' -t $t --traverse_param $shard -r '$ref' -i '$bam' \
            --algo Genotyper --var_type $type '$work/$name.vcf.gz'"
    done
done
runs+=(bcftools)
timed bcftools "bcftools mpileup -Ou -f '$ref' -a AD,DP '$bam' | bcftools call -mv -Oz -o '$work/bcftools.vcf.gz'"

echo
python3 - "$work" "${runs[@]}" <<'EOF'
import gzip, os, sys
work, names = sys.argv[1], sys.argv[2:]
def timing(name):
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    wall, user, sys_, kib = open(path).read().split()[-4:]
    return float(wall), float(user) + float(sys_), int(kib)
def records(name):
    with gzip.open(os.path.join(work, name + ".vcf.gz"), "rt") as f:
        return sum(1 for line in f if not line.startswith("#"))
base = timing("bcftools")
print("%-20s %8s %8s %8s %12s %8s %12s"
      % ("run", "wall s", "CPU s", "CPU use", "peak RSS MB", "records", "vs bcftools"))
for name in names:
    t = timing(name)
    if t is None:
        print("%-20s failed" % name)
        continue
    wall, cpu, kib = t
    ratio = "%.3f" % (wall / base[0]) if base and base[0] > 0 else "-"
    print("%-20s %8.2f %8.2f %8.2f %12d %8d %12s"
          % (name, wall, cpu, cpu / wall if wall > 0 else 0, kib // 1024, records(name), ratio))
EOF
if [ ${#failed[@]} -gt 0 ]; then
    keep=1
    for name in "${failed[@]}"; do echo "genotyper.sh: $name failed, see $work/$name.log" >&2; done
    exit 1
fi
