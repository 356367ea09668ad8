#!/usr/bin/env python3
"""Checks the tumour/normal data set of make_somatic_data.py and its scorer.

    somatic_data_test.py DATA WORKDIR

- both BAMs pass samtools quickcheck, hold the read pairs summary.json
  gives, nearly all mapped, under read groups with SM T and N;
- in the tumour, each somatic SNV's alternate allele is on about its planted
  fraction of the reads (binomially, per site and pooled per band), each
  somatic indel is seen, and the depth is near the planted one;
- the normal shows no somatic allele beyond sequencing noise, and the
  germline heterozygous SNVs sit near half of the reads in both samples;
- score_somatic.py gives recall 1 and precision 1 for the truth itself, and
  notices a missing band, germline calls, a FILTER on the panel sites and a
  missed threshold.
Scratch files go to a fresh directory under WORKDIR, kept on failure. A
missing samtools or bcftools skips (status 77), or fails when CI=true.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import score_somatic  # noqa: E402

failures = []


def expect(ok, message):
    if not ok:
        failures.append(message)


def output(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("somatic_data_test: %s failed: %s" % (" ".join(command), result.stderr))
    return result.stdout


def records(path):
    for line in output("bcftools", "view", "-H", path).splitlines():
        yield line.split("\t")


def parse_pileup(bases):
    """(counts of each upper-case base with '.' as the reference, list of
    indel texts such as '+AC' or '-T') of one mpileup base column."""
    counts, indels, i = {}, [], 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            n = int(bases[i + 1:j])
            indels.append(c + bases[j:j + n].upper())
            i = j + n
            continue
        if c != "$":
            key = "." if c in ".," else c.upper()
            counts[key] = counts.get(key, 0) + 1
        i += 1
    return counts, indels


def pileup(data, bam, sites, work):
    """{(contig, pos): (counts, indels)} at the 1-based sites."""
    listing = os.path.join(work, "sites.txt")
    with open(listing, "w") as f:
        for contig, pos in sorted(set(sites)):
            f.write("%s\t%d\n" % (contig, pos))
    text = output("samtools", "mpileup", "-B", "-Q", "0", "-q", "0", "-d", "100000",
                  "-l", listing, "-f", os.path.join(data, "ref.fa"), bam)
    out = {}
    for line in text.splitlines():
        fields = line.split("\t")
        out[(fields[0], int(fields[1]))] = parse_pileup(fields[4])
    return out


def binomial_z(k, n, p):
    return (k - n * p) / math.sqrt(n * p * (1 - p)) if n else 0.0


def in_regions(data):
    regions = {}
    with open(os.path.join(data, "regions.bed")) as bed:
        for line in bed:
            contig, a, b = line.split()
            regions.setdefault(contig, []).append((int(a), int(b)))
    return lambda contig, pos: any(a < pos <= b for a, b in regions.get(contig, ()))


def check_bams(data, summary):
    for name, sample, pairs in (("tumor", "T", summary["tumor_pairs"]),
                                ("normal", "N", summary["normal_pairs"])):
        bam = os.path.join(data, name + ".bam")
        quick = subprocess.run(["samtools", "quickcheck", bam])
        expect(quick.returncode == 0, "%s fails samtools quickcheck" % bam)
        reads = int(output("samtools", "view", "-c", "-F", "0x900", bam))
        mapped = int(output("samtools", "view", "-c", "-F", "0x904", bam))
        expect(reads == 2 * pairs, "%s: %d primary reads, %d expected" % (bam, reads, 2 * pairs))
        expect(mapped >= 0.99 * reads, "%s: only %d of %d reads mapped" % (bam, mapped, reads))
        groups = [line for line in output("samtools", "view", "-H", bam).splitlines()
                  if line.startswith("@RG")]
        expect(len(groups) == 1 and "\tSM:%s" % sample in groups[0] + "\t",
               "%s: read groups %s, one with SM:%s expected" % (bam, groups, sample))


def check_fractions(data, summary, work):
    somatic = list(records(os.path.join(data, "somatic.vcf.gz")))
    snvs = [f for f in somatic if len(f[3]) == len(f[4]) == 1]
    indels = [f for f in somatic if len(f[3]) != len(f[4])]
    inside = in_regions(data)
    hets = [f for f in records(os.path.join(data, "germline.vcf.gz"))
            if len(f[3]) == len(f[4]) == 1 and f[9] in ("0|1", "1|0")
            and inside(f[0], int(f[1]))]
    expect(len(hets) >= 100, "only %d germline heterozygous SNVs in the regions" % len(hets))
    sites = [(f[0], int(f[1])) for f in somatic + hets]
    tumor = pileup(data, os.path.join(data, "tumor.bam"), sites, work)
    normal = pileup(data, os.path.join(data, "normal.bam"), sites, work)

    def alt_depth(piles, f):
        counts, indels = piles.get((f[0], int(f[1])), ({}, []))
        depth = sum(counts.values())
        if len(f[3]) == len(f[4]):
            return counts.get(f[4], 0), depth
        event = "+" + f[4][1:] if len(f[4]) > len(f[3]) else "-" + f[3][1:]
        return indels.count(event), depth

    # Per site the somatic allele is binomial around the planted fraction;
    # pooled over a band the fraction must be near it too.
    pooled = {}
    depths = []
    for f in snvs:
        af = score_somatic._band(f[7])
        k, n = alt_depth(tumor, f)
        depths.append(n)
        z = binomial_z(k, n, af)
        expect(abs(z) <= 5, "tumour %s:%s %s>%s: %d of %d reads, planted AF %.2f (z %.1f)"
               % (f[0], f[1], f[3], f[4], k, n, af, z))
        band = pooled.setdefault(af, [0, 0])
        band[0] += k
        band[1] += n
    for af, (k, n) in sorted(pooled.items()):
        z = binomial_z(k, n, af)
        print("tumour SNVs at AF %.2f: %d of %d reads (%.3f, z %.1f)" % (af, k, n, k / n, z))
        expect(abs(z) <= 4, "tumour SNVs at AF %.2f: %d of %d reads carry them (z %.1f)"
               % (af, k, n, z))
    mean = sum(depths) / len(depths)
    print("tumour depth at the somatic SNVs: %.1f" % mean)
    expect(abs(mean - summary["tumor_depth"]) <= 0.15 * summary["tumor_depth"],
           "tumour depth %.1f at the somatic SNVs, %d planted" % (mean, summary["tumor_depth"]))

    # Indels lose a few reads to clipping near read ends: pooled, at least
    # 70% of the planted fraction, and each one seen at 0.2 and above.
    seen = expected = 0.0
    for f in indels:
        af = score_somatic._band(f[7])
        k, n = alt_depth(tumor, f)
        seen += k
        expected += af * n
        expect(af < 0.2 or k > 0, "tumour indel %s:%s %s>%s (AF %.2f) in none of %d reads"
               % (f[0], f[1], f[3], f[4], af, n))
    print("tumour indels: %d reads, %.1f expected" % (seen, expected))
    expect(0.7 * expected <= seen <= 1.1 * expected,
           "tumour indels on %d reads, %.1f expected" % (seen, expected))

    # Sequencing errors (0.1%, a third of them to the somatic base) are all
    # the normal may show.
    alt = total = 0
    for f in somatic:
        k, n = alt_depth(normal, f)
        alt += k
        total += n
        expect(k <= 2, "normal %s:%s %s>%s: %d reads carry the somatic allele"
               % (f[0], f[1], f[3], f[4], k))
    print("normal at the somatic sites: %d of %d reads carry the allele" % (alt, total))
    expect(alt <= 3 + 0.001 * total, "normal: %d of %d reads carry somatic alleles"
           % (alt, total))
    normal_depth = total / len(somatic)
    expect(abs(normal_depth - summary["normal_depth"]) <= 0.15 * summary["normal_depth"],
           "normal depth %.1f at the somatic sites, %d planted"
           % (normal_depth, summary["normal_depth"]))

    for name, piles in (("tumour", tumor), ("normal", normal)):
        k = n = 0
        for f in hets:
            a, d = alt_depth(piles, f)
            k += a
            n += d
        print("%s germline hets: %d of %d reads (%.3f)" % (name, k, n, k / n))
        expect(abs(k / n - 0.5) <= 0.03, "%s: germline hets on %.3f of the reads"
               % (name, k / n))


def write_vcf(source, out, keep=lambda f: True, change=lambda f: f):
    """source's header and the records keep accepts, changed by change."""
    with open(out, "w") as f:
        f.write(output("bcftools", "view", "-h", source))
        for fields in records(source):
            if keep(fields):
                f.write("\t".join(change(fields)) + "\n")
    return out


