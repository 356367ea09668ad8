# The depth of every position, one step at a time, as samtools depth -a
# prints it: "contig position(1-based) depth".
#   --algo Python coverage.py Algo OUT


class Algo:
    def __init__(self, context, out):
        self.out = out

    def open(self):
        self.file = open(self.out, "w")

    def engine(self, context):
        return Engine(context)

    def accumulate(self, text):
        self.file.write(text)

    def close(self):
        self.file.close()


class Engine:
    def __init__(self, context):
        self.context = context

    def start(self):
        self.contig = self.context.fragment[0]
        self.pieces = []

    def step(self, start, end):
        reads = self.context.fetch_reads(start, end)
        depth = self.context.coverage(start, end, reads)
        # One text per step: a shard's lines as separate objects would cost
        # more memory than the text.
        c = self.contig
        self.pieces.append("".join([f"{c}\t{p}\t{d}\n" for p, d in zip(range(start + 1, end + 1), depth)]))

    def stop(self):
        return "".join(self.pieces)
