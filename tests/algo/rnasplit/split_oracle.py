#!/usr/bin/env python3
"""Independent checks of RNA junction splitting, on the SAM text of the
input and the output (samtools view).

    split_oracle.py split INPUT OUTPUT [--reassign-mapq FROM:TO] [--intervals LIST]
        OUTPUT holds, as a multiset, exactly the records of INPUT split at
        every N: one record per exon piece, hard clips keeping the read's
        unclipped start and end, all other fields as the read's; the mapping
        quality FROM becomes TO on placed records. With driver intervals
        ("chr:beg-end,...") only the pieces that start in one, or start
        after the previous one and reach into it.

    split_oracle.py overhang REF INPUT OUTPUT [--max-bases N] [--max-mismatches N] [--exact]
        OUTPUT holds the pieces of INPUT, some cut back at an end: each cut
        piece keeps the bases and alignment of its piece but for some bases
        at either end, cut at a junction of the input (the N of some input
        record) that the piece reaches into by at most N bases and at most
        half its bases, the cut bases mismatching the reference as the rule
        says (more than the allowed mismatches, or at least half of them);
        or several such clips in a row.
        With --exact the output must also equal a replay of the fixing,
        junctions and pieces met in input order.

Both modes also check that no output CIGAR has an N and that every output
record keeps the unclipped start and end (hard and soft clips) of its input
record. A piece, and a cut record, carries MD and NM where its read did (none
when it has no bases): their values are its own alignment's, which the
tests check with samtools calmd, so only whether they are there is compared;
a read written whole keeps them as they were. Prints a summary line; the
first differences and exit status 1 on a failure.
"""
import argparse
import re
import subprocess
import sys
from collections import Counter, defaultdict

CIGAR_RE = re.compile(r"(\d+)([MIDNSHP=X])")
REF_OPS = set("MDN=X")
QUERY_OPS = set("MIS=X")
MAX_SHOWN = 12


def sam_records(path):
    out = subprocess.run(["samtools", "view", path], check=True, capture_output=True, text=True).stdout
    return [Rec(line) for line in out.split("\n") if line]


def parse_cigar(text):
    return [] if text == "*" else [(op, int(n)) for n, op in CIGAR_RE.findall(text)]


RECOMPUTED_TAGS = ("MD:", "NM:")


def without_md_nm_values(fields):
    """The fields with the values of MD and NM left out."""
    return [f[:5] if f.startswith(RECOMPUTED_TAGS) else f for f in fields]


def comparable(line):
    """A SAM line as compared: MD and NM by their presence only."""
    f = line.split("\t")
    return "\t".join(f[:11] + without_md_nm_values(f[11:]))


def cigar_text(ops):
    return "".join("%d%s" % (n, op) for op, n in ops) if ops else "*"


def ref_len(ops):
    return sum(n for op, n in ops if op in REF_OPS)


def query_len(ops):
    return sum(n for op, n in ops if op in QUERY_OPS)


def end_clips(ops, reverse):
    """(hard, soft) clip lengths at the start (or the end) of the CIGAR. Soft
    clips that meet (nothing but S and H) count once, at the start."""
    seq = list(reversed(ops)) if reverse else ops
    hard = soft = 0
    i = 0
    while i < len(seq) and seq[i][0] == "H":
        hard += seq[i][1]
        i += 1
    while i < len(seq) and seq[i][0] == "S":
        soft += seq[i][1]
        i += 1
    while i < len(seq) and seq[i][0] == "H":
        i += 1
    if reverse and i == len(seq) and ops:
        soft = 0  # all clips: counted as leading
    return hard, soft


