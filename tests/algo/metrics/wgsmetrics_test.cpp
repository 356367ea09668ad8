// Whole-genome metrics on hand-made reads and histograms: the exclusions and
// depths of the window counting, the summary values, the median rule, the
// seeded sensitivity, and the report the algo writes.
#include "algo/metrics/wgsmetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "metricstestreads.h"
#include "support/commit.h"

namespace plx {

namespace {

using metricstest::AlgoRun;
using Param = WgsMetricsAlgo::Param;
using Stats = WgsMetricsAlgo::Stats;

enum : uint16_t {
    kWgsPaired = 0x1,
    kWgsMateUnmapped = 0x8,
    kWgsReverse = 0x10,
    kWgsMateReverse = 0x20,
    kWgsDuplicate = 0x400,
};
constexpr uint16_t kWgsPair = kWgsPaired;  // paired, mate mapped

constexpr Locus kStart = 1000;

// One read: name, flag, mapping quality, CIGAR and start; bases 'A' and
// qualities 30 unless given.
struct R {
    std::string name;
    uint16_t flag = kWgsPair;
    uint8_t mapq = 60;
    std::string cigar = "10M";
    Locus pos = kStart;
    std::string bases = {};
    std::vector<uint8_t> quals = {};
};

std::unique_ptr<BAMRead> makeRead(const R& r) {
    std::vector<uint32_t> ops;
    const int32_t span = testsupport::parseCigarText(r.cigar, ops);
    const int32_t length = testsupport::cigarQueryLength(ops);
    const std::string bases = r.bases.empty() ? std::string(size_t(length), 'A') : r.bases;
    std::vector<uint8_t> quals = r.quals.empty() ? std::vector<uint8_t>(bases.size(), 30) : r.quals;
    bamtest::RecordPtr rec = bamtest::newRecord();
    EXPECT_EQ(bam_record_set(rec.get(), r.name.data(), int(r.name.size()), r.flag, 0, int32_t(r.pos),
                             int32_t(r.pos) + span, r.mapq, int(ops.size()), ops.data(), 0,
                             int32_t(r.pos), 0, int(bases.size()), bases.c_str(), quals.data(), 0,
                             nullptr),
              0);
    return std::make_unique<BAMRead>(rec.get(), nullptr, false, 0);
}

// One step window [start, end) and the lowest read start it owns (its start
// unless set).
struct Window {
    Locus start, end;
    Locus boundary = 0;
};

// The counts of windows over ref (beginning at kStart) with reads given to
// each window as the read cache would: those overlapping it, in list order.
// The depth histograms always sum to the territory.
Stats countWindows(const Param& param, const std::string& ref, const std::vector<Window>& windows,
                   const std::vector<R>& specs) {
    std::vector<std::unique_ptr<BAMRead>> reads;
    for (const R& r : specs) reads.push_back(makeRead(r));
    WgsMetricsAlgo::WindowCounter counter(param);
    Stats stats;
    for (const Window& w : windows) {
        std::list<Read*> overlapping;
        for (auto& read : reads) {
            if (Locus(read->pos) < w.end && Locus(read->end) > w.start) overlapping.push_back(read.get());
        }
        counter.count(ref.data() + (w.start - kStart), w.start, int32_t(w.end - w.start),
                      w.boundary ? w.boundary : w.start, overlapping, stats);
    }
    const auto sum = [](const std::vector<uint64_t>& h) { return std::accumulate(h.begin(), h.end(), uint64_t(0)); };
    EXPECT_EQ(sum(stats.highQualityDepthHist), uint64_t(stats.territory));
    EXPECT_EQ(sum(stats.unfilteredDepthHist), uint64_t(stats.territory));
    return stats;
}

uint64_t bin(const std::vector<uint64_t>& histogram, size_t i) {
    return i < histogram.size() ? histogram[i] : 0;
}

// 1000-1100, no N.
const std::string kRef(100, 'C');

}  // namespace

// A read excluded as a whole adds its aligned length (M blocks only, also
// outside the windows) once, in the window holding its start; the first rule
// that applies wins; include_unpaired lets unpaired reads through.
TEST(WgsCounting, ExcludedReadsAddTheirAlignedLengthOnce) {
    const std::vector<Window> windows = {{1000, 1020}, {1020, 1040}, {1040, 1060}, {1060, 1100}};
    // 45 aligned positions over 1005-1052: three windows.
    const std::string cigar = "5S20M3I10M2D15M";
    struct Case {
        const char* what;
        uint16_t flag;
        uint8_t mapq;
        bool includeUnpaired;
        double mapqBases, dupeBases, unpairedBases;
    } cases[] = {
        {"low mapping quality", kWgsPair, 19, false, 45, 0, 0},
        {"low mapping quality before duplicate", kWgsPair | kWgsDuplicate, 0, false, 45, 0, 0},
        {"duplicate", kWgsPair | kWgsDuplicate, 60, false, 0, 45, 0},
        {"duplicate, unpaired", kWgsDuplicate, 60, false, 0, 45, 0},
        {"single end", 0, 60, false, 0, 0, 45},
        {"mate unmapped", kWgsPair | kWgsMateUnmapped, 60, false, 0, 0, 45},
        {"single end with include_unpaired", 0, 60, true, 0, 0, 0},
        {"mate unmapped with include_unpaired", kWgsPair | kWgsMateUnmapped, 60, true, 0, 0, 0},
        {"paired", kWgsPair, 20, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Param param;
        param.include_unpaired = c.includeUnpaired;
        const Stats s = countWindows(param, kRef, windows, {{"r", c.flag, c.mapq, cigar, 1005}});
        EXPECT_EQ(s.excMapq, c.mapqBases);
        EXPECT_EQ(s.excDupe, c.dupeBases);
        EXPECT_EQ(s.excUnpaired, c.unpairedBases);
        EXPECT_EQ(s.territory, 100);
        // A passing read gives its 45 high-quality bases depth 1.
        const bool passes = c.mapqBases + c.dupeBases + c.unpairedBases == 0;
        EXPECT_EQ(bin(s.highQualityDepthHist, 1), passes ? 45u : 0u);
        EXPECT_EQ(bin(s.unfilteredDepthHist, 1), passes ? 45u : 0u);
    }
}

// Intervals 1000-1020 and 1050-1100 of one contig: the later interval's
// first window owns the reads starting from the earlier one's end on. A read
// starting in the gap is counted there; one starting in the earlier interval
// is counted in it and not again.
TEST(WgsCounting, ReadsOfTheGapBelongToTheNextInterval) {
    const std::vector<Window> windows = {{1000, 1020}, {1050, 1080, 1020}, {1080, 1100}};
    const Stats s = countWindows(Param{}, kRef, windows,
                                 {{"in_first", kWgsPair, 0, "60M", 1010}, {"in_gap", kWgsPair, 0, "40M", 1030}});
    EXPECT_EQ(s.excMapq, 100);
    EXPECT_EQ(s.territory, 70);
}

// Mates overlapping by 30 positions count once there, the second base being
// an overlap exclusion, while the unfiltered depth is 2; a mate whose bases
// there are of low quality leaves depth 1 and no overlap. Cutting the span
// into windows changes nothing.
TEST(WgsCounting, OverlappingMatesCountOnce) {
    struct Case {
        const char* what;
        uint8_t secondQuality;
        double overlap, lowQuality;
        uint64_t depth0, depth1;
    } cases[] = {
        {"both high quality", 30, 30, 0, 30, 70},
        {"second mate low quality", 10, 0, 50, 50, 50},
    };
    for (const Case& c : cases) {
        for (const auto& windows : {std::vector<Window>{{1000, 1100}},
                                    std::vector<Window>{{1000, 1030}, {1030, 1045}, {1045, 1100}}}) {
            SCOPED_TRACE(std::string(c.what) + ", windows " + std::to_string(windows.size()));
            const Stats s = countWindows(
                Param{}, kRef, windows,
                {{"m", kWgsPair | kWgsMateReverse, 60, "50M", 1000},
                 {"m", kWgsPair | kWgsReverse, 60, "50M", 1020, "", std::vector<uint8_t>(50, c.secondQuality)}});
            EXPECT_EQ(s.excOverlap, c.overlap);
            EXPECT_EQ(s.excBaseq, c.lowQuality);
            EXPECT_EQ(bin(s.highQualityDepthHist, 0), c.depth0);
            EXPECT_EQ(bin(s.highQualityDepthHist, 1), c.depth1);
            EXPECT_EQ(bin(s.highQualityDepthHist, 2), 0u);
            // Unfiltered: 1000-1020 and 1050-1070 once, 1020-1050 twice.
            EXPECT_EQ(bin(s.unfilteredDepthHist, 0), 30u);
            EXPECT_EQ(bin(s.unfilteredDepthHist, 1), 40u);
            EXPECT_EQ(bin(s.unfilteredDepthHist, 2), 30u);
            EXPECT_EQ(bin(s.baseQualHist, 30), c.secondQuality == 30 ? 100u : 50u);
        }
    }
}

// The first base of a 10-base read varies: quality 2 and below counts
// nowhere but in excBaseq, whatever min_base_qual; below min_base_qual and
// no-call bases are excluded from the high-quality depth only.
TEST(WgsCounting, BaseQualityRules) {
    struct Case {
        const char* what;
        char base;
        uint8_t quality;
        int32_t minBaseQual;
        bool highQuality, unfiltered;
    } cases[] = {
        {"quality 2 with min_base_qual 0", 'A', 2, 0, false, false},
        {"quality 3 with min_base_qual 0", 'A', 3, 0, true, true},
        {"quality 19 with min_base_qual 20", 'A', 19, 20, false, true},
        {"quality 20 with min_base_qual 20", 'A', 20, 20, true, true},
        {"no-call base", 'N', 40, 20, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Param param;
        param.min_base_qual = c.minBaseQual;
        std::vector<uint8_t> quals(10, 30);
        quals[0] = c.quality;
        const Stats s = countWindows(param, kRef, {{1000, 1100}},
                                     {{"r", kWgsPair, 60, "10M", 1000, c.base + std::string(9, 'A'), quals}});
        EXPECT_EQ(s.excBaseq, c.highQuality ? 0 : 1);
        EXPECT_EQ(bin(s.highQualityDepthHist, 1), c.highQuality ? 10u : 9u);
        EXPECT_EQ(bin(s.unfilteredDepthHist, 1), c.unfiltered ? 10u : 9u);
        EXPECT_EQ(bin(s.baseQualHist, c.quality), c.unfiltered ? 1u : 0u);
        EXPECT_EQ(bin(s.baseQualHist, 30), 9u);
    }
}

// coverage_cap 5 and 8 reads over 10 positions: 3 capped bases per position,
// depth bin 5, thresholds up to 5; the unfiltered depth and the qualities
// stop at the cap too.
TEST(WgsCounting, CoverageCap) {
    Param param;
    param.coverage_cap = 5;
    std::vector<R> reads;
    for (int i = 0; i < 8; ++i) reads.push_back({"r" + std::to_string(i), kWgsPair, 60, "10M", 1000});
    const Stats s = countWindows(param, std::string(10, 'G'), {{1000, 1010}}, reads);
    EXPECT_EQ(s.excCapped, 30);
    EXPECT_EQ(s.highQualityDepthHist, (std::vector<uint64_t>{0, 0, 0, 0, 0, 10}));
    EXPECT_EQ(s.unfilteredDepthHist, (std::vector<uint64_t>{0, 0, 0, 0, 0, 10}));
    EXPECT_EQ(s.atLeast[0], 10);  // 1x
    EXPECT_EQ(s.atLeast[1], 10);  // 5x
    EXPECT_EQ(s.atLeast[2], 0);   // 10x
    EXPECT_EQ(bin(s.baseQualHist, 30), 50u);
}

// No-call reference positions ('N', 'n', '.') are outside the territory and
// every histogram, while an excluded read over them still adds its whole
// aligned length.
TEST(WgsCounting, NoCallReferenceIsNoTerritory) {
    const std::string ref = "ACGTNNNNNnnnnn.....ACGT" + std::string(77, 'A');
    const Stats s = countWindows(Param{}, ref, {{1000, 1050}, {1050, 1100}},
                                 {{"low", kWgsPair, 0, "30M", 1000}, {"good", kWgsPair, 60, "30M", 1000}});
    EXPECT_EQ(s.territory, 85);
    EXPECT_EQ(s.excMapq, 30);
    EXPECT_EQ(bin(s.highQualityDepthHist, 1), 15u);
    EXPECT_EQ(bin(s.unfilteredDepthHist, 1), 15u);
    EXPECT_EQ(bin(s.baseQualHist, 30), 15u);
}

// Adding shard counts: counters summed, histograms extended to the longer.
TEST(WgsStats, AddExtendsHistograms) {
    Stats a, b;
    a.territory = 3;
    a.excMapq = 2;
    a.atLeast[13] = 1;
    a.highQualityDepthHist = {1, 2};
    b.territory = 4;
    b.excMapq = 5;
    b.atLeast[13] = 2;
    b.highQualityDepthHist = {1, 0, 3};
    b.baseQualHist = {0, 0, 7};
    b.meanCoverage = 9;  // derived values are not added
    a.add(b);
    EXPECT_EQ(a.territory, 7);
    EXPECT_EQ(a.excMapq, 7);
    EXPECT_EQ(a.atLeast[13], 3);
    EXPECT_EQ(a.highQualityDepthHist, (std::vector<uint64_t>{2, 2, 3}));
    EXPECT_EQ(a.baseQualHist, (std::vector<uint64_t>{0, 0, 7}));
    EXPECT_EQ(a.meanCoverage, 0);
}

// The summary of depth histograms: mean, sample deviation, median and the
// median absolute deviation with its deviations truncated to integers.
TEST(WgsStats, SummaryOfDepths) {
    struct Case {
        const char* what;
        std::vector<uint64_t> depths;
        double mean, sd, median, mad;
    } cases[] = {
        {"all at 30", [] { std::vector<uint64_t> h(31); h[30] = 100; return h; }(), 30, 0, 30, 0},
        {"half 30, half 31", [] { std::vector<uint64_t> h(32); h[30] = h[31] = 50; return h; }(), 30.5,
         std::sqrt(25.0 / 99), 30.5, 0},
        {"half 30, half 32", [] { std::vector<uint64_t> h(33); h[30] = h[32] = 50; return h; }(), 31,
         std::sqrt(100.0 / 99), 31, 1},
        {"0 to 3 once each", {1, 1, 1, 1}, 1.5, std::sqrt(5.0 / 3), 1.5, 0.5},
        // One position: the deviation is 0 / 0; the median is its depth.
        {"one position at depth 7", {0, 0, 0, 0, 0, 0, 0, 1}, 7, NAN, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stats s;
        s.highQualityDepthHist = c.depths;
        s.territory = int64_t(std::accumulate(c.depths.begin(), c.depths.end(), uint64_t(0)));
        s.summarize(Param{});
        EXPECT_DOUBLE_EQ(s.meanCoverage, c.mean);
        if (std::isnan(c.sd)) {
            EXPECT_TRUE(std::isnan(s.sdCoverage)) << s.sdCoverage;
        } else {
            EXPECT_DOUBLE_EQ(s.sdCoverage, c.sd);
        }
        EXPECT_EQ(s.medianCoverage, c.median);
        EXPECT_EQ(s.madCoverage, c.mad);
    }
}

// Exclusions are shares of the high-quality bases plus all excluded ones,
// thresholds shares of the territory; without territory nothing is derived
// and the raw counts stay.
TEST(WgsStats, SummaryShares) {
    Stats s;
    s.territory = 2;
    s.highQualityDepthHist = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 10 bases
    s.excMapq = 4;
    s.excBaseq = 3;
    s.excOverlap = 2;
    s.excCapped = 1;
    s.atLeast[0] = 1;
    s.atLeast[2] = 1;
    s.summarize(Param{});
    EXPECT_DOUBLE_EQ(s.excMapq, 0.2);
    EXPECT_DOUBLE_EQ(s.excBaseq, 0.15);
    EXPECT_DOUBLE_EQ(s.excOverlap, 0.1);
    EXPECT_DOUBLE_EQ(s.excCapped, 0.05);
    EXPECT_DOUBLE_EQ(s.excTotal, 0.5);
    EXPECT_DOUBLE_EQ(s.atLeast[0], 0.5);
    EXPECT_DOUBLE_EQ(s.atLeast[2], 0.5);
    EXPECT_EQ(s.hetSnpSensitivity, 0);  // no qualities counted

    Stats empty;
    empty.excMapq = 45;
    empty.excUnpaired = 7;
    empty.highQualityDepthHist.assign(251, 0);
    empty.summarize(Param{});
    EXPECT_EQ(empty.excMapq, 45);
    EXPECT_EQ(empty.excUnpaired, 7);
    EXPECT_EQ(empty.excTotal, 0);
    EXPECT_EQ(empty.meanCoverage, 0);
}

TEST(WgsStats, HistogramMedian) {
    using Bins = std::vector<std::pair<double, uint64_t>>;
    struct Case {
        const char* what;
        Bins bins;
        bool truncate;
        double median;
    } cases[] = {
        {"empty", {{0, 0}, {1, 0}}, false, 0},
        // Not the first key: the one observation's.
        {"one observation", {{0, 0}, {1, 0}, {40, 1}, {41, 0}}, false, 40},
        {"one observation, truncated", {{0, 0}, {2.5, 1}}, true, 2.5},
        {"odd count", {{0, 1}, {1, 1}, {5, 1}}, false, 1},
        {"even count across bins", {{0, 1}, {1, 1}, {5, 1}, {6, 1}}, false, 3},
        {"even count in one bin", {{2, 4}, {9, 0}}, false, 2},
        {"halves truncated", {{0.5, 2}, {1.5, 2}}, true, 0.5},
    };
    for (const Case& c : cases) EXPECT_EQ(histogramMedian(c.bins, c.truncate), c.median) << c.what;
}

namespace {

// The sensitivity by its definition: all sums kept, each list sorted and
// walked against the rising limits.
double sensitivityBySorting(const std::vector<double>& depth, const std::vector<double>& quality,
                            int samples, double threshold) {
    const size_t n = std::min<size_t>(depth.size(), 1001);
    const double largest = *std::max_element(quality.begin(), quality.end());
    std::vector<double> weights;
    for (double q : quality) weights.push_back(q / largest);
    uint64_t state = 0x5DEECE65EULL;
    std::vector<std::vector<int64_t>> sums(n);
    for (int r = 0; r < samples; ++r) {
        int64_t sum = 0;
        for (size_t m = 0; m < n; ++m) {
            sums[m].push_back(sum);
            sum += int64_t(drawWeightedIndex(weights, state));
        }
    }
    std::vector<std::vector<double>> reach(n, std::vector<double>(n, 0.0));
    for (size_t m = 0; m < n; ++m) {
        std::sort(sums[m].begin(), sums[m].end());
        int k = 0;
        size_t l = 0;
        while (k < samples && l < n) {
            const double limit = (double(l) * 0.3010299956639812 + threshold) * 10.0;
            if (limit > double(sums[m][size_t(k)])) {
                ++k;
            } else {
                reach[m][l++] = double(samples - k) / samples;
            }
        }
    }
    double result = 0;
    for (size_t d = 0; d < n; ++d) {
        for (size_t j = 0; j <= d; ++j) {
            double binomial = std::pow(0.5, double(d));
            for (size_t i = 0; i < j; ++i) binomial = binomial * double(d - i) / double(i + 1);
            result += binomial * depth[d] * reach[j][d];
        }
    }
    return result;
}

}  // namespace

// The generator is the 48-bit one of drand48 seeded from 51: its first
// uniform is 0.72962406..., so a draw from 100000 equal weights is 72962.
TEST(WgsSensitivity, GeneratorAndWeightedDraw) {
    uint64_t state = 0x5DEECE65EULL;
    EXPECT_EQ(drawWeightedIndex(std::vector<double>(100000, 1.0), state), 72962u);
    // Only index 3 can be accepted.
    state = 7;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(drawWeightedIndex({0, 0, 0, 1, 0}, state), 3u);
    // Nothing accepted in 600 attempts: 0.
    EXPECT_EQ(drawWeightedIndex({0, 0}, state), 0u);
}

// Against the definition on a few distributions: the same value, every call
// (the generator restarts), and none without samples.
TEST(WgsSensitivity, MatchesItsDefinition) {
    std::vector<double> quality(41, 0.0);
    quality[10] = 0.1;
    quality[20] = 0.2;
    quality[30] = 0.3;
    quality[40] = 0.4;
    std::vector<double> depth(60, 0.0);
    for (size_t d = 0; d < depth.size(); ++d) depth[d] = std::exp(-std::pow((double(d) - 25.0) / 8.0, 2));
    const double norm = std::accumulate(depth.begin(), depth.end(), 0.0);
    for (double& d : depth) d /= norm;
    for (int samples : {1, 7, 300}) {
        const double value = theoreticalHetSensitivity(depth, quality, samples, 3.0);
        EXPECT_NEAR(value, sensitivityBySorting(depth, quality, samples, 3.0), 1e-12) << samples;
        EXPECT_EQ(value, theoreticalHetSensitivity(depth, quality, samples, 3.0));
        EXPECT_GT(value, 0.5);
    }
    EXPECT_EQ(theoreticalHetSensitivity(depth, quality, 0, 3.0), 0);
}

// All bases Q30 and every site at depth 30: detected when at least 5 of the
// 30 reads carry the other allele (5 x 30 >= (30 log10 2 + 3) x 10 > 4 x 30).
TEST(WgsSensitivity, BinomialModel) {
    std::vector<double> quality(31, 0.0);
    quality[30] = 1;
    std::vector<double> depth(31, 0.0);
    depth[30] = 1;
    double missed = 0;
    double binomial = std::pow(0.5, 30);
    for (int j = 0; j < 5; ++j) {
        missed += binomial;
        binomial = binomial * (30 - j) / (j + 1);
    }
    EXPECT_NEAR(theoreticalHetSensitivity(depth, quality, 1000, 3.0), 1 - missed, 1e-9);
}

// The report: header line, metrics line, empty line and one histogram row per
// depth up to the cap (here --coverage_cap, the row name without its blank),
// with the base-quality column when asked for.
TEST(WgsReport, Layout) {
    AlgoRun run;
    auto algo = run.build<WgsMetricsAlgo>({"WgsMetricsAlgo", "--coverage_cap", "3", "--base_qual_histogram",
                                           "true", run.reportPath()});
    EXPECT_EQ(algo->param().coverage_cap, 3);
    auto result = std::make_unique<WgsMetricsAlgo::Result>();
    Stats& s = result->stats;
    s.territory = 4;
    s.highQualityDepthHist = {1, 1, 1, 1};
    s.excMapq = 2;
    s.atLeast[0] = 3;
    s.baseQualHist = {0, 0, 5};
    algo->processResult(nullptr, std::move(result));
    algo->done();
    testsupport::commitOutputs();
    const std::vector<std::string> lines = testsupport::lines(run.report());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].rfind("#PlenarixCommandLine: driver -r ref.fa -i in.bam --algo WgsMetricsAlgo "
                             "--coverage_cap 3 --base_qual_histogram true ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1],
              "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\t"
              "PCT_EXC_DUPE\tPCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\t"
              "PCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\tPCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\t"
              "PCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\tHET_SNP_SENSITIVITY\tHET_SNP_Q\t");
    // B = 6 high-quality bases, X = 2 excluded; sd = sqrt(5 / 3).
    EXPECT_EQ(lines[2],
              "4\t1.5\t1.291\t1.5\t0.5\t0.25\t0\t0\t0\t0\t0\t0.25\t0.75\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    EXPECT_EQ(lines[5], "0\t1\t0");
    EXPECT_EQ(lines[7], "2\t1\t5");
    EXPECT_EQ(lines[8], "3\t1\t0");
}

// A cap above the quality bins shows 0 for qualities never seen; the
// sensitivity of a run without samples is 0 and its phred form -0.
TEST(WgsReport, WideCapAndNoSamples) {
    AlgoRun run;
    auto algo = run.build<WgsMetricsAlgo>({"WgsMetricsAlgo", "--coverage_cap", "500", "--base_qual_histogram",
                                           "true", "--sample_size", "0", run.reportPath()});
    auto result = std::make_unique<WgsMetricsAlgo::Result>();
    result->stats.territory = 1;
    result->stats.highQualityDepthHist = {0, 1};
    result->stats.unfilteredDepthHist = {0, 1};
    result->stats.baseQualHist = {0, 0, 0, 1};
    algo->processResult(nullptr, std::move(result));
    algo->done();
    testsupport::commitOutputs();
    const std::vector<std::string> lines = testsupport::lines(run.report());
    ASSERT_EQ(lines.size(), 5u + 501u);
    const std::vector<std::string> metrics = testsupport::splitTabs(lines[2]);
    ASSERT_EQ(metrics.size(), 29u);
    EXPECT_EQ(metrics[2], "nan") << "SD of one position";
    EXPECT_EQ(metrics[3], "1") << "median of one position";
    EXPECT_EQ(metrics[26], "0");
    EXPECT_EQ(metrics[27], "-0");
    EXPECT_EQ(lines[5 + 3], "3\t0\t1");
    EXPECT_EQ(lines[5 + 127], "127\t0\t0");
    EXPECT_EQ(lines.back(), "500\t0\t0");
}

// A report the disk does not take fails done with the close error; the
// destructor, which runs after, stays quiet.
TEST(WgsReport, CloseFailureIsReportedByDone) {
    AlgoRun run;
    auto algo = run.build<WgsMetricsAlgo>({"WgsMetricsAlgo", "/dev/full"});
    const std::string error = testsupport::errorOf([&] { algo->done(); });
    EXPECT_NE(error.find("WgsMetricsAlgo: Failed to close file /dev/full: No space left on device"),
              std::string::npos)
        << error;
    algo.reset();
}

TEST(WgsReport, HeaderHidesUrlCredentials) {
    AlgoRun run;
    run.context.commandLine = "driver -r https://user:secret@example.org/ref.fa -i https://example.org/x.bam?sig=secret";
    run.build<WgsMetricsAlgo>({"WgsMetricsAlgo", run.reportPath()})->done();
    testsupport::commitOutputs();
    const std::string header = testsupport::lines(run.report()).at(0);
    EXPECT_EQ(header.find("secret"), std::string::npos) << header;
    EXPECT_NE(header.find("***"), std::string::npos) << header;
    EXPECT_NE(header.find(" --algo WgsMetricsAlgo " + run.reportPath()), std::string::npos) << header;
}

}  // namespace plx
