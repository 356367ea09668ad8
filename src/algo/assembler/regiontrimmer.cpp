// Active-region trimming; see regiontrimmer.h.
#include "algo/assembler/regiontrimmer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/errorformat.h"
#include "base/logger.h"

namespace plx {

namespace {

const Logger& trimmerLog() {
    static const Logger logger("Trimmer");
    return logger;
}

// Positions next to or inside an indel or soft clip, over [hs, he].
class IndelMarks {
  public:
    // One slot per reference position from hs to he inclusive. With he = hs - 1 there are no
    // slots, so marked() answers false everywhere and widen() leaves its bounds alone.
    IndelMarks(int64_t hs, int64_t he) : hs_(hs), marks_(size_t(std::max<int64_t>(he - hs + 1, 0))) {}

    // An event over [100, 103) marks 99 to 103: its own positions and one neighbour on each side.
    // The range is clipped to start at hs and end before he, so the index stays inside marks_ as
    // long as he is the constructor's.
    void mark(const Event& e, int64_t he) {
        if (e.type == Event::kSNP) return;
        const int64_t from = std::max<int64_t>(int64_t(e.start) - 1, hs_);
        const int64_t to = std::min<int64_t>(int64_t(e.end) + 1, he);
        for (int64_t p = from; p < to; ++p) marks_[size_t(p - hs_)] = 1;
    }
    bool marked(int64_t p) const { return p >= hs_ && p - hs_ < int64_t(marks_.size()) && marks_[size_t(p - hs_)]; }

    // Moves es left off marked positions and ee right until neither ee nor
    // ee - 1 is marked, within [hs, he].
    void widen(int64_t& es, int64_t& ee, int64_t he) const {
        while (es > hs_ && marked(es)) --es;
        while (ee < he && (marked(ee) || marked(ee - 1))) ++ee;
    }

