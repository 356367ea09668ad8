#!/usr/bin/env python3
"""The simulated tumour/normal data set the somatic callers are tested and
benchmarked on. Seeded: the same seed and size give the same reads and
variants. Under ctest the fixture test somatic_data makes it once per run in
<build>/tests/support/somatic/data (PLX_SOMATIC_DATA in CMake); a test
reading it sets FIXTURES_REQUIRED SomaticData.

    make_somatic_data.py OUT [--bench] [--genome random|repeats] [--seed N]
                         [--windows K] [--tumor-depth X] [--normal-depth Y]
                         [--threads N] [--if-missing]

The reference is 2 Mb of repeat-rich random sequence (chr1 800 kb, chr2
700 kb, chr3 500 kb; the assembly probe's contig model, without segmental
duplications so that every read places uniquely), and chr4 and chr5 of the
structural variants (below). A diploid germline genome carries SNVs and
indels of 1 to 8 bases (heterozygous and homozygous) over chr1 to chr3; the normal and the tumour share it. Reads cover only K windows of
3 kb spread over the genome (default 120: 360 kb): a caller needs depth more
than span to see allele fractions of 5 and 10%, and 80x tumour over all 2 Mb
would be half a million read pairs for the tumour alone. The middle 2 kb of
each window (its core, listed in regions.bed) is evenly covered and holds
the somatic variants: two SNVs or indels of 1 to 6 bases per window, at
least 300 bases apart and 30 from any germline variant, both on one germline
haplotype of the tumour at one allele fraction f of 0.05, 0.10, 0.20, 0.35
or 0.50 (a fifth of the windows each). The tumour's reads of a window are a
mixture: X*f from that haplotype with the somatic variants, X*(1/2 - f) from
it without them and X/2 from the other haplotype, so that the somatic allele
is on a fraction f of the tumour reads there (binomially). The normal has
Y/2 from each germline haplotype. Reads are dwgsim pairs (2x150, fragments
of 400, error rate 0.001), aligned with bwa mem under read groups SM=T and
SM=N. X and Y are the depths of the cores (the flanks get less) and
default to 80 and 40 (83,200 and 41,600 read pairs, and 13,826 and 8,615 of
the structural variants below); --bench sets 100 and 50 over 400 windows
(548,046 pairs in all). X must be a multiple of 20 and Y
even, so that every part has a whole depth.

With --genome repeats the genome is repeat-rich the way bench/germline's
simulate.py makes it, read all over rather than in windows, the bench a
caller cannot be tuned to: 1.2 Mb (chr1 600 kb, chr2 400 kb, chr3 200 kb)
of the probe's contig model with interspersed repeat families (short, long
and transposon-like; 1 to 20% diverged) and segmental duplications (1 to
5 kb, 0.5 to 3% diverged), so that some reads place ambiguously or
wrongly. Windows of 3 kb tile it from 1 kb after each contig's start; each
gets its two somatic variants, haplotype and fraction as above. The normal
reads both germline haplotypes at Y/2; the tumour reads each haplotype at
X/2 as five nested clones of depth X*0.05, X*0.05, X*0.10, X*0.15 and
X*0.15, the k-th carrying the haplotype's somatic variants of the k-th
fraction or above, so that a variant of fraction f is on a share f of the
tumour's reads. X and Y default to 80 and 40 with or without --bench;
--windows does not apply. Its reads have 0.5% sequencing errors (the base
qualities say so, about Q23), nearer real runs than the 0.1% (Q30) of the
random genome; --error-rate sets another rate for either genome.

OUT receives:
  ref.fa (+ .fai and the bwa index)
  tumor.bam, normal.bam (+ .bai): sorted, read groups ID:T SM:T and ID:N SM:N
  germline.vcf.gz: every germline variant, phased GT for samples N and T
  somatic.vcf.gz: the somatic variants, sites only, INFO AF (the planted
      fraction) and SOMATIC
  dbsnp.vcf.gz: a random half of the germline sites, sites only, IDs rs1...
  pon.vcf.gz: a panel of normals, sites only with INFO AC: six somatic SNVs
      (two each of fractions 0.20, 0.35 and 0.50) and ten other window sites
      with a random ALT
  regions.bed: the window cores
  summary.json: read pairs per BAM, depths, windows and variant counts
  sv_truth.tsv: the breakpoints of the structural variants (below): contig,
      1-based position of the breakpoint, side (L: the aligned bases start
      there, R: the clipped bases start there), kind, 1 somatic / 0 germline
Every VCF is left-aligned (bcftools norm), bgzipped and tabix-indexed.

Structural variants lie on two contigs of their own, chr4 and chr5 (random
sequence of 40 to 60 kb, made with the events by a generator of their
own), so that the small variants and their reads are the same with or
without them: tumour-only five deletions of 1 to 10 kb, two tandem
duplications and two inversions of 1 to 3 kb, a translocation joining chr4
to chr5 and three insertions of 500 to 700 bases (longer than a fragment:
a pair with one mate inside the insertion leaves that mate unmapped), each
on half of the tumour's reads; two germline deletions of 1 to 3 kb on half
of the reads of both samples. Their reads are aligned apart and merged into the BAMs.
score_somatic.py scores a caller's VCF against these files. Made in a fresh
directory that replaces OUT at the end, under a lock on OUT.lock; with
--if-missing an existing OUT is kept. A missing tool exits with status 77,
or 1 when CI=true.
"""
import argparse
import bisect
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "algo", "assemblyprobe"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "bench", "germline"))
import simulate_probe_data as probe  # noqa: E402
import simulate as germline_sim  # noqa: E402

