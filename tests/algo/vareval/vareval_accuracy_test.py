#!/usr/bin/env python3
"""VariantEvaluator on calls from simulated reads against their planted
truth, checked with independent tools:

    vareval_accuracy_test.py DRIVER DATA WORKDIR

DATA is the germline accuracy fixture (bench/germline/simulate.py). The
Genotyper calls its reads (SNPs and indels, a few calls LowQual), bcftools
norm splits and left-aligns them, and delly's structural records of
tests/data/delly_sv.vcf (symbolic and breakend alleles) join them; the eval
track is those calls, the comp
track "truth" the planted variants and "dbsnp" every other planted variant,
a third of them genotyped 0/0 and some filtered, so that the validation
counts see monomorphic and filtered comp records. Checked:
- CountVariants' nSNPs, nInsertions, nDeletions, nSymbolic, nHets and
  nHomVar, IndelSummary's n_indels and TiTvVariantEvaluator's nTi and nTv
  against bcftools stats (SN, TSTV, PSC with PSI; the structural records,
  which it counts as others or not at all, are no indels),
  IndelLengthHistogram against its IDD normalised to the indels of 1 to 10
  bases;
- CompOverlap's nVariantsAtComp and nConcordant against a bcftools isec
  join of the calls with the truth;
- ValidationReport's TP, FP and FN against the records counted with pysam;
- every table header's column and row counts, and that -t 1 and -t 8 (with
  small shards) write the same report.
The run works in a fresh directory under WORKDIR, kept when the test fails.
A missing bcftools or pysam skips the test (status 77), or fails it when
CI=true.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "support"),
                os.path.join(HERE, "..", "..", "..", "bench", "germline")]
from germlinefixture import fixture_files, fresh_workdir, require_tools  # noqa: E402
from score import read_fasta  # noqa: E402
from svrecords import add_sv_records  # noqa: E402

try:
    import pysam
except ImportError:
    pysam = None


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def shell(command, log):
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err,
                                stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        with open(log) as err:
            tail = err.read()[-2000:]
        sys.exit("vareval_accuracy_test: failed (%d): %s\n%s" % (result.returncode, command, tail))
    return result.stdout


def read_report(path, failures):
    """{module: (column names, rows)}; checks each header's counts."""
    with open(path) as f:
        lines = f.read().split("\n")
    tables = {}
    if lines[0] != "#:GATKReport.v1.1:8":
        failures.append("report starts with %r" % lines[0])
    i = 1
    while i < len(lines) and lines[i]:
        counts = lines[i].split(":")
        columns, rows = int(counts[2]), int(counts[3])
        name = lines[i + 1].split(":")[2]
        names = lines[i + 2].split("\t")
        data = []
        i += 3
        while lines[i]:
            data.append(lines[i].split("\t"))
            i += 1
        i += 1
        formats = len(counts) - 5  # "#", "GATKTable", columns, rows ... ";"
        if not (formats == columns == len(names) and all(len(r) == columns for r in data)):
            failures.append("%s: header says %d columns; %d formats, %d names" %
                            (name, columns, formats, len(names)))
        if rows != len(data):
            failures.append("%s: header says %d rows, %d follow" % (name, rows, len(data)))
        tables[name] = (names, data)
    if len(tables) != 8:
        failures.append("%d tables" % len(tables))
    return tables


def row_of(tables, module, comp, novelty="all", length=None):
    names, data = tables[module]
    for row in data:
        if row[1] == comp and row[2] == "eval" and row[4] == novelty and \
                (length is None or row[5] == length):
            return dict(zip(names, row))
    return None


def site_class(ref, alt):
    if (alt.startswith("<") and alt.endswith(">")) or "[" in alt or "]" in alt:
        return "sv"
    if len(ref) == len(alt):
        return "snp" if len(ref) == 1 else "mnp"
    return "indel"


