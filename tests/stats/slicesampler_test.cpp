#include "stats/slicesampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace plx {

namespace {

TEST(SliceSampler, ExponentialTable) {
    const std::vector<double>& q = exponentialTable();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.front(), 0.6931471805599453);
    EXPECT_EQ(q.back(), 1.0);
    for (size_t i = 1; i < q.size(); ++i) EXPECT_GT(q[i], q[i - 1]);
    EXPECT_EQ(&exponentialTable(), &q);
}

// Exponential variates have the mean and variance of their distribution, and
// a seed fixes them.
TEST(SliceSampler, ExponentialMoments) {
    Lcg48Random rng(42);
    const int n = 200000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
        const double v = exponentialSample(2.5, rng);
        ASSERT_GE(v, 0);
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 2.5, 0.03);
    EXPECT_NEAR(sum2 / n - mean * mean, 6.25, 0.15);
    Lcg48Random a(7), b(7);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(exponentialSample(1, a), exponentialSample(1, b));
}

// A chain of updates samples the density: a normal curve, and a beta curve
// whose mass sits against a bound.
TEST(SliceSampler, ChainsSampleTheirDensity) {
    struct Case {
        std::function<double(double)> logDensity;
        double lo, hi, start, width, mean, variance;
    };
    const Case cases[] = {
        {[](double x) { return -0.5 * (x - 1) * (x - 1) / 0.25; }, -10, 10, 5, 0.1, 1, 0.25},
        {[](double x) { return 9 * std::log(x) + 1 * std::log(1 - x); }, 0, 1, 0.5, 0.05,
         10.0 / 12, 10.0 * 2 / (144 * 13)},
    };
    for (const Case& c : cases) {
        Lcg48Random rng(42);
        double x = c.start;
        const int burnIn = 200, n = 20000;
        double sum = 0, sum2 = 0;
        for (int i = 0; i < burnIn + n; ++i) {
            x = sliceSample(rng, c.logDensity, c.lo, c.hi, x, c.width);
            ASSERT_GT(x, c.lo);
            ASSERT_LT(x, c.hi);
            if (i < burnIn) continue;
            sum += x;
            sum2 += x * x;
        }
        const double mean = sum / n;
        EXPECT_NEAR(mean, c.mean, 0.05 * std::sqrt(c.variance) + 0.01);
        EXPECT_NEAR(sum2 / n - mean * mean, c.variance, 0.1 * c.variance);
    }
}

TEST(SliceSampler, StartOutsideTheBoundsAndDeterminism) {
    // The density is evaluated first at the nearest point just inside.
    std::vector<double> seen;
    auto logDensity = [&](double x) {
        seen.push_back(x);
        return -x * x;
    };
    Lcg48Random rng(42);
    sliceSample(rng, logDensity, 0, 1, 3.0, 0.5);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1 - 1e-10);
    seen.clear();
    sliceSample(rng, logDensity, 0, 1, -3.0, 0.5);
    EXPECT_EQ(seen.front(), 0 + 1e-10);

    Lcg48Random a(42), b(42);
    double xa = 0.3, xb = 0.3;
    for (int i = 0; i < 50; ++i) {
        xa = sliceSample(a, [](double x) { return -x * x; }, -5, 5, xa, 1);
        xb = sliceSample(b, [](double x) { return -x * x; }, -5, 5, xb, 1);
        ASSERT_EQ(xa, xb);
    }
    // A density that is nowhere above its slice ends after the proposal cap
    // and still returns a point inside the bounds.
    Lcg48Random r(1);
    const double flat = sliceSample(r, [](double) { return -INFINITY; }, 0, 1, 0.5, 0.1);
    EXPECT_GT(flat, 0);
    EXPECT_LT(flat, 1);
}

}  // namespace

}  // namespace plx
