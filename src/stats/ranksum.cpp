/*
 * Computes rank-sum z-scores for two samples given as tie groups. The entry point sends small
 * samples to an exact count of arrangements and the rest to a normal approximation, both working
 * on doubled ranks so that tied mid-ranks stay integers. The exact path turns its tail probability
 * into a z-score through the inverse complementary error function. That inverse picks a range by
 * distance from the centre, maps its argument to a Chebyshev variable and sums one stretch of a
 * shared coefficient table. The stretches are trimmed once on first use and then only read, while
 * the counting buffers are reused per thread.
 */
#include "stats/ranksum.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace plx {

namespace {

// Chebyshev coefficients of the inverse divided by its outer factor; printed by
// scripts/gen_erfinv_coefficients.py.
const double kErfInvCoefficients[130] = {
    // tail: 0..37
    0.9566797090204925,
    -0.023107004309064906,
    -0.0043742360975084086,
    -0.0005765034226511856,
    -1.0961022307092373e-05,
    2.5108547024644295e-05,
    1.0562336067947757e-05,
    2.754412330030641e-06,
    4.324844983283382e-07,
    -2.0530336655208774e-08,
    -4.3891536665431735e-08,
    -1.7684009508088198e-08,
    -3.991289028046344e-09,
    -1.8693241245592044e-10,
    2.729227396746089e-10,
    1.3281721315655037e-10,
    3.183424844822915e-11,
    1.6700607751930161e-12,
    -2.03646496115307e-12,
    -9.64846812795968e-13,
    -2.1956727781227553e-13,
    -9.568981300993945e-15,
    1.3703257223564531e-14,
    6.253850542097268e-15,
    1.4584615270645898e-15,
    1.078123997431512e-16,
    -7.092299794268163e-17,
    -3.914117705748257e-17,
    -1.116592042109243e-17,
    -1.5770361435025862e-18,
    2.8531532995684734e-19,
    2.7166667980110107e-19,
    9.577748302098229e-20,
    1.768394219274887e-20,
    -9.821328118244757e-22,
    -2.045994173850631e-21,
    -8.016203981159881e-22,
    -1.6312104445498056e-22,
    // middle: 38..64
    0.9121588034175537,
    -0.0162662818676637,
    0.00043355647294944543,
    0.00021443857007445925,
    2.6257510757648136e-06,
    -3.021091050103798e-06,
    -1.2406061836757222e-08,
    6.240660929999176e-08,
    -5.40124790095785e-10,
    -1.4232078975315914e-09,
    3.438402819553021e-11,
    3.3584870390015066e-11,
    -1.4584288516514098e-12,
    -8.102174258829494e-13,
    5.2532408588006e-14,
    1.9711540860766898e-14,
    -1.7494333820859988e-15,
    -4.800596619609387e-16,
    5.573030005037898e-17,
    1.1632606468006652e-17,
    -1.7262497125779908e-18,
    -2.7849697066635873e-19,
    5.244927740325796e-20,
    6.5273365340750004e-21,
    -1.5706553984461134e-21,
    -1.4772163422369718e-22,
    4.6481048533806864e-23,
    // far tail: 65..90
    0.9885750640661893,
    0.010857705184599479,
    -0.001751165102762795,
    2.1196993206563334e-05,
    1.5664871404243506e-05,
    -5.190416869103123e-07,
    -3.713578974267177e-08,
    1.2174308662357444e-09,
    -1.7681155266134245e-10,
    -1.193721825561445e-11,
    3.8025053583150777e-13,
    -6.60188322347682e-14,
    -8.791705515427767e-15,
    -3.5068693154460247e-16,
    -6.972214830913979e-17,
    -1.0956792785959172e-17,
    -1.1536377704878642e-18,
    -1.3262233450588103e-19,
    -2.6392726012013822e-20,
    5.350611193650713e-22,
    -2.2599778169958913e-21,
    9.561070538924772e-22,
    -5.24107404170101e-22,
    2.497093044490772e-22,
    -1.1501507329743368e-22,
    4.905318264797964e-23,
    // central: 91..129
    0.9928853766189408,
    0.12046751614310448,
    0.016078199342099943,
    0.0026867044371623157,
    0.0004996347302357263,
    9.889821859912044e-05,
    2.0391812763994434e-05,
    4.327271617735422e-06,
    9.380814128593406e-07,
    2.0673472086834273e-07,
    4.615969910543001e-08,
    1.0416679702714622e-08,
    2.371500999592122e-09,
    5.43928406847139e-10,
    1.255489864097987e-10,
    2.913818036632015e-11,
    6.794942180879718e-12,
    1.5912343331469283e-12,
    3.7402505852454034e-13,
    8.820877624208701e-14,
    2.086508977245107e-14,
    4.948804103865823e-15,
    1.1766394739746984e-15,
    2.8038557245651504e-16,
    6.695066384181518e-17,
    1.6016549539167284e-17,
    3.838258273050621e-18,
    9.21285149246025e-19,
    2.2146148490767167e-19,
    5.3309118790756996e-20,
    1.2848825299098699e-20,
    3.1006118769508786e-21,
    7.490664681745591e-22,
    1.8115579267342976e-22,
    4.385464985068403e-23,
    1.0626387023165314e-23,
    2.577147544103372e-24,
    6.255407384450542e-25,
    1.5195508643948852e-25,
};

// Both bounds are inclusive indices into kErfInvCoefficients.
struct SeriesRange {
    int first;
    int last;
};

// The defaults are the full stretches, which together cover indices 0 to 129 without overlap, so
// they must move with the table.
struct SeriesRanges {
    SeriesRange central{91, 129};
    SeriesRange middle{38, 64};
    SeriesRange tail{0, 37};
    SeriesRange farTail{65, 90};
};

// Each series ends at its first coefficient below 2^-54: the rest cannot
// change a double result.
SeriesRange truncated(SeriesRange r) {
    // The first small coefficient is itself kept. In the middle series index 56 (5.573e-17) is
    // still above 2^-54 (5.551e-17), so the series ends at 57 instead of 64.
    for (int i = r.first; i <= r.last; ++i) {
        if (std::fabs(kErfInvCoefficients[i]) < 0x1p-54) {
            r.last = i;
            break;
        }
    }
    return r;
}

const SeriesRanges& seriesRanges() {
    // Function-local static: truncated once, safely on concurrent first use.
    static const SeriesRanges ranges = [] {
        SeriesRanges r;
        r.central = truncated(r.central);
        r.middle = truncated(r.middle);
        r.tail = truncated(r.tail);
        r.farTail = truncated(r.farTail);
        return r;
    }();
    return ranges;
}

// Clenshaw recurrence with the full leading coefficient.
double evaluate(SeriesRange r, double t) {
    // Runs from the highest coefficient down, so the smallest terms are added first. With two
    // coefficients the loop runs once and the result is c0 + c1 * t.
    double b1 = 0, b2 = 0;
    for (int j = r.last; j > r.first; --j) {
        double b0 = 2 * t * b1 - b2 + kErfInvCoefficients[j];
        b2 = b1;
        b1 = b0;
    }
    return t * b1 - b2 + kErfInvCoefficients[r.first];
}

// Expects 0 <= y <= 0.8, which maps y * y onto t in [-1, 1]: y = 0 gives -1, and y = 0.8 gives
// 3.125 * 0.64 - 1 = 1. The outer factor y makes the result odd.
double central(double y) {
    return y * chebyshevSeries(ErfInvSeries::central, 3.125 * y * y - 1);
}
// Here s is sqrt(-log(1 - y * y)). The map gives t = 1 at y = 0.8 (s about 1.011) and t = -1 at y
// = 0.9975 (s about 2.302), so its constants are tied to the callers' range limits.
double middle(double s) {
    return s * chebyshevSeries(ErfInvSeries::middle, -1.5488130423732616 * s + 2.565490123147816);
}
// Takes over where middle stops: t = 1 at s about 2.302, falling to -1 at s about 5.877, where the
// distance of y from 1 is 5e-16.
double tail(double s) {
    return s * chebyshevSeries(ErfInvSeries::tail, -0.5594576313298323 * s + 2.2879157162633574);
}
// Linear in 1 / sqrt(s), so t stays finite even for infinite s. It starts at -1 for s about 5.877,
// the end of the tail range.
double farTail(double s) {
    return s * chebyshevSeries(ErfInvSeries::farTail,
                               -9.199992358830151 / std::sqrt(s) + 2.7949908201245997);
}

int signOf(int64_t v) {
    return (v > 0) - (v < 0);
}

}  // namespace

