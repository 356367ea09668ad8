// InsertSizeMetric: which reads count a pair and in which orientation, the
// statistics and trimming of finalize, the reporting threshold and the two
// report tables.
#include "algo/metrics/insertsize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "metricstestreads.h"
#include "readdata/bam/samhandle.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

constexpr int kFR = InsertSizeMetric::kFR;
constexpr int kTandem = InsertSizeMetric::kTandem;
constexpr int kRF = InsertSizeMetric::kRF;

const char kHeader[] = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";

// A read from the columns of a SAM line.
std::unique_ptr<BAMRead> samRead(std::string line) {
    static const std::unique_ptr<SamHeader> header =
        parseSamHeaderText(kHeader, sizeof kHeader - 1);
    line += '\n';
    auto* rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    EXPECT_EQ(parseSamRecord(header.get(), line.data(), rec), 1) << line;
    auto read = std::make_unique<BAMRead>(rec, nullptr, false, 0);
    std::free(rec->data);
    std::free(rec);
    return read;
}

void count(InsertSizeMetric& m, const std::string& line) {
    m.handleRead(*samRead(line), std::string(1, '\0'), 0);
}

struct Tables {
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
};

Tables tables(const InsertSizeMetric& m) {
    Tables t;
    m.getTitles(t.titles);
    m.getLines(t.lines);
    return t;
}

const std::string kStatsTitle =
    "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\t"
    "MEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\t"
    "WIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\t"
    "WIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\t"
    "WIDTH_OF_99_PERCENT";

}  // namespace

// Which read of a pair counts it, and the orientation it gets. Reads are
// 50M; positions are 1-based as in SAM.
TEST(InsertSizeMetric, CountsEachPairOnceThroughItsSecondReadByOrientation) {
    const struct {
        const char* what;
        std::string line;
        int orientation;  // -1: not counted
        int32_t size;
    } cases[] = {
        {"forward, mate reverse, positive", "p\t161\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", kFR,
         250},
        {"forward, mate reverse, negative", "p\t161\tchr1\t300\t60\t50M\t=\t100\t-150\t*\t*", kRF,
         150},
        {"reverse, mate starts before own end", "p\t145\tchr1\t300\t60\t50M\t=\t100\t-250\t*\t*",
         kFR, 250},
        // Own end (exclusive, 0-based) is 150: mate at 0-based 149 is below it.
        {"reverse, mate on own last base", "p\t145\tchr1\t101\t60\t50M\t=\t150\t60\t*\t*", kFR, 60},
        {"reverse, mate just past own end", "p\t145\tchr1\t101\t60\t50M\t=\t151\t100\t*\t*", kRF,
         100},
        {"reverse, mate far after", "p\t145\tchr1\t100\t60\t50M\t=\t400\t350\t*\t*", kRF, 350},
        // The end is on the reference: 50 bases over a 10-base deletion end at 160.
        {"reverse, end past a deletion", "p\t145\tchr1\t101\t60\t30M10D20M\t=\t160\t-70\t*\t*", kFR,
         70},
        {"both forward", "p\t129\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", kTandem, 250},
        {"both reverse", "p\t177\tchr1\t300\t60\t50M\t=\t100\t-250\t*\t*", kTandem, 250},
        {"QC-failed counts", "p\t673\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", kFR, 250},
        {"mapping quality 0 counts", "p\t161\tchr1\t100\t0\t50M\t=\t300\t250\t*\t*", kFR, 250},
        {"first mate", "p\t97\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"not paired", "p\t0\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"unmapped", "p\t165\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"mate unmapped", "p\t137\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"secondary", "p\t417\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"duplicate second read", "p\t1185\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"supplementary", "p\t2209\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*", -1, 0},
        {"insert size 0", "p\t161\tchr1\t100\t60\t50M\t=\t300\t0\t*\t*", -1, 0},
        {"mate on another contig", "p\t161\tchr1\t100\t60\t50M\tchr2\t300\t0\t*\t*", -1, 0},
        {"no valid magnitude", "p\t161\tchr1\t100\t60\t50M\t=\t300\t-2147483648\t*\t*", -1, 0},
    };
    for (const auto& c : cases) {
        InsertSizeMetric m;
        count(m, c.line);
        for (int o : {kFR, kTandem, kRF}) {
            InsertSizeMetric::Histogram expected;
            if (o == c.orientation) expected[c.size] = 1;
            EXPECT_EQ(m.histograms[size_t(o)], expected) << c.what << ", orientation " << o;
        }
    }
}

