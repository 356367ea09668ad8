#!/usr/bin/env python3
"""Seeded RNA test data for splitting reads at junctions: a random genome of
two contigs with genes of several exons (canonical GT..AG introns, the
first gene of each contig with one of 6-9 kb, some soft-masked stretches in
lower case), each gene with spliced isoforms (all exons, one exon skipped,
an alternative donor or acceptor site a few bases away), and reads sampled
from the transcripts, aligned with `minimap2 -ax splice`.

    rnadata.py OUTDIR [--genome-kb KB] [--coverage X] [--seed S] [--threads T] [--if-missing]

  OUTDIR        output directory, made in a sibling work directory and
                renamed into place (under a lock on OUTDIR.lock)
  --genome-kb   genome size in kilobases (default 50; the bench uses more)
  --coverage    mean read depth over transcript bases (default 12)
  --seed        random seed (default 31)
  --threads     minimap2 and samtools sort threads (default 2)
  --if-missing  keep an existing OUTDIR as it is

Writes OUTDIR/ref.fa (+ .fai) and OUTDIR/reads.bam (+ .bai), coordinate
sorted, read group "rna" (PL ILLUMINA). Reads are 100 bases (one in eight is
150), single or paired (a third are pairs), either strand, with sequencing
errors that are more frequent near the read ends, rare small indels, a few
chimeras of two genes (supplementary records with hard clips) and a few
random reads that stay unmapped. The second contig ends with a near copy of
the first one's shortest gene, so its reads also have secondary records
(without bases) and low mapping qualities. Reads that end a few bases past
an exon edge give overhangs into introns that other reads jump over; those
from the alternative sites match the reference there. The mapping quality of about
one record in twelve is set to 255, unmapped ones included.

Exits 77 (the tests' skip status) when pysam, minimap2 or samtools is
missing, or 1 when CI=true.
"""
import argparse
import fcntl
import os
import random
import shutil
import subprocess
import sys

try:
    import pysam
except ImportError:
    pysam = None

