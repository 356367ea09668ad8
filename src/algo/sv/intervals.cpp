// Breakend and insertion calls or read-pair intervals of the candidates.
#include "algo/sv/intervals.h"

#include <algorithm>

#include "algo/sv/qualscore.h"
#include "algo/sv/svlines.h"
#include "base/check.h"

namespace plx {

// Works through the candidate maps in key order and skips a candidate once either of its points,
// or that point's group, is spent. With read-pair mode off, a candidate consumes both points
// before it is scored, counted and printed, so it shuts out later candidates that share one. With
// the mode on nothing is consumed: reference ranges are filed by their lower end with a pointer
// back to the candidate, so the candidate maps must outlive the groups. The breakend step creates
// the three-class container, and the insertion step then fills class 2 of it.
IntervalGroups makeIntervalGroups() { return IntervalGroups(3, std::vector<RangeMap>(2)); }

// packPointBases stores an 'R' point complemented, so 3 - v turns the code back: a stored 0 reads
// as 'A' at an 'L' point and as 'T' at an 'R' point. The print calls below pass leftLen, which is
// the first anchor base of an 'L' point and, because 'R' parts are stored reversed, the last
// anchor base of an 'R' point. index must stay below leftLen + rightLen.
char pointOwnBase(const PointMtStruct& p, size_t index) {
    const unsigned v = unsigned(p.bases[index / BASE_PER_DATA] >> (2 * (index % BASE_PER_DATA))) & 3u;
    return "ACGT"[p.side == 'L' ? v : 3 - v];
}

namespace {

struct PairSpan {
    uint32_t lo, up;
};

// For p = 1000 and margin 100 an 'L' point gives 979 to 1499 and an 'R' point 400 to 1020; margin
// widens only the 'R' range. Positions are unsigned, so a lower end that would fall below 0 is set
// to 0 instead of wrapping to a huge key.
PairSpan intervalOf(char side, uint32_t p, int margin) {
    if (side == 'L') return {p <= 20 ? 0 : p - 21, p + 499};
    const uint32_t reach = uint32_t(margin) + 500;
    return {p < reach ? 0 : p - reach, p + 20};
}

uint32_t breakpointOf(const PointMtStruct& p) { return p.side == 'R' ? p.pos - 1 : p.pos; }

}  // namespace

IntervalGroups generateBreakendIntervals(const BreakendCandidateMap& candidates,
                                         const IntervalSettings& s, Locus& maxSpan) {
    IntervalGroups groups = makeIntervalGroups();
    std::vector<PMUGroup>& pmu = *s.groups;
    // Rounds to the nearest whole quality: 29.5 becomes 30 and 29.4 becomes 29.
    const int statsQual = int(s.statsThreshold + 0.5);
    for (const auto& [contig, byIndex] : candidates) {
        for (const auto& [index, list] : byIndex) {
            for (const auto& owned : list) {
                BNDIndex& c = *owned;
                PointMtStruct& a = *c.pointA;
                PointMtStruct& b = *c.pointB;
                if (!bothAlive(c, pmu)) continue;
                if (s.pairendMode) {
                    const PairSpan ia = intervalOf(a.side, breakpointOf(a), s.margin);
                    const PairSpan ib = intervalOf(b.side, breakpointOf(b), s.margin);
                    const uint32_t UpBound1 = ia.up, LoBound1 = ia.lo;
                    PLX_ASSERT(UpBound1>=LoBound1);
                    // 'L' with 'R' compares true with true and gives 0, 'L' with 'L' compares
                    // false with true and gives 1; starting from 'R' the results are likewise 0
                    // for opposite and 1 for equal sides.
                    const int g = (b.side == 'R') != (a.side == 'L') ? 1 : 0;
                    const int strand = a.side == 'L' ? 0 : 1;
                    // Filed under pointA's range only, with pointB's as the mate range; insertions
                    // are filed from both sides.
                    groups[size_t(g)][size_t(strand)][c.contigA][ia.lo].push_back(
                        RPRangeStruct{ia.up, ib.lo, ib.up, &c});
                    maxSpan = std::max(maxSpan, ia.up - ia.lo);
                    continue;
                }
                consumePoint(a, pmu);
                consumePoint(b, pmu);
                const double score = breakendPairScore(c, *s.score, 0, 2147483647.0, -2147483647.0,
                                                       s.shiftDivisor);
                const std::string& nameA = (*s.contigs)[c.contigA].name;
                const std::string& nameB = (*s.contigs)[c.contigB].name;
                // The threshold guards only the counts; the print call below is made at any score
                // and gets filterThreshold separately.
                if (s.countStats && qualOf(score) >= statsQual) {
                    ++(*s.callMaps)[a.side == 'L' ? 0 : 1][nameA][c.posA];
                    ++(*s.callMaps)[b.side == 'L' ? 0 : 1][nameB][c.posB];
                }
                printBreakendPair(*s.out, a.side == 'L', b.side == 'R', c.insertedSeqA.c_str(),
                                  c.insertedSeqB.c_str(), nameA.c_str(), score, s.filterThreshold,
                                  nameB.c_str(), int32_t(c.posA), int32_t(c.posB),
                                  pointOwnBase(a, a.leftLen), pointOwnBase(b, b.leftLen),
                                  int32_t(a.support), int32_t(a.depth), int32_t(b.support),
                                  int32_t(b.depth));
            }
        }
    }
    return groups;
}

void generateInsertionIntervals(InsertionCandidateMap& candidates, const IntervalSettings& s,
                                IntervalGroups& intervals, Locus& maxSpan) {
    std::vector<PMUGroup>& pmu = *s.groups;
    const int statsQual = int(s.statsThreshold + 0.5);
    for (auto& [contig, byIndex] : candidates) {
        for (auto& [index, list] : byIndex) {
            for (BNDIndex& r : list) {
                PointMtStruct& o = *r.pointA;
                PointMtStruct& m = *r.pointB;
                if (!bothAlive(r, pmu)) continue;
                const uint32_t d = r.posA;
                if (s.pairendMode) {
                    const PairSpan io = intervalOf(o.side, d, s.margin);
                    const PairSpan im = intervalOf(m.side, d, s.margin);
                    const uint32_t UpBound1 = io.up, LoBound1 = io.lo;
                    const uint32_t UpBound2 = im.up, LoBound2 = im.lo;
                    PLX_ASSERT(UpBound1>=LoBound1);
                    PLX_ASSERT(UpBound2>=LoBound2);
                    // With d = 1000, margin 100, o at 'L' and m at 'R', this files key 979 with
                    // mate range 400 to 1020, and the next push files key 400 with mate range 979
                    // to 1499.
                    intervals[2][o.side == 'R' ? 1 : 0][r.contigA][io.lo].push_back(
                        RPRangeStruct{io.up, im.lo, im.up, &r});
                    intervals[2][m.side == 'R' ? 1 : 0][r.contigA][im.lo].push_back(
                        RPRangeStruct{im.up, io.lo, io.up, &r});
                    maxSpan = std::max({maxSpan, io.up - io.lo, im.up - im.lo});
                    continue;
                }
                consumePoint(o, pmu);
                consumePoint(m, pmu);
                const uint64_t zero[2] = {0, 0}, far[2] = {2147483647, 2147483647};
                // The weaker point decides mapping quality, lengths and support. The distance is
                // taken as larger minus smaller because positions are unsigned: 100 and 103 give 3
                // in either order.
                const double score = insertionScore(
                    *s.score, zero, far, far, std::min(meanMapq(o), meanMapq(m)),
                    std::min(o.rightLen, m.rightLen), std::min(o.leftLen, m.leftLen),
                    std::min(o.support, m.support), double(o.pos > m.pos ? o.pos - m.pos : m.pos - o.pos));
                if (s.countStats && qualOf(score) >= statsQual) {
                    ++(*s.callMaps)[o.side == 'L' ? 0 : 1][contig][d];
                    ++(*s.callMaps)[m.side == 'L' ? 0 : 1][contig][d];
                }
                printInsertion(*s.out, contig.c_str(), int32_t(d), pointOwnBase(o, o.leftLen),
                               int32_t(m.support), score, s.filterThreshold, int32_t(o.depth),
                               int32_t(o.support), int32_t(m.depth));
            }
        }
    }
}

}  // namespace plx
