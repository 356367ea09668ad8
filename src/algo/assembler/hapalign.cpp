// Haplotype alignment into the result set: collecting the distinct paths,
// placing the ones that miss a window end, and aligning the rest one by one
// or incrementally with the anchored aligner.
#include "algo/assembler/hapalign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "algo/smithwaterman/smithwaterman.h"

namespace plx {

// Byte order, with a prefix before the longer string: AC sorts before ACG. Sorting this way puts
// haplotypes with long shared prefixes next to each other, which lets alignIncrementally reuse
// rows.
bool haplotypeBasesLess(const Haplotype* a, const Haplotype* b) {
    const int32_t la = int32_t(a->length), lb = int32_t(b->length);
    const int32_t common = std::max(0, std::min(la, lb));
    if (common > 0) {
        const int c = std::memcmp(a->bases, b->bases, size_t(common));
        if (c != 0) return c < 0;
    }
    return la < lb;
}

// An alignment is kept if it spans the whole window, so a window shorter than 30 bases keeps none.
// With refLen 300, 100M5D195M covers 300 and passes; 100M5I195M covers 295 and fails.
bool acceptsHaplotypeAlignment(bool placed, const Cigar& cigar, int32_t refLen) {
    // Below this many reference bases an alignment says too little to keep.
    constexpr int64_t kMinCoveredReference = 30;
    if (!placed || cigar.empty()) return false;
    for (uint32_t e : cigar) {
        if (cigarOp(e) == kCigarRefSkip) return false;
    }
    const int64_t covered = cigarReferenceLength(cigar);
    return covered >= kMinCoveredReference && covered == refLen;
}

namespace {

constexpr int32_t kPad = int32_t(alignmentPad.size());

// The placing of paths that miss a window end: a local alignment, and the
// realignment of its clipped core.
constexpr SWParameters kDanglingParameters{1, -4, -6, -1};

std::string_view basesOf(const Haplotype& h) {
    return {h.bases, size_t(h.length)};
}

struct Options {
    bool placeDangling;  // records that miss a window end are placed first
    bool realign;        // ... realigning a core clipped inside the window
    // Covers haplotypes kept after the padded alignment; the reference and realigned cores are
    // added without a log line.
    bool logAdds;
    bool trace;  // placing lines to standard error
};

// The working state of one call.
class HaplotypeAligner {
  public:
    // The set, location, reference bases and logger are borrowed and must outlive the object. So
    // must the records passed to run, as seen_ holds views into them.
    HaplotypeAligner(AssemblyResultSet& set, const GenomeLoc& location, const char* refBases,
                     int32_t refLen, int32_t kmerSize, const Logger& logger, const Options& options)
        : set_(set),
          location_(location),
          ref_(refBases),
          refLen_(refLen),
          kmerSize_(kmerSize),
          logger_(logger),
          options_(options) {}

    void run(const std::vector<HaplotypeInfo>& records, int32_t iterativeThreshold,
             AlignmentWorkspace& workspace) {
        // Paths that reach both window ends are collected first, so a placed path that turns out
        // equal to one of them is dropped as a duplicate. The aligner is chosen after placing,
        // once the queue is complete: with a threshold of 5, six queued haplotypes are aligned
        // incrementally.
        std::vector<const HaplotypeInfo*> dangling;
        for (const HaplotypeInfo& record : records) {
            if (options_.placeDangling && !(record.startsAtRef && record.endsAtRef))
                dangling.push_back(&record);
            else
                collect(record);
        }
        for (const HaplotypeInfo* record : dangling) placeDangling(*record);
        if (int64_t(toAlign_.size()) > iterativeThreshold)
            alignIncrementally(workspace);
        else
            alignEach();
    }

  private:
    // Whether bases are new to both the result set and this call.
    bool isNew(std::string_view bases) {
        if (seen_.count(bases)) return false;
        probe_.bases = bases.data();
        probe_.length = bases.size();
        return !set_.uniqueSet.count(&probe_);
    }

    std::unique_ptr<Haplotype> windowHaplotype(std::string_view bases, double score, bool owned) {
        auto h = std::make_unique<Haplotype>();
        if (owned) {
            h->bases = copyBases(bases.data(), bases.size());
            h->ownsBases = true;
        } else {
            h->bases = bases.data();
        }
        h->length = bases.size();
        h->location = location_;
        h->score = score;
        return h;
    }