READ_LENGTH = 100
LONG_READ_LENGTH = 150
MARGIN = 600  # no gene comes this close to a contig end
COMPLEMENT = str.maketrans("ACGTacgt", "TGCAtgca")


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def missing(what):
    print("rnadata: %s is missing" % what, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


class Genome:
    """Contig sequences and, per contig, genes as lists of exons [start, end)."""

    def __init__(self, rng, genome_kb):
        self.rng = rng
        total = int(genome_kb * 1000)
        self.contigs = [("chr1", total * 3 // 5), ("chr2", total - total * 3 // 5)]
        self.seq = {}
        self.transcripts = []  # (contig, [(start, end), ...])
        paralog = None
        for name, length in self.contigs:
            bases = [rng.choice("ACGT") for _ in range(length)]
            # The second contig ends with a copy of the first one's shortest
            # gene, a few bases changed: reads of that gene map twice
            # (secondary records, low mapping qualities).
            end = length - MARGIN - (len(paralog) if paralog else 0)
            self.place_genes(name, bases, end)
            if paralog:
                at = end
                for i, b in enumerate(paralog):
                    bases[at + i] = b if rng.random() > 0.01 else rng.choice("ACGT")
            else:
                exons = min((ex for _, ex in self.transcripts), key=lambda ex: ex[-1][1] - ex[0][0])
                paralog = bases[exons[0][0] - 50:exons[-1][1] + 50]
            self.soft_mask(bases)
            self.seq[name] = "".join(bases)

    def place_genes(self, contig, bases, end_limit):
        rng = self.rng
        pos = MARGIN
        while True:
            pos += rng.randint(300, 1500)
            exons = []
            at = pos
            for i in range(rng.randint(3, 6)):
                if i == 1 and not self.transcripts_on(contig):
                    at += rng.randint(6000, 9000)  # reads across whole shards of small runs
                elif i:
                    at += rng.randint(80, 1200)  # intron
                length = rng.randint(70, 260)
                exons.append([at, at + length])
                at += length
            if at >= end_limit:
                return
            for (_, a), (b, _) in zip(exons, exons[1:]):
                set_intron(bases, a, b)
            self.transcripts.append((contig, [tuple(e) for e in exons]))
            # Isoforms: an internal exon skipped, then an alternative donor
            # or acceptor a few bases from the main one, its own intron
            # canonical too.
            if len(exons) >= 3:
                skip = rng.randrange(1, len(exons) - 1)
                self.transcripts.append((contig, [tuple(e) for i, e in enumerate(exons) if i != skip]))
            i = rng.randrange(0, len(exons) - 1)
            alt = [list(e) for e in exons]
            shift = rng.choice([-1, 1]) * rng.randint(4, 24)
            if rng.random() < 0.5:
                alt[i][1] = max(alt[i][0] + 30, alt[i][1] + shift)  # donor
            else:
                alt[i + 1][0] = min(alt[i + 1][1] - 30, alt[i + 1][0] + shift)  # acceptor
            if alt[i + 1][0] - alt[i][1] >= 40:
                set_intron(bases, alt[i][1], alt[i + 1][0])
                self.transcripts.append((contig, [tuple(e) for e in alt]))
            pos = at

    def transcripts_on(self, contig):
        return any(c == contig for c, _ in self.transcripts)

    def soft_mask(self, bases):
        # Lower-case stretches, as in a soft-masked assembly; the aligner
        # and the algo treat them as upper case.
        for _ in range(len(bases) // 4000):
            start = self.rng.randrange(0, len(bases) - 200)
            for i in range(start, start + self.rng.randint(50, 200)):
                bases[i] = bases[i].lower()

    def transcript_seq(self, t):
        contig, exons = t
        return "".join(self.seq[contig][a:b] for a, b in exons).upper()


def set_intron(bases, start, end):
    bases[start], bases[start + 1] = "G", "T"
    bases[end - 2], bases[end - 1] = "A", "G"


class Reads:
    def __init__(self, rng, genome):
        self.rng = rng
        self.genome = genome
        self.serial = 0

    def name(self):
        self.serial += 1
        return "r%06d" % self.serial

    def sequence_errors(self, s):
        """Substitutions (more often in the last bases at either end) and
        rare one- or two-base indels away from the ends."""
        rng = self.rng
        out = []
        n = len(s)
        for i, b in enumerate(s):
            edge = min(i, n - 1 - i)
            rate = 0.03 if edge < 12 else 0.003
            r = rng.random()
            if r < rate:
                out.append(rng.choice([x for x in "ACGT" if x != b]))
            elif 15 < edge and r < rate + 0.0004:
                if rng.random() < 0.5:
                    out.append(b + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 2))))
                # else: the base is deleted
            else:
                out.append(b)
        return "".join(out)

    def quals(self, n):
        rng = self.rng
        return "".join(chr(33 + (rng.randint(30, 40) if rng.random() < 0.9 else rng.randint(8, 29)))
                       for _ in range(n))

    def fragment(self, length):
        """A transcript fragment of at least length bases, or None."""
        rng = self.rng
        contig, exons = rng.choice(self.genome.transcripts)
        t = self.genome.transcript_seq((contig, exons))
        if len(t) < length:
            return None
        start = rng.randrange(0, len(t) - length + 1)
        return t[start:start + length]

    def fix_length(self, s, length):
        s = self.sequence_errors(s)
        return (s + "".join(self.rng.choice("ACGT") for _ in range(length)))[:length]

    def single(self, length):
        s = self.fragment(length)
        if s is None:
            return None
        if self.rng.random() < 0.5:
            s = revcomp(s)
        return self.fix_length(s, length)

    def chimera(self):
        """Two transcript fragments long enough for the spliced preset to
        align both: a primary and a hard-clipped supplementary record."""
        a = self.fragment(self.rng.randint(100, 130))
        b = self.fragment(self.rng.randint(100, 130))
        if a is None or b is None:
            return None
        if self.rng.random() < 0.5:
            b = revcomp(b)
        return self.fix_length(a + b, len(a) + len(b))

    def pair(self, length):
        frag = self.fragment(self.rng.randint(length + 20, 3 * length))
        if frag is None:
            return None
        if self.rng.random() < 0.5:
            frag = revcomp(frag)
        return self.fix_length(frag[:length], length), self.fix_length(revcomp(frag)[:length], length)


def fastq(out, name, seq, qual):
    out.write("@%s\n%s\n+\n%s\n" % (name, seq, qual))


def write_reads(rng, genome, coverage, single_path, r1_path, r2_path):
    transcript_bases = sum(sum(b - a for a, b in ex) for _, ex in genome.transcripts)
    target = int(transcript_bases * coverage)
    reads = Reads(rng, genome)
    made = 0
    with open(single_path, "w") as fs, open(r1_path, "w") as f1, open(r2_path, "w") as f2:
        while made < target:
            length = LONG_READ_LENGTH if rng.random() < 0.125 else READ_LENGTH
            kind = rng.random()
            if kind < 0.33:
                p = reads.pair(length)
                if p is None:
                    continue
                name = reads.name()
                fastq(f1, name + ".1", p[0], reads.quals(length))
                fastq(f2, name + ".2", p[1], reads.quals(length))
                made += 2 * length
                continue
            if kind < 0.36:
                s = reads.chimera()
            elif kind < 0.365:
                s = "".join(rng.choice("ACGT") for _ in range(length))  # stays unmapped
            else:
                s = reads.single(length)
            if s is None:
                continue
            fastq(fs, reads.name(), s, reads.quals(len(s)))
            made += len(s)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--genome-kb", type=float, default=50)
    parser.add_argument("--coverage", type=float, default=12)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    args = parser.parse_args()

    if pysam is None:
        missing("pysam")
    for tool in ("minimap2", "samtools"):
        if shutil.which(tool) is None:
            missing(tool)

    out = os.path.abspath(args.outdir)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if args.if_missing and os.path.isdir(out):
            return
        work = out + ".tmp"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        make(args, work)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(work, out)


def make(args, work):
    rng = random.Random(args.seed)
    genome = Genome(rng, args.genome_kb)
    ref = os.path.join(work, "ref.fa")
    with open(ref, "w") as f:
        for name, _ in genome.contigs:
            s = genome.seq[name]
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(ref)

    single, r1, r2 = (os.path.join(work, n) for n in ("single.fq", "r1.fq", "r2.fq"))
    write_reads(rng, genome, args.coverage, single, r1, r2)

    # The spliced preset has no paired mode: both ends are aligned as single
    # reads (named NAME.1 and NAME.2), made mates here and given their mate
    # fields by samtools fixmate.
    rg = r"@RG\tID:rna\tSM:s1\tPL:ILLUMINA\tLB:lib1"
    threads = str(max(1, args.threads))
    sam = os.path.join(work, "aligned.sam")
    with open(sam, "w") as f:
        subprocess.run(["minimap2", "-ax", "splice", "-t", threads, "-R", rg, ref, single, r1, r2],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)
    paired = os.path.join(work, "paired.bam")
    with pysam.AlignmentFile(sam) as f:
        header = f.header.to_dict()
        header["HD"] = {"VN": "1.6", "SO": "unsorted"}
        with pysam.AlignmentFile(paired, "wb", header=header) as bam:
            for a in f:
                name = a.query_name
                if name.endswith(".1") or name.endswith(".2"):
                    a.query_name = name[:-2]
                    a.flag |= 0x1 | (0x40 if name.endswith(".1") else 0x80)
                    # fixmate keeps the mark on FR pairs and takes it off the others.
                    if not a.is_unmapped and not a.is_secondary and not a.is_supplementary:
                        a.flag |= 0x2
                bam.write(a)
    byname = os.path.join(work, "byname.bam")
    fixed = os.path.join(work, "fixed.bam")
    subprocess.run(["samtools", "sort", "-n", "-@", threads, "-o", byname, paired], check=True)
    subprocess.run(["samtools", "fixmate", byname, fixed], check=True)

    # Some records of mapping quality 255 (unmapped ones too): the value
    # the algo can reassign.
    merged = os.path.join(work, "merged.bam")
    pysam.set_verbosity(0)  # no word about the missing index of an unsorted file
    with pysam.AlignmentFile(fixed) as f, pysam.AlignmentFile(merged, "wb", template=f) as bam:
        for a in f:
            if rng.random() < 1 / 12:
                a.mapping_quality = 255
            bam.write(a)
    reads_bam = os.path.join(work, "reads.bam")
    subprocess.run(["samtools", "sort", "-@", threads, "-o", reads_bam, merged], check=True)
    subprocess.run(["samtools", "index", reads_bam], check=True)
    for f in (sam, paired, byname, fixed, merged, single, r1, r2):
        os.remove(f)


if __name__ == "__main__":
    main()
