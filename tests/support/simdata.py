"""Shared by the seeded test-data generators that write BAMs with pysam: the
reference FASTA, read records, and making a data directory once.

Import it after putting this folder on sys.path; without pysam, `pysam` is
None and the generator reports that itself.
"""
import fcntl
import os
import shutil

try:
    import pysam
except ImportError:
    pysam = None


def write_reference(out, seqs):
    """ref.fa in out (60 bases a line, contigs in seqs' order) and its .fai."""
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, seq in seqs.items():
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))


def aligned_read(header, name, flag, tid, start, mapq, cigar, bases, quals, group):
    """A read record of header's BAM: bases a string or list of bases, quals
    their Phred numbers, group its read group (RG tag)."""
    a = pysam.AlignedSegment(header)
    a.query_name = name
    a.flag = flag
    a.reference_id = tid
    a.reference_start = start
    a.mapping_quality = mapq
    a.cigartuples = cigar
    a.query_sequence = "".join(bases)
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
    a.set_tag("RG", group)
    return a


def make_once(out, if_missing, make):
    """Calls make(dir) on a sibling directory and renames it to out, under a
    lock on out.lock, so that concurrent callers never see half a data set;
    with if_missing an existing out is kept."""
    out = os.path.abspath(out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if if_missing and os.path.isdir(out):
            return
        work = out + ".work"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        make(work)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(work, out)
