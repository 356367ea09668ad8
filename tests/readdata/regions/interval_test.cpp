/*
 * Checks how interval texts and interval files become per-contig lists of 0-based, half-open
 * entries, and what the operations on those lists give. Many tests hold a table of inputs and
 * expected results and run it in one loop, with SCOPED_TRACE naming the failing row. Single
 * strings go through parseInterval or readIntervalString, lists through parse or, by way of
 * loadText and a temporary file, through load; spans then turns a contig's entries into tuples
 * that compare as a whole. Later tests go on to padding, merging, targets and shard maps. Messages
 * are part of the checked behaviour, so stderr is captured and often compared in full.
 */
#include "readdata/regions/interval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/allelecontigs.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::kAlleleContigs;
using testsupport::TempDir;

// Stands for an open end in the tables. A written end of 4294967295 comes to the same value, so a
// list cannot tell the two apart.
constexpr Locus kEnd = kContigEnd;

// One entry as (start, end, name).
using Span = std::tuple<Locus, Locus, std::string>;

// Gives the entries in stored order, so comparisons with it also pin the order. A contig missing
// from the index and one without entries both give an empty vector; where the difference matters,
// check contigIndex too.
std::vector<Span> spans(const IntervalList& list, const std::string& contig) {
    std::vector<Span> out;
    auto it = list.contigIndex.find(contig);
    // The index is tested against entries before use, so a contig that is indexed but has no slot
    // reads as empty rather than out of bounds.
    if (it == list.contigIndex.end() || size_t(it->second) >= list.entries.size()) return out;
    for (const IntervalEntry& e : list.entries[size_t(it->second)]) {
        // Each comparison made through spans thereby also checks that the entry's own contig name
        // agrees with the key it was found under. EXPECT, not ASSERT, since a fatal assertion
        // cannot be used in a function that returns a value.
        EXPECT_STREQ(e.contig, contig.c_str());
        out.emplace_back(e.start, e.end, e.name);
    }
    return out;
}

// Loads text as a file; stderr receives what the load printed.
struct Loaded {
    IntervalList list;
    // Kept beside the list because a failed load still leaves entries worth checking, as the test
    // of bad BED lines does.
    bool ok = false;
    std::string stderrText;
};

// Two calls with the same directory and name use the same path, so the second text replaces the
// first. Tests that look for the path in a message rebuild it with dir.file(name).
std::unique_ptr<Loaded> loadText(const TempDir& dir, const std::string& text,
                                 const std::string& name = "list.txt") {
    auto out = std::make_unique<Loaded>();
    const std::string path = dir.file(name);
    testsupport::writeFile(path, text);
    // Started after the file is written, so only the load's own output is caught. GoogleTest
    // allows one stderr capture at a time: a caller must not have one open around this call.
    testing::internal::CaptureStderr();
    out->ok = out->list.load(path.c_str());
    // Ends the capture whether or not the load succeeded, which leaves the next one free to start.
    out->stderrText = testing::internal::GetCapturedStderr();
    return out;
}

// ---- interval strings ----

