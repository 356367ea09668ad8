/*
 * Checks the comma-separated plot data made from recalibration tables. Each test writes small
 * table files, has writePlotFile turn them into one output with a labelled block of rows per
 * input, and compares the whole text. The output has to be committed before it is read back.
 */
#include "algo/qcal/plotfile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr const char* kHeader =
    "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
    "AverageReportedQuality,Accuracy,Recalibration\n";

// A table file of the three recalibration tables' rows.
std::string plotfileTableText(const std::string& t1, int n1, const std::string& t2, int n2) {
    // n1 and n2 are the row counts written into the table headers and must equal the number of
    // lines in t1 and t2, each of which ends in a newline. The first two tables have no rows, and
    // RecalTable0 has one fixed row.
    return "#:PLENARIX_QCAL_TABLE.V1:5\n"
           "#:PLENARIX_QCAL_TABLE:2:0;\n#:PLENARIX_QCAL_TABLE:Arguments:x\nh\n\n"
           "#:PLENARIX_QCAL_TABLE:3:0\n#:PLENARIX_QCAL_TABLE:Quantized:x\nh\n\n"
           "#:PLENARIX_QCAL_TABLE:6:1\n#:PLENARIX_QCAL_TABLE:RecalTable0:\nh\n"
           "rg1\tM\t20\t20\t100\t1\n\n"
           "#:PLENARIX_QCAL_TABLE:6:" + std::to_string(n1) + "\n#:PLENARIX_QCAL_TABLE:RecalTable1:\nh\n" +
           t1 + "\n#:PLENARIX_QCAL_TABLE:8:" + std::to_string(n2) +
           "\n#:PLENARIX_QCAL_TABLE:RecalTable2:\nh\n" + t2 + "\n";
}

}  // namespace

TEST(PlotFileTest, RowsPerTableInMapOrder) {
    testsupport::TempDir dir;
    // One RecalTable1 row: one line per table; 10% errors against a prior of
    // 20 estimate 16, below the reported quality.
    testsupport::writeFile(dir.file("one.txt"), plotfileTableText("rg1\t20\tM\t0\t1000\t100\n", 1, "", 0));
    // The same input under two labels shows that the header is written once and that the label
    // fills the last column. Accuracy is the empirical minus the reported quality: 16 - 20 = -4.
    writePlotFile(dir.file("one.csv"), {{dir.file("one.txt"), "Before"}, {dir.file("one.txt"), "After"}});
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(dir.file("one.csv")),
              std::string(kHeader) +
                  "rg1,20,QualityScore,Base Substitution,1000,100.00,16.00,20.00,-4.00,Before\n"
                  "rg1,20,QualityScore,Base Substitution,1000,100.00,16.00,20.00,-4.00,After\n");

    // Context AC at 20 and 30 aggregate to R 22.60; an insertion at 45 stays
    // 45; cycles sort as text (-1 before -10, 10 before 9); read groups first.
    const std::string t1 = "rg2\t30\tM\t0\t100\t0\nrg1\t45\tI\t0\t100\t0\n";
    // The rows store an empirical quality of 0, yet the output shows estimates, so that column is
    // worked out anew. For AC, 100 bases at quality 20 and 100 at 30 expect 1 + 0.1 errors in 200,
    // a rate of 0.0055 or quality 22.60. At cycle -1 the substitution comes before the deletion
    // although the deletion row is listed first.
    const std::string t2 =
        "rg1\t20\tAC\tContext\tM\t0\t100\t1\n"
        "rg1\t30\tAC\tContext\tM\t0\t100\t0.1\n"
        "rg1\t20\t9\tCycle\tM\t0\t100\t1\n"
        "rg1\t20\t10\tCycle\tM\t0\t100\t1\n"
        "rg1\t20\t-10\tCycle\tM\t0\t100\t1\n"
        "rg1\t20\t-1\tCycle\tD\t0\t100\t1\n"
        "rg1\t20\t-1\tCycle\tM\t0\t100\t1\n";
    testsupport::writeFile(dir.file("many.txt"), plotfileTableText(t1, 2, t2, 7));
    writePlotFile(dir.file("many.csv"), {{dir.file("many.txt"), "QCal"}});
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(dir.file("many.csv")),
              std::string(kHeader) +
                  "rg1,AC,Context,Base Substitution,200,1.10,22.00,22.60,-0.60,QCal\n"
                  "rg1,-1,Cycle,Base Substitution,100,1.00,20.00,20.00,0.00,QCal\n"
                  "rg1,-1,Cycle,Base Deletion,100,1.00,20.00,20.00,0.00,QCal\n"
                  "rg1,-10,Cycle,Base Substitution,100,1.00,20.00,20.00,0.00,QCal\n"
                  "rg1,10,Cycle,Base Substitution,100,1.00,20.00,20.00,0.00,QCal\n"
                  "rg1,9,Cycle,Base Substitution,100,1.00,20.00,20.00,0.00,QCal\n"
                  "rg1,45,QualityScore,Base Insertion,100,0.00,45.00,45.00,0.00,QCal\n"
                  "rg2,30,QualityScore,Base Substitution,100,0.00,30.00,30.00,0.00,QCal\n");
}

TEST(PlotFileTest, FailuresThrow) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("bad.txt"), "nothing\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(writePlotFile(dir.file("out.csv"), {{dir.file("bad.txt"), "Before"}}),
                 std::invalid_argument);
    // Ends the capture and drops the text, as only the exception type matters here.
    testing::internal::GetCapturedStderr();
    // With no inputs, the directory that does not exist is the one thing that can fail.
    // std::invalid_argument is not a std::runtime_error, so the two checks tell bad input from an
    // output that cannot be written.
    EXPECT_THROW(writePlotFile(dir.file("absent/out.csv"), {}), std::runtime_error);
}

}  // namespace plx
