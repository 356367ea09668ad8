// The sequential stopping boundaries of the permutation test: row r holds,
// for r - 1 rejections so far, the permutation counts at which the test may
// stop early with an overall error of eta.
#include <cfloat>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "stats/cbs/segments.h"
#include "stats/log10math.h"

namespace plx {

namespace {

// Builds, and caches per parameter set, a triangular table of stopping counts. For each row a
// per-step error is searched for: fillRow turns a trial error into counts by bisecting the
// hypergeometric distribution, pExceed gives the overall error of those counts, and buildTable
// narrows the trial until that comes close to eta. Impossible binomials count as -DBL_MAX here, so
// their terms vanish under exp.
double lnChoose(int a, int b) {
    if (a < b || b < 0) return -DBL_MAX;
    return log10BinomialCoefficient(a, b) * M_LN10;
}

// Has no range check: hyperCdf's limits on x keep 0 <= b <= a.
double lgammaChoose(int a, int b) {
    return std::lgamma(a + 1.0) - std::lgamma(b + 1.0) - std::lgamma(a - b + 1.0);
}

// P(X <= i), X hypergeometric: population N, r marked, `draws` drawn. A sum
// of at most r terms: boost's exact prime-factor evaluation takes
// milliseconds per call, and a table needs hundreds of thousands.
double hyperCdf(int i, int N, int r, int draws) {
    // Once the unmarked items run out, marked ones must be drawn: N = 10, r = 4, draws = 8 gives
    // at least 2.
    const int lowest = draws + r - N > 0 ? draws + r - N : 0;
    if (i < lowest) return 0;
    if (i >= r || i >= draws) return 1;
    const double lnTotal = lgammaChoose(N, draws);
    double p = 0;
    for (int x = lowest; x <= i; ++x)
        p += std::exp(lgammaChoose(r, x) + lgammaChoose(N - r, draws - x) - lnTotal);
    return p < 1 ? p : 1;
}

// The chance of at most i marked falls as more are drawn, which allows bisection. N always
// qualifies, as it draws all r. For N = 10, r = 1, eta = 0.35 the trials 5, 7, 6 give 0.5, 0.3,
// 0.4, so the entry is 7.
void fillRow(int* row, int r, int N, double eta) {
    for (int i = 0; i < r; ++i) {
        int lo = i == 0 ? 1 : row[i - 1] + 1;
        int hi = N;
        while (hi - lo >= 2) {
            const int mid = (lo + hi) / 2;
            if (hyperCdf(i, N, r, mid) <= eta) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        row[i] = hi;
    }
}

// Sums over j the chance that boundary j is the first with at most j of the r marks before it.
double pExceed(const int* s, int r, int N) {
    const double lnTotal = lnChoose(N, r);
    auto term = [&](double coefficient, double lnProduct) {
        if (coefficient == 0) return 0.0;
        return coefficient * std::exp(lnProduct - lnTotal);
    };
    double p = term(1, lnChoose(N - s[0], r));
    if (r > 1) p += term(s[0], lnChoose(N - s[1], r - 1));
    if (r > 2) {
        // Ways to place two marks without crossing earlier: both before s[0], or one there and one
        // up to s[1]. With s = 3, 5 that is 3 + 6 = 9.
        const double c = s[0] * (s[0] - 1.0) / 2 + static_cast<double>(s[0]) * (s[1] - s[0]);
        p += term(c, lnChoose(N - s[2], r - 2));
    }
    // Only the three preceding boundaries are enforced, so from j = 4 on the sum can count an
    // arrangement twice and is an upper bound.
    for (int j = 3; j < r; ++j) {
        const double lnTail = lnChoose(N - s[j], r - j);
        const int a = s[j - 3];
        const double d1 = s[j - 1] - a, d2 = s[j - 2] - a, d3 = s[j - 1] - s[j - 2];
        p += term(1, lnChoose(a, j) + lnTail);
        p += term(d1, lnChoose(a, j - 1) + lnTail);
        p += term(d2 * d3, lnChoose(a, j - 2) + lnTail);
        p += term(d2 * (d2 - 1) / 2, lnChoose(a, j - 2) + lnTail);
    }
    return p;
}

std::vector<int> buildTable(int N, double alpha, double eta) {
    const int m = static_cast<int>(std::floor(N * alpha)) + 1;
    std::vector<int> table(static_cast<size_t>(m) * (m + 1) / 2);
    // Row 1 in closed form: N = 10000 and eta = 0.05 give 9500.
    table[0] = N - static_cast<int>(N * eta);
    double eta0 = eta;
    for (int r = 2; r <= m; ++r) {
        // Row r starts after the 1 + 2 + ... + (r - 1) entries of the rows above.
        int* row = table.data() + static_cast<size_t>(r) * (r - 1) / 2;
        // The previous row's error sets the starting bracket, so rows must be built in order.
        double etaHi = 1.1 * eta0;
        fillRow(row, r, N, etaHi);
        double pHi = pExceed(row, r, N);
        double etaLo = 0.25 * eta0;
        fillRow(row, r, N, etaLo);
        double pLo = pExceed(row, r, N);
        while ((etaHi - etaLo) / etaLo > 0.01) {
            // Linear interpolation between the bracket ends; the row keeps the counts of the last
            // error tried.
            eta0 = etaLo + (eta - pLo) * (etaHi - etaLo) / (pHi - pLo);
            fillRow(row, r, N, eta0);
            const double p = pExceed(row, r, N);
            if (p > eta) {
                etaHi = eta0;
                pHi = p;
            } else {
                etaLo = eta0;
                pLo = p;
            }
        }
    }
    return table;
}

}  // namespace

std::shared_ptr<const std::vector<int>> boundaryTable(int nperm, double alpha, double eta) {
    static std::mutex mutex;
    static std::map<std::tuple<int, double, double>, std::shared_ptr<const std::vector<int>>> tables;
    // Held while building, so concurrent callers with the same key wait for one table instead of
    // each computing it.
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = tables[{nperm, alpha, eta}];
    if (!slot) slot = std::make_shared<const std::vector<int>>(buildTable(nperm, alpha, eta));
    return slot;
}

}  // namespace plx
