#!/usr/bin/env python3
"""Data of bench/tnmodelapply.sh: a reference of four contigs, a tumor/normal
call set of N records (SNPs and indels; TLOD, NLOD, DP, AF and per-sample AD,
DP) and training rows of its first records for the ten features.

    tnmodelapply_data.py <records> <directory>"""
import os
import random
import sys

FEATURES = ["TLOD", "NLOD", "DP", "AF", "AD<0>[1]", "AD<1>[1]", "DP<0>", "DP<1>", "QUAL",
            "TLOD/(DP+1)"]


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(17)
    contigs = 4
    per = (n + contigs - 1) // contigs
    length = per * 20 + 1000
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c in range(contigs):
            f.write(">chr%d\n" % (c + 1))
            line = "ACGTTGCAAC" * 6 + "\n"
            f.write(line * (length // 60 + 1))
    with open(os.path.join(out, "ref.fa.fai"), "w") as f:
        offset = 0
        for c in range(contigs):
            name = "chr%d" % (c + 1)
            offset += len(name) + 2
            bases = (length // 60 + 1) * 60
            f.write("%s\t%d\t%d\t60\t61\n" % (name, bases, offset))
            offset += (length // 60 + 1) * 61
    rows = open(os.path.join(out, "rows.tsv"), "w")
    rows.write("#SNP\t%s\n#INDEL\t%s\n" % (",".join(FEATURES), ",".join(FEATURES)))
    with open(os.path.join(out, "calls.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in range(contigs):
            f.write("##contig=<ID=chr%d,length=%d>\n" % (c + 1, (length // 60 + 1) * 60))
        f.write('##INFO=<ID=TLOD,Number=1,Type=Float,Description="t">\n'
                '##INFO=<ID=NLOD,Number=1,Type=Float,Description="n">\n'
                '##INFO=<ID=DP,Number=1,Type=Integer,Description="d">\n'
                '##INFO=<ID=AF,Number=A,Type=Float,Description="a">\n'
                '##FORMAT=<ID=GT,Number=1,Type=String,Description="g">\n'
                '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="a">\n'
                '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="d">\n'
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n")
        written = 0
        for c in range(contigs):
            for i in range(per):
                if written == n:
                    break
                written += 1
                pos = 100 + i * 20
                indel = rng.random() < 0.2
                ref, alt = ("A", "AT") if indel else ("A", "G")
                true = rng.random() < 0.5
                tlod = rng.gauss(20 if true else 6, 5)
                nlod = rng.gauss(8, 3)
                dp = rng.randint(20, 120)
                af = min(0.99, max(0.01, rng.gauss(0.3 if true else 0.08, 0.08)))
                alt_t = int(dp * af)
                alt_n = rng.randint(0, 3)
                dp_n = rng.randint(10, 60)
                qual = rng.uniform(10, 300)
                f.write("chr%d\t%d\t.\t%s\t%s\t%.2f\tPASS\tTLOD=%.3f;NLOD=%.3f;DP=%d;AF=%.3f\t"
                        "GT:AD:DP\t0/1:%d,%d:%d\t0/0:%d,%d:%d\n"
                        % (c + 1, pos, ref, alt, qual, tlod, nlod, dp, af, dp - alt_t, alt_t, dp,
                           dp_n - alt_n, alt_n, dp_n))
                if written <= 20000:
                    values = [tlod, nlod, dp, af, alt_t, alt_n, dp, dp_n, qual, tlod / (dp + 1)]
                    rows.write("%d\t%d\t%s\n" % (int(indel), int(true),
                                                 "\t".join("%.6g" % v for v in values)))
    rows.close()


if __name__ == "__main__":
    main()
