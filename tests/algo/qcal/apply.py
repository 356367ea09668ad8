#!/usr/bin/env python3
"""Applies a recalibration table to the reads of a SAM/BAM file, written
independently of the C++ code: per base it walks the chain read-group
estimate -> quality estimate -> context and cycle deviations -> quantized
value, with its own empirical-quality estimate. Prints one line per read:
name, then the base qualities, BI and BD as decimal lists (BI/BD as text
bytes), "-" for a read left unchanged. A read without BI or BD has quality 45
at every base there.

usage: apply.py TABLE READS [MIN_QUAL]
Discrete-cycle platforms only (ILLUMINA and the like); identity quantization.
"""
import functools
import math
import sys

import pysam

MAX_QUALITY = 93
PLATFORMS = [("454", 5), ("CAPILLARY", 8), ("COMPLETE", 3), ("COMPLETE_GENOMICS", 3),
             ("HELICOS", 9), ("ILLUMINA", 0), ("IONTORRENT", 6), ("LS454", 5),
             ("PACBIO", 2), ("SLX", 0), ("SOLEXA", 0), ("SOLID", 1)]
EVENTS = "MID"
COMPLEMENT = {"A": "T", "C": "G", "G": "C", "T": "A"}


@functools.lru_cache(maxsize=None)
def estimate(observations, errors, prior):
    """The most probable quality 0..60: binomial likelihood plus a Gaussian
    prior on the distance to the prior quality (truncated, at most 40)."""
    n = observations + 2
    k = int(errors + 0.5) + 1
    if n > 2147483646:
        k = int(2147483646.0 / n * k + 0.5)
        n = 2147483646
    best, best_score = 0, None
    for q in range(61):
        if k > n or q == 0:
            # No coefficient, or a certain error at quality 0: no likelihood.
            likelihood = -sys.float_info.max
        else:
            # The binomial coefficient is the same for every q: left out.
            likelihood = k * (-q / 10.0) + (n - k) * math.log10(1.0 - 10.0 ** (-q / 10.0))
        d = min(abs(math.trunc(q - prior)), 40)
        weight = 0.9 * math.exp(-2.0 * d * d)
        prior_term = math.log10(weight) if weight > 0 else -sys.float_info.max
        score = likelihood + prior_term
        if best_score is None or score > best_score:
            best, best_score = q, score
    return min(best, MAX_QUALITY)


def round_half_away(x):
    r = math.trunc(x)
    if abs(x - r) >= 0.5:
        r += 1 if x > 0 else -1
    return r


def quantize(x, offset):
    i = min(MAX_QUALITY, round_half_away(x))
    return max(i, 1) + offset


def fixed_errors(text):
    return math.floor(float(text) * 16777216.0 + 0.5) / 16777216.0


def load(path):
    """Returns settings and per read group the rows of each table."""
    settings = {"mismatches_context_size": 2, "indels_context_size": 3,
                "maximum_cycle_value": 500}
    groups = {}
    with open(path) as f:
        lines = f.read().split("\n")
    tables = int(lines[0].split(":")[2])
    at = 1
    for _ in range(tables):
        rows = int(lines[at].split(":")[3].rstrip(";"))
        name = lines[at + 1].split(":")[2]
        body = [line.split("\t") for line in lines[at + 3:at + 3 + rows]]
        at += 4 + rows
        for row in body:
            if name == "Arguments" and row[0] in settings and row[1] != "null":
                settings[row[0]] = int(row[1])
            elif name == "RecalTable0":
                g = groups.setdefault(row[0], {"t0": {}, "t1": {}, "ctx": {}, "ctx_rows": {},
                                              "cyc": {}, "keys": {}})
                g["t0"][row[1]] = (float(row[3]), int(row[4]), fixed_errors(row[5]))
            elif name == "RecalTable1":
                key = int(row[1]) + (0 if row[2] == "M" else 33)
                groups[row[0]]["keys"].setdefault(row[2], []).append(key)
                groups[row[0]]["t1"][(row[2], key)] = (int(row[4]), fixed_errors(row[5]))
            elif name == "RecalTable2":
                key = int(row[1]) + (0 if row[4] == "M" else 33)
                groups[row[0]]["keys"].setdefault(row[4], []).append(key)
                unit = (int(row[6]), fixed_errors(row[7]))
                if row[3] == "Context":
                    # A later row with the same letters replaces the earlier one.
                    groups[row[0]]["ctx_rows"][(row[4], key, row[2])] = unit
                else:
                    cycle = int(row[2])
                    if abs(cycle) <= settings["maximum_cycle_value"]:
                        groups[row[0]]["cyc"][(row[4], key, cycle)] = unit
    for g in groups.values():
        # Context values go in ascending order of their letters; every value
        # holding a letter other than ACGT means "no context", so of several
        # such values the one sorting last decides.
        for (event, key, letters), unit in sorted(g["ctx_rows"].items()):
            value = letters if all(c in "ACGT" for c in letters) else None
            g["ctx"][(event, key, value)] = unit
        g["span"] = {e: (min(keys), max(keys)) for e, keys in g["keys"].items()}
    return settings, groups


