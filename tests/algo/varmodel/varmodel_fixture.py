"""A small tumor/normal call set for the variant model's script tests,
drawn from a seed: SNPs, indels (some across the driver's 1000-base step
windows), multi-allelic records, absent and "." values, earlier filters.
Also reads fields with pysam the way the expression language defines them."""
import math
import random

CONTIGS = [("chr1", 60000), ("chr2", 30000)]
HEADER = """##fileformat=VCFv4.2
{contigs}##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=TLOD,Number=1,Type=Float,Description="Tumor LOD">
##INFO=<ID=NLOD,Number=1,Type=Float,Description="Normal LOD">
##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">
##INFO=<ID=PAIR,Number=2,Type=Integer,Description="Two counts">
##INFO=<ID=DB,Number=0,Type=Flag,Description="Known">
##FILTER=<ID=lowq,Description="Low quality">
##FILTER=<ID=strand,Description="Strand bias">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL
"""


def reference(seed):
    rng = random.Random(seed)
    return {name: "".join(rng.choice("ACGT") for _ in range(length)) for name, length in CONTIGS}


def write_reference(path, seqs):
    with open(path, "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")


def _num(rng, integer):
    if integer:
        return str(rng.randint(0, 60))
    return "%.3f" % rng.uniform(-5, 40)


def records(seqs, count, seed):
    rng = random.Random(seed)
    out = []
    per = count // len(CONTIGS)
    for name, length in CONTIGS:
        positions = set()
        while len(positions) < per:
            if rng.random() < 0.1:
                # Just before a step boundary, so a deletion reaches into the next window.
                positions.add(rng.randrange(1, length // 1000) * 1000 - rng.randint(0, 5))
            else:
                positions.add(rng.randrange(10, length - 50))
        for pos in sorted(positions):
            kind = rng.random()
            ref = seqs[name][pos - 1]
            if kind < 0.55:
                alts = [rng.choice([b for b in "ACGT" if b != ref])]
            elif kind < 0.7:
                alts = [rng.choice([b for b in "ACGT" if b != ref]), ref + rng.choice("ACGT")]
            elif kind < 0.85:
                ref = seqs[name][pos - 1:pos - 1 + rng.randint(2, 15)]
                alts = [ref[0]]
            else:
                alts = [ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))]
            info = []
            if rng.random() < 0.3:
                info.append("DB")
            for key, integer in (("DP", True), ("TLOD", False), ("NLOD", False)):
                r = rng.random()
                if r < 0.1:
                    continue
                info.append("%s=%s" % (key, "." if r < 0.15 else _num(rng, integer)))
            if rng.random() < 0.85:
                info.append("AF=" + ",".join("%.3f" % rng.random() for _ in alts))
            if rng.random() < 0.7:
                info.append("PAIR=%d,%d" % (rng.randint(0, 9), rng.randint(0, 9)))
            rng.shuffle(info)
            qual = "." if rng.random() < 0.1 else "%.2f" % rng.uniform(0, 500)
            flt = rng.choice(["PASS", "PASS", "PASS", ".", "lowq", "lowq;strand"])
            keys = ["GT", "AD", "DP", "AF"]
            if rng.random() < 0.15:
                keys = ["GT", "AD"]
            samples = []
            for _ in range(2):
                values = {"GT": "0/1", "AD": ",".join(str(rng.randint(0, 50)) for _ in range(len(alts) + 1)),
                          "DP": "." if rng.random() < 0.1 else str(rng.randint(0, 99)),
                          "AF": ",".join("%.3f" % rng.random() for _ in alts)}
                samples.append(":".join(values[k] for k in keys))
            out.append([name, str(pos), ".", ref, ",".join(alts), qual, flt,
                        ";".join(info) if info else ".", ":".join(keys)] + samples)
    return out


def write_vcf(path, recs):
    contigs = "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS)
    with open(path, "w") as f:
        f.write(HEADER.format(contigs=contigs).replace("\\t", "\t"))
        for r in recs:
            f.write("\t".join(r) + "\n")


NAN = float("nan")


def _exact(v):
    """pysam holds Float values in single precision: the shortest text that
    gives the same single-precision value is the text the file holds."""
    if isinstance(v, float):
        import numpy as np
        return float(np.format_float_positional(np.float32(v), unique=True, trim="-"))
    return float(v)


def _pick(values, index):
    """A present field's value list by the language's rule: the sum, or the
    element (NaN past the end); "." reads 0."""
    if not isinstance(values, tuple):
        values = (values,)
    values = [0.0 if v is None else _exact(v) for v in values]
    if index is None:
        return sum(values)
    return values[index] if index < len(values) else NAN


def _info_keys(rec):
    """INFO keys that carry a value in the line (pysam reads "." as absent)."""
    keys = set()
    for entry in str(rec).split("\t")[7].split(";"):
        key, eq, value = entry.partition("=")
        if eq and value:
            keys.add(key)
    return keys


def field(rec, name, sample=None, index=None):
    """The value a reference NAME<sample>[index] has on a pysam record."""
    if sample is None and name == "QUAL":
        return 0.0 if rec.qual is None else _exact(rec.qual)
    if sample is None:
        if name not in _info_keys(rec):
            return NAN
        return _pick(rec.info.get(name), index)
    if name not in rec.format:
        return NAN
    return _pick(rec.samples[sample][name], index)
