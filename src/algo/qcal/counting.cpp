// Counting a read's covariate events: the read's span and normalised
// operations, its known-site mask, its mismatch, insertion and deletion
// events spread by base alignment quality, and the per-read-group cells.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/qcal/alignqualbase.h"
#include "base/check.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// The two flag bits are those of the SAM format.
constexpr uint16_t kFlagPaired = 0x1;
// Read only together with the paired bit: countRead takes a read for the second of its pair when
// both are set.
constexpr uint16_t kFlagSecondOfPair = 0x80;
// Base alignment quality refuses unmapped, QC-failed and duplicate reads.
constexpr uint16_t kFlagsRefused = kBAMFlagUnmapped | 0x200 | 0x400;

// Half the band of base alignment quality: the window reaches this far past
// the aligned bases.
constexpr int32_t kWindowMargin = BaseAlignQuality::kBandWidth / 2;

// An error of 0.5 is stored as 8388608. Integer sums do not depend on the order of adding, so
// counts merged from partial results equal those of a single pass over the same reads.
constexpr double kErrorScale = 16777216.0;  // errors are fixed point, 2^24

// Work space that grows and does not shrink. Elements kept from an earlier read still hold its
// values, so a caller clears or overwrites what it uses, and a later growth of the same vector
// invalidates the pointer.
template <class T>
T* grown(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Such operations hold no read bases, so dropping them at either end of a read moves reference
// positions but leaves the base count as it is.
bool consumesReferenceOnly(int32_t op) {
    return op == kBAQOpDeletion || op == kBAQOpRefGap;
}

}  // namespace

// The copy gets as many read group slots as the original, all of them null, so index r means the
// same group in both. cellsOf fills a slot on first use, and the slots can then go to
// mergePartialCounts.
AlignQualBase AlignQualBase::countingCopy() const {
    AlignQualBase copy;
    copy.setMaxCycle(args.maximum_cycle_value);
    copy.keyIndex = keyIndex;
    copy.groups = groups;
    copy.keyMembers = keyMembers;
    copy.platformOfPL = platformOfPL;
    copy.cells.resize(cells.size());
    return copy;
}

