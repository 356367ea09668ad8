#!/usr/bin/env python3
"""The simulated data set of the assembly probe: a repeat-rich reference,
variants planted on a diploid genome, and aligned reads. Seeded: the same
seed gives the same files.

    simulate_probe_data.py OUT [--seed N] [--depth X] [--high-depth-windows K]
                           [--if-missing]

OUT receives ref.fa (+ .fai and the bwa index), truth.vcf (planted
variants, phased genotypes), hap1.fa and hap2.fa, and reads.bam (+ .bai):
dwgsim read pairs (2x150, low error, no mutations of its own) from each
haplotype at X-fold each (default 15), aligned with bwa mem under one read
group, sorted and indexed. With K > 0 the reads cover only K windows holding
two or more variants (and their flanks) at X-fold per haplotype: the
high-depth set; hd_windows.bed lists those windows.

The genome is tiled in 300-base windows from each contig's start; every
variant lies in the middle 150 bases of one window and stays at least 20
bases inside it when shifted left through a repeat, so that each window's
haplotypes hold their variants whole. The files appear at once: everything
is made in a fresh directory beside OUT that replaces OUT at the end, under a
lock on OUT.lock; with --if-missing an existing OUT is kept. A missing tool
exits with status 77 (the test's skip status), or 1 when CI=true.
"""
import argparse
import fcntl
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

WINDOW = 300
MIDDLE = (75, 225)  # the part of a window that takes variants
CONTIGS = (("chrA", 33000), ("chrB", 27000))
READ_LENGTH = 150
FRAGMENT, FRAGMENT_SD = 400, 40
ERROR_RATE = 0.001


# rng.choice("ACGT") takes the top 3 bits of one 32-bit draw and draws again
# when they are 4 or more. random_bases makes those draws in bulk: the same
# bases, with the generator left in the same state, many times faster.
_BASE_OF_TOP = bytes(b"ACGT"[b >> 5] if b < 0x80 else 0 for b in range(256))
_REDRAWN = bytes(range(0x80, 0x100))


def random_bases(rng, n):
    """n bases, as n calls of rng.choice("ACGT") would give them."""
    out = []
    while n > 0:
        # Never more draws than bases still needed, so none is wasted; in
        # slices, as one huge integer costs more than its words.
        count = min(n, 1 << 16)
        words = rng.getrandbits(32 * count).to_bytes(4 * count, "little")
        piece = words[3::4].translate(_BASE_OF_TOP, _REDRAWN)
        out.append(piece)
        n -= len(piece)
    return b"".join(out).decode()


def diverged(rng, seq, rate):
    """seq with a fraction rate of its bases substituted."""
    out = list(seq)
    for i in range(len(out)):
        if rng.random() < rate:
            out[i] = rng.choice([b for b in "ACGT" if b != out[i]])
    return "".join(out)


