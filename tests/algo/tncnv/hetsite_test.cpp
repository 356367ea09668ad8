#include "algo/tncnv/hetsite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

TEST(HetSite, SiteAlleleCounts) {
    struct Case {
        int32_t counts[5];  // A C G T N
        char reference;
        bool test;
        std::pair<int32_t, int32_t> expected;
    };
    const HetThresholds t;  // 15 bases, p 0.05
    const Case cases[] = {
        {{10, 10, 0, 0, 0}, 'A', true, {10, 10}},  // p = 2 P(X <= 10) > 1: het
        {{10, 10, 0, 0, 0}, 'c', true, {10, 10}},
        {{10, 10, 0, 0, 0}, 'G', true, {0, 20}},
        {{20, 0, 0, 0, 0}, 'A', true, {0, 0}},   // k = n: homozygous
        {{7, 7, 0, 0, 0}, 'A', true, {0, 0}},    // 14 bases, below the minimum
        {{7, 7, 0, 0, 1}, 'A', true, {7, 7}},    // N counts toward the minimum
        {{18, 2, 0, 0, 0}, 'A', true, {0, 0}},   // p = 2 P(X <= 2) tiny
        {{18, 2, 0, 0, 0}, 'A', false, {18, 2}}, // tumour side: no test
        {{3, 2, 0, 0, 10}, 'A', true, {0, 0}},   // N beyond A+C+G+T: not het
        {{9, 8, 0, 0, 0}, 'N', false, {0, 17}},  // reference N: its slot
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siteAlleleCounts(c.counts, c.reference, c.test, t), c.expected)
            << c.counts[0] << " " << c.counts[1] << " " << c.counts[4] << " " << c.reference;
    }
    // The p-value bound is strict, and 2 P(X <= n - k) of n = 20, k = 14 is
    // 0.1153... (scipy: 2 * binom.cdf(6, 20, 0.5)).
    EXPECT_TRUE(isHeterozygous(20, 14, 0.1153));
    EXPECT_FALSE(isHeterozygous(20, 14, 0.1154));
    EXPECT_FALSE(isHeterozygous(0, 0, 0.05));
}

TEST(HetSite, PileupFileRoundTripAndErrors) {
    testsupport::TempDir dir;
    const std::vector<HetSite> sites = {{"chr1", 0, 12, 9}, {"chr1", 4999, 0, 30}, {"chr2", 7, 5, 5}};
    const std::string path = dir.file("t.het");
    ASSERT_EQ(writeHetSites(path, sites), 0);
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(path),
              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t1\t12\t9\nchr1\t5000\t0\t30\n"
              "chr2\t8\t5\t5\n");
    EXPECT_EQ(readTumorPileup(path.c_str()), sites);

    // Each refusal names the file and the line (the header is line 1).
    struct Bad {
        std::string body;
        const char* error;  // the message after the path
    };
    const Bad bad[] = {
        {"chr1\t5\t1\t2\n\nchr1\t6\t1\t2\n", ", line 3: 1 tab-separated fields, 4 expected"},
        {"chr1\t5\t1\n", ", line 2: 3 tab-separated fields, 4 expected"},
        {"chr1\tx5\t1\t2\n", ", line 2: POSITION x5 is not a whole number from 1 to 4294967295"},
        {"chr1\t0\t1\t2\n", ", line 2: POSITION 0 is not"},
        {"chr1\t08\t1\t2\n", ", line 2: POSITION 08 is not"},  // octal
        {"chr1\t4294967296\t1\t2\n", ", line 2: POSITION 4294967296 is not"},
        {"chr1\t5\t-1\t2\n", ", line 2: counts -1 and 2 are not both whole numbers"},
        {"chr1\t5\t1\tnan\n", ", line 2: counts 1 and nan are not"},
        {"chr1\t5\t1\t2x\n", ", line 2: counts 1 and 2x are not"},
        {"chr1\t5\t1\t2147483648\n", ", line 2: counts 1 and 2147483648 are not"},
        {"chr1\t9\t1\t2\nchr1\t5\t1\t2\n",
         ", line 3: position 5 of contig chr1 is not after the position 9 of the line before"},
        {"chr1\t9\t1\t2\nchr1\t9\t3\t4\n", ", line 3: position 9 of contig chr1 is not after"},
        {"chr1\t5\t1\t2\nchr2\t5\t1\t2\nchr1\t9\t1\t2\n",
         ", line 4: contig chr1 comes back after contig chr2"},
        {"", " has no sites"},
        {"chr1\t" + std::string(100000, '7') + "\t1\t2\n", ", line 2: POSITION 7777"},
    };
    for (const Bad& b : bad) {
        testsupport::writeFile(path, "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n" + b.body);
        const std::string message = testsupport::errorOf([&] { readTumorPileup(path.c_str()); });
        EXPECT_NE(message.find(path + b.error), std::string::npos) << b.body.substr(0, 60) << "\n" << message;
        EXPECT_LT(message.size(), 300u) << message;
    }
    // Comments, headers, runs of tabs, extra fields and CRLF line ends;
    // positions in any base.
    testsupport::writeFile(path, "#x\nCONTIG\tPOS\nchr3\t010\t1\t2\r\nchr3\t\t0x10\t\t4\t6\textra\n");
    EXPECT_EQ(readTumorPileup(path.c_str()),
              (std::vector<HetSite>{{"chr3", 7, 1, 2}, {"chr3", 15, 4, 6}}));
    EXPECT_THAT(testsupport::errorOf([&] { readTumorPileup(dir.file("missing").c_str()); }),
                ::testing::StartsWith("Error: Failed to open tumor pileup file " + dir.file("missing") + ": "));
    EXPECT_THROW(readTumorPileup(dir.file("missing").c_str()), std::invalid_argument);
    EXPECT_EQ(writeHetSites(dir.file("no/such"), sites), ENOENT);
}

}  // namespace

}  // namespace plx