// Rewrites the read as normalised operations in ops and lengths and returns its aligned span, its
// reference window and what to cut at either end. Caller arrays need room for
// maxSpanOps(cigarCount) entries, since nothing checks the bound while they are filled. Leading
// deletions stay in the arrays and are only counted in leadingOpsToDrop.
ReadSpan AlignQualBase::readSpan(const Read& read, int32_t contigLength, int32_t* ops,
                                 int32_t* lengths) {
    // Without caller arrays the operations land in ops_ and lengths_, where the next read
    // overwrites them.
    if (!ops) {
        ops = grown(ops_, size_t(maxSpanOps(read.cigarCount)));
        lengths = grown(lengths_, size_t(maxSpanOps(read.cigarCount)));
    }
    ReadSpan span;
    if (read.cigarCount > 0) {
        // Only the first and last CIGAR words are looked at. Hard clips matter here although they
        // leave no bases: a clipped end gets no extra window for an insertion.
        const auto clip = [](uint32_t word) {
            const uint32_t op = cigarOp(word);
            return op == kCigarSoftClip || op == kCigarHardClip;
        };
        span.leadingClip = clip(read.cigar[0]);
        span.trailingClip = clip(read.cigar[read.cigarCount - 1]);
    }

    // A pair whose insert is shorter than the read reads into the adapter:
    // the read's bases beyond its mate's end are removed.
    int64_t from = read.pos, to = read.end;
    const uint16_t f = read.flag;
    if (read.insertSize != 0 && (f & kFlagPaired) &&
        !(f & (kBAMFlagUnmapped | kBAMFlagMateUnmapped)) &&
        bool(f & kBAMFlagReverse) != bool(f & kBAMFlagMateReverse)) {
        // The reverse read loses its low end: with pos 100, end 200 and the mate at 110, from
        // becomes 110.
        if (f & kBAMFlagReverse) {
            if (int64_t(read.matePos) + 1 < read.end) from = std::max<int64_t>(from, read.matePos);
        } else if (read.pos <= int64_t(read.matePos) + read.insertSize) {
            // The forward read loses its high end: pos 100, end 200 and an insert of 80 give to =
            // 180. The sums are 64-bit, so positions near the int32 limit do not overflow.
            to = std::min<int64_t>(to, read.pos + std::llabs(int64_t(read.insertSize)));
        }
    }

    int32_t n = 0;
    const auto add = [&](int32_t op, int32_t len) {
        ops[n] = op;
        lengths[n] = len;
        ++n;
    };
    AlignmentBlockIter it;
    read.beginBlocks(it, from, to, kBlockMatch | kBlockInsertion | kBlockDeletion);
    if (!read.nextBlock(it)) {
        // Nothing aligned: every base is a leading clip.
        span.firstAligned = span.lastAlignedEnd = span.windowStart = span.windowEnd =
            std::clamp<int32_t>(read.pos, 0, contigLength);
        // countReads takes this one clip off as the leading clip, so its L becomes 0 and the read
        // is passed over.
        span.lengthLeft = read.length;
        if (read.length > 0) add(kBAQOpSoftClip, read.length);
        span.firstIsSoftClip = read.length > 0;
        span.opCount = n;
        return span;
    }

    // Bases before the first block: cut when the window was narrowed there,
    // else a soft clip.
    const int32_t firstRef = it.refBegin;
    if (firstRef > read.pos) {
        // The cut covers everything before the first block, a soft clip included, so no clip
        // operation is added in this branch.
        span.frontCut = it.queryBegin;
    } else if (it.queryBegin > 0) {
        add(kBAQOpSoftClip, it.queryBegin);
        span.firstIsSoftClip = true;
    }
    // Index of the first operation that comes from a block. The trimming of deletions and gaps
    // below stops here and so cannot remove the leading clip.
    const int32_t blocksFrom = n;
    int32_t refEnd = firstRef, queryEnd = it.queryBegin;
    do {
        // A jump in reference position between two blocks becomes an operation of its own: a block
        // ending at 150 followed by one starting at 400 gives a gap of 250. The first block has no
        // predecessor and opens none.
        if (n > blocksFrom && it.refBegin > refEnd) {
            add(kBAQOpRefGap, it.refBegin - refEnd);
            span.refGap = true;
        }
        switch (it.type) {
            case kBlockMatch:
                add(kBAQOpAligned, it.refEnd - it.refBegin);
                break;
            case kBlockInsertion:
                add(kBAQOpInsertion, it.queryEnd - it.queryBegin);
                break;
            default:
                add(kBAQOpDeletion, it.refEnd - it.refBegin);
                break;
        }
        refEnd = it.refEnd;
        queryEnd = it.queryEnd;
    } while (read.nextBlock(it));

    // Bases after the last block: dropped when the window was narrowed
    // there (with a deletion it ends on), else a soft clip.
    int32_t length = read.length;
    bool trailingSoftClip = false;
    if (refEnd < read.end) {
        // Bases from queryEnd on are left out of the length. The loop after it moves refEnd back
        // over trailing deletions and gaps, so the span ends on an operation that has bases.
        length = queryEnd;
        while (n > blocksFrom && consumesReferenceOnly(ops[n - 1])) refEnd -= lengths[--n];
    } else if (read.length > queryEnd) {
        add(kBAQOpSoftClip, read.length - queryEnd);
        trailingSoftClip = true;
    }

    // Leading deletions move the first aligned position forward: a block start of 100 behind a
    // deletion of 3 gives 103.
    int32_t first = firstRef;
    int32_t i = blocksFrom;
    for (; i < n && consumesReferenceOnly(ops[i]); ++i) first += lengths[i];
    span.leadingOpsToDrop = i - blocksFrom;
    span.firstAligned = first;
    span.lastAlignedEnd = std::max(refEnd, first);

    // An insertion at either end of the aligned part widens the window by
    // its length, unless the read is clipped at that end.
    const int32_t last = n - 1 - int32_t(trailingSoftClip);
    const int32_t leadingInsertion =
        !span.leadingClip && i < n && ops[i] == kBAQOpInsertion ? lengths[i] : 0;
    const int32_t trailingInsertion =
        !span.trailingClip && last >= i && ops[last] == kBAQOpInsertion ? lengths[last] : 0;
    // The margin is 7 / 2 = 3. An aligned end of 1100 asks for a window up to 1103; on a contig of
    // 1102 bases the window is cut to 1102 and windowPastEnd is set, which makes base alignment
    // quality refuse the read.
    const int64_t windowEnd = int64_t(span.lastAlignedEnd) + kWindowMargin + trailingInsertion;
    span.windowEnd = int32_t(std::min<int64_t>(contigLength, windowEnd));
    span.windowPastEnd = contigLength < windowEnd;
    // The start is cut at 0 without setting a flag. With first = 1000 and a leading insertion of 2
    // it is 995. The outer min keeps the window length from going negative.
    span.windowStart =
        std::min(std::max(0, first - kWindowMargin - leadingInsertion), span.windowEnd);
    // Soft clips that were added as operations are still part of this length; countReads subtracts
    // them.
    span.lengthLeft = length - span.frontCut;
    span.opCount = n;
    return span;
}

