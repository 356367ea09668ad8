// Mean quality by cycle and the quality distribution fed hand-made reads:
// cycle numbering by strand and mate, which reads count, bytes that are no
// qualities, merging, and both algos' reports with their empty second table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/alignmentstat.h"
#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/metricsreads.h"
#include "algo/metrics/qualdistribution.h"
#include "metricstestreads.h"
#include "support/commit.h"

namespace plx {

namespace {

using namespace metricstest;

using namespace metricsreads;

const MeanQualityByCycleMetricBuilder kCycleBuilder(false, true, false);
// The third argument decides whether bases called N are counted. It is false here, and Counts
// builds a second builder with it true to show the difference.
const QualityDistributionMetricBuilder kDistributionBuilder(false, true, false, false);

// One read whose length follows from the number of qualities: three of them give "3M", so makeRead
// takes its bases from the reference. The designated initializers run in member order, so
// quals.size() is read for the CIGAR before quals is moved away.
ReadSpec withQuals(std::vector<uint8_t> quals, uint16_t flag = 0) {
    return {.flag = flag, .cigar = std::to_string(quals.size()) + "M", .quals = std::move(quals)};
}

// Rows of the single table, title excluded.
std::vector<std::string> qualbycycleRowsOf(ReadMetrics& metric) {
    // tablesOf finalizes the accumulator, so the reads have to be fed before this call.
    auto tables = tablesOf(metric);
    // Keeps tables[0] valid when the count is not one. Each table starts with its title, so
    // begin() + 1 is in range even for a table without rows.
    if (tables.size() != 1) return {};
    return {tables[0].begin() + 1, tables[0].end()};
}

// A forward read adds base i to cycle i + 1, a reverse read starts from its last base. Qualities
// 10, 20, 30 forward and 1, 2, 3 reverse give (10 + 3) / 2 = 6.5, (20 + 2) / 2 = 11 and (30 + 1) /
// 2 = 15.5. Second-of-pair cycles are numbered on from the longest read: with length 2 they become
// rows 3 and 4, where 20, 20 and the reversed 7, 9 average to 14.5 and 13.5.
TEST(MeanQualityByCycleMetric, Cycles) {
    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        std::vector<std::string> rows;
    };
    // Each cycle is divided by its own number of counted bases, and a skipped byte still takes up
    // its cycle. For 8, 200, 10 and 4, 4, 128, cycle 1 is (8 + 4) / 2 = 6, cycle 2 is 4 alone and
    // cycle 3 is 10 alone.
    const Case cases[] = {
        {"reverse reads add their last quality to cycle 1",
         {withQuals({10, 20, 30}), withQuals({1, 2, 3}, kReverse)},
         {"1\t6.500000\t", "2\t11.000000\t", "3\t15.500000\t"}},
        {"unpaired reads of different lengths: rows 1..N only",
         {withQuals({10, 20}), withQuals({30, 30, 30, 31})},
         {"1\t20.000000\t", "2\t25.000000\t", "3\t30.000000\t", "4\t31.000000\t"}},
        {"second of pair after the others, first of pair with them",
         {withQuals({10, 10}, kPaired | kFirstOfPair), withQuals({20, 20}, kPaired | kSecondOfPair),
          withQuals({30, 40}), withQuals({7, 9}, kPaired | kSecondOfPair | kReverse)},
         {"1\t20.000000\t", "2\t25.000000\t", "3\t14.500000\t", "4\t13.500000\t"}},
        {"0x80 without 0x1 is not second of pair", {withQuals({5}, kSecondOfPair)}, {"1\t5.000000\t"}},
        {"unmapped and duplicate reads count",
         {withQuals({4}, kUnmapped), withQuals({6}, kDuplicate)},
         {"1\t5.000000\t"}},
        {"QC-failed, secondary and supplementary change nothing",
         {withQuals({8}), withQuals({1, 1}, kQcFail), withQuals({1, 1}, kSecondary),
          withQuals({1, 1}, kSupplementary)},
         {"1\t8.000000\t"}},
        // A record without qualities has none to average; bytes past the
        // quality range are skipped one by one.
        {"no qualities stored",
         {withQuals({8}), {.cigar = "3M", .noQuals = true}},
         {"1\t8.000000\t"}},
        {"bytes of 128 and more",
         {withQuals({8, 200, 10}), withQuals({4, 4, 128})},
         {"1\t6.000000\t", "2\t4.000000\t", "3\t10.000000\t"}},
        {"no reads", {}, {}},
    };
    for (const Case& c : cases) {
        auto metric = kCycleBuilder.create();
        feed(*metric, c.reads);
        EXPECT_EQ(qualbycycleRowsOf(*metric), c.rows) << c.name;
    }
}

// 100 first-of-pair and 150 second-of-pair bases: cycles 101..150 of the
// first part have no bases and print 0/0.
TEST(MeanQualityByCycleMetric, MateLengthsDiffer) {
    auto metric = kCycleBuilder.create();
    feed(*metric, {withQuals(std::vector<uint8_t>(100, 30), kPaired | kFirstOfPair),
                   withQuals(std::vector<uint8_t>(150, 20), kPaired | kSecondOfPair)});
    const auto rows = qualbycycleRowsOf(*metric);
    // Both parts are as wide as the longest read of either mate, so there are 150 + 150 rows
    // although the first mate has only 100 bases. The assertion has to stop the test here, because
    // the loop indexes rows up to 299.
    ASSERT_EQ(rows.size(), 300u);
    for (int j = 0; j < 300; ++j) {
        const auto cols = testsupport::splitTabs(rows[size_t(j)]);
        // Every row ends in a tab, so the split gives an empty third column after the cycle and
        // the mean.
        ASSERT_EQ(cols.size(), 3u) << rows[size_t(j)];
        EXPECT_EQ(cols[0], std::to_string(j + 1));
        if (j < 100) {
            EXPECT_EQ(cols[1], "30.000000") << j;
        } else if (j < 150) {
            // Only the letters are looked for, since 0/0 may print with or without a minus sign.
            EXPECT_NE(cols[1].find("nan"), std::string::npos) << j << " " << cols[1];
        } else {
            EXPECT_EQ(cols[1], "20.000000") << j;
        }
    }
}

// Shard totals added up print what one accumulator fed every read prints,
// whichever of the two is longer.
TEST(ReadMetricsMerge, EqualsOnePass) {
    // The mix covers what could differ between shards: lengths from 1 to 5, both mates, a reverse
    // read, a read that is filtered out and an N base.
    const std::vector<ReadSpec> reads = {
        withQuals({10, 20}),
        withQuals({1, 2, 3, 4, 5}, kPaired | kSecondOfPair | kReverse),
        withQuals({40, 41, 42}, kPaired | kFirstOfPair),
        withQuals({33}, kQcFail),
        {.flag = kUnmapped, .cigar = "3M", .bases = "ANG", .quals = {30, 30, 2}},
    };
    const ReadMetricsFactory* factories[] = {&kCycleBuilder, &kDistributionBuilder};
    for (const ReadMetricsFactory* factory : factories) {
        auto whole = factory->create();
        feed(*whole, reads);
        // The splits run from 0 to reads.size() inclusive, so either shard may be empty. At split
        // 1 the longest read (5 bases) is in b, which is merged first; at split 2 it is in a, so
        // the total has to grow during the second merge.
        for (size_t split = 0; split <= reads.size(); ++split) {
            auto a = factory->create();
            auto b = factory->create();
            feed(*a, {reads.begin(), reads.begin() + long(split)});
            feed(*b, {reads.begin() + long(split), reads.end()});
            auto total = factory->create();
            // The shards are merged before anything finalizes them, and in reverse order, so the
            // result may not depend on which shard comes first.
            total->merge(*b);
            total->merge(*a);
            // whole is finalized again on every pass, so this also relies on a repeated finalize
            // leaving the tables as they were.
            EXPECT_EQ(tablesOf(*total), tablesOf(*whole)) << "split at " << split;
            EXPECT_EQ(total->getReadCount(), whole->getReadCount());
        }
        auto reused = factory->create();
        // Twenty cycles of quality 7 are longer than any read in reads, and no read there has that
        // quality. Whatever reset left behind would show as extra cycle rows or as a row for 7.
        feed(*reused, {withQuals(std::vector<uint8_t>(20, 7))});
        reused->reset();
        feed(*reused, reads);
        EXPECT_EQ(tablesOf(*reused), tablesOf(*whole)) << "after reset";
    }
    auto cycles = kCycleBuilder.create();
    auto distribution = kDistributionBuilder.create();
    // Merging needs the same concrete type on both sides; another type is refused with
    // std::bad_cast, in either direction.
    EXPECT_THROW(cycles->merge(*distribution), std::bad_cast);
    EXPECT_THROW(distribution->merge(*cycles), std::bad_cast);
}

// Only qualities seen on at least one counted base get a row, in rising order. For ANG with 30,
// 30, 2 the N carries the second 30, so 30 is counted once and 2 once.
TEST(QualityDistributionMetric, Counts) {
    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"qualities 30, 30, 2 over A, N, G",
         {{.cigar = "3M", .bases = "ANG", .quals = {30, 30, 2}}},
         {"2\t1\t", "30\t1\t"}},
        {"quality 0 and 127 have rows", {withQuals({0, 127, 127})}, {"0\t1\t", "127\t2\t"}},
        // Past the 128 counters (255: no qualities stored): no base counted.
        {"bytes of 128 and more", {withQuals({128, 200, 254, 255, 40})}, {"40\t1\t"}},
        {"no qualities stored", {{.cigar = "5M", .noQuals = true}}, {}},
        {"unmapped and duplicate reads count",
         {withQuals({9}, kUnmapped), withQuals({9}, kDuplicate)},
         {"9\t2\t"}},
        {"QC-failed, secondary and supplementary change nothing",
         {withQuals({9}, kQcFail), withQuals({9}, kSecondary), withQuals({9}, kSupplementary)},
         {}},
    };
    for (const Case& c : cases) {
        auto metric = kDistributionBuilder.create();
        feed(*metric, c.reads);
        EXPECT_EQ(qualbycycleRowsOf(*metric), c.rows) << c.name;
    }

    // With N bases counted, the same read gives 30 twice instead of once.
    const QualityDistributionMetricBuilder withNoCalls(false, true, true, false);
    auto metric = withNoCalls.create();
    feed(*metric, {{.cigar = "3M", .bases = "ANG", .quals = {30, 30, 2}}});
    EXPECT_EQ(qualbycycleRowsOf(*metric), (std::vector<std::string>{"2\t1\t", "30\t2\t"}));
}

