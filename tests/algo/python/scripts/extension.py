# Sets the extension to (100, 50) in the constructor; every engine keeps its
# widened window (advance) and, in the shard's last step, counts the depth
# over all of it. Writes per shard "# contig start end extension" and the
# depth lines of the window as samtools depth -a prints them.
#   --algo Python extension.py Algo OUT


class Algo:
    def __init__(self, context, out):
        self.out = out
        context.extension = (100, 50)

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
        contig, start, self.shard_end = self.context.fragment
        before, after = self.context.extension
        self.first = max(0, start - before)
        self.last = min(self.context.contig[2], self.shard_end + after)
        self.text = "# %s %d %d %d %d\n" % (contig, start, self.shard_end, before, after)

    def step(self, start, end):
        self.context.advance(self.first)
        if end == self.shard_end:
            reads = self.context.fetch_reads(self.first, self.last)
            depth = self.context.coverage(self.first, self.last, reads)
            contig = self.context.fragment[0]
            self.text += "".join("%s\t%d\t%d\n" % (contig, self.first + 1 + i, d) for i, d in enumerate(depth))

    def stop(self):
        return self.text