// Sets mask to 1 for the read bases lying on known sites. Sites are half-open, in contig positions
// and sorted by start, and maxEnd[k] is the largest end among sites 0..k. The operations must
// begin at firstAligned, so a leading clip and leading deletions have to be dropped before the
// call.
void AlignQualBase::markKnownSites(const KnownSite* sites, const int32_t* maxEnd, size_t siteCount,
                                   int32_t firstAligned, int32_t lastAlignedEnd, const int32_t* ops,
                                   const int32_t* lengths, int32_t opCount, uint8_t* mask,
                                   int32_t L) {
    std::memset(mask, 0, size_t(L));
    // Sites starting before the read's end; walking back, none of them
    // reaches the read once the largest end so far does not.
    size_t k = size_t(std::lower_bound(sites, sites + siteCount, lastAlignedEnd,
                                       [](const KnownSite& s, int32_t p) { return s.start < p; }) -
                      sites);
    // Take sites [10,12), [15,40) and [20,22) and a read over [30,60), so that maxEnd is 12, 40,
    // 40. The walk skips the third site, marks the second and stops at the first because 12 does
    // not pass 30.
    while (k > 0 && maxEnd[k - 1] > firstAligned) {
        const KnownSite& site = sites[--k];
        if (site.end <= firstAligned) continue;
        // The bases aligned to the site's first and last position; a
        // position in a deletion maps to the base before it.
        int32_t begin = site.start < firstAligned ? 0 : -1;
        // -1 means not found yet. A site reaching over an end of the read has that side settled
        // here, so the walk below looks only for positions inside the aligned span.
        int32_t end = site.end > lastAlignedEnd ? L : -1;
        const int32_t lastPos = site.end - 1;
        int32_t x = 0, ref = firstAligned;
        for (int32_t o = 0; o < opCount && (begin < 0 || end < 0); ++o) {
            const int32_t len = lengths[o];
            switch (ops[o]) {
                case kBAQOpAligned:
                case kBAQOpSoftClip:
                    // No lower bound is needed: an unsettled position is not before firstAligned,
                    // and an earlier operation would have taken a smaller one.
                    if (begin < 0 && site.start < ref + len) begin = x + (site.start - ref);
                    if (end < 0 && lastPos < ref + len) end = x + (lastPos - ref) + 1;
                    x += len;
                    ref += len;
                    break;
                case kBAQOpInsertion:
                    // Inserted bases are masked only when the site covers both neighbours. For 5
                    // aligned, 2 inserted and 5 aligned bases from position 100, site [104,106)
                    // marks bases 4 to 7, while [104,105) marks base 4 alone.
                    x += len;
                    break;
                case kBAQOpDeletion:
                    // After 5 aligned bases from 100 and a deletion of 105 to 107, site [106,107)
                    // gives begin 4 and end 5, so base 4 is marked.
                    if (begin < 0 && site.start < ref + len) begin = std::max(0, x - 1);
                    if (end < 0 && lastPos < ref + len) end = std::max(0, x - 1) + 1;
                    ref += len;
                    break;
                default:
                    std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", ops[o]);
                    break;
            }
        }
        // A position no operation reaches marks nothing, or up to the end.
        begin = begin < 0 ? L : std::min(begin, L);
        end = end < 0 ? L : std::min(end, L);
        if (begin < end) std::memset(mask + begin, 1, size_t(end - begin));
    }
}

