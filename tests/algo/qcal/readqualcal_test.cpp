/*
 * These tests check how ReadQualCal reads a calibration table from text, which bad tables it
 * rejects and with what message, and what it then does to the qualities of a read. Table rows are
 * collected in a TableText, rendered to a file in a temporary directory and loaded with init. Read
 * groups are then looked up for their indexes, delayed_init turns the loaded rows into lookup
 * arrays, and recalibrateRead rewrites quality arrays in place; the apply tests follow that order.
 * Most expected values are worked out by hand or with the library's estimator, while the last test
 * compares against a separate Python program. A smaller group of cases covers the static
 * quantization levels on their own.
 */
#include "algo/qcal/readqualcal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// The text of a table file: the declared tables of five, each with its rows.
struct TableText {
    // Each string is one row with its tabs but no line break, which text() adds.
    std::vector<std::string> arguments, quantized, t0, t1, t2;
    // Goes into the version line and also limits what is written: rows put in a table past this
    // number do not reach the file.
    int declared = 5;
    bool finalEmptyLine = true;
    // Replaces the name of a table (by position) in its name line.
    std::vector<std::string> names{kQualCalTableNames.begin(), kQualCalTableNames.end()};

    std::string text() const {
        // Indexed by table position together with rows below, so both must keep the order of
        // kQualCalTableNames.
        static constexpr int kColumns[] = {2, 3, 6, 6, 8};
        const std::vector<std::string>* rows[] = {&arguments, &quantized, &t0, &t1, &t2};
        std::string out = "#:PLENARIX_QCAL_TABLE.V1:" + std::to_string(declared) + "\n";
        // The second bound keeps the index inside the five-entry arrays when declared is set above
        // 5.
        for (int i = 0; i < declared && i < 5; ++i) {
            // The row count is taken from the vector, so it agrees with the rows written; a test
            // that wants a false count has to edit the finished text. Only the first table's size
            // line ends in a semicolon.
            out += "#:PLENARIX_QCAL_TABLE:" + std::to_string(kColumns[i]) + ":" +
                   std::to_string(rows[i]->size()) + (i == 0 ? ";\n" : "\n");
            out += "#:PLENARIX_QCAL_TABLE:" + names[size_t(i)] + ":\n";
            out += "header\n";
            for (const std::string& row : *rows[i]) out += row + "\n";
            // An empty line closes each table. finalEmptyLine can only drop the one after the last
            // declared table.
            if (i + 1 < declared || finalEmptyLine) out += "\n";
        }
        return out;
    }
};

// The exception carries just the path, so the reason for a failure has to be taken from standard
// error, kept here in messages.
struct LoadResult {
    bool loaded;
    std::string messages;
};

// Loads text through a real file, replacing the table.txt of an earlier call in the same
// directory. The path is set before init, which reads from it. Only std::invalid_argument counts
// as a failed load; another exception leaves the helper and fails the test.
LoadResult load(ReadQualCal& table, const std::string& text, const testsupport::TempDir& dir) {
    testsupport::writeFile(dir.file("table.txt"), text);
    table.path = dir.file("table.txt");
    testing::internal::CaptureStderr();
    bool loaded = true;
    try {
        table.init(true);
    } catch (const std::invalid_argument& e) {
        loaded = false;
        EXPECT_EQ(std::string(e.what()), "Error: QualCal failed to load table file " + table.path);
    }
    // Ends the capture begun above, on both the success and the failure path, so that the next
    // call can start its own.
    return {loaded, testing::internal::GetCapturedStderr()};
}

// A read of the given bases, every quality qual, in group.
std::unique_ptr<testsupport::TextRead> makeRead(const std::string& bases, uint8_t qual,
                                                ReadGroupInfo* group, uint16_t flag = 0) {
    // The read starts at position 100 and aligns without gaps, for example 6M for six bases. It
    // keeps the group pointer it is given, so the group must outlive the read.
    auto read = std::make_unique<testsupport::TextRead>(
        100, std::to_string(bases.size()) + "M", bases, qual);
    read->readGroup = group;
    read->flag = flag;
    return read;
}

}  // namespace

