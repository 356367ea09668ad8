// The score table and the two candidate scores.
#include "algo/sv/qualscore.h"

#include <algorithm>

#include "algo/sv/partialmatch.h"

namespace plx {

// Scores candidates by adding capped linear terms, each read by its index from the table built
// here, so the order of the rows is fixed by the calls in both score functions. Rows with negative
// weight are penalties, and both totals are clamped at 0.
QualScore QualScore::standard() {
    return QualScore{{{6, 40, 11.0 / 34},
                      {20, 40, 0.1},
                      {10, 20, 1.4},
                      {0, 2, -15},
                      {0, 10, 3.2},
                      {-600, 0, 1.0 / 60},
                      {-1000, -500, 0.02},
                      {5, 10, 0.2},
                      {0, 20, -1.5},
                      {20, 50, 1.0 / 3}}};
}

// For the row {0, 10, 3.2}, x = 4 gives 12.8 and x = 25 is capped at 32.
double QualScore::term(int entry, double x) const {
    const Entry& e = entries[entry];
    if (x <= e.low) return 0;
    return (std::min(x, e.high) - e.low) * e.weight;
}

namespace {

double meanMapqOf(const PointMtStruct& p) { return double(p.mapqSum) / double(p.support); }

}  // namespace

double breakendPairScore(const BNDIndex& c, const QualScore& q, double normalPairs,
                         double tumorPairs, double callDistance, double shiftDivisor) {
    const PointMtStruct& a = *c.pointA;
    const PointMtStruct& b = *c.pointB;
    // Distances enter negated, so closer scores higher: 700 gives 300 * 0.02 = 6. Different
    // contigs fall below the row's low end and add 0.
    const double d = c.contigA == c.contigB
                         ? -double(c.posA > c.posB ? c.posA - c.posB : c.posB - c.posA)
                         : -2147483647.0;
    double s = q.term(0, std::min(meanMapqOf(a), meanMapqOf(b))) +
               q.term(1, std::min(a.rightLen, b.rightLen)) +
               q.term(2, std::min(c.matchFwd, c.matchBwd)) + q.term(3, normalPairs) +
               q.term(4, tumorPairs) + q.term(5, callDistance) + q.term(6, d) +
               q.term(7, std::min(a.support, b.support)) + q.term(8, c.shift) / shiftDivisor;
    return std::max(s, 0.0);
}

double insertionScore(const QualScore& q, const uint64_t normal[2], const uint64_t tumor[2],
                      const uint64_t callDistance[2], double minMapq, double minRightLen,
                      double minLeftLen, double minSupport, double distance) {
    double s = q.term(0, minMapq) + q.term(1, minRightLen) + q.term(9, minLeftLen);
    s += q.term(3, double(normal[0])) + q.term(3, double(normal[1]));
    double m[2];
    for (int j = 0; j < 2; ++j) {
        // Distances are taken as signed: a far or absent call adds nothing.
        m[j] = std::max(q.term(5, -double(int64_t(callDistance[j]))),
                        q.term(4, double(tumor[j] / 10)));
    }
    // The weaker side decides, so evidence on one side alone adds nothing.
    s += std::min(m[1], m[0]);
    s += q.term(7, minSupport);
    s += q.term(8, distance) / 10.0;
    return std::max(s, 0.0);
}

}  // namespace plx
