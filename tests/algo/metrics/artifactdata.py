#!/usr/bin/env python3
"""Seeded test data for the artifact, variant-call, base-distribution and
quality-yield metrics, made from the per-read metrics data (metricsdata.py).

    artifactdata.py METRICSDATA OUTDIR [--seed S] [--if-missing] [--picard]

writes into OUTDIR:
  ref.fa, ref.fa.fai   links to METRICSDATA's reference; ref.dict (samtools dict)
  artifact.bam (+ .bai)
                       METRICSDATA/reads.bam with damage-like substitutions,
                       qualities kept, MD/NM recomputed (samtools calmd):
                       in first reads of libA1 about 1.5% of the aligned
                       bases that are G in read orientation (reference G on a
                       forward read, reference C on a reverse read) read T
                       (oxidation-like); in first reads of libB2 about 1.5% of
                       the read-oriented reference C bases read T
                       (deamination-like)
  calls.vcf.gz (+ .tbi)
                       bcftools mpileup -a AD,DP -f ref.fa artifact.bam |
                       bcftools call -mv, split with bcftools norm -m -any,
                       soft-filtered with bcftools filter -s LowQual -e
                       'QUAL<20'; samples sampleA and sampleB
  dbsnp.vcf.gz (+ .tbi)
                       a sites-only VCF: about half of the called records plus
                       decoys at random positions (SNVs, a few deletions and
                       insertions, one multi-allelic site), IDs rs1, rs2, ...
--picard also writes, once, into OUTDIR/picard (VALIDATION_STRINGENCY=SILENT,
Picard's defaults otherwise):
  yield.txt, yield_secondary.txt, yield_all.txt
                       CollectQualityYieldMetrics on artifact.bam,
                       USE_ORIGINAL_QUALITIES=false; without secondary and
                       supplementary alignments, with
                       INCLUDE_SECONDARY_ALIGNMENTS=true, and with both
                       INCLUDE_SECONDARY_ALIGNMENTS and
                       INCLUDE_SUPPLEMENTAL_ALIGNMENTS true
  basedist.txt, basedist_aligned_pf.txt
                       CollectBaseDistributionByCycle on artifact.bam; the
                       second with ALIGNED_READS_ONLY=true PF_READS_ONLY=true
  artifact_c{0,1,2}.*, artifact_c{0,1,2}_dbsnp.*
                       CollectSequencingArtifactMetrics on artifact.bam with
                       CONTEXT_SIZE 0, 1, 2, without and with DB_SNP=dbsnp.vcf.gz
                       (.pre_adapter_summary_metrics, .pre_adapter_detail_metrics,
                       .bait_bias_summary_metrics, .bait_bias_detail_metrics,
                       .error_summary_metrics)
  oxog.txt, oxog_dbsnp.txt
                       CollectOxoGMetrics on artifact.bam, without and with
                       DB_SNP=dbsnp.vcf.gz
  vcm.variant_calling_summary_metrics, vcm.variant_calling_detail_metrics
                       CollectVariantCallingMetrics of calls.vcf.gz,
                       DBSNP=dbsnp.vcf.gz, SEQUENCE_DICTIONARY=ref.dict
Needs pysam, samtools, bcftools, bgzip, tabix (and PicardCommandLine and R
with --picard): without them exits 77 (the tests' skip status), or 1 when
CI=true.
"""
import argparse
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from metricsdata import locked, need, picard_tools, run  # noqa: E402

# (library, reference base in read orientation, share of those bases set to T)
DAMAGE = [("libA1", "G", 0.015), ("libB2", "C", 0.015)]
COMPLEMENT = str.maketrans("ACGTN", "TGCAN")
DECOY_SITES = 400
PICARD_REPORTS = ["yield.txt", "yield_secondary.txt", "yield_all.txt", "basedist.txt", "basedist_aligned_pf.txt",
                  "oxog.txt", "oxog_dbsnp.txt", "vcm.variant_calling_summary_metrics",
                  "vcm.variant_calling_detail_metrics"] + [
    f"artifact_c{size}{suffix}.{kind}" for size in (0, 1, 2) for suffix in ("", "_dbsnp")
    for kind in ("pre_adapter_summary_metrics", "pre_adapter_detail_metrics", "bait_bias_summary_metrics",
                 "bait_bias_detail_metrics", "error_summary_metrics")]


