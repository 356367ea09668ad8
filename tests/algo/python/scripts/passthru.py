# A run-only class (no engine) for --passthru: logs the calls it gets in
# order and, in run, what the algo's own context gives: its attributes,
# reads and reference fetched by contig name, what a read of an earlier
# fetch raises, coverage, a temporary file, and the arguments it refuses.
# Writes one JSON object.
#   --algo Python passthru.py RunOnly OUT [args...]
import json
import os


class RunOnly:
    def __init__(self, context, out, *args):
        self.context = context
        self.out = out
        self.log = {"calls": ["init"], "args": list(args), "arg_types": [type(a).__name__ for a in args]}

    def open(self):
        self.log["calls"].append("open")

    def run(self):
        c = self.context
        log = self.log
        log["calls"].append("run")
        log["mode"] = c.mode
        log["fragment"] = c.fragment
        log["contig"] = c.contig
        log["extension"] = c.extension
        groups = c.read_groups
        log["read_groups"] = [dict(g) for g in groups]
        log["read_groups_types"] = [type(groups).__name__] + sorted({type(g).__name__ for g in groups})
        try:
            groups[0]["ID"] = "changed"
            log["read_groups_write"] = "no error"
        except TypeError:
            log["read_groups_write"] = "TypeError"

        reads = c.fetch_reads("chr2", 1000, 5000)
        log["chr2_default"] = [[r.name, r.flags, r.start] for r in reads]
        kept = reads[0]
        kept_bases = kept.bases
        everything = c.fetch_reads("chr3", 70000, 80000, 0)
        log["chr3_all"] = [[r.name, r.flags, r.start] for r in everything]
        try:
            kept_bases = kept.bases
            log["purged"] = "no error"
        except RuntimeError as e:
            log["purged"] = str(e)
        log["kept_bases_before"] = kept_bases is not None
        log["coverage"] = c.coverage(70000, 70100, everything)
        log["ref_end"] = c.fetch_ref("chr1", 199990, 200100)
        log["ref_start"] = c.fetch_ref("chr2", 0, 70)

        # Arguments refused with an exception: (call, exception type name,
        # whether the message names the unknown contig).
        log["refused"] = []
        for call in ("c.fetch_reads('chrX', 0, 10)", "c.fetch_ref('chrX', 0, 10)", "c.fetch_ref('chr1', 10, 5)",
                     "c.fetch_ref('chr1', -1, 5)", "c.fetch_ref('chr1', 0, 2**32)", "c.coverage(10, 5, [])",
                     "c.coverage(0, 2**32, [])", "c.tempfile('notes.txt', 9)", "c.tempfile('notes.txt', -1)",
                     "setattr(c, 'extension', (2**32, 0))", "setattr(c, 'extension', (0, -1))"):
            try:
                eval(call)
                log["refused"].append([call, "no error", False])
            except Exception as e:
                log["refused"].append([call, type(e).__name__, "chrX" in str(e)])

        name = c.tempfile("notes.txt", 4)
        log["tempfile"] = [os.path.basename(name), os.path.isfile(name), os.path.getsize(name)]
        os.remove(name)

    def close(self):
        self.log["calls"].append("close")
        with open(self.out, "w") as f:
            json.dump(self.log, f)
