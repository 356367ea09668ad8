// QualityYield and BaseDistributionByCycle through the driver on the artifact
// data set of artifactdata.py: checked against Picard's
// CollectQualityYieldMetrics and CollectBaseDistributionByCycle (run once by
// the generator), against themselves over thread counts, shard and step
// sizes, and their option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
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
using testsupport::madeOnce;
using testsupport::quote;

const std::string kDriver = DRIVER;

// The artifact data directory with Picard's reports, made here when the
// fixtures did not run (a test program started by hand); empty when it
// cannot be made.
std::string dataDir() {
    const std::string generators = std::filesystem::path(PLX_ARTIFACT_GENERATOR).parent_path().string();
    const std::string python = std::string(PLX_PYSAM_PYTHON).empty() ? "python3" : PLX_PYSAM_PYTHON;
    const std::string metrics =
        "python3 " + quote(generators + "/metricsdata.py") + " --if-missing " + quote(PLX_METRICS_DATA);
    const std::string artifact = python + " " + quote(PLX_ARTIFACT_GENERATOR) + " --if-missing --picard " +
                                 quote(PLX_METRICS_DATA) + " " + quote(PLX_ARTIFACT_DATA);
    return testsupport::run(metrics + " && " + artifact + " >/dev/null 2>&1") == 0 ? PLX_ARTIFACT_DATA : "";
}

#define REQUIRE_DATA(dir)                                                                  \
    REQUIRE_SAMTOOLS();                                                                    \
    REQUIRE_PROGRAM("wgsim");                                                              \
    REQUIRE_PROGRAM("bwa");                                                                \
    REQUIRE_PROGRAM("bcftools");                                                           \
    REQUIRE_PROGRAM("PicardCommandLine");                                                  \
    REQUIRE_PROGRAM("java");                                                               \
    const std::string dir = dataDir();                                                     \
    REQUIRE_AVAILABLE(!dir.empty(), "the artifact data set or Picard's reports could not be made")

// The reports of one driver run, each algo with its options, by file name.
const std::vector<std::pair<std::string, std::string>> kReports = {
    {"yield.txt", "QualityYield"},
    {"yield_secondary.txt", "QualityYield --include_secondary true"},
    {"yield_all.txt", "QualityYield --include_secondary true --include_supplementary=true"},
    {"basedist.txt", "BaseDistributionByCycle"},
    {"basedist_aligned_pf.txt", "BaseDistributionByCycle --aligned_reads_only true --pf_reads_only true"},
};

// The directory of the reports of one driver run on artifact.bam with the
// driver options given (all algos at once), made once per data set and
// driver build; empty when the driver fails.
std::string reportsOf(const std::string& data, const std::string& name, const std::string& options) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string reports = data + "/yield-" + std::to_string(stamp) + "/" + name;
    std::string command = "mkdir {out} && " + kDriver + " " + options + " -r " + quote(data + "/ref.fa") +
                          " -i " + quote(data + "/artifact.bam");
    for (const auto& [file, algo] : kReports) command += " --algo " + algo + " {out}/" + file;
    return madeOnce(reports, command) ? reports : "";
}

const char kThreads8[] = "-t 8";

const char* const kYieldColumns[] = {"TOTAL_READS",         "PF_READS",    "READ_LENGTH",  "TOTAL_BASES",
                                     "PF_BASES",            "Q20_BASES",   "PF_Q20_BASES", "Q30_BASES",
                                     "PF_Q30_BASES",        "Q20_EQUIVALENT_YIELD", "PF_Q20_EQUIVALENT_YIELD"};

}  // namespace

// All eleven columns equal CollectQualityYieldMetrics (original qualities
// off): primary alignments only, with secondary ones, and with secondary and
// supplementary ones.
TEST(YieldOracle, QualityYieldEqualsPicard) {
    REQUIRE_DATA(dir);
    const std::string ours = reportsOf(dir, "t8", kThreads8);
    ASSERT_FALSE(ours.empty());
    std::vector<std::string> totals;
    for (const char* file : {"yield.txt", "yield_secondary.txt", "yield_all.txt"}) {
        SCOPED_TRACE(file);
        const Table mine = tableOf(ours + "/" + file, "TOTAL_READS");
        const Table picard = tableOf(dir + "/picard/" + file, "TOTAL_READS");
        ASSERT_EQ(mine.rows.size(), 1u);
        ASSERT_EQ(picard.rows.size(), 1u);
        for (const char* column : kYieldColumns) EXPECT_EQ(mine.at(0, column), picard.at(0, column)) << column;
        totals.push_back(mine.at(0, "TOTAL_READS"));
    }
    // The data hold QC-failed, secondary and supplementary records.
    const Table plain = tableOf(ours + "/yield.txt", "TOTAL_READS");
    EXPECT_LT(number(plain.at(0, "PF_READS")), number(plain.at(0, "TOTAL_READS")));
    ASSERT_EQ(totals.size(), 3u);
    EXPECT_LT(number(totals[0]), number(totals[1]));
    EXPECT_LT(number(totals[1]), number(totals[2]));
}