# The genomes (--genome): "random", read in windows, and "repeats", read
# all over.
GENOMES = {
    "random": (("chr1", 800000), ("chr2", 700000), ("chr3", 500000)),
    "repeats": (("chr1", 600000), ("chr2", 400000), ("chr3", 200000)),
}
CONTIG_EDGE = 1000  # no window of the repeat-rich genome this close to a contig end
# Sequencing errors per base by genome: the probe's rate, and one nearer
# that of real runs.
ERROR_RATES = {"random": probe.ERROR_RATE, "repeats": 0.005}
BANDS = (0.05, 0.10, 0.20, 0.35, 0.50)
WINDOW, MARGIN = 3000, 500  # somatic variants only in [MARGIN, WINDOW - MARGIN)
SOMATIC_PER_WINDOW = 2
SOMATIC_GAP = 300  # between somatic variants
GERMLINE_GAP = 30  # between a somatic and a germline variant
PON_SOMATIC = {0.20: 2, 0.35: 2, 0.50: 2}
PON_DECOYS = 10
TOOLS = ("dwgsim", "bwa", "samtools", "bcftools", "bgzip", "tabix")


def draw_indel(rng, ref, pos, max_len):
    n = rng.randint(1, max_len)
    if rng.random() < 0.5:
        return ref[pos], ref[pos] + probe.random_bases(rng, n)
    return ref[pos:pos + n + 1], ref[pos]


def draw_allele(rng, ref, pos, snv_share, max_indel):
    if rng.random() < snv_share:
        return ref[pos], rng.choice([b for b in "ACGT" if b != ref[pos]])
    return draw_indel(rng, ref, pos, max_indel)


def span(ref, pos, ref_allele, alt_allele):
    """[start, end) of the variant with an indel shifted as far left as it
    goes."""
    start = pos
    if len(ref_allele) != len(alt_allele):
        start = probe.leftmost_anchor(ref, pos, ref_allele, alt_allele)
    return start, pos + len(ref_allele)


def place_windows(rng, contigs, count):
    """{contig: [window starts]}, spread evenly with some jitter."""
    total = sum(length for _, length in contigs)
    windows = {}
    for name, length in contigs:
        k = max(1, round(count * length / total))
        stride = length // k
        windows[name] = [i * stride + rng.randrange(0, stride - WINDOW) for i in range(k)]
    return windows


