// Construction, merging and trimming of merged segments.
#include "algo/tncnv/acnvsegment.h"

#include <algorithm>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {
// The run of run's entries that overlap [start, end) (sites: start <= pos < end).
void overlapping(const SegmentRun& run, uint32_t start, uint32_t end, int32_t& first,
                 int32_t& last, int32_t& count) {
    // An empty overlap leaves both indexes at -1 and the count at 0; trimming and merging test the
    // count before they use the indexes.
    first = last = -1;
    count = 0;
    for (int32_t i = run.first; i < run.end; ++i) {
        const IntervalEntry* t = (*run.targets)[size_t(i)];
        // Stopping here relies on the run being ordered by start: no later entry can then begin
        // before end.
        if (t->start >= end) break;
        if (t->end > start) {
            if (first < 0) first = i;
            last = i + 1;
        }
    }
    if (first >= 0) count = last - first;
}
}  // namespace

ACNVSegment::ACNVSegment(std::string c, uint32_t s, uint32_t e, const SegmentRun* cn,
                         const SegmentRun* snp)
    : contig(std::move(c)), start(s), end(e), length(int32_t(e - s)) {
    if (cn) {
        targetList = cn->targets;
        targetValues = cn->values;
        overlapping(*cn, start, end, firstTarget, endTarget, numTargets);
    }
    if (snp) {
        siteList = snp->targets;
        overlapping(*snp, start, end, firstSnp, endSnp, numSnps);
    }
}

void ACNVSegment::trim() {
    const bool hasTargets = numTargets > 0;
    const bool hasSites = numSnps > 0;
    if (!hasTargets && !hasSites) return;
    if (!hasTargets) {
        start = (*siteList)[size_t(firstSnp)]->start;
        end = (*siteList)[size_t(endSnp - 1)]->end;
        return;
    }
    // Targets can only narrow the range and sites can only widen it again, so the targets must be
    // applied first. A range [100, 900) with targets spanning [150, 700) and a site at 800 becomes
    // [150, 700) and then [150, 801).
    start = std::max(start, uint32_t((*targetList)[size_t(firstTarget)]->start));
    end = std::min(end, uint32_t((*targetList)[size_t(endTarget - 1)]->end));
    if (hasSites) {
        start = std::min(start, uint32_t((*siteList)[size_t(firstSnp)]->start));
        end = std::max(end, uint32_t((*siteList)[size_t(endSnp - 1)]->end));
    }
}

// The caller must pass the two in genomic order; only the contigs are checked. Both sides must
// index the same lists, because the result keeps left's list and takes right's only where left has
// none.
ACNVSegment mergeSegments(const ACNVSegment& left, const ACNVSegment& right) {
    if (left.contig != right.contig) {
        PLX_THROW(std::runtime_error, "Cannot merge two segements on two contigs.");
    }
    ACNVSegment m = left;
    m.end = right.end;
    m.length = int32_t(right.end - left.start);
    if (!m.targetList) {
        m.targetList = right.targetList;
        m.targetValues = right.targetValues;
    }
    if (!m.siteList) m.siteList = right.siteList;
    auto join = [](int32_t& first, int32_t& end, int32_t& count, const int32_t rFirst,
                   const int32_t rEnd, const int32_t rCount) {
        if (count == 0) {
            first = rFirst;
            end = rEnd;
            count = rCount;
        } else if (rCount > 0) {
            // The joined run is contiguous, so entries lying between the two runs are counted as
            // well: [3, 5) and [7, 9) give [3, 9) with a count of 6, not 4.
            end = rEnd;
            count = end - first;
        }
    };
    join(m.firstTarget, m.endTarget, m.numTargets, right.firstTarget, right.endTarget,
         right.numTargets);
    join(m.firstSnp, m.endSnp, m.numSnps, right.firstSnp, right.endSnp, right.numSnps);
    return m;
}

}  // namespace plx
