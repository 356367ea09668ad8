#!/usr/bin/env bash
# Regenerates delly_sv.vcf: the structural-variant calls delly makes on the
# example tumour/normal pair (a deletion, an inversion seen from both ends and
# a translocation as two breakends), tumour column only, moved onto the two
# contigs of the germline accuracy fixture (bench/germline/simulate.py: chr1
# of 80 kb, chr2 of 70 kb) so that the varcal and vareval tests can add them
# to small-variant calls there. REF stays as delly wrote it: the tests take
# the fixture reference's base.
# Usage: tests/data/make_delly_sv.sh   (needs delly, bcftools and the example
# data of scripts/example, or EXAMPLE naming its directory)
set -euo pipefail
cd "$(dirname "$0")"
example=${EXAMPLE:-../../build/example}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

delly call -g "$example/ref.fa" -o "$work/delly.bcf" "$example/pair/tumor.bam" \
    "$example/pair/normal.bam" > "$work/delly.log" 2>&1
bcftools view -s T "$work/delly.bcf" | python3 -c '
import re
import sys

# Example contig -> fixture contig and the position there: chr1 (200 kb)
# folds at 100 kb, chr2 stays, chr3 lands 30 kb along chr2.
MOVE = {"chr1": ("chr1", lambda p: p % 100000, 80000), "chr2": ("chr2", lambda p: p, 70000),
        "chr3": ("chr2", lambda p: p + 30000, 70000)}

def moved(contig, pos):
    name, place, length = MOVE[contig]
    at = place(int(pos))
    assert 0 < at <= length, (contig, pos)
    return name, at

for line in sys.stdin:
    if line.startswith("##contig") or line.startswith("##reference") or \
            line.startswith("##bcftools"):
        continue
    if line.startswith("#"):
        sys.stdout.write(line)
        continue
    f = line.rstrip("\n").split("\t")
    f[0], pos = moved(f[0], f[1])
    f[1] = str(pos)
    f[4] = re.sub(r"(chr\d+):(\d+)", lambda m: "%s:%d" % moved(m.group(1), m.group(2)), f[4])
    entries = [e.partition("=") for e in f[7].split(";")]
    values = {key: value for key, _, value in entries}
    if "CHR2" in values:
        values["CHR2"], mate = moved(values["CHR2"], values["POS2"])
        values["POS2"] = str(mate)
    values["END"] = str(moved(line.split("\t")[0], values["END"])[1])
    f[7] = ";".join(key + (eq + values[key]) for key, eq, _ in entries)
    print("\t".join(f))
' > delly_sv.vcf
