// WgsMetricsAlgo through the driver on the coverage data set of
// coveragedata.py: checked against Picard's CollectWgsMetrics (run once by the
// generator with its defaults and the base-quality histogram), against
// itself over thread counts, shard and step sizes, and its option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reporttables.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using metricstest::number;
using metricstest::Table;
using metricstest::tableOf;
using metricstest::tablesOf;
using testsupport::madeOnce;
using testsupport::quote;

const std::string kDriver = DRIVER;

// The coverage data directory with Picard's reports, made here when the
// fixtures did not run (a test program started by hand); empty when it
// cannot be made.
std::string dataDir() {
    const std::string generators = std::filesystem::path(PLX_COVERAGE_GENERATOR).parent_path().string();
    const std::string metrics = "python3 " + quote(generators + "/metricsdata.py") + " --if-missing " +
                                quote(PLX_METRICS_DATA);
    const std::string coverage = "python3 " + quote(PLX_COVERAGE_GENERATOR) + " --if-missing --picard " +
                                 quote(PLX_METRICS_DATA) + " " + quote(PLX_COVERAGE_DATA);
    return testsupport::run(metrics + " && " + coverage) == 0 ? PLX_COVERAGE_DATA : "";
}

#define REQUIRE_DATA(dir)                                                                     \
    REQUIRE_SAMTOOLS();                                                                       \
    REQUIRE_PROGRAM("wgsim");                                                                 \
    REQUIRE_PROGRAM("bwa");                                                                   \
    REQUIRE_PROGRAM("bedtools");                                                              \
    REQUIRE_PROGRAM("PicardCommandLine");                                                     \
    REQUIRE_PROGRAM("java");                                                                  \
    const std::string dir = dataDir();                                                        \
    REQUIRE_AVAILABLE(!dir.empty(), "the coverage data set or Picard's reports could not be made")

// One driver run of the algo on all.bam: its global options and the algo's.
struct DriverRun {
    std::string name;
    std::string options;
    std::string algoOptions = "--base_qual_histogram true";
};

// The report of run on input, made once per data set and driver build (kept
// under the data directory, keyed by the driver's time stamp); empty when
// the driver fails.
std::string reportOf(const std::string& data, const DriverRun& run, const std::string& input = "all.bam") {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string report = data + "/wgs-" + std::to_string(stamp) + "/" + run.name + ".txt";
    const std::string command = kDriver + " " + run.options + " -r " + quote(data + "/ref.fa") + " -i " +
                                quote(input.starts_with("/") ? input : data + "/" + input) +
                                " --algo WgsMetricsAlgo " + run.algoOptions + " {out}";
    return madeOnce(report, command) ? report : "";
}

// all.bam without its QC-failed records, and Picard's report on it; empty
// when they cannot be made.
std::pair<std::string, std::string> withoutQcFailed(const std::string& data) {
    const std::string dir = data + "/wgs-picard";
    const std::string bam = dir + "/noqcfail.bam";
    const std::string report = dir + "/noqcfail.txt";
    if (!madeOnce(bam, "samtools view -b -F 0x200 -o {out} " + quote(data + "/all.bam") +
                           " && samtools index {out} " + quote(bam + ".bai")))
        return {};
    if (!madeOnce(report, "PicardCommandLine CollectWgsMetrics VALIDATION_STRINGENCY=SILENT TMP_DIR=" +
                              quote(dir) + " I=" + quote(bam) + " O={out} R=" + quote(data + "/ref.fa") +
                              " INCLUDE_BQ_HISTOGRAM=true"))
        return {};
    return {bam, report};
}

const DriverRun kThreads8{"t8", "-t 8"};

// Whether our value, printed with five significant digits, and Picard's,
// printed with six decimals, can be the same number: their rounding
// intervals meet.
bool samePrinted(const std::string& ours, const std::string& picard) {
    const double x = number(ours);
    const double y = number(picard);
    const double ourHalfUnit = x == 0 ? 0 : 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 4);
    return std::fabs(x - y) <= ourHalfUnit + 0.5e-6 + 1e-12;
}

