# Reads per contig, each counted in the step that holds its start: with
# fetch_reads' default flag mask and with mask 0. Writes "contig default all"
# lines in genome order.
#   --algo Python counts.py Algo OUT


class Algo:
    def __init__(self, context, out):
        self.out = out
        self.counts = {}

    def open(self):
        pass

    def engine(self, context):
        return Engine(context)

    def accumulate(self, shard):
        contig, default, everything = shard
        total = self.counts.setdefault(contig, [0, 0])
        total[0] += default
        total[1] += everything

    def close(self):
        with open(self.out, "w") as f:
            for contig, (default, everything) in self.counts.items():
                f.write("%s\t%d\t%d\n" % (contig, default, everything))


class Engine:
    def __init__(self, context):
        self.context = context

    def start(self):
        self.default = 0
        self.everything = 0

    def step(self, start, end):
        fetch = self.context.fetch_reads
        self.default += sum(1 for r in fetch(start, end) if r.start >= start)
        self.everything += sum(1 for r in fetch(start, end, 0) if r.start >= start)

    def stop(self):
        return (self.context.fragment[0], self.default, self.everything)
