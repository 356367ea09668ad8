#!/usr/bin/env python3
"""VCF alleles as the callers read them, on files that bcftools writes:

    vcfalleles_test.py DRIVER DATA WORKDIR

DATA is the germline accuracy fixture (bench/germline/simulate.py). Its
reference is soft-masked here (stretches lower-cased, the form most human
references ship in) and bcftools call writes its calls on it, part of them
in lower case; a copy with REF and ALT upper-cased stands beside them.
Each run on the lower-case file must equal the run on the upper-case one:
- --given of the Genotyper (SNPs and indels) and of Rivavozeze, which
  writes no PL of 2147483647 for a given allele;
- --dbsnp of the Genotyper and Rivavozeze, which find IDs;
- VariantEvaluator with the file as its comparison and dbSNP tracks (some
  concordance found), and as its eval track;
- DAROdovov over the sample's gVCF and a second sample's copy of it written
  in lower case: no allele twice; the copy named .g.vcf.bgz reads as the
  .g.vcf.gz one.
Then the truth's SNPs, each joined with a deletion of the next base or
with an MNP over both bases and split by bcftools norm -m-: the Genotyper
genotypes every SNP, in SNP mode and with both kinds, as when the SNPs are
given alone, joined or split.
The run works in a fresh directory under WORKDIR, kept when the test fails.
A missing tool skips the test (status 77), or fails it when CI=true.
"""
import gzip
import os
import random
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
from germlinefixture import fixture_files, fresh_workdir, quote, require_tools, shell  # noqa: E402

THREADS = 4
NAME = "vcfalleles_test"