// Ours against Picard's report: the territory and both histogram columns
// exact, the sensitivity within 1e-3, every other column of ours but those
// in skip the same printed number.
void expectAgreement(const std::string& ours, const std::string& picard, const std::set<std::string>& skip) {
    const std::vector<Table> mine = tablesOf(ours);
    const std::vector<Table> theirs = tablesOf(picard);
    ASSERT_EQ(mine.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    const Table& metrics = mine[0];
    const Table& picardMetrics = theirs[0];
    ASSERT_EQ(metrics.rows.size(), 1u);
    ASSERT_EQ(picardMetrics.rows.size(), 1u);
    EXPECT_EQ(metrics.at(0, "GENOME_TERRITORY"), picardMetrics.at(0, "GENOME_TERRITORY"));
    for (const std::string& column : metrics.columns) {
        if (column.empty() || column == "GENOME_TERRITORY" || skip.count(column)) continue;
        const std::string value = metrics.at(0, column);
        const std::string other = picardMetrics.at(0, column);
        if (column == "HET_SNP_SENSITIVITY") {
            EXPECT_NEAR(number(value), number(other), 1e-3) << column;
        } else {
            EXPECT_TRUE(samePrinted(value, other)) << column << ": ours " << value << ", Picard " << other;
        }
    }

    const Table& histogram = mine[1];
    const Table& picardHistogram = theirs[1];
    ASSERT_EQ(histogram.columns, (std::vector<std::string>{"coverage", "high_quality_coverage_count",
                                                           "unfiltered_baseq_count", ""}));
    ASSERT_EQ(histogram.rows.size(), 251u);
    ASSERT_EQ(picardHistogram.rows.size(), histogram.rows.size());
    uint64_t positions = 0;
    for (size_t i = 0; i < histogram.rows.size(); ++i) {
        EXPECT_EQ(histogram.at(i, "coverage"), std::to_string(i));
        for (const char* column : {"coverage", "high_quality_coverage_count", "unfiltered_baseq_count"}) {
            EXPECT_EQ(histogram.at(i, column), picardHistogram.at(i, column)) << column << " at " << i;
        }
        positions += uint64_t(number(histogram.at(i, "high_quality_coverage_count")));
    }
    EXPECT_EQ(std::to_string(positions), metrics.at(0, "GENOME_TERRITORY"));
}

const std::set<std::string> kExclusionShares = {"PCT_EXC_MAPQ",    "PCT_EXC_DUPE",    "PCT_EXC_UNPAIRED",
                                                "PCT_EXC_BASEQ",   "PCT_EXC_OVERLAP", "PCT_EXC_CAPPED",
                                                "PCT_EXC_TOTAL"};

}  // namespace

// Against CollectWgsMetrics with the same defaults (MQ 20, BQ 20, cap 250).
// QC-failed reads are not ours to count at all, while Picard counts the
// QC-failed duplicates as excluded duplicates: on the input without
// QC-failed records every column agrees; on all.bam, ours is the same as on
// that input, and Picard's exclusion shares differ by exactly those reads'
// aligned bases.
TEST(WgsOracle, AgreesWithPicardButForQcFailedDuplicates) {
    REQUIRE_DATA(dir);
    const auto [bam, picard] = withoutQcFailed(dir);
    ASSERT_FALSE(picard.empty());
    const std::string ours = reportOf(dir, kThreads8);
    const std::string oursWithout = reportOf(dir, {"t8_noqcfail", "-t 8"}, bam);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(oursWithout.empty());
    {
        SCOPED_TRACE("without QC-failed reads");
        expectAgreement(oursWithout, picard, {});
    }
    EXPECT_TRUE(testsupport::afterFirstLine(ours) == testsupport::afterFirstLine(oursWithout));
    {
        SCOPED_TRACE("all.bam");
        expectAgreement(ours, dir + "/picard/wgs.txt", kExclusionShares);
    }

    // Picard's all.bam shares from its shares without QC-failed reads plus
    // their duplicates' aligned bases Q: with B the high-quality bases (from
    // the histogram) and X the excluded ones, dupe (D + Q) / (B + X + Q).
    const Table without = tablesOf(picard)[0];
    const Table all = tablesOf(dir + "/picard/wgs.txt")[0];
    const Table histogram = tablesOf(ours)[1];
    double highQuality = 0;
    for (size_t i = 0; i < histogram.rows.size(); ++i)
        highQuality += double(i) * number(histogram.at(i, "high_quality_coverage_count"));
    const double qcFailedDupes = number(testsupport::checkedCapture(
        "samtools view -f 0x600 -F 0x104 " + quote(dir + "/all.bam") +
        " | awk -F'\t' '{c = $6; while (match(c, /^[0-9]+[MIDNSHP=X]/)) {n = substr(c, 1, RLENGTH - 1);"
        " op = substr(c, RLENGTH, 1); if (op == \"M\" || op == \"=\" || op == \"X\") s += n;"
        " c = substr(c, RLENGTH + 1)}} END {print s + 0}'"));
    EXPECT_GT(qcFailedDupes, 0) << "the data should hold QC-failed duplicates";
    const double total = number(without.at(0, "PCT_EXC_TOTAL"));
    const double bases = highQuality / (1 - total);  // B + X
    const double dupes = number(without.at(0, "PCT_EXC_DUPE")) * bases;
    // Picard's six decimals of B + X's share leave a few bases uncertain.
    EXPECT_NEAR((dupes + qcFailedDupes) / (bases + qcFailedDupes), number(all.at(0, "PCT_EXC_DUPE")), 2e-6);
    EXPECT_NEAR((total * bases + qcFailedDupes) / (bases + qcFailedDupes), number(all.at(0, "PCT_EXC_TOTAL")),
                2e-6);
}

