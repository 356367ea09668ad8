// Realigner through the driver on the generated data set (realigndata.py:
// planted indels in repeats, dwgsim pairs, bwa mem): reads spanning the
// indels end up carrying them in their left-normalised place, with and
// without the indels as known sites; the output keeps every record (flagstat,
// untouched records, mate fields, NM as samtools calmd computes it, no new
// ValidateSamFile error kind) and does not depend on threads, shard sizes or
// the parallel consensus search. The checks of records and mates are
// realigncheck.py's, written from the format and the realigner's rules alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::checkedCapture;
using testsupport::madeOnce;
using testsupport::quote;

const std::string kDriver = DRIVER;
const std::string kData = PLX_REALIGN_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/reads.bam";
const std::string kTruth = kData + "/truth.vcf.gz";
const std::string kCheck = PLX_REALIGN_CHECK;

std::string python() {
    return std::string(PLX_PYSAM_PYTHON).empty() ? "python3" : PLX_PYSAM_PYTHON;
}

#define REQUIRE_DATA()                                                                           \
    REQUIRE_SAMTOOLS();                                                                          \
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing"); \
    REQUIRE_PATH(kBam, R_OK)

// One driver run of Realigner over the data set.
struct Variant {
    const char* name;
    const char* driverArgs;
    const char* algoArgs;
};

// The output BAM of a variant, made once per data set and driver build (the
// directory names the driver's modification time); "" when the run fails.
std::string realigned(const Variant& v) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string dir = kData + "/out-" + std::to_string(stamp) + "/" + v.name;
    std::string algo = v.algoArgs;
    for (size_t at; (at = algo.find("{truth}")) != std::string::npos;) algo.replace(at, 7, quote(kTruth));
    const std::string command = "mkdir {out} && " + kDriver + " " + v.driverArgs + " -r " + quote(kRef) +
                                " -i " + quote(kBam) + " --algo Realigner " + algo + " {out}/out.bam";
    return madeOnce(dir, command) ? dir + "/out.bam" : "";
}

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

const Variant kPlain = {"plain", "-t 8", ""};
const Variant kKnown = {"known", "-t 8", "-k {truth}"};

