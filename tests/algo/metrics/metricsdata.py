#!/usr/bin/env python3
"""Seeded test data for the per-read metrics: a reference of three contigs
(about 1 Mb) made of stretches of 20% to 80% GC with runs of N (short runs
placed so that 100-base windows with exactly 4 and 5 N exist, and long
ones), and a coordinate-sorted, duplicate-marked, indexed BAM of wgsim pairs
(about 5x) aligned by bwa mem: two samples of three libraries each, one read
group per library with ID, SM, LB, PU and PL, each library with its own
insert size and read lengths (second reads shorter than the longest first
reads, so that the last second-of-pair cycles have no bases).

Beside wgsim's FR pairs every read group gets hand-made pairs: RF and
tandem pairs (several percent each, so that all three orientations are
reported), mates more than 100 kb apart and on other contigs, split reads
(supplementary, or secondary in the library aligned with -M), short
fragments at both ends of every contig, reads
starting with an adapter, unmapped pairs and pairs with one unmapped mate,
and injected duplicates. About 1% of the reads are flagged QC-failed
(0x200), some pairs on both reads and some on one.

    metricsdata.py OUTDIR [--seed S] [--threads T] [--if-missing] [--picard]

writes OUTDIR/ref.fa (+ .fai), OUTDIR/reads.bam (+ .bai),
OUTDIR/gc.bam (+ .bai): reads.bam without secondary, supplementary and
QC-failed records, and OUTDIR/gc_noends.bam: gc.bam without the reads whose
GC window starts in the last 100 bases of a contig. They are made in a sibling directory and renamed, under a
lock on OUTDIR.lock; --if-missing keeps an existing OUTDIR. --picard then
also runs the five Picard metrics tools once into OUTDIR/picard (kept when
present). Needs samtools, wgsim and bwa (and PicardCommandLine and R with
--picard): without them exits 77 (the tests' skip status), or 1 when
CI=true.
"""
import argparse
import fcntl
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
from array import array

CONTIGS = [("chr1", 460000), ("chr2", 340000), ("chr3", 200000)]
# (ID, SM, LB, PU, insert mean, insert sd, read 1 length, read 2 length)
READ_GROUPS = [
    ("rg1", "sampleA", "libA1", "FC1.1", 300, 30, 100, 95),
    ("rg2", "sampleA", "libA2", "FC1.2", 450, 60, 100, 90),
    ("rg3", "sampleA", "libA3", "FC2.1", 250, 25, 75, 75),
    ("rg4", "sampleB", "libB1", "FC2.2", 320, 35, 100, 95),
    ("rg5", "sampleB", "libB2", "FC3.1", 500, 70, 100, 90),
    ("rg6", "sampleB", "libB3", "FC3.2", 220, 20, 75, 75),
]
SECONDARY_GROUP = "rg4"  # aligned with bwa mem -M: split hits are secondary
PAIRS_PER_GROUP = 3800
ADAPTER = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCC"
COMPLEMENT = str.maketrans("ACGTN", "TGCAN")


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


