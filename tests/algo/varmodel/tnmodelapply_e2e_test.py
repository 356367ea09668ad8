#!/usr/bin/env python3
"""TNModelApply end to end. The test tool trains a small forest per variant
class on feature rows that Python computes from pysam-read values, writes the
model description and seals it. The sealed file is opened independently
(openssl pkeyutl and enc, Python's zlib); the driver scores the call set at 1
and 8 threads; bcftools reads the output: every record kept in order, ML_PROB
the tool's forest probability, FILTER PASS exactly above the cutoff with
earlier filters kept; a damaged model and the option errors end with their
messages and status 1."""
import base64
import gzip
import math
import os
import shutil
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import varmodel_fixture as fx  # noqa: E402

CI = os.environ.get("CI") == "true"


def need(ok, what):
    if not ok:
        print("missing: %s" % what)
        sys.exit(1 if CI else 77)


try:
    import pysam
except ImportError:
    need(False, "pysam")
for tool in ("bcftools", "openssl"):
    need(shutil.which(tool), tool)

NAN = float("nan")


def div(a, b):
    return 0.5 if b == 0 else a / b


def f(rec, name, sample=None, index=None):
    return fx.field(rec, name, sample, index)


FEATURES = {
    0: [("TLOD/(DP+1)", lambda r: div(f(r, "TLOD"), f(r, "DP") + 1)),
        ("AD<0>[1]", lambda r: f(r, "AD", 0, 1)),
        ("AF", lambda r: f(r, "AF")),
        ("NLOD*2-QUAL/100", lambda r: f(r, "NLOD") * 2 - div(f(r, "QUAL"), 100))],
    1: [("TLOD", lambda r: f(r, "TLOD")),
        ("DP", lambda r: f(r, "DP")),
        ("AD<1>[1]-AD<0>[1]", lambda r: f(r, "AD", 1, 1) - f(r, "AD", 0, 1)),
        ("PAIR[1]", lambda r: f(r, "PAIR", None, 1))],
}


