/*
 * Checks the median, percentile, standard deviation and k-th element selection on small known
 * inputs, on generated arrays compared with a full sort, and on empty and NaN input.
 */
#include "stats/cnvmath/orderstats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

TEST(OrderStats, MedianPercentileAndDeviation) {
    EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2);
    // An even count averages the two middle values, here 2 and 3.
    EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median(std::vector<double>{7}), 7);

    struct Case {
        double p, expected;
    };
    // Unsorted on purpose. Linear interpolation over n - 1 steps would give 1.3 for p = 10 and 2.2
    // for p = 40, not 1 and 2; a negative p yields the minimum.
    const std::vector<double> four{4, 2, 3, 1};
    for (Case c : {Case{50, 2.5}, Case{10, 1}, Case{90, 4}, Case{0, 1}, Case{100, 4}, Case{-3, 1},
                   Case{40, 2}})
        EXPECT_DOUBLE_EQ(percentile(four, 4, c.p), c.expected) << c.p;

    const double values[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_DOUBLE_EQ(standardDeviation(values, 8), std::sqrt(32.0 / 7));
    // No values: the square root of 0 / -1, zero.
    EXPECT_EQ(standardDeviation(values, 0), 0);
}

TEST(OrderStats, SelectKthMatchesSortOnRandomArraysWithTies) {
    std::vector<double> data(301);
    // The fixed seed repeats the same arrays in every run; 301 draws from 50 possible values
    // guarantee ties.
    uint32_t x = 7;
    for (int round = 0; round < 20; ++round) {
        for (double& v : data) {
            x = x * 1103515245u + 12345u;
            v = (x >> 16) % 50;  // many ties
        }
        std::vector<double> sorted = data;
        std::sort(sorted.begin(), sorted.end());
        // Zero-based ranks: both ends, their neighbours and the middle of 301 values.
        for (int k : {0, 1, 150, 299, 300}) {
            std::vector<double> copy = data;
            EXPECT_EQ(selectKth(copy.data(), 0, 301, k), sorted[k]);
        }
        // A sub-range.
        std::vector<double> copy = data;
        std::vector<double> part(data.begin() + 10, data.begin() + 40);
        std::sort(part.begin(), part.end());
        // The end is exclusive and k counts from the start of the whole array, so 25 in [10, 40)
        // is rank 25 - 10 = 15 of the part.
        EXPECT_EQ(selectKth(copy.data(), 10, 40, 25), part[15]);
        // Not in place: the caller's order is kept.
        std::vector<double> before = data;
        median(data.data(), 301, false);
        EXPECT_EQ(data, before);
    }
}

TEST(OrderStats, EmptyRangeAndNaN) {
    std::vector<double> none;
    EXPECT_THAT(testsupport::errorOf([&] { median(none); }),
                ::testing::HasSubstr("Failed to perform array partition."));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every comparison with NaN is false, so this also checks that the selection terminates when
    // no ordering exists.
    std::vector<double> all{nan, nan, nan};
    EXPECT_TRUE(std::isnan(median(all)));
}

}  // namespace
}  // namespace plx