class Rec:
    def __init__(self, line, made=False):
        self.line = line
        self.f = line.split("\t")
        self.ops = parse_cigar(self.f[5])
        self.made = made  # a piece or a cut, not an input record

    name = property(lambda self: self.f[0])
    flag = property(lambda self: int(self.f[1]))
    contig = property(lambda self: self.f[2])
    pos = property(lambda self: int(self.f[3]) - 1)  # 0-based
    seq = property(lambda self: "" if self.f[9] == "*" else self.f[9])

    @property
    def placed(self):
        return self.f[2] != "*"

    @property
    def aligned(self):
        return not (self.flag & 4) and bool(self.ops)

    @property
    def end(self):
        return self.pos + ref_len(self.ops)

    def clips(self):
        return end_clips(self.ops, False), end_clips(self.ops, True)

    @property
    def soft_start(self):
        return self.pos - self.clips()[0][1]

    @property
    def soft_end(self):
        return self.end + self.clips()[1][1]

    def unclipped(self):
        (lh, ls), (th, ts) = self.clips()
        return self.pos - lh - ls, self.end + ts + th

    def key(self):
        """The fields a piece keeps from its read."""
        return (self.f[0], self.f[1], self.f[2], self.f[6], self.f[7], self.f[8],
                tuple(without_md_nm_values(self.f[11:])))

    def remade(self, pos, ops, seq, qual, mapq=None, made=True):
        f = list(self.f)
        f[3] = str(pos + 1)
        f[5] = cigar_text(ops)
        if f[9] != "*":
            f[9] = seq
        if f[10] != "*":
            f[10] = qual
        if mapq is not None:
            f[4] = str(mapq)
        if made:
            # Its own MD and NM, or none without bases to compare.
            tags = without_md_nm_values(f[11:])
            if f[9] == "*":
                tags = [t for t in tags if not t.startswith(RECOMPUTED_TAGS)]
            f[11:] = tags
        return Rec("\t".join(f), made or self.made)

    def base_layout(self):
        """Per query base: (operation, reference position or None)."""
        out = []
        r = self.pos
        for op, n in self.ops:
            if op in "M=X":
                out.extend((op, r + i) for i in range(n))
            elif op in "IS":
                out.extend((op, None) for _ in range(n))
            if op in REF_OPS:
                r += n
        return out


def normalise_hard_clips(ops, start):
    """D and N next to a hard clip at either end join the clip; the start
    moves over those at the front."""
    ops = [list(o) for o in ops]
    if ops and ops[0][0] == "H":
        while len(ops) > 1 and ops[1][0] in "DN":
            ops[0][1] += ops[1][1]
            start += ops[1][1]
            del ops[1]
    if ops and ops[-1][0] == "H":
        while len(ops) > 1 and ops[-2][0] in "DN":
            ops[-1][1] += ops[-2][1]
            del ops[-2]
    return [tuple(o) for o in ops], start


def make_piece(rec, frm, to):
    """The read restricted to CIGAR operations [frm, to), hard clips in
    place of what was cut so that the unclipped ends stay."""
    ops = rec.ops
    start = rec.pos + ref_len(ops[:frm])
    piece = list(ops[frm:to])
    (lh, ls), (th, ts) = rec.clips()
    if frm > 0:
        piece.insert(0, ("H", lh + ls + start - rec.pos))
    if to < len(ops) - 1:
        piece_end = rec.pos + ref_len(ops[:to])
        piece.append(("H", ts + th + rec.end - piece_end))
    q0 = query_len(ops[:frm])
    qn = query_len(ops[frm:to])
    piece, start = normalise_hard_clips(piece, start)
    return rec.remade(start, piece, rec.f[9][q0:q0 + qn], rec.f[10][q0:q0 + qn])


def split(rec):
    """The pieces of one record, in CIGAR order."""
    if not rec.aligned or not any(op == "N" for op, _ in rec.ops):
        return [rec]
    pieces = []
    last = -1
    for i, (op, _) in enumerate(rec.ops):
        if op == "N":
            pieces.append(make_piece(rec, last + 1, i))
            last = i
    pieces.append(make_piece(rec, last + 1, len(rec.ops)))
    return pieces


def with_mapq(rec, mapq):
    if mapq and rec.placed and int(rec.f[4]) == mapq[0]:
        return rec.remade(rec.pos, rec.ops, rec.f[9], rec.f[10], mapq[1], made=False)
    return rec


def input_junctions(records):
    """contig -> set of (start, end) of every N of the input."""
    out = defaultdict(set)
    for rec in records:
        if not rec.aligned:
            continue
        r = rec.pos
        for op, n in rec.ops:
            if op == "N":
                out[rec.contig].add((r, r + n))
            if op in REF_OPS:
                r += n
    return out


def show(title, items):
    print("%s: %d" % (title, len(items)))
    for item in sorted(items)[:MAX_SHOWN]:
        print("  " + item)


