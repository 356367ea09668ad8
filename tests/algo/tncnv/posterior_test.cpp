/*
 * Checks how a list of samples is reduced to a center, a shortest interval and deciles, and how
 * two such summaries are compared and combined. Empty lists and an alpha of 1 are errors, while
 * NaN samples pass through as a NaN summary. Comparing and combining treat that NaN as no
 * information, so the other side decides.
 */
#include "algo/tncnv/posterior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

TEST(Posterior, Summary) {
    // 20 samples: floor(20 * 0.95) = 19, so the interval spans 20 sorted
    // samples: the whole list here.
    std::vector<double> s;
    for (int i = 1; i <= 20; ++i) s.push_back(i);
    PosteriorSummary p = summarizePosterior(s);
    EXPECT_EQ(p.lower, 1);
    EXPECT_EQ(p.upper, 20);
    EXPECT_DOUBLE_EQ(p.deciles[0], 2.1);   // (n + 1) 0.1 = 2.1
    // 21 x 0.9 = 18.9 falls between the 18th and 19th sorted samples and is interpolated.
    EXPECT_DOUBLE_EQ(p.deciles[8], 18.9);
    // With a far outlier the shortest window of 38 + 1 samples leaves it out.
    std::vector<double> t(40, 0);
    for (int i = 0; i < 40; ++i) t[i] = i;
    // floor(40 x 0.95) = 38 leaves two windows of 39 samples: 0 to 38 with width 38, and 1 to 1000
    // with width 999.
    t[39] = 1000;
    p = summarizePosterior(t);
    EXPECT_EQ(p.lower, 0);
    EXPECT_EQ(p.upper, 38);
    const std::vector<double> nan(5, NAN);
    p = summarizePosterior(nan);
    EXPECT_TRUE(std::isnan(p.center) && std::isnan(p.lower) && std::isnan(p.upper));
    EXPECT_EQ(testsupport::errorOf([] { summarizePosterior({}); }),
              "Error: Cannot get posterior for zero-length dataset.");
    // The upper limit is exclusive: alpha 1.0 itself is refused.
    EXPECT_EQ(testsupport::errorOf([] { summarizePosterior({1, 2}, 1.0); }),
              "Error: Alpha should be within 0 and 1.");
    EXPECT_EQ(testsupport::errorOf([] { deciles({}); }),
              "Error: Cannot get percentile for zero-length dataset.");
}

TEST(Posterior, SimilarAndCombined) {
    const PosteriorSummary a{0.0, -0.1, 0.1, {}};
    const PosteriorSummary b{0.3, 0.25, 0.35, {}};
    const PosteriorSummary gap{0.5, 0.45, 0.55, {}};
    const PosteriorSummary none{NAN, NAN, NAN, {}};
    EXPECT_TRUE(isSimilar(a, b, 2.0));    // within 2 x a's width 0.2
    // The centers lie 0.5 apart, more than 2 x 0.2 and 2 x 0.1.
    EXPECT_FALSE(isSimilar(a, gap, 2.0));
    EXPECT_TRUE(isSimilar(gap, b, 2.0));  // within 2 x b's width
    EXPECT_TRUE(isSimilar(none, gap, 2.0));
    // Even a factor of 0, which leaves no room at all, accepts a NaN side.
    EXPECT_TRUE(isSimilar(gap, none, 0.0));

    // The more certain summary pulls harder: the center comes to 120 / 500 = 0.24, and the half
    // width of about 0.045 is smaller than either input's.
    const PosteriorSummary c = combineSummaries(a, b);
    // sd 0.1 and 0.05: weights 100 and 400.
    EXPECT_NEAR(c.center, (0.0 * 100 + 0.3 * 400) / 500, 1e-12);
    EXPECT_NEAR(c.upper - c.center, std::sqrt(1.0 / 500), 1e-12);
    // A NaN side is passed over whichever argument it is.
    EXPECT_EQ(combineSummaries(none, b).center, b.center);
    EXPECT_EQ(combineSummaries(a, none).center, a.center);
}

}  // namespace

}  // namespace plx
