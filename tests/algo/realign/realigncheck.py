#!/usr/bin/env python3
"""Independent checks of a realigned BAM against its input, with pysam and
samtools. Each command prints "key=value" lines and, after them, lines
starting with "problem: " for what is wrong (at most 20 of each kind).

    realigncheck.py indels REF TRUTH.vcf.gz IN.bam OUT.bam
        At every planted indel of the truth file, the reads spanning it
        (primary, mapped, mapping quality above 0, the mate not on another
        contig and the insert size at most 3000 - reads the realigner may
        move - aligned over the whole stretch the indel could be placed in
        and 5 bases more on each side, before or after): how many carry the indel in its left-normalised
        place (the same type, length, position and inserted bases), before
        and after, and their summed quality of mismatching aligned bases.
    realigncheck.py records IN.bam OUT.bam
        Every input record is written once; one without OC is unchanged but
        for PG, its mate fields (mate position, insert size, MC, MQ) and,
        unmapped, its position; one with OC (realigned) keeps its bases,
        qualities, flag and other tags, has OC = its input CIGAR, OP = its
        input position + 1 when moved, no MD, NM only when it had one,
        mapping quality + 10 (at most 254, 255 kept), a move of at most 200
        bases and lies near an indel of some input read. No record has PG.
    realigncheck.py mates OUT.bam
        Primary records grouped by name: mate contig and position, MC and MQ
        are the mate's; insert size is 0 unless both are mapped on one
        contig, and then follows the 5' ends (mate's 5' end - own 5' end,
        plus 1 when not negative, else minus 1; a mapped read's 5' end is
        its last aligned base when reverse); an unmapped read with a mapped
        mate sits at the mate's position and the mate has no MQ or MC. On FR
        pairs the insert sizes equal samtools fixmate's.
    realigncheck.py nm REF OUT.bam
        Every NM tag equals the one samtools calmd computes.
"""
import subprocess
import sys

import pysam

MARGIN = 5
MAX_PROBLEMS = 20


class Report:
    def __init__(self):
        self.values = {}
        self.problems = {}

    def problem(self, kind, text):
        shown = self.problems.setdefault(kind, [])
        self.values["bad_" + kind] = self.values.get("bad_" + kind, 0) + 1
        if len(shown) < MAX_PROBLEMS:
            shown.append(text)

    def show(self):
        for k, v in self.values.items():
            print("%s=%s" % (k, v))
        for kind, texts in self.problems.items():
            for t in texts:
                print("problem: %s: %s" % (kind, t))


def usable(rec):
    return not rec.is_unmapped and not (rec.flag & 0xF00) and rec.mapping_quality > 0


def movable(rec):
    return usable(rec) and abs(rec.template_length) <= 3000 and \
        (not rec.is_paired or rec.mate_is_unmapped or rec.next_reference_id == rec.reference_id)


def mismatch_quality(rec, ref):
    """Summed quality of the aligned bases that differ from the reference."""
    seq, quals = rec.query_sequence, rec.query_qualities
    total = 0
    for qpos, rpos in rec.get_aligned_pairs(matches_only=True):
        if seq[qpos] != ref[rpos]:
            total += quals[qpos]
    return total


def carries(rec, kind, at, length, inserted):
    r, q = rec.reference_start, 0
    for op, n in rec.cigartuples:
        if op == 2 and kind == "D" and r == at and n == length:
            return True
        if op == 1 and kind == "I" and r == at and n == length and \
                rec.query_sequence[q:q + n] == inserted:
            return True
        if op in (0, 2, 3, 7, 8):
            r += n
        if op in (0, 1, 4, 7, 8):
            q += n
    return False


def indel_stretch(ref, anchor, r, a):
    """(kind, position, length, inserted, lo, hi): the indel at its
    left-normalised place and the reference stretch [lo, hi) that every
    placement of it touches, anchor bases included."""
    if len(r) > len(a):
        s, n = anchor + 1, len(r) - 1
        e = s
        while e + n < len(ref) and ref[e] == ref[e + n]:
            e += 1
        return "D", s, n, "", s - 1, e + n + 1
    ins = a[1:]
    q = j = anchor + 1
    moving = ins
    while j < len(ref) and moving[0] == ref[j]:
        moving = moving[1:] + ref[j]
        j += 1
    return "I", q, len(ins), ins, q - 1, j + 1