def tile_windows(contigs):
    """{contig: [window starts]}, one window after another from CONTIG_EDGE
    to CONTIG_EDGE before the contig's end."""
    return {name: list(range(CONTIG_EDGE, length - CONTIG_EDGE - WINDOW + 1, WINDOW))
            for name, length in contigs}


def plant_germline(rng, seqs, contigs, windows):
    """(contig, pos, REF, ALT, (gt1, gt2)), none crossing a window edge."""
    variants = []
    for name, length in contigs:
        ref = seqs[name]
        edges = sorted(e for w in windows[name] for e in (w, w + WINDOW))
        last_end, pos = 1000, 1000
        while True:
            pos += rng.randint(150, 1200)
            if pos + 20 > length - 1000:
                break
            ref_allele, alt_allele = draw_allele(rng, ref, pos, 0.75, 8)
            if "N" in ref_allele + alt_allele:
                continue
            start, end = span(ref, pos, ref_allele, alt_allele)
            i = bisect.bisect_right(edges, start)
            if start < last_end + 20 or (i < len(edges) and edges[i] <= end):
                continue
            gt = rng.choice(((1, 1), (0, 1), (1, 0), (0, 1), (1, 0)))
            variants.append((name, pos, ref_allele, alt_allele, gt))
            last_end = end
    return variants


def plant_somatic(rng, seqs, contigs, windows, germline):
    """Per window: (contig, start, haplotype, band, [(pos, REF, ALT)])."""
    spans = {}
    for name, pos, ref_allele, alt_allele, _ in germline:
        spans.setdefault(name, []).append(span(seqs[name], pos, ref_allele, alt_allele))
    all_windows = [(name, w) for name, _ in contigs for w in windows[name]]
    bands = [BANDS[i % len(BANDS)] for i in range(len(all_windows))]
    rng.shuffle(bands)
    planted = []
    for (name, w), band in zip(all_windows, bands):
        ref = seqs[name]
        near = [s for s in spans.get(name, ()) if s[1] > w and s[0] < w + WINDOW]
        lo, hi = w + MARGIN, w + WINDOW - MARGIN
        taken = []
        for _attempt in range(1000):
            if len(taken) == SOMATIC_PER_WINDOW:
                break
            pos = rng.randrange(lo, hi - 10)
            ref_allele, alt_allele = draw_allele(rng, ref, pos, 0.8, 6)
            start, end = span(ref, pos, ref_allele, alt_allele)
            if start < lo or "N" in ref_allele + alt_allele:
                continue
            if any(start < b + GERMLINE_GAP and a < end + GERMLINE_GAP for a, b in near):
                continue
            if any(start < b + SOMATIC_GAP and a < end + SOMATIC_GAP
                   for a, b in (span(ref, *t) for t in taken)):
                continue
            taken.append((pos, ref_allele, alt_allele))
        if len(taken) < SOMATIC_PER_WINDOW:
            sys.exit("make_somatic_data: no room for somatic variants in %s:%d" % (name, w))
        planted.append((name, w, rng.randrange(2), band, sorted(taken)))
    return planted


def apply_changes(ref, start, end, changes):
    """[start, end) of ref with the (pos, REF, ALT) changes applied (sorted,
    disjoint, inside it)."""
    parts, at = [], start
    for pos, ref_allele, alt_allele in changes:
        parts.append(ref[at:pos])
        parts.append(alt_allele)
        at = pos + len(ref_allele)
    parts.append(ref[at:end])
    return "".join(parts)


def window_sequence(ref, w, changes):
    """The window [w, w + WINDOW) of ref with the changes applied."""
    return apply_changes(ref, w, w + WINDOW, changes)


