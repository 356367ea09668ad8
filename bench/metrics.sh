#!/usr/bin/env bash
# Times the per-read metrics on one generated BAM: one driver run with
# AlignmentStat, MeanQualityByCycle, QualDistribution, GCBias (all four
# levels, duplicates also left out) and InsertSizeMetricAlgo at 1 and at N
# threads, against Picard's CollectAlignmentSummaryMetrics, MeanQualityByCycle,
# QualityScoreDistribution, CollectGcBiasMetrics and CollectInsertSizeMetrics
# one after another (their sum), and CollectMultipleMetrics running the five
# in one pass for reference. Prints each command's wall time and peak memory
# (from /usr/bin/time -v) and each peer's time ratio to ours (above 1: we are
# faster). Then the coverage metrics: HsMetricAlgo (over random targets and
# their baits), WgsMetricsAlgo and CoverageMetrics in one driver run at 1 and
# at N threads against CollectHsMetrics, CollectWgsMetrics and mosdepth (per
# base) one after another, and CoverageMetrics --omit_base_output alone
# against mosdepth -t N -n (no per-base output). Then the yield metrics:
# QualityYield, BaseDistributionByCycle and SequenceArtifactMetricsAlgo at
# context sizes 1 and 3 in one driver run at 1 and at N threads against
# Picard's CollectQualityYieldMetrics, CollectBaseDistributionByCycle and
# CollectSequencingArtifactMetrics (CONTEXT_SIZE 1 and 3) one after another.
# The input comes from the
# duplicate-marking bench generator
# tests/algo/dedup/dupdata.py over a 27 Mb genome, so that the run has as
# many shards as threads (the default of 3.3 M original pairs gives
# about 1 GB of BAM) and is not kept.
#
#   bench/metrics.sh [original pairs, default 3300000] [build dir, default build/release]
#                    [threads, default 8] [parts: a comma list of reads, coverage and
#                    yield; default reads,coverage,yield]
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-3300000}
build=${2:-build/release}
threads=${3:-8}
parts=${4:-reads,coverage,yield}
driver=$build/src/main/driver
generator=tests/algo/dedup/dupdata.py
[ -x "$driver" ] || { echo "metrics.sh: build $driver first (a release build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "metrics.sh: /usr/bin/time (package time) is missing" >&2; exit 1; }
for t in samtools python3 PicardCommandLine R bedtools mosdepth; do
    command -v "$t" >/dev/null || { echo "metrics.sh: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/metrics-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The read parts' BAM; CollectVCMetrics alone needs none.
if [[ $parts != vcm ]]; then
    echo "metrics_bench: generating $pairs original pairs"
    python3 "$generator" --pairs "$pairs" --scale 30 --threads "$threads" "$work/data"
    in=$work/data/dups.bam
    ref=$work/data/ref.fa
    echo "input: $(du -m "$in" | cut -f1) MB, $(samtools view -c -@"$threads" "$in") records"
    # Picard's GC bias wants the sequence dictionary beside the reference.
    samtools dict -o "$work/data/ref.dict" "$ref"
fi

bench=metrics.sh
# shellcheck source=bench/timing.sh
. bench/timing.sh
common=(VALIDATION_STRINGENCY=SILENT "TMP_DIR=$work")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Part vcm: CollectVCMetrics on a generated call set of about a million
# records (three samples; SNPs, simple and complex indels, multi-allelic
# SNPs, MNPs and symbolic alleles; a tenth filtered) against a dbSNP-like
# VCF holding half of the called sites and as many decoys: the driver at 1
# thread against Picard's CollectVariantCallingMetrics (target: faster at 1
# thread). Asked for by "vcm" in the parts list (the BAM is then made only
# when other parts are asked for too); the record count is the fifth
# argument (default 1000000).
if [[ $parts == *vcm* ]]; then
    for t in bcftools bgzip tabix; do
        command -v "$t" >/dev/null || { echo "metrics.sh: $t is missing (scripts/setup installs it)" >&2; exit 1; }
    done
    records=${5:-1000000}
    vcm=$work/vcm
    mkdir -p "$vcm"
    echo
    echo "metrics_bench: generating $records call-set records"
    python3 - "$vcm" "$records" <<'PY'
import os
import random
import sys

out, records = sys.argv[1], int(sys.argv[2])
rnd = random.Random(41)
contigs = [("chr1", 60_000_000), ("chr2", 50_000_000), ("chr3", 40_000_000)]
total = sum(length for _, length in contigs)
# Contents do not matter to the metrics; only the dictionary is read.
with open(os.path.join(out, "ref.fa"), "w") as fa:
    line = "ACGTTGCAAC" * 6 + "\n"
    for name, length in contigs:
        fa.write(">%s\n" % name)
        fa.write(line * (length // 60))
        if length % 60:
            fa.write(line[:length % 60] + "\n")
header = ["##fileformat=VCFv4.2"]
header += ["##contig=<ID=%s,length=%d>" % c for c in contigs]
header += ['##FILTER=<ID=LowQual,Description="Low quality">',
           '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
           '##INFO=<ID=END,Number=1,Type=Integer,Description="End">',
           '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
           '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">',
           '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">',
           '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">']
bases = "ACGT"


def alleles(r):
    ref = rnd.choice(bases)
    other = rnd.choice([b for b in bases if b != ref])
    if r < 0.80:
        return ref, other
    if r < 0.88:
        return ref, ref + "".join(rnd.choice(bases) for _ in range(rnd.randint(1, 6)))
    if r < 0.92:
        return ref + "".join(rnd.choice(bases) for _ in range(rnd.randint(1, 8))), ref
    if r < 0.95:
        return ref + "AC", ref + "," + ref + "ACAC"
    if r < 0.98:
        third = rnd.choice([b for b in bases if b not in (ref, other)])
        return ref, other + "," + third
    if r < 0.99:
        return ref + "T", other + "G"
    return ref, "<DEL>"


def sample(alts):
    g = rnd.random()
    gt = "0/0" if g < 0.35 else "0/1" if g < 0.7 else "1/1" if g < 0.9 else "./."
    if gt == "./.":
        return "./.:.:.:."
    depth = rnd.randint(5, 60)
    alt = depth // 2 if gt == "0/1" else depth if gt == "1/1" else 0
    ad = [str(depth - alt), str(alt)] + ["0"] * (alts - 1)
    return "%s:%s:%d:%d" % (gt, ",".join(ad), depth, rnd.randint(0, 99))


calls, known = [], []
positions = sorted(rnd.sample(range(total), records))
for x in positions:
    for name, length in contigs:
        if x < length:
            break
        x -= length
    pos = x + 1
    ref, alt = alleles(rnd.random())
    info = "DP=%d" % rnd.randint(10, 200)
    if alt == "<DEL>":
        info += ";END=%d" % (pos + rnd.randint(50, 500))
    f = rnd.random()
    flt = "PASS" if f < 0.85 else "LowQual" if f < 0.95 else "."
    columns = [name, str(pos), ".", ref, alt, "%.1f" % rnd.uniform(5, 500), flt, info, "GT:AD:DP:GQ"]
    columns += [sample(alt.count(",") + 1) for _ in range(3)]
    calls.append("\t".join(columns))
    if rnd.random() < 0.5:
        known.append((name, pos, ref, alt.split(",")[0]))
    if rnd.random() < 0.5:
        # A decoy near the call.
        dpos = max(1, pos + rnd.randint(-40, 40))
        dref = rnd.choice(bases)
        known.append((name, dpos, dref, rnd.choice([b for b in bases if b != dref])))
order = {name: i for i, (name, _) in enumerate(contigs)}
known.sort(key=lambda k: (order[k[0]], k[1]))
with open(os.path.join(out, "calls.vcf"), "w") as f:
    f.write("\n".join(header) + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n")
    f.write("\n".join(calls) + "\n")
with open(os.path.join(out, "dbsnp.vcf"), "w") as f:
    f.write("\n".join(header[:4]) + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for i, (name, pos, ref, alt) in enumerate(known):
        f.write("%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (name, pos, i + 1, ref, alt))
PY
    for v in calls dbsnp; do
        bgzip -f -@"$threads" "$vcm/$v.vcf"
        tabix -f -p vcf "$vcm/$v.vcf.gz"
    done
    samtools faidx "$vcm/ref.fa"
    samtools dict -o "$vcm/ref.dict" "$vcm/ref.fa"
    echo "calls: $(bcftools index -n "$vcm/calls.vcf.gz") records, dbSNP: $(bcftools index -n "$vcm/dbsnp.vcf.gz") records"

    echo "metrics_bench: CollectVCMetrics at 1 and $threads threads, then Picard"
    timed vcm1 "$driver" -t 1 -r "$vcm/ref.fa" --algo CollectVCMetrics -v "$vcm/calls.vcf.gz" \
        -d "$vcm/dbsnp.vcf.gz" "$vcm/ours1"
    timed "vcm$threads" "$driver" -t "$threads" -r "$vcm/ref.fa" --algo CollectVCMetrics -v "$vcm/calls.vcf.gz" \
        -d "$vcm/dbsnp.vcf.gz" "$vcm/ours$threads"
    timed vcm_picard PicardCommandLine CollectVariantCallingMetrics "${common[@]}" "I=$vcm/calls.vcf.gz" \
        "O=$vcm/picard" "DBSNP=$vcm/dbsnp.vcf.gz" "SEQUENCE_DICTIONARY=$vcm/ref.dict"
    # The same counts as Picard's, or the timing compares different work.
    for f in summary detail; do
        diff <(tail -n +2 "$vcm/ours1.variant_calling_${f}_metrics") \
            <(tail -n +2 "$vcm/ours$threads.variant_calling_${f}_metrics") >/dev/null ||
            { echo "$bench: CollectVCMetrics $f differs between 1 and $threads threads" >&2; exit 1; }
    done
    ours_snps=$(awk -F'\t' '$1 == "TOTAL_SNPS" { getline; print $1; exit }' "$vcm/ours1.variant_calling_summary_metrics")
    picard_snps=$(awk -F'\t' '$1 == "TOTAL_SNPS" { getline; print $1; exit }' "$vcm/picard.variant_calling_summary_metrics")
    [ "$ours_snps" = "$picard_snps" ] ||
        { echo "$bench: TOTAL_SNPS $ours_snps, Picard's $picard_snps" >&2; exit 1; }

    echo
    printf "%-34s %9s %12s %9s\n" command "wall(s)" "ratio" "peak(MB)"
    printf "%-34s %9s %12s %9s\n" "CollectVCMetrics, 1 thread" "${wall[vcm1]}" "1.00" "${rss[vcm1]}"
    printf "%-34s %9s %12s %9s\n" "CollectVCMetrics, $threads threads" "${wall[vcm$threads]}" \
        "$(ratio "${wall[vcm$threads]}" "${wall[vcm1]}")" "${rss[vcm$threads]}"
    printf "%-34s %9s %12s %9s\n" "Picard CollectVariantCalling" "${wall[vcm_picard]}" \
        "$(ratio "${wall[vcm_picard]}" "${wall[vcm1]}")" "${rss[vcm_picard]}"
    echo "(ratio: the command's wall time over ours at 1 thread; target: Picard's above 1, ours faster)"
fi

if [[ $parts == *reads* ]]; then
    ours() {
        local t=$1
        mkdir -p "$work/ours$t"
        timed "ours$t" "$driver" -t "$t" -r "$ref" -i "$in" \
            --algo AlignmentStat "$work/ours$t/aln.txt" \
            --algo MeanQualityByCycle "$work/ours$t/mqbc.txt" \
            --algo QualDistribution "$work/ours$t/qd.txt" \
            --algo GCBias --summary "$work/ours$t/gc_summary.txt" --accum_level ALL_READS,SAMPLE,LIBRARY,READ_GROUP \
            --also_ignore_duplicates "$work/ours$t/gc.txt" \
            --algo InsertSizeMetricAlgo "$work/ours$t/is.txt"
    }
    echo "metrics_bench: ours, 1 and $threads threads"
    ours 1
    ours "$threads"

    echo "metrics_bench: Picard, one tool after another"
    levels="METRIC_ACCUMULATION_LEVEL=ALL_READS METRIC_ACCUMULATION_LEVEL=SAMPLE"
    levels+=" METRIC_ACCUMULATION_LEVEL=LIBRARY METRIC_ACCUMULATION_LEVEL=READ_GROUP"
    # shellcheck disable=SC2086
    {
        timed aln PicardCommandLine CollectAlignmentSummaryMetrics "${common[@]}" "I=$in" "O=$work/p_aln.txt" "R=$ref"
        timed mqbc PicardCommandLine MeanQualityByCycle "${common[@]}" "I=$in" "O=$work/p_mqbc.txt" "CHART=$work/p_mqbc.pdf" \
            PF_READS_ONLY=true
        timed qd PicardCommandLine QualityScoreDistribution "${common[@]}" "I=$in" "O=$work/p_qd.txt" "CHART=$work/p_qd.pdf" \
            PF_READS_ONLY=true
        timed gc PicardCommandLine CollectGcBiasMetrics "${common[@]}" "I=$in" "O=$work/p_gc.txt" "S=$work/p_gc_summary.txt" \
            "CHART=$work/p_gc.pdf" "R=$ref" ALSO_IGNORE_DUPLICATES=true $levels
        timed is PicardCommandLine CollectInsertSizeMetrics "${common[@]}" "I=$in" "O=$work/p_is.txt" "H=$work/p_is.pdf"
    }
    peers=0 peers_rss=0 fastest=
    for step in aln mqbc qd gc is; do
        peers=$(sum "$peers" "${wall[$step]}")
        peers_rss=$(max "$peers_rss" "${rss[$step]}")
        if [ -z "$fastest" ] || awk -v a="${wall[$step]}" -v b="${wall[$fastest]}" 'BEGIN { exit !(a < b) }'; then
            fastest=$step
        fi
    done

    echo "metrics_bench: Picard CollectMultipleMetrics (reference)"
    timed multiple PicardCommandLine CollectMultipleMetrics "${common[@]}" "I=$in" "O=$work/p_multi" "R=$ref" PROGRAM=null \
        PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=MeanQualityByCycle PROGRAM=QualityScoreDistribution \
        PROGRAM=CollectGcBiasMetrics PROGRAM=CollectInsertSizeMetrics

    declare -A name=([aln]="Picard CollectAlignmentSummary" [mqbc]="Picard MeanQualityByCycle"
        [qd]="Picard QualityScoreDistribution" [gc]="Picard CollectGcBiasMetrics"
        [is]="Picard CollectInsertSizeMetrics")
    echo
    printf "%-34s %9s %12s %12s %9s\n" command "wall(s)" "ratio(1 t)" "ratio($threads t)" "peak(MB)"
    printf "%-34s %9s %12s %12s %9s\n" "driver, five algos, 1 thread" "${wall[ours1]}" "1.00" "" "${rss[ours1]}"
    printf "%-34s %9s %12s %12s %9s\n" "driver, five algos, $threads threads" "${wall[ours$threads]}" "" "1.00" \
        "${rss[ours$threads]}"
    for step in aln mqbc qd gc is; do
        printf "%-34s %9s %12s %12s %9s\n" "${name[$step]}" "${wall[$step]}" "$(ratio "${wall[$step]}" "${wall[ours1]}")" \
            "" "${rss[$step]}"
    done
    printf "%-34s %9s %12s %12s %9s\n" "Picard five tools (sum)" "$peers" "$(ratio "$peers" "${wall[ours1]}")" \
        "$(ratio "$peers" "${wall[ours$threads]}")" "$peers_rss"
    printf "%-34s %9s %12s %12s %9s\n" "Picard CollectMultipleMetrics" "${wall[multiple]}" \
        "$(ratio "${wall[multiple]}" "${wall[ours1]}")" "$(ratio "${wall[multiple]}" "${wall[ours$threads]}")" \
        "${rss[multiple]}"
    echo "(ratio: the peer's wall time over ours at 1 or $threads threads; above 1, ours is faster."
    echo " Fastest single Picard tool: ${name[$fastest]}, $(ratio "${wall[$fastest]}" "${wall[ours1]}") x ours at 1 thread.)"
fi

if [[ $parts == *yield* ]]; then
    yield_ours() {
        local t=$1
        mkdir -p "$work/yield$t"
        timed "yield$t" "$driver" -t "$t" -r "$ref" -i "$in" \
            --algo QualityYield "$work/yield$t/qy.txt" \
            --algo BaseDistributionByCycle "$work/yield$t/bd.txt" \
            --algo SequenceArtifactMetricsAlgo --context_size 1 "$work/yield$t/sa1" \
            --algo SequenceArtifactMetricsAlgo --context_size 3 "$work/yield$t/sa3"
    }
    echo
    echo "metrics_bench: yield, ours, 1 and $threads threads"
    yield_ours 1
    yield_ours "$threads"

    echo "metrics_bench: yield, Picard one tool after another"
    timed qy PicardCommandLine CollectQualityYieldMetrics "${common[@]}" "I=$in" "O=$work/p_qy.txt" \
        USE_ORIGINAL_QUALITIES=false
    timed bd PicardCommandLine CollectBaseDistributionByCycle "${common[@]}" "I=$in" "O=$work/p_bd.txt" \
        "CHART=$work/p_bd.pdf"
    timed sa1 PicardCommandLine CollectSequencingArtifactMetrics "${common[@]}" "I=$in" "O=$work/p_sa1" "R=$ref" \
        CONTEXT_SIZE=1
    timed sa3 PicardCommandLine CollectSequencingArtifactMetrics "${common[@]}" "I=$in" "O=$work/p_sa3" "R=$ref" \
        CONTEXT_SIZE=3
    yield_peers=0 yield_rss=0
    for step in qy bd sa1 sa3; do
        yield_peers=$(sum "$yield_peers" "${wall[$step]}")
        yield_rss=$(max "$yield_rss" "${rss[$step]}")
    done

    declare -A yield_name=([qy]="Picard CollectQualityYieldMetrics" [bd]="Picard CollectBaseDistribution"
        [sa1]="Picard SequencingArtifact (k=1)" [sa3]="Picard SequencingArtifact (k=3)")
    echo
    printf "%-34s %9s %12s %12s %9s\n" command "wall(s)" "ratio(1 t)" "ratio($threads t)" "peak(MB)"
    printf "%-34s %9s %12s %12s %9s\n" "driver, four algos, 1 thread" "${wall[yield1]}" "1.00" "" "${rss[yield1]}"
    printf "%-34s %9s %12s %12s %9s\n" "driver, four algos, $threads threads" "${wall[yield$threads]}" "" "1.00" \
        "${rss[yield$threads]}"
    for step in qy bd sa1 sa3; do
        printf "%-34s %9s %12s %12s %9s\n" "${yield_name[$step]}" "${wall[$step]}" \
            "$(ratio "${wall[$step]}" "${wall[yield1]}")" "" "${rss[$step]}"
    done
    printf "%-34s %9s %12s %12s %9s\n" "Picard four runs (sum)" "$yield_peers" "$(ratio "$yield_peers" "${wall[yield1]}")" \
        "$(ratio "$yield_peers" "${wall[yield$threads]}")" "$yield_rss"
    echo "(target: Picard's sum at least 10 x ours at $threads threads)"
fi

[[ $parts == *coverage* ]] || exit 0

echo
echo "metrics_bench: coverage, targets and baits"
cut -f1,2 "$ref.fai" >"$work/genome.txt"
bedtools random -l 150 -n 20000 -seed 29 -g "$work/genome.txt" | sort -k1,1 -k2,2n |
    bedtools merge -i - >"$work/targets.bed"
bedtools slop -i "$work/targets.bed" -g "$work/genome.txt" -b 50 | bedtools merge -i - >"$work/baits.bed"
for list in targets baits; do
    PicardCommandLine BedToIntervalList "I=$work/$list.bed" "O=$work/$list.interval_list" \
        "SD=$work/data/ref.dict" >"$work/$list.log" 2>&1
done
echo "targets: $(wc -l <"$work/targets.bed") intervals"

coverage() {
    local t=$1
    mkdir -p "$work/cov$t"
    timed "cov$t" "$driver" -t "$t" -r "$ref" -i "$in" \
        --algo HsMetricAlgo --targets_list "$work/targets.interval_list" \
        --baits_list "$work/baits.interval_list" "$work/cov$t/hs.txt" \
        --algo WgsMetricsAlgo "$work/cov$t/wgs.txt" \
        --algo CoverageMetrics "$work/cov$t/depth.txt"
}
echo "metrics_bench: coverage, ours, 1 and $threads threads"
coverage 1
coverage "$threads"
mkdir -p "$work/covonly"
timed covonly "$driver" -t "$threads" -r "$ref" -i "$in" --algo CoverageMetrics --omit_base_output \
    "$work/covonly/depth.txt"

echo "metrics_bench: coverage, Picard and mosdepth one after another"
timed hs PicardCommandLine CollectHsMetrics "${common[@]}" "I=$in" "O=$work/p_hs.txt" "R=$ref" \
    "TI=$work/targets.interval_list" "BI=$work/baits.interval_list"
timed wgs PicardCommandLine CollectWgsMetrics "${common[@]}" "I=$in" "O=$work/p_wgs.txt" "R=$ref"
timed mosdepth mosdepth -t "$threads" "$work/md" "$in"
timed mosdepth_n mosdepth -t "$threads" -n "$work/mdn" "$in"
cov_peers=$(sum "$(sum "${wall[hs]}" "${wall[wgs]}")" "${wall[mosdepth]}")
cov_rss=$(max "$(max "${rss[hs]}" "${rss[wgs]}")" "${rss[mosdepth]}")

echo
printf "%-34s %9s %12s %12s %9s\n" command "wall(s)" "ratio(1 t)" "ratio($threads t)" "peak(MB)"
printf "%-34s %9s %12s %12s %9s\n" "driver, three algos, 1 thread" "${wall[cov1]}" "1.00" "" "${rss[cov1]}"
printf "%-34s %9s %12s %12s %9s\n" "driver, three algos, $threads threads" "${wall[cov$threads]}" "" "1.00" \
    "${rss[cov$threads]}"
printf "%-34s %9s %12s %12s %9s\n" "Picard CollectHsMetrics" "${wall[hs]}" "$(ratio "${wall[hs]}" "${wall[cov1]}")" \
    "" "${rss[hs]}"
printf "%-34s %9s %12s %12s %9s\n" "Picard CollectWgsMetrics" "${wall[wgs]}" "$(ratio "${wall[wgs]}" "${wall[cov1]}")" \
    "" "${rss[wgs]}"
printf "%-34s %9s %12s %12s %9s\n" "mosdepth -t $threads (per base)" "${wall[mosdepth]}" \
    "$(ratio "${wall[mosdepth]}" "${wall[cov1]}")" "" "${rss[mosdepth]}"
printf "%-34s %9s %12s %12s %9s\n" "three peers (sum)" "$cov_peers" "$(ratio "$cov_peers" "${wall[cov1]}")" \
    "$(ratio "$cov_peers" "${wall[cov$threads]}")" "$cov_rss"
echo "(target: the three peers' sum at least 5 x ours at $threads threads)"
echo
printf "%-34s %9s %12s %9s\n" command "wall(s)" "ratio" "peak(MB)"
printf "%-34s %9s %12s %9s\n" "CoverageMetrics --omit_base_output" "${wall[covonly]}" "1.00" "${rss[covonly]}"
printf "%-34s %9s %12s %9s\n" "mosdepth -t $threads -n" "${wall[mosdepth_n]}" \
    "$(ratio "${wall[mosdepth_n]}" "${wall[covonly]}")" "${rss[mosdepth_n]}"
echo "(CoverageMetrics at $threads threads; target: mosdepth's time over ours at least 1)"