def cmd_indels(ref_path, truth_path, in_path, out_path):
    report = Report()
    fasta = pysam.FastaFile(ref_path)
    refs = {c: fasta.fetch(c).upper() for c in fasta.references}
    spanning = before = after = mm_before = mm_after = indels = 0
    with pysam.VariantFile(truth_path) as vcf, pysam.AlignmentFile(in_path) as inp, \
            pysam.AlignmentFile(out_path) as out:
        for v in vcf:
            if len(v.ref) == len(v.alts[0]):
                continue
            indels += 1
            ref = refs[v.contig]
            kind, at, length, inserted, lo, hi = indel_stretch(ref, v.start, v.ref, v.alts[0])
            sets = []
            for bam in (inp, out):
                found = {}
                for rec in bam.fetch(v.contig, max(0, lo - MARGIN), hi + MARGIN):
                    if movable(rec):
                        found[(rec.query_name, rec.is_read1)] = rec
                sets.append(found)
            span = lambda rec: rec.reference_start <= lo - MARGIN and rec.reference_end >= hi + MARGIN
            keys = {k for k, rec in sets[0].items() if span(rec)} | \
                   {k for k, rec in sets[1].items() if span(rec)}
            b = a = 0
            for k in keys:
                old, new = sets[0].get(k), sets[1].get(k)
                if old is None or new is None:
                    report.problem("lost", "%s %s:%d" % (k[0], v.contig, v.pos))
                    continue
                b += carries(old, kind, at, length, inserted)
                a += carries(new, kind, at, length, inserted)
                mm_before += mismatch_quality(old, ref)
                mm_after += mismatch_quality(new, ref)
            spanning += len(keys)
            before += b
            after += a
            if keys and a < 0.9 * len(keys):
                report.problem("low_share", "%s:%d %s/%s: %d of %d spanning reads carry it after, %d before"
                               % (v.contig, v.pos, v.ref[:12], v.alts[0][:12], a, len(keys), b))
    report.values.update(indels=indels, spanning=spanning, carrying_before=before, carrying_after=after,
                         mismatch_quality_before=mm_before, mismatch_quality_after=mm_after)
    report.show()


def original_key(rec):
    """The record's name, flag, and input position and CIGAR as its OC/OP
    tell (unmapped: no position, since it follows its mate)."""
    if rec.is_unmapped:
        return (rec.query_name, rec.flag, -1, "")
    cigar = rec.get_tag("OC") if rec.has_tag("OC") else rec.cigarstring
    pos = rec.get_tag("OP") - 1 if rec.has_tag("OP") else rec.reference_start
    return (rec.query_name, rec.flag, pos, cigar)


MATE_TAGS = {"PG", "MC", "MQ"}
EDITED_TAGS = MATE_TAGS | {"OC", "OP", "MD", "NM"}


