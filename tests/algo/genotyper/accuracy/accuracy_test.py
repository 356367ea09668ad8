#!/usr/bin/env python3
"""The Genotyper's accuracy on the simulated 30x data, against the truth and
against bcftools mpileup | bcftools call -mv on the same BAM, and its
--given mode run on the truth.

    accuracy_test.py accuracy DRIVER DIPLOID HAPLOID WORKDIR
    accuracy_test.py given DRIVER DIPLOID WORKDIR

DIPLOID and HAPLOID are outputs of bench/germline/simulate.py (the second
made with --haploid). Calls are scored by bench/germline/score.py (QUAL >=
20). Each run works in a fresh directory under WORKDIR, kept when the test
fails. A missing bcftools skips the test (status 77), or fails it when
CI=true.
"""
import gzip
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "..", "..", "bench", "germline"),
                os.path.join(HERE, "..", "..", "..", "support")]
import score  # noqa: E402
from germlinefixture import shell  # noqa: E402

THREADS = 2
MIN_QUAL = 20.0
MIN_DEPTH = 10
# The Genotyper calls indels from the reads' CIGARs, so it sees only those
# short enough for bwa to align through; the simulator plants up to 100 bp.
MAX_INDEL = 10
# Given indels are genotyped from the reads covering them; bwa clips most
# reads that carry a longer event (split alignments), so those reads look
# like reference or nothing and the genotypes of longer given indels are
# printed, not checked.
MAX_GIVEN_INDEL = 20


def records(path):
    """The data lines of a (gzipped) VCF, split into fields."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as vcf:
        for line in vcf:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def sample_field(fields, key):
    keys = fields[8].split(":")
    values = fields[9].split(":")
    if key not in keys or keys.index(key) >= len(values):
        return None
    return values[keys.index(key)]


def genotype_bases(fields):
    """The sample's genotype as a sorted tuple of allele texts; None when
    the call has no (or a missing) genotype."""
    gt = sample_field(fields, "GT")
    if gt is None or "." in gt:
        return None
    alleles = [fields[3]] + fields[4].split(",")
    return tuple(sorted(alleles[int(a)] for a in gt.replace("|", "/").split("/")))


def depth(fields):
    dp = sample_field(fields, "DP")
    return int(dp) if dp not in (None, ".") else 0


def passing_snps(path):
    """{(contig, pos): fields} of the records whose REF and ALTs are single
    bases, with FILTER PASS or '.' and QUAL >= MIN_QUAL."""
    out = {}
    for f in records(path):
        if f[6] not in ("PASS", ".") or f[5] == "." or float(f[5]) < MIN_QUAL:
            continue
        if len(f[3]) == 1 and all(len(a) == 1 for a in f[4].split(",")):
            out[(f[0], int(f[1]))] = f
    return out


def concordance(ours, theirs):
    """(sites, agreeing) over the SNP sites both call with bcftools' DP >=
    MIN_DEPTH."""
    a, b = passing_snps(ours), passing_snps(theirs)
    sites = [k for k in a if k in b and depth(b[k]) >= MIN_DEPTH]
    return len(sites), sum(genotype_bases(a[k]) == genotype_bases(b[k]) for k in sites)


def short(variants):
    """The variants without the indels longer than MAX_INDEL."""
    return {k: v for k, v in variants.items()
            if score.variant_class(k[2], k[3]) == "snp" or abs(len(k[2]) - len(k[3])) <= MAX_INDEL}


class Scorer:
    """Scores call sets against one data set's truth both ways score.py
    can: record by record (normalised records must match, as bcftools norm
    and isec do) and with its haplotype comparison, which also credits
    calls of another form that give the truth's haplotypes."""

    def __init__(self, data):
        self.ref, self.bam, truth = inputs(data)
        self.reference = score.read_fasta(self.ref)
        self.truth = score.load(self.ref, truth)

    def score(self, path, only_short=False):
        """{"records": counts, "haplotypes": counts} (score.score's)."""
        calls = score.load(self.ref, path, MIN_QUAL)
        truth = self.truth
        if only_short:
            truth, calls = short(truth), short(calls)
        return {"records": score.score(truth, calls, False),
                "haplotypes": score.score(truth, calls, False, self.reference)}


def print_table(rows):
    print("%-21s %-6s %-10s %5s %5s %5s %9s %7s %7s"
          % ("caller", "class", "matching", "TP", "FP", "FN", "precision", "recall", "F1"))
    for name, cls, result in rows:
        for matching in ("records", "haplotypes"):
            c = result[matching][cls]
            print("%-21s %-6s %-10s %5d %5d %5d %9.4f %7.4f %7.4f"
                  % (name, cls, matching, c["tp"], c["fp"], c["fn"], c["precision"],
                     c["recall"], c["f1"]))


