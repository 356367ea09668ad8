"""Indels given at another of their equivalent places, as a VCF not
normalised against its reference may hold them: the end-to-end checks of
the callers' --given mode write a data set's variants left-aligned by
bcftools norm, and again with each indel moved right along the repeat it
sits in, and compare the calls of both.
"""
import gzip

from germlinefixture import quote, shell


def places_right(seq, pos, ref, alt):
    """The places (POS, REF, ALT) right of an anchored insertion or deletion
    at POS (1-based) that give the same sequence, nearest first; none for
    anything else."""
    p = pos - 1
    out = []
    if len(ref) == 1 and len(alt) > 1 and ref == alt[0]:
        inserted = alt[1:]
        while p + 1 < len(seq) and seq[p + 1] == inserted[0]:
            inserted = inserted[1:] + inserted[0]
            p += 1
            out.append((p + 1, seq[p], seq[p] + inserted))
    elif len(alt) == 1 and len(ref) > 1 and ref[0] == alt:
        n = len(ref) - 1
        while p + 1 + n < len(seq) and seq[p + 1] == seq[p + 1 + n]:
            p += 1
            out.append((p + 1, seq[p:p + 1 + n], seq[p]))
    return out


def records(path):
    """The data lines of a VCF (gzipped or not), split into fields."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as vcf:
        for line in vcf:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def sample(fields, column=9):
    """The FORMAT values of the sample in column, by key."""
    return dict(zip(fields[8].split(":"), fields[column].split(":")))


def write_left_aligned(vcf, fasta, out, log):
    """out (bgzipped, indexed): vcf's records normalised against fasta."""
    shell("bcftools norm --no-version -f %s -Oz -o %s %s && bcftools index -t %s"
          % (quote(fasta), quote(out), quote(vcf), quote(out)), log)


def write_moved(left, reference, out, pick, log):
    """out (bgzipped, indexed): the records of left, each indel that has a
    place to its right moved to the one pick chooses from places_right's
    list. Returns {(contig, moved POS): (left POS, moved REF, moved ALT)} of
    the moved records."""
    plain = out[:-len(".gz")]
    moved = {}
    with gzip.open(left, "rt") as src, open(plain, "w") as dst:
        for line in src:
            fields = line.rstrip("\n").split("\t")
            if not line.startswith("#"):
                contig, pos = fields[0], int(fields[1])
                places = places_right(reference[contig], pos, fields[3], fields[4])
                if places:
                    to, ref, alt = pick(places)
                    fields[1:2] = [str(to)]
                    fields[3:5] = [ref, alt]
                    moved[(contig, to)] = (pos, ref, alt)
                line = "\t".join(fields) + "\n"
            dst.write(line)
    shell("bcftools sort -Oz -o %s %s && bcftools index -t %s"
          % (quote(out), quote(plain), quote(out)), log)
    return moved