    void queue(std::unique_ptr<Haplotype> h) {
        // The view points at the haplotype's bases, which stay put when toAlign_ grows or is
        // sorted, since just the pointers move.
        seen_.insert(basesOf(*h));
        maxLen_ = std::max(maxLen_, int32_t(h->length));
        toAlign_.push_back(std::move(h));
    }

    void collect(const HaplotypeInfo& record) {
        const std::string_view bases = record.bases;
        if (!isNew(bases)) return;
        if (!record.isRef) {
            queue(windowHaplotype(bases, record.score, false));
            return;
        }
        seen_.insert(bases);
        std::unique_ptr<Haplotype> ref = windowHaplotype(bases, record.score, false);
        ref->isRef = true;
        // The reference needs no aligner: it is added at once as a full-length match, ahead of the
        // queued haplotypes.
        appendCigarOp(ref->cigar, uint32_t(refLen_), kCigarMatch);
        set_.add(ref.get());
    }

    // A local alignment finds where the path lies in the window. Where its clips fall then decides
    // between realigning the unclipped core and trimming the path.
    void placeDangling(const HaplotypeInfo& record) {
        const std::string& b = record.bases;
        const int32_t len = int32_t(b.size());
        Cigar g;
        SWAlignmentResult local(g);
        // Local scoring floors the fill at 0, so the alignment starts where its
        // matching run does.
        SMITHWATERMAN::SWPairwiseAlignment(true, LOCAL)
            .align(local, ref_, refLen_, b.data(), len, kDanglingParameters);
        const int32_t o = local.alignmentOffset;
        if (options_.trace)
            std::fprintf(stderr,
                         "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n",
                         b.c_str(), o, cigarToString(g).c_str(), local.score);
        if (o < 0) {
            if (options_.trace)
                std::fprintf(stderr,
                             "DanglingHap %s failed to aligned to ref has negtive start (%d)\n",
                             b.c_str(), o);
            return;
        }
        if (g.empty()) return;
        const int64_t span = cigarReferenceLength(g), stop = o + span;
        if (stop > refLen_) return;  // not a placement inside the window

        const size_t last = g.size() - 1;
        bool misplacedClip = false;
        // A clip is accepted at an end that touches the window edge. With refLen 300, 20S80M at 0
        // and 80M20S at 220 are fine, while 20S80M at 50 or 80M20S at 100 (stop 180) is misplaced.
        for (size_t i = 0; i < g.size(); ++i) {
            if (cigarOp(g[i]) != kCigarSoftClip || (i == last && stop == refLen_)) continue;
            if (i > 0 || o > 0) misplacedClip = true;
        }
        // A CIGAR that is one lone clip counts in both p and q; the length checks in realign and
        // trimAndExtend allow for that.
        const int32_t p =
            cigarOp(g.front()) == kCigarSoftClip ? int32_t(cigarLength(g.front())) : 0;
        const int32_t q = cigarOp(g.back()) == kCigarSoftClip ? int32_t(cigarLength(g.back())) : 0;
        if (misplacedClip && options_.realign)
            realign(record, o, int32_t(span), p, q);
        else
            trimAndExtend(record, o, int32_t(stop), p, q);
    }

    void realign(const HaplotypeInfo& record, int32_t o, int32_t span, int32_t p, int32_t q) {
        const std::string& b = record.bases;
        const int32_t stop = o + span, coreLen = int32_t(b.size()) - p - q;
        // Nothing left to align on one side or the other: not placeable.
        if (span <= 0 || coreLen <= 0) return;
        Cigar core;
        SWAlignmentResult again(core);
        SMITHWATERMAN::SWPairwiseAlignment(false, GAP_AT_START)
            .align(again, ref_ + o, span, b.data() + p, coreLen, kDefaultSWParameters);
        const int64_t coreSpan = cigarReferenceLength(core);
        // The flanks are joined on as plain matches or clips at o and stop, so the core must fill
        // that range exactly.
        if (again.alignmentOffset != 0 || coreSpan != span) {
            if (options_.trace)
                std::fprintf(stderr,
                             "DanglingHap %s failed to re-align to ref expected range(%d,%d), got "
                             "range (%d,%d)\n",
                             b.c_str(), o, stop, o + again.alignmentOffset,
                             int32_t(o + again.alignmentOffset + coreSpan));
            return;
        }
        if (options_.trace)
            std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n",
                         b.c_str(), o, stop, cigarToString(core).c_str());