// Allocates the cells of a read group on its first counted read, value-initialised by make_unique.
// A slot that is still null therefore means nothing was counted, and mergePartialCounts relies on
// that.
QCalDataUnit* AlignQualBase::cellsOf(int32_t r) {
    auto& owned = cells[size_t(r)];
    if (!owned) owned = std::make_unique<QCalDataUnit[]>(size_t(cellsPerReadGroup));
    return owned.get();
}

// Counts one read part into the cells of read group r: it flags events, turns them into fractional
// errors, computes the covariate keys and then adds to the cells. Returns 0, with no cell touched,
// when the group has no platform or base alignment quality refuses the read, else 1.
int AlignQualBase::countRead(const ReadPart& p, int32_t r) {
    const int32_t platform = groups[size_t(r)].platform;
    if (platform == kPlatformNone) return 0;
    const int32_t L = p.length;
    const bool reverse = p.flag & kBAMFlagReverse;

    // Events: one flag per base and kind.
    int32_t* flagSpace = grown(events_, 3 * size_t(L));
    // The buffer still holds the flags of the previous read.
    std::memset(flagSpace, 0, 3 * size_t(L) * sizeof(int32_t));
    int32_t* const flags[RecalEvent::kCount] = {flagSpace, flagSpace + L, flagSpace + 2 * L};
    bool seen[RecalEvent::kCount] = {false, false, false};
    // w runs along the read and v along the reference from the first aligned position; insertions
    // and soft clips move only w, deletions only v.
    int32_t w = 0, v = 0;
    int32_t queryStart = -1, queryEnd = 0;
    for (int32_t o = 0; o < p.opCount; ++o) {
        const int32_t n = p.lengths[o];
        switch (p.ops[o]) {
            case kBAQOpAligned: {
                if (queryStart < 0) queryStart = w;
                // Operations reaching beyond L must not write past the flags.
                const int32_t inRead = std::clamp(L - w, 0, n);
                for (int32_t i = 0; i < inRead; ++i) {
                    // A base aligned past the window's end compares with no base.
                    const int64_t at = int64_t(p.firstAlignedOffset) + v + i;
                    const uint8_t refCode =
                        at >= 0 && at < p.refLength ? kQualCalBaseCode[uint8_t(p.ref[at])] : 4;
                    if (kQualCalBaseCode[uint8_t(p.bases[w + i])] != refCode) {
                        flags[RecalEvent::kMismatch][w + i] = 1;
                        seen[RecalEvent::kMismatch] = true;
                    }
                }
                w += n;
                v += n;
                queryEnd = w;
                break;
            }
            case kBAQOpInsertion:
                if (queryStart < 0) queryStart = w;
                // Sequencing reaches the insertion from the base before it
                // (forward) or after it (reverse).
                if (!reverse && w > 0 && w <= L) {
                    // With 5 aligned bases before an insertion of 2, a forward read flags base 4
                    // and a reverse read base 7. An insertion with no base on that side is not
                    // flagged.
                    flags[RecalEvent::kInsertion][w - 1] = 1;
                    seen[RecalEvent::kInsertion] = true;
                }
                w += n;
                if (reverse && w < L) {
                    flags[RecalEvent::kInsertion][w] = 1;
                    seen[RecalEvent::kInsertion] = true;
                }
                queryEnd = w;
                break;
            case kBAQOpDeletion:
                // A deletion gives one flag whatever its length: after 5 bases, base 4 on a
                // forward read and base 5 on a reverse one. As the first operation it gives none.
                if (o > 0) {
                    const int32_t at = reverse ? w : w - 1;
                    if (at >= 0 && at < L) {
                        flags[RecalEvent::kDeletion][at] = 1;
                        seen[RecalEvent::kDeletion] = true;
                    }
                }
                v += n;
                break;
            case kBAQOpSoftClip:
                w += n;
                break;
            default:
                std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", p.ops[o]);
                break;
        }
    }
    if (queryStart < 0) queryStart = 0;
    queryEnd = std::min(queryEnd, L);

    // A null entry stands for a kind without events. Its observations are still counted, with an
    // error of 0.
    const double* errors[RecalEvent::kCount] = {nullptr, nullptr, nullptr};
    if (seen[0] || seen[1] || seen[2]) {
        const int32_t* const events[RecalEvent::kCount] = {flags[0], flags[1], flags[2]};
        // Runs only when some event was seen, because without one all fractions would be 0. An
        // empty window is passed as one past the end, since computeBaq asserts at least one
        // reference base. The return comes before cellsOf, so a refused read does not even
        // allocate cells.
        if (fractionalErrors(p.ref, p.refLength, p.bases, p.quals, L, p.ops, p.lengths, p.opCount,
                             p.firstAlignedOffset, queryStart, std::max(queryStart, queryEnd),
                             events, (p.flag & kFlagsRefused) != 0,
                             p.windowPastEnd || p.refLength < 1))
            return 0;
        for (int e = 0; e < RecalEvent::kCount; ++e)
            if (seen[e]) errors[e] = baq.errors(e);
    }

    QCalDataUnit* const groupCells = cellsOf(r);

    // The first L keys serve mismatches and the next L both insertions and deletions; the contexts
    // are laid out the same way.
    int32_t* cycles = grown(cycleKeys_, 2 * size_t(L));
    const bool second = (p.flag & kFlagPaired) && (p.flag & kFlagSecondOfPair);
    computeCycleKeys(p.bases, L, platform, second, reverse, cycleMin, cycleMax,
                     cycleKeyTable.data(), args.maximum_cycle_value, cycles, cycles + L);

    // One mask for all three kinds: the quality compared with the floor is the base quality, also
    // where insertion or deletion qualities are counted.
    uint8_t* skip = grown(skip_, size_t(L));
    for (int32_t i = 0; i < L; ++i)
        skip[i] = (p.knownSite && p.knownSite[i]) || p.quals[i] < quantizationFloor ||
                  kQualCalBaseCode[uint8_t(p.bases[i])] == 4;

    // Insertions and deletions share their context length and so their keys.
    int32_t* contexts = grown(contextKeys_, 2 * size_t(L));
    computeContextKeys(p.bases, p.quals, L, args.mismatches_context_size, reverse,
                       args.contextTailQuality, contexts);
    computeContextKeys(p.bases, p.quals, L, args.indels_context_size, reverse,
                       args.contextTailQuality, contexts + L);

    for (int e = 0; e < RecalEvent::kCount; ++e) {
        // Each event kind has its own total, quality, context and cycle cells inside the group's
        // single array.
        const EventBlock block = eventBlock(groupCells, e);
        QCalDataUnit* const qualityCells = block.quality;
        QCalDataUnit* const contextCells = block.context;
        QCalDataUnit* const cycleCells = block.cycle;
        const int64_t contextKeys = block.contextKeys;
        const int64_t cycleKeys = block.cycleKeys;
        // Read as unsigned bytes, so the quality cannot be negative as an index and one upper
        // check is enough.
        const uint8_t* const q =
            e == RecalEvent::kMismatch
                ? p.quals
                : reinterpret_cast<const uint8_t*>(e == RecalEvent::kInsertion ? p.insertionQuals
                                                                               : p.deletionQuals);
        const int32_t* const context = e == RecalEvent::kMismatch ? contexts : contexts + L;
        const int32_t* const cycle = e == RecalEvent::kMismatch ? cycles : cycles + L;
        const double* const error = errors[e];

        uint64_t observations = 0;
        double errorSum = 0.;
        for (int32_t i = 0; i < L; ++i) {
            // The share of an error that was spread onto a skipped base is lost: of a mismatch
            // spread as 1/3 over three bases, 2/3 is counted when one of them is skipped.
            if (skip[i]) continue;
            ++observations;
            const int32_t qi = q[i];
            uint64_t fixed = 0;
            if (error) {
                errorSum += error[i];
                fixed = uint64_t(std::lrint(error[i] * kErrorScale));
            }
            // A quality without a row of its own still counts in the total, whose sums are taken
            // before this check.
            if (qi >= kQualityCells) continue;
            QCalDataUnit& byQuality = qualityCells[qi];
            // One row per quality: quality 30 with 100 keys per row and key 7 is cell 3007. A key
            // must stay below the row length, or it would land in the row of the next quality.
            QCalDataUnit& byContext = contextCells[qi * contextKeys + context[i]];
            QCalDataUnit& byCycle = cycleCells[qi * cycleKeys + cycle[i]];
            ++byQuality.observations;
            ++byContext.observations;
            ++byCycle.observations;
            byQuality.errors += fixed;
            byContext.errors += fixed;
            byCycle.errors += fixed;
        }
        block.total->observations += observations;
        // Rounded once per read, not per base, so it can differ slightly from the cells: three
        // errors of 1/3 add 3 * 5592405 = 16777215 there and 16777216 here.
        if (error) block.total->errors += uint64_t(std::lrint(errorSum * kErrorScale));
    }
    return 1;
}

