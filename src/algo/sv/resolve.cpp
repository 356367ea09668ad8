// The resolution phases of the read-pair stage.
#include "algo/sv/resolve.h"

#include <algorithm>

#include "algo/sv/svlines.h"

namespace plx {

namespace {

// Turns candidate pairs into output lines, one phase per function. Each phase walks its candidates
// in map order, skips those whose points are no longer both alive, consumes the points of each one
// it accepts, then scores and writes it, so an earlier candidate wins a shared point. Some phases
// also count their good calls in callMaps, and the rescue phases accept weaker candidates near
// positions counted there, so they depend on calls having been recorded before them. The constant
// stands for no call in reach; negated, it lies so far down that the call-distance term is 0.
constexpr uint32_t kFar = 2147483647;

// The number is used as an index without a check, so it must be below the size of contigs.
const std::string& contigName(const ClusterPairsInputs& in, uint32_t number) {
    return (*in.contigs)[number].name;
}

// The shift penalty counts in full with shiftScale and at a tenth without it: a shift of 4 costs 6
// or 0.6.
double shiftDivisor(const ClusterPairsInputs& in) { return in.shiftScale ? 1.0 : 10.0; }
// Rounded the same way as qualOf so that whole numbers are compared: a threshold of 29.5 becomes
// 30, which a score of 29.4 misses.
int countQual(const ClusterPairsInputs& in) { return int(in.countThreshold + 0.5); }

void writeBreakend(const ClusterPairsInputs& in, const BNDIndex& c, double score) {
    const PointMtStruct& a = *c.pointA;
    const PointMtStruct& b = *c.pointB;
    const std::string& nameA = contigName(in, c.contigA);
    const std::string& nameB = contigName(in, c.contigB);
    printBreakendPair(*in.out, a.side == 'L', b.side == 'R', c.insertedSeqA.c_str(),
                      c.insertedSeqB.c_str(), nameA.c_str(), score, in.filterThreshold,
                      nameB.c_str(), int32_t(c.posA), int32_t(c.posB), pointOwnBase(a, a.leftLen),
                      pointOwnBase(b, b.leftLen),
                      int32_t(a.support), int32_t(a.depth), int32_t(b.support), int32_t(b.depth));
}

// Slot 0 holds positions of 'L' points and slot 1 the others, by contig name and then position.
// callsOf relies on the same layout.
void countBreakend(const ClusterPairsInputs& in, const BNDIndex& c) {
    ++(*in.callMaps)[c.pointA->side == 'L' ? 0 : 1][contigName(in, c.contigA)][c.posA];
    ++(*in.callMaps)[c.pointB->side == 'L' ? 0 : 1][contigName(in, c.contigB)][c.posB];
}

// Quality, lengths and support are each the smaller of the two points' values, so the weaker point
// limits the score.
double insertionScoreOf(const ClusterPairsInputs& in, const BNDIndex& c, const uint64_t normal[2],
                        const uint64_t tumor[2], const uint64_t distances[2]) {
    const PointMtStruct& a = *c.pointA;
    const PointMtStruct& b = *c.pointB;
    return insertionScore(*in.score, normal, tumor, distances, std::min(meanMapq(a), meanMapq(b)),
                          std::min(a.rightLen, b.rightLen), std::min(a.leftLen, b.leftLen),
                          std::min(a.support, b.support),
                          double(a.pos > b.pos ? a.pos - b.pos : b.pos - a.pos));
}

// The insertion line; without a reference its REF is the point's own base.
void writeInsertion(const ClusterPairsInputs& in, const std::string& contig, const BNDIndex& c,
                    double score) {
    const PointMtStruct& a = *c.pointA;
    const PointMtStruct& b = *c.pointB;
    // With leftLen 40 and rightLen 60, an 'L' point takes packed base 40, the first of its anchor,
    // and another point base 99, the last one.
    const size_t own = a.side == 'L' ? a.leftLen : size_t(a.leftLen) + a.rightLen - 1;
    printInsertion(*in.out, contig.c_str(), int32_t(c.posA), pointOwnBase(a, own),
                   int32_t(b.support), score, in.filterThreshold, int32_t(a.depth),
                   int32_t(a.support), int32_t(b.depth));
}

// Both points are counted at posA, since an insertion is reported at a single position.
void countInsertion(const ClusterPairsInputs& in, const std::string& contig, const BNDIndex& c) {
    ++(*in.callMaps)[c.pointA->side == 'L' ? 0 : 1][contig][c.posA];
    ++(*in.callMaps)[c.pointB->side == 'L' ? 0 : 1][contig][c.posA];
}

// Normal reads {reverse, forward} and tumor reads {reverse, forward} of an
// insertion candidate's count fields.
void insertionReads(const BNDIndex& c, uint64_t normal[2], uint64_t tumor[2]) {
    // Insertion candidates keep read counts in fields named for other uses: here tumorPairs is
    // normal forward and normalPairs normal reverse.
    normal[0] = c.normalPairs, normal[1] = c.tumorPairs;
    tumor[0] = c.matchBwd, tumor[1] = c.matchFwd;
}

void consumeBoth(const ClusterPairsInputs& in, BNDIndex& c) {
    consumePoint(*c.pointA, *in.groups);
    consumePoint(*c.pointB, *in.groups);
}

// The lookup uses find so that asking about a contig without calls returns null and adds no empty
// entry to the shared map.
const std::map<uint32_t, uint32_t>* callsOf(const ClusterPairsInputs& in, int side,
                                            const std::string& contig) {
    const auto& m = (*in.callMaps)[size_t(side)];
    const auto it = m.find(contig);
    return it == m.end() ? nullptr : &it->second;
}

// An 'L' point looks forward to 'R' calls, an 'R' point back to 'L' calls.
uint32_t pointCallDistance(const ClusterPairsInputs& in, const PointMtStruct& p,
                           const std::string& contig, uint32_t pos) {
    return p.side == 'L' ? callDistance(callsOf(in, 1, contig), pos, true)
                         : callDistance(callsOf(in, 0, contig), pos, false);
}

}  // namespace

// A call at pos itself counts in both directions with distance 0. With calls at 100 and 250 and
// pos 200, the result is 50 forward and 100 backward; no call on that side gives kFar.
uint32_t callDistance(const std::map<uint32_t, uint32_t>* calls, uint32_t pos, bool forward) {
    if (!calls) return kFar;
    if (forward) {
        const auto it = calls->lower_bound(pos);
        return it == calls->end() ? kFar : it->first - pos;
    }
    // upper_bound is the first call after pos, so the one before it is the nearest at or before
    // pos.
    auto it = calls->upper_bound(pos);
    if (it == calls->begin()) return kFar;
    return pos - std::prev(it)->first;
}

void resolveBreakends(const ClusterPairsInputs& in) {
    if (!in.bndEnabled) return;
    for (auto& [contig, byIndex] : *in.breakends) {
        for (auto& [index, list] : byIndex) {
            for (auto& owned : list) {
                BNDIndex& c = *owned;
                if (!bothAlive(c, *in.groups)) continue;
                const PointMtStruct& a = *c.pointA;
                const PointMtStruct& b = *c.pointB;
                // Stays true for candidates that need tumor pairs and may be recorded as calls;
                // the insert-size case below clears it.
                bool counted = true;
                // True just when one point is 'L' and the other is not, in either order.
                if (c.contigA == c.contigB && (a.side == 'L') == (b.side == 'R')) {
                    const PointMtStruct& l = a.side == 'L' ? a : b;
                    const PointMtStruct& r = a.side == 'L' ? b : a;
                    // Signed, because the 'L' point may lie before the other one; the subtraction
                    // would wrap in 32 bits.
                    const int64_t gap = int64_t(l.pos) - int64_t(r.pos);
                    // Consistent with a normal insert: no support needed.
                    if (gap >= int64_t(in.minGap) - in.isizeMargin &&
                        gap <= int64_t(in.maxGap) + in.isizeMargin)
                        counted = false;
                }
                if (counted && c.tumorPairs == 0) continue;
                consumeBoth(in, c);
                // The huge negative call distance switches that term off, as nearness to another
                // call plays no part in this phase.
                const double score = breakendPairScore(c, *in.score, c.normalPairs, c.tumorPairs,
                                                       -2147483647.0, shiftDivisor(in));
                // The threshold decides only whether the positions can support a later rescue; the
                // line is written either way.
                if (counted && qualOf(score) >= countQual(in)) countBreakend(in, c);
                writeBreakend(in, c, score);
            }
        }
    }
}

void resolveInsertions(const ClusterPairsInputs& in) {
    if (!in.insEnabled) return;
    const uint64_t far[2] = {kFar, kFar};
    for (auto& [contig, byIndex] : *in.insertions) {
        for (auto& [index, list] : byIndex) {
            for (BNDIndex& c : list) {
                if (!bothAlive(c, *in.groups)) continue;
                // One normal read in total is tolerated, two are not, and tumor reads must reach
                // the minimum in both directions.
                if (uint64_t(c.tumorPairs) + c.normalPairs > 1 || c.matchFwd < in.minReadPairSupport ||
                    c.matchBwd < in.minReadPairSupport)
                    continue;
                consumeBoth(in, c);
                uint64_t normal[2], tumor[2];
                insertionReads(c, normal, tumor);
                // Both distances are far, so each side can score only through its tumor reads.
                const double score = insertionScoreOf(in, c, normal, tumor, far);
                if (qualOf(score) >= countQual(in)) countInsertion(in, contig, c);
                writeInsertion(in, contig, c, score);
            }
        }
    }
}

// Takes the breakends without tumor pairs that lie near a recorded call. Rescued ones are not
// counted themselves, so one rescue cannot lead to the next.
void rescueBreakends(const ClusterPairsInputs& in) {
    if (!in.bndEnabled) return;
    for (auto& [contig, byIndex] : *in.breakends) {
        for (auto& [index, list] : byIndex) {
            for (auto& owned : list) {
                BNDIndex& c = *owned;
                if (!bothAlive(c, *in.groups) || c.tumorPairs != 0) continue;
                uint32_t d = pointCallDistance(in, *c.pointA, contigName(in, c.contigA), c.posA);
                // Point B is tried only when A is too far away, and d keeps the distance that
                // qualified. With rescueDistance 500, A at 800 and B at 120, the score uses 120,
                // worth (600 - 120) / 60 = 8.
                if (d >= in.rescueDistance) {
                    d = pointCallDistance(in, *c.pointB, contigName(in, c.contigB), c.posB);
                    if (d >= in.rescueDistance) continue;
                }
                consumeBoth(in, c);
                const double score =
                    breakendPairScore(c, *in.score, 0, 0, -double(d), shiftDivisor(in));
                writeBreakend(in, c, score);
            }
        }
    }
}

void rescueInsertions(const ClusterPairsInputs& in) {
    if (!in.insEnabled) return;
    const uint64_t zero[2] = {0, 0};
    for (auto& [contig, byIndex] : *in.insertions) {
        for (auto& [index, list] : byIndex) {
            for (BNDIndex& c : list) {
                if (!bothAlive(c, *in.groups)) continue;
                const uint32_t back = callDistance(callsOf(in, 0, contig), c.posA, false);
                const uint32_t forward = callDistance(callsOf(in, 1, contig), c.posA, true);
                // Each side needs either enough tumor reads or a near call: forward reads go with
                // 'L' calls behind, reverse reads with 'R' calls ahead.
                if ((c.matchFwd < in.minReadPairSupport && back >= in.rescueDistance) ||
                    (c.matchBwd < in.minReadPairSupport && forward >= in.rescueDistance))
                    continue;
                consumeBoth(in, c);
                // Forward comes first here, unlike in insertionReads, because insertionScore pairs
                // each count with the distance at the same index.
                const uint64_t tumor[2] = {c.matchFwd, c.matchBwd};
                const uint64_t distances[2] = {back, forward};
                writeInsertion(in, contig, c, insertionScoreOf(in, c, zero, tumor, distances));
            }
        }
    }
}

// These candidates need no further support test and are not counted in callMaps. The map can be
// const because the candidates are reached through owning pointers.
void resolvePairBreakends(const ClusterPairsInputs& in, const PairBreakendMap& found) {
    if (!in.bndEnabled) return;
    for (const auto& [contig, byPos] : found) {
        for (const auto& [pos, list] : byPos) {
            for (const auto& owned : list) {
                BNDIndex& c = *owned;
                if (!bothAlive(c, *in.groups)) continue;
                consumeBoth(in, c);
                writeBreakend(in, c,
                              breakendPairScore(c, *in.score, c.normalPairs, c.tumorPairs,
                                                -2147483647.0, shiftDivisor(in)));
            }
        }
    }
}

// Unlike resolveInsertions, this applies no read count limits, but calls that reach the threshold
// are still recorded. The map is not const because the candidates are stored in the lists by value
// and are passed on as mutable.
void resolvePairInsertions(const ClusterPairsInputs& in, PairInsertionMap& found) {
    if (!in.insEnabled) return;
    const uint64_t far[2] = {kFar, kFar};
    for (auto& [contig, byPos] : found) {
        for (auto& [pos, list] : byPos) {
            for (BNDIndex& c : list) {
                if (!bothAlive(c, *in.groups)) continue;
                consumeBoth(in, c);
                uint64_t normal[2], tumor[2];
                insertionReads(c, normal, tumor);
                const double score = insertionScoreOf(in, c, normal, tumor, far);
                if (qualOf(score) >= countQual(in)) countInsertion(in, contig, c);
                writeInsertion(in, contig, c, score);
            }
        }
    }
}

}  // namespace plx
