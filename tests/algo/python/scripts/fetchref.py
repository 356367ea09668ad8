# The reference one step at a time, as FASTA on standard output: one record
# per contig, then per shard the bases from 5 before its end to 100 after
# (fetch_ref clips them to the contig), headed by that region as samtools
# names it.
# Run with no class name or arguments.
#   --algo Python fetchref.py
import sys


class Algo:
    def __init__(self, context):
        self.contigs = {}
        self.tails = []

    def open(self):
        pass

    def engine(self, context):
        return Engine(context)

    def accumulate(self, shard):
        contig, bases, tail = shard
        self.contigs.setdefault(contig, []).append(bases)
        self.tails.append(tail)

    def close(self):
        for contig, pieces in self.contigs.items():
            sys.stdout.write(">%s\n%s\n" % (contig, "".join(pieces)))
        for region, bases in self.tails:
            sys.stdout.write(">%s\n%s\n" % (region, bases))
        sys.stdout.flush()


class Engine:
    def __init__(self, context):
        self.context = context

    def start(self):
        self.pieces = []

    def step(self, start, end):
        self.pieces.append(self.context.fetch_ref(start, end))

    def stop(self):
        contig, start, end = self.context.fragment
        tail = self.context.fetch_ref(end - 5, end + 100)
        region = "%s:%d-%d" % (contig, end - 4, end + 100)
        return (contig, "".join(self.pieces), (region, tail))
