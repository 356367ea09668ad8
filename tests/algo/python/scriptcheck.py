#!/usr/bin/env python3
"""Checks what the test scripts of the scripted algo (scripts/*.py) wrote
against samtools and pysam, computed here from the input files alone:

    scriptcheck.py counts BAM OUT        samtools view -c [-F 1796] per contig
    scriptcheck.py depth BAM OUT         samtools depth -a
    scriptcheck.py ref REF OUT           samtools faidx
    scriptcheck.py reads BAM OUT         pysam's values of every placed record
                                         (OUT gzip-compressed; and OUT.shards)
    scriptcheck.py extension BAM REF OUT samtools depth -a over each shard
                                         widened by (100, 50), clipped
    scriptcheck.py passthru BAM REF OUT ARG...
    scriptcheck.py globals OUT_A A OUT_B B

Prints the differences found and exits 1 when there are any.
"""
import gzip
import json
import os
import re
import subprocess
import sys

import pysam

DEFAULT_MASK = 1796
PURGED = "The read has been purged"
problems = []


def problem(text):
    problems.append(text)


def expect(what, got, want):
    if got != want:
        problem("%s: got %r, want %r" % (what, got, want))


def samtools(*args):
    return subprocess.run(("samtools",) + args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout


def fai_lengths(ref):
    with open(ref + ".fai") as f:
        return [(line.split("\t")[0], int(line.split("\t")[1])) for line in f]


def faidx(ref, region):
    return "".join(samtools("faidx", ref, region).split("\n")[1:])


def header_groups(bam):
    with pysam.AlignmentFile(bam) as f:
        return [{k: str(v) for k, v in g.items()} for g in f.header.to_dict().get("RG", [])]


def compare_lines(what, got, want):
    """Reports the first differing line of two texts."""
    if got == want:
        return
    g, w = got.split("\n"), want.split("\n")
    for i, (a, b) in enumerate(zip(g, w)):
        if a != b:
            problem("%s: line %d is %r, want %r" % (what, i + 1, a, b))
            return
    problem("%s: %d lines, want %d" % (what, len(g), len(w)))


def check_counts(bam, out):
    with open(out) as f:
        got = [line.rstrip("\n").split("\t") for line in f]
    with pysam.AlignmentFile(bam) as b:
        contigs = list(b.references)
    want = [[c, samtools("view", "-c", "-F", str(DEFAULT_MASK), bam, c).strip(), samtools("view", "-c", bam, c).strip()]
            for c in contigs]
    expect("counts (contig, mask 1796, mask 0)", got, want)


def check_depth(bam, out):
    with open(out) as f:
        compare_lines("coverage", f.read(), samtools("depth", "-a", bam))


def read_fasta(path):
    records, name = [], None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                name = line[1:]
                records.append([name, ""])
            elif name is not None:
                records[-1][1] += line
    return records


def check_ref(ref, out):
    records = read_fasta(out)
    contigs = [name for name, _ in fai_lengths(ref)]
    expect("contig records", [n for n, _ in records[:len(contigs)]], contigs)
    if len(records) == len(contigs):
        problem("no per-shard tail records")
    for region, bases in records:
        want = faidx(ref, region)
        if bases != want:
            problem("fetch_ref %s: %d bases differ from samtools faidx's %d" % (region, len(bases), len(want)))


def check_tiling(what, shards, lengths):
    """shards: (contig, start, end) in merge order; they must tile every contig."""
    at = {}
    order = []
    for contig, start, end in shards:
        if contig not in at:
            order.append(contig)
        if start != at.get(contig, 0) or end <= start:
            problem("%s: shard %s:%d-%d does not follow %d" % (what, contig, start, end, at.get(contig, 0)))
        at[contig] = end
    expect(what + ": contigs in order", order, [c for c, _ in lengths])
    for contig, length in lengths:
        expect(what + ": end of " + contig, at.get(contig), length)


def cigar_blocks(rec):
    """(op, ref start, ref end, read start, read end) of every operation
    that moves along the reference or the read; hard clips and pads move
    neither."""
    blocks = []
    ref, query = rec.reference_start, 0
    for op, n in rec.cigartuples or []:
        letter = "MIDNSHP=XB"[op]
        r = n if letter in "MDN=X" else 0
        q = n if letter in "MIS=X" else 0
        if r or q:
            blocks.append([letter, ref, ref + r, query, query + q])
        ref += r
        query += q
    return blocks


def aux_value(value, kind):
    if kind == "I" and value < 0:
        value += 1 << 32  # pysam reads an unsigned 32-bit field as signed
    if kind == "B":
        return list(value)
    return value


def type_names(values):
    return sorted({type(v).__name__ for v in values})


def expected_read(rec, groups):
    names = [g["ID"] for g in groups]
    group = rec.get_tag("RG") if rec.has_tag("RG") else None
    bases = rec.query_sequence or None
    if bases is None:
        quals = None
    elif rec.query_qualities is None:
        quals = bytes([(0xff + 33) % 256] * len(bases)).decode("latin-1")
    else:
        quals = bytes((q + 33) % 256 for q in rec.query_qualities).decode("latin-1")
    blocks = cigar_blocks(rec)
    aux = [[tag, aux_value(v, kind)] for tag, v, kind in rec.get_tags(with_value_type=True)]
    # A record without a CIGAR covers one base, as in htslib's bam_endpos.
    end = rec.reference_start + (sum(b[2] - b[1] for b in blocks) if rec.cigartuples else 1)
    # The module hands out tuples where JSON shows lists.
    value_kinds = sorted({"tuple" if isinstance(v, list) else type(v).__name__ for _, v in aux})
    kinds = (["NoneType" if quals is None else "bytearray", "list"] + (["tuple"] if blocks else []) + ["list"] +
             (["tuple"] if aux else []) + value_kinds)
    return [
        rec.query_name, group, names.index(group) if group in names else -1, bases, quals,
        rec.flag, rec.cigarstring or "", blocks, rec.reference_name, rec.reference_start, end,
        rec.next_reference_name if rec.next_reference_id >= 0 else None, rec.next_reference_start & 0xffffffff,
        rec.template_length, rec.mapping_quality, aux, rec.get_tag("NM") if rec.has_tag("NM") else None, None,
        True, "/".join(kinds)]


FIELDS = ["name", "group", "group index", "bases", "quals", "flags", "cigar", "cigar_blocks", "chr", "start",
          "end", "mate_chr", "mate_start", "insert_size", "map_qual", "aux()", "aux('NM')", "aux('QQ')",
          "same object", "types"]


def check_reads(bam, out):
    groups = header_groups(bam)
    shown = 0
    n = 0
    with pysam.AlignmentFile(bam) as b, gzip.open(out, "rt") as dump:
        for rec in b:
            if rec.reference_id < 0:
                break
            line = dump.readline()
            n += 1
            if not line:
                problem("dump ends after %d reads, before %s" % (n - 1, rec.query_name))
                break
            got = json.loads(line)
            want = expected_read(rec, groups)
            if got != want and shown < 10:
                shown += 1
                if len(got) != len(want):
                    problem("read %d %s: %d fields, want %d" % (n, rec.query_name, len(got), len(want)))
                for field, g, w in zip(FIELDS, got, want):
                    if g != w:
                        problem("read %d %s: %s is %r, want %r" % (n, rec.query_name, field, g, w))
        rest = dump.read()
        if rest:
            problem("dump has %d lines more than the placed records" % rest.count("\n"))
    if n < 1000:
        problem("only %d placed records" % n)

    lengths = fai_lengths_of_bam(bam)
    shards = []
    with open(out + ".shards") as f:
        for line in f:
            s = json.loads(line)
            contig, start, end = s["fragment"]
            shards.append((contig, start, end))
            expect("contig of shard %s:%d" % (contig, start), s["contig"], [contig, 0, dict(lengths)[contig]])
            expect("mode", s["mode"], "unsharded")
            expect("read_groups", s["read_groups"], groups)
            expect("reading a read of an earlier step in %s:%d" % (contig, start), s["purge_errors"], [PURGED])
    check_tiling("shards", shards, lengths)


def fai_lengths_of_bam(bam):
    with pysam.AlignmentFile(bam) as b:
        return list(zip(b.references, b.lengths))


def depth_lines(bam, contig, start, end, *options):
    """samtools depth -a over [start, end) (0-based)."""
    return samtools("depth", "-a", *options, "-r", "%s:%d-%d" % (contig, start + 1, end), bam)


def check_extension(bam, ref, out):
    lengths = dict(fai_lengths(ref))
    shards = []
    with open(out) as f:
        blocks = f.read().split("# ")[1:]
    for block in blocks:
        head, _, body = block.partition("\n")
        contig, start, end, before, after = head.split()
        start, end = int(start), int(end)
        shards.append((contig, start, end))
        expect("extension of %s:%d" % (contig, start), (int(before), int(after)), (100, 50))
        first, last = max(0, start - 100), min(lengths[contig], end + 50)
        compare_lines("window of %s:%d-%d" % (contig, start, end), body, depth_lines(bam, contig, first, last))
    check_tiling("extension shards", shards, fai_lengths(ref))
    if len(shards) < 4:
        problem("only %d shards" % len(shards))


def fetched(bam, contig, start, end, mask):
    with pysam.AlignmentFile(bam) as b:
        return [[r.query_name, r.flag, r.reference_start] for r in b.fetch(contig, start, end) if not r.flag & mask]


def check_passthru(bam, ref, out, args):
    with open(out) as f:
        log = json.load(f)
    expect("calls", log["calls"], ["init", "open", "run", "close"])
    expect("arguments", log["args"], args)
    expect("argument types", log["arg_types"], ["str"] * len(args))
    expect("mode", log["mode"], "passthru")
    expect("fragment", log["fragment"], None)
    expect("contig", log["contig"], None)
    expect("extension", log["extension"], [0, 0])
    expect("read_groups", log["read_groups"], header_groups(bam))
    expect("read_groups types", log["read_groups_types"], ["tuple", "mappingproxy"])
    expect("writing into a read group", log["read_groups_write"], "TypeError")
    chr2 = fetched(bam, "chr2", 1000, 5000, DEFAULT_MASK)
    expect("fetch_reads('chr2', 1000, 5000)", log["chr2_default"], chr2)
    expect("their count", str(len(log["chr2_default"])),
           samtools("view", "-c", "-F", str(DEFAULT_MASK), bam, "chr2:1001-5000").strip())
    everything = fetched(bam, "chr3", 70000, 80000, 0)
    expect("fetch_reads('chr3', 70000, 80000, 0)", log["chr3_all"], everything)
    if not any(flag & DEFAULT_MASK for _, flag, _ in everything):
        problem("chr3:70001-80000 holds no read that the default mask drops")
    expect("a read of the earlier fetch", log["purged"], PURGED)
    expect("its bases before", log["kept_bases_before"], True)
    # -g: samtools depth also counts the secondary, QC-failed and duplicate
    # reads that it drops by default.
    want = [int(line.split("\t")[2]) for line in depth_lines(bam, "chr3", 70000, 70100, "-g", "1792").splitlines()]
    expect("coverage(70000, 70100) of the mask-0 reads", log["coverage"], want)
    expect("fetch_ref('chr1', 199990, 200100)", log["ref_end"], faidx(ref, "chr1:199991-200000"))
    expect("fetch_ref('chr2', 0, 70)", log["ref_start"], faidx(ref, "chr2:1-70"))
    # Out-of-range values would wrap to 32 bits or allocate gigabytes.
    refused = {call: (kind, names) for call, kind, names in log["refused"]}
    for call, want in [("c.fetch_reads('chrX', 0, 10)", ("ValueError", True)),
                       ("c.fetch_ref('chrX', 0, 10)", ("ValueError", True)),
                       ("c.fetch_ref('chr1', 10, 5)", ("ValueError", False)),
                       ("c.fetch_ref('chr1', -1, 5)", ("ValueError", False)),
                       ("c.fetch_ref('chr1', 0, 2**32)", ("ValueError", False)),
                       ("c.coverage(10, 5, [])", ("ValueError", False)),
                       ("c.coverage(0, 2**32, [])", ("ValueError", False)),
                       ("c.tempfile('notes.txt', 9)", ("ValueError", False)),
                       ("c.tempfile('notes.txt', -1)", ("ValueError", False))]:
        expect(call + ": exception, names chrX", refused.get(call), want)
    for call in ("setattr(c, 'extension', (2**32, 0))", "setattr(c, 'extension', (0, -1))"):
        if refused.get(call, ("no error",))[0] not in ("ValueError", "OverflowError"):
            problem("%s: got %r, want ValueError or OverflowError" % (call, refused.get(call)))
    name, is_file, size = log["tempfile"]
    if not re.fullmatch(r"notes_[0-9A-Za-z]{6}\.txt", name):
        problem("tempfile('notes.txt', 4) is %r, want notes_ + 6 characters + .txt" % name)
    expect("the temporary file exists and is empty", (is_file, size), (True, 0))


def check_globals(pairs):
    for out, name in pairs:
        with open(out) as f:
            log = json.load(f)
        expect(name + ": globals when its class was built", log["before"], [None, None])
        expect(name + ": owner at close", log["owner"], name)
        expect(name + ": owners seen by its engines", log["seen"], [name])


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "counts":
        check_counts(*args)
    elif what == "depth":
        check_depth(*args)
    elif what == "ref":
        check_ref(*args)
    elif what == "reads":
        check_reads(*args)
    elif what == "extension":
        check_extension(*args)
    elif what == "passthru":
        check_passthru(args[0], args[1], args[2], args[3:])
    elif what == "globals":
        check_globals([(args[0], args[1]), (args[2], args[3])])
    else:
        sys.exit("scriptcheck.py: unknown check " + what)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