def cmd_records(in_path, out_path):
    report = Report()
    indel_loci = {}
    records = {}
    with pysam.AlignmentFile(in_path) as inp:
        for rec in inp.fetch(until_eof=True):
            records.setdefault(original_key(rec), []).append(rec)
            if usable(rec):
                r = rec.reference_start
                for op, n in rec.cigartuples:
                    if op in (1, 2):
                        indel_loci.setdefault(rec.reference_name, set()).add(r // 100)
                    if op in (0, 2, 3, 7, 8):
                        r += n
    written = realigned = moved = 0
    with pysam.AlignmentFile(out_path) as out:
        for rec in out.fetch(until_eof=True):
            written += 1
            if rec.has_tag("PG"):
                report.problem("pg", rec.query_name)
            olds = records.get(original_key(rec))
            if not olds:
                report.problem("unknown", "%s %d %s" % (rec.query_name, rec.flag, rec.cigarstring))
                continue
            old = olds.pop()
            same = [("flag", rec.flag, old.flag), ("contig", rec.reference_id, old.reference_id),
                    ("bases", rec.query_sequence, old.query_sequence),
                    ("qualities", list(rec.query_qualities or []), list(old.query_qualities or [])),
                    ("mate contig", rec.next_reference_id, old.next_reference_id)]
            new_tags = {t: v for t, v in rec.get_tags()}
            old_tags = {t: v for t, v in old.get_tags()}
            if not rec.has_tag("OC"):
                same += [("cigar", rec.cigarstring, old.cigarstring),
                         ("mapq", rec.mapping_quality, old.mapping_quality),
                         ("tags", {t: v for t, v in new_tags.items() if t not in MATE_TAGS},
                          {t: v for t, v in old_tags.items() if t not in MATE_TAGS})]
                if not rec.is_unmapped:
                    same.append(("position", rec.reference_start, old.reference_start))
            else:
                realigned += 1
                moved += rec.reference_start != old.reference_start
                mapq = old.mapping_quality if old.mapping_quality == 255 else min(254, old.mapping_quality + 10)
                same += [("OC", rec.get_tag("OC"), old.cigarstring), ("mapq", rec.mapping_quality, mapq),
                         ("OP", new_tags.get("OP"),
                          old.reference_start + 1 if rec.reference_start != old.reference_start else None),
                         ("MD", "MD" in new_tags, False), ("NM present", "NM" in new_tags, "NM" in old_tags),
                         ("query length", rec.query_alignment_length is not None and
                          sum(n for op, n in rec.cigartuples if op in (0, 1, 4, 7, 8)), len(old.query_sequence)),
                         ("tags", {t: v for t, v in new_tags.items() if t not in EDITED_TAGS},
                          {t: v for t, v in old_tags.items() if t not in EDITED_TAGS})]
                if abs(rec.reference_start - old.reference_start) > 200:
                    report.problem("moved_too_far", "%s %d -> %d" % (rec.query_name, old.reference_start,
                                                                     rec.reference_start))
                loci = indel_loci.get(old.reference_name, set())
                if not any(b in loci for b in range((old.reference_start - 500) // 100,
                                                    (old.reference_end + 500) // 100 + 1)):
                    report.problem("far_from_indels", "%s %s:%d" % (rec.query_name, old.reference_name,
                                                                    old.reference_start + 1))
            for what, new, expected in same:
                if new != expected:
                    report.problem("changed", "%s flag %d at %s:%d: %s %r, expected %r"
                                   % (rec.query_name, rec.flag, rec.reference_name, rec.reference_start + 1,
                                      what, new, expected))
    left = sum(len(v) for v in records.values())
    if left:
        report.problem("missing", "%d input records not written, e.g. %s"
                       % (left, next(k for k, v in records.items() if v)))
    report.values.update(written=written, realigned=realigned, moved=moved)
    report.show()


def five_prime(rec):
    return rec.reference_end - 1 if rec.is_reverse else rec.reference_start


def fixmate_insert_sizes(out_path):
    """(name, read1) -> insert size after samtools collate and fixmate."""
    sam = subprocess.run("samtools collate -u -O '%s' | samtools fixmate - - | samtools view -F 0x900 -"
                         % out_path, shell=True, check=True, capture_output=True, text=True).stdout
    sizes = {}
    for line in sam.splitlines():
        f = line.split("\t", 9)
        sizes[(f[0], bool(int(f[1]) & 0x40))] = int(f[8])
    return sizes


def cmd_mates(out_path):
    report = Report()
    pairs = {}
    with pysam.AlignmentFile(out_path) as out:
        for rec in out.fetch(until_eof=True):
            if rec.is_paired and not rec.flag & 0x900:
                pairs.setdefault(rec.query_name, []).append(rec)
    fixmate = fixmate_insert_sizes(out_path)
    checked = fr = ties = 0
    for name, recs in pairs.items():
        if len(recs) != 2:
            report.problem("not_a_pair", "%s has %d primary records" % (name, len(recs)))
            continue
        checked += 1
        tlens = []
        for me, mate in (recs, recs[::-1]):
            where = "%s/%d" % (name, 1 if me.is_read1 else 2)
            if me.is_unmapped and mate.is_unmapped:
                continue
            if me.next_reference_id != mate.reference_id or me.next_reference_start != mate.reference_start:
                report.problem("mate_position", "%s: %d:%d, mate at %d:%d" % (
                    where, me.next_reference_id, me.next_reference_start, mate.reference_id,
                    mate.reference_start))
            if mate.is_unmapped:
                if me.has_tag("MQ") or me.has_tag("MC"):
                    report.problem("mate_tags", "%s: MQ or MC for an unmapped mate" % where)
            else:
                mc = me.get_tag("MC") if me.has_tag("MC") else None
                mq = me.get_tag("MQ") if me.has_tag("MQ") else None
                if mc != mate.cigarstring or mq != mate.mapping_quality:
                    report.problem("mate_tags", "%s: MC %s MQ %s, mate %s %d" % (
                        where, mc, mq, mate.cigarstring, mate.mapping_quality))
            if me.is_unmapped and (me.reference_id != mate.reference_id or
                                   me.reference_start != mate.reference_start):
                report.problem("unmapped_position", "%s at %d:%d, mate at %d:%d" % (
                    where, me.reference_id, me.reference_start, mate.reference_id, mate.reference_start))
            if me.is_unmapped or mate.is_unmapped or me.reference_id != mate.reference_id:
                expected = 0
            else:
                d = five_prime(mate) - five_prime(me)
                expected = d + 1 if d >= 0 else d - 1
            tlens.append((where, me.template_length, expected))
        if len(tlens) == 2 and tlens[0][2] == tlens[1][2] == 1:
            # Equal 5' ends: the read first in coordinate order gets +1, its
            # mate -1.
            ties += 1
            tlens = [(w, got, None) for w, got, _ in tlens]
            if sorted(t[1] for t in tlens) != [-1, 1]:
                report.problem("insert_size", "%s: %d and %d with equal 5' ends" % (name, tlens[0][1],
                                                                                     tlens[1][1]))
        for where, got, expected in tlens:
            if expected is not None and got != expected:
                report.problem("insert_size", "%s: %d, 5' ends give %d" % (where, got, expected))
        a, b = recs
        if not a.is_unmapped and not b.is_unmapped and a.reference_id == b.reference_id and \
                a.is_reverse != b.is_reverse:
            fwd, rev = (a, b) if not a.is_reverse else (b, a)
            if five_prime(fwd) < five_prime(rev):
                fr += 1
                for rec in recs:
                    key = (rec.query_name, rec.is_read1)
                    if fixmate.get(key) != rec.template_length:
                        report.problem("fixmate", "%s/%d: %d, samtools fixmate %s" % (
                            name, 1 if rec.is_read1 else 2, rec.template_length, fixmate.get(key)))
    report.values.update(pairs=checked, fr_pairs=fr, equal_five_prime_ends=ties)
    report.show()


def cmd_nm(ref_path, out_path):
    report = Report()
    ours = subprocess.run(["samtools", "view", out_path], check=True, capture_output=True, text=True).stdout
    calmd = subprocess.run(["samtools", "calmd", out_path, ref_path], check=True, capture_output=True,
                           text=True).stdout
    ours, calmd = ours.splitlines(), [l for l in calmd.splitlines() if not l.startswith("@")]
    if len(ours) != len(calmd):
        report.problem("records", "%d records, calmd wrote %d" % (len(ours), len(calmd)))
    checked = 0
    for mine, theirs in zip(ours, calmd):
        nm = [f for f in mine.split("\t")[11:] if f.startswith("NM:")]
        if not nm:
            continue
        checked += 1
        want = [f for f in theirs.split("\t")[11:] if f.startswith("NM:")]
        if nm != want:
            f = mine.split("\t")
            report.problem("nm", "%s %s:%s %s: %s, calmd %s" % (f[0], f[2], f[3], f[5], nm[0],
                                                               want[0] if want else "none"))
    report.values.update(records_with_nm=checked)
    report.show()


def main():
    commands = {"indels": (cmd_indels, 4), "records": (cmd_records, 2), "mates": (cmd_mates, 1),
                "nm": (cmd_nm, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != commands[sys.argv[1]][1] + 2:
        sys.exit(__doc__)
    pysam.set_verbosity(0)
    fn, _ = commands[sys.argv[1]]
    fn(*sys.argv[2:])


if __name__ == "__main__":
    main()