// A duplicate second read leaves its pair out even though the first read is
// no duplicate: the first read never counts.
TEST(InsertSizeMetric, PairWithDuplicateSecondReadIsNotCounted) {
    InsertSizeMetric m;
    count(m, "p\t97\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*");
    count(m, "p\t1169\tchr1\t300\t60\t50M\t=\t100\t-250\t*\t*");
    count(m, "q\t97\tchr1\t100\t60\t50M\t=\t300\t250\t*\t*");
    count(m, "q\t145\tchr1\t300\t60\t50M\t=\t100\t-250\t*\t*");
    m.finalize();
    EXPECT_EQ(m.getReadCount(), 1);
    EXPECT_EQ(m.histograms[kFR], (InsertSizeMetric::Histogram{{250, 1}}));
}

// Statistics of one orientation: the row and the (trimmed) histogram table.
TEST(InsertSizeMetric, FinalizeStatisticsWidthsAndTrimming) {
    const struct {
        const char* what;
        InsertSizeMetric::Histogram hist;
        std::string row;
        std::vector<std::string> histogramRows;
    } cases[] = {
        {"even count, median between two values",
         {{100, 1}, {102, 1}},
         "101.000000\t1.000000\t100\t102\t101.000000\t1."
         "414214\t2\tFR\t3\t3\t3\t3\t3\t3\t3\t3\t3\t3",
         {"100\t1", "102\t1"}},
        // Deviations 0.5 and 0.5 truncate to 0: the limit is 100, so 101
        // leaves the mean, the spread and the table, but not the counts.
        {"half-integer median, deviation truncated to 0",
         {{100, 1}, {101, 1}},
         "100.500000\t0.000000\t100\t101\t100.000000\tnan\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3",
         {"100\t1"}},
        {"deviation 0 trims everything above the median",
         {{100, 3}, {150, 1}},
         "100.000000\t0.000000\t100\t150\t100.000000\t0."
         "000000\t4\tFR\t1\t1\t1\t1\t1\t1\t1\t101\t101\t101",
         {"100\t3"}},
        {"single pair",
         {{250, 1}},
         "250.000000\t0.000000\t250\t250\t250.000000\tnan\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1",
         {"250\t1"}},
        {"all pairs one size",
         {{300, 7}},
         "300.000000\t0.000000\t300\t300\t300.000000\t0."
         "000000\t7\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1",
         {"300\t7"}},
        {"odd count",
         {{100, 1}, {110, 1}, {200, 1}},
         "110.000000\t10.000000\t100\t200\t136.666667\t55."
         "075705\t3\tFR\t1\t1\t1\t21\t21\t21\t181\t181\t181\t181",
         {"100\t1", "110\t1", "200\t1"}},
        // Limit 101 + 10 x 1 = 111: 111 stays, 300 goes; the widths still
        // walk out to 300.
        {"trimming keeps the limit itself",
         {{100, 10}, {101, 10}, {111, 1}, {300, 1}},
         "101.000000\t1.000000\t100\t300\t101.000000\t2."
         "345208\t22\tFR\t1\t1\t1\t1\t3\t3\t3\t3\t3\t399",
         {"100\t10", "101\t10", "111\t1"}},
    };
    for (const auto& c : cases) {
        InsertSizeMetric m;
        m.histograms[kFR] = c.hist;
        m.finalize();
        const Tables t = tables(m);
        ASSERT_EQ(t.titles,
                  (std::vector<std::string>{kStatsTitle, "insert_size\tAll_Reads.fr_count"}))
            << c.what;
        ASSERT_EQ(t.lines.size(), 2u) << c.what;
        EXPECT_EQ(t.lines[0], std::vector<std::string>{c.row}) << c.what;
        EXPECT_EQ(t.lines[1], c.histogramRows) << c.what;
    }
}

