// Depth bins, histogram merges and the report statistics of the coverage
// metrics, on hand-made histograms.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/coveragemetrics.h"

namespace plx {

namespace {

// Both ends are included, so range(0, 500) gives 501 bounds; from > to gives an empty vector.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// The first vector is taken by value, so a temporary can be extended and handed back while the
// second stays untouched.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs build() on the four settings and returns the result. build() may change low and binCount,
// so callers must read both from the returned bins and not reuse their arguments. Histograms
// filled from these bins keep their address, so the object must outlive them.
DepthBins makeBins(int32_t low, int32_t high, int32_t count, bool logScale) {
    DepthBins bins;
    bins.low = low;
    bins.high = high;
    bins.binCount = count;
    bins.logScale = logScale;
    bins.build("CoverageMetrics");
    return bins;
}

// A histogram of the given depths, each added `times` times.
DepthHistogram histogramOf(const DepthBins& bins, const std::vector<int64_t>& depths, int times = 1) {
    DepthHistogram h;
    for (int t = 0; t < times; ++t) {
        // Each add() is one locus: depths {1, 1, 4} leave loci at 3, with two of them in the bin
        // of depth 1.
        for (int64_t d : depths) h.add(bins, d);
    }
    return h;
}

// One call of build() with its settings and what it must leave behind. lowAfter and countAfter are
// separate from low and count because build() adjusts both fields.
struct BinsCase {
    int32_t low, high, count;
    bool logScale;
    std::vector<int32_t> bounds;
    int32_t lowAfter, countAfter;
};

TEST(DepthBinsTest, BoundsAndLookupOfLogAndLinearScales) {
    // A 0 put in front of a positive low adds a bound but is not part of binCount: {5, 6, 1} gives
    // bounds {0, 5, 6} and still one bin. The linear scale rounds to the nearest depth: 499 / 20 =
    // 24.95 per step, so the bounds after 1 are 25.95 -> 26, 50.9 -> 51 and so on.
    const std::vector<BinsCase> cases = {
        {1, 500, 499, true, range(0, 500), 1, 499},
        {1, 500, 20, true,
         concat(range(0, 9), {13, 17, 23, 31, 42, 57, 78, 106, 145, 197, 269, 500}), 1, 20},
        {1, 500, 20, false,
         {0, 1, 26, 51, 76, 101, 126, 151, 176, 201, 226, 251, 275, 300, 325, 350, 375, 400, 425,
          450, 475, 500},
         1, 20},
        // A zero low on the log scale is raised to 1.
        {0, 500, 499, true, range(0, 500), 1, 499},
        // No extra 0 in front when low is 0.
        {0, 100, 10, false, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0, 10},
        // More bins than depths: one bin per depth.
        {1, 10, 100, false, range(0, 10), 1, 9},
        {5, 6, 1, true, {0, 5, 6}, 5, 1},
        {3, 9, 6, true, {0, 3, 4, 5, 6, 7, 8, 9}, 3, 6},
    };
    for (const BinsCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low << "," << c.high << "," << c.count
                                          << (c.logScale ? " log" : " linear"));
        const DepthBins bins = makeBins(c.low, c.high, c.count, c.logScale);
        EXPECT_EQ(bins.bounds, c.bounds);
        EXPECT_EQ(bins.low, c.lowAfter);
        EXPECT_EQ(bins.binCount, c.countAfter);
        // Every depth up to high finds the bin whose bounds hold it.
        ASSERT_EQ(bins.lookup.size(), size_t(c.high) + 1);
        // Index of the last bound, which doubles as the bin for high and everything deeper. With
        // bounds {0, 5, 6} depths 0 to 4 are in bin 0, depth 5 in bin 1, and 6 or more in bin 2.
        const int32_t last = int32_t(bins.bounds.size()) - 1;
        // Stops before high, since the last bin has no upper bound to compare with.
        for (int32_t d = 0; d < c.high; ++d) {
            const int32_t b = bins.bin(d);
            // Must be fatal and come first: the checks below index bounds[b + 1].
            ASSERT_LT(b, last) << d;
            ASSERT_LE(bins.bounds[b], d);
            ASSERT_LT(d, bins.bounds[b + 1]);
        }
        EXPECT_EQ(bins.lookup[c.high], last);
        EXPECT_EQ(bins.bin(c.high), last);
        // The low 32 bits of 2^40 are all zero, so a depth narrowed to 32 bits before the
        // comparison with high would land in bin 0.
        EXPECT_EQ(bins.bin(int64_t(1) << 40), last);
        // A negative depth must not index the lookup; it counts as depth 0.
        EXPECT_EQ(bins.bin(-3), 0);
    }
}

TEST(DepthBinsTest, RefusesBinsWithoutAscendingBoundsOrLookup) {
    // Settings that build() must refuse. words is the option name with the value as it must appear
    // in the message, so a case also pins which of the settings gets the blame.
    struct Bad {
        int32_t low, high, count;
        bool logScale;
        const char* words;
    };
    // When high is not above low, high is named. In {0, 1, 1} on the log scale low is first raised
    // to 1, which leaves no room up to high, and here the bin count is named. Too many bins are
    // refused on the log scale only: the linear {1, 10, 100} of the test above is cut down to one
    // bin per depth.
    const Bad cases[] = {
        {-1, 500, 499, true, "histogram_low -1"},
        {-5, 10, 3, false, "histogram_low -5"},
        {10, 10, 5, false, "histogram_high 10"},
        {20, 10, 5, true, "histogram_high 10"},
        {1, 500, 0, true, "histogram_bin_count 0"},
        {1, 500, -4, false, "histogram_bin_count -4"},
        // On the log scale each inner bound is one above the last at least:
        // 21 bins between 1 and 10 would end in from_21_to_10).
        {1, 10, 21, true, "histogram_bin_count 21"},
        {0, 1, 1, true, "histogram_bin_count 1"},
        // The bin indexes would overflow the lookup's 16 bits.
        {0, 100000, 40000, false, "histogram_bin_count 40000"},
        {1, 2000000000, 499, true, "histogram_high 2000000000"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.words);
        // The fields are set here without makeBins, so that build() is the only call inside the
        // try block.
        DepthBins bins;
        bins.low = c.low;
        bins.high = c.high;
        bins.binCount = c.count;
        bins.logScale = c.logScale;
        try {
            bins.build("CoverageMetrics");
            // Reached only when build() returned normally. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("CoverageMetrics: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.words), std::string::npos) << what;
        }
    }
}

TEST(CoverageStatsTest, QuantilesPercentagesAndMedians) {
    // One bin per depth up to 500, so statistics on these bins are exact.
    const DepthBins one = makeBins(1, 500, 499, true);
    // Bins several depths wide, which show how far the results are rounded to bounds.
    const DepthBins wide = makeBins(1, 500, 20, true);
    std::vector<int64_t> ramp;  // 1 .. 100 once each
    for (int d = 1; d <= 100; ++d) ramp.push_back(d);
    std::vector<int64_t> deep = ramp;  // a third of the loci at 500 and above
    // 50 depths from 500 to 843 beside the 100 of the ramp; all of them fall into the open last
    // bin.
    for (int d = 0; d < 50; ++d) deep.push_back(500 + d * 7);

    // Expected statistics of one histogram. The quantiles are strings because the open last bin
    // has no upper bound and prints as \">500\". intervalMedian is the lower bound of the median's
    // bin, while median is its upper one: depth 10 in [9, 13) gives 9 and \"13\".
    struct Case {
        const char* name;
        const DepthBins& bins;
        DepthHistogram histogram;
        const char* q1;
        const char* median;
        const char* q3;
        int32_t threshold;
        double percent;
        int32_t intervalMedian;
    };
    // In \"at or above high\" there are 150 loci. A quarter is 37.5, reached at depth 38, so q1 is
    // 39; half is 75, reached at depth 75, so the median is 76; three quarters are 112.5, beyond
    // the 100 loci of the ramp, so q3 is \">500\". A histogram that was never counted into must
    // answer like one with depth 0 only.
    const Case cases[] = {
        // The quantile is the upper bound of its bin.
        {"depth 10", one, histogramOf(one, {10}, 1000), "11", "11", "11", 15, 0.0, 10},
        {"depth 0", one, histogramOf(one, {0}, 1000), "1", "1", "1", 15, 0.0, 0},
        {"never counted", one, DepthHistogram(), "1", "1", "1", 15, 0.0, 0},
        {"ramp", one, histogramOf(one, ramp), "26", "51", "76", 76, 25.0, 50},
        {"at or above high", one, histogramOf(one, deep), "39", "76", ">500", 500, 100.0 / 3, 75},
        // Depth 10 lies in [9, 13).
        {"wide bins", wide, histogramOf(wide, {10}, 7), "13", "13", "13", 10, 100.0, 9},
        // With wide bins the percentage counts from the bound below the
        // threshold: depth 9 shares the bin [9, 13) with 12.
        {"wide threshold", wide, histogramOf(wide, {9, 12, 14, 40}), "13", "13", "17", 12, 100.0, 9},
        {"wide threshold 14", wide, histogramOf(wide, {9, 12, 14, 40}), "13", "13", "17", 14, 50.0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(coverage_stats::granularQuantile(c.histogram, c.bins, 0.25), c.q1);
        EXPECT_EQ(coverage_stats::granularQuantile(c.histogram, c.bins, 0.5), c.median);
        EXPECT_EQ(coverage_stats::granularQuantile(c.histogram, c.bins, 0.75), c.q3);
        // The tolerance has to be wider than the 1e-12 that percentAbove adds to its result.
        EXPECT_NEAR(coverage_stats::percentAbove(c.histogram, c.bins, c.threshold), c.percent, 1e-9);
        EXPECT_EQ(coverage_stats::intervalMedian(c.histogram, c.bins), c.intervalMedian);
    }
    // The small offset keeps 0.0 printable even without loci.
    EXPECT_GT(coverage_stats::percentAbove(DepthHistogram(), one, 15), 0.0);
    // A negative threshold takes in all loci, and the exact comparison pins the size of the
    // offset.
    EXPECT_EQ(coverage_stats::percentAbove(histogramOf(one, {3, 20}), one, -5), 100.0 + 1e-12);
}

TEST(CoverageStatsTest, HistogramMergeCopiesIntoEmptyAndAddsOtherwise) {
    // Ten linear bins from 0 to 10: each depth below 10 is its own index, and index 10 takes 10
    // and above, which makes 11 counts.
    const DepthBins bins = makeBins(0, 10, 10, false);
    DepthHistogram empty;
    const DepthHistogram a = histogramOf(bins, {1, 1, 4});
    empty.merge(a);
    EXPECT_EQ(empty.counts, a.counts);
    EXPECT_EQ(empty.loci, 3);
    // The bins pointer is taken over too, so a merged histogram depends on the same DepthBins
    // object as its source.
    EXPECT_EQ(empty.bins, &bins);

    DepthHistogram b = histogramOf(bins, {4, 20});
    b.merge(a);
    // Index 1 holds the two loci of a, index 4 one locus of each histogram, and index 10 the depth
    // 20 of b.
    const std::vector<int64_t> sum = {0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(b.counts, sum);
    EXPECT_EQ(b.loci, 5);

    // A shorter histogram grows to the longer one's bins.
    DepthHistogram shorter;
    // Filled by hand with two counts only, so that merge has to extend the vector before adding.
    shorter.counts = {5, 1};
    shorter.loci = 6;
    shorter.merge(a);
    EXPECT_EQ(shorter.counts, (std::vector<int64_t>{5, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(shorter.loci, 9);

    // Merging nothing changes nothing.
    b.merge(DepthHistogram());
    EXPECT_EQ(b.counts, sum);
    EXPECT_EQ(b.loci, 5);
}

TEST(CoverageStatsTest, AccumulatorMergeJoinsPartitionsByKeyAndGrowsRanks) {
    const DepthBins bins = makeBins(0, 10, 10, false);
    // Two read groups of one sample and a third of another sample.
    ReadGroupKey rg0, rg1, rg2;
    rg0.index[0] = 0, rg0.index[1] = 0;
    rg1.index[0] = 0, rg1.index[1] = 1;
    rg2.index[0] = 1, rg2.index[1] = 2;

    // add() counts the locus in its bin but leaves totalDepth alone, so the sum is kept here by
    // hand.
    auto coverage = [&](std::vector<int64_t> depths) {
        PartitionCoverage c;
        for (int64_t d : depths) {
            c.add(bins, d);
            c.totalDepth += d;
        }
        return c;
    };
    CoverageAccumulator left;
    left.loci = 2;
    left.totalDepth = 7;
    left.partitions[kPartitionSample][PartitionKey{&rg0, kPartitionSample}] = coverage({3, 4});
    // Ranks are a list of histograms addressed by position, not by partition. left has one and
    // right has two, so the merge must add at index 0 and append at index 1.
    left.ranks[kPartitionSample] = {histogramOf(bins, {4})};

    CoverageAccumulator right;
    right.loci = 3;
    right.totalDepth = 20;
    // rg1's key names the same sample as rg0's: the same partition.
    right.partitions[kPartitionSample][PartitionKey{&rg1, kPartitionSample}] = coverage({2, 2, 2});
    right.partitions[kPartitionSample][PartitionKey{&rg2, kPartitionSample}] = coverage({5, 5, 4});
    right.partitions[kPartitionReadGroup][PartitionKey{&rg1, kPartitionReadGroup}] = coverage({1});
    right.ranks[kPartitionSample] = {histogramOf(bins, {5, 5, 4}), histogramOf(bins, {2, 2, 2})};

    // left goes first on purpose: it brings the key made from rg0, which the check on the stored
    // key relies on.
    CoverageAccumulator total;
    total.merge(left);
    total.merge(right);
    // A gene listed twice takes the interval twice.
    CoverageAccumulator twice;
    twice.merge(right);
    twice.merge(right);

    EXPECT_EQ(total.loci, 5);
    EXPECT_EQ(total.totalDepth, 27);
    ASSERT_EQ(total.partitions.size(), 2u);
    const auto& samples = total.partitions.at(kPartitionSample);
    ASSERT_EQ(samples.size(), 2u);
    const PartitionCoverage& first = samples.begin()->second;
    EXPECT_EQ(samples.begin()->first.key, &rg0);  // the first key met stays
    EXPECT_EQ(first.loci, 5);
    EXPECT_EQ(first.totalDepth, 13);
    EXPECT_EQ(first.counts[2], 3);
    EXPECT_EQ(first.counts[3], 1);
    EXPECT_EQ(first.counts[4], 1);
    // The other sample's partition came from right alone: 5 + 5 + 4 = 14.
    EXPECT_EQ(std::next(samples.begin())->second.totalDepth, 14);
    EXPECT_EQ(total.partitions.at(kPartitionReadGroup).size(), 1u);

    const auto& ranks = total.ranks.at(kPartitionSample);
    ASSERT_EQ(ranks.size(), 2u);
    // One locus from left and three from right. Depth 4 occurs once in each, so counts[4] is 2.
    EXPECT_EQ(ranks[0].loci, 4);
    EXPECT_EQ(ranks[0].counts[4], 2);
    EXPECT_EQ(ranks[0].counts[5], 2);
    EXPECT_EQ(ranks[1].loci, 3);
    EXPECT_EQ(ranks[1].counts[2], 3);

    // Each figure is double that of right: loci 2 * 3, depth 2 * 20, and for the first sample 2 *
    // (2 + 2 + 2) = 12.
    EXPECT_EQ(twice.loci, 6);
    EXPECT_EQ(twice.totalDepth, 40);
    EXPECT_EQ(twice.partitions.at(kPartitionSample).begin()->second.loci, 6);
    EXPECT_EQ(twice.partitions.at(kPartitionSample).begin()->second.totalDepth, 12);
    EXPECT_EQ(twice.ranks.at(kPartitionSample)[1].counts[2], 6);
}

}  // namespace

}  // namespace plx
