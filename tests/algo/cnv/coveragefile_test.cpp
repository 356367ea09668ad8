#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <string>
#include <vector>

#include "algo/cnv/targetweightmatrix.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;

TEST(CoverageFile, WriteAndReadBack) {
    testsupport::TempDir dir;
    IntervalEntry t1{"chr1", 0, 100, false, "t1"}, t2{"chr1", 150, 300, false, "t2"};
    TargetWeightMatrix m(2, 2);
    m.set(0, 0, 1);
    m.set(0, 1, 2.5);
    m.set(1, 1, 1e-7);
    m.sampleNames = {"A", "B"};
    m.targets = {&t1, &t2};
    const std::string path = dir.file("cov.tsv");
    m.writeCoverageFile(path.c_str());
    EXPECT_EQ(testsupport::readFile(path),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\n"
              "contig\tstart\tstop\tname\tA\tB\nchr1\t0\t100\tt1\t1\t2.5\nchr1\t150\t300\tt2\t0\t1e-07\n");
    auto back = readCoverageFile(path.c_str(), false);
    ASSERT_EQ(back->rows, 2);
    ASSERT_EQ(back->cols, 2);
    EXPECT_EQ(back->rowMajorArray(), m.rowMajorArray());
    EXPECT_STREQ(back->sampleNames[1], "B");
    EXPECT_TRUE(back->sameTargets(m.targets, true));
    // The labels outlive the reader's matrix in its clones.
    auto copy = back->clone();
    back.reset();
    EXPECT_EQ(copy->targets[1]->name, "t2");
    EXPECT_STREQ(copy->targets[1]->contig, "chr1");

    // No samples: the header's four columns, rows ending with the tab after the name.
    TargetWeightMatrix empty(1, 0);
    empty.targets = {&t1};
    empty.writeCoverageFile(path.c_str());
    EXPECT_EQ(testsupport::afterFirstLine(path), "##title= Read counts per target and sample\n"
                                                 "contig\tstart\tstop\tname\nchr1\t0\t100\tt1\t\n");
}

TEST(CoverageFile, ReaderRules) {
    testsupport::TempDir dir;
    const std::string path = dir.file("in.tsv");
    struct Case {
        const char* text;
        const char* error;  // null: reads
    };
    const Case cases[] = {
        {"contig\tstart\tstop\tname\n",
         "Incomplete header in the input file %: line 1 has no sample column after contig, start, stop and name"},
        {"chr1\t0\t10\tt\t1\ncontig\tstart\tstop\tname\tA\n",
         "Ill-constructed input data file %: line 1 comes before the header line"},
        {"contig\tstart\tstop\tname\tA\n", "Incorrect input target weights file %: no target line"},
        {"# only a comment\n", "Incorrect input target weights file %: no target line"},
        // Values are whole finite numbers; the line is counted with comments.
        {"#c\ncontig\tstart\tstop\tname\tA\tB\nchr1\t1\t5\tt1\t0.5\tinf\n",
         "Ill-constructed input data file %: line 3 has the value inf for sample B, not a finite number"},
        {"contig\tstart\tstop\tname\tA\nchr1\t1\t5\tt1\t0.5\nchr1\t6\t9\tt2\t-nan\n",
         "Ill-constructed input data file %: line 3 has the value -nan for sample A"},
        {"contig\tstart\tstop\tname\tA\nchr1\t1\t5\tt1\t1e999\n", "line 2 has the value 1e999 for sample A"},
        {"contig\tstart\tstop\tname\tA\tB\nchr1\t1\t5\tt1\t\t2\n", "line 2 has the value  for sample A"},
        {"contig\tstart\tstop\tname\tA\nchr1\t1\t5\tt1\t0.5x\n", "line 2 has the value 0.5x for sample A"},
        // A second header may add samples only before the first target line.
        {"contig\tstart\tstop\tname\tA\nchr1\t1\t5\tt1\t1\ncontig\tstart\tstop\tname\tB\nchr1\t6\t9\tt2\t1\t2\n",
         "Ill-constructed input data file %: line 3 is a header line after target lines"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(path, c.text);
        std::string expected = c.error;
        if (const size_t at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path);
        EXPECT_THAT(testsupport::errorOf([&] { readCoverageFile(path.c_str(), false); }), HasSubstr(expected))
            << c.text;
    }
    EXPECT_THAT(testsupport::errorOf([&] { readCoverageFile(dir.file("none").c_str(), false); }),
                HasSubstr("Cannot open input target weights file " + dir.file("none") + ": No such file"));

    // Short lines are skipped, long ones cut; a leading 0 reads octal; 1-based
    // starts come back 0-based.
    testsupport::writeFile(path,
                           "##x\ncontig\tstart\tstop\tname\tA\tB\nchr1\t1\t5\tshort\t1\n\n"
                           "chr1\t010\t20\tt1\t1\t2\t99\nchr2\t0x10\t40\tt2\t3\t4  \n");
    auto m = readCoverageFile(path.c_str(), true);
    ASSERT_EQ(m->rows, 2);
    EXPECT_EQ(m->targets[0]->start, 7u);
    EXPECT_EQ(m->targets[1]->start, 15u);
    EXPECT_EQ(m->rowMajorArray(), (std::vector<double>{1, 2, 3, 4}));
}

TEST(TargetWeightMatrix, LowMedianFilterRoundsAndNormalises) {
    // Rows with medians 1..7 (three samples each); one row of small values to round.
    TargetWeightMatrix m(8, 3);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 3; ++j) m.set(i, j, i + 1 + (j - 1) * 0.5);
    m.set(7, 0, 0.123456);
    m.set(7, 1, 0.000123456);
    m.set(7, 2, 12.34567);
    std::vector<IntervalEntry> t(8);
    for (int i = 0; i < 8; ++i) {
        t[i].contig = "chr1";
        t[i].name = "t" + std::to_string(i);
        m.targets[i] = &t[i];
    }
    // Row 7's median is 0.1235: the p-th percentile of the eight medians
    // {0.1235, 1..7} at 25 is position 2.25: 1 + 0.25 * (2 - 1) = 1.25.
    const std::vector<double> factors = m.filterLowMedianTargets(25);
    ASSERT_EQ(m.rows, 6);  // rows with medians 0.1235 and 1 are dropped
    EXPECT_EQ(m.targets[0]->name, "t1");
    EXPECT_EQ(factors, (std::vector<double>{2, 3, 4, 5, 6, 7}));
    for (double med : m.rowMedians()) EXPECT_EQ(med, 1);

    const double in[] = {0.123456, 0.000123456, 12.34567, 0, 2e-10, 0.99996, -0.5};
    const double out[] = {0.1235, 0.0001235, 12.346, 0, 2e-10, 1, -0.5};
    for (int j = 0; j < 7; ++j) EXPECT_DOUBLE_EQ(roundCoverage(in[j]), out[j]) << j;
}

