// Candidate quality scores of the SV calls: capped linear terms over a
// candidate's features, one fixed table per run.
#pragma once

#include <cstdint>

namespace plx {

struct BNDIndex;

struct QualScore {
    struct Entry {
        double low, high, weight;
    };
    Entry entries[10];

    // The run's table.
    static QualScore standard();
    // 0 at or below low; the weighted distance above low, capped at high.
    double term(int entry, double x) const;
};

// QUAL of a score: rounded half up.
inline int qualOf(double score) { return int(score + 0.5); }

// Score of a breakend pair (at least 0). callDistance is minus the distance
// to the nearest earlier call; shiftDivisor divides the shift term.
double breakendPairScore(const BNDIndex& c, const QualScore& q, double normalPairs,
                         double tumorPairs, double callDistance, double shiftDivisor);

// Score of an insertion candidate (at least 0): normal[] and tumor[] read
// counts per side, callDistance[] the distances to earlier calls; x the
// smaller mean mapping quality, rightLen, leftLen, support and the points'
// distance.
double insertionScore(const QualScore& q, const uint64_t normal[2], const uint64_t tumor[2],
                      const uint64_t callDistance[2], double minMapq, double minRightLen,
                      double minLeftLen, double minSupport, double distance);

}  // namespace plx