def common_checks(inputs, outputs):
    """No N in the output; every record keeps its input's unclipped ends."""
    problems = []
    unclipped = defaultdict(set)
    for rec in inputs:
        unclipped[(rec.name, rec.flag, rec.contig)].add(rec.unclipped() if rec.aligned else None)
    for rec in outputs:
        if any(op == "N" for op, _ in rec.ops):
            problems.append("N in the CIGAR: " + rec.line)
        want = unclipped.get((rec.name, rec.flag, rec.contig), set())
        if (rec.unclipped() if rec.aligned else None) not in want:
            problems.append("unclipped ends %s, input has %s: %s" % (rec.unclipped(), sorted(want, key=str), rec.line))
    return problems


def compare_multisets(expected, outputs):
    want = Counter(comparable(r.line) for r in expected)
    got = Counter(comparable(r.line) for r in outputs)
    missing = list((want - got).elements())
    extra = list((got - want).elements())
    # Records written whole are written as they were, MD and NM included.
    unchanged = Counter(r.line for r in expected if not r.made) - Counter(r.line for r in outputs)
    if missing or extra or unchanged:
        show("expected but not written", missing)
        show("written but not expected", extra)
        show("written whole but changed", list(unchanged.elements()))
        return False
    return True


def parse_intervals(text):
    """contig -> [(start, end, end of the previous interval on the contig or
    0)] from "chr:beg-end,..." (1-based, inclusive)."""
    out = defaultdict(list)
    for item in text.split(","):
        contig, span = item.rsplit(":", 1)
        beg, end = span.split("-")
        out[contig].append((int(beg) - 1, int(end)))
    return {c: [(b, e, spans[i - 1][1] if i else 0) for i, (b, e) in enumerate(sorted(spans))]
            for c, spans in out.items()}


def in_intervals(piece, intervals):
    """A piece is written by the interval it starts in, or by the next one
    when it starts between two and reaches into the later."""
    for start, end, previous in intervals.get(piece.contig, []):
        if previous <= piece.pos < end and (piece.pos >= start or piece.end > start):
            return True
    return False


def cmd_split(args):
    mapq = tuple(int(v) for v in args.reassign_mapq.split(":")) if args.reassign_mapq else None
    inputs = sam_records(args.input)
    outputs = sam_records(args.output)
    expected = [with_mapq(p, mapq) for rec in inputs for p in split(rec)]
    if args.intervals:
        intervals = parse_intervals(args.intervals)
        expected = [p for p in expected if p.placed and in_intervals(p, intervals)]
    ok = compare_multisets(expected, outputs)
    problems = common_checks(inputs, outputs)
    if problems:
        show("problems", problems)
    split_reads = sum(1 for rec in inputs if len(split(rec)) > 1)
    print("%d input records, %d split, %d output records" % (len(inputs), split_reads, len(outputs)))
    return ok and not problems


def load_reference(path):
    import pysam
    with pysam.FastaFile(path) as fa:
        return {name: fa.fetch(name).upper() for name in fa.references}


def mismatches(bases, ref):
    return sum(1 for a, b in zip(bases, ref) if a != b) + abs(len(bases) - len(ref))


def clips_by_rule(length, mm, max_mismatches):
    return mm > max_mismatches or mm >= (length + 1) // 2


def match_cut(piece, out):
    """(left, right) query bases cut from piece to give out, keeping the
    alignment of every kept base; None when out is no such cut."""
    if piece.key() != out.key():
        return None
    ps, os_ = piece.seq, out.seq
    if not os_ or len(os_) > len(ps):
        return None
    pl, ol = piece.base_layout(), out.base_layout()
    for left in range(len(ps) - len(os_) + 1):
        if ps[left:left + len(os_)] == os_ and pl[left:left + len(os_)] == ol:
            return left, len(ps) - left - len(os_)
    return None


