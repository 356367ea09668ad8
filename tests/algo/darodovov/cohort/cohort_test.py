#!/usr/bin/env python3
"""DAROdovov on the simulated 4-sample cohort of bench/germline/cohort.py
(gVCFs and variant-mode VCFs of the Rivavozeze), one check per mode:

    cohort_test.py MODE DRIVER DATA WORKDIR

single:   each gVCF alone gives the sites (Jaccard of the normalised
          (contig, pos, REF, ALT) >= 0.99) and, at the shared sites, the
          genotypes (>= 0.99 equal) of the caller's own variant-mode run.
truth:    the joint call's genotype concordance with the truth is at least
          0.98 for every sample over all truth sites (carriers scored by
          score.py with genotypes, non-carriers right when no call holds
          the truth's ALT).
bcftools: against bcftools merge --gvcf of the same gVCFs, both through
          bcftools norm -f ref -m+: where the ALT sets are equal, every
          sample's PL is equal; ours never holds an ALT bcftools lacks
          (besides "*"); the other sites are counted in a table.
shards:   -t 1, -t 8 and --traverse_param 1000000/1000, 50000/1000 and
          7000/1000 give the same output (Date aside); positions strictly
          ordered; tabix and bcftools view read it.
partials: two samples' partial gVCFs of sharded runs: a contig called per
          sample with --shard and joint-genotyped with the same --shard
          gives the records of the joint call of their whole gVCFs, and a
          scatter over targets cut between two of them, every job with the
          list, those of the list's whole run; cut 12
          bases before a call, each joint job over a piece either refuses
          (status 1, naming a partial gVCF and a stretch, writing nothing)
          or together they give those records; the pieces merged per
          sample give them too.

Runs happen in a fresh directory under WORKDIR, kept when the test fails.
A missing bcftools or tabix skips (status 77), or fails when CI=true.
"""
import collections
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "bench", "germline"))
import score  # noqa: E402

SAMPLES = 4
THREADS = 2


class Failed(Exception):
    pass


def run(command, log):
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err)
    if result.returncode != 0:
        with open(log) as err:
            tail = err.read()[-2000:]
        raise Failed("failed (%d): %s\n%s" % (result.returncode, command, tail))


def joint_call(driver, ref, gvcfs, out, work, options=""):
    q = score.quote
    run("%s %s -r %s --algo DAROdovov %s %s"
        % (q(driver), options or "-t %d" % THREADS, q(ref), q(out), " ".join(map(q, gvcfs))),
        out + ".log")
    return out


def split_records(ref, path):
    """{(contig, pos, REF, ALT): alternate-allele count per sample} of the
    records split into biallelic ones and left-aligned; symbolic ALTs and
    "*" dropped. A no-call counts as None."""
    out = {}
    command = "bcftools norm --no-version -f %s -m -any %s" % (score.quote(ref), score.quote(path))
    text = subprocess.run(["bash", "-o", "pipefail", "-c", command], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True).stdout
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        if f[4] in (".", "*") or f[4].startswith("<"):
            continue
        keys = f[8].split(":")
        gi = keys.index("GT") if "GT" in keys else None
        counts = []
        for sample in f[9:]:
            values = sample.split(":")
            gt = re.split(r"[/|]", values[gi]) if gi is not None and gi < len(values) else ["."]
            counts.append(None if "." in gt else sum(a == "1" for a in gt))
        out[(f[0], int(f[1]), f[3].upper(), f[4].upper())] = counts
    return out


