// Which point pairs the inversion and facing-clip checks are offered, in
// which order; a success ends the search for the current first point.
#include "algo/sv/synscan.h"

#include "algo/sv/dupdel.h"
#include "algo/sv/svrealign.h"

namespace plx {

namespace {

// Walks the points of each contig by index and offers pairs to checkInversionPair and
// checkFacingClipPair, which decide; a true return breaks the inner loop and the first index moves
// on. runImpreciseScans picks the scan families from the type bits, inversions first, and they run
// over the same point lists. ImpreciseStages gives each call a CandidateState made of pointers to
// its own members, so scan and realign add to the same junctions, lists and SV count.
void inversionScans(std::vector<PointMtStruct>& points, const std::string& contig,
                    CandidateState& state, int32_t gaptolinit) {
    const std::vector<PMUGroup>& groups = *state.groups;
    const size_t n = points.size();
    const uint32_t initGap = uint32_t(gaptolinit);
    if (n > 3) {
        // The n > 3 guard keeps the unsigned n - 3 from wrapping. Starting j at i + 2 keeps the
        // two adjacent pairs from sharing a point: with four points only i = 0, j = 2 is tried.
        for (size_t i = 0; i < n - 3; ++i) {
            if (!isAdjacentOppositePair(points, i, groups, initGap)) continue;
            for (size_t j = i + 2; j < n - 1; ++j) {
                if (!isAdjacentOppositePair(points, j, groups, initGap)) continue;
                if (checkInversionPair(points, i, j, contig, "INV", state, false, false, false,
                                       gaptolinit))
                    break;
            }
        }
    }
    if (n > 2) {
        // Here the first end is a single live point and only the second must be an adjacent pair,
        // so j may start right after i. The last argument is a fixed 10, not gaptolinit.
        for (size_t i = 0; i < n - 2; ++i) {
            if (!pointAlive(points[i], groups)) continue;
            for (size_t j = i + 1; j < n - 1; ++j) {
                if (!isAdjacentOppositePair(points, j, groups)) continue;
                if (checkInversionPair(points, i, j, contig, "INV", state, true, false, false, 10))
                    break;
            }
        }
        // The mirror case: the pair comes first and a single point second, so j skips i + 1 and
        // may reach the last point.
        for (size_t i = 0; i < n - 2; ++i) {
            if (!isAdjacentOppositePair(points, i, groups)) continue;
            for (size_t j = i + 2; j < n; ++j)
                if (checkInversionPair(points, i, j, contig, "INV", state, false, true, false, 10))
                    break;
        }
    }
}

void facingClipScans(std::vector<PointMtStruct>& points, const std::string& contig,
                     CandidateState& state) {
    const std::vector<PMUGroup>& groups = *state.groups;
    const size_t n = points.size();
    if (n < 2) return;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!pointAlive(points[i], groups)) continue;
        for (size_t j = i + 1; j < n; ++j)
            if (checkFacingClipPair(points[i], points[j], contig, "=", state)) break;
    }
    // The same check with the partner before the first point, nearest first. The test j-- > 0
    // compares before it decrements, so i = 3 tries 2, 1, 0 and the unsigned index stops without
    // wrapping.
    for (size_t i = 1; i < n; ++i) {
        if (!pointAlive(points[i], groups)) continue;
        for (size_t j = i; j-- > 0;)
            if (checkFacingClipPair(points[i], points[j], contig, "=", state)) break;
    }
}

}  // namespace

void runImpreciseScans(CandidateState& state, uint32_t types, int32_t gaptolinit) {
    if (types & kSvInv)
        for (auto& [contig, list] : *state.points) inversionScans(list, contig, state, gaptolinit);
    // One scan serves both types, so it runs once when either bit or both are set.
    if (types & (kSvDel | kSvDup))
        for (auto& [contig, list] : *state.points) facingClipScans(list, contig, state);
}

CandidateState ImpreciseStages::state(SVText& out, PointMap& points, std::vector<PMUGroup>& groups,
                                      uint32_t minSize, uint32_t maxSize) {
    // These are addresses of members and of the caller's arguments, so the state must not outlive
    // either.
    return CandidateState{&out,    &reportedJunctions, &groups,  &points,  &svCount,
                          &caches, &prefixes,          &listIS,  &listID,  &listDS,
                          &listDD, minSize,            maxSize};
}

void ImpreciseStages::scan(SVText& out, PointMap& points, std::vector<PMUGroup>& groups,
                           uint32_t types, int32_t gaptolinit, uint32_t minSize, uint32_t maxSize) {
    CandidateState s = state(out, points, groups, minSize, maxSize);
    runImpreciseScans(s, types, gaptolinit);
}

void ImpreciseStages::realign(SVText& out, PointMap& points, std::vector<PMUGroup>& groups,
                              const RealignSettings& settings, uint32_t minSize, uint32_t maxSize) {
    CandidateState s = state(out, points, groups, minSize, maxSize);
    realignCandidates(s, settings);
}

}  // namespace plx
