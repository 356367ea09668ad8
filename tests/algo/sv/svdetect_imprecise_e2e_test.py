#!/usr/bin/env python3
"""Imprecise DEL, DUP and INV calls of the SV detection run in synthetic mode
(syn_mode 1, sv_type DEL,DUP,INV) on the shared tumour/normal data set: TNsv
writes the evidence files, the detection run calls; every somatic deletion,
duplication and inversion of sv_truth.tsv needs a line of its type whose
ends lie within 20 bp of the event's and whose size lies inside
MinSVSize..MaxSVSize, but for one deletion at most: the checks join clipped
sequences exactly, and a group anchor may carry a read's sequencing error (on
this data set one does); every call lies within 20 bp of an event of its type;
bcftools parses the output and `bcftools norm -f ref.fa` accepts every record,
also of the realigned output (REF is the reference base at POS). Coverage files written from `samtools depth -a`
(u32 little-endian per position) are read back through the tool over the
windows at the file's edges and handed to the run. The calls are tabled beside
delly's DEL/DUP/INV calls on the same BAMs (delly is an oracle shown, not a
pass condition).

With every type on (syn_mode 1, pairend_mode 0) the breakend pairing runs
after those checks: their lines stay, each translocation breakpoint gets a
BND line, and bcftools norm accepts the output.

The realignment runs Debian's bwa through tests/algo/sv/bwa_wrapper.sh,
found on PATH, with the reference, the scratch prefix and the output in a
directory whose name holds a blank and a ';': the FASTQ it was given holds
records named "%s_%s_%d" whose quality line is their bases; every call of
the run without realignment stays and hits add lines; the scratch prefix and
its .fq and .sam files are gone afterwards; a command exiting 1 fails the run
("Error in realigning: exit status 1"), which leaves no output and no file of
its own behind."""
import re
import gzip
import os
import shutil
import subprocess
import sys

CI = os.environ.get("CI") == "true"
MIN_SIZE, MAX_SIZE, SLACK = 150, 1000000, 20


def need(ok, what):
    if not ok:
        print("missing: %s" % what)
        sys.exit(1 if CI else 77)


def run(args, **kw):
    # The tool's arguments may hold shell text; nothing here goes through a shell.
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(args), r.stderr[-3000:]))
    return r


def events(data):
    """(kind, contig, start, end) of the somatic DEL/DUP/INV events, 1-based
    breakpoint positions from sv_truth.tsv."""
    by_kind = {}
    with open(os.path.join(data, "sv_truth.tsv")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            contig, pos, side, kind, somatic = line.split()
            if kind in ("DEL", "DUP", "INV") and somatic == "1":
                by_kind.setdefault((kind, contig), []).append((int(pos), side))
    out = []
    for (kind, contig), points in by_kind.items():
        if kind == "DEL":
            # R at each start, L at each end, in position order.
            rs = sorted(p for p, s in points if s == "R")
            ls = sorted(p for p, s in points if s == "L")
            out += [(kind, contig, a, b) for a, b in zip(rs, ls)]
        elif kind == "DUP":
            ls = sorted(p for p, s in points if s == "L")
            rs = sorted(p for p, s in points if s == "R")
            out += [(kind, contig, a, b) for a, b in zip(ls, rs)]
        else:
            ps = sorted(set(p for p, _ in points))
            out += [(kind, contig, ps[k], ps[k + 1]) for k in range(0, len(ps), 2)]
    return sorted(out, key=lambda e: (e[1], e[2]))


def calls(path):
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in cols[7].split(";"))
            if "SVTYPE" in info and "END" in info:
                out.append((info["SVTYPE"], cols[0], int(cols[1]), int(info["END"])))
    return out


