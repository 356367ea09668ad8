# Module globals per algo: two instances of this script in one run each set
# a global of the script and an attribute of the plenarix module to their
# own name, and every engine call and accumulate sees only that name.
# Writes one JSON object.
#   --algo Python globals.py Algo OUT NAME
import json

import plenarix

OWNER = None
SEEN = set()


class Algo:
    def __init__(self, context, out, name):
        global OWNER
        self.out = out
        self.before = [OWNER, getattr(plenarix, "owner", None)]
        OWNER = name
        plenarix.owner = name

    def open(self):
        pass

    def engine(self, context):
        return Engine()

    def accumulate(self, seen):
        SEEN.update(seen)
        SEEN.update([OWNER, plenarix.owner])

    def close(self):
        with open(self.out, "w") as f:
            json.dump({"before": self.before, "owner": OWNER, "seen": sorted(SEEN)}, f)


class Engine:
    def start(self):
        self.seen = {OWNER, plenarix.owner}

    def step(self, start, end):
        self.seen.update([OWNER, plenarix.owner])

    def stop(self):
        return sorted(self.seen)