// "key=value" lines of a realigncheck.py command, and its "problem: " lines.
struct Check {
    std::map<std::string, long> values;
    std::string problems;
    long operator[](const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
};

Check check(const std::string& args) {
    Check c;
    const std::string out = checkedCapture(python() + " " + quote(kCheck) + " " + args);
    for (const std::string& line : testsupport::lines(out)) {
        const size_t eq = line.find('=');
        if (line.rfind("problem: ", 0) == 0) {
            c.problems += line + "\n";
        } else if (eq != std::string::npos) {
            c.values[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
        }
    }
    return c;
}

class RealignE2E : public ::testing::TestWithParam<Variant> {};

INSTANTIATE_TEST_SUITE_P(KnownSites, RealignE2E, ::testing::Values(kPlain, kKnown),
                         [](const auto& info) { return std::string(info.param.name); });

// At every planted indel, the reads spanning its whole repeat carry it in its
// left-normalised place: a share that does not fall and ends at 95% or more,
// with a summed quality of mismatching bases that does not rise.
TEST_P(RealignE2E, SpanningReadsCarryTheLeftNormalisedIndel) {
    REQUIRE_DATA();
    const std::string out = realigned(GetParam());
    ASSERT_FALSE(out.empty());
    const Check c = check("indels " + quote(kRef) + " " + quote(kTruth) + " " + quote(kBam) + " " + quote(out));
    ASSERT_GT(c["indels"], 100);
    ASSERT_GT(c["spanning"], 1000);
    const double before = double(c["carrying_before"]) / double(c["spanning"]);
    const double after = double(c["carrying_after"]) / double(c["spanning"]);
    std::printf("%s: %ld planted indels, %ld spanning reads, carrying the indel %.1f%% before, %.1f%% after; "
                "mismatch quality %ld before, %ld after\n",
                GetParam().name, c["indels"], c["spanning"], 100 * before, 100 * after,
                c["mismatch_quality_before"], c["mismatch_quality_after"]);
    EXPECT_GE(after, before);
    EXPECT_GE(after, 0.95) << c.problems;
    EXPECT_LE(c["mismatch_quality_after"], c["mismatch_quality_before"]);
    EXPECT_EQ(c["bad_lost"], 0) << c.problems;
}

// Every record is written once: flagstat is the input's, the file passes
// quickcheck and indexes; records that were not realigned differ from the
// input only in PG and mate fields, realigned ones only as realignment says.
TEST_P(RealignE2E, EveryRecordKeptAndOnlyRealignedOnesChanged) {
    REQUIRE_DATA();
    const std::string out = realigned(GetParam());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(checkedCapture("samtools flagstat " + quote(out)), checkedCapture("samtools flagstat " + quote(kBam)));
    EXPECT_EQ(testsupport::run("samtools quickcheck " + quote(out)), 0);
    testsupport::TempDir dir;
    EXPECT_EQ(testsupport::run("samtools index -o " + quote(dir.file("out.bai")) + " " + quote(out)), 0);

    const Check c = check("records " + quote(kBam) + " " + quote(out));
    EXPECT_EQ(c["written"], std::stol(checkedCapture("samtools view -c " + quote(kBam))));
    EXPECT_GT(c["realigned"], 100) << "the data set has reads worth realigning";
    EXPECT_GT(c["moved"], 0);
    EXPECT_TRUE(c.problems.empty()) << c.problems;
}

// Mate position, MC and MQ are the mate's, insert sizes follow the 5' ends
// (and equal samtools fixmate's on FR pairs).
TEST_P(RealignE2E, MateFieldsAgreeWithTheMates) {
    REQUIRE_DATA();
    const std::string out = realigned(GetParam());
    ASSERT_FALSE(out.empty());
    const Check c = check("mates " + quote(out));
    EXPECT_GT(c["pairs"], 10000);
    EXPECT_GT(c["fr_pairs"], 10000);
    EXPECT_TRUE(c.problems.empty()) << c.problems;
}

TEST_P(RealignE2E, EditDistanceEqualsCalmd) {
    REQUIRE_DATA();
    const std::string out = realigned(GetParam());
    ASSERT_FALSE(out.empty());
    const Check c = check("nm " + quote(kRef) + " " + quote(out));
    EXPECT_GT(c["records_with_nm"], 20000);
    EXPECT_TRUE(c.problems.empty()) << c.problems;
}

// The error kinds of ValidateSamFile's summary ("ERROR:<kind>" rows).
std::set<std::string> validationErrors(const std::string& summary) {
    std::set<std::string> kinds;
    for (const std::string& line : testsupport::lines(testsupport::readFile(summary))) {
        if (line.rfind("ERROR:", 0) == 0) kinds.insert(testsupport::splitTabs(line)[0]);
    }
    return kinds;
}

TEST(RealignE2EPicard, ValidateSamFileFindsNoErrorKindTheInputLacks) {
    REQUIRE_DATA();
    REQUIRE_PROGRAM("PicardCommandLine");
    const std::string out = realigned(kKnown);
    ASSERT_FALSE(out.empty());
    // Both validations at once: each is mostly the JVM starting.
    testsupport::TempDir dir;
    const auto validate = [&](const std::string& bam, const std::string& summary) {
        return "PicardCommandLine ValidateSamFile MODE=SUMMARY I=" + quote(bam) + " R=" + quote(kRef) + " >" +
               quote(dir.file(summary)) + " 2>/dev/null";
    };
    testsupport::run("(" + validate(kBam, "in.txt") + ") & " + validate(out, "out.txt") + "; wait");
    for (const char* summary : {"in.txt", "out.txt"}) {
        const std::string text = testsupport::readFile(dir.file(summary));
        ASSERT_TRUE(text.find("No errors found") != std::string::npos || text.find("Error Type") != std::string::npos)
            << "no ValidateSamFile summary: " << text;
    }
    const std::set<std::string> input = validationErrors(dir.file("in.txt"));
    for (const std::string& kind : validationErrors(dir.file("out.txt"))) EXPECT_TRUE(input.count(kind)) << kind;
}

// The same records whatever the threads, shard and step sizes, and whether
// the consensus search runs serially or in pool tasks of any size.
class RealignE2EVariants : public ::testing::TestWithParam<std::pair<Variant, Variant>> {};

INSTANTIATE_TEST_SUITE_P(
    Runs, RealignE2EVariants,
    ::testing::Values(
        std::pair{Variant{"t1", "-t 1", ""}, Variant{"t2", "-t 2", ""}},
        std::pair{Variant{"t1", "-t 1", ""}, kPlain},
        std::pair{Variant{"t1", "-t 1", ""}, Variant{"shards100k", "-t 8 --traverse_param 100000/1000", ""}},
        std::pair{Variant{"t1", "-t 1", ""}, Variant{"shards5k", "-t 4 --traverse_param 5000/500", ""}},
        std::pair{Variant{"t1", "-t 1", ""}, Variant{"serial", "-t 8", "--chunk_size 0"}},
        std::pair{Variant{"t1", "-t 1", ""}, Variant{"chunk1", "-t 8", "--chunk_size 1"}},
        std::pair{Variant{"known_t1", "-t 1", "--known_sites {truth}"}, kKnown},
        std::pair{Variant{"known_t1", "-t 1", "--known_sites {truth}"},
                  Variant{"known_shards_chunk1", "-t 8 --traverse_param 5000/700", "-k {truth} --chunk_size 1"}}),
    [](const auto& info) { return std::string(info.param.second.name); });

TEST_P(RealignE2EVariants, SameRecords) {
    REQUIRE_DATA();
    const auto& [base, variant] = GetParam();
    const std::string a = realigned(base);
    const std::string b = realigned(variant);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::vector<std::string> expected = testsupport::lines(checkedCapture("samtools view " + quote(a)));
    const std::vector<std::string> got = testsupport::lines(checkedCapture("samtools view " + quote(b)));
    ASSERT_GT(expected.size(), 20000u);
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        ASSERT_EQ(got[i], expected[i]) << "record " << i + 1 << " of " << variant.name << " and " << base.name;
}

}  // namespace

}  // namespace plx
