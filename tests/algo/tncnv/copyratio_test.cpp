/*
 * Runs the copy-ratio chain on three planted segments with outliers, one segment of a single value
 * and one without values. initialize() takes the data and derives the count, range and average
 * variance; run() then collects one entry per kept iteration for the means, variance, outlier
 * indicators and outlier probability. The same data and seed must reproduce the chain exactly.
 */
#include "algo/tncnv/copyratio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/tncnv/posterior.h"

namespace plx {

namespace {

// Planted means and variance come back; a segment with one value does not
// turn the chain into NaN, a segment without values stays NaN.
TEST(CopyRatioModeller, RecoversPlantedSegments) {
    JavaUtil::Random rng(3);
    const double means[] = {0.0, 0.5, -0.8};
    std::vector<std::vector<double>> data;
    for (double m : means) {
        std::vector<double> d;
        for (int i = 0; i < 80; ++i) d.push_back(m + 0.1 * rng.nextGaussian());
        data.push_back(d);
    }
    // The outliers replace values instead of being added, so each planted segment still has 80.
    data[0][5] = 3.0;  // outliers
    data[1][7] = -3.0;
    data.push_back({0.2});
    data.push_back({});

    CopyRatioModeller crm;
    crm.initialize(data);
    // The spread of a single value, taken over n - 1, would be 0 / 0; one such segment must not
    // spoil the average.
    EXPECT_FALSE(std::isnan(crm.averageVariance));
    // 3 x 80 + 1 + 0 = 241.
    EXPECT_EQ(crm.dataCount, 241);
    EXPECT_EQ(crm.minimum, -3.0);
    EXPECT_EQ(crm.maximum, 3.0);
    Lcg48Random chain(42);
    crm.run(chain, 100, 50);
    ASSERT_EQ(crm.meanSamples.size(), 50u);
    for (size_t i = 0; i < 3; ++i) {
        std::vector<double> m;
        for (const auto& sweep : crm.meanSamples) m.push_back(sweep[i]);
        EXPECT_NEAR(summarizePosterior(m).center, means[i], 0.04) << i;
    }
    std::vector<double> single, empty;
    for (const auto& sweep : crm.meanSamples) {
        single.push_back(sweep[3]);
        empty.push_back(sweep[4]);
    }
    // One value holds its mean only loosely, hence a tolerance of 0.3 against 0.04 above.
    EXPECT_NEAR(summarizePosterior(single).center, 0.2, 0.3);
    EXPECT_TRUE(std::isnan(summarizePosterior(empty).center));
    // The planted noise of 0.1 squared is 0.01. Counted as ordinary data, the two outliers would
    // add about (9 + 12.25) / 241 = 0.09.
    EXPECT_NEAR(summarizePosterior(crm.varianceSamples).center, 0.01, 0.003);
    // The two planted outliers are flagged in the last kept iteration.
    EXPECT_TRUE(crm.indicatorSamples.back()[0][5]);
    EXPECT_TRUE(crm.indicatorSamples.back()[1][7]);
    // The planted share of outliers is 2 / 241, about 0.008.
    EXPECT_LT(summarizePosterior(crm.outlierProbabilitySamples).center, 0.06);

    CopyRatioModeller again;
    again.initialize(data);
    Lcg48Random chain2(42);
    again.run(chain2, 100, 50);
    EXPECT_EQ(again.varianceSamples, crm.varianceSamples);
    EXPECT_EQ(again.outlierProbabilitySamples, crm.outlierProbabilitySamples);

    CopyRatioModeller none;
    none.initialize(data);
    // All 10 iterations are dropped, so nothing is kept.
    none.run(chain2, 10, 10);
    EXPECT_TRUE(none.varianceSamples.empty());
}

}  // namespace

}  // namespace plx