def check_single(driver, data, work):
    ref = os.path.join(data, "ref.fa")
    failures = []
    print("%-8s %6s %6s %6s %8s %8s" % ("sample", "both", "ours", "theirs", "Jaccard", "GT same"))
    for i in range(1, SAMPLES + 1):
        out = joint_call(driver, ref, [os.path.join(data, "sample_%d.g.vcf.gz" % i)],
                         os.path.join(work, "single_%d.vcf.gz" % i), work)
        ours = split_records(ref, out)
        theirs = split_records(ref, os.path.join(data, "sample_%d.vcf.gz" % i))
        both = ours.keys() & theirs.keys()
        union = ours.keys() | theirs.keys()
        jaccard = len(both) / len(union) if union else 1.0
        same_gt = sum(ours[k] == theirs[k] for k in both)
        gt_rate = same_gt / len(both) if both else 1.0
        print("%-8s %6d %6d %6d %8.4f %8.4f" % ("sample%d" % i, len(both), len(ours) - len(both),
                                                len(theirs) - len(both), jaccard, gt_rate))
        for k in sorted(union - both):
            print("  only in %s: %s:%d %s>%s" % ("ours" if k in ours else "variant mode", *k))
        for k in sorted(k for k in both if ours[k] != theirs[k]):
            print("  genotype: %s:%d %s>%s ours %s, variant mode %s" % (*k, ours[k], theirs[k]))
        if jaccard < 0.99:
            failures.append("sample%d: site Jaccard %.4f below 0.99" % (i, jaccard))
        if gt_rate < 0.99:
            failures.append("sample%d: genotypes equal at %.4f of shared sites, below 0.99"
                            % (i, gt_rate))
    return failures


def single_sample_vcf(path, index, out):
    """The index'th sample column of path alone (plain VCF)."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as src, open(out, "w") as dst:
        for line in src:
            if line.startswith("##"):
                dst.write(line)
                continue
            f = line.rstrip("\n").split("\t")
            dst.write("\t".join(f[:9] + [f[9 + index]]) + "\n")
    return out


def check_truth(driver, data, work):
    ref = os.path.join(data, "ref.fa")
    truth_path = os.path.join(data, "truth.vcf")
    gvcfs = [os.path.join(data, "sample_%d.g.vcf.gz" % i) for i in range(1, SAMPLES + 1)]
    joint = joint_call(driver, ref, gvcfs, os.path.join(work, "joint.vcf.gz"), work)
    reference = score.read_fasta(ref)
    failures = []
    print("%-8s %6s %9s %9s %8s %12s" % ("sample", "sites", "carriers", "carrier ok",
                                          "ref ok", "concordance"))
    for s in range(SAMPLES):
        truth_all = score.load(ref, single_sample_vcf(truth_path, s,
                                                      os.path.join(work, "t%d.vcf" % s)))
        truth = {k: h for k, h in truth_all.items() if sum(h)}
        calls = score.load(ref, single_sample_vcf(joint, s, os.path.join(work, "c%d.vcf" % s)),
                           0.0)
        result = score.score(truth, calls, True, reference)
        carrier_ok = sum(result[c]["tp"] for c in score.CLASSES)
        # A non-carrier is right when no call of it holds the truth's ALT.
        non_carriers = [k for k, h in truth_all.items() if not sum(h)]
        ref_ok = sum(k not in calls for k in non_carriers)
        total = len(truth) + len(non_carriers)
        rate = (carrier_ok + ref_ok) / total if total else 1.0
        print("%-8s %6d %9d %9d %8d %12.4f" % ("sample%d" % (s + 1), total, len(truth),
                                               carrier_ok, ref_ok, rate))
        for k in non_carriers:
            if k in calls:
                print("  sample%d called %s:%d %s>%s, truth 0/0" % (s + 1, *k))
        if rate < 0.98:
            failures.append("sample%d: genotype concordance %.4f below 0.98" % (s + 1, rate))
    return failures


GT_PATTERN = re.compile(r"[/|]")


def kept_pl(pl, keep, star):
    """The PL values of the genotypes over the alleles keep. bcftools merge
    writes "." for genotypes holding an allele the sample's own record lacks;
    those take the value of the same genotype with that allele as "<*>", the
    way a gVCF's "<NON_REF>" stands for any allele not listed (bcftools 1.16
    keeps "<NON_REF>" itself as an ALT)."""
    def value(a, b):
        return pl[b * (b + 1) // 2 + a] if a <= b else pl[a * (a + 1) // 2 + b]

    def own(x):
        return x == 0 or value(0, x) != "."

    out = []
    for b in keep:
        for a in keep:
            if a > b:
                continue
            v = value(a, b)
            if v == "." and star is not None:
                v = value(a if own(a) else star, b if own(b) else star)
            out.append(v)
    return out


def strip_symbolic(path, out):
    """bcftools merge's records with a real ALT, "<*>" and "<NON_REF>"
    dropped from the alleles and from every sample's PL (and GT)."""
    with gzip.open(path, "rt") as src, open(out, "w") as dst:
        for line in src:
            if line.startswith("#"):
                dst.write(line)
                continue
            f = line.rstrip("\n").split("\t")
            alts = f[4].split(",")
            keep = [0] + [i + 1 for i, a in enumerate(alts) if not a.startswith("<")]
            if len(keep) == 1:
                continue
            renumber = {old: new for new, old in enumerate(keep)}
            star = next((i + 1 for i, a in enumerate(alts) if a in ("<*>", "<NON_REF>")), None)
            f[4] = ",".join(alts[i - 1] for i in keep[1:])
            keys = f[8].split(":")
            for c in range(9, len(f)):
                values = f[c].split(":")
                for k, key in enumerate(keys):
                    if k >= len(values):
                        break
                    if key == "PL" and values[k] != ".":
                        values[k] = ",".join(kept_pl(values[k].split(","), keep, star))
                    elif key == "GT":
                        gt = GT_PATTERN.split(values[k])
                        values[k] = "/".join(str(renumber[int(a)]) if a != "." and
                                             int(a) in renumber else "." for a in gt)
                    elif key not in ("DP", "GQ", "MIN_DP"):
                        values[k] = "."
                f[c] = ":".join(values[:len(keys)])
            dst.write("\t".join(f) + "\n")
    return out


