"""Structural-variant records beside small-variant calls: the delly calls of
tests/data/delly_sv.vcf (made by tests/data/make_delly_sv.sh on the germline
accuracy fixture's contigs) added to a call set of that fixture.

Import it after putting this folder on sys.path.
"""
import os

DELLY_SV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "delly_sv.vcf")


def _definition(line):
    """("INFO", "END") of a "##INFO=<ID=END,...>" line, or None."""
    key, sep, rest = line.partition("=<ID=")
    return (key, rest.split(",")[0]) if sep else None


def _read(path):
    with open(path) as f:
        lines = f.read().rstrip("\n").split("\n")
    return [l for l in lines if l.startswith("#")], [l for l in lines if not l.startswith("#")]


def add_sv_records(header, data, reference, path=DELLY_SV):
    """(header, data) of a call set with the delly records appended (unsorted)
    and the definitions of theirs that the header lacks; REF, and the base a
    breakend repeats, from reference ({contig: sequence}); each record keeps
    one sample column. Returns the new header, the new data and the delly
    data lines."""
    sv_header, sv_data = _read(path)
    known = {_definition(line) for line in header}
    extra = [line for line in sv_header if _definition(line) and _definition(line) not in known]
    records = []
    for line in sv_data:
        f = line.split("\t")
        base = reference[f[0]][int(f[1]) - 1]
        if f[4].startswith(f[3]):
            f[4] = base + f[4][len(f[3]):]
        elif f[4].endswith(f[3]):
            f[4] = f[4][:-len(f[3])] + base
        f[3] = base
        records.append("\t".join(f))
    return header[:-1] + extra + header[-1:], data + records, records