double chebyshevSeries(ErfInvSeries series, double t) {
    const SeriesRanges& r = seriesRanges();
    switch (series) {
        case ErfInvSeries::central:
            return evaluate(r.central, t);
        case ErfInvSeries::middle:
            return evaluate(r.middle, t);
        case ErfInvSeries::tail:
            return evaluate(r.tail, t);
        case ErfInvSeries::farTail:
            return evaluate(r.farTail, t);
    }
    // Reached only when series holds a value that the enum does not name.
    return std::numeric_limits<double>::quiet_NaN();
}

double erfInv(double x) {
    double y = std::fabs(x);
    // erf reaches +-1 only in the limit.
    if (y == 1) return std::copysign(std::numeric_limits<double>::infinity(), x);
    if (y > 1 || y == 0) return 0;
    double r;
    if (y <= 0.8) {
        r = central(y);
    } else {
        // The product form keeps the digits of 1 - y for y near 1, which 1 - y * y would lose to
        // rounding.
        double s = std::sqrt(-std::log((1 - y) * (1 + y)));
        r = y <= 0.9975 ? middle(s) : tail(s);
    }
    return std::copysign(std::fabs(r), x);
}

double erfcInv(double a) {
    if (a == 1) return 0;
    double y = std::fabs(1 - a);
    double r;
    if (y <= 0.8) {
        r = central(y);
    } else {
        // Works from a itself, not from y: for a = 1e-20, 1 - a rounds to 1, yet (2 - a) * a still
        // holds the tail. At a = 0 or 2 the log makes s infinite, which carries through to the
        // result.
        double s = std::sqrt(-std::log((2 - a) * a));
        // Distance to the nearer end, 0 or 2. The 0.0025 limit is the same boundary as y = 0.9975
        // in erfInv.
        double h = a < 1 ? a : 2 - a;
        if (h < 5e-16)
            r = farTail(s);
        else if (h >= 0.0025)
            r = middle(s);
        else
            r = tail(s);
    }
    return std::copysign(std::fabs(r), 1 - a);
}