def variant_class(rec):
    return 0 if len(rec.ref) == 1 and rec.alts and len(rec.alts[0]) == 1 else 1


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def main():
    driver, tool, key, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    seqs = fx.reference(3)
    ref = os.path.join(work, "ref.fa")
    fx.write_reference(ref, seqs)
    pysam.faidx(ref)
    plain = os.path.join(work, "calls.vcf")
    fx.write_vcf(plain, fx.records(seqs, 600, 5))
    vcf = pysam.tabix_index(plain, preset="vcf", force=True, keep_original=True)
    recs = list(pysam.VariantFile(vcf))
    failures = []

    # Rows, labels (TLOD above 12, a tenth flipped) and the tool's forests.
    rows = os.path.join(work, "rows.tsv")
    with open(rows, "w") as out:
        for c in (0, 1):
            out.write("#%s\t%s\n" % (("SNP", "INDEL")[c], ",".join(t for t, _ in FEATURES[c])))
        for i, rec in enumerate(recs):
            c = variant_class(rec)
            tlod = f(rec, "TLOD")
            label = int(not math.isnan(tlod) and tlod > 12) ^ int(i % 10 == 3)
            values = [fn(rec) for _, fn in FEATURES[c]]
            out.write("%d\t%d\t%s\n" % (c, label, "\t".join(repr(v) for v in values)))
    prefix = os.path.join(work, "m")
    subprocess.run([tool, "train", rows, prefix], check=True)
    probs = [float(x) for x in open(prefix + ".probs")]
    description = open(prefix + ".json").read()
    model = prefix + ".model"

    # The sealed layout, opened without the program.
    lines = open(model).read().split("\n")
    if not lines[0].startswith("##Created on ") or not lines[0].endswith(" by Plenarix Inc "):
        failures.append("first line %r" % lines[0])
    if any(len(x) > 64 for x in lines):
        failures.append("base64 lines longer than 64")
    sealed = base64.b64decode("".join(x for x in lines[1:] if not x.startswith("#")))
    length = int.from_bytes(sealed[:4], "little", signed=True)
    if length != 256:
        failures.append("wrapped key length %d" % length)
    for name, data in (("wrapped.bin", sealed[4:4 + length]),
                       ("cipher.bin", sealed[20 + length:])):
        with open(os.path.join(work, name), "wb") as out:
            out.write(data)
    iv = sealed[4 + length:20 + length].hex()
    content_key = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", key, "-in",
                        os.path.join(work, "wrapped.bin")], capture_output=True, check=True).stdout
    payload = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", content_key.hex(),
                              "-iv", iv, "-in", os.path.join(work, "cipher.bin")],
                             capture_output=True, check=True).stdout
    if zlib.decompress(payload).decode() != description:
        failures.append("the independently opened payload differs from the description")

    # The driver at 1 and 8 threads.
    outputs = {}
    for threads in ("1", "8"):
        out = os.path.join(work, "out%s.vcf.gz" % threads)
        r = run([driver, "-r", ref, "-t", threads, "--algo", "TNModelApply", "--model", model,
                 "--vcf", vcf, out])
        if r.returncode != 0:
            print(r.stderr)
            failures.append("driver -t %s status %d" % (threads, r.returncode))
            continue
        with gzip.open(out, "rt") as g:
            outputs[threads] = g.read()
        stdout = r.stdout
    if len(outputs) == 2 and outputs["1"] != outputs["8"]:
        failures.append("-t 1 and -t 8 outputs differ")
    if outputs:
        out = os.path.join(work, "out1.vcf.gz")
        query = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/ML_PROB\n",
                     out], check=True).stdout.splitlines()
        if len(query) != len(recs):
            failures.append("%d records out of %d" % (len(query), len(recs)))
        positives = 0
        for rec, p, line in zip(recs, probs, query):
            chrom, pos, ref_, alt, flt, ml = line.split("\t")
            where = "%s:%d" % (rec.chrom, rec.pos)
            if (chrom, int(pos), ref_, alt) != (rec.chrom, rec.pos, rec.ref, ",".join(rec.alts)):
                failures.append("%s: written as %s" % (where, line))
                break
            earlier = [k for k in rec.filter.keys() if k != "PASS"]
            want = (earlier or ["PASS"]) if p > 0.5 else earlier + ["MLrejected"]
            positives += p > 0.5
            if flt != ";".join(want):
                failures.append("%s: FILTER %s, want %s (p %.3f)" % (where, flt, ";".join(want), p))
            if abs(float(ml) - p) > 0.01:
                failures.append("%s: ML_PROB %s, forest %.4f" % (where, ml, p))
        summary = ("Output File %s is produced\nTotal predicted positive cases: %d, out of total %d "
                   "records. The rate is %f\n" % (out, positives, len(recs), positives / len(recs)))
        if not stdout.endswith(summary.split("\n", 1)[1]):
            failures.append("summary %r, want %r" % (stdout, summary))
        if not 0 < positives < len(recs):
            failures.append("the forests pass %d of %d records" % (positives, len(recs)))

    # A damaged model: one base64 character of the ciphertext changed.
    damaged = os.path.join(work, "damaged.model")
    lines2 = list(lines)
    mid = len(lines2) // 2
    lines2[mid] = ("A" if lines2[mid][10] != "A" else "B").join([lines2[mid][:10], lines2[mid][11:]])
    open(damaged, "w").write("\n".join(lines2))
    r = run([driver, "-r", ref, "--algo", "TNModelApply", "--model", damaged, "--vcf", vcf,
             os.path.join(work, "damaged.vcf.gz")])
    if r.returncode != 1 or ("Cannot open the model file %s: " % damaged) not in r.stderr or not (
            "EVP final seal failed in decryption" in r.stderr or "does not decompress" in r.stderr):
        failures.append("damaged model: status %d, %r" % (r.returncode, r.stderr))

    # The option errors.
    other = os.path.join(work, "other.vcf")
    with open(other, "w") as g:
        g.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    other = pysam.tabix_index(other, preset="vcf", force=True)
    # A record on a contig that neither the header nor the reference has.
    off = os.path.join(work, "off.vcf")
    first = open(plain).read().split("\n")
    with open(off, "w") as g:
        g.write("\n".join(l for l in first if l.startswith("#")) + "\n")
        g.write("\t".join(["chrZ"] + next(l for l in first if l and l[0] != "#").split("\t")[1:])
                + "\n")
    off = pysam.tabix_index(off, preset="vcf", force=True)
    o = os.path.join(work, "o.vcf")
    cases = [
        (["-r", ref, "--algo", "TNModelApply", "--bogus", "x", o], "TNModelApply: unkown option"),
        (["-r", ref, "--algo", "TNModelApply", "-m", os.path.join(work, "none"), o],
         "TNModelApply: Cannot access the model file %s: No such file or directory"
         % os.path.join(work, "none")),
        (["-r", ref, "--algo", "TNModelApply", "-v", other, o],
         "TNModelApply: Contigs in vcf %s are not compatible with reference" % other),
        (["-r", ref, "--algo", "TNModelApply", "-m", model, "-v", off, o],
         "Contig chrZ from the vcf file %s is not present in the reference" % off),
        (["-r", ref, "--algo", "TNModelApply", "-m", model, "-v", vcf],
         "TNModelApply:missing output file"),
        (["-r", ref, "--algo", "TNModelApply", "-m", model, "-v", vcf, o, o + "2"],
         "TNModelApply: extra argument after output"),
        (["--algo", "TNModelApply", "-m", model, "-v", vcf, o], "TNModelApply: missing reference"),
        (["-r", ref, "--algo", "TNModelApply", "-m", model, o],
         "TNModelApply: no vcf file for analysis"),
        (["-r", ref, "--algo", "TNModelApply", "-v", vcf, o],
         "TNModelApply: no model file is provided"),
        # An output directory path through a regular file: refused before the run.
        (["-r", ref, "--algo", "TNModelApply", "-m", model, "-v", vcf,
          os.path.join(ref, "sub", "o.vcf.gz")],
         "Error: Output file %s cannot be written: Not a directory"
         % os.path.join(ref, "sub", "o.vcf.gz")),
    ]
    for args, message, *status in cases:
        r = run([driver] + args)
        if r.returncode != (status or [1])[0] or message not in r.stderr:
            failures.append("%s: status %d, %r; want %r" % (" ".join(args[-3:]), r.returncode,
                                                            r.stderr.strip(), message))

    # Help names the algo twice and opens nothing.
    r = run([driver, "-h", "--algo", "TNModelApply"])
    if r.returncode != 0 or r.stderr.count("TNModelApply") < 3 or "--model/-m model.file" not in r.stderr:
        failures.append("help: status %d, %r" % (r.returncode, r.stderr))

    for line in failures[:30]:
        print(line)
    print("%d records, %d failures" % (len(recs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