// Counts each read that has a usable read group. Known sites come relative to regionStart, and
// ref[refOffset] is the base at regionStart. groupMap turns a read's group index into an index of
// groups and cells, negative for groups not to be counted.
int AlignQualBase::countReads(int32_t regionStart, const char* ref, int64_t refLength,
                              int32_t refOffset, const std::vector<KnownSite>& knownSites,
                              const std::list<Read*>& reads, int32_t maxOps, int32_t contigLength,
                              const std::vector<int32_t>& groupMap) {
    // The step's known sites in contig positions, sorted, with the largest
    // end so far: a read finds its sites by a search.
    sites_.clear();
    for (const KnownSite& s : knownSites)
        sites_.push_back({regionStart + s.start, regionStart + s.end});
    // markKnownSites searches by start and needs this order. Ties may fall either way, because
    // maxEnd is a running maximum.
    std::sort(sites_.begin(), sites_.end(),
              [](const KnownSite& a, const KnownSite& b) { return a.start < b.start; });
    int32_t* maxEnd = grown(sitesMaxEnd_, sites_.size());
    for (size_t i = 0; i < sites_.size(); ++i)
        maxEnd[i] = i == 0 ? sites_[i].end : std::max(maxEnd[i - 1], sites_[i].end);

    // Contig position of ref[0]: regionStart 10000 with refOffset 500 gives 9500, so a window
    // starting at 9990 begins at ref[490].
    const int64_t bufferStart = int64_t(regionStart) - refOffset;
    for (Read* read : reads) {
        if (!read->readGroup) continue;
        const int32_t merged = read->readGroup->index;
        PLX_ASSERT(merged >= 0 && size_t(merged) < groupMap.size());
        const int32_t r = groupMap[size_t(merged)];
        if (r < 0 || groups[size_t(r)].platform == kPlatformNone) continue;

        // Room for all that readSpan can write for this read. Since it is handed the arrays, it
        // does not grow the vectors again and both pointers stay valid.
        const size_t room = size_t(std::max(maxOps, maxSpanOps(read->cigarCount)));
        int32_t* ops = grown(ops_, room);
        int32_t* lengths = grown(lengths_, room);
        const ReadSpan span = readSpan(*read, contigLength, ops, lengths);

        // The counted part: without leading deletions and both soft clips.
        int32_t from = 0, to = span.opCount, leadingClip = 0, trailingClip = 0;
        // The order follows the layout of the arrays: clip first, then the leading deletions.
        // Operations of 5 clipped, 2 deleted, 90 aligned and 5 clipped give from = 2, to = 3 and L
        // = 100 - 5 - 5 = 90.
        if (span.firstIsSoftClip) leadingClip = lengths[from++];
        from += span.leadingOpsToDrop;
        const int32_t walked = to;  // known sites are mapped over the trailing clip too
        if (to > from && ops[to - 1] == kBAQOpSoftClip) trailingClip = lengths[--to];
        const int32_t L = span.lengthLeft - leadingClip - trailingClip;
        if (L <= 0) continue;  // nothing aligned to count

        uint8_t* known = grown(knownMask_, size_t(L));
        markKnownSites(sites_.data(), maxEnd, sites_.size(), span.firstAligned, span.lastAlignedEnd,
                       ops + from, lengths + from, walked - from, known, L);

        const int64_t windowOffset = span.windowStart - bufferStart;
        // The whole window must lie inside the reference buffer, as countRead indexes it by window
        // offset alone.
        PLX_ASSERT(windowOffset >= 0 &&
                   windowOffset + (span.windowEnd - span.windowStart) <= refLength);
        // At most one of the two is nonzero, since readSpan either cuts the front or records a
        // soft clip. Bases and all three quality arrays shift by the same amount to stay aligned.
        const int32_t cut = span.frontCut + leadingClip;
        ReadPart part;
        part.bases = read->bases() + cut;
        part.quals = read->quals() + cut;
        part.insertionQuals = read->insertionQuals() + cut;
        part.deletionQuals = read->deletionQuals() + cut;
        part.length = L;
        part.ops = ops + from;
        part.lengths = lengths + from;
        part.opCount = to - from;
        part.ref = ref + windowOffset;
        part.refLength = span.windowEnd - span.windowStart;
        part.firstAlignedOffset = span.firstAligned - span.windowStart;
        part.windowPastEnd = span.windowPastEnd;
        part.flag = read->flag;
        // Points into a buffer reused for the next read, so it is good only for this call.
        part.knownSite = known;
        countRead(part, r);
    }
    return 1;
}

// Adds counts gathered elsewhere, with slot i of partial belonging to slot i of cells. partial may
// be shorter than cells, and its arrays must hold cellsPerReadGroup entries each.
void AlignQualBase::mergePartialCounts(std::vector<std::unique_ptr<QCalDataUnit[]>> partial) {
    PLX_ASSERT(partial.size() <= cells.size());
    for (size_t i = 0; i < partial.size(); ++i) {
        if (!partial[i]) continue;
        if (!cells[i]) {
            // With nothing counted here yet, the array is taken over instead of being added to
            // fresh zeros.
            cells[i] = std::move(partial[i]);
            continue;
        }
        QCalDataUnit* to = cells[i].get();
        const QCalDataUnit* from = partial[i].get();
        for (int64_t c = 0; c < cellsPerReadGroup; ++c) {
            to[c].observations += from[c].observations;
            to[c].errors += from[c].errors;
        }
    }
}

}  // namespace plx
