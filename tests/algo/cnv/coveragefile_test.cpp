#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plx