def write_sources(work, seqs, germline, planted):
    """The FASTA files reads are drawn from: {key: (path, fold coverage as
    a fraction of the sample's depth, bases a fragment may start in)} for
    the normal ("N") and the tumour ("T") parts: each window apart."""
    by_window = {}
    for name, pos, ref_allele, alt_allele, gt in germline:
        by_window.setdefault(name, []).append((pos, ref_allele, alt_allele, gt))
    records = {}

    def add(key, share, record):
        records.setdefault(key, (share, []))[1].append(record)

    for name, w, hap, band, somatic in planted:
        ref = seqs[name]
        vs = [v for v in by_window.get(name, ()) if w <= v[0] < w + WINDOW]
        haps = [[(p, r, a) for p, r, a, gt in vs if gt[h]] for h in (0, 1)]
        seq = [window_sequence(ref, w, haps[h]) for h in (0, 1)]
        mutated = window_sequence(ref, w, sorted(haps[hap] + somatic))
        label = "%s_%d" % (name, w)
        for h in (0, 1):
            add("N_h%d" % h, 0.5, (label, seq[h]))
        add("T_other", 0.5, (label, seq[1 - hap]))
        add("T_mut%02d" % round(band * 100), band, (label, mutated))
        if band < 0.5:
            add("T_wt%02d" % round(band * 100), 0.5 - band, (label, seq[hap]))
    sources = {}
    for key, (share, recs) in sorted(records.items()):
        path = os.path.join(work, "src_%s.fa" % key)
        probe.write_fasta(path, recs)
        sources[key] = (path, share, len(recs) * (WINDOW - probe.FRAGMENT))
    return sources


def write_clone_sources(work, seqs, contigs, germline, planted):
    """The sources of a genome read all over, as write_sources gives them,
    each a whole genome: the normal's two haplotypes, and the tumour's as
    nested clones. Clone k of a haplotype holds the share BANDS[k] -
    BANDS[k - 1] of the depth and carries the somatic variants planted on
    that haplotype whose fraction is BANDS[k] or more, so that a variant of
    fraction f is on the clones whose shares add up to f."""
    changes = {(name, h): [] for name, _ in contigs for h in (0, 1)}
    for name, pos, ref_allele, alt_allele, gt in germline:
        for h in (0, 1):
            if gt[h]:
                changes[name, h].append((pos, ref_allele, alt_allele, None))
    for name, _, hap, band, somatic in planted:
        changes[name, hap] += [(pos, r, a, band) for pos, r, a in somatic]
    bases = sum(length - probe.FRAGMENT for _, length in contigs)
    parts = [("N_h%d" % h, h, 0.5, None) for h in (0, 1)]
    parts += [("T_h%d_%02d" % (h, round(b * 100)), h, b - (BANDS[k - 1] if k else 0.0), b)
              for h in (0, 1) for k, b in enumerate(BANDS)]
    sources = {}
    for key, h, share, floor in parts:
        records = []
        for name, length in contigs:
            kept = sorted((pos, r, a) for pos, r, a, band in changes[name, h]
                          if band is None or (floor is not None and band >= floor))
            records.append((name, apply_changes(seqs[name], 0, length, kept)))
        path = os.path.join(work, "src_%s.fa" % key)
        probe.write_fasta(path, records)
        sources[key] = (path, share, bases)
    return sources


def simulate(work, sources, sample, depth, seed, error_rate):
    """dwgsim pairs of every source of the sample at its share of depth
    where fragments may start (in the windows' cores when read in windows:
    fragments start anywhere but in the last FRAGMENT bases of a window, so
    the flanks see less); returns the FASTQ pairs and the number of read
    pairs."""
    fastqs, total = [], 0
    for i, (key, (path, share, bases)) in enumerate(sorted(sources.items())):
        if not key.startswith(sample + "_"):
            continue
        pairs = round(depth * share) * bases // (2 * probe.READ_LENGTH)
        fastqs.append(probe.simulate_reads(work, path, key, 0, seed + i, pairs, error_rate))
        total += pairs
    return fastqs, total


