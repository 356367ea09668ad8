#!/usr/bin/env python3
"""SVSolver end to end: a call set of single breakends whose BNDHAP items
pair as reverse complements goes through the driver at 1 and 8 threads (over
100 breakends, so the parallel search runs). The joined ALTs, CIPOS and BNDOVL
are the ones worked out by hand below; records that must not join come out
unchanged; bcftools parses the output and answers a region query through its
.tbi; both thread counts write the same bytes; option errors give their
messages, and a call set naming a contig the reference lacks is refused."""
import gzip
import os
import random
import shutil
import subprocess
import sys

CI = os.environ.get("CI") == "true"


def need(ok, what):
    if not ok:
        print("missing: %s" % what)
        sys.exit(1 if CI else 77)


try:
    import pysam
except ImportError:
    need(False, "pysam")
need(shutil.which("bcftools"), "bcftools")

COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    driver, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rnd = random.Random(181)
    contigs = ["chr1", "chr2", "chr3", "chr4"]
    length = 20000
    seqs = {c: "".join(rnd.choice("ACGT") for _ in range(length)) for c in contigs}
    ref = os.path.join(work, "ref.fa")
    with open(ref, "w") as f:
        for c in contigs:
            f.write(">%s\n%s\n" % (c, seqs[c]))
    pysam.faidx(ref)

    def hap(n=25):
        return "".join(rnd.choice("ACGT") for _ in range(n))

    recs = []  # (contig, pos 1-based, alt, info, ad_tumor, ad_normal)
    expect = {}  # (contig, pos) -> (ALT, INFO suffix)

    def rec(contig, pos, alt, info, ad=("0,2", "0,1")):
        recs.append((contig, pos, alt, info, ad))

    def base(contig, pos):
        return seqs[contig][pos - 1]

    # A: one anchor base each side, the same item: 25 bases overlap, offset 25.
    x = hap()
    rec("chr1", 101, base("chr1", 101) + ".", "BNDHAP=%s;MQ=60;DP=30" % x)
    rec("chr2", 201, "." + base("chr2", 201), "BNDHAP=%s" % x)
    expect[("chr1", 101)] = (x[24] + "[chr2:201[", ";BNDOVL=25")
    expect[("chr2", 201)] = ("]chr1:101]" + x[0], ";BNDOVL=25")
    # B: no ALT.
    rec("chr1", 501, ".", "DP=3")
    # C: two ALTs, the first without support, the second paired.
    y = hap()
    z = hap()
    b = base("chr3", 301)
    rec("chr3", 301, "%s.,.%s" % (b, b), "BNDHAP=%s,%s" % (z, y), ("0,0,2", "0,0,1"))
    rec("chr4", 401, base("chr4", 401) + ".", "BNDHAP=%s" % y)
    expect[("chr3", 301)] = ("%s.,]chr4:401]%s" % (b, y[0]), ";BNDOVL=0,25")
    expect[("chr4", 401)] = (y[24] + "[chr3:301[", ";BNDOVL=25")
    # D: AD adds up to 2, support 1: dropped, so its mate stays alone.
    w = hap()
    rec("chr2", 1001, base("chr2", 1001) + ".", "BNDHAP=%s" % w, ("0,2", "0,0"))
    rec("chr3", 1001, "." + base("chr3", 1001), "BNDHAP=%s" % w, ("0,3", "0,0"))
    # E: a CIGAR moves the mate's position and gives CIPOS.
    v = hap()
    rec("chr1", 2001, "." + base("chr1", 2001), "BNDHAP=%s|1S24M" % v)
    rec("chr2", 2001, "." + base("chr2", 2001), "BNDHAP=%s" % rc(v))
    expect[("chr1", 2001)] = ("[chr2:2001[" + v[0], ";CIPOS=0,24;BNDOVL=25")
    expect[("chr2", 2001)] = ("[chr1:2025[" + rc(v)[0], ";BNDOVL=25")
    # F: a low-complexity haplotype never joins.
    lc = "AC" * 10 + "GTTGCA"
    rec("chr1", 3001, base("chr1", 3001) + ".", "BNDHAP=%s" % lc)
    rec("chr2", 3001, "." + base("chr2", 3001), "BNDHAP=%s" % lc)
    # G: many pairs between chr3 and chr4, over 100 breakends in all.
    bulk = []
    for k in range(150):
        p, q = 5000 + 80 * k, 5003 + 80 * k
        h = hap(30)
        rec("chr3", p, base("chr3", p) + ".", "BNDHAP=%s" % h)
        rec("chr4", q, "." + base("chr4", q), "BNDHAP=%s" % h)
        expect[("chr3", p)] = (h[29] + "[chr4:%d[" % q, ";BNDOVL=30")
        expect[("chr4", q)] = ("]chr3:%d]" % p + h[0], ";BNDOVL=30")
        bulk.append((p, q))

    recs.sort(key=lambda r: (contigs.index(r[0]), r[1]))
    plain = os.path.join(work, "in.vcf")
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, length))
        f.write('##INFO=<ID=BNDHAP,Number=.,Type=String,Description="haplotype">\n')
        f.write('##INFO=<ID=MQ,Number=1,Type=Float,Description="mq">\n')
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="dp">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="ad">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n")
        for contig, pos, alt, info, ad in recs:
            f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t%s\tAD\t%s\t%s\n" %
                    (contig, pos, base(contig, pos), alt, info, ad[0], ad[1]))
    vcf = pysam.tabix_index(plain, preset="vcf", force=True, keep_original=True)
    inputs = {}
    with open(plain) as f:
        for line in f:
            if not line.startswith("#"):
                cols = line.rstrip("\n").split("\t")
                inputs[(cols[0], int(cols[1]))] = cols

    outputs = []
    for threads in ("1", "8"):
        out = os.path.join(work, "out%s.vcf.gz" % threads)
        r = run([driver, "-r", ref, "-t", threads, "--algo", "SVSolver", "--vcf", vcf, out])
        if r.returncode != 0:
            fail("driver -t %s: %s" % (threads, r.stderr))
        with gzip.open(out, "rt") as f:
            outputs.append(f.read())
        r = run(["bcftools", "view", "-H", out])
        if r.returncode != 0:
            fail("bcftools view: " + r.stderr)
        r = run(["bcftools", "view", "-H", "-r", "chr2:1-2500", out])
        got = [line.split("\t")[1] for line in r.stdout.splitlines()]
        if r.returncode != 0 or got != ["201", "1001", "2001"]:
            fail("region query through the index: %s %s" % (got, r.stderr))
    if outputs[0] != outputs[1]:
        fail("1 and 8 threads differ")

    header = [line for line in outputs[0].splitlines() if line.startswith("##INFO")]
    for want in ('##INFO=<ID=CIPOS,Number=2,Type=Integer,Description="Confidence interval '
                 'around POS for imprecise variants">',
                 '##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description="Overlapped bases '
                 'between breakend mates">'):
        if want not in header:
            fail("header lacks " + want)
    lines = [line.split("\t") for line in outputs[0].splitlines() if not line.startswith("#")]
    if len(lines) != len(recs):
        fail("%d records in, %d out" % (len(recs), len(lines)))
    for cols in lines:
        key = (cols[0], int(cols[1]))
        before = inputs[key]
        if key in expect:
            alt, suffix = expect[key]
            want = before[:4] + [alt] + before[5:7] + [before[7] + suffix] + before[8:]
        else:
            want = before
        if cols != want:
            fail("%s:%d\n  got  %s\n  want %s" % (key[0], key[1], cols, want))

    # Option errors.
    for args, message in ((["--vcf", vcf], "SVSolver: missing output file"),
                          (["--vcf", vcf, "--bogus", "1", "o.vcf"], "SVSolver: unknown option"),
                          ([os.path.join(work, "o.vcf")], "SVSolver: missing input vcf")):
        r = run([driver, "-r", ref, "--algo", "SVSolver"] + args)
        if r.returncode == 0 or message not in r.stderr:
            fail("%s: status %d, %s" % (message, r.returncode, r.stderr))
    r = run([driver, "--algo", "SVSolver", "--vcf", vcf, os.path.join(work, "o.vcf")])
    if r.returncode == 0 or "SVSolver: missing reference" not in r.stderr:
        fail("no reference: %s" % r.stderr)
    # A call set of another reference (a contig this one lacks) is refused,
    # naming the file, and nothing is written.
    other = os.path.join(work, "other.vcf")
    with open(plain) as f, open(other, "w") as g:
        for line in f:
            g.write(line)
            if line.startswith("##contig=<ID=chr4,"):
                g.write("##contig=<ID=chr9,length=%d>\n" % length)
    other = pysam.tabix_index(other, preset="vcf", force=True)
    out = os.path.join(work, "other_out.vcf.gz")
    r = run([driver, "-r", ref, "--algo", "SVSolver", "--vcf", other, out])
    message = "SVSolver: Contigs in vcf %s are not compatible with reference" % other
    if r.returncode != 1 or message not in r.stderr or os.path.exists(out):
        fail("another reference's call set: status %d, %s" % (r.returncode, r.stderr))
    print("ok: %d records, %d bulk pairs" % (len(recs), len(bulk)))


if __name__ == "__main__":
    main()