TEST(ParseInterval, Forms) {
    // For a refused text only text and ok count; the loop goes on to the next row before it looks
    // at the other fields.
    struct Case {
        const char* text;
        bool ok;
        const char* contig;
        Locus start, end;
    };
    // Written positions are 1-based and inclusive, so the start drops by one and the end stays:
    // 100-200 gives 99 to 200. After '+' comes a length, so 100+50 ends at 99 + 50 = 149. 5-4
    // gives the empty range 4 to 4 and is accepted, while 5-3 would end before it starts.
    // 1+4294967295 still fits in 32 bits; 2+4294967295 would end at 4294967296 and does not.
    const Case cases[] = {
        {"chr1", true, "chr1", 0, kEnd},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1:100-", true, "chr1", 99, kEnd},
        {"chr1:100+", true, "chr1", 99, kEnd},
        {"chr1:5-4", true, "chr1", 4, 4},
        {"chr1:0-10", false, "", 0, 0},
        {"chr1:x", false, "", 0, 0},
        {"chr1:", false, "", 0, 0},
        {"chr1:5-3", false, "", 0, 0},
        {"chr1:5x10", false, "", 0, 0},
        {"chr1:1,000", false, "", 0, 0},
        {"NO_COOR", true, "NO_COOR", 0, kEnd},
        {"NO_COOR:1-2", true, "NO_COOR", 0, kEnd},
        {"NO:5", true, "NO", 4, 5},
        // The contig is what comes before the last ':'.
        {"HLA-A*01:01:01:01", true, "HLA-A*01:01:01", 0, 1},
        {"HLA-A*01:01:01:01:1-100", true, "HLA-A*01:01:01:01", 0, 100},
        {"chr1:4294967295", true, "chr1", 4294967294u, kEnd},
        {"chr1:1+4294967295", true, "chr1", 0, kEnd},
        // Numbers beyond 32 bits are refused rather than wrapped.
        {"chr1:4294967296", false, "", 0, 0},
        {"chr1:1-4294967296", false, "", 0, 0},
        {"chr1:2+4294967295", false, "", 0, 0},
        // A range needs a contig; nothing is no contig either.
        {"", false, "", 0, 0},
        {":1-5", false, "", 0, 0},
        // Only white space may follow the range: a second separator or a
        // word after it is no end left out.
        {"chr1:1--5", false, "", 0, 0},
        {"chr1:1+-5", false, "", 0, 0},
        {"chr1:1-5x", false, "", 0, 0},
        {"chr1:1-5-", false, "", 0, 0},
        {"chr1:1-x", false, "", 0, 0},
        {"chr1:1-5\r", true, "chr1", 0, 5},
        {"chr1:7- ", true, "chr1", 6, kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh writable copy for each row: parsing ends the contig name inside the text itself,
        // which a string literal does not allow.
        std::string text = c.text;
        Interval iv;
        ASSERT_EQ(parseInterval(&iv, text.data()), c.ok);
        if (!c.ok) {
            // The comparison covers the full length of the string, so a terminator left behind at
            // the ':' would show up here.
            EXPECT_EQ(text, c.text);  // a failure leaves the text whole
            continue;
        }
        // An Interval owns no name. It is usable only while the parsed text lives and keeps its
        // place, which is why text is declared before iv.
        EXPECT_EQ(iv.contig, text.data());  // the name points into the text
        EXPECT_STREQ(iv.contig, c.contig);
        EXPECT_EQ(iv.start, c.start);
        EXPECT_EQ(iv.end, c.end);
    }
}

TEST(ParseInterval, FormatGivesOneBasedText) {
    // The reverse of parsing: the start goes up by one, 99 to 100, and the end of 200 is printed
    // as it is.
    EXPECT_EQ(formatInterval(Interval{"chr2", 99, 200}), "chr2:100-200");
}

TEST(ReadIntervalString, AWholeTextThatNamesAContigIsThatContig) {
    // The table below rests on which names this set holds. HLA-B*07:02 and HLA-B*07:02:01 are both
    // in it, which makes some texts ambiguous; HLA-A*01:01:01 is not.
    const ContigLengths contigs = contigLengthsOf(kAlleleContigs);
    struct Case {
        const char* text;
        IntervalReading reading;
        const char* contig;
        Locus start, end;
    };
    constexpr IntervalReading kRead = IntervalReading::kRead;
    // Taken by its text alone, HLA-A*01:01:01:01 would be base 1 of HLA-A*01:01:01. The run has no
    // such contig but has one named by the whole text, so the whole text wins. HLA-B*07:02:01
    // names a contig as a whole and also base 1 of HLA-B*07:02, so neither reading is chosen.
    // HLA-A*01:12N is no contig, and 12N is no range either, so it is bad.
    const Case cases[] = {
        {"HLA-A*01:01:01:01", kRead, "HLA-A*01:01:01:01", 0, kEnd},
        // No range after its last ':' at all.
        {"HLA-A*01:11N", kRead, "HLA-A*01:11N", 0, kEnd},
        {"HLA-A*01:01:01:01:1-3503", kRead, "HLA-A*01:01:01:01", 0, 3503},
        {"HLA-A*01:01:01:01:7", kRead, "HLA-A*01:01:01:01", 6, 7},
        // Both readings name a contig; with a range, one reading is left.
        {"HLA-B*07:02:01", IntervalReading::kAmbiguous, "", 0, 0},
        {"HLA-B*07:02:01:01", IntervalReading::kAmbiguous, "", 0, 0},
        {"HLA-B*07:02:01:1-500", kRead, "HLA-B*07:02:01", 0, 500},
        {"HLA-B*07:02:1-1", kRead, "HLA-B*07:02", 0, 1},
        {"chr1", kRead, "chr1", 0, kEnd},
        {"chr1:11-20", kRead, "chr1", 10, 20},
        {"NO_COOR", kRead, "NO_COOR", 0, kEnd},
        {"NO_COOR:1-2", kRead, "NO_COOR", 0, kEnd},
        // A contig the run lacks reads by the text; the caller refuses it.
        {"chrNOPE", kRead, "chrNOPE", 0, kEnd},
        {"HLA-A*01:01:01", kRead, "HLA-A*01:01", 0, 1},
        {"HLA-A*01:12N", IntervalReading::kBad, "", 0, 0},
        {"chr1:0-5", IntervalReading::kBad, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        Interval iv;
        // Three outcomes are told apart here, not two: an ambiguous text has to reach the caller
        // as such, since it gets a message of its own.
        ASSERT_EQ(readIntervalString(&iv, text.data(), contigs), c.reading);
        if (c.reading != kRead) {
            EXPECT_EQ(text, c.text);  // left whole for the message
            continue;
        }
        EXPECT_EQ(iv.contig, text.data());
        EXPECT_STREQ(iv.contig, c.contig);
        EXPECT_EQ(iv.start, c.start);
        EXPECT_EQ(iv.end, c.end);
    }
    // Without contigs, the text alone.
    std::string text = "HLA-A*01:01:01:01";
    Interval iv;
    ASSERT_EQ(readIntervalString(&iv, text.data(), {}), kRead);
    // The same text named a whole contig in the first row of the table. With no contigs to look it
    // up in, the last ':' decides, and what follows it is read as position 1.
    EXPECT_STREQ(iv.contig, "HLA-A*01:01:01");
    EXPECT_EQ(iv.start, 0u);
    EXPECT_EQ(iv.end, 1u);
}

// --interval strings, the lines of a plain list and --shard values read
// alike; an ambiguous text is refused, naming both readings.
TEST(ReadIntervalString, EveryListOfStringsReadsSo) {
    const ContigLengths contigs = contigLengthsOf(kAlleleContigs);
    // Both spellings the message offers carry a range, so either can be pasted back and is then
    // read one way only, as the rows for HLA-B*07:02:01:1-500 and HLA-B*07:02:1-1 show. The 500 is
    // the contig's length, so that spelling still covers all of it.
    const std::string ambiguous =
        "Interval string HLA-B*07:02:01 is ambiguous: it names the whole of contig HLA-B*07:02:01 "
        "(HLA-B*07:02:01:1-500) and HLA-B*07:02:1-1; write the one meant\n";

    IntervalList strings;
    ASSERT_TRUE(strings.parse("HLA-A*01:01:01:01,chr1:1-5,HLA-A*01:11N", contigs));
    // With the contigs handed to parse, these names come out whole. HLA-A*01:11N could not be read
    // at all without them, as 11N is no position.
    EXPECT_EQ(spans(strings, "HLA-A*01:01:01:01"), (std::vector<Span>{{0, kEnd, ""}}));
    EXPECT_EQ(spans(strings, "HLA-A*01:11N"), (std::vector<Span>{{0, kEnd, ""}}));
    IntervalList refused;
    testing::internal::CaptureStderr();
    // The good chr1 before it does not rescue the list: one ambiguous piece fails the whole parse.
    EXPECT_FALSE(refused.parse("chr1,HLA-B*07:02:01", contigs));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(ambiguous));

    TempDir dir;
    const std::string path = dir.file("alleles.list");
    testsupport::writeFile(path, "HLA-A*01:01:01:01\nHLA-B*07:02:01:1-10\n");
    IntervalList file;
    ASSERT_TRUE(file.load(path.c_str(), contigs));
    EXPECT_EQ(spans(file, "HLA-A*01:01:01:01"), (std::vector<Span>{{0, kEnd, ""}}));
    // The name itself would be ambiguous, but the range after it settles the reading: 1-10 gives 0
    // to 10.
    EXPECT_EQ(spans(file, "HLA-B*07:02:01"), (std::vector<Span>{{0, 10, ""}}));
    // Writes over the same path; the list that loads it is a new one, so nothing from the first
    // load can mix in.
    testsupport::writeFile(path, "chr1\nHLA-B*07:02:01\n");
    IntervalList badFile;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(badFile.load(path.c_str(), contigs));
    // A line of a file is named by its number too.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("Interval string HLA-B*07:02:01 at line 2 is ambiguous: it names "
                                "the whole of contig HLA-B*07:02:01 (HLA-B*07:02:01:1-500) and "
                                "HLA-B*07:02:1-1; write the one meant\n"));
    // The reason for the bad line is followed by a closing message that names the file, so the
    // user learns both the line and where it stands.
    EXPECT_THAT(said, HasSubstr("Failed to load intervals from file " + path + "\n"));

    ShardMap shards;
    // parseShardSpec takes writable characters, so the value has to be a string of its own and not
    // a literal.
    std::string value = "HLA-A*01:01:01:01,HLA-B*07:02:1-1";
    ASSERT_TRUE(parseShardSpec(value.data(), contigs, shards));
    ASSERT_EQ(shards.size(), 2u);
    // at() throws if the contig was filed under the shorter name HLA-A*01:01:01, so this line
    // checks the choice of key as well as the open end.
    EXPECT_EQ(shards.at("HLA-A*01:01:01:01")[0].end, kEnd);
    EXPECT_EQ(shards.at("HLA-B*07:02")[0].end, 1u);
    ShardMap none;
    std::string bad = "chr1,HLA-B*07:02:01";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseShardSpec(bad.data(), contigs, none));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(ambiguous));
}

