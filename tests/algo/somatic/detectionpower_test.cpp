// The detection power tables against the LOD worked out by hand.
#include "algo/somatic/detectionpower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace plx {
namespace {

TEST(DetectionPower, Tables) {
    EXPECT_EQ(findMinAltReads(0, 0.001, 0.02, 6.3).first, -1);
    TumorPowerTable tumor;
    tumor.init(64, 0.001, 0.02, 6.3, 0.3, true);
    NormalPowerTable normal;
    normal.init(64, 0.001, 2.2);
    StrandPowerTable strand;
    strand.init(64, 0.001, 0, 2.0, 1.0);
    EXPECT_EQ(tumor.power(0), 0.0);
    EXPECT_EQ(normal.power(0), 0.0);
    EXPECT_EQ(strand.power(0, 0.3), 0.0);
    // Power grows with depth and approaches 1; beyond the table it is computed.
    EXPECT_LT(tumor.power(10), tumor.power(40));
    EXPECT_GT(tumor.power(63), 0.9);
    EXPECT_GT(tumor.power(2000), 0.999);
    EXPECT_GT(normal.power(30), 0.99);
    // The least count reaching the threshold, and its share, by hand at depth 20.
    const auto [k, share] = findMinAltReads(20, 0.001, 0.02, 6.3);
    ASSERT_GT(k, 0);
    auto lod = [](int n, int i) {
        const double e = 0.001, m = double(i) / n, g = std::min(0.02, m);
        return (n - i) * std::log10(e * m + (1 - e) * (1 - m)) + i * std::log10((1 - e) * m + (1 - m) * e) -
               ((n - i) * std::log10(e * g + (1 - e) * (1 - g)) + i * std::log10((1 - g) * e + g * (1 - e)));
    };
    EXPECT_GE(lod(20, k), 6.3);
    EXPECT_LT(lod(20, k - 1), 6.3);
    EXPECT_NEAR(share, 1 - (6.3 - lod(20, k - 1)) / (lod(20, k) - lod(20, k - 1)), 1e-12);
}

}  // namespace
}  // namespace plx