// The report below its header line is the same for any thread count, shard
// size and step size.
TEST(WgsOracle, ReportDoesNotDependOnThreadsShardsOrSteps) {
    REQUIRE_DATA(dir);
    const std::string reference = reportOf(dir, kThreads8);
    ASSERT_FALSE(reference.empty());
    const std::string expected = testsupport::afterFirstLine(reference);
    ASSERT_FALSE(expected.empty());
    for (const DriverRun& run : {DriverRun{"t1", "-t 1"}, DriverRun{"t2_steps", "-t 2 --traverse_param 100000/1000"},
                                 DriverRun{"t8_shards", "-t 8 --traverse_param 30000/700"}}) {
        const std::string report = reportOf(dir, run);
        if (report.empty()) continue;
        EXPECT_TRUE(testsupport::readFile(report).starts_with("#PlenarixCommandLine: ")) << run.name;
        EXPECT_TRUE(testsupport::afterFirstLine(report) == expected) << run.name << " differs from t8";
    }
}

// Constructor errors: exit status 1 and the message; help needs no files.
TEST(WgsOracle, OptionErrors) {
    REQUIRE_DATA(dir);
    testsupport::TempDir out;
    const std::string ref = "-r " + quote(dir + "/nfree.fa");
    const std::string bam = "-i " + quote(dir + "/nfree.bam");
    const std::string both = ref + " " + bam;
    const std::string missing = out.file("no/such/dir/wgs.txt");
    struct Case {
        std::string driverOptions;
        std::string algoArguments;
        std::string message;  // after "WgsMetricsAlgo: "
    } cases[] = {
        {both, "", "missing output file"},
        {both, "a.txt b.txt", "extra argument after output"},
        {bam, "wgs.txt", "missing reference"},
        {"", "wgs.txt", "missing reference and bam input"},
        {ref, "wgs.txt", "missing bam input"},
        {both, quote(missing), "failed to create output file " + missing + ": No such file or directory"},
        {both, "--bogus wgs.txt", "invalid option?"},
        {both, "wgs.txt --min_map_qual", "invalid option?"},
        {both, "--include_unpaired True wgs.txt", "set true or false for argument include_unpaired"},
        {both, "--base_qual_histogram 1 wgs.txt", "set true or false for argument base_qual_histogram"},
        {both, "--coverage_cap 0 wgs.txt", "coverage_cap should be a positive number"},
        // Integer options take whole numbers in their range; text is no 0.
        {both, "--coverage_cap abc wgs.txt", "invalid value abc for option --coverage_cap"},
        {both, "--coverage_cap 1000001 wgs.txt", "invalid value 1000001 for option --coverage_cap"},
        {both, "--min_map_qual 20x wgs.txt", "invalid value 20x for option --min_map_qual"},
        {both, "--min_base_qual -1 wgs.txt", "invalid value -1 for option --min_base_qual"},
        {both, "--min_base_qual 256 wgs.txt", "invalid value 256 for option --min_base_qual"},
        {both, "--sample_size ten wgs.txt", "invalid value ten for option --sample_size"},
        {both, "--sample_size -5 wgs.txt", "invalid value -5 for option --sample_size"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string err =
            testsupport::capture("cd " + quote(out.path) + " && " + kDriver + " " + c.driverOptions +
                                     " --algo WgsMetricsAlgo " + c.algoArguments + " 2>&1",
                                 &status);
        EXPECT_EQ(status, 1) << c.algoArguments << ": " << err;
        EXPECT_NE(err.find("WgsMetricsAlgo: " + c.message), std::string::npos)
            << c.driverOptions << " / " << c.algoArguments << ": " << err;
        if (c.message == "missing reference") {
            EXPECT_EQ(err.find("missing reference and bam input"), std::string::npos) << err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out.file("wgs.txt")));

    int status = -1;
    const std::string help = testsupport::capture(
        "cd " + quote(out.path) + " && " + kDriver + " -h --algo WgsMetricsAlgo 2>&1", &status);
    EXPECT_EQ(status, 0) << help;
    EXPECT_NE(help.find("Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] "
                        "\\\n         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for "
                        "WgsMetricsAlgo:\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("--coverage_cap "), std::string::npos) << help;
}

// --coverage_cap (the row name without its blank) and a later occurrence of
// an option win; unpaired reads counted on request add depth.
TEST(WgsOracle, OptionsTakeEffect) {
    REQUIRE_DATA(dir);
    const std::string plain = reportOf(dir, {"cap40", "-t 4", "--coverage_cap 7 --coverage_cap=40"});
    const std::string unpaired = reportOf(dir, {"cap40_unpaired", "-t 4", "--coverage_cap 40 --include_unpaired true"});
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(unpaired.empty());
    const std::vector<Table> a = tablesOf(plain);
    const std::vector<Table> b = tablesOf(unpaired);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].rows.size(), 41u);
    EXPECT_EQ(a[1].columns.size(), 3u) << "no base-quality column unless asked for";
    EXPECT_GT(number(a[0].at(0, "PCT_EXC_UNPAIRED")), 0);
    EXPECT_EQ(number(b[0].at(0, "PCT_EXC_UNPAIRED")), 0);
    EXPECT_GT(number(b[0].at(0, "MEAN_COVERAGE")), number(a[0].at(0, "MEAN_COVERAGE")));
}

}  // namespace plx
