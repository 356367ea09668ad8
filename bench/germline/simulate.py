#!/usr/bin/env python3
"""The simulated germline data set: a seeded repeat-rich diploid genome with
planted SNPs, MNPs and indels of 1 to 100 bases, 30x dwgsim read pairs and a
bwa mem BAM. Built from the assembly probe's simulator (its contig model,
read simulation and alignment); the same seed gives the same files.

    simulate.py OUT [--seed N] [--contigs LEN,LEN,...] [--depth X]
                [--haploid] [--threads N] [--if-missing]

OUT receives ref.fa (+ .fai and the bwa index), truth.vcf (planted
variants, phased genotypes), hap1.fa, hap2.fa and reads.bam (+ .bai), sample
"sample". Contigs are named chr1, chr2, ... with the given lengths (default
80000,70000: the size the accuracy test runs on). Besides the probe's
homopolymers and tandem repeats, segmental duplications (1 to 5 kb, 0.5 to 3%
diverged, about one per 25 kb) copy stretches within and between contigs.
make_reference can also lay interspersed repeat families (short, long and
transposon-like, 1 to 20% diverged; about a fifth of the genome) under the
duplications; the somatic bench's repeat-rich genome has them, this data set
does not.
Variants are spaced 60 to 600 bases apart and none shifts left into the one
before it, so that each has one normal form. X is the fold coverage per
haplotype (default 15: 30x in all). With --haploid the sample has one
haplotype: every planted variant is on both copies (hap2.fa equals hap1.fa,
reads are drawn from both as usual) and the truth's genotypes are "1". Made
in a fresh directory that replaces OUT at the end, under a lock on OUT.lock;
with --if-missing an existing OUT is kept. A missing tool exits with status 77, or 1 when CI=true.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "algo", "assemblyprobe"))
import simulate_probe_data as probe  # noqa: E402

SAMPLE = "sample"
EDGE = 1000  # no variant this close to a contig end


# Interspersed repeat families: (consensus length, copies per 100 kb,
# divergence range of a copy from the consensus, shortest copy, poly-A
# tail). A copy is the 3' end of the consensus, of a length between the
# shortest and the whole (so most copies of a long family are 5'-truncated),
# diverged, on either strand, laid over the sequence in place.
REPEAT_FAMILIES = (
    (300, 20, (0.01, 0.05), 300, True),    # a young short family, nearly identical copies
    (300, 15, (0.08, 0.18), 200, True),    # an older short family
    (6000, 3, (0.02, 0.15), 300, True),    # a long family, mostly truncated
    (1500, 2, (0.05, 0.20), 200, False),   # a transposon family
)


def revcomp(seq):
    return seq[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def add_repeat_families(rng, seqs, contigs):
    """Lays copies of REPEAT_FAMILIES over seqs, in proportion to each
    contig's length."""
    for length, per_100kb, (lo, hi), shortest, tail in REPEAT_FAMILIES:
        consensus = probe.random_bases(rng, length)
        for name, contig_len in contigs:
            for _ in range(max(1, contig_len * per_100kb // 100000)):
                n = rng.randint(shortest, length)
                copy = probe.diverged(rng, consensus[length - n:], rng.uniform(lo, hi))
                if tail:
                    copy += "A" * rng.randint(8, 30)
                if rng.random() < 0.5:
                    copy = revcomp(copy)
                if len(copy) >= contig_len:
                    continue
                at = rng.randrange(0, contig_len - len(copy))
                seqs[name] = seqs[name][:at] + copy + seqs[name][at + len(copy):]


def make_reference(rng, contigs, families=False):
    """The contigs, with interspersed repeat families when asked, then
    segmental duplications (which may copy family members too)."""
    seqs = {name: probe.make_contig(rng, length) for name, length in contigs}
    if families:
        add_repeat_families(rng, seqs, contigs)
    total = sum(length for _, length in contigs)
    for _ in range(max(1, total // 25000)):
        (src, src_len), (dst, dst_len) = rng.choice(contigs), rng.choice(contigs)
        n = rng.randint(1000, min(5000, src_len // 4, dst_len // 4))
        a, b = rng.randrange(0, src_len - n), rng.randrange(0, dst_len - n)
        if src == dst and abs(a - b) < n:
            continue
        copy = probe.diverged(rng, seqs[src][a:a + n], rng.uniform(0.005, 0.03))
        seqs[dst] = seqs[dst][:b] + copy + seqs[dst][b + n:]
    return seqs


def indel_length(rng):
    r = rng.random()
    if r < 0.5:
        return rng.randint(1, 5)
    if r < 0.75:
        return rng.randint(6, 20)
    if r < 0.9:
        return rng.randint(21, 50)
    return rng.randint(51, 100)


def draw_variant(rng, ref, pos):
    """(REF, ALT) of a random variant anchored at pos, or None."""
    kind = rng.random()
    if kind < 0.5:
        base = ref[pos]
        return base, rng.choice([b for b in "ACGT" if b != base])
    if kind < 0.6:
        n = rng.randint(2, 4)
        ref_allele = ref[pos:pos + n]
        return ref_allele, "".join(rng.choice([b for b in "ACGT" if b != c]) for c in ref_allele)
    n = indel_length(rng)
    if kind < 0.8:
        if rng.random() < 0.3:
            ins = ref[pos + 1:pos + 1 + n]  # a tandem duplication
        else:
            ins = probe.random_bases(rng, n)
        return ref[pos], ref[pos] + ins
    return ref[pos:pos + n + 1], ref[pos]


def plant_variants(rng, seqs, contigs, haploid=False):
    """(contig, 0-based pos, REF, ALT, (gt1, gt2)) in contig order; haploid
    puts every variant on both haplotypes."""
    variants = []
    for name, length in contigs:
        ref = seqs[name]
        last_end, pos = EDGE, EDGE
        while True:
            pos += rng.randint(60, 600)
            if pos + 110 > length - EDGE:
                break
            alleles = draw_variant(rng, ref, pos)
            ref_allele, alt_allele = alleles
            if "N" in ref_allele or "N" in alt_allele:
                continue
            start = pos
            if len(ref_allele) != len(alt_allele):
                start = probe.leftmost_anchor(ref, pos, ref_allele, alt_allele)
            if start < last_end + 20:
                continue
            # Drawn in both modes, so that the variants are the same.
            gt = rng.choice(((1, 1), (0, 1), (1, 0), (0, 1), (1, 0)))
            if haploid:
                gt = (1, 1)
            variants.append((name, pos, ref_allele, alt_allele, gt))
            last_end = pos + len(ref_allele)
            pos = last_end
    return variants


def haplotype_sequences(seqs, variants, contigs, which):
    out = {}
    for name, _ in contigs:
        ref = seqs[name]
        parts, at = [], 0
        for contig, pos, ref_allele, alt_allele, gt in variants:
            if contig != name or not gt[which]:
                continue
            parts.append(ref[at:pos])
            parts.append(alt_allele)
            at = pos + len(ref_allele)
        parts.append(ref[at:])
        out[name] = "".join(parts)
    return out


def write_truth(path, variants, contigs, haploid=False):
    with open(path, "w") as vcf:
        vcf.write("##fileformat=VCFv4.2\n")
        for name, length in contigs:
            vcf.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        vcf.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % SAMPLE)
        for name, pos, ref_allele, alt_allele, gt in variants:
            genotype = "%d" % gt[0] if haploid else "%d|%d" % gt
            vcf.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n"
                      % (name, pos + 1, ref_allele, alt_allele, genotype))


def align_haplotype_reads(work, ref_fa, seqs, variants, contigs, args):
    """Writes both haplotypes of the planted variants, simulates args.depth-fold
    reads of each and aligns them all to ref_fa into one BAM in work; the
    per-haplotype reads are removed afterwards."""
    fastqs = []
    for h in (0, 1):
        hap = haplotype_sequences(seqs, variants, contigs, h)
        path = os.path.join(work, "hap%d.fa" % (h + 1))
        probe.write_fasta(path, [(name, hap[name]) for name, _ in contigs])
        fastqs.append(probe.simulate_reads(work, path, "h%d" % (h + 1), args.depth,
                                           args.seed + h))
    probe.align_reads(work, ref_fa, fastqs, args.threads, SAMPLE)
    for name in os.listdir(work):
        if name.startswith("h1.") or name.startswith("h2."):
            os.remove(os.path.join(work, name))


def publish(work, out):
    """Moves the finished data set into place, replacing an older one."""
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.rename(work, out)


def generate(args, out, parent):
    contigs = [("chr%d" % (i + 1), int(n)) for i, n in enumerate(args.contigs.split(","))]
    work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
    try:
        rng = random.Random(args.seed)
        seqs = make_reference(rng, contigs)
        variants = plant_variants(rng, seqs, contigs, args.haploid)
        ref_fa = os.path.join(work, "ref.fa")
        probe.write_fasta(ref_fa, [(name, seqs[name]) for name, _ in contigs])
        write_truth(os.path.join(work, "truth.vcf"), variants, contigs, args.haploid)
        align_haplotype_reads(work, ref_fa, seqs, variants, contigs, args)
        publish(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20240923)
    parser.add_argument("--contigs", default="80000,70000", help="contig lengths")
    parser.add_argument("--depth", type=int, default=15, help="fold coverage per haplotype")
    parser.add_argument("--haploid", action="store_true",
                        help="one haplotype: every variant on both copies, genotypes 1")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--if-missing", action="store_true")
    args = parser.parse_args()
    lengths = args.contigs.split(",")
    if not all(n.isdigit() and int(n) >= 4 * EDGE for n in lengths):
        parser.error("--contigs: %s: each length must be a number of at least %d"
                     % (args.contigs, 4 * EDGE))
    probe.make_once(args, "simulate.py", generate)


if __name__ == "__main__":
    main()
