#include "algo/qcal/tablefile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/alignqualbase.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr double kTablefileOneError = 16777216.0;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The rows of one table (between its column header and its empty line).
std::vector<std::string> tableRows(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(in, line))
        if (line.rfind("#:PLENARIX_QCAL_TABLE:" + name + ":", 0) == 0) break;
    std::getline(in, line);  // column header
    while (std::getline(in, line) && !line.empty()) rows.push_back(line);
    return rows;
}

QCalDataUnit* slotCells(AlignQualBase& counts, size_t slot) {
    auto& cells = counts.cells[slot];
    if (!cells) cells = std::make_unique<QCalDataUnit[]>(size_t(counts.cellsPerReadGroup));
    return cells.get();
}

QCalDataUnit* block(AlignQualBase& counts, size_t slot, int e) {
    QCalDataUnit* cells = slotCells(counts, slot);
    for (int i = 0; i < e; ++i) cells += counts.eventCells[i];
    return cells;
}

void setCell(QCalDataUnit& cell, uint64_t observations, double errors) {
    cell.observations = observations;
    cell.errors = uint64_t(errors * kTablefileOneError);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string quality(uint64_t observations, double prior, double errors, int decimals) {
    return fixed(estimateEmpiricalQuality(int64_t(observations), 93, prior, errors).quality, decimals);
}

TEST(TableFile, NoCountedReadWritesDefaultArgumentsAndEmptyTables) {
    testsupport::TempDir dir;
    AlignQualBase counts;
    counts.getRGId("rg1", nullptr, "ILLUMINA");
    writeRecalTable(counts, dir.file("t.txt"), false);
    testsupport::commitOutputs();

    std::string expected =
        "#:PLENARIX_QCAL_TABLE.V1:5\n"
        "#:PLENARIX_QCAL_TABLE:2:17;\n"
        "#:PLENARIX_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n"
        "Argument\tValue\n"
        "binary_tag_name\tnull\n"
        "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
        "default_platform\tnull\n"
        "deletions_default_quality\t45\n"
        "force_platform\tnull\n"
        "indels_context_size\t3\n"
        "insertions_default_quality\t45\n"
        "low_quality_tail\t2\n"
        "maximum_cycle_value\t500\n"
        "mismatches_context_size\t2\n"
        "mismatches_default_quality\t-1\n"
        "no_standard_covs\tfalse\n"
        "quantizing_levels\t16\n"
        "recalibration_report\tnull\n"
        "run_without_dbsnp\tfalse\n"
        "solid_nocall_strategy\tTHROW_EXCEPTION\n"
        "solid_recal_mode\tSET_Q_ZERO\n"
        "\n"
        "#:PLENARIX_QCAL_TABLE:3:94\n"
        "#:PLENARIX_QCAL_TABLE:Quantized:Quality quantization map\n"
        "QualityScore\tCount\tQuantizedScore\n";
    // An empty histogram merges from the low end at no cost down to 16 bins:
    // 0..78 form one bin without count (value 93), 79..93 stay single.
    for (int q = 0; q <= 93; ++q)
        expected += std::to_string(q) + "\t0\t" + std::to_string(q <= 78 ? 93 : q) + "\n";
    expected +=
        "\n"
        "#:PLENARIX_QCAL_TABLE:6:0\n#:PLENARIX_QCAL_TABLE:RecalTable0:\n"
        "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n\n"
        "#:PLENARIX_QCAL_TABLE:6:0\n#:PLENARIX_QCAL_TABLE:RecalTable1:\n"
        "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n\n"
        "#:PLENARIX_QCAL_TABLE:8:0\n#:PLENARIX_QCAL_TABLE:RecalTable2:\n"
        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
        "Observations\tErrors\n\n";
    EXPECT_EQ(readText(dir.file("t.txt")), expected);
}

// Read groups A and B share one PU and so one slot; pb1 is a PacBio group
// keyed by its ID, without a member list.
TEST(TableFile, RowsOfEachSlotUnderEveryNameInTableOrder) {
    testsupport::TempDir dir;
    AlignQualBase counts;
    counts.getRGId("A", "pu1", "ILLUMINA");
    counts.getRGId("B", "pu1", "ILLUMINA");
    counts.getRGId("pb1", "pu2", "PACBIO");
    ASSERT_EQ(counts.cells.size(), 2u);

    const int64_t contextKeys = 17, cycleKeys = counts.cycleKeyCount();
    QCalDataUnit* m = block(counts, 0, RecalEvent::kMismatch);
    setCell(m[0], 200, 1.0);
    setCell(m[1 + 20], 100, 1.0);
    setCell(m[1 + 30], 100, 0.0);
    QCalDataUnit* context = m + 1 + 94;
    setCell(context[20 * contextKeys + 9], 100, 1.0);  // C then G
    setCell(context[20 * contextKeys + 16], 5, 0.0);   // no context: never written
    QCalDataUnit* cycle = context + contextKeys * 94;
    setCell(cycle[30 * cycleKeys + 0], 100, 0.0);          // cycle -500
    setCell(cycle[30 * cycleKeys + 501], 50, 0.0);         // cycle 1
    setCell(cycle[30 * cycleKeys + cycleKeys - 1], 3, 0.);  // missing cycle: never written
    // An insertion at BI character '-' (key 45) is quality 12.
    QCalDataUnit* ins = block(counts, 0, RecalEvent::kInsertion);
    setCell(ins[0], 10, 1.0);
    setCell(ins[1 + 45], 10, 1.0);
    // Deletions whose BD keys all lay above 93: no quality cell.
    setCell(block(counts, 0, RecalEvent::kDeletion)[0], 7, 0.0);
    QCalDataUnit* pb = block(counts, 1, RecalEvent::kMismatch);
    setCell(pb[0], 4, 0.0);
    setCell(pb[1 + 25], 4, 0.0);

    writeRecalTable(counts, dir.file("t.txt"), false);
    testsupport::commitOutputs();
    const std::string text = readText(dir.file("t.txt"));
    EXPECT_EQ(text.find("nan"), std::string::npos);

    // -10 log10((100 * 10^-2 + 100 * 10^-3) / 200) = 22.5964
    const std::string mRow = "\tM\t" + quality(200, 22.59637, 1.0, 4) + "\t22.5964\t200\t1.00";
    const std::string iRow = "\tI\t" + quality(10, 12, 1.0, 4) + "\t12.0000\t10\t1.00";
    const std::string dRow = "\tD\t" + quality(7, 93, 0.0, 4) + "\t93.0000\t7\t0.00";
    const std::vector<std::string> table0 = {"A" + mRow, "A" + iRow, "A" + dRow,
                                             "B" + mRow, "B" + iRow, "B" + dRow,
                                             "pb1\tM\t" + quality(4, 25, 0., 4) + "\t25.0000\t4\t0.00"};
    EXPECT_EQ(tableRows(text, "RecalTable0"), table0);
    EXPECT_NE(text.find("#:PLENARIX_QCAL_TABLE:6:7\n#:PLENARIX_QCAL_TABLE:RecalTable0:"),
              std::string::npos);

    std::vector<std::string> table1;
    for (const char* name : {"A", "B"}) {
        table1.push_back(std::string(name) + "\t20\tM\t" + quality(100, 20, 1.0, 2) + "\t100\t1.00");
        table1.push_back(std::string(name) + "\t30\tM\t" + quality(100, 30, 0.0, 2) + "\t100\t0.00");
        table1.push_back(std::string(name) + "\t12\tI\t" + quality(10, 12, 1.0, 2) + "\t10\t1.00");
    }
    table1.push_back("pb1\t25\tM\t" + quality(4, 25, 0., 2) + "\t4\t0.00");
    EXPECT_EQ(tableRows(text, "RecalTable1"), table1);
    EXPECT_NE(m[1 + 20].empiricalQuality, -1.0);  // stored in the quality cells

    // Context rows of every slot first, then cycle rows.
    const std::string cg = "\t20\tCG\tContext\tM\t" + quality(100, 20, 1.0, 2) + "\t100\t1.00";
    const std::string early = "\t30\t-500\tCycle\tM\t" + quality(100, 30, 0., 2) + "\t100\t0.00";
    const std::string first = "\t30\t1\tCycle\tM\t" + quality(50, 30, 0., 2) + "\t50\t0.00";
    const std::vector<std::string> table2 = {"A" + cg,    "B" + cg,    "A" + early,
                                             "A" + first, "B" + early, "B" + first};
    EXPECT_EQ(tableRows(text, "RecalTable2"), table2);
    EXPECT_NE(text.find("#:PLENARIX_QCAL_TABLE:8:6\n"), std::string::npos);

    // Every counted quality cell adds its observations to the bin of its
    // empirical quality.
    uint64_t counted = 0;
    for (const std::string& row : tableRows(text, "Quantized"))
        counted += std::stoull(row.substr(row.find('\t') + 1));
    EXPECT_EQ(counted, 100u + 100 + 10 + 4);
}

TEST(TableFile, PrintMaxErrorOnlyWhenSet) {
    testsupport::TempDir dir;
    struct Case {
        double errors;  // in one cell; negative: no slot has cells
        const char* message;
    };
    for (const Case& c : {Case{5.75, "maxError = 5, 3 bits\n"}, Case{0.5, "maxError = 0, 0 bits\n"},
                          Case{-1, "maxError = 0, 0 bits\n"}}) {
        AlignQualBase counts;
        counts.getRGId("rg1", nullptr, "ILLUMINA");
        if (c.errors >= 0) setCell(block(counts, 0, RecalEvent::kDeletion)[3], 9, c.errors);
        ::setenv("QualCal_print_max_error", "1", 1);
        testing::internal::CaptureStderr();
        writeRecalTable(counts, dir.file("t.txt"), false);
        writeRecalTable(counts, "", false);  // no path: nothing at all
        testsupport::commitOutputs();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        ::unsetenv("QualCal_print_max_error");
        testing::internal::CaptureStderr();
        writeRecalTable(counts, dir.file("t.txt"), false);
        testsupport::commitOutputs();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(TableFile, OpenFailuresNameTheFile) {
    AlignQualBase counts;
    const std::string path = "/nonexistent-plx-dir/t.txt";
    try {
        writeRecalTable(counts, path, false);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file " + path), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(writeRecalTable(counts, path, true), std::runtime_error);
}

TEST(Quantization, MergesByLeastPenalty) {
    struct Case {
        std::vector<uint64_t> histogram;
        int32_t levels, floor;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        // Worked by hand: bins q0 {n 0}, q1 {n 0}, q2 {n 10, m 6, r -0.2},
        // q3 {n 10, m 5, r -0.3}, floor 0. Round 1: q0+q1 has n = 0 and so
        // penalty 0 -> {0..1, n 0, m 0}. Round 2: {0..1}+q2: r = log10(7/11)
        // = -0.1963, penalty 10 * |-0.2 + 0.1963| = 0.037; q2+q3: r =
        // log10(12/21) = -0.2430, penalty 10 * 0.043 + 10 * 0.057 = 1.0; the
        // first wins: {0..2, n 10} with value round(1.963) = 2; q3 keeps 3.
        {{0, 0, 10, 10}, 2, 0, {2, 2, 2, 3}},
        // Up to the floor nothing costs: everything merges from the left;
        // n 12, m 5 + trunc(7 * 10^-0.3) = 8, r = log10(9/13): value 2.
        {{5, 0, 0, 7}, 1, 6, {2, 2, 2, 2}},
        // As many levels as qualities: each keeps its own value.
        {{1, 2, 3, 4}, 4, 0, {0, 1, 2, 3}},
        {{1, 2, 3, 4}, 9, 0, {0, 1, 2, 3}},
        // A merged bin without observations takes the highest quality.
        {{0, 0, 0, 9}, 3, 0, {3, 3, 2, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quantizeQualities(c.histogram, c.levels, c.floor, int32_t(c.histogram.size()) - 1),
                  c.expected)
            << "levels " << c.levels;
    EXPECT_THROW(quantizeQualities({1, 2, 3, 4}, 0, 0, 3), std::invalid_argument);
    EXPECT_THROW(quantizeQualities({1, 2, 3, 4}, -5, 0, 3), std::invalid_argument);
}

}  // namespace

}  // namespace plx
