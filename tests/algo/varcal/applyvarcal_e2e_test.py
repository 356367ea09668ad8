#!/usr/bin/env python3
"""ApplyVarCal on VarCal's outputs for the germline accuracy call set.

    applyvarcal_e2e_test.py DRIVER DATA RUN WORKDIR

DATA is the germline accuracy fixture (its ref.fa); RUN holds what the
varcal_accuracy test keeps of its run: the Genotyper's calls.vcf.gz, the
recalibration VCF recal.vcf.gz and the tranches file recal.tranches. The
input is the calls with every fifth SNP turned into an insertion (its END
unchanged, and its recalibration record given its alleles in a copy of the
recalibration VCF) and two records that have nothing to recalibrate (ALT "."
and ALT equal to REF). Runs:

  a1, a8  truth sensitivity 99, one SNP model, at 1 and 8 threads in small
          shards: the same output, Date aside;
  b       neither sensitivity nor cut-off: LOW_VQSLOD below 0;
  c       a SNP model list (sensitivity 90) and an INDEL one (cut-off 10).

Every output holds every input record, byte-equal outside FILTER and INFO
(and wholly so for the two extra records); bcftools and tabix read it; each
FILTER is derived again from the VQSLOD that bcftools reports (on its exact
text) and the tranche thresholds; in c, bcftools counts numKnown + numNovel
records at or above each tranche's minVQSLod. The run works in a fresh
directory under WORKDIR, kept when the test fails. A missing bcftools,
bgzip or tabix skips the test (status 77), or fails it when CI=true.
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SHARDS = "--traverse_param 20000/1000"
INDEL_CUTOFF = 10.0


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Failed(Exception):
    pass


def shell(command, log):
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err,
                                stdout=subprocess.PIPE, text=True)
    with open(log) as err:
        text = err.read()
    if result.returncode != 0:
        raise Failed("failed (%d): %s\n%s" % (result.returncode, command, text[-2000:]))
    return result.stdout, text


def read_vcf(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", path
    lines.pop()
    header = [line for line in lines if line.startswith("#")]
    data = [line for line in lines if not line.startswith("#")]
    return header, data


def read_tranches(path):
    """(target, minVQSLod, name, numKnown + numNovel), descending targets."""
    rows = []
    columns = None
    with open(path) as t:
        for line in t:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split(",")
            if columns is None:
                columns = fields
                continue
            row = dict(zip(columns, fields))
            rows.append((float(row["targetTruthSensitivity"]), float(row["minVQSLod"]),
                         row["filterName"], int(row["numKnown"]) + int(row["numNovel"])))
    rows.sort(key=lambda r: -r[0])
    return rows


def variant_type(ref, alt):
    """2 for an indel record, 1 for a substitution, 0 for nothing to
    recalibrate."""
    bits = 0
    for a in alt.split(","):
        if a in ("", ".", ref):
            continue
        bits |= (1 if len(a) == 1 else 4) if len(a) == len(ref) else 2
    return 2 if bits & 2 else (1 if bits else 0)


def tranche_filter(lod, tranches):
    if not tranches:
        return "PASS"
    if lod >= tranches[-1][1]:
        return "PASS"
    for j in range(len(tranches) - 2, -1, -1):
        if lod >= tranches[j][1]:
            return tranches[j][2]
    return tranches[0][2] + "+"


def cutoff_filter(lod, cutoff):
    return "LOW_VQSLOD" if lod < cutoff else "PASS"


def make_input(calls, path):
    """The calls with every fifth SNP an insertion and two extra records;
    the data lines, and {(CHROM, POS, REF, ALT): new ALT} of the SNPs
    turned."""
    header, data = read_vcf(calls)
    out = []
    turned = {}
    snps = 0
    for i, line in enumerate(data):
        f = line.split("\t")
        if variant_type(f[3], f[4]) == 1:
            snps += 1
            if snps % 5 == 0:
                alt = f[4].split(",")[0] + "G"
                turned[(f[0], f[1], f[3], f[4])] = alt
                f[4] = alt
        out.append("\t".join(f))
        # An extra record one base on, where no call is.
        if i in (10, 20):
            nxt = data[i + 1].split("\t") if i + 1 < len(data) else None
            pos = int(f[1]) + 1
            if nxt is None or nxt[0] != f[0] or int(nxt[1]) > pos:
                alt = "." if i == 10 else "C"
                out.append("\t".join([f[0], str(pos), ".", "C", alt, "30", ".", "Z=1;A=2",
                                      "GT", "0/0"]))
    if sum(1 for line in out if variant_type(*line.split("\t")[3:5]) == 0) != 2:
        raise Failed("no room for the extra records in %s" % calls)
    header[-1:-1] = ['##INFO=<ID=%s,Number=1,Type=Integer,Description="extra">' % key
                     for key in ("A", "Z")]
    with open(path, "w") as v:
        v.write("\n".join(header + out) + "\n")
    return out, turned


def turn_recal(recal, turned, path):
    """The recalibration VCF with the turned SNPs' records given their new
    ALT."""
    header, data = read_vcf(recal)
    out = []
    for line in data:
        f = line.split("\t")
        f[4] = turned.get((f[0], f[1], f[3], f[4]), f[4])
        out.append("\t".join(f))
    with open(path, "w") as v:
        v.write("\n".join(header + out) + "\n")


def float32(value):
    """The double that equals value held in single precision, as bcftools
    holds a Float."""
    return repr(struct.unpack("f", struct.pack("f", value))[0])


def check_output(name, path, inputs, expected_filter, work, log, contigs):
    """The records as read, FILTER derived again from VQSLOD; the list of
    (type, FILTER) of the records."""
    _, data = read_vcf(path)
    if len(data) != len(inputs):
        raise Failed("%s: %d records for %d input records" % (name, len(data), len(inputs)))
    raw_lods = []
    for got, want in zip(data, inputs):
        g, w = got.split("\t"), want.split("\t")
        if variant_type(w[3], w[4]) == 0:
            if got != want:
                raise Failed("%s: a record with nothing to recalibrate changed:\n%s\n%s"
                             % (name, want, got))
        elif g[:6] != w[:6] or g[8:] != w[8:]:
            raise Failed("%s: columns other than FILTER and INFO changed:\n%s\n%s"
                         % (name, want, got))
        lod = [kv[7:] for kv in g[7].split(";") if kv.startswith("VQSLOD=")]
        raw_lods.append(lod[0] if lod else None)

    query, err = shell("bcftools query -f '%%CHROM\\t%%POS\\t%%REF\\t%%ALT\\t%%VQSLOD\\t%%FILTER\\n' %s"
                       % quote(path), log)
    if err.strip():
        raise Failed("%s: bcftools query says:\n%s" % (name, err))
    rows = query.rstrip("\n").split("\n")
    if len(rows) != len(data):
        raise Failed("%s: bcftools reads %d records, not %d" % (name, len(rows), len(data)))
    kinds = []
    for row, raw, want in zip(rows, raw_lods, inputs):
        chrom, pos, ref, alt, lod, filt = row.split("\t")
        w = want.split("\t")
        if lod == ".":
            if raw is not None:
                raise Failed("%s: bcftools lost the VQSLOD of %s" % (name, row))
            expected = w[6]
        else:
            # bcftools prints six significant digits: the exact text decides
            # at a threshold.
            if raw is None or abs(float(lod) - float(raw)) > 1e-5 * max(1.0, abs(float(raw))):
                raise Failed("%s: VQSLOD %s read as %s" % (name, raw, lod))
            expected = expected_filter(variant_type(ref, alt), float(raw))
        if filt != expected:
            raise Failed("%s: FILTER %s where %s is due: %s" % (name, filt, expected, row))
        kinds.append((variant_type(ref, alt), filt))

    listed, _ = shell("tabix %s %s | wc -l" % (quote(path), " ".join(contigs)), log)
    if int(listed) != len(data):
        raise Failed("%s: tabix lists %s records, not %d" % (name, listed.strip(), len(data)))
    return kinds


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: applyvarcal_e2e_test.py DRIVER DATA RUN WORKDIR")
    driver, data, run, workdir = sys.argv[1:]
    missing = [t for t in ("bcftools", "bgzip", "tabix") if not shutil.which(t)]
    if missing:
        print("applyvarcal_e2e_test: %s missing" % ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    ref = os.path.join(data, "ref.fa")
    calls, recal, tranches_path = (os.path.join(run, f)
                                   for f in ("calls.vcf.gz", "recal.vcf.gz", "recal.tranches"))
    for path in (ref, calls, recal, tranches_path):
        if not os.path.exists(path):
            sys.exit("applyvarcal_e2e_test: %s is missing (made by the varcal_accuracy test)"
                     % path)
    with open(ref + ".fai") as fai:
        contigs = [line.split("\t")[0] for line in fai]

    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="applyvarcal_e2e.", dir=workdir)
    path = lambda name: os.path.join(work, name)  # noqa: E731
    log = path("run.log")
    try:
        tranches = read_tranches(tranches_path)
        inputs, turned = make_input(calls, path("in.vcf"))
        turn_recal(recal, turned, path("recal.vcf"))
        for name in ("in.vcf", "recal.vcf"):
            shell("bgzip -f %s && tabix -f -p vcf %s.gz" % (quote(path(name)), quote(path(name))),
                  log)
        source = path("in.vcf.gz")
        recal = path("recal.vcf.gz")

        def apply(name, threads, options):
            shell("%s -t %d %s -r %s --algo ApplyVarCal --vcf %s %s %s"
                  % (quote(driver), threads, SHARDS, quote(ref), quote(source), options,
                     quote(path(name + ".vcf.gz"))), path(name + ".log"))
            return path(name + ".vcf.gz")

        files = "--recal %s --tranches_file %s" % (quote(recal), quote(tranches_path))
        a1 = apply("a1", 1, files + " --sensitivity 99")
        a8 = apply("a8", 8, files + " --sensitivity 99")
        b = apply("b", 2, files)
        model = "var_type=%s,recal=" + recal + ",tranches_file=" + tranches_path + ",%s"
        c = apply("c", 2, "--vqsr_model %s --vqsr_model %s"
                  % (quote(model % ("SNP", "sensitivity=90")),
                     quote(model % ("INDEL", "vqslod_cutoff=%g" % INDEL_CUTOFF))))

        undated = lambda p: [line for line in gzip.open(p, "rt") if "Date=" not in line]  # noqa
        if undated(a1) != undated(a8):
            raise Failed("the outputs at 1 and 8 threads differ")

        at99 = [t for t in tranches if t[0] >= 99]
        check_output("a1", a1, inputs,
                     lambda kind, lod: tranche_filter(lod, at99) if kind == 1 else ".",
                     work, log, contigs)
        check_output("b", b, inputs,
                     lambda kind, lod: cutoff_filter(lod, 0.0) if kind == 1 else ".",
                     work, log, contigs)
        kinds = check_output("c", c, inputs,
                             lambda kind, lod: (tranche_filter(lod, tranches) if kind == 1
                                                else cutoff_filter(lod, INDEL_CUTOFF)),
                             work, log, contigs)
        # The routes say something only when both models decided both ways.
        for kind, names in ((1, {"PASS"}), (1, {t[2] for t in tranches}),
                            (2, {"PASS"}), (2, {"LOW_VQSLOD"})):
            if not any(k == kind and f in names for k, f in kinds):
                raise Failed("c: no %s record with FILTER in %s"
                             % ("SNP" if kind == 1 else "INDEL", sorted(names)))

        counts, _ = shell("; ".join("bcftools view -H -i 'VQSLOD>=%s' %s | wc -l"
                                    % (float32(t[1]), quote(c)) for t in tranches), log)
        got = [int(n) for n in counts.split()]
        want = [t[3] for t in tranches]
        if got != want:
            raise Failed("c: records at or above each tranche %s, tranches file %s" % (got, want))
    except Failed as failure:
        print("applyvarcal_e2e_test: %s" % failure, file=sys.stderr)
        print("applyvarcal_e2e_test: files kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    print("%d records, %d tranches: FILTER and counts as derived" % (len(inputs), len(tranches)))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