TEST(IntervalList, ParseStrings) {
    IntervalList list;
    // The index numbers contigs by first appearance and gathers the entries of one contig even
    // when others come between them: both chr2 pieces share slot 0. 20+5 starts at 19 and ends at
    // 24.
    ASSERT_TRUE(list.parse("chr2:1-10,chr1,,chr2:20+5"));
    EXPECT_EQ(list.kind, IntervalList::kPlain);
    EXPECT_TRUE(list.path.empty());
    EXPECT_EQ(list.contigIndex.at("chr2"), 0);  // order of first appearance
    EXPECT_EQ(list.contigIndex.at("chr1"), 1);
    EXPECT_EQ(list.contigIndex.size(), 2u);  // the empty piece adds nothing
    EXPECT_EQ(spans(list, "chr2"), (std::vector<Span>{{0, 10, ""}, {19, 24, ""}}));
    EXPECT_EQ(spans(list, "chr1"), (std::vector<Span>{{0, kEnd, ""}}));

    IntervalList bad;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.parse("chr1,chr1:0-5,chr2"));
    // Only the failing piece is named, not the whole argument, and full equality shows that
    // nothing else is printed for the pieces around it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:0-5\n");
}

TEST(IntervalList, TextsWithoutAnyIntervalAreRefused) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Two kinds of refusal: a text made up of empty pieces is quoted in full, since no single
    // piece is at fault, while a piece that cannot be parsed is quoted alone, even after a good
    // one.
    const Case cases[] = {
        {"", "No interval in interval string \"\"\n"},
        {",", "No interval in interval string \",\"\n"},
        {",,,", "No interval in interval string \",,,\"\n"},
        {":1-5", "Failed to parse interval string :1-5\n"},
        {"chr1,:1-5", "Failed to parse interval string :1-5\n"},
        {"chr1:1--5", "Failed to parse interval string chr1:1--5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IntervalList list;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(list.parse(c.text));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.message));
    }
}