// The reports through the algos: the header, the first table, then the
// original-qualities table's empty title and its empty line.
TEST(QualityAlgos, Reports) {
    struct Case {
        const char* algo;
        std::vector<ReadSpec> reads;
        const char* tables;
    };
    // In the paired case the longest read has 2 bases, so the second mates own rows 3 and 4. Their
    // only read has one base, which leaves row 4 dividing zero by zero.
    const Case cases[] = {
        {"MeanQualityByCycle", {}, "CYCLE\tMEAN_QUALITY\t\n\n\n\n"},
        {"MeanQualityByCycle",
         {withQuals({10, 20}, kPaired | kFirstOfPair), withQuals({30}, kPaired | kSecondOfPair)},
         "CYCLE\tMEAN_QUALITY\t\n1\t10.000000\t\n2\t20.000000\t\n3\t30.000000\t\n"
         "4\t-nan\t\n\n\n\n"},
        {"QualDistribution", {}, "QUALITY\tCOUNT_OF_Q\t\n\n\n\n"},
        {"QualDistribution",
         {withQuals({10, 20, 10})},
         "QUALITY\tCOUNT_OF_Q\t\n10\t2\t\n20\t1\t\n\n\n\n"},
    };
    char nan[64];
    // How 0/0 prints, sign included, can depend on the platform and on whether it is computed at
    // compile time. atof supplies the zero at run time, so the text is taken from a real division.
    std::snprintf(nan, sizeof nan, "%lf", 0.0 / std::atof("0"));
    for (const Case& c : cases) {
        // run is declared before algo and so destroyed after it; the algo is built with a pointer
        // to the context inside run.
        AlgoRun run;
        std::unique_ptr<ReadMetricsAlgo> algo;
        // The algo name takes the place of argv[0], and the report path is the only other
        // argument. Both come back in the command line of the report's header.
        const std::vector<std::string> args = {c.algo, run.reportPath()};
        if (std::string(c.algo) == "MeanQualityByCycle") {
            algo = run.build<MeanQualityByCycle>(args);
        } else {
            algo = run.build<QualDistribution>(args);
        }
        ASSERT_EQ(algo->metrics.size(), 2u);
        // Every read reaches both run totals; the second counts none.
        for (const ReadSpec& s : c.reads) {
            // One read object is handed to both totals in turn; handleRead takes it by non-const
            // reference, so it needs a name.
            auto read = makeRead(s);
            for (auto& total : algo->metrics) total->handleRead(*read, reference(), kRefStart);
        }
        // The order matters: all reads first, then done(), then the commit, and only then is the
        // report read back.
        algo->done();
        testsupport::commitOutputs();
        std::string expected = "#PlenarixCommandLine: driver -r ref.fa -i in.bam --algo " +
                               std::string(c.algo) + " " + run.reportPath() + "\n" + c.tables;
        // The cycle without bases prints as "%lf" prints 0/0.
        if (const size_t at = expected.find("-nan"); at != std::string::npos)
            expected.replace(at, 4, nan);
        EXPECT_EQ(run.report(), expected) << c.algo;
    }
}