  private:
    int64_t hs_;
    std::vector<uint8_t> marks_;
};

// The haplotype cut to [cutStart, cutEnd) of the reference, or null when
// its cut CIGAR begins or ends with an indel. Throws like
// cutCigarToReference.
std::unique_ptr<Haplotype> cutHaplotype(const Haplotype& h, const GenomeLoc& region, int64_t cutStart,
                                        int64_t cutEnd) {
    // Offsets into the haplotype's bases, not reference positions; they differ as soon as an
    // insertion, deletion or leading soft clip comes before them.
    int64_t firstBase = 0;
    int64_t endBase = 0;
    Cigar cigar = cutCigarToReference(h.cigar, cutStart - h.location.start,
                                      cutEnd - h.location.start, firstBase, endBase);
    if (cigar.empty() || isIndelOp(cigarOp(cigar.front())) || isIndelOp(cigarOp(cigar.back())))
        return nullptr;
    // The CIGAR may consume more bases than the haplotype holds, so the range is checked before
    // copyBases reads it. firstBase cannot be negative here, since cutCigarToReference throws in
    // that case.
    if (firstBase > endBase || endBase > int64_t(h.length)) {
        PLX_THROW(std::runtime_error, "haplotype bases [%d, %d) of its cut lie outside its %d bases",
                  firstBase, endBase, int64_t(h.length));
    }
    auto cut = std::make_unique<Haplotype>();
    cut->length = uint64_t(endBase - firstBase);
    cut->bases = copyBases(h.bases + firstBase, cut->length);
    cut->ownsBases = true;
    cut->isRef = h.isRef;
    cut->score = h.score;
    cut->location.contigIndex = region.contigIndex;
    cut->location.contig = region.contig;
    cut->location.start = int32_t(cutStart);
    cut->location.stop = int32_t(cutEnd);
    cut->cigar = std::move(cigar);
    return cut;
}

// The haplotype or its events are dropped whether or not debug is set; debug only decides if the
// reason is logged.
void logDropped(FILE* debug, const std::exception& e) {
    if (debug) trimmerLog().log(kLogError, "%s", e.what());
}

void setLoc(GenomeLoc& loc, const GenomeLoc& region, int64_t start, int64_t stop) {
    loc.contigIndex = region.contigIndex;
    loc.contig = region.contig;
    loc.start = int32_t(start);
    loc.stop = int32_t(stop);
}

}  // namespace

// Walks the CIGAR once, keeping what falls in [from, to), both relative to the haplotype start.
// For 10M2D10M cut to [5, 17) the result is 5M2D5M with bases [5, 15): firstBase is 0 + (5 - 0),
// and endBase is 10 + (17 - 12), because the deletion advanced r but not b.
Cigar cutCigarToReference(const Cigar& cigar, int64_t from, int64_t to, int64_t& firstBase,
                          int64_t& endBase) {
    Cigar out;
    firstBase = -1;
    endBase = -1;
    int64_t r = 0;  // reference position, relative to the haplotype start
    int64_t b = 0;  // base offset
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t op = cigarOp(cigar[i]);
        const int64_t n = cigarLength(cigar[i]);
        // At the cut's end only a soft clip may still be added. An insertion sitting exactly at to
        // is therefore left out, and endBase already stands before its bases.
        if (r == to && op != kCigarSoftClip) break;
        bool stop = false;
        switch (op) {
            case kCigarMatch:
            case kCigarEqual:
            case kCigarDiff:
            case kCigarDel: {
                const bool deletion = op == kCigarDel;
                const int64_t keepStart = std::max(r, from);
                const int64_t keepEnd = std::min(r + n, to);
                if (keepStart < keepEnd) {
                    appendCigarOp(out, uint32_t(keepEnd - keepStart), op);
                    // A leading soft clip kept the cut's start at base 0.
                    if (keepStart == from && firstBase < 0) firstBase = deletion ? b : b + (from - r);
                    // A deletion consumes no bases, so a cut ending inside one ends at b, the
                    // offset reached before it.
                    if (keepEnd == to) endBase = deletion ? b : b + (to - r);
                }
                // r moves by the full length, not just the kept part; passing to is what ends the
                // loop below, while landing exactly on it lets a following soft clip be seen.
                r += n;
                if (!deletion) b += n;
                break;
            }
            case kCigarIns:
                // An insertion exactly at from is kept. Unless a soft clip leads, it becomes the
                // first element, and cutHaplotype then returns null.
                if (r >= from) appendCigarOp(out, uint32_t(n), op);
                b += n;
                break;
            case kCigarSoftClip:
                // A leading soft clip is kept only when the cut starts at the haplotype's own
                // start. Its bases count in b either way: 5S10M cut to [0, 10) gives bases [0,
                // 15).
                if (i == 0) {
                    if (r == from) {
                        appendCigarOp(out, uint32_t(n), op);
                        firstBase = 0;
                    }
                    b += n;
                } else {
                    // A later soft clip is taken as the haplotype's end: it is kept whole, endBase
                    // moves past its bases and the walk stops.
                    appendCigarOp(out, uint32_t(n), op);
                    b += n;
                    endBase = b;
                    stop = true;
                }
                break;
            default:
                throwUntranslated<std::runtime_error>("Unsupported cigar operator in trimCigar");
        }
        if (stop || r > to) break;
    }
    // Still -1 when no kept element begins at from or ends at to, for example 10M with to = 12.
    if (firstBase < 0 || endBase < 0) {
        throwUntranslated<std::runtime_error>("aln_start < 0 || aln_end < 0");
    }
    return out;
}