def make_contig(rng, length):
    """Random sequence interleaved with homopolymers, short tandem repeats
    and longer tandem repeats."""
    parts, size = [], 0
    while size < length:
        kind = rng.random()
        if kind < 0.55:
            piece = random_bases(rng, rng.randint(80, 500))
        elif kind < 0.70:
            piece = rng.choice("ACGT") * rng.randint(8, 25)
        elif kind < 0.88:
            unit = random_bases(rng, rng.randint(2, 6))
            piece = unit * (rng.randint(12, 60) // len(unit))
        else:
            unit = random_bases(rng, rng.randint(15, 60))
            piece = "".join(diverged(rng, unit, 0.03) for _ in range(rng.randint(2, 4)))
        parts.append(piece)
        size += len(piece)
    return "".join(parts)[:length]


def make_reference(rng):
    seqs = {name: make_contig(rng, length) for name, length in CONTIGS}
    # Segmental duplications: a stretch of one contig copied over another
    # place with a little divergence, so that reads still place uniquely.
    for _ in range(3):
        (src, src_len), (dst, dst_len) = rng.choice(CONTIGS), rng.choice(CONTIGS)
        n = rng.randint(1000, 2000)
        a, b = rng.randrange(0, src_len - n), rng.randrange(0, dst_len - n)
        if src == dst and abs(a - b) < n:
            continue
        copy = diverged(rng, seqs[src][a:a + n], 0.02)
        seqs[dst] = seqs[dst][:b] + copy + seqs[dst][b + n:]
    return seqs


def contig_order(name):
    return [c for c, _ in CONTIGS].index(name)


def leftmost_anchor(ref, pos, ref_allele, alt_allele):
    """The anchor position of an indel shifted as far left as it goes."""
    if len(ref_allele) > len(alt_allele):
        n = len(ref_allele) - 1
        while pos > 0 and ref[pos] == ref[pos + n]:
            pos -= 1
    else:
        ins = alt_allele[1:]
        while pos > 0 and ref[pos] == ins[-1]:
            ins = ref[pos] + ins[:-1]
            pos -= 1
    return pos


def indel_length(rng):
    r = rng.random()
    if r < 0.5:
        return rng.randint(1, 5)
    if r < 0.75:
        return rng.randint(6, 20)
    return rng.randint(21, 50)


def plant_variants(rng, seqs):
    """(contig, 0-based pos, REF, ALT, (gt1, gt2)) sorted by contig, pos."""
    variants = []
    for name, length in CONTIGS:
        ref = seqs[name]
        for w in range(0, length - WINDOW + 1, WINDOW):
            count = rng.choices((0, 1, 2, 3), weights=(30, 40, 22, 8))[0]
            taken = []  # ref spans in this window
            for _ in range(count):
                for _attempt in range(50):
                    kind = rng.random()
                    lo, hi = w + MIDDLE[0], w + MIDDLE[1]
                    if kind < 0.55:
                        pos = rng.randrange(lo, hi)
                        ref_allele = ref[pos]
                        alt_allele = rng.choice([b for b in "ACGT" if b != ref_allele])
                    elif kind < 0.77:
                        n = indel_length(rng)
                        pos = rng.randrange(lo, hi - 1)
                        if rng.random() < 0.3:
                            ins = ref[pos + 1:pos + 1 + n]  # a tandem duplication
                            if len(ins) < n:
                                continue
                        else:
                            ins = random_bases(rng, n)
                        ref_allele, alt_allele = ref[pos], ref[pos] + ins
                    else:
                        n = indel_length(rng)
                        if hi - lo < n + 2:
                            continue
                        pos = rng.randrange(lo, hi - n - 1)
                        ref_allele, alt_allele = ref[pos:pos + n + 1], ref[pos]
                    span = (pos, pos + len(ref_allele))
                    if any(span[0] < b + 10 and a < span[1] + 10 for a, b in taken):
                        continue
                    if len(ref_allele) != len(alt_allele) and \
                            leftmost_anchor(ref, pos, ref_allele, alt_allele) < w + 20:
                        continue
                    gt = rng.choice(((1, 1), (0, 1), (1, 0), (0, 1), (1, 0)))
                    taken.append(span)
                    variants.append((name, pos, ref_allele, alt_allele, gt))
                    break
    variants.sort(key=lambda v: (contig_order(v[0]), v[1]))
    return variants


def haplotype_sequences(seqs, variants, which):
    """The contigs of haplotype which (0 or 1) and, per contig, the list of
    (ref pos, shift) giving the haplotype position of later ref positions."""
    out, shifts = {}, {}
    for name, _ in CONTIGS:
        ref = seqs[name]
        parts, at, shift, marks = [], 0, 0, [(0, 0)]
        for contig, pos, ref_allele, alt_allele, gt in variants:
            if contig != name or not gt[which]:
                continue
            parts.append(ref[at:pos])
            parts.append(alt_allele)
            at = pos + len(ref_allele)
            shift += len(alt_allele) - len(ref_allele)
            marks.append((at, shift))
        parts.append(ref[at:])
        out[name], shifts[name] = "".join(parts), marks
    return out, shifts


def to_haplotype(marks, pos):
    shift = 0
    for at, s in marks:
        if at <= pos:
            shift = s
    return pos + shift


def write_fasta(path, records):
    with open(path, "w") as fa:
        for name, seq in records:
            fa.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")


def write_truth(path, variants):
    with open(path, "w") as vcf:
        vcf.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            vcf.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        vcf.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tprobe\n")
        for name, pos, ref_allele, alt_allele, gt in variants:
            vcf.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d|%d\n"
                      % (name, pos + 1, ref_allele, alt_allele, gt[0], gt[1]))


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def simulate_reads(work, fasta, prefix, depth, seed, pairs=None, error_rate=ERROR_RATE):
    """dwgsim pairs from fasta at depth-fold, or the given number of pairs,
    with the given error rate per base (the base qualities follow it);
    returns the two FASTQ paths."""
    if pairs is None:
        total = 0
        with open(fasta) as fa:
            for line in fa:
                if not line.startswith(">"):
                    total += len(line.strip())
        pairs = max(1, total * depth // (2 * READ_LENGTH))
    out = os.path.join(work, prefix)
    run(["dwgsim", "-z", str(seed), "-e", str(error_rate), "-E", str(error_rate),
         "-r", "0", "-R", "0", "-y", "0", "-n", "0", "-N", str(pairs),
         "-1", str(READ_LENGTH), "-2", str(READ_LENGTH), "-d", str(FRAGMENT),
         "-s", str(FRAGMENT_SD), "-o", "1", "-P", prefix, fasta, out],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out + ".bwa.read1.fastq.gz", out + ".bwa.read2.fastq.gz"


def align_reads(work, ref_fa, fastqs, threads, sample="probe"):
    """Indexes ref_fa and aligns the read pairs of both haplotypes (fastqs:
    two (read1, read2) pairs) with bwa mem into work/reads.bam, sorted and
    indexed, under one read group named sample."""
    run(["samtools", "faidx", ref_fa])
    run(["bwa", "index", ref_fa], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A fixed batch size (-K) keeps bwa's output independent of its threads.
    pairs = " ".join("<(cat %s %s)" % (shlex.quote(fastqs[0][i]), shlex.quote(fastqs[1][i]))
                     for i in (0, 1))
    bwa = subprocess.Popen(
        ["bash", "-c",
         "bwa mem -t %d -K 10000000 -R '@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA' %s %s"
         % (threads, sample, sample, shlex.quote(ref_fa), pairs)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run(["samtools", "sort", "-o", os.path.join(work, "reads.bam"), "-"],
        stdin=bwa.stdout, stderr=subprocess.DEVNULL)
    bwa.stdout.close()
    if bwa.wait() != 0:
        sys.exit("%s: bwa mem failed" % os.path.basename(sys.argv[0]))
    run(["samtools", "index", os.path.join(work, "reads.bam")])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--depth", type=int, default=15, help="fold coverage per haplotype")
    parser.add_argument("--high-depth-windows", type=int, default=0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    args = parser.parse_args()
    make_once(args, "simulate_probe_data", generate)


def make_once(args, program, generate):
    """Runs generate(args, out, parent) for args.out under a lock on
    OUT.lock, unless --if-missing finds OUT; exits 77 (1 when CI=true) when
    a tool is missing."""
    missing = [t for t in ("dwgsim", "bwa", "samtools") if not shutil.which(t)]
    if missing:
        print("%s: %s missing" % (program, ", ".join(missing)), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)

    out = os.path.abspath(args.out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    with open(out + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (args.if_missing and os.path.isdir(out)):
            generate(args, out, parent)


def generate(args, out, parent):
    work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
    try:
        rng = random.Random(args.seed)
        seqs = make_reference(rng)
        variants = plant_variants(rng, seqs)
        ref_fa = os.path.join(work, "ref.fa")
        write_fasta(ref_fa, [(name, seqs[name]) for name, _ in CONTIGS])
        write_truth(os.path.join(work, "truth.vcf"), variants)
        haps = [haplotype_sequences(seqs, variants, h) for h in (0, 1)]
        for h, (hap, _) in enumerate(haps):
            write_fasta(os.path.join(work, "hap%d.fa" % (h + 1)),
                        [(name, hap[name]) for name, _ in CONTIGS])

        sources = [os.path.join(work, "hap%d.fa" % (h + 1)) for h in (0, 1)]
        if args.high_depth_windows > 0:
            per_window = {}
            for name, pos, _, _, _ in variants:
                key = (name, pos // WINDOW * WINDOW)
                per_window[key] = per_window.get(key, 0) + 1
            # Windows far enough apart that their flanks do not overlap.
            chosen = []
            for (name, start), n in sorted(per_window.items(),
                                           key=lambda kv: (contig_order(kv[0][0]), kv[0][1])):
                if n >= 2 and len(chosen) < args.high_depth_windows and \
                        all(c != name or abs(s - start) >= WINDOW + 2 * FRAGMENT
                            for c, s in chosen):
                    chosen.append((name, start))
            with open(os.path.join(work, "hd_windows.bed"), "w") as bed:
                for name, start in chosen:
                    bed.write("%s\t%d\t%d\n" % (name, start, start + WINDOW))
            length = dict(CONTIGS)
            sources = []
            for h, (hap, marks) in enumerate(haps):
                records = []
                for name, start in chosen:
                    a = max(0, start - FRAGMENT)
                    b = min(length[name], start + WINDOW + FRAGMENT)
                    records.append(("%s_%d" % (name, start),
                                    hap[name][to_haplotype(marks[name], a):
                                              to_haplotype(marks[name], b)]))
                path = os.path.join(work, "hd_hap%d.fa" % (h + 1))
                write_fasta(path, records)
                sources.append(path)

        fastqs = [simulate_reads(work, src, "h%d" % (h + 1), args.depth, args.seed + h)
                  for h, src in enumerate(sources)]
        align_reads(work, ref_fa, fastqs, args.threads)
        for name in os.listdir(work):
            if name.startswith("h1.") or name.startswith("h2."):
                os.remove(os.path.join(work, name))

        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


if __name__ == "__main__":
    main()
