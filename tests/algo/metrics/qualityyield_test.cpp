// Quality yield fed hand-made reads: the Q20/Q30 thresholds, reads without
// qualities, PF and non-PF reads, the yields' and read length's truncation,
// secondary and supplementary alignments, merging; then both yield algos
// (QualityYield, BaseDistributionByCycle) as built from their arguments:
// reports, option errors, help.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/basedistribution.h"
#include "algo/metrics/metricsreads.h"
#include "algo/metrics/qualityyield.h"
#include "metricstestreads.h"
#include "support/commit.h"

namespace plx {

namespace {

using namespace metricstest;
using namespace metricsreads;

const QualityYieldMetricsBuilder kPrimary(false, false);

ReadSpec qualityyieldWithQuals(std::vector<uint8_t> quals, uint16_t flag = 0) {
    return {.flag = flag, .cigar = std::to_string(quals.size()) + "M", .quals = std::move(quals)};
}

ReadSpec qualityyieldWithBases(const std::string& bases, uint16_t flag = 0) {
    return {.flag = flag, .cigar = std::to_string(bases.size()) + "M", .bases = bases};
}

// The data row of a finalized accumulator.
std::string rowOf(ReadMetrics& metric) {
    auto tables = tablesOf(metric);
    return tables.size() == 1 && tables[0].size() == 2 ? tables[0][1] : "";
}

TEST(QualityYieldMetrics, Counts) {
    struct Case {
        const char* name;
        QualityYieldMetricsBuilder builder;
        std::vector<ReadSpec> reads;
        // TOTAL_READS PF_READS READ_LENGTH TOTAL_BASES PF_BASES Q20 PF_Q20
        // Q30 PF_Q30 Q20_EQUIVALENT_YIELD PF_Q20_EQUIVALENT_YIELD
        const char* row;
    };
    const Case cases[] = {
        {"no reads", kPrimary, {}, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {"qualities 19, 20, 29, 30 at the thresholds", kPrimary, {qualityyieldWithQuals({19, 20, 29, 30})},
         "1\t1\t4\t4\t4\t3\t3\t1\t1\t4\t4\t"},
        {"no qualities stored: 255 per base", kPrimary, {{.cigar = "4M", .noQuals = true}},
         "1\t1\t4\t4\t4\t4\t4\t4\t4\t51\t51\t"},
        {"a QC-failed read is in no PF column", kPrimary,
         {qualityyieldWithQuals({40, 10}), qualityyieldWithQuals({30, 30, 30}, kQcFail)},
         "2\t1\t2\t5\t2\t4\t1\t4\t1\t7\t2\t"},
        {"quality sums of 39 and 40 give yields 1 and 2", kPrimary,
         {qualityyieldWithQuals({39}), qualityyieldWithQuals({1}, kQcFail)}, "2\t1\t1\t2\t1\t1\t1\t1\t1\t2\t1\t"},
        {"read length truncated: 100, 100 and 101 bases", kPrimary,
         {qualityyieldWithQuals(std::vector<uint8_t>(100, 2)), qualityyieldWithQuals(std::vector<uint8_t>(100, 2)),
          qualityyieldWithQuals(std::vector<uint8_t>(101, 2))},
         "3\t3\t100\t301\t301\t0\t0\t0\t0\t30\t30\t"},
        {"duplicates and unmapped reads count", kPrimary,
         {qualityyieldWithQuals({20}, kDuplicate), qualityyieldWithQuals({20}, kUnmapped)}, "2\t2\t1\t2\t2\t2\t2\t0\t0\t2\t2\t"},
        {"secondary and supplementary left out by default", kPrimary,
         {qualityyieldWithQuals({20}), qualityyieldWithQuals({30, 30}, kSecondary), qualityyieldWithQuals({30, 30}, kSupplementary)},
         "1\t1\t1\t1\t1\t1\t1\t0\t0\t1\t1\t"},
        {"include_secondary", QualityYieldMetricsBuilder(true, false),
         {qualityyieldWithQuals({20}), qualityyieldWithQuals({30, 30}, kSecondary), qualityyieldWithQuals({30, 30}, kSupplementary)},
         "2\t2\t1\t3\t3\t3\t3\t2\t2\t4\t4\t"},
        {"include_supplementary", QualityYieldMetricsBuilder(false, true),
         {qualityyieldWithQuals({20}), qualityyieldWithQuals({30, 30}, kSecondary), qualityyieldWithQuals({30, 30}, kSupplementary | kQcFail)},
         "2\t1\t1\t3\t1\t3\t1\t2\t0\t4\t1\t"},
    };
    for (const Case& c : cases) {
        auto metric = c.builder.create();
        feed(*metric, c.reads);
        EXPECT_EQ(rowOf(*metric), c.row) << c.name;
        EXPECT_EQ(metric->getReadCount(), std::stoll(c.row)) << c.name;
    }
}

// The sums of shards, in either order, finalize to the one-pass row: the
// yields are divided once, after the merge (two reads of quality sum 30 give
// 3, not 1 + 1).
TEST(QualityYieldMetrics, MergeEqualsOnePass) {
    const std::vector<ReadSpec> reads = {
        qualityyieldWithQuals({10, 20}),
        qualityyieldWithQuals({30}, kQcFail),
        qualityyieldWithQuals({10, 20}),
        qualityyieldWithQuals({41, 41, 3}, kPaired | kSecondOfPair),
    };
    auto whole = kPrimary.create();
    feed(*whole, reads);
    const std::string expected = rowOf(*whole);
    EXPECT_EQ(expected, "4\t3\t2\t8\t7\t5\t4\t3\t2\t8\t7\t");
    for (size_t split = 0; split <= reads.size(); ++split) {
        auto a = kPrimary.create();
        auto b = kPrimary.create();
        feed(*a, {reads.begin(), reads.begin() + long(split)});
        feed(*b, {reads.begin() + long(split), reads.end()});
        auto total = kPrimary.create();
        total->merge(*b);
        total->merge(*a);
        EXPECT_EQ(rowOf(*total), expected) << "split at " << split;
    }
    auto reused = kPrimary.create();
    feed(*reused, {qualityyieldWithQuals({40, 40, 40})});
    reused->finalize();
    reused->reset();
    feed(*reused, reads);
    EXPECT_EQ(rowOf(*reused), expected) << "after reset";
    EXPECT_THROW(reused->merge(OtherMetrics{}), std::bad_cast);
}

template <class X>
std::unique_ptr<ReadMetricsAlgo> buildAlgo(AlgoRun& run, std::vector<std::string> args) {
    return run.build<X>(std::move(args));
}

// Both algos through their constructors and done: the report of a run (the
// header with credentials redacted, the title, the rows, an empty line), and
// every argument error with its message.
TEST(YieldAlgos, ReportsAndArgumentErrors) {
    using Build = std::unique_ptr<ReadMetricsAlgo> (*)(AlgoRun&, std::vector<std::string>);
    struct Algo {
        const char* name;
        Build build;
        const char* option;  // one of its options
        std::vector<ReadSpec> reads;
        const char* tables;
    };
    const Algo algos[] = {
        {"QualityYield", buildAlgo<QualityYield>, "include_secondary", {qualityyieldWithQuals({30, 10}, kSecondary)},
         "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
         "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD\n1\t1\t2\t2\t2\t1\t1\t1\t1\t2\t2\t\n\n"},
        {"BaseDistributionByCycle", buildAlgo<BaseDistributionByCycle>, "aligned_reads_only",
         {qualityyieldWithBases("AC", kUnmapped)},
         "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n"
         "1\t1\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000\t\n"
         "1\t2\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t\n\n"},
    };
    for (const Algo& algo : algos) {
        // A run with the option set to true for QualityYield (counts the
        // secondary read) and false for BaseDistributionByCycle (counts the
        // unmapped read).
        AlgoRun run;
        run.context.commandLine = "driver -r ref.fa -i https://user:secret@example.org/x.bam";
        const std::string value = std::string(algo.name) == "QualityYield" ? "true" : "false";
        auto built = algo.build(run, {algo.name, std::string("--") + algo.option, value, run.reportPath()});
        ASSERT_EQ(built->metrics.size(), 1u);
        for (const ReadSpec& s : algo.reads) built->metrics[0]->handleRead(*makeRead(s), reference(), kRefStart);
        built->done();
        testsupport::commitOutputs();
        const std::string report = run.report();
        const std::string header = "#PlenarixCommandLine: driver -r ref.fa -i https://***@example.org/x.bam --algo " +
                                   std::string(algo.name) + " --" + algo.option + " " + value + " " +
                                   run.reportPath() + "\n";
        EXPECT_EQ(report, header + algo.tables) << algo.name;

        struct Error {
            std::vector<std::string> args;  // after the algo name
            std::string message;
            bool noReference = false;
            bool noReads = false;
        };
        const std::string name = algo.name;
        const std::string flag = std::string("--") + algo.option;
        const Error errors[] = {
            {{flag, "TRUE", "out.txt"}, name + ": set true or false for argument " + algo.option},
            {{flag, "1", "out.txt"}, name + ": set true or false for argument " + algo.option},
            {{"--no_such_option", "x", "out.txt"}, name + ": unknown option"},
            {{"out.txt", flag}, name + ": unknown option"},  // no value
            {{}, name + ": missing output file"},
            {{"a.txt", "b.txt"}, name + ": extra argument after output"},
            {{"out.txt"}, name + ": missing reference", true},
            {{"out.txt"}, name + ": missing reference and bam input", true, true},
            {{"out.txt"}, name + ": missing bam input", false, true},
            {{"/no/such/dir/out.txt"}, "cannot open file /no/such/dir/out.txt, No such file or directory"},
        };
        for (const Error& e : errors) {
            AlgoRun bad;
            if (e.noReference) bad.context.reference = nullptr;
            if (e.noReads) bad.context.reads = nullptr;
            std::vector<std::string> args = {algo.name};
            args.insert(args.end(), e.args.begin(), e.args.end());
            ::testing::internal::CaptureStderr();  // getopt's own complaint
            try {
                algo.build(bad, args);
                ADD_FAILURE() << "no error for " << testing::PrintToString(args);
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), e.message) << testing::PrintToString(args);
            }
            ::testing::internal::GetCapturedStderr();
        }
    }
}

// Registered under their names with the "Metrics" tag; help mode prints the
// usage and the option rows and opens nothing.
TEST(YieldAlgos, RegistrationAndHelp) {
    struct Case {
        const char* name;
        const char* report;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"QualityYield", "qy_metrics.txt",
         {"--include_secondary", "include bases from secondary alignments in metrics (default: false)",
          "--include_supplementary", "include bases from supplementary alignments in metrics (default: false)"}},
        {"BaseDistributionByCycle", "bd_metrics.txt",
         {"--aligned_reads_only", "Calculate the base distribution over aligned reads only (default: false)",
          "--pf_reads_only", "Calculate the base distribution over PF reads only (default: false)"}},
    };
    for (const Case& c : cases) {
        const auto found = algoRegistry().find(c.name);
        ASSERT_NE(found, algoRegistry().end()) << c.name;
        EXPECT_TRUE(found->second->isListed()) << c.name;
        AlgoContext context;
        context.mode = kModeHelp;
        std::string name = c.name;
        char* argv[] = {name.data(), nullptr};
        optind = 1;
        ::testing::internal::CaptureStderr();
        auto algo = found->second->create(&context, 1, argv);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(algo) << c.name;
        EXPECT_EQ(algo->groupTag, "Metrics") << c.name;
        EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0) << c.name;
        const std::string usage = "Usage for " + name +
                                  ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                  "         --algo " + name + " " + c.report + "\n\nOptions for " + name + ":\n";
        EXPECT_EQ(printed.substr(0, usage.size()), usage);
        for (const std::string& text : c.options) EXPECT_NE(printed.find(text), std::string::npos) << text;
        EXPECT_TRUE(algo->outputs().empty()) << c.name;
    }
}

}  // namespace

}  // namespace plx