TEST(IntervalList, FilesWithoutAnyIntervalAreRefused) {
    TempDir dir;
    // One text for each way to end up with nothing: no bytes, blank lines, comments, BED track
    // lines and a header without contigs. A header that does list contigs is accepted without any
    // data line, as LoadsPicardForm shows.
    for (const char* text : {"", "\n\n", "# nothing\n",
                             "track name=x\n# c\nbrowser position chr1\n", "@HD\tVN:1.6\n"}) {
        SCOPED_TRACE(text);
        auto r = loadText(dir, text, "empty.bed");
        EXPECT_FALSE(r->ok);
        EXPECT_THAT(r->stderrText,
                    HasSubstr("Interval file " + dir.file("empty.bed") + " holds no interval\n"));
    }
    // A directory cannot be read: the message names it.
    IntervalList list;
    testing::internal::CaptureStderr();
    // The message is the one for a failed load, not the "Failed to open file" that a missing path
    // gets in LoadsPlainLists.
    EXPECT_FALSE(list.load(dir.path.c_str()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Failed to load intervals from file " + dir.path + "\n"));
}

// ---- format detection and readers ----

TEST(IntervalList, DetectsTheFormFromLeadingLines) {
    struct Case {
        const char* text;
        int32_t kind;
    };
    // Only the text decides, as the function gets an open stream and no file name. A column line
    // marks BED whether tabs or spaces part its columns, even after lines that look like interval
    // strings. The Picard form needs @HD followed by a tab, though a comment may come first; "@HD
    // VN:1.6" with a space leaves the list plain.
    const Case cases[] = {
        {"", IntervalList::kPlain},
        {"chr1:1-10\nchr2\n", IntervalList::kPlain},
        // Interval strings before the first line with a tab decide nothing.
        {"chr1:1-10\n#a\tcomment\nchr1\t5\t10\n", IntervalList::kBed},
        {"chr1:1-10\nchr1 5 10\n", IntervalList::kBed},
        {"track name=x\n", IntervalList::kBed},
        {"browser position chr1\n", IntervalList::kBed},
        {"#c\n@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n", IntervalList::kPicard},
        // Without an HD record first, an SQ-header list reads as BED.
        {"@SQ\tSN:chr1\tLN:100\nchr1\t1\t10\t+\tx\n", IntervalList::kBed},
        {"@HD VN:1.6\nchr1:1-5\n", IntervalList::kPlain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        // C requires a reposition between writing and reading the same stream; this one also puts
        // the reader at the first line.
        std::rewind(file);
        IntervalList list;
        // Preset so that detection has to store a kind itself, for the empty file too; a field
        // left untouched would show as 7.
        list.kind = 7;
        EXPECT_TRUE(detectIntervalFormat(list, file));
        EXPECT_EQ(list.kind, c.kind);
        std::fclose(file);
    }
}

TEST(IntervalList, LoadsBed) {
    TempDir dir;
    // Long enough to run well past the 1023 bytes that count, so the cut falls inside the name
    // column.
    const std::string longName(2000, 'n');
    auto r = loadText(dir,
                      "# comment\n"
                      "browser position chr1\n"
                      "track name=t\n"
                      "chr1 100 200\n"
                      "chr1\t300\t400\tgeneA\t0\t+\n"
                      "\n"
                      // Decimal whatever the leading zeros: not octal [8, 16).
                      "chr2\t010\t020\n"
                      "   chr2  5   9  \r\n"
                      // Only the first 1023 bytes of a long line count.
                      "chr3\t1\t2\t" +
                          longName +
                          "\n"
                          "chr3\t7\t4294967295\n",
                      "a.bed");
    ASSERT_TRUE(r->ok) << r->stderrText;
    EXPECT_EQ(r->stderrText, "");
    EXPECT_EQ(r->list.kind, IntervalList::kBed);
    // Two entries for each of three contigs. The tail cut from the long line is not taken for a
    // line of its own: it would raise this count or print a message.
    EXPECT_EQ(r->list.totalEntries, 6u);
    EXPECT_EQ(spans(r->list, "chr1"), (std::vector<Span>{{100, 200, ""}, {300, 400, "geneA"}}));
    // Loading keeps file order, 10 to 20 before 5 to 9; sorting is left to later steps. BED
    // positions are already 0-based, so they are stored as written, and the spaces and carriage
    // return around the second line leave no trace.
    EXPECT_EQ(spans(r->list, "chr2"), (std::vector<Span>{{10, 20, ""}, {5, 9, ""}}));
    // "chr3", the two one-digit positions and three tabs take 9 bytes, so 1023 - 9 = 1014 bytes of
    // the name remain.
    EXPECT_EQ(spans(r->list, "chr3"),
              (std::vector<Span>{{1, 2, longName.substr(0, 1023 - 9)}, {7, kEnd, ""}}));
}

TEST(IntervalList, BedReportsEveryBadLineBeforeFailing) {
    TempDir dir;
    auto r = loadText(dir,
                      "chr1\t\t100\t200\n"      // 1: two tabs in a row
                      "chr1\t10\t20\n"          // 2
                      "chr1\t200\t100\n"        // 3: start after end
                      "chr1\tabc\t100\n"        // 4
                      "chr1\t-5\t100\n"         // 5
                      "chr1\n"                  // 6
                      "chr1\t1\t99999999999\n"  // 7: clamped to the contig end
                      "chr2 1 1x\n",            // 8
                      "bad.bed");
    EXPECT_FALSE(r->ok);
    const std::string& err = r->stderrText;
    const std::string path = dir.file("bad.bed");
    const std::vector<std::string> expected = {
        "BED: Invalid line \"chr1\t\t100\t200\" at line 1",
        "BED: chromStart >= chromEnd for line \"chr1\t200\t100\" at line 3",
        "BED (" + path + " line 4): Invalid locus value abc",
        "BED (" + path + " line 5): locus val -5 is out of range [0, UINT_MAX]",
        "BED: Invalid line \"chr1\" at line 6",
        "BED (" + path + " line 8): Invalid locus value 1x",
        "Failed to load BED file " + path + "\n",
    };
    size_t at = 0;
    for (const std::string& e : expected) {
        // Each search starts where the last match ended, so a message that is present but out of
        // order counts as missing.
        const size_t found = err.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << e << "\nin:\n" << err;
        at = found + e.size();
    }
    EXPECT_THAT(err, Not(HasSubstr("line 7")));
    EXPECT_THAT(err, Not(HasSubstr("line 2")));
    // Good lines, and the clamped end, are kept.
    const auto chr1 = spans(r->list, "chr1");
    // Looked up rather than compared as a full list: the test says that good lines stay, not what
    // else a failed load may hold.
    EXPECT_NE(std::find(chr1.begin(), chr1.end(), Span{10, 20, ""}), chr1.end());
    EXPECT_NE(std::find(chr1.begin(), chr1.end(), Span{1, kEnd, ""}), chr1.end());
}

TEST(IntervalList, LoadsPicardForm) {
    TempDir dir;
    auto r = loadText(dir,
                      "@HD\tVN:1.6\n"
                      "@SQ\tSN:chr1\tLN:1000\tM5:abc\n"
                      "@SQ\tSN:chr2\tLN:500\n"
                      "@PG\tID:x\n"
                      "# comment\n"
                      "chr2\t1\t100\t+\tt1\n"
                      "chr1\t10\t20\t-\tt2\n"
                      "chr2\t400\t600\t+\tt3\n"
                      "\n");
    ASSERT_TRUE(r->ok) << r->stderrText;
    // chr2 has length 500 and the entry ends at 600. That is a warning, not an error: the load
    // succeeds, and the entry keeps its end of 600.
    EXPECT_EQ(r->stderrText, "Warning: target out of bound at line 8\n");
    EXPECT_EQ(r->list.kind, IntervalList::kPicard);
    ASSERT_EQ(r->list.headerContigs.size(), 2u);
    EXPECT_EQ(r->list.headerContigs[0].name, "chr1");
    EXPECT_EQ(r->list.headerContigs[0].length, 1000u);
    EXPECT_EQ(r->list.headerContigs[1].name, "chr2");
    EXPECT_EQ(r->list.headerContigs[1].length, 500u);
    EXPECT_EQ(r->list.contigIndex.at("chr1"), 0);  // header order, not data order
    EXPECT_EQ(r->list.contigIndex.at("chr2"), 1);
    EXPECT_EQ(r->list.totalEntries, 3u);
    EXPECT_EQ(spans(r->list, "chr1"), (std::vector<Span>{{9, 20, "t2"}}));
    // Positions in this form are 1-based and inclusive, so 1 to 100 is stored as 0 to 100 and 400
    // to 600 as 399 to 600.
    EXPECT_EQ(spans(r->list, "chr2"), (std::vector<Span>{{0, 100, "t1"}, {399, 600, "t3"}}));
    // The slots follow the header, so entries[0] is chr1 although the first data line is for chr2.
    EXPECT_TRUE(r->list.entries[0][0].negativeStrand);
    EXPECT_FALSE(r->list.entries[1][0].negativeStrand);

    auto headerOnly = loadText(dir, "@HD\tVN:1.6\n@SQ\tSN:c\tLN:5\n@SQ\tSN:d\tLN:6\n");
    ASSERT_TRUE(headerOnly->ok) << headerOnly->stderrText;
    EXPECT_EQ(headerOnly->list.headerContigs.size(), 2u);
    // Every header contig gets a slot at load, even without data, so an index from contigIndex can
    // be used on entries here.
    EXPECT_EQ(headerOnly->list.entries.size(), 2u);
    EXPECT_EQ(headerOnly->list.totalEntries, 0u);
}

TEST(IntervalList, PicardStartBeyondLongWrapsInsteadOfOverflowing) {
    // strtol gives LONG_MIN; the 1-based start less one wraps in 32 bits
    // where it overflowed before (the undefined-behaviour sanitizer tells).
    TempDir dir;
    auto r = loadText(dir, "@HD\tVN:1.6\n@SQ\tSN:c\tLN:50\nc\t-99999999999999999999\t5\t+\tx\n");
    ASSERT_TRUE(r->ok) << r->stderrText;
    // With a 64-bit long, the low 32 bits of LONG_MIN are zero, and one less is 4294967295, which
    // is kEnd. The entry is kept although its start lies beyond its end.
    EXPECT_EQ(spans(r->list, "c"), (std::vector<Span>{{kEnd, 5, "x"}}));
}

TEST(IntervalList, PicardReportsEveryHeaderErrorThenTheFirstBadDataLine) {
    TempDir dir;
    auto header = loadText(dir,
                           "@HD\tVN:1.6\n"
                           "@SQ\tLN:5\n"
                           "@SQ\tSN:a\tLN:5\n"
                           "@SQ\tSN:a\tLN:5\n"
                           "@SQ\tSN:b\n"
                           "a\t1\t2\t+\tx\n",
                           "h.interval_list");
    EXPECT_FALSE(header->ok);
    EXPECT_EQ(header->stderrText,
              "Missing SN in @SQ line at line 2\n"
              "Duplicated SN in @SQ line at line 4\n"
              "Missing LN in @SQ line at line 5\n"
              "Failed to load Picard style interval list " +
                  dir.file("h.interval_list") + "\n");

    struct Case {
        const char* line;
        const char* message;
    };
    // Columns are split at tabs only, unlike in BED, so a line parted by spaces counts as one
    // column. A '.' is a refused strand, and a contig has to be declared in the header.
    const Case cases[] = {
        {"c\t1\t2\t.\tx\n", "Invalid strand flag . at line 3\n"},
        {"c\t1\t2\t+\n", "5 tab separated columns expected, got 4 at line 3\n"},
        {"c\t1\t2\t+\tx\ty\n", "5 tab separated columns expected, got 6 at line 3\n"},
        {"c 1 2 + x\n", "5 tab separated columns expected, got 1 at line 3\n"},
        {"chrX\t1\t2\t+\tx\n", "Cannot find contig chrX at line 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = loadText(
            dir, std::string("@HD\tVN:1.6\n@SQ\tSN:c\tLN:50\n") + c.line + "c\tbad\tline\n");
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->stderrText, std::string(c.message) +
                                     "Failed to load Picard style interval list " +
                                     dir.file("list.txt") + "\n");
    }
}

TEST(IntervalList, LoadsPlainLists) {
    TempDir dir;
    auto r = loadText(dir, "# targets\nchr1:1-10\n\nchr2\nchr1:100\n");
    ASSERT_TRUE(r->ok) << r->stderrText;
    EXPECT_EQ(r->list.kind, IntervalList::kPlain);
    EXPECT_EQ(r->list.path, dir.file("list.txt"));
    // The comment and the blank line count for nothing; chr1:100 adds a second chr1 entry after
    // chr2 has come between.
    EXPECT_EQ(r->list.totalEntries, 3u);
    EXPECT_EQ(spans(r->list, "chr1"), (std::vector<Span>{{0, 10, ""}, {99, 100, ""}}));
    EXPECT_EQ(spans(r->list, "chr2"), (std::vector<Span>{{0, kEnd, ""}}));
    // A plain list carries no target data, so asking for it throws instead of giving an empty
    // result.
    EXPECT_THROW(r->list.getTargets(), std::runtime_error);

    auto bad = loadText(dir, "chr1:1-10\nchr1:0-5\nchr1:x\n");
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->stderrText,
              "Failed to parse string chr1:0-5 at line 2\n"
              "Failed to load intervals from file " +
                  dir.file("list.txt") + "\n");

    IntervalList missing;
    const std::string path = dir.file("none.bed");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.load(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file " + path + ": No such file or directory\n");
}

// ---- padding, splitting, merging ----

TEST(IntervalList, Pad) {
    struct Case {
        const char* text;  // one interval string
        int bases;
        Locus start, end;
    };
    // c:51-60 is stored as 50 to 60; padding by 100 stops at 0 on the left and gives 160 on the
    // right. A negative pad narrows: 0 to 8 by -5 becomes 5 to 3. INT_MIN is the hard case, as its
    // negation does not fit an int: the start still moves up by 2147483648 and the end stops at 0.
    // INT_MAX takes the start from 2147483648 down to 1.
    const Case cases[] = {
        {"c:51-60", 100, 0, 160},
        {"c:151-160", 100, 50, 260},
        {"c:51-60", 0, 50, 60},
        {"c:1-8", -5, 5, 3},  // inverted, for merge to drop
        {"c:21-30", -3, 23, 27},
        {"c:5-4", 100, 4, 4},  // empty entries stay as they are
        // Ends saturate instead of wrapping: a whole contig stays whole.
        {"c", 100, 0, kEnd},
        {"c:100-", 100, 0, kEnd},
        {"c:101-4294967290", 100, 0, kEnd},
        {"c:4294967290-4294967295", -100, kEnd, 4294967195u},
        {"c:1-8", INT_MIN, 2147483648u, 0},
        {"c:2147483649-4294967295", INT_MAX, 1, kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " by " + std::to_string(c.bases));
        IntervalList list;
        ASSERT_TRUE(list.parse(c.text));
        list.pad(c.bases);
        // One entry goes in and one comes out, even when it is inverted: pad removes nothing, so
        // merge has to run afterwards to drop such entries.
        EXPECT_EQ(spans(list, "c"), (std::vector<Span>{{c.start, c.end, ""}}));
    }
}

TEST(IntervalList, PaddedWholeContigStaysWholeThroughMerge) {
    // --interval chr1 --interval_padding 100, as the driver runs it.
    IntervalList list;
    ASSERT_TRUE(list.parse("chr1"));
    // Wrapped in 32 bits, the padded end would be 99, and a whole contig would shrink to its first
    // bases. This is why the end has to saturate.
    list.pad(100);
    list.merge();
    ShardMap map;
    list.toShardMap(map);
    ASSERT_EQ(map["chr1"].size(), 1u);
    EXPECT_EQ(map["chr1"][0].start, 0u);
    EXPECT_EQ(map["chr1"][0].end, kEnd);

    IntervalList narrowed;
    ASSERT_TRUE(narrowed.parse("c:1-8,c:101-200"));
    // The first entry turns into 5 to 3 and is gone after merge; the second, 100 to 200, narrows
    // to 105 to 195.
    narrowed.pad(-5);
    narrowed.merge();
    EXPECT_EQ(spans(narrowed, "c"), (std::vector<Span>{{105, 195, ""}}));
}

TEST(IntervalList, SplitOverlaps) {
    struct Case {
        const char* text;
        std::vector<Span> expected;
    };
    // An overlap is cut at the middle between the later start and the earlier end: 6 and 10 give
    // 8, and 5 and 10 give 7.5, rounded up to 8. Entries that only touch, such as 0 to 10 and 10
    // to 20, stay as they are. For the whole contig, 10 + 4294967295 needs more than 32 bits; half
    // of it, rounded up, is 0x80000005. The second entry keeps its end of 20 and so comes out
    // inverted.
    const Case cases[] = {
        {"c:1-10,c:7-20", {{0, 8, ""}, {8, 20, ""}}},
        {"c:1-10,c:6-20", {{0, 8, ""}, {8, 20, ""}}},  // odd sum: the upper middle
        {"c:1-10,c:11-20,c:15-30", {{0, 10, ""}, {10, 17, ""}, {17, 30, ""}}},
        {"c:1-10", {{0, 10, ""}}},
        // The midpoint of a whole-contig entry must not wrap to 5.
        {"c,c:11-20", {{0, 0x80000005u, ""}, {0x80000005u, 20, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IntervalList list;
        ASSERT_TRUE(list.parse(c.text));
        list.splitOverlaps();
        EXPECT_EQ(spans(list, "c"), c.expected);
    }
}

TEST(IntervalList, MergeJoinsOverlappingAndTouchingEntriesWithTheirNames) {
    TempDir dir;
    auto r = loadText(dir,
                      "c\t0\t10\ta\n"
                      "c\t10\t20\tb\n"
                      "c\t5\t8\tc\n"
                      "c\t30\t40\n"
                      "c\t21\t25\td\n"
                      "c\t35\t50\te\n"
                      "c\t0\t10\tf\n"
                      "d\t3\t4\n",
                      "m.bed");
    ASSERT_TRUE(r->ok) << r->stderrText;
    r->list.merge();
    // Names join in order of start, not file order: a and f from 0 to 10, c from 5 to 8, then b,
    // which starts where the first two end. Base 20 is covered by nothing, so d at 21 stays apart.
    // The unnamed 30 to 40 adds no separator before e.
    EXPECT_EQ(spans(r->list, "c"),
              (std::vector<Span>{{0, 20, "a|f|c|b"}, {21, 25, "d"}, {30, 50, "e"}}));
    EXPECT_EQ(spans(r->list, "d"), (std::vector<Span>{{3, 4, ""}}));

    // The merged entry keeps the strand of its first piece.
    auto p = loadText(dir, "@HD\tVN:1\n@SQ\tSN:c\tLN:99\nc\t5\t20\t+\ty\nc\t1\t10\t-\tx\n");
    ASSERT_TRUE(p->ok) << p->stderrText;
    p->list.merge();
    ASSERT_EQ(spans(p->list, "c"), (std::vector<Span>{{0, 20, "x|y"}}));
    // First means first after sorting: x starts at 0 and comes before y at 4, though y stands
    // first in the file, so its minus strand is the one kept.
    EXPECT_TRUE(p->list.entries[0][0].negativeStrand);
}

TEST(IntervalList, MergeEntryNames) {
    struct Case {
        const char *into, *from, *result;
    };
    // The separator goes in only between two names, so unnamed entries leave no stray '|' at
    // either side.
    const Case cases[] = {{"a", "b", "a|b"}, {"", "b", "b"}, {"a", "", "a"}, {"", "", ""}};
    for (const Case& c : cases) {
        IntervalEntry into, from;
        into.name = c.into;
        from.name = c.from;
        mergeEntryNames(into, from);
        EXPECT_EQ(into.name, c.result) << c.into << " + " << c.from;
    }
}

// A seeded random BED loaded and merged equals bedtools merge of the same
// intervals, names collapsed in the same order.
TEST(IntervalList, BedMergeMatchesBedtools) {
    REQUIRE_AVAILABLE(testsupport::run("bedtools --version >/dev/null 2>&1") == 0,
                      "bedtools is missing");
    TempDir dir;
    // A fixed seed gives mt19937 the same numbers on every run, so a failure can be repeated. The
    // order std::shuffle makes of them may differ between standard libraries.
    std::mt19937 rng(20240611);
    struct Row {
        std::string contig;
        Locus start, end;
        std::string name;
    };
    std::vector<Row> rows;
    std::set<std::tuple<std::string, Locus, Locus>> seen;
    const char* contigs[] = {"chr10", "chr2", "chrM", "chr1"};
    for (int i = 0; i < 3000; ++i) {
        const std::string contig = contigs[rng() % 4];
        Locus start = rng() % 200000;
        // At least 1, so no row is empty; the load is expected to accept every one of them.
        const Locus length = 1 + rng() % 400;
        // Some rows start where an earlier one ends, some at the same place.
        if (!rows.empty() && rng() % 5 == 0) {
            const Row& earlier = rows[rng() % rows.size()];
            // Starting at an earlier row's end makes rows that only touch, the case where joining
            // and not joining differ. The contig has to match, or the shared position would mean
            // nothing.
            if (earlier.contig == contig) start = rng() % 2 ? earlier.end : earlier.start;
        }
        // Rows with the same contig, start and end are left out: their names could be joined in
        // either order, and the comparison with bedtools would then hang on chance.
        if (!seen.insert({contig, start, start + length}).second) continue;
        rows.push_back({contig, start, start + length, "n" + std::to_string(i)});
    }
    // Neither start order nor contig order survives, so the merge has to sort for itself and
    // contigs get their slots in a random order.
    std::shuffle(rows.begin(), rows.end(), rng);
    std::ostringstream shuffled;
    shuffled << "track name=random\n";
    for (const Row& r : rows) {
        shuffled << r.contig << '\t' << r.start << '\t' << r.end << '\t' << r.name << '\n';
    }
    auto loaded = loadText(dir, shuffled.str(), "random.bed");
    ASSERT_TRUE(loaded->ok) << loaded->stderrText;
    ASSERT_EQ(loaded->list.totalEntries, rows.size());
    loaded->list.merge();
    std::string ours;
    // Walking the index by name, not by slot, puts the contigs in the order of the sorted bedtools
    // input: chr1, chr10, chr2, chrM.
    for (const auto& [contig, index] : loaded->list.contigIndex) {  // by name
        for (const IntervalEntry& e : loaded->list.entries[size_t(index)]) {
            ours += contig + '\t' + std::to_string(e.start) + '\t' + std::to_string(e.end) + '\t' +
                    e.name + '\n';
        }
    }

    // bedtools collapses names in input order: give it rows sorted by
    // (contig, start, end), the order in which our merge joins them.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        // No two rows compare equal, since duplicates were dropped above, so an unstable sort is
        // enough. Names compare as plain strings, which puts chr10 before chr2.
        return std::tie(a.contig, a.start, a.end) < std::tie(b.contig, b.start, b.end);
    });
    std::ostringstream sorted;
    for (const Row& r : rows) {
        sorted << r.contig << '\t' << r.start << '\t' << r.end << '\t' << r.name << '\n';
    }
    const std::string sortedPath = dir.file("sorted.bed");
    testsupport::writeFile(sortedPath, sorted.str());
    // Column 4 is the name; collapse with '|' as delimiter joins the names the way merge does, so
    // the two outputs can be compared as whole texts.
    const std::string theirs = testsupport::checkedCapture(
        "bedtools merge -i " + testsupport::quote(sortedPath) + " -c 4 -o collapse -delim '|'");
    ASSERT_FALSE(theirs.empty());
    // Fewer lines than rows shows that something was merged; otherwise the equality below would
    // say nothing about joining.
    EXPECT_LT(std::count(theirs.begin(), theirs.end(), '\n'), long(rows.size()));
    EXPECT_EQ(ours, theirs);
}

// ---- contig checks and targets ----

TEST(IntervalList, CheckContigsOfAListWithoutHeader) {
    const std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    IntervalList list;
    // Two contigs are missing, to show that the check goes on past the first; NO_COOR is not in
    // the reference either and must pass without a message.
    ASSERT_TRUE(list.parse("chr1:1-10,chrX,NO_COOR,chrY:5,chr2"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.checkContigs(ref, false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Interval: Contig chrX is not present in reference\n"));
    EXPECT_THAT(err, HasSubstr("Interval: Contig chrY is not present in reference\n"));
    EXPECT_THAT(err, Not(HasSubstr("NO_COOR")));
    // The flag says that the contigs come from the input files. A list without a header has
    // nothing to hold against them, so the same list now passes.
    EXPECT_TRUE(list.checkContigs(ref, true));  // the inputs are not checked

    TempDir dir;
    auto bed = loadText(dir, "chr1\t1\t5\nchr3\t1\t5\n", "t.bed");
    ASSERT_TRUE(bed->ok);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bed->list.checkContigs(ref, false));
    // For a list loaded from a file the message names that file too, which the messages for
    // strings above do not.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Interval: Contig chr3 from file " + dir.file("t.bed") +
                          " is not present in reference\n"));

    IntervalList empty;
    EXPECT_TRUE(empty.checkContigs(ref, false));
}

TEST(IntervalList, CheckContigsOfAHeaderList) {
    TempDir dir;
    // Header lines alone are enough: these checks compare the header's contigs and need no
    // entries.
    auto r = loadText(dir, "@HD\tVN:1\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n");
    ASSERT_TRUE(r->ok);
    struct Case {
        std::vector<Contig> contigs;
        bool fromInputs;
        const char* message;  // empty: consistent
    };
    // Against the reference, the header has to agree in number, names, order and lengths. Against
    // the inputs, a part of the header is enough, even none of it, as long as the contigs it
    // shares keep the header's order and lengths.
    const Case cases[] = {
        {{{"chr1", 0, 1000}, {"chr2", 0, 500}}, false, ""},
        {{{"chr1", 0, 1000}},
         false,
         "interval list header and ref contigs have different number of contigs, 2 vs 1\n"},
        {{{"chr1", 0, 1000}, {"chrZ", 0, 500}},
         false,
         "interval list header and ref contigs have different contig name for contig 1, chr2 vs "
         "chrZ\n"},
        {{{"chr1", 0, 1000}, {"chr2", 0, 501}},
         false,
         "interval list header and ref contigs have different length for contig chr2, 500 vs "
         "501\n"},
        {{{"chr2", 0, 500}}, true, ""},
        {{{"chr1", 0, 1000}, {"chr2", 0, 500}}, true, ""},
        {{}, true, ""},
        {{{"chr2", 0, 500}, {"chr1", 0, 1000}},
         true,
         "Contig chr1 in bam files is out of order compared to interval list file header\n"},
        {{{"chrZ", 0, 5}}, true, "Contig chrZ in bam files is not in interval list file header\n"},
        {{{"chr1", 0, 999}},
         true,
         "Contig chr1 in bam file has different size then in the interval list file header\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        // The expected result follows from the message: an empty one means the contigs are
        // consistent. The exact comparison below then also rules out a second message in a failing
        // case.
        EXPECT_EQ(r->list.checkContigs(c.contigs, c.fromInputs), *c.message == '\0');
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(IntervalList, TargetsAreSortedPerContigAndRebuiltAfterChanges) {
    TempDir dir;
    auto r = loadText(dir,
                      "@HD\tVN:1\n@SQ\tSN:chr2\tLN:1000\n@SQ\tSN:chr1\tLN:1000\n"
                      "@SQ\tSN:chr3\tLN:9\n"
                      "chr2\t50\t60\t+\tb\nchr2\t10\t20\t+\ta\nchr1\t5\t6\t+\tc\n");
    ASSERT_TRUE(r->ok) << r->stderrText;
    auto& targets = r->list.getTargets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets.begin()->first, "chr1");  // by name
    // A header contig without entries still gets a key, so at() can be used on it without a check.
    EXPECT_TRUE(targets.at("chr3").empty());
    ASSERT_EQ(targets.at("chr2").size(), 2u);
    // The file has b, at 50, before a, at 10; the targets come sorted by start.
    EXPECT_EQ(targets.at("chr2")[0].name, "a");
    EXPECT_EQ(targets.at("chr2")[1].name, "b");
    // The caller gets a reference to the list's own cache, not a copy, so its contents may change
    // once the list is altered and getTargets runs again.
    EXPECT_EQ(&r->list.getTargets(), &r->list.targetCache);

    r->list.pad(5);
    // The start of 10 is stored as 9, and 9 - 5 = 4. Reading 9 here would mean that pad left the
    // old cache in use.
    EXPECT_EQ(r->list.getTargets().at("chr2")[0].start, 4u);
    r->list.merge();
    // Padded, the two entries run from 4 to 25 and from 44 to 65. They do not meet, so merge keeps
    // both, and the second starts at 49 - 5 = 44.
    ASSERT_EQ(r->list.getTargets().at("chr2").size(), 2u);
    EXPECT_EQ(r->list.getTargets().at("chr2")[1].start, 44u);

    IntervalList strings;
    ASSERT_TRUE(strings.parse("chr1:1-5"));
    // Written out instead of EXPECT_THROW so that the message can be checked as well; FAIL covers
    // the case where nothing is thrown.
    try {
        strings.getTargets();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Interval list has no target information"));
    }
}

// ---- shard maps ----

TEST(IntervalList, ToShardMapAppendsUnderTheMapsOwnNames) {
    IntervalList list;
    ASSERT_TRUE(list.parse("chr2:1-10,chr1:5,chr2:20-30"));
    ShardMap map;
    // An interval that is already there, to show that the new ones go after it. Its range lies
    // beyond theirs, so sorting would move it from the front.
    map["chr2"].push_back(Interval{"chr2", 100, 200});
    list.toShardMap(map);
    ASSERT_EQ(map.size(), 2u);
    const auto& chr2 = map.at("chr2");
    ASSERT_EQ(chr2.size(), 3u);
    EXPECT_EQ(chr2[1].start, 0u);
    EXPECT_EQ(chr2[1].end, 10u);
    EXPECT_EQ(chr2[2].start, 19u);
    EXPECT_EQ(chr2[2].end, 30u);
    // Pointers are compared, not texts: the interval has to borrow the map's own key, so that it
    // stays valid without the list it came from.
    EXPECT_EQ(chr2[1].contig, map.find("chr2")->first.c_str());
    EXPECT_EQ(map.at("chr1")[0].contig, map.find("chr1")->first.c_str());
}

TEST(ShardSpec, ParseAndNormalize) {
    ShardMap map;
    // Out of order, touching, nested, empty and without coordinates: each piece is there for
    // something normalizing has to handle. The empty piece between two commas is skipped.
    std::string first = "chr1:51-60,chr1:1-10,chr1:11-20,NO_COOR,,chr2:5-4,chr1:5-8";
    ASSERT_TRUE(parseShardSpec(first.data(), {}, map));
    std::string second = "chr3:1-5,NO_COOR:1-1";  // a second --shard adds to the map
    ASSERT_TRUE(parseShardSpec(second.data(), {}, map));
    for (const auto& [name, intervals] : map) {
        // The names must not point into first or second, which are only the texts being parsed;
        // otherwise the map would depend on those strings staying alive.
        for (const Interval& iv : intervals) EXPECT_EQ(iv.contig, name.c_str());
    }
    // Parsing only collects: the four chr1 ranges are still separate until normalizeShards joins
    // them.
    EXPECT_EQ(map.at("chr1").size(), 4u);
    map["chrEmpty"];  // a contig without intervals is dropped

    // The count is of the intervals left: two for chr1 and one each for NO_COOR and chr3. chr2
    // adds none.
    EXPECT_EQ(normalizeShards(map), 4u);
    auto ranges = [&](const std::string& contig) {
        std::vector<std::pair<Locus, Locus>> out;
        for (const Interval& iv : map.at(contig)) out.emplace_back(iv.start, iv.end);
        return out;
    };
    using R = std::vector<std::pair<Locus, Locus>>;
    // 0 to 10 and 10 to 20 touch and become one, and 4 to 8 lies inside it. 50 to 60 was written
    // first and now comes last.
    EXPECT_EQ(ranges("chr1"), (R{{0, 20}, {50, 60}}));
    // NO_COOR came in twice, the second time with a range. A range on it is ignored, so both are
    // whole and join into one.
    EXPECT_EQ(ranges("NO_COOR"), (R{{0, kEnd}}));
    EXPECT_EQ(ranges("chr3"), (R{{0, 5}}));
    // Unlike chrEmpty, this contig keeps its key with an empty list: intervals were given for it,
    // though none of them covers a base.
    EXPECT_TRUE(map.at("chr2").empty());  // all its intervals were empty
    EXPECT_EQ(map.count("chrEmpty"), 0u);

    ShardMap bad;
    std::string text = "chr1:1-10,chr1:0-1,chr2";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseShardSpec(text.data(), {}, bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:0-1\n");

    // Empty pieces among others add nothing, but a --shard value without
    // any interval is refused, naming it.
    for (const char* spec : {"", ",", ",,", ":1-5"}) {
        SCOPED_TRACE(spec);
        ShardMap none;
        std::string t = spec;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parseShardSpec(t.data(), {}, none));
        const std::string err = testing::internal::GetCapturedStderr();
        // As with parse, a value of nothing but empty pieces is quoted whole, while a piece that
        // cannot be parsed is quoted alone.
        EXPECT_THAT(
            err, HasSubstr(*spec == ':'
                               ? std::string("Failed to parse interval string :1-5\n")
                               : "No interval in --shard value \"" + std::string(spec) + "\"\n"));
        // A refused value leaves no key behind, not even an empty name for ":1-5".
        EXPECT_TRUE(none.empty());
    }
}

}  // namespace

}  // namespace plx