def check_scorer(data, work):
    somatic = os.path.join(data, "somatic.vcf.gz")
    germline = os.path.join(data, "germline.vcf.gz")
    panel_records = list(records(os.path.join(data, "pon.vcf.gz")))
    panel = {(f[0], f[1]) for f in panel_records}
    somatic_sites = {(f[0], f[1]) for f in records(somatic)}
    decoy = next(f for f in panel_records if (f[0], f[1]) not in somatic_sites)

    result = score_somatic.score(somatic, data)
    for band, counts in list(result["bands"].items()) + [("all", result["all"])]:
        expect(counts["truth"] > 0 and counts["recall"] == 1.0,
               "truth against itself: recall %s at %s" % (counts["recall"], band))
    expect(result["precision"] == 1.0 and not result["germline_pass"],
           "truth against itself: precision %s, %d germline PASS"
           % (result["precision"], len(result["germline_pass"])))
    expect(not score_somatic.check(result, {b: 1.0 for b in score_somatic.BANDS}, 1.0, 1.0, 0),
           "truth against itself misses a threshold")
    snvs = score_somatic.score(somatic, data, "snps")
    expect(0 < snvs["all"]["truth"] < result["all"]["truth"] and snvs["precision"] == 1.0,
           "SNVs only: %d of %d truth records" % (snvs["all"]["truth"], result["all"]["truth"]))

    # One band dropped, the panel sites filtered, a germline site added, a
    # REJECT record at a panel site that is no somatic one.
    germ = next(records(germline))
    mixed = write_vcf(
        somatic, os.path.join(work, "mixed.vcf"),
        keep=lambda f: score_somatic._band(f[7]) != 0.35,
        change=lambda f: f[:6] + ["panel_of_normals" if (f[0], f[1]) in panel else f[6]] + f[7:])
    with open(mixed) as f:
        lines = f.read().splitlines()
    extra = [germ[:6] + ["PASS", "."], decoy[:6] + ["REJECT", "."]]
    body = sorted([line.split("\t") for line in lines if not line.startswith("#")] + extra,
                  key=lambda f: ([c for c in ("chr1", "chr2", "chr3")].index(f[0]), int(f[1])))
    header = [line for line in lines if line.startswith("##")] + [
        '##FILTER=<ID=%s,Description="%s">' % (name, name)
        for name in ("REJECT", "panel_of_normals")] + [
        line for line in lines if line.startswith("#CHROM")]
    with open(mixed, "w") as f:
        f.write("\n".join(header) + "\n")
        f.writelines("\t".join(fields) + "\n" for fields in body)
    result = score_somatic.score(mixed, data, pon_filter="panel_of_normals")
    expect(result["bands"]["0.35"]["recall"] == 0.0 and result["bands"]["0.20"]["recall"] == 1.0,
           "band 0.35 dropped: recalls %s" % {b: c["recall"] for b, c in result["bands"].items()})
    expect(result["germline_pass"] == ["%s:%s %s>%s" % (germ[0], germ[1], germ[3], germ[4])],
           "one germline call: listed %s" % result["germline_pass"])
    expect(result["false_calls"] == 1, "one false call: %d counted" % result["false_calls"])
    called = [p for p in result["panel"] if p["called"]]
    expect(len(called) == 5 and sum(p["carries"] and p["somatic"] for p in called) == 4
           and any(not p["carries"] and p["filter"] == "REJECT" for p in called),
           "panel sites called: %s" % called)
    misses = score_somatic.check(result, {0.35: 0.5, 0.20: 0.9}, None, None, 0)
    expect(len(misses) == 3 and "REJECT" in misses[-1], "thresholds missed: %s" % misses)

    # The command line: a missed threshold exits 1 and names it.
    run = subprocess.run([sys.executable, os.path.join(HERE, "score_somatic.py"), mixed, data,
                          "--min-recall", "0.35=0.5", "--json", os.path.join(work, "s.json")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    expect(run.returncode == 1 and "at AF 0.35" in run.stderr and "recall" in run.stdout,
           "command line with a missed threshold: status %d, %s" % (run.returncode, run.stderr))
    with open(os.path.join(work, "s.json")) as f:
        expect(json.load(f)["bands"]["0.35"]["found"] == 0, "--json: band 0.35 found")
    result = score_somatic.score(germline, data)
    expect(result["precision"] == 0.0 and result["all"]["found"] == 0,
           "germline as calls: precision %s" % result["precision"])


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: somatic_data_test.py DATA WORKDIR")
    data, workdir = sys.argv[1:]
    missing = [t for t in ("samtools", "bcftools", "tabix") if not shutil.which(t)]
    if missing:
        print("somatic_data_test: %s missing" % ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    with open(os.path.join(data, "summary.json")) as f:
        summary = json.load(f)
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="somatic_data.", dir=workdir)
    check_bams(data, summary)
    check_fractions(data, summary, work)
    check_scorer(data, work)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("somatic_data_test: scratch files kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