// Collects the events, derives a padded window around those touching the region, then cuts each
// haplotype to it. Without events it returns early and leaves both locations and trimmed as the
// caller passed them.
void trimActiveRegion(TrimSettings settings, const GenomeLoc& activeRegion, int32_t padding,
                      const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                      const std::vector<Event>& extraEvents, GenomeLoc& trimmedActiveRegion,
                      GenomeLoc& extendedActiveRegion,
                      std::vector<std::unique_ptr<Haplotype>>& trimmed, bool emitRefConfidence,
                      FILE* debug) {
    // Events, and where each haplotype's own run of them begins and ends.
    std::vector<Event> events = extraEvents;
    // Index pairs stay valid while events grows. extraEvents lie before the first pair, so they
    // count for the span and the indel marks but not for the widening by deletions.
    std::vector<std::pair<size_t, size_t>> eventsOf(haplotypes.size());
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const size_t before = events.size();
        try {
            haplotypes[i]->getEvents(refHaplotype, events);
        } catch (const std::exception& e) {
            // Removes events appended before the failure, leaving this haplotype an empty run. The
            // haplotype itself still goes on to the cutting step.
            events.resize(before);
            logDropped(debug, e);
        }
        eventsOf[i] = {before, events.size()};
    }
    if (events.empty()) return;

    const int64_t rs = activeRegion.start;
    const int64_t re = activeRegion.stop;
    const int64_t hs = refHaplotype.location.start;
    const int64_t he = refHaplotype.location.stop;

    // The span of the variants that touch the region.
    int64_t spanStart = rs;
    // If no event overlaps the region, the span stays the whole region. Otherwise the first
    // overlapping event replaces it and later ones stretch it: [90, 105) and [150, 151) in region
    // [100, 200) give [90, 151).
    int64_t spanEnd = re;
    bool nonSnp = false;
    bool overlapped = false;
    for (const Event& e : events) {
        if (e.start >= re || e.end <= rs) continue;
        spanStart = overlapped ? std::min<int64_t>(spanStart, e.start) : e.start;
        spanEnd = overlapped ? std::max<int64_t>(spanEnd, e.end) : e.end;
        overlapped = true;
        nonSnp |= e.type != Event::kSNP;
    }
    const int64_t vs = std::max(spanStart, hs);
    const int64_t ve = std::min(spanEnd, he);

    // A single overlapping event that is not a SNP selects the indel padding for both sides.
    const int64_t p = nonSnp ? settings.indelPadding : settings.snpPadding;
    const int64_t ms = std::max(std::max<int64_t>(rs - settings.maxSpanExtension, 0), hs);
    const int64_t me = std::min<int64_t>(re + settings.maxSpanExtension, he);
    // Padding stops at ms, but the variants themselves are never cut off. With ms = 975 and p =
    // 75, vs = 1010 gives fs = 975, while vs = 960 gives fs = 960.
    const int64_t fs = std::min(vs, std::max(ms, std::max<int64_t>(vs - p, 0)));
    const int64_t fe = std::max(ve, std::min(me, ve + p));

    // The trimmed region never leaves the active region. With emitRefConfidence it follows the
    // bare variant span instead of the padded one.
    const int64_t as = std::max(rs, emitRefConfidence ? vs : fs);
    const int64_t ae = std::min(re, emitRefConfidence ? ve : fe);
    setLoc(trimmedActiveRegion, activeRegion, as, ae);

    // Both sides get the same extension: the larger overhang of the padded span, capped by
    // padding. With fs = 975, fe = 1100, as = 1000, ae = 1100 and padding 100, x is 25, and the
    // window becomes [975, 1125) if the reference haplotype reaches that far.
    const int64_t x = std::min<int64_t>(padding, std::max({fe - ae, as - fs, int64_t(0)}));
    int64_t es = std::max(std::max<int64_t>(as - x, 0), hs);
    int64_t ee = std::min(ae + x, he);

    // When the setting is off, hs - 1 makes the marks empty, which also turns the later widen call
    // into a no-op.
    IndelMarks marks(hs, settings.extendOverIndels ? he : hs - 1);
    if (settings.extendOverIndels) {
        for (const Event& e : events) marks.mark(e, he);
        marks.widen(es, ee, he);
    }
    // Reported before the widening by deletions, so the haplotypes may be cut to a wider window
    // than extendedActiveRegion.
    setLoc(extendedActiveRegion, activeRegion, es, ee);

    if (settings.widenByDeletions) {
        // Starting from 0 means the window can grow but not shrink.
        int64_t g = 0;
        for (const auto& [first, last] : eventsOf) {
            int64_t total = 0;
            for (size_t k = first; k < last; ++k) {
                const Event& e = events[k];
                if (e.type == Event::kDeletion) total += std::min<int64_t>(e.end, ee) - std::max<int64_t>(e.start, es);
            }
            g = std::max(g, total);
        }
        es = std::max(es - g, hs);
        ee = std::min(ee + g, he);
        // The moved bounds may land beside another indel, where a cut could begin or end with it
        // and be rejected, so they are checked again.
        marks.widen(es, ee, he);
    }

    // Cut in list order; a stable sort then keeps the first of equal bases.
    std::vector<std::unique_ptr<Haplotype>> cuts;
    cuts.reserve(haplotypes.size());
    for (const auto& h : haplotypes) {
        // A haplotype that covers only part of the window is cut to its own extent, and one with
        // no overlap is skipped.
        const int64_t cutStart = std::max<int64_t>(es, h->location.start);
        const int64_t cutEnd = std::min<int64_t>(ee, h->location.stop);
        if (cutStart >= cutEnd) continue;
        try {
            if (auto cut = cutHaplotype(*h, activeRegion, cutStart, cutEnd)) cuts.push_back(std::move(cut));
        } catch (const std::exception& e) {
            logDropped(debug, e);
        }
    }
    const AssemblyResultSet::BasesOrder order;
    std::stable_sort(cuts.begin(), cuts.end(),
                     [&](const auto& a, const auto& b) { return order(a.get(), b.get()); });
    // Entries already in trimmed are neither compared with the new cuts nor dumped.
    const size_t firstNew = trimmed.size();
    for (auto& cut : cuts) {
        // After the sort equal cuts are neighbours, so comparing with the last one kept is enough.
        // The new entries end up in BasesOrder, not in list order.
        if (trimmed.size() > firstNew && !order(trimmed.back().get(), cut.get())) continue;
        trimmed.push_back(std::move(cut));
    }

    if (!debug || trimmed.size() - firstNew < 2) return;
    const std::string& contig = activeRegion.contig;
    std::fprintf(debug, "after trimm :\n");
    std::fprintf(debug, "callableSpan : %s\n", locationText(contig, int32_t(vs), int32_t(ve)).c_str());
    std::fprintf(debug, "padding      : %d\n", int32_t(p));
    std::fprintf(debug, "maxSpan      : %s\n", locationText(contig, int32_t(ms), int32_t(me)).c_str());
    std::fprintf(debug, "extendedSpan : %s\n", locationText(contig, int32_t(fs), int32_t(fe)).c_str());
    std::fprintf(debug, "active region %s\n", locationText(contig, int32_t(as), int32_t(ae)).c_str());
    std::fprintf(debug, "extened active region %s\n", locationText(contig, int32_t(es), int32_t(ee)).c_str());
    std::fprintf(debug, "return extened active region %s\n",
                 locationText(contig, extendedActiveRegion.start, extendedActiveRegion.stop).c_str());
    Haplotype cutRef;
    // Points into refHaplotype's bases without copying them. The offset is valid because es is
    // never below hs.
    cutRef.bases = refHaplotype.bases + (es - hs);
    cutRef.length = uint64_t(ee - es);
    cutRef.isRef = true;
    cutRef.score = refHaplotype.score;
    setLoc(cutRef.location, activeRegion, es, ee);
    cutRef.cigar.push_back(cigarElement(uint32_t(ee - es), kCigarMatch));
    std::fprintf(debug, "refHaplotype : ");
    cutRef.dump(debug, cutRef, false);
    std::fprintf(debug, "\n");
    for (size_t i = firstNew; i < trimmed.size(); ++i) {
        std::fprintf(debug, "%d : ", int32_t(i - firstNew));
        trimmed[i]->dump(debug, cutRef, true);
        std::fprintf(debug, "\n");
    }
}

void trimActiveRegionSimple(TrimSettings settings, const GenomeLoc& activeRegion, int32_t padding,
                            const Haplotype& refHaplotype,
                            const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                            GenomeLoc& trimmedActiveRegion, GenomeLoc& extendedActiveRegion,
                            std::vector<std::unique_ptr<Haplotype>>& trimmed,
                            bool emitRefConfidence, FILE* debug) {
    // With no extra events, only those found in the haplotypes themselves shape the window.
    trimActiveRegion(settings, activeRegion, padding, refHaplotype, haplotypes, {},
                     trimmedActiveRegion, extendedActiveRegion, trimmed, emitRefConfidence, debug);
}

}  // namespace plx