def align(work, ref_fa, fastqs, sample, threads):
    """bwa mem of the FASTQ pairs under read group sample into
    work/<name>.bam, sorted and indexed."""
    name = {"T": "tumor", "N": "normal"}[sample]
    out = os.path.join(work, name + ".bam")
    reads = ["<(cat %s)" % " ".join(shlex.quote(f[i]) for f in fastqs) for i in (0, 1)]
    # A fixed batch size (-K) keeps bwa's output independent of its threads.
    command = ("bwa mem -t %d -K 10000000 -R '@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA' %s %s %s"
               " 2>/dev/null | samtools sort -@ %d -o %s - 2>/dev/null"
               % (threads, sample, sample, shlex.quote(ref_fa), reads[0], reads[1],
                  max(0, threads - 1), shlex.quote(out)))
    probe.run(["bash", "-o", "pipefail", "-c", command])
    probe.run(["samtools", "index", out])


def contig_header(vcf, contigs):
    vcf.write("##fileformat=VCFv4.2\n")
    for name, length in contigs:
        vcf.write("##contig=<ID=%s,length=%d>\n" % (name, length))


def finish_vcf(work, ref_fa, plain, name):
    """Left-aligns plain into name.vcf.gz and indexes it."""
    out = os.path.join(work, name + ".vcf.gz")
    probe.run(["bash", "-o", "pipefail", "-c",
               "bcftools norm --no-version -f %s %s 2>/dev/null | bcftools sort -Oz -o %s - "
               "2>/dev/null" % (shlex.quote(ref_fa), shlex.quote(plain), shlex.quote(out))])
    probe.run(["tabix", "-f", "-p", "vcf", out])
    os.remove(plain)


