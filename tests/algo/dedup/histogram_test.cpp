/*
 * Checks how Histogram maps a value to a bin and how histograms of equal binning add up. Values
 * enter through add, which lengthens counts just far enough to hold the bin hit; the merge tests
 * then combine vectors of unequal length with +=. A mismatch in binning ends the process.
 */
#include "algo/dedup/histogram.h"

#include <gtest/gtest.h>

#include <vector>

namespace plx {

TEST(HistogramTest, ValuesLandInTheirBins) {
    struct Case {
        double value;
        size_t bin;
    };
    // min 1, bin size 1: bin j holds (j, j + 1]; everything up to 1 is bin 0.
    const Case cases[] = {{1, 0}, {2, 1}, {1.5, 1}, {0, 0}, {-7, 0}, {3, 2}, {2.0001, 2}, {10, 9}};
    for (const Case& c : cases) {
        Histogram h = Histogram::opticalDuplicates();
        h.add(c.value);
        ASSERT_EQ(h.counts().size(), c.bin + 1) << c.value;
        EXPECT_EQ(h.counts()[c.bin], 1) << c.value;
        EXPECT_EQ(h.total(), 1);
    }
}

TEST(HistogramTest, WiderBinsAndUpperBound) {
    Histogram h(0.5, -1.0, 2.0);
    h.add(-1.0);   // bin 0
    h.add(-0.75);  // (-1, -0.5] -> bin 1
    h.add(0.0);    // (-0.5, 0] -> bin 2
    h.add(100.0);  // counted as 2.0 -> bin 6
    h.add(2.0);
    EXPECT_EQ(h.counts(), (std::vector<int32_t>{1, 1, 1, 0, 0, 0, 2}));
    // A bin's value is its closed upper edge, min + j * bin size: -1 + 6 * 0.5 = 2.
    EXPECT_DOUBLE_EQ(h.binValue(6), 2.0);
    EXPECT_DOUBLE_EQ(h.binValue(1), -0.5);
}

TEST(HistogramTest, AddingHistogramsGrowsToTheLonger) {
    Histogram three = Histogram::opticalDuplicates();
    for (double v : {1, 2, 3, 3}) three.add(v);
    Histogram five = Histogram::opticalDuplicates();
    for (double v : {1, 5, 4, 2}) five.add(v);

    Histogram sum = three;
    sum += five;
    // Bin by bin, {1, 1, 2} plus {1, 1, 0, 1, 1}.
    EXPECT_EQ(sum.counts(), (std::vector<int32_t>{2, 2, 2, 1, 1}));
    Histogram other = five;
    other += three;
    EXPECT_EQ(other.counts(), sum.counts());

    Histogram same = three;
    same += Histogram::opticalDuplicates();
    EXPECT_EQ(same.counts(), three.counts());

    // The upper bound is not compared and stays the receiver's.
    Histogram low(1.0, 1.0, 3.0);
    // The bins for 4 and 5 survive although they lie above 3: merging does not clamp as add does.
    low += five;
    EXPECT_EQ(low.upper(), 3.0);
    EXPECT_EQ(low.counts(), five.counts());

    sum.clear();
    EXPECT_TRUE(sum.counts().empty());
    EXPECT_EQ(sum.total(), 0);
}

TEST(HistogramDeathTest, DifferentBinningIsABrokenInvariant) {
    Histogram a(1.0, 1.0, 10.0);
    const Histogram b(2.0, 1.0, 10.0);
    EXPECT_DEATH(a += b, "a.min == min && a.binsize == binsize");
}

}  // namespace plx
