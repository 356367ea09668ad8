#!/usr/bin/env python3
"""VarCal and ApplyVarCal on split multi-allelic calls beside structural ones.

    splitrecords_e2e_test.py DRIVER DATA WORKDIR

DATA is the germline accuracy fixture (bench/germline/simulate.py); the
delly calls of tests/data/delly_sv.vcf (a deletion, an inversion seen from
both ends, a translocation as two breakends) lie on its contigs.
freebayes calls the fixture's reads; every third SNP gets a sibling of
another base and every indel whose REF is longer than one base one that
deletes all of REF but its first base, each with per-allele INFO values of
its own; bcftools norm -m+ joins each call with its sibling and -m- splits
them again, as pipelines write them; the delly records join the split
calls. Checked:
- VarCal (--var_type BOTH) writes one recalibration record per split
  record, with its alleles, none for the delly records, and the same
  recalibration records and tranches as a run on the calls without them;
- ApplyVarCal gives every split record the VQSLOD of the recalibration
  record with its position and alleles, and the FILTER of the tranche it
  falls into, where siblings' VQSLODs differ; the delly records come out
  as they went in; bcftools reads the output.
The run works in a fresh directory under WORKDIR, kept when the test fails.
A missing freebayes, bcftools, bgzip or tabix skips the test (status 77), or
fails it when CI=true.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "support"),
                os.path.join(HERE, "..", "..", "..", "bench", "germline")]
from applyvarcal_e2e_test import (Failed, quote, read_tranches, read_vcf,  # noqa: E402
                                  shell, tranche_filter, variant_type)
from germlinefixture import fixture_files, fresh_workdir, require_tools  # noqa: E402
from score import read_fasta  # noqa: E402
from svrecords import add_sv_records  # noqa: E402

THREADS = 2
SENSITIVITY = 99
ANNOTATIONS = ["QA", "SAP", "EPP", "RPP"]
RESOURCE = "truth,known=true,training=true,truth=true,prior=15"
# Siblings whose VQSLODs differ: the cases that tell records apart.
MIN_SPLIT_PAIRS = 20


def sibling(fields):
    """A call of another allele at the same position and END, its per-allele
    values its own, or None."""
    ref, alt = fields[3], fields[4]
    if "," in alt:
        return None
    if len(ref) == 1 and len(alt) == 1:
        other = next(b for b in "ACGT" if b not in (ref, alt))
        kind, cigar, length = "snp", "1X", 1
    elif len(ref) > 1 and len(alt) != len(ref):
        other = ref[0]
        kind, cigar, length = "del", "1M%dD" % (len(ref) - 1), len(ref) - 1
    else:
        return None
    info = dict(e.partition("=")[::2] for e in fields[7].split(";"))
    ao = max(1, int(info["AO"]) // 3)
    qa = int(info["QA"]) // 3 + 7
    info.update(AO=str(ao), QA=str(qa), SAP="%g" % (float(info["SAP"]) * 1.5 + 1),
                EPP="%g" % (float(info["EPP"]) + 2.5), RPP="%g" % (float(info["RPP"]) + 1),
                AB="%g" % (float(info["AB"]) / 3), TYPE=kind, CIGAR=cigar, LEN=str(length))
    out = list(fields)
    out[2], out[4] = ".", other
    out[7] = ";".join("%s=%s" % kv for kv in info.items())
    keys = fields[8].split(":")
    values = dict(zip(keys, fields[9].split(":")))
    values.update(GT="0/1", AO=str(ao), QA=str(qa), AD="%s,%d" % (values["RO"], ao))
    out[9] = ":".join(values[k] for k in keys)
    return out


def add_siblings(calls, path):
    header, data = read_vcf(calls)
    out = []
    snps = 0
    for line in data:
        f = line.split("\t")
        out.append(line)
        if len(f[3]) == 1 and len(f[4]) == 1:
            snps += 1
            if snps % 3:
                continue
        s = sibling(f)
        if s:
            out.append("\t".join(s))
    with open(path, "w") as v:
        v.write("\n".join(header + out) + "\n")


def info_value(info, key):
    for entry in info.split(";"):
        k, _, v = entry.partition("=")
        if k == key:
            return v
    return None


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: splitrecords_e2e_test.py DRIVER DATA WORKDIR")
    driver, data, workdir = sys.argv[1:]
    require_tools("splitrecords_e2e_test", ("freebayes", "bcftools", "bgzip", "tabix"))
    ref, bam, truth = fixture_files("splitrecords_e2e_test", data)
    work = fresh_workdir(workdir, "splitrecords_e2e")
    path = lambda name: os.path.join(work, name)  # noqa: E731
    log = path("run.log")
    try:
        resource = path("truth.vcf")
        shutil.copyfile(truth, resource)
        shell("bgzip -f %s && tabix -f -p vcf %s.gz" % (quote(resource), quote(resource)), log)

        shell("freebayes -f %s %s > %s" % (quote(ref), quote(bam), quote(path("fb.vcf"))), log)
        add_siblings(path("fb.vcf"), path("siblings.vcf"))
        shell("bcftools sort -Ou %s | bcftools norm -m+any -Ou | bcftools norm -m-any -Ov -o %s"
              % (quote(path("siblings.vcf")), quote(path("split.vcf"))), log)
        header, split = read_vcf(path("split.vcf"))
        header, data, sv_lines = add_sv_records(header, split, read_fasta(ref))
        with open(path("unsorted.vcf"), "w") as v:
            v.write("\n".join(header + data) + "\n")
        shell("bcftools sort -Oz -o %s %s && tabix -p vcf %s"
              % (quote(path("in.vcf.gz")), quote(path("unsorted.vcf")), quote(path("in.vcf.gz"))),
              log)
        shell("bgzip -c %s > %s && tabix -p vcf %s"
              % (quote(path("split.vcf")), quote(path("small.vcf.gz")), quote(path("small.vcf.gz"))),
              log)

        annotations = " ".join("--annotation " + a for a in ANNOTATIONS)
        for name in ("in", "small"):
            shell("%s -t %d -r %s --algo VarCal --vcf %s --var_type BOTH --resource %s "
                  "--resource_param %s %s --tranches_file %s %s"
                  % (quote(driver), THREADS, quote(ref), quote(path(name + ".vcf.gz")),
                     quote(resource + ".gz"), RESOURCE, annotations,
                     quote(path(name + ".tranches")), quote(path(name + ".recal.vcf.gz"))),
                  path(name + ".varcal.log"))
        _, recal_data = read_vcf(path("in.recal.vcf.gz"))
        _, small_data = read_vcf(path("small.recal.vcf.gz"))
        if recal_data != small_data:
            raise Failed("the delly records changed the recalibration records")
        with open(path("in.tranches")) as a, open(path("small.tranches")) as b:
            if a.read() != b.read():
                raise Failed("the delly records changed the tranches")

        recal = {}
        for line in recal_data:
            f = line.split("\t")
            key = tuple(f[0:2] + f[3:5])
            if key in recal:
                raise Failed("two recalibration records for %s" % (key,))
            recal[key] = info_value(f[7], "VQSLOD")
        _, inputs = read_vcf(path("in.vcf.gz"))
        sv_keys = {tuple(line.split("\t")[0:2] + line.split("\t")[3:5]) for line in sv_lines}
        if sv_keys & set(recal):
            raise Failed("recalibration records for delly records: %s" % sorted(sv_keys & set(recal)))
        small = [line for line in inputs if variant_type(*line.split("\t")[3:5]) and
                 tuple(line.split("\t")[0:2] + line.split("\t")[3:5]) not in sv_keys]
        if len(recal) != len(small):
            raise Failed("%d recalibration records for %d split records" % (len(recal), len(small)))

        out = path("out.vcf.gz")
        shell("%s -t %d -r %s --algo ApplyVarCal --vcf %s --var_type BOTH --recal %s "
              "--tranches_file %s --sensitivity %d %s"
              % (quote(driver), THREADS, quote(ref), quote(path("in.vcf.gz")),
                 quote(path("in.recal.vcf.gz")), quote(path("in.tranches")), SENSITIVITY,
                 quote(out)), path("apply.log"))
        tranches = [t for t in read_tranches(path("in.tranches")) if t[0] >= SENSITIVITY]
        _, outputs = read_vcf(out)
        if len(outputs) != len(inputs):
            raise Failed("%d records out for %d in" % (len(outputs), len(inputs)))
        lods = {}
        for got, want in zip(outputs, inputs):
            g = got.split("\t")
            key = tuple(g[0:2] + g[3:5])
            if key in sv_keys or not variant_type(g[3], g[4]):
                if got != want:
                    raise Failed("a record with nothing to recalibrate changed:\n%s\n%s"
                                 % (want, got))
                continue
            lod = info_value(g[7], "VQSLOD")
            if lod != recal[key]:
                raise Failed("%s: VQSLOD %s, its recalibration record's %s" % (key, lod, recal[key]))
            if g[6] != tranche_filter(float(lod), tranches):
                raise Failed("%s: FILTER %s for VQSLOD %s" % (key, g[6], lod))
            lods.setdefault(key[:2], set()).add(lod)
        pairs = sum(1 for values in lods.values() if len(values) > 1)
        if pairs < MIN_SPLIT_PAIRS:
            raise Failed("only %d positions whose split records differ in VQSLOD (%d expected)"
                         % (pairs, MIN_SPLIT_PAIRS))
        listed, _ = shell("bcftools view -H %s | wc -l" % quote(out), log)
        if int(listed) != len(outputs):
            raise Failed("bcftools reads %s records, not %d" % (listed.strip(), len(outputs)))
    except Failed as failure:
        print("splitrecords_e2e_test: %s" % failure, file=sys.stderr)
        print("splitrecords_e2e_test: files kept in %s" % work, file=sys.stderr)
        sys.exit(1)
    print("%d records, %d delly records, %d positions of split records with their own VQSLODs"
          % (len(inputs), len(sv_lines), pairs))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