def lines(path):
    """The header lines but ##command lines, and the data lines."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as vcf:
        return [l for l in vcf if not l.startswith("##") or "command" not in l.lower()]


def records(path):
    return [l.rstrip("\n").split("\t") for l in lines(path) if not l.startswith("#")]


def soft_mask(reference, path):
    """reference with stretches of 200 to 2000 bases lower-cased, about
    half of it; the same every time."""
    rng = random.Random(11)
    with open(reference) as src:
        text = src.read()
    out = []
    for chunk in text.split(">")[1:]:
        head, _, body = chunk.partition("\n")
        seq = list(body.replace("\n", ""))
        i = 0
        while i < len(seq):
            n = rng.randint(200, 2000)
            if rng.random() < 0.5:
                seq[i:i + n] = [c.lower() for c in seq[i:i + n]]
            i += n
        seq = "".join(seq)
        out.append(">" + head + "\n" + "".join(seq[k:k + 60] + "\n"
                                              for k in range(0, len(seq), 60)))
    with open(path, "w") as dst:
        dst.write("".join(out))


def recase_alleles(src, dst, case, work, sample=None):
    """src with the bases of its REF and ALT through case (str.upper or
    str.lower), <...> texts kept, and its one sample renamed when sample is
    given; bgzipped and indexed."""
    plain = dst[:-3]
    with gzip.open(src, "rt") as vcf, open(plain, "w") as out:
        for line in vcf:
            if line.startswith("#CHROM") and sample:
                line = "\t".join(line.rstrip("\n").split("\t")[:9] + [sample]) + "\n"
            elif not line.startswith("#"):
                f = line.split("\t")
                f[3] = case(f[3])
                f[4] = ",".join(a if a.startswith("<") else case(a) for a in f[4].split(","))
                line = "\t".join(f)
            out.write(line)
    shell("bgzip -f %s && tabix -f -p vcf %s" % (quote(plain), quote(dst)),
          os.path.join(work, "bgzip.log"))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    driver, data, workdir = sys.argv[1:]
    require_tools(NAME, ["bcftools", "bgzip", "tabix", "samtools"])
    ref, bam, truth = fixture_files(NAME, data)
    work = fresh_workdir(workdir, "vcfalleles")
    failures = []

    def expect(ok, message):
        if not ok:
            failures.append(message)

    def run(name, args, out_name):
        """The driver with args, then the output, or the output where args
        say {out}."""
        out = os.path.join(work, out_name)
        if "{out}" not in args:
            args += " {out}"
        shell("%s -t %d %s" % (quote(driver), THREADS, args.replace("{out}", quote(out))),
              os.path.join(work, name + ".log"))
        return out

    soft = os.path.join(work, "soft.fa")
    soft_mask(ref, soft)
    shell("samtools faidx %s" % quote(soft), os.path.join(work, "faidx.log"))
    lower = os.path.join(work, "calls.vcf.gz")
    shell("bcftools mpileup -f %s %s | bcftools call -mv -Oz -o %s && tabix -p vcf %s"
          % (quote(soft), quote(bam), quote(lower), quote(lower)), os.path.join(work, "call.log"))
    lowered = [f for f in records(lower) if f[3] != f[3].upper() or f[4] != f[4].upper()]
    if len(lowered) < 20:
        sys.exit("%s: bcftools call wrote only %d records in lower case" % (NAME, len(lowered)))
    upper = os.path.join(work, "calls.upper.vcf.gz")
    recase_alleles(lower, upper, str.upper, work)
    # The same records with IDs, as a dbSNP file.
    db = {}
    for case, path in (("lower", lower), ("upper", upper)):
        db[case] = os.path.join(work, "dbsnp.%s.vcf.gz" % case)
        shell("bcftools annotate --set-id 'rs%%POS' -Oz -o %s %s && tabix -p vcf %s"
              % (quote(db[case]), quote(path), quote(db[case])),
              os.path.join(work, "annotate.log"))

    reads = "-r %s -i %s" % (quote(soft), quote(bam))
    runs = [
        ("Genotyper --given", reads + " --algo Genotyper --var_type both --given %s", "gt.given"),
        ("Rivavozeze --given", reads + " --algo Rivavozeze --given %s", "rv.given"),
        ("Genotyper --dbsnp", reads + " --algo Genotyper --var_type both --dbsnp %s", "gt.dbsnp"),
        ("Rivavozeze --dbsnp", reads + " --algo Rivavozeze --dbsnp %s", "rv.dbsnp"),
    ]
    rv_calls = None
    for label, args, name in runs:
        dbsnp = "dbsnp" in name
        outs = {}
        for case in ("lower", "upper"):
            path = db[case] if dbsnp else (lower if case == "lower" else upper)
            outs[case] = run(name + "." + case, args % quote(path),
                             "%s.%s.vcf.gz" % (name, case))
        expect(lines(outs["lower"]) == lines(outs["upper"]),
               "%s: the lower-case file gives other records than the upper-case one (%s, %s)"
               % (label, outs["lower"], outs["upper"]))
        got = records(outs["lower"])
        if dbsnp:
            ids = sum(1 for f in got if f[2] != ".")
            expect(ids >= len(got) // 2, "%s: %d of %d records have an ID" % (label, ids, len(got)))
        else:
            unscored = [f[:5] for f in got if "2147483647" in f[9]]
            expect(not unscored, "%s: PL 2147483647 at %s" % (label, unscored[:3]))
        if name == "rv.dbsnp":
            rv_calls = outs["upper"]

    # VariantEvaluator: the file as comp and dbSNP tracks, then as eval.
    reports = {}
    for case in ("lower", "upper"):
        path = lower if case == "lower" else upper
        reports["comp." + case] = run(
            "ve.comp." + case, "-r %s --algo VariantEvaluator --eval %s --comp %s --dbsnp %s"
            % (quote(soft), quote(rv_calls), quote(path), quote(db[case])),
            "ve.comp.%s.txt" % case)
        reports["eval." + case] = run(
            "ve.eval." + case, "-r %s --algo VariantEvaluator --eval %s --comp %s"
            % (quote(soft), quote(path), quote(rv_calls)), "ve.eval.%s.txt" % case)
    for track in ("comp", "eval"):
        a, b = (reports["%s.%s" % (track, c)] for c in ("lower", "upper"))
        expect(lines(a) == lines(b), "VariantEvaluator: a lower-case %s file gives another report "
               "(%s, %s)" % (track, a, b))
    with open(reports["comp.lower"]) as report:
        for line in report:
            f = line.split()
            if f[:5] == ["CompOverlap", "comp", "eval", "none", "all"]:
                expect(int(f[9]) > 0, "VariantEvaluator: no concordant site: %s" % line.strip())

    # DAROdovov: the sample's gVCF beside a lower-case copy as a second one.
    gvcf = run("gvcf", reads + " --algo Rivavozeze --emit_mode gvcf", "sample.g.vcf.gz")
    other_lower = os.path.join(work, "other.lower.g.vcf.gz")
    other_upper = os.path.join(work, "other.upper.g.vcf.gz")
    recase_alleles(gvcf, other_lower, str.lower, work, sample="other")
    recase_alleles(other_lower, other_upper, str.upper, work)
    joint = {}
    for case, other in (("lower", other_lower), ("upper", other_upper)):
        joint[case] = run("joint." + case, "-r %s --algo DAROdovov {out} %s %s"
                          % (quote(soft), quote(gvcf), quote(other)), "joint.%s.vcf.gz" % case)
    expect(lines(joint["lower"]) == lines(joint["upper"]),
           "DAROdovov: gVCFs that differ in case give other records (%s, %s)"
           % (joint["lower"], joint["upper"]))
    # A bgzip-compressed gVCF named .bgz reads as the .gz one.
    bgz = os.path.join(work, "other.upper.g.vcf.bgz")
    shutil.copy(other_upper, bgz)
    shutil.copy(other_upper + ".tbi", bgz + ".tbi")
    joint["bgz"] = run("joint.bgz", "-r %s --algo DAROdovov {out} %s %s"
                       % (quote(soft), quote(gvcf), quote(bgz)), "joint.bgz.vcf.gz")
    expect(lines(joint["bgz"]) == lines(joint["upper"]),
           "DAROdovov: a gVCF named .bgz gives other records (%s)" % joint["bgz"])
    twice = [f[:5] for f in records(joint["lower"])
             if len(set(a.upper() for a in f[4].split(","))) != len(f[4].split(","))]
    expect(not twice, "DAROdovov: an allele twice in %s" % twice[:3])

    given_snps_beside_others(work, run, soft, bam, truth, expect)

    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("%s: files kept in %s" % (NAME, work), file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


def given_snps_beside_others(work, run, soft, bam, truth, expect):
    """The truth's SNPs given alone, joined with a deletion of the next
    base (C A,CA -> CA AA,C) or with an MNP over both bases, and split by
    bcftools norm -m-: the SNPs' genotypes are the same in every form."""
    with open(soft) as fa:
        seqs, name = {}, None
        for line in fa:
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            else:
                seqs[name].append(line.strip().upper())
    seqs = {k: "".join(v) for k, v in seqs.items()}
    header, snps = [], []
    with open(truth) as vcf:
        for line in vcf:
            if line.startswith("#"):
                header.append(line)
                continue
            f = line.rstrip("\n").split("\t")
            if len(f[3]) == 1 and len(f[4]) == 1:
                snps.append(f)
    mnp_base = {"A": "C", "C": "G", "G": "T", "T": "A"}
    forms = {"alone": [], "deletion": [], "mnp": []}
    for f in snps:
        chrom, pos, ref, alt = f[0], int(f[1]), f[3], f[4]
        after = seqs[chrom][pos]  # the base after the SNP
        two = ref + after
        rest = "\t.\tPASS\t.\tGT\t0/1\n"
        forms["alone"].append("%s\t%d\t.\t%s\t%s%s" % (chrom, pos, ref, alt, rest))
        forms["deletion"].append("%s\t%d\t.\t%s\t%s,%s%s" % (chrom, pos, two, alt + after, ref, rest))
        forms["mnp"].append("%s\t%d\t.\t%s\t%s,%s%s"
                            % (chrom, pos, two, alt + after, alt + mnp_base[after], rest))
    paths = {}
    for form, body in forms.items():
        plain = os.path.join(work, "snps.%s.vcf" % form)
        with open(plain, "w") as out:
            out.write("".join(header) + "".join(body))
        paths[form] = plain + ".gz"
        shell("bgzip -f %s && tabix -p vcf %s" % (quote(plain), quote(paths[form])),
              os.path.join(work, "bgzip.log"))
        if form != "alone":
            split = os.path.join(work, "snps.%s.split.vcf.gz" % form)
            shell("bcftools norm -m- -Oz -o %s %s && tabix -p vcf %s"
                  % (quote(split), quote(paths[form]), quote(split)),
                  os.path.join(work, "norm.log"))
            paths[form + ".split"] = split

    def snp_genotypes(path):
        return {(r[0], r[1]): (r[3], r[4], r[9].split(":")[0]) for r in records(path)
                if len(r[3]) == 1 and len(r[4]) == 1}

    for var_type in ("snp", "both"):
        want = None
        for form in ("alone", "deletion", "deletion.split", "mnp", "mnp.split"):
            if var_type == "both" and form.startswith("deletion"):
                continue  # a SNP and a deletion at one position are called together
            out = run("snps.%s.%s" % (form, var_type),
                      "-r %s -i %s --algo Genotyper --var_type %s --given %s"
                      % (quote(soft), quote(bam), var_type, quote(paths[form])),
                      "snps.%s.%s.vcf.gz" % (form, var_type))
            got = snp_genotypes(out)
            if want is None:
                want = got
                expect(len(want) >= len(snps) * 3 // 4,
                       "Genotyper %s: %d of %d given SNPs called" % (var_type, len(want), len(snps)))
                continue
            lost = sorted(set(want) - set(got))
            expect(got == want, "Genotyper %s, SNPs given %s: %d lost (%s), %d differ"
                   % (var_type, form, len(lost), lost[:3],
                      sum(1 for k in want if k in got and got[k] != want[k])))


if __name__ == "__main__":
    main()