def cut_is_a_chain(args, piece, side, n, junctions, contig):
    """Whether n bases cut at one side of piece are one clip, or several in a
    row, each at a junction of the input that the piece (as cut so far)
    reaches into by at most max_bases and at most half its bases, the clipped
    bases mismatching as the rule says. Distances are reference bases from
    the piece's soft-clipped end, which is what a clip counts."""
    seq = piece.seq
    length = len(seq)
    if side == "left":
        origin = piece.soft_start
        target = origin + n
        stops = sorted({e for s, e in junctions if origin < e <= target})
    else:
        origin = piece.soft_end
        target = origin - n
        stops = sorted({s for s, e in junctions if target <= s < origin}, reverse=True)
    reached = [origin]
    for stop in stops:
        for at in reached:
            size = abs(stop - at)
            done = abs(at - origin)
            if size == 0 or size > args.max_bases or size > (length - done) // 2:
                continue
            if side == "left":
                into = any(e == stop and s < at for s, e in junctions)
                bases, span = seq[done:done + size], contig[at:stop]
            else:
                into = any(s == stop and e > at for s, e in junctions)
                bases, span = seq[length - done - size:length - done], contig[stop:at]
            if into and clips_by_rule(size, mismatches(bases, span), args.max_mismatches):
                reached.append(stop)
                break
    return target in reached


def check_cuts(args, ref, inputs, expected, outputs):
    """Matches every output record not equal to a piece with the piece it was
    cut from and checks the cut; the problems and the number of cuts."""
    junctions = input_junctions(inputs)
    want = Counter(comparable(r.line) for r in expected)
    got = Counter(comparable(r.line) for r in outputs)
    left_pieces = defaultdict(list)
    for line in (want - got).elements():
        rec = Rec(line)
        left_pieces[rec.key()].append(rec)
    problems = []
    cuts = Counter()
    for line in (got - want).elements():
        out = Rec(line)
        found = None
        for i, piece in enumerate(left_pieces.get(out.key(), [])):
            cut = match_cut(piece, out)
            if cut:
                found = (i, piece, cut)
                break
        if not found:
            problems.append("not a piece of the input nor a cut of one: " + line)
            continue
        i, piece, (left, right) = found
        del left_pieces[out.key()][i]
        for side, n in (("left", left), ("right", right)):
            if n == 0:
                continue
            cuts[side] += 1
            if not cut_is_a_chain(args, piece, side, n, junctions[out.contig], ref[out.contig]):
                problems.append("%s cut of %d bases of a %d-base read is not a clip of mismatching bases "
                                "at junctions of the input: %s" % (side, n, len(piece.seq), line))
    for pieces in left_pieces.values():
        for piece in pieces:
            problems.append("piece not written: " + piece.line)
    return problems, cuts


# The fixing replayed: pieces and junctions in input order, each junction
# checked against the pieces before it and each piece against the
# junctions before it.

class Piece:
    def __init__(self, rec):
        self.rec = rec
        self.reset()

    def reset(self):
        self.soft_start = self.rec.soft_start
        self.soft_end = self.rec.soft_end
        self.clamp_start = max(0, self.soft_start)
        self.clamp_end = self.soft_end

    def clamp_to(self, low, high):
        self.clamp_start = max(self.clamp_start, low)
        self.clamp_end = min(self.clamp_end, high)
        cut = clip(self)
        if cut is not None:
            self.rec = cut
            self.reset()


def clip(piece):
    """The piece's read cut to [clamp_start, clamp_end) in soft-clipped
    reference coordinates, or None when it stays."""
    rec = piece.rec
    unchanged_start = piece.clamp_start == piece.soft_start or (piece.soft_start < 0 and piece.clamp_start == 0)
    if (unchanged_start and piece.clamp_end == piece.soft_end) or piece.clamp_start >= piece.clamp_end:
        return None
    left = 0 if (piece.soft_start < 0 and piece.clamp_start == 0) else piece.clamp_start - piece.soft_start
    right = piece.soft_end - piece.clamp_end
    ops = rec.ops
    length = query_len(ops)
    lo, hi = left, length - right
    (lh, ls), (th, ts) = rec.clips()
    lead_h, trail_h = lh + left, th + right
    body = []
    offset = 0
    i = 0
    while i < len(ops) and ops[i][0] == "H":
        i += 1
    last = len(ops)
    while last > i and ops[last - 1][0] == "H":
        last -= 1
    for op, n in ops[i:last]:
        if op in "MIS=XN":
            a, b = max(offset, lo), min(offset + n, hi)
            if a < b:
                body.append((op, b - a))
            if op == "I":
                lead_h -= max(0, min(offset + n, lo) - offset)
                trail_h -= max(0, offset + n - max(offset, hi))
            offset += n
        elif op in "DP":
            if lo <= offset < hi:
                body.append((op, n))
            elif op == "D" and offset < lo:
                lead_h += n
            elif op == "D":
                trail_h += n
    new = ([("H", lead_h)] if lead_h > 0 else []) + body + ([("H", trail_h)] if trail_h > 0 else [])
    new, _ = normalise_hard_clips(new, rec.pos)
    pos = rec.pos
    if left > 0:
        nh, ns = end_clips(new, False)
        pos = rec.pos + (nh + ns) - (lh + ls)
    return rec.remade(pos, new, rec.f[9][left:length - right], rec.f[10][left:length - right])


