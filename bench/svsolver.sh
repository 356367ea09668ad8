#!/usr/bin/env bash
# Times SVSolver on a synthetic call set of single breakends (default 50,000:
# pairs with reverse-complement BNDHAP items spread over 20 contigs, one
# record in ten without a mate) at 1 and at N threads. Prints wall and CPU
# seconds, peak memory, breakends per second and the speed-up of N threads
# over 1 (target: at least 5x at 8 threads).
#
#   bench/svsolver.sh [build dir, default build/release] [threads, default 8]
#                     [breakends, default 50000]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
threads=${2:-8}
count=${3:-50000}
bench=svsolver.sh
. bench/prologue.sh
bench_setup bgzip tabix samtools

python3 - "$work" "$count" <<'PY'
import random, sys
work, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(50000)
contigs, length = ["chr%d" % k for k in range(1, 21)], 1_000_000
recs = []
def bases(n):
    return "".join(rnd.choice("ACGT") for _ in range(n))
while len(recs) < count:
    # Short enough for the overlap to reach the mate's seed window.
    hap = bases(rnd.randint(30, 50))
    ins = bases(rnd.randint(0, 10))
    a = (rnd.choice(contigs), rnd.randint(1, length), "A%s." % ins, hap)
    recs.append(a)
    if rnd.random() < 0.9 and len(recs) < count:
        # The mate, orientation 0: its haplotype is its item, the reverse
        # complement of the first one's.
        recs.append((rnd.choice(contigs), rnd.randint(1, length), ".C", hap + ins))
recs.sort(key=lambda r: (contigs.index(r[0]), r[1]))
with open(work + "/in.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, length))
    f.write('##INFO=<ID=BNDHAP,Number=.,Type=String,Description="haplotype">\n')
    f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="ad">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n")
    for c, p, alt, item in recs:
        ref = "C" if alt[0] == "." else "A"
        f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\tBNDHAP=%s\tAD\t0,5\n" % (c, p, ref, alt, item))
line = "N" * 100 + "\n"
with open(work + "/ref.fa", "w") as f:
    for c in contigs:
        f.write(">%s\n" % c + line * (length // 100))
PY
samtools faidx "$work/ref.fa"
bgzip -f "$work/in.vcf"
tabix -p vcf "$work/in.vcf.gz"

. bench/peertimes.sh
runs=()
for t in 1 "$threads"; do
    name=SVSolver-t$t
    runs+=("$name")
    timed "$name" "'$driver' -t $t -r '$work/ref.fa' --algo SVSolver --vcf '$work/in.vcf.gz' \
        '$work/$name.vcf.gz'"
done
echo
peer_table -i "SVSolver-t1" "${runs[@]}"
end_failed
cmp <(zcat "$work/SVSolver-t1.vcf.gz") <(zcat "$work/SVSolver-t$threads.vcf.gz") ||
    { echo "$bench: 1 and $threads threads differ" >&2; keep=1; exit 1; }
joined=$(zcat "$work/SVSolver-t1.vcf.gz" | grep -vc '^#' | tr -d '\n')
paired=$(zcat "$work/SVSolver-t1.vcf.gz" | grep -v '^#' | grep -c 'BNDOVL' || true)
for t in 1 "$threads"; do
    read -r wall _ < "$work/SVSolver-t$t.time"
    python3 -c "import sys; print('t=%s: %d breakends, %.0f breakends/s' % (sys.argv[1], $count, $count / max(float(sys.argv[2]), 1e-9)))" "$t" "$wall"
done
echo "records $joined, joined $paired"
# The phases: load and save are serial, only the pair search runs on the pool.
for t in 1 "$threads"; do
    grep -E '^svsolver_(load|solve|save):' "$work/SVSolver-t$t.log" | sed "s/^/t=$t /"
done
# Compares runs of different builds on the same input: the records only.
echo "records md5 $(zcat "$work/SVSolver-t1.vcf.gz" | grep -v '^##' | md5sum | cut -d' ' -f1)"