def validation(calls, comp):
    """TP, FP, FN of the eval records against one comp file, counted as the
    validation report defines them: an eval record takes the first comp
    record of its class at its position with the same alleles, else the
    first of its class; comp records no eval record took count as not
    called."""
    def side(rec):
        if rec is None:
            return 0
        if any(f not in ("PASS", ".") for f in rec.filter.keys()):
            return 1
        if len(rec.samples) == 0:
            return 3
        copies = sum(1 for s in rec.samples.values() for a in (s["GT"] or ()) if a)
        return 3 if copies > 0 else 2

    by_pos = {}
    for rec in pysam.VariantFile(comp):
        by_pos.setdefault((rec.chrom, rec.pos), []).append([rec, False])
    counts = [[0] * 4 for _ in range(4)]
    for rec in pysam.VariantFile(calls):
        kind = site_class(rec.ref, rec.alts[0])
        chosen = None
        for entry in by_pos.get((rec.chrom, rec.pos), []):
            other = entry[0]
            if site_class(other.ref, other.alts[0]) != kind:
                continue
            entry[1] = True
            exact = other.ref == rec.ref and other.alts[0] == rec.alts[0]
            if chosen is None or (exact and not chosen[1]):
                chosen = (other, exact)
        if chosen:
            counts[side(chosen[0])][side(rec)] += 1
    for entries in by_pos.values():
        for other, taken in entries:
            if not taken:
                counts[side(other)][0] += 1
    tp = counts[3][3]
    return tp, counts[2][3], sum(counts[3]) - tp


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: vareval_accuracy_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("vareval_accuracy_test", ("bcftools",), [] if pysam else ["pysam"])
    ref, bam, truth = fixture_files("vareval_accuracy_test", data)
    work = fresh_workdir(workdir, "vareval_accuracy")
    path = lambda name: os.path.join(work, name)  # noqa: E731
    log = path("run.log")

    # The comp tracks.
    comp = path("truth.vcf")
    shutil.copyfile(truth, comp)
    pysam.tabix_index(comp, preset="vcf", force=True)
    comp += ".gz"
    dbsnp = path("dbsnp.vcf")
    with open(truth) as src, open(dbsnp, "w") as out:
        kept = 0
        for line in src:
            if line.startswith("##"):
                out.write(line)
            elif line.startswith("#"):
                out.write('##FILTER=<ID=LowQual,Description="Low quality">\n' + line)
            else:
                kept += 1
                if kept % 2:
                    continue
                f = line.rstrip("\n").split("\t")
                if kept % 6 == 0:
                    f[9] = "0/0" + f[9][3:]
                if kept % 14 == 0:
                    f[6] = "LowQual"
                out.write("\t".join(f) + "\n")
    pysam.tabix_index(dbsnp, preset="vcf", force=True)
    dbsnp += ".gz"

    # The eval track: biallelic, normalised calls and the structural records.
    raw, norm, calls = path("raw.vcf.gz"), path("norm.vcf"), path("calls.vcf.gz")
    shell("%s -t 2 -r %s -i %s --algo Genotyper --var_type both --call_conf 30 --emit_conf 10 %s"
          % (quote(driver), quote(ref), quote(bam), quote(raw)), path("genotyper.log"))
    shell("bcftools norm -m -any -f %s -Ov -o %s %s" % (quote(ref), quote(norm), quote(raw)), log)
    with open(norm) as f:
        lines = f.read().rstrip("\n").split("\n")
    header, data, svs = add_sv_records([l for l in lines if l.startswith("#")],
                                       [l for l in lines if not l.startswith("#")],
                                       read_fasta(ref))
    with open(path("unsorted.vcf"), "w") as f:
        f.write("\n".join(header + data) + "\n")
    shell("bcftools sort -Oz -o %s %s" % (quote(calls), quote(path("unsorted.vcf"))), log)
    pysam.tabix_index(calls, preset="vcf", force=True)
    sv_genotypes = [line.split("\t")[9].split(":")[0] for line in svs]

    reports = {}
    for threads in (1, 8):
        reports[threads] = path("report_t%d.txt" % threads)
        shell("%s -t %d --traverse_param 20000/700 -r %s --algo VariantEvaluator --eval %s "
              "--name truth --comp %s --dbsnp %s %s"
              % (quote(driver), threads, quote(ref), quote(calls), quote(comp), quote(dbsnp),
                 quote(reports[threads])), path("vareval_t%d.log" % threads))
    failures = []
    with open(reports[1]) as a, open(reports[8]) as b:
        if a.read() != b.read():
            failures.append("-t 1 and -t 8 reports differ")
    tables = read_report(reports[8], failures)

    stats = {}
    idd = {}
    for line in shell("bcftools stats -s - %s" % quote(calls), log).splitlines():
        f = line.split("\t")
        if f[0] == "SN":
            stats[f[2]] = int(f[3])
        elif f[0] == "TSTV":
            stats["ts"], stats["tv"] = int(f[2]), int(f[3])
        elif f[0] == "PSC":
            # SNPs only: the indels' genotypes are in PSI.
            stats["snp hom"], stats["snp het"] = int(f[4]), int(f[5])
        elif f[0] == "PSI":
            stats["indel het"] = int(f[7]) + int(f[8])
            stats["indel hom"] = int(f[9]) + int(f[10])
        elif f[0] == "IDD":
            idd[int(f[2])] = int(f[3])

    counts = row_of(tables, "CountVariants", "truth")
    titv = row_of(tables, "TiTvVariantEvaluator", "truth")
    # bcftools counts the genotypes of SNPs and indels only.
    hets = sum(1 for gt in sv_genotypes if gt in ("0/1", "0|1", "1|0"))
    homs = sum(1 for gt in sv_genotypes if gt in ("1/1", "1|1"))
    expected = {
        "nSNPs": stats["number of SNPs:"],
        "nMNPs": stats["number of MNPs:"],
        "nInsertions": sum(n for d, n in idd.items() if d > 0),
        "nDeletions": sum(n for d, n in idd.items() if d < 0),
        # Symbolic records are its others; breakends it leaves out of SN.
        "nSymbolic": stats["number of records:"] - stats["number of no-ALTs:"] -
        stats["number of SNPs:"] - stats["number of MNPs:"] - stats["number of indels:"],
        "nHets": stats["snp het"] + stats["indel het"] + hets,
        "nHomVar": stats["snp hom"] + stats["indel hom"] + homs,
        "nTi": stats["ts"],
        "nTv": stats["tv"],
    }
    if expected["nSymbolic"] != len(svs):
        failures.append("bcftools stats counts %d records as neither SNPs, MNPs nor indels; %d "
                        "structural records were added" % (expected["nSymbolic"], len(svs)))
    if stats["number of multiallelic sites:"]:
        failures.append("the normalised calls have multi-allelic records")
    for column, value in expected.items():
        ours = int((titv if column in ("nTi", "nTv") else counts)[column])
        if ours != value:
            failures.append("%s %d, bcftools stats %d" % (column, ours, value))
    if int(counts["nComplex"]) + int(counts["nInsertions"]) + int(counts["nDeletions"]) != \
            stats["number of indels:"]:
        failures.append("indels: %s; bcftools stats %d" % (counts, stats["number of indels:"]))
    indels = row_of(tables, "IndelSummary", "truth")
    if int(indels["n_indels"]) != stats["number of indels:"]:
        failures.append("IndelSummary n_indels %s, bcftools stats %d"
                        % (indels["n_indels"], stats["number of indels:"]))

    short = sum(n for d, n in idd.items() if 1 <= abs(d) <= 10)
    for d in list(range(-10, 0)) + list(range(1, 11)):
        row = row_of(tables, "IndelLengthHistogram", "truth", length=str(d))
        want = "%.2f" % (idd.get(d, 0) / short)
        if row is None or row["Freq"] != want:
            failures.append("IndelLengthHistogram %d: %s, bcftools stats IDD %s"
                            % (d, row and row["Freq"], want))

    # Every call and truth record with its presence flags; "11": the same
    # alleles in both.
    at_comp = concordant = 0
    isec = [l.split("\t") for l in
            shell("bcftools isec -c none -n +1 %s %s" % (quote(calls), quote(comp)), log).split("\n")
            if l]
    truth_classes = {}
    for chrom, pos, ref, alt, flags in isec:
        if flags[1] == "1":
            truth_classes.setdefault((chrom, pos), set()).add(site_class(ref, alt))
    for chrom, pos, ref, alt, flags in isec:
        if flags[0] != "1":
            continue
        concordant += flags == "11"
        at_comp += site_class(ref, alt) in truth_classes.get((chrom, pos), ())
    overlap = row_of(tables, "CompOverlap", "truth")
    for column, value in (("nVariantsAtComp", at_comp), ("nConcordant", concordant),
                          ("nEvalVariants", sum(f[4][0] == "1" for f in isec))):
        if int(overlap[column]) != value:
            failures.append("CompOverlap %s %s, bcftools isec %d" % (column, overlap[column], value))

    for track, path_ in (("truth", comp), ("dbsnp", dbsnp)):
        tp, fp, fn = validation(calls, path_)
        row = row_of(tables, "ValidationReport", track)
        ours = tuple(int(row[c]) for c in ("TP", "FP", "FN"))
        if ours != (tp, fp, fn):
            failures.append("ValidationReport %s TP/FP/FN %s, pysam %s" % (track, ours, (tp, fp, fn)))
        print("%s: TP %d FP %d FN %d" % (track, tp, fp, fn))
    print("calls: %d SNPs, %d indels; at truth %d, concordant %d"
          % (stats["number of SNPs:"], stats["number of indels:"], at_comp, concordant))

    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("vareval_accuracy_test: files kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