def joined_sites(ref, path):
    """{(contig, pos, REF): (ALT set, [{genotype: PL} per sample])} after
    bcftools norm -f ref -m+; the genotype is the sorted pair of alleles."""
    command = "bcftools norm --no-version -f %s -m +any %s" % (score.quote(ref),
                                                               score.quote(path))
    text = subprocess.run(["bash", "-o", "pipefail", "-c", command], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True).stdout
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        alleles = [f[3].upper()] + [a.upper() for a in f[4].split(",")]
        keys = f[8].split(":")
        pls = []
        for sample in f[9:]:
            values = sample.split(":")
            pl = {}
            if "PL" in keys and keys.index("PL") < len(values) and values[keys.index("PL")] != ".":
                numbers = values[keys.index("PL")].split(",")
                for b in range(len(alleles)):
                    for a in range(b + 1):
                        index = b * (b + 1) // 2 + a
                        if index < len(numbers):
                            pl[tuple(sorted((alleles[a], alleles[b])))] = numbers[index]
            pls.append(pl)
        out[(f[0], int(f[1]), alleles[0])] = (set(alleles[1:]), pls)
    return out


def check_bcftools(driver, data, work):
    ref = os.path.join(data, "ref.fa")
    gvcfs = [os.path.join(data, "sample_%d.g.vcf.gz" % i) for i in range(1, SAMPLES + 1)]
    joint = joint_call(driver, ref, gvcfs, os.path.join(work, "joint.vcf.gz"), work)
    merged = os.path.join(work, "bcftools.vcf.gz")
    run("bcftools merge --no-version --gvcf %s -Oz -o %s %s"
        % (score.quote(ref), score.quote(merged), " ".join(map(score.quote, gvcfs))),
        merged + ".log")
    ours = joined_sites(ref, joint)
    theirs = joined_sites(ref, strip_symbolic(merged, os.path.join(work, "bcftools.real.vcf")))
    counts = collections.Counter()
    failures = []
    for key in sorted(ours.keys() | theirs.keys()):
        where = "%s:%d %s" % key
        if key not in theirs:
            counts["ours only"] += 1
            failures.append("%s: ours only, ALT %s" % (where, ",".join(sorted(ours[key][0]))))
            continue
        if key not in ours:
            counts["bcftools only (no ALT passed)"] += 1
            continue
        our_alts, our_pls = ours[key]
        their_alts, their_pls = theirs[key]
        if "*" in our_alts:
            counts["ours with spanning '*' (PL not compared)"] += 1
            our_alts = our_alts - {"*"}
            if not our_alts <= their_alts:
                failures.append("%s: ALT %s not in bcftools' %s" % (where, ",".join(sorted(our_alts)),
                                                                    ",".join(sorted(their_alts))))
            continue
        if our_alts == their_alts:
            # bcftools merge keeps a sample's reference block and another
            # input's variant record at the same position on separate lines
            # when their REFs differ, so the sample is missing on the
            # variant's line; ours fills it from the block.
            missing = [s for s in range(len(our_pls)) if not their_pls[s]]
            counts["sample missing in bcftools (block on its own line)"] += len(missing)
            bad = [s for s in range(len(our_pls)) if their_pls[s] and our_pls[s] != their_pls[s]]
            if bad:
                counts["same ALTs, PL differs"] += 1
                for s in bad:
                    failures.append("%s sample%d: PL %s, bcftools %s"
                                    % (where, s + 1, sorted(our_pls[s].items()),
                                       sorted(their_pls[s].items())))
            else:
                counts["same ALTs, PL equal"] += 1
        elif our_alts < their_alts:
            counts["ours dropped failing ALTs"] += 1
        else:
            counts["ours has an ALT bcftools lacks"] += 1
            failures.append("%s: ALT %s, bcftools %s" % (where, ",".join(sorted(our_alts)),
                                                        ",".join(sorted(their_alts))))
    print("%-45s %6s" % ("site class", "sites"))
    for name, n in sorted(counts.items()):
        print("%-45s %6d" % (name, n))
    if not counts["same ALTs, PL equal"]:
        failures.append("no site with the same ALTs as bcftools")
    return failures


