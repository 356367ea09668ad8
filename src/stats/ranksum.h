// Wilcoxon rank-sum (Mann-Whitney U) z-score of two samples given as tie
// groups, and the inverse error functions it needs.
#pragma once

#include <utility>
#include <vector>

namespace plx {

// One pair (count in sample 1, count in sample 2) per distinct value, in
// ascending order of value. The first counts must sum to m, the second to n.
using RankTieGroups = std::vector<std::pair<int, int>>;

struct RankSumTest {
    // 0: the continuity correction takes the sign of the observed deviation;
    // otherwise it takes the sign of direction.
    int direction = 0;

    // z-score; positive when sample 1 tends to rank higher. NaN when a sample
    // is empty. Exact enumeration when m <= 9 and n <= 9 (direction unused
    // there), else the normal approximation with tie and continuity corrections.
    double mannWhitneyZ(int m, int n, const RankTieGroups& groups) const;
};

// z-score from the exact mid-p distribution over all binom(m + n, m)
// arrangements of the tie-group ranks.
double mannWhitneyZExact(int m, int n, const RankTieGroups& groups);

// y with erf(y) = x; +-infinity at +-1, 0 for |x| > 1.
double erfInv(double x);
// y with erfc(y) = a; +infinity at 0, -infinity at 2, NaN outside [0, 2].
double erfcInv(double a);

enum class ErfInvSeries { central, middle, tail, farTail };

// The (truncated) Chebyshev series of the inverse error functions at t.
double chebyshevSeries(ErfInvSeries series, double t);

}  // namespace plx
