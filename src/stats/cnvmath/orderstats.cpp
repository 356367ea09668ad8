/*
 * Finds order statistics without a full sort: selectKth narrows a range around position k, and
 * median and percentile call it once or twice on the same array. The overloads with const data or
 * inPlace false copy first and then call the in-place form, so the caller's order survives. The
 * standard deviation stands apart and reorders nothing.
 */
#include "stats/cnvmath/orderstats.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "base/errorformat.h"

namespace plx {

namespace {

// The pivot draws only steer the running time, never the result: a small
// thread-local generator keeps them cheap and lock-free.
uint32_t nextPivotDraw() {
    thread_local uint64_t state = 0x9e3779b97f4a7c15ull;
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
}

}  // namespace

double selectKth(double* a, int lo, int hiExclusive, int k) {
    if (hiExclusive <= lo || k < lo || k >= hiExclusive)
        PLX_THROW(std::invalid_argument, "Failed to perform array partition.");
    int left = lo;
    int right = hiExclusive;  // exclusive
    // k stays in [left, right), with smaller values before that range and larger ones behind it;
    // each pass drops at least the pivot, so the loop ends.
    while (right - left > 1) {
        const int pick = left + static_cast<int>(nextPivotDraw() % static_cast<uint32_t>(right - left));
        const double pivot = a[pick];
        if (std::isnan(pivot)) return pivot;
        // Three-way partition: [left, lt) < pivot, [lt, gt) == pivot, [gt, right) > pivot.
        int lt = left, i = left, gt = right;
        while (i < gt) {
            if (a[i] < pivot) {
                std::swap(a[lt++], a[i++]);
            } else if (a[i] > pivot) {
                // The value swapped in from the back is still unseen, so i stays.
                std::swap(a[i], a[--gt]);
            } else {
                ++i;
            }
        }
        if (k < lt) {
            right = lt;
        } else if (k >= gt) {
            left = gt;
        } else {
            return pivot;
        }
    }
    return a[left];
}

double median(double* a, int n, bool inPlace) {
    if (!inPlace) return median(a, n);
    if (n <= 0) PLX_THROW(std::invalid_argument, "Failed to perform array partition.");
    if (n % 2 == 1) return selectKth(a, 0, n, (n - 1) / 2);
    const double upper = selectKth(a, 0, n, n / 2);
    // The first selection only reordered the range, so the second still finds its rank. {4, 1, 3,
    // 2}: upper 3, lower 2, median 2.5.
    const double lower = selectKth(a, 0, n, n / 2 - 1);
    return (upper + lower) * 0.5;
}

double median(const double* a, int n) {
    // A negative n gives an empty copy, and the in-place call then throws.
    std::vector<double> copy(a, a + (n > 0 ? n : 0));
    return median(copy.data(), n, true);
}

double median(const std::vector<double>& values) {
    return median(values.data(), static_cast<int>(values.size()));
}

double percentile(double* a, int n, bool inPlace, double p) {
    if (!inPlace) {
        std::vector<double> copy(a, a + (n > 0 ? n : 0));
        return percentile(copy.data(), n, true, p);
    }
    if (p <= 0) return selectKth(a, 0, n, 0);
    const double pos = p >= 100 ? n : (n + 1) * p / 100.0;
    const double d = std::floor(pos);
    if (d <= 0) return selectKth(a, 0, n, 0);
    if (d >= n) return selectKth(a, 0, n, n - 1);
    const int di = static_cast<int>(d);
    // Ranks count from 1, so rank d sits at index d - 1. For {10, 20, 30, 40} and p = 25, pos is
    // 1.25 and the result 10 + 0.25 * 10 = 12.5.
    const double lower = selectKth(a, 0, n, di - 1);
    const double upper = selectKth(a, 0, n, di);
    return lower + (pos - d) * (upper - lower);
}

double percentile(const std::vector<double>& values, int n, double p) {
    std::vector<double> copy(values.begin(), values.begin() + n);
    return percentile(copy.data(), n, true, p);
}

double standardDeviation(const double* a, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += a[i];
    const double mean = sum / n;
    double squares = 0;
    for (int i = 0; i < n; ++i) squares += (a[i] - mean) * (a[i] - mean);
    return std::sqrt(squares / (n - 1));
}

}  // namespace plx