class Fixer:
    def __init__(self, ref, max_bases, max_mismatches):
        self.ref = ref
        self.max_bases = max_bases
        self.max_mismatches = max_mismatches
        self.junctions = set()
        self.pieces = []

    def check(self, js, je, piece):
        ss, se = piece.soft_start, piece.soft_end
        if ss < js < se < je:
            right, length = True, se - js
        elif js < ss < je < se:
            right, length = False, je - ss
        else:
            return
        seq = piece.rec.seq
        if length == 0 or length > self.max_bases or length > len(seq) // 2:
            return
        span_start = js if right else ss
        if span_start < 0 or span_start + length > len(self.ref):
            return
        bases = seq[len(seq) - length:] if right else seq[:length]
        mm = mismatches(bases, self.ref[span_start:span_start + length])
        if clips_by_rule(length, mm, self.max_mismatches):
            if right:
                piece.clamp_to(0, js)
            else:
                piece.clamp_to(je, 2147483647)

    def add_junction(self, js, je):
        if (js, je) in self.junctions:
            return
        for piece in self.pieces:
            self.check(js, je, piece)
        self.junctions.add((js, je))

    def add_piece(self, piece):
        lo, hi = piece.soft_start - 1, piece.soft_end + 1
        near = sorted((s, e) for s, e in self.junctions
                      if (lo <= s <= hi or lo <= e <= hi) and s < piece.soft_end and e > piece.soft_start)
        for js, je in near:
            self.check(js, je, piece)
        self.pieces.append(piece)


def replay(ref, inputs, max_bases, max_mismatches):
    out = []
    fixers = {}
    for rec in inputs:
        if not rec.aligned:
            out.append(rec)
            continue
        fixer = fixers.get(rec.contig)
        if fixer is None:
            fixer = fixers[rec.contig] = Fixer(ref[rec.contig], max_bases, max_mismatches)
        pieces = split(rec)
        if len(pieces) == 1 and pieces[0] is rec:
            fixer.add_piece(Piece(rec))
            continue
        r = rec.pos
        k = 0
        for op, n in rec.ops:
            if op == "N":
                fixer.add_piece(Piece(pieces[k]))
                k += 1
                fixer.add_junction(r, r + n)
            if op in REF_OPS:
                r += n
        fixer.add_piece(Piece(pieces[k]))
    for fixer in fixers.values():
        out.extend(p.rec for p in fixer.pieces)
    return out


def cmd_overhang(args):
    ref = load_reference(args.ref)
    inputs = sam_records(args.input)
    outputs = sam_records(args.output)
    expected = [p for rec in inputs for p in split(rec)]
    problems = common_checks(inputs, outputs)
    cut_problems, cuts = check_cuts(args, ref, inputs, expected, outputs)
    problems += cut_problems
    if problems:
        show("problems", problems)
    ok = not problems
    if args.exact:
        ok = compare_multisets(replay(ref, inputs, args.max_bases, args.max_mismatches), outputs) and ok
    print("%d input records, %d output records, %d left and %d right cuts"
          % (len(inputs), len(outputs), cuts["left"], cuts["right"]))
    if cuts["left"] == 0 or cuts["right"] == 0:
        print("the data set makes no cut on one side: the check proves nothing there")
        ok = False
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("split")
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--reassign-mapq")
    p.add_argument("--intervals")
    p = sub.add_parser("overhang")
    p.add_argument("ref")
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--max-bases", type=int, default=40)
    p.add_argument("--max-mismatches", type=int, default=1)
    p.add_argument("--exact", action="store_true")
    args = parser.parse_args()
    ok = cmd_split(args) if args.command == "split" else cmd_overhang(args)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