def check_tools():
    if not shutil.which("bcftools"):
        print("accuracy_test: bcftools missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


def inputs(data):
    paths = [os.path.join(data, f) for f in ("ref.fa", "reads.bam", "truth.vcf")]
    for path in paths:
        if not os.path.exists(path):
            sys.exit("accuracy_test: %s is missing (made by the data fixture)" % path)
    return paths


def accuracy(driver, diploid, haploid, work):
    """The thresholds hold for record matching. The haplotype comparison is
    printed too; it credits bcftools, which calls indels, with the MNPs bwa
    aligns as a deletion next to an insertion, which a SNP pileup cannot
    see (the Genotyper's --var_type both calls them the same way)."""
    q = score.quote
    failures = []
    rows = []

    def expect(ok, message):
        if not ok:
            failures.append(message)

    def genotyper(name, data, options):
        out = os.path.join(work, name + ".vcf.gz")
        shell("%s -t %d -r %s -i %s --algo Genotyper %s %s"
              % (q(driver), THREADS, q(data.ref), q(data.bam), options, q(out)),
              os.path.join(work, name + ".log"))
        return out

    def bcftools(name, data, options):
        out = os.path.join(work, name + ".vcf.gz")
        shell("bcftools mpileup -Ou -f %s -a AD,DP %s | bcftools call -mv %s -Oz -o %s"
              % (q(data.ref), q(data.bam), options, q(out)), os.path.join(work, name + ".log"))
        return out

    diploid = Scorer(diploid)
    snp = genotyper("genotyper", diploid, "")
    both = genotyper("genotyper_both", diploid, "--var_type both")
    peer = bcftools("bcftools", diploid, "")
    ours, theirs = diploid.score(snp), diploid.score(peer)
    ours_short, theirs_short = diploid.score(both, True), diploid.score(peer, True)
    rows += [("Genotyper", "snp", ours), ("bcftools", "snp", theirs),
             ("Genotyper both", "snp", diploid.score(both)),
             ("Genotyper both <=%dbp" % MAX_INDEL, "indel", ours_short),
             ("bcftools <=%dbp" % MAX_INDEL, "indel", theirs_short)]
    o, t = ours["records"]["snp"], theirs["records"]["snp"]
    expect(o["recall"] >= 0.95, "diploid SNP recall %.4f < 0.95" % o["recall"])
    expect(o["precision"] >= 0.97, "diploid SNP precision %.4f < 0.97" % o["precision"])
    expect(o["f1"] >= t["f1"] - 0.01,
           "diploid SNP F1 %.4f more than 0.01 below bcftools' %.4f" % (o["f1"], t["f1"]))
    sites, agreeing = concordance(snp, peer)
    expect(sites > 0 and agreeing >= 0.98 * sites,
           "genotype concordance with bcftools %d/%d < 0.98" % (agreeing, sites))
    recall = ours_short["records"]["indel"]["recall"]
    expect(recall >= 0.75, "indel recall (indels of <= %d bp) %.4f < 0.75" % (MAX_INDEL, recall))

    haploid = Scorer(haploid)
    ours = haploid.score(genotyper("genotyper_haploid", haploid, "--ploidy 1"))
    theirs = haploid.score(bcftools("bcftools_haploid", haploid, "--ploidy 1"))
    rows += [("Genotyper --ploidy 1", "snp", ours), ("bcftools --ploidy 1", "snp", theirs)]
    o, t = ours["records"]["snp"], theirs["records"]["snp"]
    expect(o["recall"] >= 0.95, "haploid SNP recall %.4f < 0.95" % o["recall"])
    expect(o["f1"] >= t["f1"] - 0.01,
           "haploid SNP F1 %.4f more than 0.01 below bcftools' %.4f" % (o["f1"], t["f1"]))

    print_table(rows)
    print("genotype concordance with bcftools at SNPs both call with DP >= %d: %d/%d = %.4f"
          % (MIN_DEPTH, agreeing, sites, agreeing / sites if sites else 0.0))
    return failures


def accuracy_main(argv):
    if len(argv) != 4:
        sys.exit("usage: accuracy_test.py accuracy DRIVER DIPLOID HAPLOID WORKDIR")
    driver, diploid, haploid, workdir = argv
    return run(workdir, lambda work: accuracy(driver, diploid, haploid, work))

def write_given(truth_path, reference, path):
    """Writes the given-alleles VCF (bgzipped, indexed): the truth with every
    40th SNP and every 20th indel filtered LowQual, every 25th other SNP
    written with a second ALT <NON_REF>, every 15th other SNP with a first
    ALT that no read shows, and a record whose only ALT is <NON_REF> midway
    between every 20th pair of neighbouring truth records.
    Returns (truth records kept PASS as {(contig, pos): fields}, LowQual
    positions, <NON_REF>-only positions)."""
    header, lines = [], []
    passing, lowqual, nonref = {}, set(), set()
    previous = None
    snps = indels = gaps = 0
    with open(truth_path) as vcf:
        for line in vcf:
            if line.startswith("##"):
                header.append(line)
                continue
            if line.startswith("#"):
                header.append('##FILTER=<ID=LowQual,Description="Low quality">\n')
                header.append('##ALT=<ID=NON_REF,Description="Any other allele">\n')
                header.append(line)
                continue
            f = line.rstrip("\n").split("\t")
            contig, pos = f[0], int(f[1])
            if previous and previous[0] == contig and pos - previous[1] > 60:
                gaps += 1
                if gaps % 20 == 0:
                    mid = (previous[1] + pos) // 2
                    lines.append([contig, str(mid), ".", reference[contig][mid - 1], "<NON_REF>",
                                  ".", ".", ".", "GT", "."])
                    nonref.add((contig, mid))
            previous = (contig, pos + len(f[3]))
            snp = len(f[3]) == 1 and len(f[4]) == 1
            indel = len(f[3]) != len(f[4])
            snps += snp
            indels += indel
            if (snp and snps % 40 == 0) or (indel and indels % 20 == 0):
                f[6] = "LowQual"
                lowqual.add((contig, pos))
            else:
                passing[(contig, pos)] = list(f)
                if snp and snps % 25 == 0:
                    f[4] += ",<NON_REF>"
                elif snp and snps % 15 == 0:
                    f[4] = next(b for b in "ACGT" if b not in (f[3], f[4])) + "," + f[4]
            lines.append(f)
    plain = path[:-len(".gz")]
    with open(plain, "w") as out:
        out.writelines(header)
        out.writelines("\t".join(f) + "\n" for f in lines)
    shell("bcftools view -Oz -o %s %s && bcftools index -t %s"
          % (score.quote(path), score.quote(plain), score.quote(path)), path + ".log")
    return passing, lowqual, nonref


def write_split(given_path, path):
    """Writes given_path's records split one ALT each (bcftools norm -m-),
    the records of every other split position in reverse order (bgzipped,
    indexed). Returns the number of positions split."""
    plain = path[:-len(".gz")]
    shell("bcftools norm -m- -o %s %s" % (score.quote(plain), score.quote(given_path)),
          path + ".log")
    header, groups = [], []
    with open(plain) as vcf:
        for line in vcf:
            if line.startswith("#"):
                header.append(line)
                continue
            key = line.split("\t", 2)[:2]
            if groups and groups[-1][0] == key:
                groups[-1][1].append(line)
            else:
                groups.append((key, [line]))
    split = [lines for _, lines in groups if len(lines) > 1]
    for i, lines in enumerate(split):
        if i % 2:
            lines.reverse()
    with open(plain, "w") as out:
        out.writelines(header)
        for _, lines in groups:
            out.writelines(lines)
    shell("bcftools view -Oz -o %s %s && bcftools index -t %s"
          % (score.quote(path), score.quote(plain), score.quote(path)), path + ".log")
    return len(split)


def alt_count(truth):
    """Copies of the ALT in a truth record's genotype."""
    return sum(a == "1" for a in truth[9].replace("|", "/").split("/"))


def alt_copies(fields):
    """{ALT text: copies in the genotype}, from GT; None without one."""
    gt = sample_field(fields, "GT")
    if gt is None or "." in gt:
        return None
    alleles = [fields[3]] + fields[4].split(",")
    copies = {}
    for a in gt.replace("|", "/").split("/"):
        if a != "0":
            copies[alleles[int(a)]] = copies.get(alleles[int(a)], 0) + 1
    return copies


def given(driver, diploid, work):
    """Genotypes the truth's sites with --given, in SNP mode and with
    --var_type both, each in emit mode all (every accepted given site gets a
    record) and in the default variant mode; then, with --var_type both in
    emit mode all, the same records split one ALT each."""
    ref, bam, truth_path = inputs(diploid)
    reference = score.read_fasta(ref)
    given_vcf = os.path.join(work, "given.vcf.gz")
    passing, lowqual, nonref = write_given(truth_path, reference, given_vcf)
    failures = []

    def expect(ok, message):
        if not ok:
            failures.append(message)

    def run_given(name, options, given_path=given_vcf):
        out = os.path.join(work, name + ".vcf.gz")
        shell("%s -t %d -r %s -i %s --algo Genotyper --given %s %s %s"
              % (score.quote(driver), THREADS, score.quote(ref), score.quote(bam),
                 score.quote(given_path), options, score.quote(out)),
              os.path.join(work, name + ".log"))
        return {(f[0], int(f[1])): f for f in records(out)}

    def is_snp(f):
        return len(f[3]) == 1 and len(f[4]) == 1

    def given_kind(f, indels):
        # MNPs (each base changed) are neither SNPs nor indels: not genotyped.
        return is_snp(f) or (indels and len(f[3]) != len(f[4]))

    print("%-24s %6s %8s %8s %8s %11s" % ("given run", "sites", "records", "deep", "agree",
                                          "concordance"))
    for mode, indels in (("snp", False), ("both", True)):
        var_type = "--var_type both" if indels else ""
        sites = {k: f for k, f in passing.items() if given_kind(f, indels)}
        wanted = {k: f for k, f in sites.items() if abs(len(f[3]) - len(f[4])) <= MAX_GIVEN_INDEL}
        called = run_given("given_%s_all" % mode, var_type + " --emit_mode all")
        if indels:
            joined = called
        missing = sorted(k for k in sites if k not in called)
        expect(not missing, "given %s: no record at %d PASS truth sites, e.g. %s"
               % (mode, len(missing), missing[:5]))
        extra = sorted(k for k in called if k not in sites and k not in nonref)
        expect(not extra, "given %s: records at %d sites not given as PASS, e.g. %s"
               % (mode, len(extra), extra[:5]))
        for k in sorted(nonref):
            f = called.get(k)
            expect(f is not None and f[4] == ".",
                   "given %s: %s:%d (ALT <NON_REF> only) should give a REF-only record, got %s"
                   % (mode, k[0], k[1], f))
        deep = agree = 0
        for k, truth in wanted.items():
            f = called.get(k)
            if f is None or depth(f) < MIN_DEPTH:
                continue
            deep += 1
            agree += alt_copies(f) == {truth[4]: alt_count(truth)}
        expect(deep > 0 and agree >= 0.98 * deep,
               "given %s: genotypes agree with the truth at %d of %d sites with DP >= %d"
               % (mode, agree, deep, MIN_DEPTH))
        print("%-24s %6d %8d %8d %8d %11.4f"
              % ("--emit_mode all " + mode, len(wanted), len(called), deep, agree,
                 agree / deep if deep else 0.0))
        long_indels = [k for k in sites if k not in wanted]
        if long_indels:
            right = sum(alt_copies(called[k]) == {sites[k][4]: alt_count(sites[k])}
                        for k in long_indels)
            print("%-24s %6d %8s %8s %8d" % ("  indels > %d bp" % MAX_GIVEN_INDEL,
                                           len(long_indels), "", "", right))

        # Variant mode: the truth's sites with evidence are called, the
        # LowQual and <NON_REF>-only records give nothing.
        variants = run_given("given_%s" % mode, var_type)
        covered = [k for k in wanted if depth(called.get(k, ["."] * 10)) >= MIN_DEPTH]
        missing = sorted(k for k in covered if k not in variants)
        expect(not missing, "given %s, variant mode: no record at %d covered truth sites, e.g. %s"
               % (mode, len(missing), missing[:5]))
        extra = sorted(k for k in variants if k in lowqual or k in nonref)
        expect(not extra, "given %s, variant mode: records at LowQual or <NON_REF> sites %s"
               % (mode, extra[:5]))
        print("%-24s %6d %8d" % ("variant " + mode, len(covered), len(variants)))

    # The same sites split one ALT a record, in either order at a position:
    # the same records, each with every given ALT (in the order first given)
    # and the same genotype.
    split_vcf = os.path.join(work, "given_split.vcf.gz")
    positions = write_split(given_vcf, split_vcf)
    expect(positions >= 10, "given split: only %d positions split" % positions)
    split = run_given("given_split_both_all", "--var_type both --emit_mode all", split_vcf)
    expect(split.keys() == joined.keys(), "given split: records at different sites, e.g. %s"
           % sorted(split.keys() ^ joined.keys())[:5])
    differ = [k for k in sorted(split.keys() & joined.keys())
              if sorted(split[k][4].split(",")) != sorted(joined[k][4].split(","))
              or alt_copies(split[k]) != alt_copies(joined[k])]
    expect(not differ, "given split: %d records differ from the joined ones, e.g. %s"
           % (len(differ), [(split[k][3:5], joined[k][3:5]) for k in differ[:3]]))
    print("%-24s %6d %8d" % ("split both", positions, len(split)))
    return failures


def given_main(argv):
    if len(argv) != 3:
        sys.exit("usage: accuracy_test.py given DRIVER DIPLOID WORKDIR")
    driver, diploid, workdir = argv
    return run(workdir, lambda work: given(driver, diploid, work))


def run(workdir, body):
    check_tools()
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="accuracy.", dir=workdir)
    failures = body(work)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("accuracy_test: calls kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    modes = {"accuracy": accuracy_main, "given": given_main}
    if len(sys.argv) < 2 or sys.argv[1] not in modes:
        sys.exit("usage: accuracy_test.py accuracy|given ...")
    modes[sys.argv[1]](sys.argv[2:])