        // A deque leaves its strings in place as it grows, which the views in seen_ need: a short
        // string stored inside its object would otherwise move.
        std::string& bases = owned_.emplace_back();
        // An unclipped end is filled with reference out to the window edge; a clipped end keeps
        // its own bases and its clip. With refLen 300 and 20S80M at 50, stop is 130: 100 path
        // bases plus 170 of reference, with CIGAR 20S, the core, then 170M.
        if (p == 0) bases.append(ref_, size_t(o));
        bases += b;
        if (q == 0) bases.append(ref_ + stop, size_t(refLen_ - stop));
        if (!isNew(bases)) {
            owned_.pop_back();
            return;
        }
        seen_.insert(bases);

        Haplotype h;
        h.bases = bases.data();
        h.length = bases.size();
        if (p > 0)
            appendCigarOp(h.cigar, uint32_t(p), kCigarSoftClip);
        else
            appendCigarOp(h.cigar, uint32_t(o), kCigarMatch);
        for (uint32_t e : core) appendCigarOp(h.cigar, cigarLength(e), cigarOp(e));
        if (q > 0)
            appendCigarOp(h.cigar, uint32_t(q), kCigarSoftClip);
        else
            appendCigarOp(h.cigar, uint32_t(refLen_ - stop), kCigarMatch);
        h.location = location_;
        // A clipped end does not reach the window edge, so the location shrinks to the aligned
        // part: in the same case start moves by 50 and stop stays.
        if (p > 0) h.location.start = location_.start + o;
        if (q > 0) h.location.stop = location_.start + stop;
        h.score = record.score;
        // Added without the acceptance test, which would refuse a placement that covers part of
        // the window. h ends with this method, so the set must not keep its address.
        set_.add(&h);
    }

    // Drops the clipped ends, fills the window with reference on either side and queues the result
    // for the padded aligner. 80M20S at 220 with refLen 300 gives 220 reference bases plus 80 of
    // the path.
    void trimAndExtend(const HaplotypeInfo& record, int32_t o, int32_t stop, int32_t p, int32_t q) {
        const std::string& b = record.bases;
        const int32_t keep = std::max(0, int32_t(b.size()) - p - q);
        std::string bases;
        bases.reserve(size_t(o) + size_t(keep) + size_t(refLen_ - stop));
        bases.append(ref_, size_t(o));
        bases.append(b, size_t(std::min<int32_t>(p, int32_t(b.size()))), size_t(keep));
        bases.append(ref_ + stop, size_t(refLen_ - stop));
        if (!isNew(bases)) return;
        // Asks for a copy, as the local string ends with this method.
        queue(windowHaplotype(bases, record.score, true));
    }

    bool keepIfAccepted(Haplotype& h, bool placed) {
        if (!acceptsHaplotypeAlignment(placed, h.cigar, refLen_)) return false;
        set_.add(&h);
        if (options_.logAdds)
            logger_.log(kLogInfo, "Adding haplotype %s from graph with kmer %d",
                        cigarToString(h.cigar).c_str(), kmerSize_);
        return true;
    }

    void alignEach() {
        for (const auto& h : toAlign_) {
            const bool placed =
                alignToReferencePadded(ref_, refLen_, h->bases, int32_t(h->length), h->cigar);
            keepIfAccepted(*h, placed);
        }
    }

    void alignIncrementally(AlignmentWorkspace& ws) {
        // Sized for the longest queued haplotype, so it must come after the last call to queue.
        prepareAlignmentWorkspace(ws, refLen_, maxLen_);
        // Order affects how many rows are reused, not which ones are valid, because rowsFor
        // compares the actual neighbours. Two haplotypes are neighbours in either order.
        if (toAlign_.size() > 2)
            std::sort(toAlign_.begin(), toAlign_.end(), [](const auto& a, const auto& b) {
                return haplotypeBasesLess(a.get(), b.get());
            });
        HaplotypeRowPlan plan;
        for (size_t i = 0; i < toAlign_.size(); ++i) {
            Haplotype& h = *toAlign_[i];
            const bool last = i + 1 == toAlign_.size();
            const std::string_view next = last ? std::string_view() : basesOf(*toAlign_[i + 1]);
            // rowsFor and finish must alternate: the first states what the last alignment left for
            // this one and what to keep for the next, the second records the outcome.
            const SWAnchorRows rows = plan.rowsFor(basesOf(h), last ? nullptr : &next);
            const bool placed = alignToReferencePaddedInWorkspace(
                ref_, refLen_, h.bases, int32_t(h.length), rows.validForwardRows, rows.anchorRow,
                rows.validBackwardRows, rows.neededBackwardRows, maxLen_, h.cigar, ws);
            // An empty haplotype is placed without running the aligner.
            plan.finish(keepIfAccepted(h, placed), h.length > 0);
        }
    }

