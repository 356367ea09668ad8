#include "algo/tncnv/hetsite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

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
    writeHetSites(path, sites);
    EXPECT_EQ(testsupport::readFile(path),
              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t1\t12\t9\nchr1\t5000\t0\t30\n"
              "chr2\t8\t5\t5\n");
    EXPECT_EQ(readTumorPileup(path.c_str()), sites);

    struct Bad {
        const char* text;
        const char* error;  // part of the message
    };
    const Bad bad[] = {
        {"chr1\t5\t1\t2\n\nchr1\t6\t1\t2\n", "Ill-formed tumor pileup file."},
        {"chr1\t5\t1\n", "Ill-formed tumor pileup file."},
        {"chr1\tx5\t1\t2\n", "stoul"},
        {"chr1\t5\t1\t2\nchr2\t5\t1\t2\nchr1\t9\t1\t2\n", "contig chr1 are not in one run"},
    };
    for (const Bad& b : bad) {
        testsupport::writeFile(path, b.text);
        EXPECT_NE(testsupport::errorOf([&] { readTumorPileup(path.c_str()); }).find(b.error),
                  std::string::npos)
            << b.text;
    }
    // Comments, headers, runs of tabs and extra fields; positions in any base.
    testsupport::writeFile(path, "#x\nCONTIG\tPOS\nchr3\t\t0x10\t\t4\t6\textra\nchr3\t010\t1\t2");
    EXPECT_EQ(readTumorPileup(path.c_str()),
              (std::vector<HetSite>{{"chr3", 15, 4, 6}, {"chr3", 7, 1, 2}}));
    EXPECT_THROW(readTumorPileup(dir.file("missing").c_str()), std::invalid_argument);
    EXPECT_NE(testsupport::errorOf([&] { writeHetSites(dir.file("no/such"), sites); })
                  .find(dir.file("no/such")),
              std::string::npos);
}

}  // namespace

}  // namespace plx