double RankSumTest::mannWhitneyZ(int m, int n, const RankTieGroups& groups) const {
    if (m <= 0 || n <= 0) return std::numeric_limits<double>::quiet_NaN();
    if (m <= 9 && n <= 9) return mannWhitneyZExact(m, n, groups);

    // Doubled statistic: mid-ranks of ties stay integers.
    const int64_t total = static_cast<int64_t>(m) + n;
    // Tie term of a single group holding all values. The cube fits in int64 for totals up to 2^21.
    const int64_t allTied = total * (total * total - 1);
    // Starting at -m(m + 1) makes w twice the U statistic, from 0 to 2mn.
    int64_t w = -static_cast<int64_t>(m) * (m + 1);
    int64_t before = 0;
    int64_t ties = 0;
    for (const auto& [c1, c2] : groups) {
        int64_t t = static_cast<int64_t>(c1) + c2;
        // A group fills ranks before + 1 to before + t, so its doubled mid-rank is 2 * before + t
        // + 1.
        w += c1 * (t + 2 * before + 1);
        before += t;
        ties += t * (t * t - 1);
    }
    // With one value throughout, the variance below would be zero and the division undefined.
    if (ties == allTied) return 0;
    // The doubled statistic has mean mn, so the usual half-unit continuity correction becomes 1.
    // Untied m = 10, n = 2 with sample 1 on top: w = 40, deviation = 20, variance = 260 / 3, z =
    // 19 / 9.31 = 2.04.
    const int64_t deviation = w - static_cast<int64_t>(m) * n;
    const int sgn = direction != 0 ? signOf(direction) : signOf(deviation);
    const double variance = static_cast<double>((total + 1) * m * n) *
                            (1 - static_cast<double>(ties) / static_cast<double>(allTied)) / 3;
    return static_cast<double>(deviation - sgn) / std::sqrt(variance);
}