# The run's date and its whole command line (thread count and shard size).
DATE = re.compile(r',(Date|CommandLine)="[^"]*"')


def plain_lines(path):
    with gzip.open(path, "rt") as f:
        return [DATE.sub("", line) for line in f]


def check_shards(driver, data, work):
    ref = os.path.join(data, "ref.fa")
    gvcfs = [os.path.join(data, "sample_%d.g.vcf.gz" % i) for i in range(1, SAMPLES + 1)]
    runs = [("t1", "-t 1"), ("t8", "-t 8")] + [
        ("shard%s" % p.split("/")[0], "-t 8 --traverse_param %s" % p)
        for p in ("1000000/1000", "50000/1000", "7000/1000")]
    outputs = {}
    for name, options in runs:
        os.mkdir(os.path.join(work, name))
        # The same output name in every run: it is part of the recorded command line.
        out = os.path.join(work, name, "joint.vcf.gz")
        cwd = os.getcwd()
        os.chdir(os.path.join(work, name))
        try:
            joint_call(driver, ref, [os.path.abspath(g) for g in gvcfs], "joint.vcf.gz", work,
                       options)
        finally:
            os.chdir(cwd)
        outputs[name] = plain_lines(out)
        run("tabix -l %s >/dev/null && bcftools view -H %s >/dev/null"
            % (score.quote(out), score.quote(out)), out + ".read.log")
    failures = []
    first = outputs["t1"]
    for name, lines in outputs.items():
        if lines != first:
            diff = [i for i in range(min(len(lines), len(first))) if lines[i] != first[i]]
            at = diff[0] if diff else min(len(lines), len(first))
            failures.append("%s differs from t1 (%d lines, t1 %d) at line %d: %r vs %r"
                            % (name, len(lines), len(first), at + 1,
                               lines[at] if at < len(lines) else None,
                               first[at] if at < len(first) else None))
        last = None
        for line in lines:
            if line.startswith("#"):
                continue
            f = line.split("\t", 2)
            here = (f[0], int(f[1]))
            if last and here[0] == last[0] and here[1] <= last[1]:
                failures.append("%s: %s:%d after %s:%d" % (name, *here, *last))
            last = here
    data_lines = sum(not line.startswith("#") for line in first)
    print("runs %s: %d records each" % (", ".join(outputs), data_lines))
    return failures