    AssemblyResultSet& set_;
    const GenomeLoc& location_;
    const char* ref_;
    int32_t refLen_;
    int32_t kmerSize_;
    const Logger& logger_;
    Options options_;

    std::vector<std::unique_ptr<Haplotype>> toAlign_;
    int32_t maxLen_ = 0;
    std::unordered_set<std::string_view> seen_;  // into records, toAlign_ and owned_
    std::deque<std::string> owned_;              // bases of realigned placements
    Haplotype probe_;                            // a view for set look-ups
};

}  // namespace

// Compares a haplotype with the next one to find the rows both share. With 100 and 98 bases
// sharing the first 40 and, where room allows, the last 30, prefix_ is 40 + kPad, suffix_ 30 +
// kPad and the anchor row 70 + kPad, which leaves the shared suffix to the backward rows.
SWAnchorRows HaplotypeRowPlan::rowsFor(std::string_view hap, const std::string_view* next) {
    const int32_t len = int32_t(hap.size());
    int32_t end = len + 2 * kPad, keep = 0;
    prefix_ = 0;
    suffix_ = 0;
    if (next) {
        const std::string_view n = *next;
        const int32_t shared =
            int32_t(std::mismatch(hap.begin(), hap.end(), n.begin(), n.end()).first - hap.begin());
        prefix_ = shared + kPad;
        // Keeps the suffix from running into the shared prefix in the shorter of the two.
        const int32_t room = std::min(len - 1, int32_t(n.size()) - 1) - prefix_;
        int32_t s = 0;
        if (room > 0)
            while (s < room && hap[size_t(len - 1 - s)] == n[n.size() - 1 - size_t(s)]) ++s;
        suffix_ = s + kPad;
        // A suffix under 3 rows is not kept; the anchor is then the last row and no backward rows
        // are asked for.
        if (suffix_ >= 3) {
            keep = suffix_;
            end -= suffix_;
        }
    }
    anchor_ = end;
    // The previous call filled forward rows up to its anchor row only.
    return {std::min(prevPrefix_, prevAnchor_), end, prevSuffix_, keep};
}

// Moves this haplotype's overlap into the prev fields for the following rowsFor call. A refused or
// unaligned haplotype resets them to 0 forward rows and 1 backward row, the same value as when no
// suffix was kept, so its shared rows are not offered for reuse.
void HaplotypeRowPlan::finish(bool accepted, bool aligned) {
    if (accepted && aligned) {
        prevPrefix_ = prefix_;
        prevAnchor_ = anchor_;
        prevSuffix_ = suffix_ >= 3 ? suffix_ : 1;
    } else {
        prevPrefix_ = 0;
        prevAnchor_ = 0;
        prevSuffix_ = 1;
    }
}

void computeCigar(const std::vector<HaplotypeInfo>& records, AssemblyResultSet& set,
                  const GenomeLoc& location, const char* refBases, int32_t refLen,
                  int32_t iterativeThreshold, AlignmentWorkspace& workspace, int32_t kmerSize,
                  const Logger& logger, bool alignFlag, int32_t debugFlags) {
    // The bit with value 4 turns on both the log lines for added haplotypes and the placing lines
    // on standard error.
    const bool trace = (debugFlags & 4) != 0;
    HaplotypeAligner(set, location, refBases, refLen, kmerSize, logger,
                     Options{true, alignFlag, trace, trace})
        .run(records, iterativeThreshold, workspace);
}

void alignGraphHaplotypes(const std::vector<HaplotypeInfo>& records, AssemblyResultSet& set,
                          const GenomeLoc& location, const char* refBases, int32_t refLen,
                          int32_t iterativeThreshold, AlignmentWorkspace& workspace,
                          int32_t kmerSize, const Logger& logger, bool dumpGraphs) {
    // No placing here: a path that misses a window end goes straight to alignment and is kept if
    // it still spans the window.
    HaplotypeAligner(set, location, refBases, refLen, kmerSize, logger,
                     Options{false, false, dumpGraphs, false})
        .run(records, iterativeThreshold, workspace);
}

}  // namespace plx