double mannWhitneyZExact(int m, int n, const RankTieGroups& groups) {
    const int total = m + n;
    // ways[k * width + s]: arrangements that put k sample-1 values on the
    // groups seen so far with doubled rank sum s. Counting per tie group
    // (j of its t equal ranks, binom(t, j) ways) gives the same histogram as
    // walking all binom(m + n, m) orderings at a fraction of the cost: this
    // runs for every small pileup site.
    const int width = 2 * total * m + 1;
    // Kept per thread so that repeated calls reuse the capacity; both are zeroed here because they
    // hold the previous call's counts.
    thread_local std::vector<int64_t> ways, next;
    ways.assign(size_t(m + 1) * width, 0);
    next.assign(ways.size(), 0);
    ways[0] = 1;
    int observed = -m * (m + 1);
    int before = 0;
    int reach = 0;  // largest doubled rank sum reached so far
    std::vector<int64_t> choose;
    for (const auto& [c1, c2] : groups) {
        const int t = c1 + c2;
        const int rank = 2 * before + t + 1;
        assert(before + t <= total);
        observed += c1 * rank;
        choose.assign(size_t(t) + 1, 1);
        // The division is exact, since the product equals j * binom(t, j). For t = 3 this yields
        // 1, 3, 3, 1.
        for (int j = 1; j <= t; ++j) choose[j] = choose[j - 1] * (t - j + 1) / j;
        // No doubled rank exceeds 2 * total, so sums of at most m of them fit in width and the cap
        // drops no reachable state.
        const int nextReach = std::min(width - 1, reach + std::min(t, m) * rank);
        for (int k = 0; k <= m; ++k) {
            // After a swap, next holds counts from two groups back. Reach never shrinks, so
            // clearing up to nextReach removes them all.
            std::fill_n(next.begin() + std::ptrdiff_t(k) * width, nextReach + 1, 0);
        }
        for (int k = 0; k <= m; ++k) {
            const int64_t* row = &ways[size_t(k) * width];
            for (int s = 0; s <= reach; ++s) {
                if (row[s] == 0) continue;
                for (int j = 0; j <= t && k + j <= m; ++j) {
                    next[size_t(k + j) * width + s + j * rank] += row[s] * choose[j];
                }
            }
        }
        ways.swap(next);
        reach = nextReach;
        before += t;
    }
    assert(before == total && observed >= 0 && observed <= 2 * m * n);

    // The m lowest ranks have doubled sum m(m + 1), so this offset makes the index the doubled U,
    // on the same scale as observed.
    const int64_t* histogram = &ways[size_t(m) * width + size_t(m) * (m + 1)];
    int64_t arrangements = 0;
    int64_t below = 0;
    for (int w = 0; w <= 2 * m * n; ++w) {
        arrangements += histogram[w];
        if (w < observed) below += histogram[w];
    }
    // Twice the mid-p: arrangements equal to the observed one count half. For m = n = 1 with
    // sample 1 higher, below = 1 and histogram[2] = 1 of 2 arrangements, so p2 = 1.5 and z is
    // about 0.674. The observed arrangement itself is counted, so p2 stays strictly between 0 and
    // 2 and z is finite.
    double p2 =
        static_cast<double>(2 * below + histogram[observed]) / static_cast<double>(arrangements);
    return -1.4142135623730951 * erfcInv(p2);
}

}  // namespace plx