def delly_calls(data, work):
    if not shutil.which("delly") or not shutil.which("bcftools"):
        return None
    bcf = os.path.join(work, "delly.bcf")
    r = subprocess.run(["delly", "call", "-g", os.path.join(data, "ref.fa"), "-o", bcf,
                        os.path.join(data, "tumor.bam"), os.path.join(data, "normal.bam")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    r = run(["bcftools", "query", "-f", "%INFO/SVTYPE\t%CHROM\t%POS\t%INFO/END\n", bcf])
    out = []
    for line in r.stdout.splitlines():
        kind, contig, pos, end = line.split("\t")
        if kind in ("DEL", "DUP", "INV") and end != ".":
            out.append((kind, contig, int(pos), int(end)))
    return out


def nearest(found, event):
    kind, contig, a, b = event
    best = None
    for c in found:
        if c[0] == kind and c[1] == contig:
            d = max(abs(c[2] - a), abs(c[3] - b))
            if best is None or d < best[0]:
                best = (d, c)
    return best


def write_coverage(data, work, contig):
    """Coverage files of both samples on contig; the depths, normal first."""
    import struct
    depths = []
    for sample, prefix in (("normal", "n"), ("tumor", "t")):
        r = run(["samtools", "depth", "-a", "-r", contig, os.path.join(data, sample + ".bam")])
        values = [int(line.split("\t")[2]) for line in r.stdout.splitlines()]
        with open(os.path.join(work, "%s_%s.bpu" % (prefix, contig)), "wb") as f:
            f.write(struct.pack("<%dI" % len(values), *values))
        depths.append(values)
    return depths


def check_coverage(tool, work, contig, depths):
    n = len(depths[0])
    prefixes = [os.path.join(work, "n"), os.path.join(work, "t")]
    for a, b in ((100, 200), (0, 50), (n - 50, n + 50), (n + 1, n + 100), (2000, 1900)):
        lo, hi = min(a, b), max(a, b)
        r = run([tool, "coverage", contig, str(a), str(b)] + prefixes)
        got = [float(v) for v in r.stdout.split()]
        want = [sum(d[max(lo, 1) - 1:min(hi, n + 1) - 1]) / (hi - lo) for d in depths]
        ratio = want[1] / want[0] if want[0] else -1.0
        for g, w in zip(got, want + [ratio]):
            if abs(g - w) > 1e-4 * max(1.0, abs(w)):
                sys.exit("coverage over [%d, %d): got %s, want %s" % (a, b, got, want + [ratio]))
    # No normal file: no ratio.
    r = run([tool, "coverage", "chr5", "100", "200", os.path.join(work, "missing"), prefixes[1]])
    if r.stdout.split()[-1] != "-1":
        sys.exit("a missing normal file gives ratio %s" % r.stdout.split()[-1])


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("#")]


def check_fusions(tool, data, work, evidence, ref, baseline):
    """With every type on (pairend_mode 0) the breakend pairing follows the
    imprecise checks: their lines stay, and each somatic translocation
    breakpoint of sv_truth.tsv gets a BND line within 10 bp."""
    out = os.path.join(work, "all.vcf.gz")
    run([tool] + evidence + [out, ref, "2", "syn_mode=1", "pairend_mode=0", "sv_type=ALL"])
    run(["bcftools", "norm", "-f", ref, "-o", os.devnull, out])
    lines = data_lines(out)
    missing = [l for l in baseline if l not in lines]
    if missing:
        sys.exit("with FUS on, imprecise calls lost: %s" % missing)
    bnd = [l.split("\t") for l in lines if "SVTYPE=BND" in l]
    with open(os.path.join(data, "sv_truth.tsv")) as f:
        fusions = [l.split()[:2] for l in f if not l.startswith("#") and l.split()[3] == "TRA"]
    for contig, pos in fusions:
        if not any(b[0] == contig and abs(int(b[1]) - int(pos)) <= 10 for b in bnd):
            sys.exit("no BND line near the translocation breakpoint %s:%s: %s" % (contig, pos, bnd))
    print("synthetic mode with FUS: %d lines, %d BND" % (len(lines), len(bnd)))


def check_realign(tool, data, work, evidence, baseline):
    need(shutil.which("bwa"), "bwa")
    odd = os.path.join(work, "tmp dir;x")
    os.makedirs(odd)
    ref = os.path.join(odd, "ref.fa")
    shutil.copy(os.path.join(data, "ref.fa"), ref)
    shutil.copy(os.path.join(data, "ref.fa.fai"), ref + ".fai")
    run(["bwa", "index", ref])
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(__file__)) + os.pathsep + env["PATH"]
    env["SV_WRAPPER_COPY"] = os.path.join(work, "given.fq")
    for command, name in (("false", "failed"), ("bwa_wrapper.sh", "realigned")):
        scratch = os.path.join(odd, name)
        open(scratch, "w").close()
        out = os.path.join(odd, name + ".vcf.gz")
        args = [tool] + evidence + [out, ref, "2", "syn_mode=1", "sv_type=DEL,DUP,INV",
                                    "map_cmd=" + command, "scratch=" + scratch]
        if command == "false":
            # The realigned calls were asked for: without them the run fails
            # and leaves no output.
            r = subprocess.run(args, capture_output=True, text=True, env=env)
            if r.returncode == 0 or "Error in realigning: exit status 1" not in r.stderr:
                sys.exit("a failing command: exit %d, %s" % (r.returncode, r.stderr[-500:]))
        else:
            run(args, env=env)
        left = [p for p in (scratch, scratch + ".fq", scratch + ".sam", out + ".unsorted")
                if os.path.exists(p)]
        if command == "false":
            left += [p for p in (out, out + ".tbi") if os.path.exists(p)]
        if left:
            sys.exit("%s: left behind: %s" % (name, left))
        if command == "false":
            continue
        lines = data_lines(out)
        missing = [l for l in baseline if l not in lines]
        if missing:
            sys.exit("%s: calls without realignment lost: %s" % (name, missing))
        if len(lines) <= len(baseline):
            sys.exit("realignment added no line")
        run(["bcftools", "norm", "-f", ref, "-o", os.devnull, out])
        with open(env["SV_WRAPPER_COPY"]) as f:
            fq = f.read().splitlines()
        if not fq or len(fq) % 4:
            sys.exit("the aligner got %d FASTQ lines" % len(fq))
        for k in range(0, len(fq), 4):
            name_ok = re.match(r"^@((IS|DS|RS)_.+|(ID|DD)_[LR])_\d+$", fq[k])
            if not name_ok or fq[k + 2] != "+" or fq[k + 3] != fq[k + 1]:
                sys.exit("FASTQ record %s" % fq[k:k + 4])
        print("realignment: %d lines, %d without; %d FASTQ records" %
              (len(lines), len(baseline), len(fq) // 4))
        return calls(out)


def main():
    driver, tool, data, work = sys.argv[1:5]
    need(os.path.exists(os.path.join(data, "sv_truth.tsv")), "the somatic data set")
    need(shutil.which("bcftools"), "bcftools")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ref = os.path.join(data, "ref.fa")
    run([driver, "-t", "2", "-r", ref, "-i", os.path.join(data, "tumor.bam"),
         "-i", os.path.join(data, "normal.bam"), "--algo", "TNsv", "--tumor_sample", "T",
         "--normal_sample", "N", "--data_tmp_output", os.path.join(work, "d.vcf.gz"),
         "--mate_tmp_output", os.path.join(work, "m.vcf.gz"), os.path.join(work, "out")])
    need(shutil.which("samtools"), "samtools")
    check_coverage(tool, work, "chr4", write_coverage(data, work, "chr4"))
    out = os.path.join(work, "sv.vcf.gz")
    run([tool, os.path.join(work, "d.vcf.gz"), os.path.join(work, "m.vcf.gz"), out, ref, "2",
         "syn_mode=1", "sv_type=DEL,DUP,INV", "pileup=" + os.path.join(work, "n"),
         "pileup=" + os.path.join(work, "t")])
    run(["bcftools", "view", "-H", out])
    run(["bcftools", "norm", "-f", ref, "-o", os.devnull, out])
    ours = calls(out)
    for kind, contig, pos, end in ours:
        if not MIN_SIZE <= end - pos <= MAX_SIZE + 1:
            sys.exit("size outside the range: %s %s:%d-%d" % (kind, contig, pos, end))
    theirs = delly_calls(data, work)
    truth = events(data)
    print("%-4s %-5s %8s %8s | %-22s | %-22s" % ("kind", "chr", "start", "end", "ours (max dist)",
                                                "delly (max dist)"))
    missed = []
    for e in truth:
        mine = nearest(ours, e)
        other = nearest(theirs, e) if theirs is not None else None
        show = lambda m: "-" if m is None else "%d-%d (%d)" % (m[1][2], m[1][3], m[0])
        print("%-4s %-5s %8d %8d | %-22s | %-22s" % (e[0], e[1], e[2], e[3], show(mine),
                                                    show(other) if theirs is not None else "n/a"))
        if mine is None or mine[0] > SLACK:
            missed.append(e)
    print("%d calls, %d events" % (len(ours), len(truth)))
    if len(truth) < 9:
        sys.exit("sv_truth.tsv holds %d somatic DEL/DUP/INV events" % len(truth))
    if len(missed) > 1 or any(e[0] != "DEL" for e in missed):
        sys.exit("no call within %d bp of: %s" % (SLACK, missed))
    for c in ours:
        if not any(e[0] == c[0] and e[1] == c[1] and abs(e[2] - c[2]) <= SLACK
                   and abs(e[3] - c[3]) <= SLACK for e in truth):
            sys.exit("a call away from every event: %s" % (c,))
    evidence = [os.path.join(work, "d.vcf.gz"), os.path.join(work, "m.vcf.gz")]
    check_fusions(tool, data, work, evidence, ref, data_lines(out))
    realigned = check_realign(tool, data, work, evidence, data_lines(out))
    for e in missed:
        hit = nearest(realigned, e)
        print("after realignment %s: %s" % (e, "-" if hit is None else hit))


if __name__ == "__main__":
    main()
