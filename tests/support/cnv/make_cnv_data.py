#!/usr/bin/env python3
"""The copy-number test data set: named targets on a small reference, ten
normal samples of varied depth and a tumour with a 3-copy and a 1-copy
block. Seeded: the same seed gives the same reads. Under ctest the fixture
test cnv_data makes it once per run (FIXTURES_SETUP CnvData).

    make_cnv_data.py OUT [--seed N] [--if-missing]

OUT receives ref.fa (+ .fai), targets.bed (2000 targets of 200 bases, 800
apart, on chr1 and chr2: padded by 250 they never touch), padded.bed (the
same padded), normal1.bam .. normal10.bam and tumor.bam (+ .bai), each
with one read group whose SM is the file's stem, and events.tsv (the
tumour's gain and loss as target index ranges, end exclusive). Reads are
single 100-base records placed over the padded targets only, with a
per-target capture efficiency shared by all samples and a smooth per-sample
bias; a few are duplicates or unmapped (never counted) and a few secondary
(counted).
"""
import os
import random
import subprocess
import sys

try:
    import pysam
except ImportError:
    sys.stderr.write("make_cnv_data.py: pysam is missing\n")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

CONTIGS = [("chr1", 1200), ("chr2", 800)]  # (name, targets)
SPACING, WIDTH, PAD, READ = 800, 200, 250, 100
GAIN = ("chr1", 300, 360)  # 3 copies
LOSS = ("chr2", 200, 260)  # 1 copy


def main():
    args = sys.argv[1:]
    seed = 7
    if "--seed" in args:
        seed = int(args[args.index("--seed") + 1])
    out = [a for a in args if not a.startswith("--") and not a.isdigit()][0]
    if "--if-missing" in args and os.path.exists(os.path.join(out, "done")):
        return
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    lengths = {c: n * SPACING + 1000 for c, n in CONTIGS}
    with open(os.path.join(out, "ref.fa"), "w") as fa:
        for c, _ in CONTIGS:
            fa.write(">%s\n" % c)
            seq = "".join(rng.choice("ACGT") for _ in range(lengths[c]))
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))
    targets = []
    with open(os.path.join(out, "targets.bed"), "w") as bed, open(os.path.join(out, "padded.bed"), "w") as padded:
        for c, n in CONTIGS:
            for i in range(n):
                start = 500 + i * SPACING
                name = "%s_t%04d" % (c, i)
                targets.append((c, i, start, start + WIDTH, name))
                bed.write("%s\t%d\t%d\t%s\n" % (c, start, start + WIDTH, name))
                padded.write("%s\t%d\t%d\t%s\n" % (c, start - PAD, start + WIDTH + PAD, name))
    with open(os.path.join(out, "events.tsv"), "w") as ev:
        ev.write("%s\t%d\t%d\t+\n%s\t%d\t%d\t-\n" % (GAIN + LOSS))
    efficiency = [rng.lognormvariate(0, 0.25) for _ in targets]
    samples = ["normal%d" % k for k in range(1, 11)] + ["tumor"]
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": lengths[c]} for c, _ in CONTIGS]}
    tid = {c: k for k, (c, _) in enumerate(CONTIGS)}
    for k, sample in enumerate(samples):
        depth = 20 + 4 * k if sample != "tumor" else 80
        phase = rng.uniform(0, 6.3)
        h = dict(header, RG=[{"ID": sample, "SM": sample}])
        path = os.path.join(out, sample + ".bam")
        records = []
        for t, (c, i, start, end, _) in enumerate(targets):
            copies = 2.0
            if sample == "tumor" and c == GAIN[0] and GAIN[1] <= i < GAIN[2]:
                copies = 3.0
            if sample == "tumor" and c == LOSS[0] and LOSS[1] <= i < LOSS[2]:
                copies = 1.0
            bias = 1 + 0.1 * __import__("math").sin(phase + i / 150.0)
            mean = depth * efficiency[t] * bias * copies / 2
            count = max(0, int(rng.gauss(mean, mean ** 0.5) + 0.5))
            for _ in range(count):
                pos = rng.randrange(start - PAD - READ + 1, end + PAD)
                if pos < 0:
                    continue
                records.append((tid[c], pos))
        records.sort()
        with pysam.AlignmentFile(path + ".tmp", "wb", header=h) as bam:
            for n, (ref, pos) in enumerate(records):
                a = pysam.AlignedSegment()
                a.query_name = "%s_%d" % (sample, n)
                a.query_sequence = "A" * READ
                a.flag = 0
                r = rng.random()
                if r < 0.01:
                    a.flag = 0x400
                elif r < 0.015:
                    a.flag = 0x100
                a.reference_id = ref
                a.reference_start = pos
                a.mapping_quality = 60
                a.cigar = [(0, READ)]
                a.query_qualities = pysam.qualitystring_to_array("I" * READ)
                a.set_tag("RG", sample)
                bam.write(a)
                if r > 0.995:  # an unmapped mate placed at the read
                    u = pysam.AlignedSegment()
                    u.query_name = a.query_name + "u"
                    u.query_sequence = "A" * READ
                    u.flag = 0x4
                    u.reference_id = ref
                    u.reference_start = pos
                    u.query_qualities = pysam.qualitystring_to_array("I" * READ)
                    u.set_tag("RG", sample)
                    bam.write(u)
        os.replace(path + ".tmp", path)
        pysam.index(path)
    open(os.path.join(out, "done"), "w").close()


if __name__ == "__main__":
    main()
