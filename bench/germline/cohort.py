#!/usr/bin/env python3
"""A simulated cohort for joint genotyping: the genome and planted variants
of simulate.py, each variant carried by 1 to N samples (het or hom in each
carrier), and per sample 30x dwgsim read pairs aligned by bwa mem. The same
seed gives the same files.

    cohort.py OUT [--seed N] [--contigs LEN,...] [--samples N] [--depth X]
              [--threads N] [--driver DRIVER] [--if-missing]

OUT receives ref.fa (+ .fai and the bwa index), truth.vcf (every planted
variant with the phased genotype of each sample sample1 ... sampleN, 0|0 in
non-carriers) and reads_<i>.bam (+ .bai, i = 1..N, read group and sample
sample<i>). With --driver, each BAM is also called by the Rivavozeze into
sample_<i>.g.vcf.gz (--emit_mode gvcf) and sample_<i>.vcf.gz (variant mode).
Made in a fresh directory that replaces OUT, under a lock on OUT.lock; with
--if-missing an existing OUT is kept. A missing tool exits with status 77,
or 1 when CI=true.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

import simulate

probe = simulate.probe

GENOTYPES = ((1, 1), (0, 1), (1, 0), (0, 1), (1, 0))


def sample_name(i):
    return "sample%d" % (i + 1)


def assign_carriers(rng, variants, samples):
    """Per variant (contig, pos, REF, ALT, [gt per sample]): 1 to samples
    carriers drawn uniformly, each het or hom."""
    out = []
    for name, pos, ref_allele, alt_allele, _ in variants:
        carriers = rng.sample(range(samples), rng.randint(1, samples))
        gts = [(0, 0)] * samples
        for s in carriers:
            gts[s] = rng.choice(GENOTYPES)
        out.append((name, pos, ref_allele, alt_allele, gts))
    return out


def write_truth(path, variants, contigs, samples):
    with open(path, "w") as vcf:
        vcf.write("##fileformat=VCFv4.2\n")
        for name, length in contigs:
            vcf.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        vcf.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        vcf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n"
                  % "\t".join(sample_name(s) for s in range(samples)))
        for name, pos, ref_allele, alt_allele, gts in variants:
            vcf.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n"
                      % (name, pos + 1, ref_allele, alt_allele,
                         "\t".join("%d|%d" % gt for gt in gts)))


def call(driver, threads, ref, bam, out, extra):
    command = [driver, "-t", str(threads), "-r", ref, "-i", bam, "--algo", "Rivavozeze"]
    result = subprocess.run(command + extra + [out], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("cohort.py: %s failed: %s" % (" ".join(command + extra + [out]),
                                                result.stderr[-2000:]))


def generate(args, out, parent):
    contigs = [("chr%d" % (i + 1), int(n)) for i, n in enumerate(args.contigs.split(","))]
    work = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=parent)
    try:
        rng = random.Random(args.seed)
        seqs = simulate.make_reference(rng, contigs)
        variants = assign_carriers(rng, simulate.plant_variants(rng, seqs, contigs),
                                   args.samples)
        ref_fa = os.path.join(work, "ref.fa")
        probe.write_fasta(ref_fa, [(name, seqs[name]) for name, _ in contigs])
        write_truth(os.path.join(work, "truth.vcf"), variants, contigs, args.samples)
        for s in range(args.samples):
            own = [(c, p, r, a, gts[s]) for c, p, r, a, gts in variants]
            sub = os.path.join(work, sample_name(s))
            os.mkdir(sub)
            fastqs = []
            for h in (0, 1):
                hap = simulate.haplotype_sequences(seqs, own, contigs, h)
                path = os.path.join(sub, "hap%d.fa" % (h + 1))
                probe.write_fasta(path, [(name, hap[name]) for name, _ in contigs])
                fastqs.append(probe.simulate_reads(sub, path, "h%d" % (h + 1), args.depth,
                                                   args.seed + 2 * s + h))
            probe.align_reads(sub, ref_fa, fastqs, args.threads, sample_name(s))
            bam = os.path.join(work, "reads_%d.bam" % (s + 1))
            os.rename(os.path.join(sub, "reads.bam"), bam)
            os.rename(os.path.join(sub, "reads.bam.bai"), bam + ".bai")
            shutil.rmtree(sub)
            if args.driver:
                stem = os.path.join(work, "sample_%d" % (s + 1))
                call(args.driver, args.threads, ref_fa, bam, stem + ".g.vcf.gz",
                     ["--emit_mode", "gvcf"])
                call(args.driver, args.threads, ref_fa, bam, stem + ".vcf.gz", [])
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20241104)
    parser.add_argument("--contigs", default="60000,40000", help="contig lengths")
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--depth", type=int, default=15, help="fold coverage per haplotype")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--driver", help="also call each sample with this driver")
    parser.add_argument("--if-missing", action="store_true")
    args = parser.parse_args()
    lengths = args.contigs.split(",")
    if not all(n.isdigit() and int(n) >= 4 * simulate.EDGE for n in lengths):
        parser.error("--contigs: %s: each length must be a number of at least %d"
                     % (args.contigs, 4 * simulate.EDGE))
    if args.samples < 1:
        parser.error("--samples: %d: must be at least 1" % args.samples)
    if args.driver and not os.access(args.driver, os.X_OK):
        parser.error("--driver: %s: not an executable file" % args.driver)
    probe.make_once(args, "cohort.py", generate)


if __name__ == "__main__":
    main()
