// Fisher's exact test on 2x2 tables; see fisher.h.
#include "stats/fisher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stats/log10math.h"

namespace plx {

double hypergeometricProb(const int t[4]) {
    // Adds logs of factorials, since the factorials themselves soon overflow. {1, 1, 1, 1} gives
    // 2! 2! 2! 2! / 4! = 2/3.
    const double exponent = log10Factorial(t[0] + t[1]) + log10Factorial(t[2] + t[3]) +
                            log10Factorial(t[0] + t[2]) + log10Factorial(t[1] + t[3]) -
                            log10Factorial(t[0]) - log10Factorial(t[1]) - log10Factorial(t[2]) -
                            log10Factorial(t[3]) - log10Factorial(t[0] + t[1] + t[2] + t[3]);
    return std::exp(2.302585092994046 * exponent);
}

double fisherExactTest(const int* targetSize, int t[4]) {
    const int64_t n = int64_t(t[0]) + t[1] + t[2] + t[3];
    const int target = *targetSize;
    if (2 * int64_t(target) < n) {
        const double ratio = double(target) / double(n);
        // Each cell is cut down to an integer, so the total can end below the target.
        for (int i = 0; i < 4; ++i) t[i] = int(t[i] * ratio);
    }
    const double pObs = hypergeometricProb(t);
    // Tables as likely as the observed one up to rounding count as no more
    // likely.
    const double threshold = pObs + 1e-10 * pObs;
    double sum = pObs;
    // Moving k counts from one diagonal to the other keeps the margins; the walk ends when a cell
    // would go negative. {3, 0, 0, 3}: pObs is 1/20, the tables for k = 1 and 2 have 9/20 each and
    // are left out, k = 3 adds 1/20, so the p-value is 0.1.
    for (int k = 1; t[0] - k >= 0 && t[3] - k >= 0 && t[1] + k >= 0 && t[2] + k >= 0; ++k) {
        const int u[4] = {t[0] - k, t[1] + k, t[2] + k, t[3] - k};
        const double p = hypergeometricProb(u);
        if (p <= threshold) sum += p;
    }
    for (int k = 1; t[1] - k >= 0 && t[2] - k >= 0 && t[0] + k >= 0 && t[3] + k >= 0; ++k) {
        const int u[4] = {t[0] + k, t[1] - k, t[2] - k, t[3] + k};
        const double p = hypergeometricProb(u);
        if (p <= threshold) sum += p;
    }
    return std::min(1.0, sum);
}

}  // namespace plx