def contexts(bases, quals, k, reverse):
    """The context letters of each position (oldest first), None without one."""
    good = [i for i, q in enumerate(quals) if q > 2]
    out = [None] * len(bases)
    if not good:
        return out
    lo, hi = good[0], good[-1]
    if reverse:
        # Read on the other strand: the window p..p+k-1, complemented, backwards.
        text = "".join(COMPLEMENT.get(b, "N") for b in bases)
        for p in range(lo, hi - k + 2):
            letters = text[p:p + k][::-1]
            if not letters.strip("ACGT"):
                out[p] = letters
    else:
        for p in range(lo + k - 1, hi + 1):
            letters = bases[p - k + 1:p + 1]
            if not letters.strip("ACGT"):
                out[p] = letters
    return out


def cycles(length, reverse, second, indel):
    out = []
    for i in range(length):
        c = length - i if reverse else i + 1
        if second:
            c = -c
        if indel and (i < 4 or i >= length - 4):
            c = None
        out.append(c)
    return out


def value_of(group, event, v, ctx, cyc):
    """The recalibrated value of reported quality key v of event."""
    offset = 0 if event == "M" else 33
    reported, obs, err = group["t0"][event]
    g = estimate(obs, err, reported)
    span = group["span"].get(event)
    if span is None or v < span[0] or v > span[1]:
        return quantize(g, offset)
    base = g
    if (event, v) in group["t1"]:
        base = estimate(*group["t1"][(event, v)], g)
    delta = None
    if (event, v, ctx) in group["ctx"]:
        delta = estimate(*group["ctx"][(event, v, ctx)], base) - base
    if cyc is not None and (event, v, cyc) in group["cyc"]:
        d = estimate(*group["cyc"][(event, v, cyc)], base) - base
        return quantize(base + delta + d if delta is not None else base + d, offset)
    if delta is not None:
        return quantize(base + delta, offset)
    return quantize(base, offset)


def main():
    settings, groups = load(sys.argv[1])
    min_qual = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    platforms = {}
    memo = {}  # (read group, event, quality, context, cycle) -> value
    with pysam.AlignmentFile(sys.argv[2], check_sq=False) as reads:
        for rg in reads.header.to_dict().get("RG", []):
            pl = rg.get("PL", "").upper()
            platforms[rg["ID"]] = next((i for name, i in PLATFORMS if name in pl), -1)
        for read in reads:
            rg = read.get_tag("RG") if read.has_tag("RG") else None
            quals = list(read.query_qualities)
            # A read without BI/BD has quality 45 ('N') at every base.
            bi = [ord(c) for c in (read.get_tag("BI") if read.has_tag("BI") else "N" * len(quals))]
            bd = [ord(c) for c in (read.get_tag("BD") if read.has_tag("BD") else "N" * len(quals))]
            if rg not in groups or platforms.get(rg, -1) < 0:
                print(read.query_name, "-")
                continue
            group = groups[rg]
            bases = read.query_sequence
            reverse = read.is_reverse
            second = read.is_paired and read.is_read2
            arrays = {"M": quals, "I": bi, "D": bd}
            out = {}
            for event in EVENTS:
                if event not in group["t0"]:
                    out[event] = arrays[event]
                    continue
                k = settings["mismatches_context_size" if event == "M" else "indels_context_size"]
                ctx = contexts(bases, quals, k, reverse)
                cyc = cycles(len(bases), reverse, second, event != "M")
                values = []
                for v, c, y in zip(arrays[event], ctx, cyc):
                    if v >= min_qual:
                        key = (rg, event, v, c, y)
                        value = memo.get(key)
                        if value is None:
                            value = memo[key] = value_of(group, event, v, c, y)
                        v = value
                    values.append(v)
                out[event] = values
            print(read.query_name, *(",".join(map(str, out[e])) for e in EVENTS))


if __name__ == "__main__":
    main()
