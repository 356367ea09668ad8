#include "stats/density.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stats/javarandom.h"

namespace plx {

namespace {

TEST(Density, KdeMode) {
    EXPECT_EQ(kdeMode({0.25, 0.25, 0.25}), 0.25);
    EXPECT_EQ(kdeMode({-3.5}), -3.5);
    EXPECT_TRUE(std::isnan(kdeMode({1, NAN, 2})));
    // Two clusters: the mode is in the heavier one, not at the mean.
    JavaUtil::Random rng(5);
    std::vector<double> samples;
    for (int i = 0; i < 700; ++i) samples.push_back(0.3 + 0.02 * rng.nextGaussian());
    for (int i = 0; i < 300; ++i) samples.push_back(0.8 + 0.02 * rng.nextGaussian());
    EXPECT_NEAR(kdeMode(samples), 0.3, 0.02);
}

TEST(Density, KernelDensityIsANormalMixture) {
    const double h = 0.5;
    const double expected =
        (std::exp(-0.5 * 0.04 / 0.25) + std::exp(-0.5 * 1.44 / 0.25)) / (2 * h * std::sqrt(2 * M_PI));
    EXPECT_NEAR(kernelDensity(0.2, {0.0, 1.4}, h), expected, 1e-15);
}

TEST(Density, CurvatureWidth) {
    // A normal log density of sd 0.3 gives back 0.3.
    EXPECT_NEAR(curvatureWidth([](double x) { return -0.5 * (x - 2) * (x - 2) / 0.09; }, 2.1), 0.3,
                1e-3);
    // Linear and convex curves give |x| / 10; at 0 the step is 0 and so is the width.
    EXPECT_DOUBLE_EQ(curvatureWidth([](double x) { return 3 * x + 1; }, -4), 0.4);
    EXPECT_DOUBLE_EQ(curvatureWidth([](double x) { return x * x; }, 5), 0.5);
    EXPECT_EQ(curvatureWidth([](double x) { return -x * x; }, 0), 0);
    std::vector<double> order;
    curvatureWidth([&](double x) { order.push_back(x); return 0.0; }, 1);
    EXPECT_EQ(order, (std::vector<double>{1 + 1e-6, 1, 1 - 1e-6}));
}

}  // namespace

}  // namespace plx