def missing_pysam():
    try:
        import pysam  # noqa: F401
    except ImportError:
        print("artifactdata.py: missing the python module pysam", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


def damage(rnd, src, dst):
    """Sets T (in read orientation) over a share of the aligned reference
    bases of one letter in the first reads of the damaged libraries."""
    import pysam
    with pysam.FastaFile(os.path.join(os.path.dirname(dst), "ref.fa")) as fa:
        ref = {name: fa.fetch(name).upper() for name in fa.references}
    with pysam.AlignmentFile(src, "rb") as bam:
        libs = {g["ID"]: g.get("LB") for g in bam.header.to_dict().get("RG", [])}
        plan = {lib: (letter, share) for lib, letter, share in DAMAGE}
        with pysam.AlignmentFile(dst, "wb", template=bam) as out:
            for read in bam:
                lib = libs.get(read.get_tag("RG")) if read.has_tag("RG") else None
                if lib in plan and read.is_read1 and not read.is_unmapped and read.query_sequence:
                    letter, share = plan[lib]
                    seq = bytearray(read.query_sequence.encode())
                    quals = read.query_qualities
                    contig = ref[read.reference_name]
                    # A reverse read shows the complement of both letters.
                    want, put = (letter, "T") if not read.is_reverse else \
                        (letter.translate(COMPLEMENT), "A")
                    changed = False
                    for qpos, rpos in read.get_aligned_pairs(matches_only=True):
                        if contig[rpos] == want and rnd.random() < share:
                            seq[qpos] = ord(put)
                            changed = True
                    if changed:
                        read.query_sequence = seq.decode()
                        read.query_qualities = quals
                out.write(read)


def calls(out):
    p = lambda name: os.path.join(out, name)
    mpileup = subprocess.Popen(["bcftools", "mpileup", "-Ou", "-a", "FORMAT/AD,FORMAT/DP", "-f", p("ref.fa"),
                                p("artifact.bam")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    call = subprocess.Popen(["bcftools", "call", "-mv", "-Ou"], stdin=mpileup.stdout, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    mpileup.stdout.close()
    norm = subprocess.Popen(["bcftools", "norm", "-m", "-any", "-Ou"], stdin=call.stdout,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    call.stdout.close()
    run(["bcftools", "filter", "-s", "LowQual", "-e", "QUAL<20", "-Oz", "-o", p("calls.vcf.gz")],
        stdin=norm.stdout)
    norm.stdout.close()
    if mpileup.wait() != 0 or call.wait() != 0 or norm.wait() != 0:
        sys.exit("artifactdata.py: bcftools mpileup, call or norm failed")
    run(["tabix", "-p", "vcf", p("calls.vcf.gz")])


def dbsnp(rnd, out):
    """Half of the called records and decoys, sorted, as a sites-only VCF."""
    import pysam
    p = lambda name: os.path.join(out, name)
    with pysam.FastaFile(p("ref.fa")) as fa:
        contigs = [(name, fa.get_reference_length(name)) for name in fa.references]
        ref = {name: fa.fetch(name).upper() for name in fa.references}
    order = {name: i for i, (name, _) in enumerate(contigs)}
    sites = []
    with pysam.VariantFile(p("calls.vcf.gz")) as vcf:
        for rec in vcf:
            if rnd.random() < 0.5:
                sites.append((rec.contig, rec.pos, rec.ref, ",".join(rec.alts)))
    for n in range(DECOY_SITES):
        name, length = rnd.choice(contigs)
        pos = rnd.randrange(10, length - 10)  # 0-based
        base = ref[name][pos]
        if base not in "ACGT":
            continue
        others = [b for b in "ACGT" if b != base]
        if n == 0:
            sites.append((name, pos + 1, base, ",".join(others[:2])))
        elif n % 20 == 1:
            span = ref[name][pos:pos + 1 + rnd.randint(1, 4)]
            if "N" not in span:
                sites.append((name, pos + 1, span, span[0]))
        elif n % 20 == 2:
            sites.append((name, pos + 1, base, base + "".join(rnd.choices("ACGT", k=rnd.randint(1, 3)))))
        else:
            sites.append((name, pos + 1, base, rnd.choice(others)))
    sites.sort(key=lambda s: (order[s[0]], s[1], s[2], s[3]))
    text = p("dbsnp.vcf")
    with open(text, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        f.write('##INFO=<ID=VC,Number=1,Type=String,Description="Variation class">\n')
        for name, length in contigs:
            f.write(f"##contig=<ID={name},length={length}>\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for n, (name, pos, r, alts) in enumerate(sites, 1):
            kind = "SNV" if len(r) == 1 and all(len(a) == 1 for a in alts.split(",")) else "INDEL"
            f.write(f"{name}\t{pos}\trs{n}\t{r}\t{alts}\t.\t.\tVC={kind}\n")
    run(["bgzip", "-f", text])
    run(["tabix", "-p", "vcf", text + ".gz"])


def generate(args, data, out):
    rnd = random.Random(args.seed)
    for name in ("ref.fa", "ref.fa.fai"):
        os.symlink(os.path.join(data, name), os.path.join(out, name))
    run(["samtools", "dict", "-o", os.path.join(out, "ref.dict"), os.path.join(out, "ref.fa")])
    raw = os.path.join(out, "artifact.raw.bam")
    damage(rnd, os.path.join(data, "reads.bam"), raw)
    with open(os.path.join(out, "artifact.bam"), "wb") as f:
        run(["samtools", "calmd", "-b", raw, os.path.join(out, "ref.fa")], stdout=f, stderr=subprocess.DEVNULL)
    os.remove(raw)
    run(["samtools", "index", os.path.join(out, "artifact.bam")])
    calls(out)
    dbsnp(rnd, out)


def picard(data, out):
    p = lambda name: os.path.join(data, name)
    o = lambda name: os.path.join(out, name)
    bam = f"I={p('artifact.bam')}"
    ref = f"R={p('ref.fa')}"
    jobs = []
    for stem, extra in (("yield", []), ("yield_secondary", ["INCLUDE_SECONDARY_ALIGNMENTS=true"]),
                        ("yield_all", ["INCLUDE_SECONDARY_ALIGNMENTS=true", "INCLUDE_SUPPLEMENTAL_ALIGNMENTS=true"])):
        jobs.append(("CollectQualityYieldMetrics", bam, f"O={o(stem + '.txt')}", "USE_ORIGINAL_QUALITIES=false",
                     *extra))
    for stem, extra in (("basedist", []),
                        ("basedist_aligned_pf", ["ALIGNED_READS_ONLY=true", "PF_READS_ONLY=true"])):
        jobs.append(("CollectBaseDistributionByCycle", bam, ref, f"O={o(stem + '.txt')}",
                     f"CHART={o(stem + '.pdf')}", *extra))
    for size in (0, 1, 2):
        for suffix, extra in (("", []), ("_dbsnp", [f"DB_SNP={p('dbsnp.vcf.gz')}"])):
            stem = f"artifact_c{size}{suffix}"
            jobs.append(("CollectSequencingArtifactMetrics", bam, ref, f"O={o(stem)}", f"CONTEXT_SIZE={size}",
                         *extra))
    for suffix, extra in (("", []), ("_dbsnp", [f"DB_SNP={p('dbsnp.vcf.gz')}"])):
        jobs.append(("CollectOxoGMetrics", bam, ref, f"O={o('oxog' + suffix + '.txt')}", *extra))
    jobs.append(("CollectVariantCallingMetrics", f"I={p('calls.vcf.gz')}", f"O={o('vcm')}",
                 f"DBSNP={p('dbsnp.vcf.gz')}", f"SEQUENCE_DICTIONARY={p('ref.dict')}"))
    picard_tools("artifactdata.py", out, jobs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("metricsdata")
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=20261230)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--picard", action="store_true", help="also run the Picard tools once")
    args = parser.parse_args()
    need(["samtools", "bcftools", "bgzip", "tabix"])
    missing_pysam()
    data = os.path.abspath(args.metricsdata)
    if not os.path.exists(os.path.join(data, "reads.bam.bai")):
        sys.exit(f"artifactdata.py: {data} holds no metrics data")
    out = os.path.abspath(args.outdir)
    locked(out, args.if_missing, lambda work: generate(args, data, work))
    if args.picard:
        need(["PicardCommandLine", "java", "R"])
        reports = os.path.join(out, "picard")
        # A directory made by an older generator lacks some reports: remake it.
        complete = all(os.path.exists(os.path.join(reports, name)) for name in PICARD_REPORTS)
        locked(reports, complete, lambda work: picard(out, work))


if __name__ == "__main__":
    main()
