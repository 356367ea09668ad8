# Every attribute of every placed read (fetch_reads with mask 0), one JSON
# list per read in genome order, each read in the step that holds its start:
#   name, read group ID, index of the group object in the context's
#   read_groups, bases, qualities (as phred+33 text), flags, cigar,
#   cigar_blocks, chr, start, end, mate_chr, mate_start, insert_size,
#   map_qual, aux(), aux("NM"), aux("QQ"), whether bases, quals and
#   cigar_blocks give the same object twice, and the type names met.
# OUT is written gzip-compressed (no time stamp: the same reads give the same
# bytes). OUT.shards gets one JSON line per shard: fragment, contig, mode,
# read_groups, and what reading a read of an earlier step raised.
#   --algo Python dump.py Algo OUT
import gzip
import json

PHRED = bytes((q + 33) % 256 for q in range(256))


class Algo:
    def __init__(self, context, out):
        self.out = out

    def open(self):
        self.file = gzip.GzipFile(self.out, "wb", compresslevel=1, mtime=0)
        self.shards = open(self.out + ".shards", "w")

    def engine(self, context):
        return Engine(context)

    def accumulate(self, shard):
        reads, summary = shard
        self.file.write(reads.encode())
        self.shards.write(summary)

    def close(self):
        self.file.close()
        self.shards.close()


def type_names(values):
    return sorted({type(v).__name__ for v in values})


class Engine:
    def __init__(self, context):
        self.context = context

    def start(self):
        self.lines = []
        self.stale = None
        self.purge_errors = []

    def step(self, start, end):
        if self.stale is not None:
            try:
                self.stale.bases
                self.purge_errors.append("no error")
            except RuntimeError as e:
                self.purge_errors.append(str(e))
        groups = self.context.read_groups
        for r in self.context.fetch_reads(start, end, 0):
            if r.start < start:
                continue
            group = r.group
            index = next((i for i, g in enumerate(groups) if g is group), -1)
            quals = r.quals
            blocks = r.cigar_blocks
            aux = r.aux()
            same = r.bases is r.bases and quals is r.quals and blocks is r.cigar_blocks
            kinds = ([type(quals).__name__, type(blocks).__name__] + type_names(blocks) + [type(aux).__name__] +
                     type_names(aux) + type_names(v for _, v in aux))
            self.lines.append(json.dumps([
                r.name, None if group is None else group["ID"], index, r.bases,
                None if quals is None else bytes(quals).translate(PHRED).decode("latin-1"),
                r.flags, r.cigar, blocks, r.chr, r.start, r.end, r.mate_chr, r.mate_start,
                r.insert_size, r.map_qual, aux, r.aux("NM"), r.aux("QQ"), same, "/".join(kinds)],
                separators=(",", ":")) + "\n")
            self.stale = r

    def stop(self):
        c = self.context
        summary = {
            "fragment": c.fragment, "contig": c.contig, "mode": c.mode,
            "read_groups": [dict(g) for g in c.read_groups], "purge_errors": sorted(set(self.purge_errors)),
        }
        return ("".join(self.lines), json.dumps(summary) + "\n")