// Every row CollectBaseDistributionByCycle prints is ours within 1e-4, with
// and without the two options. A reverse-strand read counts its stored
// letters in reversed cycle order, not complemented, as Picard does too (on
// these data complementing them moves PCT_A and PCT_T by about 0.3 at cycle
// 1). Ours also prints the cycles no read of an end reached (the second
// reads are shorter), as not-a-number.
TEST(YieldOracle, BaseDistributionEqualsPicard) {
    REQUIRE_DATA(dir);
    const std::string ours = reportsOf(dir, "t8", kThreads8);
    ASSERT_FALSE(ours.empty());
    const char* const percentages[] = {"PCT_A", "PCT_C", "PCT_G", "PCT_T", "PCT_N"};
    for (const char* file : {"basedist.txt", "basedist_aligned_pf.txt"}) {
        SCOPED_TRACE(file);
        const Table mine = tableOf(ours + "/" + file, "READ_END");
        const Table picard = tableOf(dir + "/picard/" + file, "READ_END");
        std::map<std::pair<std::string, std::string>, size_t> rowOf;
        for (size_t i = 0; i < mine.rows.size(); ++i) rowOf[{mine.at(i, "READ_END"), mine.at(i, "CYCLE")}] = i;
        ASSERT_GT(picard.rows.size(), 100u);
        size_t matched = 0;
        for (size_t i = 0; i < picard.rows.size(); ++i) {
            const auto key = std::make_pair(picard.at(i, "READ_END"), picard.at(i, "CYCLE"));
            const auto found = rowOf.find(key);
            if (found == rowOf.end()) {
                ADD_FAILURE() << "no row of ours for read end " << key.first << ", cycle " << key.second;
                continue;
            }
            for (const char* column : percentages) {
                EXPECT_NEAR(number(mine.at(found->second, column)), number(picard.at(i, column)), 1e-4)
                    << column << " at read end " << key.first << ", cycle " << key.second;
            }
            rowOf.erase(found);
            ++matched;
        }
        EXPECT_EQ(matched, picard.rows.size());
        for (const auto& [key, i] : rowOf) {
            EXPECT_TRUE(std::isnan(number(mine.at(i, "PCT_A"))))
                << "ours alone prints read end " << key.first << ", cycle " << key.second;
        }
    }
}

// Every report below its header line is the same for any thread count, shard
// size and step size.
TEST(YieldOracle, ReportsDoNotDependOnThreadsShardsOrSteps) {
    REQUIRE_DATA(dir);
    const std::string reference = reportsOf(dir, "t8", kThreads8);
    ASSERT_FALSE(reference.empty());
    const std::pair<const char*, const char*> runs[] = {
        {"t1", "-t 1"}, {"t2_steps", "-t 2 --traverse_param 100000/1000"}, {"t8_shards", "-t 8 --traverse_param 30000/700"}};
    for (const auto& [name, options] : runs) {
        const std::string reports = reportsOf(dir, name, options);
        if (reports.empty()) continue;
        for (const auto& [file, algo] : kReports) {
            const std::string expected = testsupport::afterFirstLine(reference + "/" + file);
            ASSERT_FALSE(expected.empty()) << file;
            EXPECT_TRUE(testsupport::readFile(reports + "/" + file).starts_with("#PlenarixCommandLine: "));
            EXPECT_TRUE(testsupport::afterFirstLine(reports + "/" + file) == expected)
                << name << ": " << file << " differs from t8";
        }
    }
}

// Argument errors through the driver: exit status 1 and the message, no
// report left; help needs no files.
TEST(YieldOracle, OptionErrors) {
    REQUIRE_DATA(dir);
    testsupport::TempDir out;
    const std::string ref = "-r " + quote(dir + "/ref.fa");
    const std::string bam = "-i " + quote(dir + "/artifact.bam");
    const std::string both = ref + " " + bam;
    const std::string missing = out.file("no/such/dir/out.txt");
    struct Case {
        std::string driverOptions;
        std::string algo;
        std::string arguments;
        std::string message;
    } cases[] = {
        {both, "QualityYield", "--include_secondary TRUE out.txt",
         "QualityYield: set true or false for argument include_secondary"},
        {both, "QualityYield", "--include_supplementary 1 out.txt",
         "QualityYield: set true or false for argument include_supplementary"},
        {both, "BaseDistributionByCycle", "--aligned_reads_only yes out.txt",
         "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
        {both, "BaseDistributionByCycle", "--pf_reads_only= out.txt",
         "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {both, "QualityYield", "--bogus out.txt", "QualityYield: unknown option"},
        {both, "BaseDistributionByCycle", "out.txt --pf_reads_only", "BaseDistributionByCycle: unknown option"},
        {both, "QualityYield", "", "QualityYield: missing output file"},
        {both, "BaseDistributionByCycle", "a.txt b.txt", "BaseDistributionByCycle: extra argument after output"},
        {bam, "QualityYield", "out.txt", "QualityYield: missing reference"},
        {"", "BaseDistributionByCycle", "out.txt", "BaseDistributionByCycle: missing reference and bam input"},
        {ref, "QualityYield", "out.txt", "QualityYield: missing bam input"},
        {both, "BaseDistributionByCycle", quote(missing),
         "cannot open file " + missing + ", No such file or directory"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string err = testsupport::capture("cd " + quote(out.path) + " && " + kDriver + " " +
                                                         c.driverOptions + " --algo " + c.algo + " " + c.arguments +
                                                         " 2>&1",
                                                     &status);
        EXPECT_EQ(status, 1) << c.algo << " " << c.arguments << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.driverOptions << " / " << c.arguments << ": " << err;
        if (c.message.ends_with("missing reference")) {
            EXPECT_EQ(err.find("missing reference and bam input"), std::string::npos) << err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(out.file("out.txt")));

    for (const char* algo : {"QualityYield", "BaseDistributionByCycle"}) {
        int status = -1;
        const std::string help = testsupport::capture(
            "cd " + quote(out.path) + " && " + kDriver + " -h --algo " + algo + " 2>&1", &status);
        EXPECT_EQ(status, 0) << help;
        EXPECT_NE(help.find("Usage for " + std::string(algo) + ":\n"), std::string::npos) << help;
    }
}

}  // namespace plx