// The three algos as the driver finds them: registered under their names
// with the "Metrics" tag, and their help texts in help mode.
TEST(QualityAlgos, RegistrationAndHelp) {
    struct Case {
        const char* name;
        std::string help;  // the start of what help mode prints
    };
    // The part of the usage text that all three algos share; each case adds its name before and
    // after it.
    const std::string driverPart =
        "  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo ";
    const Case cases[] = {
        {"AlignmentStat", "Usage for AlignmentStat:\n" + driverPart +
                              "AlignmentStat [algo_options] aln_metrics.txt\n\n"
                              "Options for AlignmentStat:\n"},
        {"MeanQualityByCycle",
         "Usage for MeanQualityByCycle:\n" + driverPart + "MeanQualityByCycle mq_metrics.txt\n\n"},
        {"QualDistribution",
         "Usage for QualDistribution:\n" + driverPart + "QualDistribution qd_metrics.txt\n\n"},
    };
    for (const Case& c : cases) {
        const auto found = algoRegistry().find(c.name);
        ASSERT_NE(found, algoRegistry().end()) << c.name;
        EXPECT_TRUE(found->second->isListed()) << c.name;
        // The context has neither reference nor reads and the arguments hold no output path, so
        // creating an algo in help mode must not depend on any of them.
        AlgoContext context;
        context.mode = kModeHelp;
        std::string name = c.name;
        char* argv[] = {name.data(), nullptr};
        // getopt keeps its position in this global, so an earlier parse in the same process would
        // otherwise make this one start past the arguments.
        optind = 1;
        ::testing::internal::CaptureStderr();
        // The help text is printed to stderr while the algo is created, so the capture has to
        // surround this call. It is ended before the assertions, which may leave the test early.
        auto algo = found->second->create(&context, 1, argv);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(algo) << c.name;
        EXPECT_EQ(algo->groupTag, "Metrics") << c.name;
        // supportedModes is a bit mask with one bit per mode number.
        EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0) << c.name;
        // AlignmentStat goes on to list its options, so only the start and one option name are
        // checked. The other two print no options, and their text has to match to the end.
        if (name == "AlignmentStat") {
            EXPECT_EQ(printed.substr(0, c.help.size()), c.help);
            EXPECT_NE(printed.find("--adapter_seq"), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, c.help);
        }
    }
}

}  // namespace

}  // namespace plx