// Each case is loaded into a fresh ReadQualCal, so nothing carries over from one to the next. A
// case can load and still print an error, which is why loads and message are checked separately.
TEST(ReadQualCalLoadTest, FormatCasesLoadOrFailWithTheirMessage) {
    struct Case {
        const char* what;
        TableText table;
        bool loads;
        std::string message;  // part of standard error
    };
    // There is no Arguments row, so the default mismatch context size of 2 applies and the three
    // letters of ACG are one too many.
    TableText contextTooLong;
    contextTooLong.t0 = {"rg\tM\t0\t30\t10\t0"};
    contextTooLong.t2 = {"rg\t30\tACG\tContext\tM\t30\t10\t0"};
    // Index 2 is the third table; the expected message also counts from zero and calls it the
    // 2-th.
    TableText swapped;
    swapped.names[2] = "RecalTable1";
    TableText noFinalLine;
    noFinalLine.finalEmptyLine = false;
    // Stops after RecalTable0. The two tables that are not declared may be absent, and the load
    // still succeeds.
    TableText three;
    three.declared = 3;
    three.t0 = {"rg\tM\t0\t30\t10\t0"};
    // Fills all 94 rows, 0 to 93, then turns the last into level 94, one past the end. That row is
    // reported, but it does not fail the load.
    TableText quantizedOver;
    for (int q = 0; q < 94; ++q) quantizedOver.quantized.push_back(std::to_string(q) + "\t0\t" + std::to_string(q));
    quantizedOver.quantized.back() = "94\t0\t94";
    TableText zero;
    zero.declared = 0;
    // 16 and, in the next table, 0 are the nearest values outside the accepted range of 1 to 15.
    TableText wideContext;
    wideContext.arguments = {"mismatches_context_size\t16"};
    TableText noContext;
    noContext.arguments = {"indels_context_size\t0"};
    TableText columns;
    columns.t2 = {};
    TableText badEvent;
    badEvent.t0 = {"rg\tX\t0\t30\t10\t0"};
    TableText shortRow;
    shortRow.t1 = {"rg\t30\tM\t30\t10"};
    const Case cases[] = {
        {"0 tables", zero, true, ""},
        {"context ACG for size 2", contextTooLong, false,
         "Error: length of context ACG does not meet the requirement in this line: "
         "rg\t30\tACG\tContext\tM\t30\t10\t0\n"},
        {"swapped tables", swapped, false,
         "Error: expecting 2-th table RecalTable0 but got RecalTable1\n"},
        {"no empty line after the last table", noFinalLine, false,
         "Error: failed to read table file "},
        {"3 tables declared", three, true, ""},
        {"quantized row 94 of 94", quantizedOver, true,
         "Error: the quantization level 94 exceeds the maximum 94 in this line: 94\t0\t94\n"},
        {"context size 16", wideContext, false, "mismatches_context_size 16 must lie in 1..15"},
        {"context size 0", noContext, false, "indels_context_size 0 must lie in 1..15"},
        {"invalid event", badEvent, false, "Error: invalid operation X\n"},
        {"five fields in RecalTable1", shortRow, false,
         "Error: there should be 6 tokens in this line: rg\t30\tM\t30\t10\n"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadQualCal table("", false);
        const LoadResult r = load(table, c.table.text(), dir);
        EXPECT_EQ(r.loaded, c.loads);
        // An empty expected message is found in every string, so cases with "" check only whether
        // the table loads.
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
    // A wrong column count names the table.
    std::string text = TableText().text();
    // All tables are empty here, so RecalTable0 and RecalTable1 both contain ":6:0"; find returns
    // the first, which is RecalTable0, the table named in the message.
    text.replace(text.find(":6:0"), 4, ":5:0");
    ReadQualCal table("", false);
    const LoadResult r = load(table, text, dir);
    EXPECT_FALSE(r.loaded);
    // Compares the whole output, so a second message after the first would fail the test.
    EXPECT_EQ(r.messages, "Error: there should be 6 columns but got 5 in this table: RecalTable0\n");

    ReadQualCal missing(dir.file("absent.txt"), false);
    testing::internal::CaptureStderr();
    EXPECT_THROW(missing.init(true), std::invalid_argument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("absent.txt"), std::string::npos);
}

// Values no table can hold fail the load before anything is sized by them,
// naming the file, line and column.
TEST(ReadQualCalLoadTest, ImpossibleValuesFailNamingLineAndColumn) {
    // Arguments and the three RecalTables take real rows, while quantizedRows changes only the
    // number declared for Quantized and adds no rows.
    struct Case {
        const char* what;
        std::vector<std::string> arguments, t0, t1, t2;
        std::string message;  // after "Error: table file <path>"
        std::string quantizedRows = "0";
    };
    // With no Arguments or Quantized rows the first RecalTable0 row is line
    // 13; after one RecalTable0 row the first RecalTable1 row is line 18,
    // and without RecalTable1 rows the first RecalTable2 row line 22.
    const std::string row0 = "rg\tM\t0\t30\t10\t0";
    // The values sit on or beyond a limit: 4611686018427387903 is 2^62 - 1, the highest
    // observation count. In the last case rows at qualities 30 and 40 span 11 keys, and context
    // size 15 means 4^15 = 1073741824 contexts for each, so even one byte per pair would exceed
    // the 4294967296 byte limit.
    const Case cases[] = {
        {"cycle limit of 10^9", {"maximum_cycle_value\t1000000000"}, {}, {}, {},
         ", line 5, column Value: 1000000000 must be a whole number in 1..1000000\n"},
        {"cycle limit 0", {"maximum_cycle_value\t0"}, {}, {}, {},
         ", line 5, column Value: 0 must be a whole number in 1..1000000\n"},
        {"2*10^9 quantized rows", {}, {}, {}, {},
         " declares 2000000000 rows of Quantized, more than the 256 qualities a quality byte "
         "has\n",
         "2000000000"},
        {"errors 1e300", {}, {"rg\tM\t0\t30\t10\t1e300"}, {}, {},
         ", line 13, column Errors: 1e300 must be a number in 0..10 (at most the Observations)\n"},
        {"errors inf", {}, {row0}, {"rg\t30\tM\t0\t10\tinf"}, {},
         ", line 18, column Errors: inf must be a number in 0..10 (at most the Observations)\n"},
        {"errors above observations", {}, {row0}, {"rg\t30\tM\t0\t10\t10.5"}, {},
         ", line 18, column Errors: 10.5 must be a number in 0..10"},
        {"negative errors", {}, {row0}, {}, {"rg\t30\tAC\tContext\tM\t0\t10\t-1"},
         ", line 22, column Errors: -1 must be a number in 0..10 (at most the Observations)\n"},
        {"negative observations", {}, {row0}, {}, {"rg\t30\t7\tCycle\tM\t0\t-5\t0"},
         ", line 22, column Observations: -5 must be a whole number in 0..4611686018427387903\n"},
        {"observations 2^64", {}, {"rg\tM\t0\t30\t18446744073709551616\t0"}, {}, {},
         ", line 13, column Observations: 18446744073709551616 must be a whole number in "
         "0..4611686018427387903\n"},
        {"NaN quality", {}, {"rg\tM\t0\tnan\t10\t0"}, {}, {},
         ", line 13, column EstimatedQReported: nan must be a number in -33..93\n"},
        {"infinite quality", {}, {"rg\tI\t0\t-inf\t10\t0"}, {}, {},
         ", line 13, column EstimatedQReported: -inf must be a number in -33..93\n"},
        {"quality 1e300", {}, {"rg\tD\t0\t1e300\t10\t0"}, {}, {},
         ", line 13, column EstimatedQReported: 1e300 must be a number in -33..93\n"},
        {"quality score no number", {}, {row0}, {"rg\t3x\tM\t0\t10\t0"}, {},
         ", line 18, column QualityScore: 3x must be a whole number in -2147483648..2147483647\n"},
        {"cycle no number", {}, {row0}, {}, {"rg\t30\t1e3\tCycle\tM\t0\t10\t0"},
         ", line 22, column CovariateValue: 1e3 must be a whole number in "
         "-2147483647..2147483647\n"},
        {"context 15 over a quality range",
         {"mismatches_context_size\t15"}, {row0}, {"rg\t30\tM\t0\t10\t0", "rg\t40\tM\t0\t10\t0"},
         {},
         " needs more than 4294967296 bytes of lookup arrays, reached at read group rg, event M: "
         "25769803801 bytes for quality keys 30..40, context size 15 and cycles"},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableText t;
        t.arguments = c.arguments;
        t.t0 = c.t0;
        t.t1 = c.t1;
        t.t2 = c.t2;
        std::string text = t.text();
        // Only Quantized has three columns, so this finds its size line. The default "0" leaves
        // the text as it was.
        text.replace(text.find(":3:0\n"), 5, ":3:" + c.quantizedRows + "\n");
        ReadQualCal table("", false);
        const LoadResult r = load(table, text, dir);
        EXPECT_FALSE(r.loaded);
        EXPECT_NE(r.messages.find("Error: table file " + table.path + c.message), std::string::npos)
            << r.messages;
        // A rejected table must not leave lookup arrays behind.
        EXPECT_TRUE(table.lookup.empty());
    }
    // The limits themselves load.
    TableText edge;
    // The rows below sit exactly on the limits: qualities 93 and -33, errors equal to observations
    // (10 of 10), 2^62 - 1 observations, and a cycle of -1000000 under a maximum of 1000000.
    edge.arguments = {"maximum_cycle_value\t1000000"};
    edge.t0 = {"rg\tM\t0\t93\t10\t10", "rg\tI\t0\t-33\t4611686018427387903\t1099511627775"};
    edge.t2 = {"rg\t30\t-1000000\tCycle\tM\t0\t10\t10"};
    ReadQualCal table("", false);
    const LoadResult r = load(table, edge.text(), dir);
    EXPECT_TRUE(r.loaded) << r.messages;
    // Errors are stored as fixed point with 24 fraction bits. 1099511627775 is 2^40 - 1, the
    // largest whole number that still fits in 64 bits after the shift.
    EXPECT_EQ(table.recalTable0["rg"][RecalEvent::kInsertion].errors,
              uint64_t(1099511627775) << 24);
    EXPECT_EQ(table.cycleMin, -1000000);
}

TEST(ReadQualCalLoadTest, SkippedRowsAndRawMode) {
    TableText t;
    t.t0 = {"rg\tM\t0\t30\t10\t0", "rg\tI\t0\t45\t10\t0"};
    // Insertion qualities are stored 33 higher: 60 becomes key 93, the last one allowed, and 61
    // would become 94, so its row is skipped with a warning.
    t.t1 = {"rg\t61\tI\t0\t10\t0", "rg\t60\tI\t0\t10\t0", "rg\t20\tM\t0\t10\t0.5"};
    // With no maximum_cycle_value row the default limit applies, and -501 lies outside it. The row
    // is dropped, yet its quality 10 still counts towards the quality range.
    t.t2 = {"rg\t10\t-501\tCycle\tM\t0\t10\t0", "rg\t25\t7\tCycle\tM\t0\t10\t0",
            "rg\t25\t-3\tCycle\tM\t0\t10\t0"};
    testsupport::TempDir dir;
    ReadQualCal raw("", true);
    const LoadResult r = load(raw, t.text(), dir);
    ASSERT_TRUE(r.loaded);
    EXPECT_NE(r.messages.find("Warning: skip this large score 61 in this line: rg\t61\tI\t0\t10\t0\n"),
              std::string::npos);
    EXPECT_NE(r.messages.find("Warning: skip this large cycle -501 in this line: "),
              std::string::npos);
    // 60 for an insertion is key 93; the large cycle's quality still widens.
    EXPECT_EQ(raw.recalTable1["rg"][RecalEvent::kInsertion].count(93), 1u);
    EXPECT_EQ(raw.recalTable1["rg"][RecalEvent::kInsertion].size(), 1u);
    const auto& ranges = raw.qualityRanges["rg"];
    EXPECT_EQ(ranges[RecalEvent::kMismatch].qMin, 10);
    EXPECT_EQ(ranges[RecalEvent::kMismatch].qMax, 25);
    // The range runs from -3 to 7, from the two rows kept; the skipped -501 has no part in it.
    EXPECT_EQ(raw.cycleMin, -3);
    EXPECT_EQ(raw.cycleMax, 7);
    // Half an error in fixed point with 24 fraction bits is 2^24 / 2 = 2^23.
    EXPECT_EQ(raw.recalTable1["rg"][RecalEvent::kMismatch][20].errors, uint64_t(1) << 23);
    // Raw tables are never numbered or prepared.
    EXPECT_EQ(raw.getReadGroupIndex("rg", nullptr), -1);
    EXPECT_TRUE(raw.lookup.empty());
    // Has no effect on a raw table: the loaded rows stay, whereas preparing an ordinary table
    // empties recalTable0.
    raw.delayed_init(nullptr);
    EXPECT_EQ(raw.recalTable0.size(), 1u);
}

TEST(ReadQualCalLoadTest, LineLengthLimitAndBGZF) {
    testsupport::TempDir dir;
    const auto lineResult = [&](size_t chars) {
        // A second line follows, so the tested line ends at a line break and not at the end of the
        // file.
        testsupport::writeFile(dir.file("line.txt"), std::string(chars, 'x') + "\nnext\n");
        auto in = openIOHandle(dir.file("line.txt").c_str(), "r");
        char buf[4096];
        const bool read = readTableLine(in.get(), buf);
        return read && std::string(buf) == std::string(chars, 'x');
    };
    // 4093 characters is the longest line accepted. One more throws, although 4094 characters, a
    // line break and a terminating zero would just fill the 4096 bytes.
    EXPECT_TRUE(lineResult(4093));
    EXPECT_THROW(lineResult(4094), std::runtime_error);

    TableText t;
    t.t0 = {"rg\tM\t0\t30\t10\t0"};
    const std::string text = t.text();
    {
        // The .gz name is what selects compressed output. The handle is closed before the table is
        // loaded, so that the file is complete.
        auto out = openIOHandle(dir.file("table.txt.gz").c_str(), "w");
        ASSERT_TRUE(out);
        ASSERT_EQ(out->write(text.data(), text.size()), ssize_t(text.size()));
        ASSERT_EQ(out->close(), 0);
    }
    // Checks for the gzip magic bytes, since otherwise a plain text file would pass this test
    // without any decompression.
    ASSERT_EQ(testsupport::readFile(dir.file("table.txt.gz")).substr(0, 2), "\x1f\x8b");
    ReadQualCal table(dir.file("table.txt.gz"), false);
    table.init(true);
    EXPECT_EQ(table.getReadGroupIndex("rg", nullptr), 0);
}

TEST(QuantizationTableTest, StaticLevels) {
    struct Case {
        std::vector<int32_t> levels;
        bool roundingDown;
        // {quality, quantized value}
        std::vector<std::pair<int, int>> expected;
    };
    // The expected values fit the nearest level by error probability, not by quality. With levels
    // 10 and 20, quality 13 has probability 0.0501, which is 0.0401 from 0.01 but 0.0499 from 0.1,
    // so it becomes 20; quality 12, at 0.0631, goes to 10. Rounding down takes the level at or
    // below instead, so 19 becomes 10. Levels may come unsorted, and qualities below 6 stay as
    // they are.
    const Case cases[] = {
        {{20}, false, {{0, 0}, {5, 5}, {6, 20}, {40, 20}, {93, 20}}},
        {{30, 10}, false, {{5, 5}, {6, 6}, {7, 6}, {8, 10}, {10, 10}, {20, 30}, {93, 30}}},
        {{10, 20, 30},
         false,
         {{6, 6}, {7, 6}, {8, 10}, {9, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {30, 30}, {93, 30}}},
        {{10, 20, 30}, true, {{6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {93, 30}}},
    };
    for (const Case& c : cases) {
        QuantizationTable map;
        // The identity must be set first, because qualities below 6 keep whatever value the table
        // already holds.
        map.setIdentity(94);
        map.applyStaticLevels(c.levels, c.roundingDown);
        for (const auto& [q, v] : c.expected)
            EXPECT_EQ(map.quantized[size_t(q)], v) << "quality " << q << " levels " << c.levels.size();
    }
    QuantizationTable map;
    map.setIdentity(94);
    try {
        // One level too high rejects the whole list, even though 10 is valid, and the message must
        // name the offending number.
        map.applyStaticLevels({10, 254}, false);
        FAIL() << "level 254 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("254"), std::string::npos) << e.what();
    }
    EXPECT_THROW(map.applyStaticLevels({300}, false), std::invalid_argument);
    // An empty list changes nothing. Entry 40 still being 40 also shows that the two rejected
    // lists left it alone.
    map.applyStaticLevels({}, false);
    EXPECT_EQ(map.quantized[40], 40);
}

namespace {

// A prepared table of one ILLUMINA read group "rg" (and "other" without
// a known platform) from table rows.
struct Prepared {
    // adjust changes the loaded table before preparation.
    explicit Prepared(const TableText& t, double prior = -1.0, int threads = 0,
                      const std::function<void(ReadQualCal&)>& adjust = {})
        : table("", false) {
        // A prior of -1 leaves the table's own reported quality in use; a positive one takes its
        // place for mismatches.
        table.setPrior(prior);
        if (!load(table, t.text(), dir).loaded) ADD_FAILURE() << "table did not load";
        // This has to run between loading and preparation, because preparation empties the loaded
        // maps.
        if (adjust) adjust(table);
        rg.id = "rg";
        other.id = "other";
        table.getReadGroupIndex("rg", nullptr);
        // The lower-case platform name must be accepted just like ILLUMINA, as the tests expect
        // reads with this binding to be recalibrated.
        binding.groupIndex = table.getReadGroupIndex("rg", "illumina");
        otherBinding.groupIndex = table.getReadGroupIndex("other", nullptr);
        EXPECT_EQ(table.getReadGroupIndex("other", "SEQUENCER9"), -1);
        if (threads > 0) {
            // The pool must stay up until delayed_init returns; afterwards it can be shut down,
            // since the prepared table no longer needs it.
            thread_coop pool;
            for (int i = 0; i < threads; ++i) pool.addThread([] {});
            table.delayed_init(&pool);
            pool.shutdown();
        } else {
            table.delayed_init(nullptr);
        }
    }
    testsupport::TempDir dir;
    ReadQualCal table;
    ReadGroupInfo rg, other;
    QualCalBinding binding, otherBinding;
};

uint8_t estimated(uint64_t observations, double errors, double prior) {
    // Uses the library's own estimator, so tests built on it check which rows are combined and in
    // what order, not the arithmetic of the estimate.
    return uint8_t(estimateEmpiricalQuality(int64_t(observations), 93, prior, errors).quality);
}

}  // namespace

TEST(ReadQualCalApplyTest, ReadGroupQualityAndPriorLevels) {
    TableText t;
    // With zero observations the estimate equals the prior, so each group's quality can be read
    // straight from the row: 20.
    t.t0 = {"rg\tM\t0\t20\t0\t0", "rg\tI\t0\t20\t0\t0", "other\tM\t0\t20\t0\t0"};
    // Quality 25 only in RecalTable1; 35 with a context row.
    t.t1 = {"rg\t25\tM\t0\t100000\t100", "rg\t35\tM\t0\t100\t0"};
    t.t2 = {"rg\t35\tAC\tContext\tM\t0\t1000\t100"};
    for (double prior : {-1.0, 30.0}) {
        SCOPED_TRACE(prior);
        Prepared p(t, prior);
        const uint8_t G = prior > 0 ? 30 : 20;
        // Estimates are chained. The group quality G is the prior for a quality row, and that
        // row's estimate is in turn the prior for its context row, as with Gq35 and AC below.
        const uint8_t Gq25 = estimated(100000, 100, G);
        const uint8_t Gq35 = estimated(100, 0, G);
        const uint8_t AC = estimated(1000, 100, Gq35);
        auto read = makeRead("ACACAC", 0, &p.rg);
        // A context is the previous base and the current one, so in ACACAC position 3 is AC at
        // quality 35 and finds the context row. Positions 1 and 5 are also AC, but at quality 25,
        // which has no such row.
        read->qualData = {5, 25, 40, 35, 35, 25};
        // Insertion qualities are characters offset by 33, while qualData holds plain numbers. The
        // deletion array may be null and is then left out.
        std::vector<char> ins(6, char(20 + 33));
        ASSERT_EQ(p.table.recalibrateRead(*read, read->qualData.data(), ins.data(), nullptr, p.binding), 1);
        // 5 below min_qual; 40 outside [25, 35]; position 4 (CA) has no context row.
        EXPECT_EQ(read->qualData, (std::vector<uint8_t>{5, Gq25, G, AC, Gq35, Gq25}));
        // Insertions keep the table's own prior 20, however the prior option is set.
        EXPECT_EQ(ins, std::vector<char>(6, char(20 + 33)));

        // A platform the table does not know: unchanged.
        auto unknown = makeRead("ACGT", 30, &p.other);
        EXPECT_EQ(p.table.recalibrateRead(*unknown, unknown->qualData.data(), nullptr, nullptr,
                                          p.otherBinding),
                  0);
        EXPECT_EQ(unknown->qualData, std::vector<uint8_t>(4, 30));
        // A default binding, with no group assigned, must also leave the read alone and return 0.
        EXPECT_EQ(p.table.recalibrateRead(*unknown, unknown->qualData.data(), nullptr, nullptr, {}), 0);
    }
}

TEST(ReadQualCalApplyTest, EstimateZeroMapsThroughIndexOneAndCycleLimitThrows) {
    TableText t;
    t.arguments = {"maximum_cycle_value\t100"};
    // More errors than observations leave the prior 0 as the estimate; no
    // file may hold them, so they are set on the loaded table.
    t.t0 = {"rg\tM\t0\t0\t0\t0"};
    t.t1 = {"rg\t30\tM\t0\t10\t0"};
    Prepared p(t, -1.0, 0, [](ReadQualCal& table) {
        // Five errors in fixed point, against zero observations.
        table.recalTable0["rg"][RecalEvent::kMismatch].errors = uint64_t(5) << 24;
    });
    // Quality 40 lies outside the only quality in the table, 30, so the group estimate alone
    // decides the result.
    auto read = makeRead("ACGTACGTAC", 40, &p.rg);
    p.table.recalibrateRead(*read, read->qualData.data(), nullptr, nullptr, p.binding);
    // The estimate is 0, but the quality written is 1.
    EXPECT_EQ(read->qualData, std::vector<uint8_t>(10, 1));

    // 120 bases give cycles beyond the maximum of 100 set above; the call must throw rather than
    // look them up.
    auto longRead = makeRead(std::string(120, 'A'), 30, &p.rg);
    EXPECT_THROW(p.table.recalibrateRead(*longRead, longRead->qualData.data(), nullptr, nullptr,
                                         p.binding),
                 std::invalid_argument);
}

// Without Cycle rows the range is empty and every cycle key is the missing
// key 1; the arrays must hold it. Context NA (no base) is the key 4^K.
TEST(ReadQualCalApplyTest, TableWithoutCycleRows) {
    TableText t;
    t.t0 = {"rg\tM\t0\t20\t0\t0"};
    t.t2 = {"rg\t30\tGT\tContext\tM\t0\t1000\t1", "rg\t30\tNA\tContext\tM\t0\t1000\t300",
            "rg\t31\tGT\tContext\tM\t0\t1000\t1"};
    // Preparation in the calling thread and on a pool must both cope with the empty cycle range.
    for (int threads : {0, 2}) {
        Prepared p(t, -1.0, threads);
        // The largest int is the starting value of the minimum, still there because no cycle row
        // lowered it.
        EXPECT_EQ(p.table.cycleMin, 2147483647);
        const uint8_t GT = estimated(1000, 1, 20);
        const uint8_t noContext = estimated(1000, 300, 20);
        // If the two estimates were equal, the check below could not tell a missing context from
        // GT.
        ASSERT_NE(GT, noContext);
        // The first base has no base before it, so it uses the NA row. There are no RecalTable1
        // rows, so the group quality 20 is the prior of each context estimate.
        auto read = makeRead("GTGT", 30, &p.rg);
        read->qualData = {30, 30, 31, 30};
        ASSERT_EQ(p.table.recalibrateRead(*read, read->qualData.data(), nullptr, nullptr, p.binding), 1);
        // Position 2 (TG) has no row of its own.
        EXPECT_EQ(read->qualData, (std::vector<uint8_t>{noContext, GT, 20, GT}));
        // Preparation clears the loaded maps, so anything needed from them must be read or changed
        // before delayed_init.
        EXPECT_TRUE(p.table.recalTable0.empty());
        EXPECT_TRUE(p.table.contextTable.empty());
    }
}

// Static levels take effect at preparation; a level above 253 stops it.
TEST(ReadQualCalApplyTest, StaticLevelsAtPreparation) {
    TableText t;
    t.t0 = {"rg\tM\t0\t27\t0\t0"};
    testsupport::TempDir dir;
    ReadQualCal levels("", false);
    levels.setQuantizationLevels({10, 20, 30});
    levels.setRoundingDown(true);
    ASSERT_TRUE(load(levels, t.text(), dir).loaded);
    levels.getReadGroupIndex("rg", "ILLUMINA");
    levels.delayed_init(nullptr);
    ReadGroupInfo rg;
    auto read = makeRead("ACGT", 40, &rg);
    levels.recalibrateRead(*read, read->qualData.data(), nullptr, nullptr, {0, 0});
    // The group estimate is 27, and rounding down gives 20. The nearest level would have been 30,
    // so this also shows that setRoundingDown took effect.
    EXPECT_EQ(read->qualData, std::vector<uint8_t>(4, 20));

    ReadQualCal bad("", false);
    bad.setQuantizationLevels({10, 400});
    // Loading does not check the levels; a bad one is only noticed by delayed_init.
    ASSERT_TRUE(load(bad, t.text(), dir).loaded);
    EXPECT_THROW(bad.delayed_init(nullptr), std::invalid_argument);
    testing::internal::CaptureStderr();
    bad.setQuantizationLevels({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: the static quantization level is 0!\n");
    // An empty list brings a warning but still switches static levels on.
    EXPECT_TRUE(bad.useStaticLevels);
}

// Reads of three read groups recalibrated through a table of several
// qualities, contexts and cycles, against apply.py, an independent
// application of the same formula with pysam.
TEST(ReadQualCalApplyTest, QualitiesEqualAnIndependentApplication) {
    const std::string python = testsupport::pysamPython();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with pysam is missing");
    // A fixed seed makes each run build the same table and reads. The arithmetic wraps at 32 bits,
    // and the shift discards the low bits, which repeat quickly in this kind of generator.
    uint32_t state = 77;
    const auto next = [&](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    const auto letters = [&](int k) {
        std::string s;
        for (int i = 0; i < k; ++i) s += "ACGT"[next(4)];
        // About one context in twelve gets an N, which makes it a "no context" row.
        if (next(12) == 0) s[0] = 'N';
        return s;
    };
    const int indelQuals[] = {40, 42, 45};
    // Every next() is a statement of its own: the operands of + have no
    // evaluation order, and the table must not depend on the compiler.
    TableText t;
    t.arguments = {"maximum_cycle_value\t60", "mismatches_context_size\t2",
                   "indels_context_size\t3"};
    for (const std::string rg : {"rgA", "rgB", "rgC"}) {
        for (const char* e : {"M", "I", "D"}) {
            // Leaves rgB with no deletion rows, although its reads still pass deletion qualities.
            if (rg == "rgB" && *e == 'D') continue;  // no deletion arrays
            const bool m = *e == 'M';
            const auto unit = [&]() {
                const uint32_t obs = 200 + next(100000);
                // Errors stay below about a twentieth of the observations plus one, so the
                // loader's limit of errors at most equal to observations holds: 200 observations
                // give at most 10.99.
                const uint32_t whole = next(obs / 20 + 1);
                const uint32_t fraction = 10 + next(90);
                return std::to_string(obs) + "\t" + std::to_string(whole) + "." +
                       std::to_string(fraction);
            };
            const int reported = m ? 22 + int(next(10)) : 45;
            const std::string unit0 = unit();
            t.t0.push_back(rg + "\t" + e + "\t0\t" + std::to_string(reported) + "\t" + unit0);
            std::vector<int> qualities;
            if (m) {
                // Keeps about two thirds of the qualities, so the range has gaps that the lookup
                // must handle.
                for (int q = 8; q <= 40; ++q)
                    if (next(3) > 0) qualities.push_back(q);
            } else {
                // Half the time 45 is left out, so reads with that quality then fall outside the
                // group's range.
                qualities.assign(std::begin(indelQuals), std::end(indelQuals) - (next(2) ? 1 : 0));
            }
            for (int q : qualities) {
                const std::string qs = std::to_string(q);
                // About a quarter of the qualities get no row of their own here, though they may
                // still have context or cycle rows.
                if (next(4) > 0) t.t1.push_back(rg + "\t" + qs + "\t" + e + "\t0\t" + unit());
                for (int c = 0, n = int(next(6)); c < n; ++c) {
                    const std::string context = letters(m ? 2 : 3);
                    const std::string counts = unit();
                    t.t2.push_back(rg + "\t" + qs + "\t" + context + "\tContext\t" + e + "\t0\t" +
                                   counts);
                }
                for (int c = 0, n = int(next(8)); c < n; ++c) {
                    // Cycles run from -65 to 64, past the limit of 60 on both sides, so some rows
                    // are there to be skipped by the loader.
                    const int cycle = int(next(130)) - 65;
                    const std::string counts = unit();
                    t.t2.push_back(rg + "\t" + qs + "\t" + std::to_string(cycle) + "\tCycle\t" + e +
                                   "\t0\t" + counts);
                }
            }
        }
    }
    // Repeated Context and Cycle rows replace each other: keep the last of each.
    {
        std::vector<std::string> unique;
        std::map<std::string, size_t> at;
        for (const std::string& row : t.t2) {
            const std::string key = row.substr(0, row.find("\t0\t"));
            const auto it = at.find(key);
            if (it == at.end()) {
                at[key] = unique.size();
                unique.push_back(row);
            } else {
                // The later row takes over the place of the earlier one, so the order of the list
                // does not change.
                unique[it->second] = row;
            }
        }
        t.t2 = unique;
    }
    // Several values holding an N at one quality all mean "no context": the
    // one whose letters sort last decides. Keep that case in the table.
    {
        std::map<std::string, int> noContext;
        for (const std::string& row : t.t2) {
            const size_t letters = row.find('\t', row.find('\t') + 1) + 1;
            const size_t end = row.find('\t', letters);
            // The key is the row with its context letters cut out, leaving group, quality and
            // event; a count above 1 means several N contexts compete for the same entry.
            if (row.find("\tContext\t") != std::string::npos &&
                row.substr(letters, end - letters).find('N') != std::string::npos)
                ++noContext[row.substr(0, letters) + row.substr(end, row.find("\t0\t", end) - end)];
        }
        int shared = 0;
        for (const auto& [key, n] : noContext) shared += n > 1;
        // Changing the seed or any draw above can lose this case; the test then stops here instead
        // of silently covering less.
        ASSERT_GT(shared, 0);
    }

    testsupport::TempDir dir;
    ReadQualCal table("", false);
    const LoadResult loaded = load(table, t.text(), dir);
    ASSERT_TRUE(loaded.loaded) << loaded.messages;
    // ZEPHYR is a platform the table should not know, and rgD has a known platform but no rows.
    // The same names go into the SAM header, so that apply.py works from the same groups.
    const char* platforms[] = {"ILLUMINA", "Illumina HiSeq", "ZEPHYR", "ILLUMINA"};
    const char* names[] = {"rgA", "rgB", "rgC", "rgD"};
    ReadGroupInfo groups[4];
    QualCalBinding bindings[4];
    std::string sam = "@SQ\tSN:chr1\tLN:10000\n";
    for (int g = 0; g < 4; ++g) {
        groups[g].id = names[g];
        table.getReadGroupIndex(names[g], nullptr);
        bindings[g].groupIndex = table.getReadGroupIndex(names[g], platforms[g]);
        sam += std::string("@RG\tID:") + names[g] + "\tPL:" + platforms[g] + "\n";
    }
    thread_coop pool;
    pool.addThread([] {});
    table.delayed_init(&pool);
    pool.shutdown();

    // SAM flag bits: 0x1 paired, 0x10 reverse strand, 0x40 first and 0x80 second read of the pair.
    const uint16_t flags[] = {0, 0x10, 0x1 | 0x40, 0x1 | 0x80, 0x1 | 0x80 | 0x10};
    std::string ours;
    for (int k = 0; k < 120; ++k) {
        const int g = int(next(4));
        std::string bases;
        // Lengths run from 20 to 60, so no read goes past the table's maximum cycle of 60, which
        // would throw.
        for (uint32_t i = 0, n = 20 + next(41); i < n; ++i) bases += next(30) ? "ACGT"[next(4)] : 'N';
        auto read = makeRead(bases, 0, &groups[g], flags[next(5)]);
        std::string bi, bd;
        for (uint8_t& q : read->qualData) {
            // One quality in eight is below 8, and the others go up to 43, beyond the table's
            // highest mismatch quality of 40.
            q = uint8_t(next(8) == 0 ? next(8) : 8 + next(36));
            bi += char(indelQuals[next(3)] + 33);
            bd += char(indelQuals[next(3)] + 33);
        }
        std::string qualText;
        for (uint8_t q : read->qualData) qualText += char(q + 33);
        const std::string name = "r" + std::to_string(k);
        // The SAM record has to be built before recalibrateRead, which overwrites the three arrays
        // in place; apply.py needs the original values.
        sam += name + "\t" + std::to_string(read->flag) + "\tchr1\t" + std::to_string(101 + k) +
               "\t60\t" + std::to_string(bases.size()) + "M\t*\t0\t0\t" + bases + "\t" + qualText +
               "\tRG:Z:" + names[g] + "\tBI:Z:" + bi + "\tBD:Z:" + bd + "\n";
        if (!table.recalibrateRead(*read, read->qualData.data(), bi.data(), bd.data(),
                                   bindings[g])) {
            // A read that was left alone is written as a dash. The two outputs are compared as
            // whole texts, so this must match the form apply.py prints.
            ours += name + " -\n";
            continue;
        }
        const auto list = [](const auto& values) {
            std::string out;
            // Insertion and deletion values are printed with their offset of 33 still included,
            // read qualities without one.
            for (const auto v : values) out += (out.empty() ? "" : ",") + std::to_string(int(uint8_t(v)));
            return out;
        };
        ours += name + " " + list(read->qualData) + " " + list(bi) + " " + list(bd) + "\n";
    }
    testsupport::writeFile(dir.file("reads.sam"), sam);
    const std::string expected = testsupport::checkedCapture(
        python + " " + testsupport::quote(PLX_QCAL_APPLY) + " " +
        testsupport::quote(dir.file("table.txt")) + " " + testsupport::quote(dir.file("reads.sam")));
    EXPECT_EQ(ours, expected);
    // Makes sure that at least one read took the unchanged path, so that the comparison covers it
    // too.
    EXPECT_NE(ours.find(" -\n"), std::string::npos);
}

}  // namespace plx