// The chain on 1000 targets and 40 samples with the default zero bounds: a
// sample with 21 zeros goes (more than 20), one with 20 stays; with 39
// samples left a target with 3 zeros goes, one with 2 stays; the samples of
// the highest and the lowest median go; zeros take their row's median; an
// outlier is cut; every value becomes its log2 ratio to its column's
// median, centred on the median of the column medians.
TEST(TargetWeightMatrix, FilterAndNormalizeChain) {
    const int T = 1000, S = 40;
    TargetWeightMatrix m(T, S);
    auto base = [](int i, int j) { return 1 + 0.001 * ((i * 37 + j * 11) % 101); };
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < S; ++j) m.set(i, j, base(i, j) * (j == 20 ? 3 : j == 21 ? 0.3 : 1));
    for (int i = 0; i < 21; ++i) m.set(i, 3, 0);
    for (int i = 100; i < 120; ++i) m.set(i, 7, 0);
    for (int j : {10, 11, 12}) m.set(500, j, 0);
    for (int j : {10, 11}) m.set(501, j, 0);
    m.set(42, 5, 100);
    std::vector<std::string> names;
    for (int j = 0; j < S; ++j) names.push_back("s" + std::to_string(j));
    for (int j = 0; j < S; ++j) m.sampleNames[j] = names[j].c_str();
    std::vector<IntervalEntry> t(T);
    for (int i = 0; i < T; ++i) {
        t[i].contig = "chr1";
        t[i].name = "t" + std::to_string(i);
        m.targets[i] = &t[i];
    }
    const auto before = m.clone();

    testing::internal::CaptureStderr();
    m.filterAndNormalize(2, 5, 5, 0.1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Removed 1 out of 40 samples with too many zeros (>20).\n"));
    EXPECT_THAT(log, HasSubstr("Removed 1 out of 1000 targets with too many zeros (>2).\n"));
    EXPECT_THAT(log, HasSubstr("Removed 2 out of 39 samples with extreme medians"));
    EXPECT_THAT(log, HasSubstr("Imputed 22 elements with row medians.\n"));
    ASSERT_EQ(m.cols, 37);
    ASSERT_EQ(m.rows, 999);
    std::vector<std::string> kept;
    for (const char* name : m.sampleNames) kept.push_back(name);
    for (const char* gone : {"s3", "s20", "s21"})
        EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
    EXPECT_EQ(m.targets[499]->name, "t499");
    EXPECT_EQ(m.targets[500]->name, "t501");

    // Column s5 (index 4 now): ratios of untouched values are kept as log2
    // differences, the outlier is cut to a value near the others.
    const int col = 4, oldCol = 5;
    ASSERT_STREQ(m.sampleNames[col], "s5");
    EXPECT_NEAR(m.get(0, col) - m.get(1, col), std::log2(before->get(0, oldCol) / before->get(1, oldCol)), 1e-12);
    EXPECT_LT(m.get(42, col), std::log2(1.2));
    // A zero of row t501 became the median of the row's values left: its
    // log ratio to another row's value in its column gives it back.
    std::vector<double> rest;
    for (int j = 0; j < S; ++j)
        if (j != 3 && j != 20 && j != 21 && j != 10 && j != 11) rest.push_back(before->get(501, j));
    std::sort(rest.begin(), rest.end());
    const int s10 = 9;
    ASSERT_STREQ(m.sampleNames[s10], "s10");
    EXPECT_NEAR(before->get(0, 10) * std::exp2(m.get(500, s10) - m.get(0, s10)), rest[rest.size() / 2], 1e-12);
    const std::vector<double> medians = m.columnMedians();
    std::vector<double> sorted = medians;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], 0, 1e-12);
}

TEST(TargetWeightMatrix, FilterAndNormalizeFailsOnAnAllZeroTarget) {
    TargetWeightMatrix m(3, 2);
    for (int j = 0; j < 2; ++j) {
        m.set(0, j, 1 + j);
        m.set(2, j, 2 + j);
    }
    EXPECT_THAT(testsupport::errorOf([&] { m.filterAndNormalize(2, 100, 2.5, 0.1); }),
                HasSubstr("Failed to perform array partition."));
}

}  // namespace
}  // namespace plx