def make_contig(rnd, length):
    """Stretches of 2-30 kb with a GC share of 20% to 80%, short runs of N
    (single runs of 1-10 bases, and pairs of runs 4+1 and 3+2 bases within
    100 bases of each other), and a few runs of 300-3000 N."""
    parts = []
    size = 0
    while size < length:
        n = min(rnd.randint(2000, 30000), length - size)
        gc = rnd.uniform(0.2, 0.8)
        w = [(1 - gc) / 2, gc / 2, gc / 2, (1 - gc) / 2]
        parts.append("".join(rnd.choices("ACGT", weights=w, k=n)))
        size += n
    seq = bytearray("".join(parts).encode())
    margin = 1000
    for _ in range(length // 20000):
        run = rnd.randint(1, 10)
        at = rnd.randrange(margin, length - margin)
        seq[at:at + run] = b"N" * run
    for a, b in ((4, 1), (3, 2), (4, 1), (2, 2)) * (length // 100000):
        at = rnd.randrange(margin, length - margin)
        gap = rnd.randint(5, 80)
        seq[at:at + a] = b"N" * a
        seq[at + a + gap:at + a + gap + b] = b"N" * b
    for _ in range(max(1, length // 200000)):
        run = rnd.randint(300, 3000)
        at = rnd.randrange(margin, length - margin - run)
        seq[at:at + run] = b"N" * run
    return seq.decode()


def gaussians(rnd, n):
    """The next n values of rnd.gauss(0, 1), rnd left as n calls leave it:
    the same uniform pairs and the same arithmetic, the 32-bit draws taken in
    one piece (reads' qualities take millions of them)."""
    out = []
    if n and rnd.gauss_next is not None:
        out.append(rnd.gauss_next)
        rnd.gauss_next = None
        n -= 1
    pairs = (n + 1) // 2
    if pairs:
        # random() of two 32-bit draws a, b: (a >> 5, b >> 6) as 53 bits.
        w = array("I", rnd.getrandbits(128 * pairs).to_bytes(16 * pairs, "little"))
        if sys.byteorder == "big":
            w.byteswap()
        x2pi = [((a >> 5) * 67108864.0 + (b >> 6)) * UNIT53 * math.tau for a, b in zip(w[0::4], w[1::4])]
        g2rad = [math.sqrt(-2.0 * math.log(1.0 - ((c >> 5) * 67108864.0 + (d >> 6)) * UNIT53))
                 for c, d in zip(w[2::4], w[3::4])]
        z = [0.0] * (2 * pairs)
        z[0::2] = [math.cos(x) * g for x, g in zip(x2pi, g2rad)]
        z[1::2] = [math.sin(x) * g for x, g in zip(x2pi, g2rad)]
        if n % 2:
            rnd.gauss_next = z.pop()
        out += z
    return out


UNIT53 = 1.0 / 9007199254740992.0
CYCLE_DROP = [i * 0.07 for i in range(1000)]
QUAL_ZERO = 1000  # far beyond any level + 5 * gauss
QUAL_CHAR = [chr(33 + min(41, max(2, q))) for q in range(-QUAL_ZERO, QUAL_ZERO)]


class Reads:
    """The FASTQ pairs of one read group: wgsim's pairs with new names and
    qualities, then the hand-made ones, then injected duplicates."""

    def __init__(self, rnd, ref, group):
        self.rnd = rnd
        self.ref = ref
        self.group = group
        self.pairs = []

    def qual(self, seq, second):
        """Qualities around a level drawn per read, falling along it: base i
        int(gauss(level - i * 0.07, 5)) within 2..41, N 2."""
        rnd = self.rnd
        level = rnd.gauss(33 if not second else 30, 4)
        if len(seq) > len(CYCLE_DROP):
            sys.exit(f"metricsdata.py: a read of {len(seq)} bases is longer than the quality model")
        if "N" not in seq:
            z = gaussians(rnd, len(seq))
            return "".join([QUAL_CHAR[QUAL_ZERO + int(level - o + v * 5)] for o, v in zip(CYCLE_DROP, z)])
        z = iter(gaussians(rnd, len(seq) - seq.count("N")))
        return "".join(["#" if base == "N" else QUAL_CHAR[QUAL_ZERO + int(level - o + next(z) * 5)]
                        for o, base in zip(CYCLE_DROP, seq)])

    def add(self, s1, s2):
        self.pairs.append((s1, s2))

    def piece(self, length, margin=500):
        """A contig index and a start for a stretch of length bases without N."""
        rnd = self.rnd
        while True:
            tid = rnd.randrange(len(CONTIGS))
            start = rnd.randrange(margin, CONTIGS[tid][1] - margin - length)
            if "N" not in self.ref[tid][start:start + length]:
                return tid, start

    def hand_made(self, count):
        rnd = self.rnd
        l1, l2 = self.group[6], self.group[7]
        mean, sd = self.group[4], self.group[5]
        for _ in range(count):
            u = rnd.random()
            insert = max(l1 + l2, int(rnd.gauss(mean, sd)))
            if u < 0.50:  # RF: both reads point away from each other
                tid, a = self.piece(insert)
                ref = self.ref[tid]
                self.add(revcomp(ref[a:a + l1]), ref[a + insert - l2:a + insert])
            elif u < 0.88:  # tandem: both on one strand
                tid, a = self.piece(insert)
                ref = self.ref[tid]
                strand = rnd.random() < 0.5
                s1, s2 = ref[a:a + l1], ref[a + insert - l2:a + insert]
                self.add(*((s1, s2) if strand else (revcomp(s1), revcomp(s2))))
            elif u < 0.91:  # mates 120-180 kb apart on one contig
                tid = 0
                insert = rnd.randint(120000, 180000)
                a = rnd.randrange(1000, CONTIGS[0][1] - insert - 1000)
                ref = self.ref[tid]
                if "N" in ref[a:a + l1] + ref[a + insert - l2:a + insert]:
                    continue
                self.add(ref[a:a + l1], revcomp(ref[a + insert - l2:a + insert]))
            elif u < 0.94:  # mates on two contigs
                t1, a = self.piece(l1)
                t2, b = self.piece(l2)
                self.add(self.ref[t1][a:a + l1], revcomp(self.ref[t2][b:b + l2]))
            elif u < 0.96:  # read 1 split over two places: supplementary or secondary
                half = l1 // 2
                t1, a = self.piece(insert)
                t2, b = self.piece(l1 - half)
                ref = self.ref[t1]
                self.add(ref[a:a + half] + self.ref[t2][b:b + l1 - half],
                         revcomp(ref[a + insert - l2:a + insert]))
            elif u < 0.975:  # read 1 starts with an adapter: both unmapped
                s1 = (ADAPTER[rnd.randrange(3):] + self.random(l1))[:l1]
                self.add(s1, self.random(l2))
            elif u < 0.99:  # mate unmapped
                tid, a = self.piece(l1)
                self.add(self.ref[tid][a:a + l1], self.random(l2))
            else:  # unmapped pair
                self.add(self.random(l1), self.random(l2))

    def contig_ends(self):
        """Short-fragment pairs at both ends of every contig: reads whose GC
        window would start before base 1 or run past the contig's end."""
        rnd = self.rnd
        l1, l2 = self.group[6], self.group[7]
        for tid, (_, n) in enumerate(CONTIGS):
            ref = self.ref[tid]
            for _ in range(2):
                a = rnd.randint(0, 12)
                insert = max(l1, l2) + rnd.randint(0, 8)
                self.add(ref[a:a + l1], revcomp(ref[a + insert - l2:a + insert]))
                b = n - rnd.randint(0, 12)
                insert = max(l1, l2) + rnd.randint(0, 8)
                self.add(ref[b - insert:b - insert + l1], revcomp(ref[b - l2:b]))

    def random(self, length):
        return "".join(self.rnd.choices("ACGT", k=length))

    def duplicates(self, share):
        rnd = self.rnd
        for s1, s2 in rnd.sample(self.pairs, int(len(self.pairs) * share)):
            self.add(s1, s2)

    def write(self, fq1, fq2):
        rg = self.group[0]
        with open(fq1, "w") as f1, open(fq2, "w") as f2:
            for i, (s1, s2) in enumerate(self.pairs):
                name = f"{rg}:{i}"
                f1.write(f"@{name}\n{s1}\n+\n{self.qual(s1, False)}\n")
                f2.write(f"@{name}\n{s2}\n+\n{self.qual(s2, True)}\n")


def read_fastq_seqs(path):
    with open(path) as f:
        lines = f.read().split("\n")
    return [lines[i] for i in range(1, len(lines) - 1, 4)]


def run(cmd, **kwargs):
    subprocess.run(cmd, check=True, **kwargs)


PICARD_BATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "PicardBatch.java")


def picard_tools(who, out, jobs):
    """Runs Picard tools, (name, params...) each, with silent validation and
    TMP_DIR=out, their output into out/picard.log: all in one JVM
    (PicardBatch.java) when Picard's jar is found, else one PicardCommandLine
    each. Exits at the first that fails."""
    jar = os.environ.get("PICARD_JAR", "/usr/share/java/picard.jar")
    commands = [[name, "VALIDATION_STRINGENCY=SILENT", f"TMP_DIR={out}"] + list(params) for name, *params in jobs]
    log = os.path.join(out, "picard.log")
    with open(log, "w") as f:
        if os.path.isfile(jar):
            batch = os.path.join(out, "picard_jobs.txt")
            with open(batch, "w") as b:
                b.write("".join("\t".join(cmd) + "\n" for cmd in commands))
            ok = subprocess.run(["java", "-cp", jar, PICARD_BATCH, batch], stdout=f, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL).returncode == 0
            os.remove(batch)
        else:
            ok = all(subprocess.run(["PicardCommandLine"] + cmd, stdout=f, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL).returncode == 0 for cmd in commands)
    if not ok:
        sys.exit(f"{who}: Picard failed, see {log}")


def need(tools):
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("metricsdata.py: missing " + ", ".join(missing), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


def generate(args, out):
    rnd = random.Random(args.seed)
    ref = [make_contig(rnd, length) for _, length in CONTIGS]
    fasta = os.path.join(out, "ref.fa")
    with open(fasta, "w") as fa:
        for (name, _), seq in zip(CONTIGS, ref):
            fa.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")
    run(["samtools", "faidx", fasta])
    run(["bwa", "index", fasta], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sorted_groups = []
    for n, group in enumerate(READ_GROUPS):
        rg, sm, lb, pu, mean, sd, l1, l2 = group
        w1, w2 = os.path.join(out, f"{rg}.w1.fq"), os.path.join(out, f"{rg}.w2.fq")
        run(["wgsim", "-S", str(args.seed + n), "-N", str(PAIRS_PER_GROUP), "-1", str(l1), "-2", str(l2),
             "-d", str(mean), "-s", str(sd), "-e", "0.005", "-r", "0.001", "-R", "0.15", fasta, w1, w2],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reads = Reads(rnd, ref, group)
        for s1, s2 in zip(read_fastq_seqs(w1), read_fastq_seqs(w2)):
            reads.add(s1, s2)
        os.remove(w1)
        os.remove(w2)
        reads.hand_made(PAIRS_PER_GROUP * 16 // 100)
        reads.contig_ends()
        reads.duplicates(0.04)
        fq1, fq2 = os.path.join(out, f"{rg}.1.fq"), os.path.join(out, f"{rg}.2.fq")
        reads.write(fq1, fq2)
        bam = os.path.join(out, f"{rg}.bam")
        header = f"@RG\\tID:{rg}\\tSM:{sm}\\tLB:{lb}\\tPU:{pu}\\tPL:ILLUMINA"
        bwa = ["bwa", "mem", "-v", "1", "-t", str(args.threads), "-R", header]
        if rg == SECONDARY_GROUP:
            bwa.append("-M")
        log = open(os.path.join(out, "bwa.log"), "a")
        align = subprocess.Popen(bwa + [fasta, fq1, fq2], stdout=subprocess.PIPE, stderr=log)
        fixmate = subprocess.Popen(["samtools", "fixmate", "-m", "-", "-"], stdin=align.stdout,
                                   stdout=subprocess.PIPE)
        align.stdout.close()
        run(["samtools", "sort", "-@", str(args.threads), "-o", bam, "-T", bam + ".tmp", "-"],
            stdin=fixmate.stdout, stderr=log)
        fixmate.stdout.close()
        log.close()
        if align.wait() != 0 or fixmate.wait() != 0:
            sys.exit("metricsdata.py: bwa mem or samtools fixmate failed")
        os.remove(fq1)
        os.remove(fq2)
        sorted_groups.append(bam)
    merged = os.path.join(out, "merged.bam")
    run(["samtools", "merge", "-f", "-@", str(args.threads), "-o", merged] + sorted_groups)
    for bam in sorted_groups:
        os.remove(bam)
    marked = os.path.join(out, "marked.bam")
    run(["samtools", "markdup", "-@", str(args.threads), merged, marked], stderr=subprocess.DEVNULL)
    os.remove(merged)
    final = os.path.join(out, "reads.bam")
    flag_qc_failed(marked, final)
    os.remove(marked)
    run(["samtools", "index", final])
    gc = os.path.join(out, "gc.bam")
    run(["samtools", "view", "-b", "-F", "0xB00", "-o", gc, final])
    run(["samtools", "index", gc])
    without_contig_ends(gc, os.path.join(out, "gc_noends.bam"))
    for suffix in (".amb", ".ann", ".bwt", ".pac", ".sa"):
        os.remove(fasta + suffix)
    os.remove(os.path.join(out, "bwa.log"))


def flag_qc_failed(src, dst):
    """Sets 0x200 on both reads of about 0.7% of the templates and on the
    second read of about 0.3% more, chosen by name."""
    view = subprocess.Popen(["samtools", "view", "-h", src], stdout=subprocess.PIPE, text=True)
    write = subprocess.Popen(["samtools", "view", "-b", "-o", dst, "-"], stdin=subprocess.PIPE, text=True)
    for line in view.stdout:
        if not line.startswith("@"):
            cols = line.split("\t", 2)
            h = zlib.crc32(cols[0].encode()) % 1000
            flag = int(cols[1])
            if h < 7 or (h < 10 and flag & 0x80):
                line = f"{cols[0]}\t{flag | 0x200}\t{cols[2]}"
        write.stdin.write(line)
    write.stdin.close()
    if view.wait() != 0 or write.wait() != 0:
        sys.exit("metricsdata.py: flagging QC-failed reads failed")


def without_contig_ends(src, dst):
    """src without the mapped reads whose 100-base GC window starts in the
    last 100 bases of their contig (a forward read at 1-based POS n - 100 or
    later, a reverse read ending on the contig's last base): Picard counts
    them in GC bin 0, the metrics under test leave them out of READ_STARTS."""
    lengths = dict(CONTIGS)
    view = subprocess.Popen(["samtools", "view", "-h", src], stdout=subprocess.PIPE, text=True)
    write = subprocess.Popen(["samtools", "view", "-b", "-o", dst, "-"], stdin=subprocess.PIPE, text=True)
    for line in view.stdout:
        if not line.startswith("@"):
            cols = line.split("\t", 6)
            flag, pos = int(cols[1]), int(cols[3])
            if not flag & 0x4:
                n = lengths[cols[2]]
                span = sum(int(k) for k, op in re.findall(r"(\d+)([MDN=X])", cols[5]))
                start = pos + span - 1 - 100 if flag & 0x10 else pos
                if start >= n - 100:
                    continue
        write.stdin.write(line)
    write.stdin.close()
    if view.wait() != 0 or write.wait() != 0:
        sys.exit("metricsdata.py: filtering the contig ends failed")


def picard(data, out):
    """The five Picard metrics tools, one after another, into out."""
    ref = os.path.join(data, "ref.fa")
    reads = os.path.join(data, "reads.bam")
    gc = os.path.join(data, "gc.bam")
    gc_noends = os.path.join(data, "gc_noends.bam")
    p = lambda name: os.path.join(out, name)
    jobs = [
        ("CollectAlignmentSummaryMetrics", f"I={reads}", f"O={p('alignment.txt')}", f"R={ref}"),
        ("MeanQualityByCycle", f"I={reads}", f"O={p('mqbc.txt')}", f"CHART={p('mqbc.pdf')}", "PF_READS_ONLY=true"),
        ("QualityScoreDistribution", f"I={reads}", f"O={p('qd.txt')}", f"CHART={p('qd.pdf')}", "PF_READS_ONLY=true"),
    ]
    levels = ["METRIC_ACCUMULATION_LEVEL=" + level for level in ("ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP")]
    for bam, prefix in ((gc, "gc"), (gc_noends, "gc_noends")):
        jobs.append(("CollectGcBiasMetrics", f"I={bam}", f"O={p(prefix + '_detail.txt')}",
                     f"S={p(prefix + '_summary.txt')}", f"CHART={p(prefix + '.pdf')}", f"R={ref}",
                     "ALSO_IGNORE_DUPLICATES=true", *levels))
    jobs.append(("CollectInsertSizeMetrics", f"I={reads}", f"O={p('insert.txt')}", f"H={p('insert.pdf')}"))
    picard_tools("metricsdata.py", out, jobs)


def locked(out, if_missing, make):
    """Makes out with make(work) in a sibling directory renamed into place."""
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    with open(out + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if if_missing and os.path.isdir(out):
            return
        work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
        try:
            make(work)
            shutil.rmtree(out, ignore_errors=True)
            os.rename(work, out)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=20261214)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    parser.add_argument("--picard", action="store_true", help="also run the Picard tools once")
    args = parser.parse_args()
    need(["samtools", "wgsim", "bwa"])
    out = os.path.abspath(args.outdir)
    locked(out, args.if_missing, lambda work: generate(args, work))
    if args.picard:
        need(["PicardCommandLine", "java", "R"])
        locked(os.path.join(out, "picard"), True, lambda work: picard(out, work))


if __name__ == "__main__":
    main()