def data_records(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def call_partial(driver, ref, bam, shard, out):
    run("%s -t %d -r %s -i %s --shard %s --algo Rivavozeze --emit_mode gvcf %s"
        % (score.quote(driver), THREADS, score.quote(ref), score.quote(bam), shard,
           score.quote(out)), out + ".log")
    return out


def check_partials(driver, data, work):
    ref = os.path.join(data, "ref.fa")
    q = score.quote
    samples = (1, 2)
    contig = "chr2"
    whole = [os.path.join(data, "sample_%d.g.vcf.gz" % i) for i in samples]
    expected = data_records(joint_call(driver, ref, whole, os.path.join(work, "whole.vcf.gz"),
                                       work, "-t %d --shard %s" % (THREADS, contig)))
    failures = []

    def compare(name, records):
        if records != expected:
            diff = [i for i in range(min(len(records), len(expected)))
                    if records[i] != expected[i]]
            at = diff[0] if diff else min(len(records), len(expected))
            failures.append("%s: %d records, whole gVCFs %d; first difference at %d: %r vs %r"
                            % (name, len(records), len(expected), at + 1,
                               records[at] if at < len(records) else None,
                               expected[at] if at < len(expected) else None))

    # The contig per sample, then joint-genotyped alone.
    parts = [call_partial(driver, ref, os.path.join(data, "reads_%d.bam" % i), contig,
                          os.path.join(work, "c%d.g.vcf.gz" % i)) for i in samples]
    compare("per-contig chain", data_records(joint_call(
        driver, ref, parts, os.path.join(work, "c.vcf.gz"), work,
        "-t %d --shard %s" % (THREADS, contig))))

    # A scatter over targets cut between two of them, every job with the list.
    targets = os.path.join(work, "targets.bed")
    with open(targets, "w") as f:
        f.write("%s\t1000\t9000\n%s\t20000\t30000\n" % (contig, contig))
    listed = "--interval %s" % q(targets)
    whole_t = [call_partial(driver, ref, os.path.join(data, "reads_%d.bam" % i),
                            "%s %s" % (contig, listed), os.path.join(work, "t%d.g.vcf.gz" % i))
               for i in samples]
    expected_t = data_records(joint_call(driver, ref, whole_t, os.path.join(work, "t.vcf.gz"),
                                         work, "-t %d %s" % (THREADS, listed)))
    joints_t = []
    for k, piece in enumerate(("%s:1-15000" % contig, "%s:15001-" % contig)):
        inputs = [call_partial(driver, ref, os.path.join(data, "reads_%d.bam" % i),
                               "%s %s" % (piece, listed),
                               os.path.join(work, "t%d.p%d.g.vcf.gz" % (i, k))) for i in samples]
        joints_t.append(joint_call(driver, ref, inputs, os.path.join(work, "tj%d.vcf.gz" % k),
                                   work, "-t %d --shard %s %s" % (THREADS, piece, listed)))
    out = os.path.join(work, "tj.vcf.gz")
    run("%s --algo DAROdovov --merge %s %s" % (q(driver), q(out), " ".join(map(q, joints_t))),
        out + ".log")
    if data_records(out) != expected_t or not expected_t:
        failures.append("target scatter: %d records, the list's whole run %d"
                        % (len(data_records(out)), len(expected_t)))

    # Cut 12 bases before a call well inside the contig.
    calls = [int(line.split("\t")[1]) for line in expected]
    cut = next(p for p in calls if p > 2000) - 13
    pieces = ["%s:1-%d" % (contig, cut), "%s:%d-" % (contig, cut + 1)]
    joints, refused = [], []
    merged = []
    for k, piece in enumerate(pieces):
        inputs = [call_partial(driver, ref, os.path.join(data, "reads_%d.bam" % i), piece,
                               os.path.join(work, "s%d.p%d.g.vcf.gz" % (i, k))) for i in samples]
        out = os.path.join(work, "j%d.vcf.gz" % k)
        command = "%s -t %d -r %s --shard %s --algo DAROdovov %s %s 2>%s" % (
            q(driver), THREADS, q(ref), piece, q(out), " ".join(map(q, inputs)),
            q(out + ".log"))
        status = subprocess.run(["bash", "-c", command]).returncode
        with open(out + ".log") as f:
            log = f.read()
        if status == 0:
            joints.append(out)
            continue
        refused.append(piece)
        named = [p for p in inputs if os.path.basename(p) in log]
        if status != 1 or not named or (contig + ":") not in log.split(named[0], 1)[1]:
            failures.append("joint job over %s: status %d, wanted 0, or 1 naming a partial gVCF "
                            "and a stretch:\n%s" % (piece, status, log[-2000:]))
        if os.path.exists(out):
            failures.append("refused joint job over %s left %s" % (piece, out))
    print("cut after %s:%d; joint jobs refused: %s" % (contig, cut, ", ".join(refused) or "none"))
    if not refused:
        out = os.path.join(work, "j.vcf.gz")
        run("%s --algo DAROdovov --merge %s %s" % (q(driver), q(out), " ".join(map(q, joints))),
            out + ".log")
        compare("per-shard chain", data_records(out))

    # Each sample's pieces merged first: whole gVCFs of the contig.
    for i in samples:
        out = os.path.join(work, "m%d.g.vcf.gz" % i)
        run("%s --algo Rivavozeze --merge %s %s"
            % (q(driver), q(out), " ".join(q(os.path.join(work, "s%d.p%d.g.vcf.gz" % (i, k)))
                                           for k in range(len(pieces)))), out + ".log")
        merged.append(out)
    compare("merged pieces", data_records(joint_call(
        driver, ref, merged, os.path.join(work, "m.vcf.gz"), work,
        "-t %d --shard %s" % (THREADS, contig))))
    return failures


CHECKS = {"single": check_single, "truth": check_truth, "bcftools": check_bcftools,
          "shards": check_shards, "partials": check_partials}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CHECKS:
        sys.exit("usage: cohort_test.py {%s} DRIVER DATA WORKDIR" % ",".join(CHECKS))
    mode, driver, data, workdir = sys.argv[1:]
    driver, data = os.path.abspath(driver), os.path.abspath(data)
    missing = [t for t in ("bcftools", "tabix") if not shutil.which(t)]
    if missing:
        print("cohort_test: %s missing" % ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    for i in range(1, SAMPLES + 1):
        for name in ("sample_%d.g.vcf.gz" % i, "sample_%d.vcf.gz" % i):
            if not os.path.exists(os.path.join(data, name)):
                sys.exit("cohort_test: %s is missing (made by the darodovov_cohort_data test)"
                         % os.path.join(data, name))
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=mode + ".", dir=os.path.abspath(workdir))
    try:
        failures = CHECKS[mode](driver, data, work)
    except Failed as e:
        failures = [str(e)]
    if failures:
        print("\n".join(failures), file=sys.stderr)
        print("cohort_test: runs kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