def write_vcfs(work, ref_fa, rng, seqs, contigs, germline, planted):
    path = os.path.join(work, "germline.vcf")
    with open(path, "w") as vcf:
        contig_header(vcf, contigs)
        vcf.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n")
        for name, pos, ref_allele, alt_allele, gt in germline:
            vcf.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d|%d\t%d|%d\n"
                      % ((name, pos + 1, ref_allele, alt_allele) + gt + gt))
    finish_vcf(work, ref_fa, path, "germline")

    path = os.path.join(work, "dbsnp.vcf")
    with open(path, "w") as vcf:
        contig_header(vcf, contigs)
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for i, (name, pos, ref_allele, alt_allele, _) in enumerate(germline):
            if rng.random() < 0.5:
                vcf.write("%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n"
                          % (name, pos + 1, i + 1, ref_allele, alt_allele))
    finish_vcf(work, ref_fa, path, "dbsnp")

    somatic = sorted(((name, pos, r, a, band) for name, _, _, band, changes in planted
                      for pos, r, a in changes),
                     key=lambda v: ([c for c, _ in contigs].index(v[0]), v[1]))
    path = os.path.join(work, "somatic.vcf")
    with open(path, "w") as vcf:
        contig_header(vcf, contigs)
        vcf.write('##INFO=<ID=AF,Number=A,Type=Float,'
                  'Description="Fraction of the tumour reads carrying the allele">\n')
        vcf.write('##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic variant">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, pos, ref_allele, alt_allele, band in somatic:
            vcf.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.2f;SOMATIC\n"
                      % (name, pos + 1, ref_allele, alt_allele, band))
    finish_vcf(work, ref_fa, path, "somatic")

    # The panel: a few somatic SNVs that a caller would call, and other
    # sites of the windows' cores away from every variant.
    panel = []
    for band, n in sorted(PON_SOMATIC.items()):
        snvs = [v for v in somatic if v[4] == band and len(v[2]) == len(v[3]) == 1]
        panel += [v[:4] for v in rng.sample(snvs, min(n, len(snvs)))]
    taken = {(v[0], v[1]) for v in somatic} | {(v[0], v[1]) for v in germline}
    while len(panel) < sum(PON_SOMATIC.values()) + PON_DECOYS:
        name, w, _, _, _ = rng.choice(planted)
        pos = rng.randrange(w + MARGIN, w + WINDOW - MARGIN)
        if any(c == name and abs(p - pos) < GERMLINE_GAP for c, p in taken):
            continue
        base = seqs[name][pos]
        panel.append((name, pos, base, rng.choice([b for b in "ACGT" if b != base])))
        taken.add((name, pos))
    path = os.path.join(work, "pon.vcf")
    with open(path, "w") as vcf:
        contig_header(vcf, contigs)
        vcf.write('##INFO=<ID=AC,Number=A,Type=Integer,'
                  'Description="Normal samples carrying the allele">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, pos, ref_allele, alt_allele in panel:
            vcf.write("%s\t%d\t.\t%s\t%s\t.\t.\tAC=%d\n"
                      % (name, pos + 1, ref_allele, alt_allele, rng.randint(2, 5)))
    finish_vcf(work, ref_fa, path, "pon")
    return somatic, panel


SV_SEED = 7  # the structural variants' own generator: seed + SV_SEED
SV_CONTIGS = ("chr4", "chr5")  # random sequence that only they use
SV_FLANK = 800  # reference bases either side of an event that reads cover
SV_GAP = 1000  # between the regions of two events
# (kind, somatic, size range); the translocation joins chr4 to chr5.
SV_EVENTS = ([("DEL", 1, (1000, 10000))] * 5 + [("DUP", 1, (1000, 3000))] * 2
             + [("INV", 1, (1000, 3000))] * 2 + [("TRA", 1, (0, 0))]
             + [("INS", 1, (500, 700))] * 3 + [("DEL", 0, (1000, 3000))] * 2)


def make_sv_genome(rng):
    """({contig: bases} of the SV contigs, [(kind, somatic, contig, start,
    end, extra)]): each event's reference span [start, end) (start only for
    INS and TRA) and, for INS, the inserted bases, for TRA, (contig,
    position) of the joined sequence. Events are laid out one after another,
    alternating between the contigs."""
    cursor = {name: 2000 for name in SV_CONTIGS}
    events = []
    for k, (kind, somatic, (lo, hi)) in enumerate(SV_EVENTS):
        size = rng.randint(lo, hi)
        if kind == "TRA":
            a, b = (cursor[n] + SV_FLANK for n in SV_CONTIGS)
            for n in SV_CONTIGS:
                cursor[n] += 2 * SV_FLANK + SV_GAP
            events.append((kind, somatic, SV_CONTIGS[0], a, a, (SV_CONTIGS[1], b)))
            continue
        name = SV_CONTIGS[k % 2]
        start = cursor[name] + SV_FLANK
        cursor[name] = start + size + SV_FLANK + SV_GAP
        extra = probe.random_bases(rng, size) if kind == "INS" else None
        events.append((kind, somatic, name, start, start if kind == "INS" else start + size, extra))
    seqs = {name: probe.random_bases(rng, cursor[name] + 2000) for name in SV_CONTIGS}
    return seqs, events


def revcomp(seq):
    return seq[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def sv_sequences(seqs, event):
    """(reference records, mutated records, breakpoints) of one event;
    records are (label, bases), breakpoints (contig, 0-based position, side)."""
    kind, _, name, s, e, extra = event
    ref = seqs[name]
    a, b = s - SV_FLANK, e + SV_FLANK
    label = "sv_%s_%d" % (name, s)
    wt = [(label, ref[a:b])]
    if kind == "DEL":
        return wt, [(label, ref[a:s] + ref[e:b])], [(name, s, "R"), (name, e, "L")]
    if kind == "DUP":
        return wt, [(label, ref[a:e] + ref[s:b])], [(name, e, "R"), (name, s, "L")]
    if kind == "INV":
        return (wt, [(label, ref[a:s] + revcomp(ref[s:e]) + ref[e:b])],
                [(name, s, "R"), (name, e, "R"), (name, s, "L"), (name, e, "L")])
    if kind == "INS":
        return wt, [(label, ref[a:s] + extra + ref[s:b])], [(name, s, "R"), (name, s, "L")]
    other, t = extra
    wt.append(("sv_%s_%d" % (other, t), seqs[other][t - SV_FLANK:t + SV_FLANK]))
    return (wt, [(label, ref[a:s] + seqs[other][t:t + SV_FLANK])],
            [(name, s, "R"), (other, t, "L")])


def add_svs(args, work, ref_fa, seqs, contigs, events, threads):
    """Writes sv_truth.tsv and merges the reads of the structural variants
    into tumor.bam and normal.bam; read pairs added per sample."""
    # Per sample: (records, share of the depth).
    parts = {"T": [[], []], "N": [[], []]}
    truth = []
    for event in events:
        wt, mutated, breakpoints = sv_sequences(seqs, event)
        somatic = event[1]
        parts["T"][0] += wt
        parts["T"][1] += mutated
        parts["N"][0] += wt
        parts["N"][1] += wt if somatic else mutated
        truth += [(c, p + 1, side, event[0], somatic) for c, p, side in breakpoints]
    order = [n for n, _ in contigs] + list(SV_CONTIGS)
    with open(os.path.join(work, "sv_truth.tsv"), "w") as f:
        f.write("#contig\tpos\tside\tkind\tsomatic\n")
        for c, p, side, kind, somatic in sorted(truth, key=lambda t: (order.index(t[0]), t[1], t[2])):
            f.write("%s\t%d\t%s\t%s\t%d\n" % (c, p, side, kind, somatic))
    added = {}
    for sample, depth, seed in (("T", args.tumor_depth, args.seed + 300),
                                ("N", args.normal_depth, args.seed + 400)):
        fastqs, total = [], 0
        for i, records in enumerate(parts[sample]):
            key = "SV_%s_%d" % (sample, i)
            path = os.path.join(work, "src_%s.fa" % key)
            probe.write_fasta(path, records)
            bases = sum(len(r[1]) for r in records)
            pairs = max(1, depth * bases // (4 * probe.READ_LENGTH))
            fastqs.append(probe.simulate_reads(work, path, key, 0, seed + i, pairs,
                                               args.error_rate))
            total += pairs
        name = {"T": "tumor", "N": "normal"}[sample]
        main_bam = os.path.join(work, name + ".bam")
        os.rename(main_bam, os.path.join(work, "small_" + name + ".bam"))
        os.remove(main_bam + ".bai")
        align(work, ref_fa, fastqs, sample, threads)
        os.rename(main_bam, os.path.join(work, "sv_" + name + ".bam"))
        probe.run(["samtools", "merge", "-f", "-c", "-p", "-o", main_bam,
                   os.path.join(work, "small_" + name + ".bam"),
                   os.path.join(work, "sv_" + name + ".bam")],
                  stderr=subprocess.DEVNULL)
        probe.run(["samtools", "index", main_bam])
        for prefix in ("small_", "sv_"):
            for suffix in ("", ".bai"):
                path = os.path.join(work, prefix + name + ".bam" + suffix)
                if os.path.exists(path):
                    os.remove(path)
        added[sample] = total
    return added


def generate(args, out, parent):
    work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
    try:
        rng = random.Random(args.seed)
        contigs = GENOMES[args.genome]
        if args.genome == "repeats":
            seqs = germline_sim.make_reference(rng, contigs, families=True)
            windows = tile_windows(contigs)
        else:
            seqs = {name: probe.make_contig(rng, length) for name, length in contigs}
            windows = place_windows(rng, contigs, args.windows)
        germline = plant_germline(rng, seqs, contigs, windows)
        planted = plant_somatic(rng, seqs, contigs, windows, germline)
        ref_fa = os.path.join(work, "ref.fa")
        sv_seqs, sv_events = make_sv_genome(random.Random(args.seed + SV_SEED))
        probe.write_fasta(ref_fa, [(name, seqs[name]) for name, _ in contigs]
                          + [(name, sv_seqs[name]) for name in SV_CONTIGS])
        probe.run(["samtools", "faidx", ref_fa])
        probe.run(["bwa", "index", ref_fa], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        somatic, panel = write_vcfs(work, ref_fa, rng, seqs, contigs, germline, planted)
        with open(os.path.join(work, "regions.bed"), "w") as bed:
            for name, w, _, _, _ in planted:
                bed.write("%s\t%d\t%d\n" % (name, w + MARGIN, w + WINDOW - MARGIN))

        if args.genome == "repeats":
            sources = write_clone_sources(work, seqs, contigs, germline, planted)
        else:
            sources = write_sources(work, seqs, germline, planted)
        pairs = {}
        for sample, depth, seed in (("T", args.tumor_depth, args.seed + 100),
                                    ("N", args.normal_depth, args.seed + 200)):
            fastqs, pairs[sample] = simulate(work, sources, sample, depth, seed, args.error_rate)
            align(work, ref_fa, fastqs, sample, args.threads)
        sv_pairs = add_svs(args, work, ref_fa, dict(seqs, **sv_seqs), contigs, sv_events,
                           args.threads)
        for sample in pairs:
            pairs[sample] += sv_pairs[sample]
        for name in os.listdir(work):
            if name.startswith(("src_", "T_", "N_", "SV_")):
                os.remove(os.path.join(work, name))
        with open(os.path.join(work, "summary.json"), "w") as f:
            json.dump({"seed": args.seed, "genome": args.genome, "windows": len(planted),
                       "window": WINDOW, "error_rate": args.error_rate,
                       "tumor_depth": args.tumor_depth, "normal_depth": args.normal_depth,
                       "tumor_pairs": pairs["T"], "normal_pairs": pairs["N"],
                       "germline": len(germline), "somatic": len(somatic),
                       "pon": len(panel), "bands": list(BANDS), "sv_events": len(sv_events)},
                      f, indent=1)
            f.write("\n")
        publish(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def publish(work, out):
    """Moves the finished data set into place, replacing an older one."""
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.rename(work, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--bench", action="store_true",
                        help="the bench size: 400 windows, 100x tumour, 50x normal")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--genome", choices=sorted(GENOMES), default="random",
                        help="random (read in windows, the default) or repeats (read all over)")
    parser.add_argument("--windows", type=int, help="read windows (default 120)")
    parser.add_argument("--tumor-depth", type=int, help="tumour fold coverage (default 80)")
    parser.add_argument("--normal-depth", type=int, help="normal fold coverage (default 40)")
    parser.add_argument("--error-rate", type=float,
                        help="sequencing errors per base (default 0.001, 0.005 for repeats)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    args = parser.parse_args()
    if args.genome == "repeats" and args.windows is not None:
        parser.error("--windows: the repeat-rich genome is read all over")
    defaults = (400, 100, 50) if args.bench and args.genome == "random" else (120, 80, 40)
    for key, value in zip(("windows", "tumor_depth", "normal_depth"), defaults):
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.error_rate is None:
        args.error_rate = ERROR_RATES[args.genome]
    if not 0 <= args.error_rate < 0.1:
        parser.error("--error-rate: %g: must be at least 0 and below 0.1" % args.error_rate)
    if args.genome == "random" and not 10 <= args.windows <= 500:
        parser.error("--windows: %d: must be between 10 and 500" % args.windows)
    if args.tumor_depth <= 0 or args.tumor_depth % 20:
        parser.error("--tumor-depth: %d: must be a positive multiple of 20" % args.tumor_depth)
    if args.normal_depth <= 0 or args.normal_depth % 2:
        parser.error("--normal-depth: %d: must be positive and even" % args.normal_depth)
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print("make_somatic_data: %s missing" % ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    probe.make_once(args, "make_somatic_data", generate)


if __name__ == "__main__":
    main()