// An orientation is reported only above trunc(5% of all pairs); one that is
// not gets no row and no column, and its sizes make no histogram rows.
TEST(InsertSizeMetric, ReportsOrientationsStrictlyAboveFivePercent) {
    const struct {
        const char* what;
        // Pairs per orientation: FR at 200, TANDEM at 200 and at 999, RF at 300.
        int64_t fr, tandem200, tandem999, rf;
        std::vector<std::string> orientations;  // of the statistics rows
        std::string histogramTitle;
        std::vector<std::string> histogramRows;
    } cases[] = {
        {"no pair at all", 0, 0, 0, 0, {}, "insert_size", {}},
        {"5 of 100 is not above 5",
         89,
         4,
         1,
         6,
         {"FR", "RF"},
         "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count",
         {"200\t89\t0", "300\t0\t6"}},
        {"threshold 0: one pair is enough",
         17,
         0,
         1,
         1,
         {"FR", "TANDEM", "RF"},
         "insert_size\tAll_Reads.fr_count\tAll_Reads.tandem_count\tAll_Reads.rf_count",
         {"200\t17\t0\t0", "300\t0\t0\t1", "999\t0\t1\t0"}},
        // 999 lies beyond the trimming limit of TANDEM.
        {"only the majority",
         0,
         95,
         1,
         4,
         {"TANDEM"},
         "insert_size\tAll_Reads.tandem_count",
         {"200\t95"}},
    };
    for (const auto& c : cases) {
        InsertSizeMetric m;
        if (c.fr) m.histograms[kFR][200] = c.fr;
        if (c.tandem200) m.histograms[kTandem][200] = c.tandem200;
        if (c.tandem999) m.histograms[kTandem][999] = c.tandem999;
        if (c.rf) m.histograms[kRF][300] = c.rf;
        m.finalize();
        EXPECT_EQ(m.getReadCount(), c.fr + c.tandem200 + c.tandem999 + c.rf) << c.what;
        const Tables t = tables(m);
        ASSERT_EQ(t.titles, (std::vector<std::string>{kStatsTitle, c.histogramTitle})) << c.what;
        ASSERT_EQ(t.lines.size(), 2u);
        std::vector<std::string> orientations;
        for (const std::string& row : t.lines[0]) {
            std::istringstream fields(row);
            std::string field;
            for (int k = 0; k <= 7; ++k) std::getline(fields, field, '\t');
            orientations.push_back(field);
        }
        EXPECT_EQ(orientations, c.orientations) << c.what;
        EXPECT_EQ(t.lines[1], c.histogramRows) << c.what;
    }
}

TEST(InsertSizeMetric, MergeAddsHistogramsAndRefusesAnotherType) {
    InsertSizeMetric a, b;
    a.histograms[kFR] = {{100, 2}, {150, 1}};
    b.histograms[kFR] = {{150, 4}, {400, 1}};
    b.histograms[kRF] = {{90, 3}};
    a.merge(b);
    EXPECT_EQ(a.histograms[kFR], (InsertSizeMetric::Histogram{{100, 2}, {150, 5}, {400, 1}}));
    EXPECT_EQ(a.histograms[kRF], (InsertSizeMetric::Histogram{{90, 3}}));
    EXPECT_TRUE(a.histograms[kTandem].empty());

    EXPECT_THROW(a.merge(metricstest::OtherMetrics{}), std::bad_cast);
}

// The driver finds the algo under its name with the "Metrics" tag; help
// mode prints its usage and opens nothing.
TEST(InsertSizeMetricAlgo, RegisteredWithItsHelpText) {
    const auto found = algoRegistry().find("InsertSizeMetricAlgo");
    ASSERT_NE(found, algoRegistry().end());
    EXPECT_TRUE(found->second->isListed());
    AlgoContext context;
    context.mode = kModeHelp;
    std::string name = "InsertSizeMetricAlgo";
    char* argv[] = {name.data(), nullptr};
    ::testing::internal::CaptureStderr();
    auto algo = found->second->create(&context, 1, argv);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(algo);
    EXPECT_EQ(algo->groupTag, "Metrics");
    EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0);
    EXPECT_EQ(printed,
              "Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta "
              "[driver_options] \\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n");
}

}  // namespace plx
