// The gVCF unit: GQ bands, reference blocks with their "#FGQB" lines and
// record form, and the join-or-cut rules of neighbouring blocks. The joining
// across shard and part edges is exercised through the writers
// (vcfwriter_test).
#include "readdata/vcf/gvcf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfrecord.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using Strings = std::vector<std::string>;

// ---- GQ bands ----

TEST(GQBandsTest, Parse) {
    // The bounds that the last row's text must expand to: 1 to 59 singly, then 60, 70, 80 and 90,
    // then 99, and INT32_MAX to close the last band.
    const std::vector<int32_t> defaults = [] {
        std::vector<int32_t> b;
        for (int i = 1; i < 60; ++i) b.push_back(i);
        for (int i : {60, 70, 80, 90, 99, INT32_MAX}) b.push_back(i);
        return b;
    }();
    // A range leaves out its upper end and steps by 1 unless "/step" follows, so "10-20/5" gives
    // 10 and 15. Falling order, a lower bound of 0, a step of 0 and an empty range are refused.
    // INT32_MAX closes each accepted list and is not doubled when the text already names it; a
    // null text gives that bound alone.
    const struct {
        const char* text;
        bool ok;
        std::vector<int32_t> bounds;
    } cases[] = {
        {"10-20/5", true, {10, 15, INT32_MAX}},
        {"5,3", false, {}},
        {"0-5", false, {}},
        {"1-60,60-99/0", false, {}},
        {"5-5", false, {}},
        {"7", true, {7, INT32_MAX}},
        {"1-3,2147483647", true, {1, 2, INT32_MAX}},
        {nullptr, true, {INT32_MAX}},
        {"1-60,60-99/10,99", true, defaults},
    };
    for (const auto& c : cases) {
        // Starts with a leftover entry, so a successful parse has to replace the contents rather
        // than append to them.
        std::vector<int32_t> bands{42};
        EXPECT_EQ(parseGQBands(bands, c.text), c.ok) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(bands, c.bounds) << (c.text ? c.text : "null");
        }
    }
    std::vector<int32_t> bands;
    ASSERT_TRUE(parseGQBands(bands, "1-60,60-99/10,99"));
    // 59 single values, 4 tens, the 99 and the closing INT32_MAX.
    EXPECT_EQ(bands.size(), 65u);
}

// A GQ falls into the band whose lower bound is the last one at or below
// it; below the first bound the band starts at 0.
TEST(GQBandsTest, Find) {
    std::vector<int32_t> defaults;
    ASSERT_TRUE(parseGQBands(defaults, "1-60,60-99/10,99"));
    const std::vector<int32_t> sparse{10, 15, INT32_MAX};
    // The upper bound is exclusive: a GQ of 60 gives 60 to 70, not 59 to 60, and 14 in the sparse
    // list still belongs to 10 to 15.
    const struct {
        const std::vector<int32_t>* bounds;
        int32_t gq, low, high;
    } cases[] = {
        {&defaults, 0, 0, 1},           {&defaults, 1, 1, 2},         {&defaults, 59, 59, 60},
        {&defaults, 60, 60, 70},        {&defaults, 75, 70, 80},      {&defaults, 98, 90, 99},
        {&defaults, 99, 99, INT32_MAX}, {&sparse, 3, 0, 10},          {&sparse, 10, 10, 15},
        {&sparse, 14, 10, 15},          {&sparse, 99, 15, INT32_MAX},
    };
    for (const auto& c : cases) {
        // Neither -1 is an expected result, so both outputs must have been written.
        int32_t low = -1, high = -1;
        findGQBand(*c.bounds, c.gq, low, high);
        EXPECT_EQ(low, c.low) << c.gq;
        EXPECT_EQ(high, c.high) << c.gq;
    }
}

// ---- blocks ----

class GVCFTest : public testing::Test {
  protected:
    // What fill prints through a fresh handle.
    std::string printed(const std::function<void(IOHandle*)>& fill) {
        // Every call reuses the same file name, so the text has to be read back before the next
        // call, which the return below does.
        const std::string path = dir.file("out.txt");
        auto out = openIOHandle(path.c_str(), "w");
        EXPECT_TRUE(out);
        fill(out.get());
        // Closing comes before reading, because output still buffered in the handle would be
        // missing from the file.
        EXPECT_EQ(0, out->close());
        return readFile(path);
    }

    std::string line(const VCFRecord& r, const Strings& samples) {
        return printed([&](IOHandle* h) { r.write(h, samples); });
    }

    // Writes the text to a file and opens it for reading. The name is shared between calls, so a
    // caller should be done with one handle before asking for the next.
    std::unique_ptr<IOHandle> openText(const std::string& text) {
        const std::string path = dir.file("in.txt");
        writeFile(path, text);
        return openIOHandle(path.c_str(), "r");
    }

    // Fresh for each test, since gtest constructs a new fixture object every time.
    testsupport::TempDir dir;
};

// Builds a block over the 0-based, half-open range [start, end) with a band ten wide. When start
// is not below end the loop adds nothing, which is how the merge test obtains boundary marks
// without per-base data.
GQBlock makeBlock(uint32_t start, uint32_t end, int band,
                  std::vector<int32_t> minPL = {0, 30, 300}) {
    GQBlock b;
    b.bandLow = band;
    b.bandHigh = band + 10;
    b.start = start;
    b.end = end;
    b.minPL = std::move(minPL);
    // Entries derived from the position, so any slice shows where it came from.
    for (uint32_t p = start; p < end; ++p) {
        b.gq.push_back(int32_t(p % 97));
        b.dp.push_back(int32_t(p));
        b.bases.push_back("ACGT"[p % 4]);
    }
    return b;
}

// A block together with its exact text, used in both directions: write must print the line and
// read must restore the block.
struct BlockText {
    GQBlock block;
    const char* contig;
    const char* line;
};

// The record test takes element 0 as its worked block, so that entry has to stay first.
std::vector<BlockText> blockTexts() {
    std::vector<BlockText> cases;
    // The printed start is 1-based, 99 becoming 100. Bases and numbers count runs differently:
    // "A1C" is an A, one more A, then a C, while "10x2+12" is 10 twice in total, then 12.
    GQBlock worked;
    worked.bandLow = 20;
    worked.bandHigh = 30;
    worked.start = 99;
    worked.end = 102;
    worked.bases = {'A', 'A', 'C'};
    worked.dp = {10, 10, 12};
    worked.gq = {25, 25, 28};
    worked.minPL = {0, 30, 300};
    cases.push_back(
        {worked, "chr1", "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30,300\n"});

    // The smallest block: runs of one are printed without a count, and negative GQ and PL values
    // must survive the round trip.
    GQBlock one = worked;
    one.start = 0;
    one.end = 1;
    one.bases = {'G'};
    one.dp = {5};
    one.gq = {-1};
    one.minPL = {-3};
    cases.push_back({one, "c", "#FGQB\t1\t20\t30\tc\t1\tG\t5\t-1\t-3\n"});

    GQBlock twelve = worked;
    twelve.start = 3000000000u;  // beyond a signed 32-bit start
    twelve.end = twelve.start + 12;
    twelve.bases.assign(12, 'T');
    twelve.dp = {5, 5, 5, 5, 6, 5, 5, 5, 5, 5, 5, 7};
    twelve.gq = {5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
    // With no likelihoods the last field is empty, but its TAB is still printed.
    twelve.minPL = {};
    cases.push_back({twelve, "chrUn_1",
                     "#FGQB\t12\t20\t30\tchrUn_1\t3000000001\tT11\t5x4+6+5x6+7\t5+6x11\t\n"});

    // A boundary mark has its start one past its end. The length 10 - 11 has to come out as the
    // signed value -1, although the start column is unsigned, as the block above shows. The four
    // data fields stay empty.
    GQBlock mark;
    mark.reset(0);
    mark.start = 11;
    mark.end = 10;
    cases.push_back({mark, "chr2", "#FGQB\t-1\t-1\t-1\tchr2\t12\t\t\t\t\n"});
    return cases;
}

// Uses EXPECT throughout, so one run reports every differing field.
void expectSameBlock(const GQBlock& want, const GQBlock& got) {
    EXPECT_EQ(want.bandLow, got.bandLow);
    EXPECT_EQ(want.bandHigh, got.bandHigh);
    EXPECT_EQ(want.start, got.start);
    EXPECT_EQ(want.end, got.end);
    EXPECT_EQ(want.minPL, got.minPL);
    EXPECT_EQ(want.gq, got.gq);
    EXPECT_EQ(want.dp, got.dp);
    EXPECT_EQ(want.bases, got.bases);
}

TEST_F(GVCFTest, BlockLinesWriteAndReadBack) {
    for (const BlockText& c : blockTexts()) {
        SCOPED_TRACE(c.line);
        bool ok = false;
        EXPECT_EQ(c.line, printed([&](IOHandle* h) { ok = c.block.write(h, c.contig); }));
        EXPECT_TRUE(ok);

        auto in = openText(std::string(c.line) + "next line\n");
        // The target already holds other data, so read must replace each field and not add to the
        // old vectors.
        GQBlock got = makeBlock(1, 4, 7, {1, 2});
        char contig[1024];
        ASSERT_TRUE(got.read(in.get(), contig, sizeof contig));
        EXPECT_STREQ(c.contig, contig);
        expectSameBlock(c.block, got);
        char rest[32];
        // Exactly the 10 bytes of "next line\n" remain, which shows that read stopped right behind
        // its own newline.
        EXPECT_EQ(10, in->read(rest, sizeof rest));
    }
}

// Input that does not begin with "#FGQB" and a TAB is no error: read returns true, sets the contig
// to an empty string and leaves the input untouched for another reader. The block is reset at its
// former end, here 20.
TEST_F(GVCFTest, BlockReadOfAnOrdinaryLine) {
    for (const char* text : {"chr1\t5\t.\tA\tC\t.\t.\t.\n", "#FGQ\n", "#FGQB", ""}) {
        SCOPED_TRACE(text);
        auto in = openText(text);
        GQBlock b = makeBlock(10, 20, 5);
        char contig[16] = "old";
        EXPECT_TRUE(b.read(in.get(), contig, sizeof contig));
        EXPECT_STREQ("", contig);
        GQBlock empty;
        empty.reset(20);
        expectSameBlock(empty, b);
        char rest[64];
        // The comparison proves that nothing was consumed. The clamp to 0 keeps a negative read
        // result from turning into a huge string length.
        EXPECT_EQ(std::string(text),
                  std::string(rest, size_t(std::max<ssize_t>(0, in->read(rest, sizeof rest)))));
    }
}

TEST_F(GVCFTest, MalformedBlockLinesAreRejected) {
    // The first rows vary the valid three-base line "A1C", "10x2+12", "25x2+28". The expanded runs
    // must match the length exactly: "A2C" stands for four bases and "10x3+12" for four depths, so
    // both fail.
    const char* lines[] = {
        "#FGQB\t3\t20\t30\tchr1\t100\tA2C\t10x2+12\t25x2+28\t0\n",       // one base too many
        "#FGQB\t3\t20\t30\tchr1\t100\tA\t10x2+12\t25x2+28\t0\n",         // too few bases
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x3+12\t25x2+28\t0\n",       // depths over
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2\t25x2+28\t0\n",          // depths short
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x-1+28\t0\n",      // negative count
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28;\t0\n",      // stray byte
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30\t\n",  // PL not ended by \n
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30",      // end of input
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28",            // end of input
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\n#FGQB\t1\t2\t3\tc\t1\tA\t1\t1\t\n",  // cut short
        "#FGQB\t3 \t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0\n",  // no TAB after length
        "#FGQB\t3\t20\t30\tchr1 100\tA1C\t10x2+12\t25x2+28\t0\n",    // no TAB after contig
        "#FGQB\t3\t20\t30\tchr1\t100\n",
        "#FGQB\t3\t20\t30\tchr1234567\t100\tA1C\t10x2+12\t25x2+28\t0\n",  // name too long
    };
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        auto in = openText(text);
        GQBlock b;
        // Ten bytes leave room for a name of eight characters, so the row with "chr1234567" must
        // be refused rather than cut.
        char contig[10];
        EXPECT_FALSE(b.read(in.get(), contig, sizeof contig));
    }
    // The longest name that fits: contigSize - 2 bytes.
    auto in = openText("#FGQB\t1\t1\t2\tchr12345\t7\tA\t1\t1\t\n");
    GQBlock b;
    char contig[10];
    EXPECT_TRUE(b.read(in.get(), contig, sizeof contig));
    EXPECT_STREQ("chr12345", contig);
}

// Every row of the join-or-cut table: blocks given as [start, end) and band,
// a start after the end being a boundary mark; an expected band of -1 with
// start == end is an emptied block.
TEST_F(GVCFTest, MergeBlocks) {
    // Half-open positions with the band's lower bound, for inputs and expected results alike.
    struct Span {
        uint32_t start, end;
        int band;
    };
    // The two blocks passed in and what each must hold afterwards. A join collects everything in
    // the second: 100-200 and 200-300 of one band leave b1 empty at 300 and b2 as 100-300. With
    // differing bands an overlap goes to the first block, so 100-250 and 200-300 become 100-250
    // and 250-300.
    struct Case {
        const char* what;
        Span b1, b2, want1, want2;
    } cases[] = {
        {"marks in order", {11, 10, -1}, {21, 20, -1}, {11, 10, -1}, {21, 20, -1}},
        {"marks out of order", {21, 20, -1}, {11, 10, -1}, {10, 10, -1}, {21, 20, -1}},
        {"mark after a block", {100, 200, 20}, {301, 300, -1}, {100, 200, 20}, {301, 300, -1}},
        {"mark inside a block", {100, 200, 20}, {151, 150, -1}, {100, 150, 20}, {151, 150, -1}},
        {"mark at a block's end", {100, 200, 20}, {201, 200, -1}, {100, 200, 20}, {201, 200, -1}},
        {"mark before a block", {100, 200, 20}, {51, 50, -1}, {50, 50, -1}, {100, 200, 20}},
        {"block before a mark", {301, 300, -1}, {100, 200, 20}, {200, 200, -1}, {301, 300, -1}},
        {"block after a mark", {151, 150, -1}, {200, 300, 20}, {151, 150, -1}, {200, 300, 20}},
        {"block across a mark", {151, 150, -1}, {100, 300, 20}, {151, 150, -1}, {151, 300, 20}},
        {"blocks out of order", {200, 300, 20}, {100, 200, 20}, {200, 200, -1}, {200, 300, 20}},
        {"second block inside the first",
         {100, 300, 20},
         {150, 250, 20},
         {250, 250, -1},
         {100, 250, 20}},
        {"a gap", {100, 200, 20}, {201, 300, 20}, {100, 200, 20}, {201, 300, 20}},
        {"bands differ, abutting", {100, 200, 20}, {200, 300, 30}, {100, 200, 20}, {200, 300, 30}},
        {"bands differ, overlapping",
         {100, 250, 20},
         {200, 300, 30},
         {100, 250, 20},
         {250, 300, 30}},
        {"join, abutting", {100, 200, 20}, {200, 300, 20}, {300, 300, -1}, {100, 300, 20}},
        {"join, overlapping", {100, 250, 20}, {200, 300, 20}, {300, 300, -1}, {100, 300, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both inputs carry three likelihoods, as a join needs equal counts. Their values are not
        // compared in this loop; the join below does that.
        GQBlock b1 = makeBlock(c.b1.start, c.b1.end, c.b1.band, {0, 30, 300});
        GQBlock b2 = makeBlock(c.b2.start, c.b2.end, c.b2.band, {5, 10, 200});
        mergeGQBlock(b1, b2);
        const std::pair<const GQBlock*, Span> results[] = {{&b1, c.want1}, {&b2, c.want2}};
        for (const auto& [got, want] : results) {
            EXPECT_EQ(want.start, got->start);
            EXPECT_EQ(want.end, got->end);
            EXPECT_EQ(want.band, got->bandLow);
            // Marks and emptied blocks both fail this test and must hold no per-base data.
            if (want.start < want.end) {
                // Building the wanted range anew gives the right entry for each position, so a
                // slice trimmed at the wrong end shows up even when its length is correct.
                const GQBlock expected = makeBlock(want.start, want.end, want.band);
                EXPECT_EQ(expected.dp, got->dp);
                EXPECT_EQ(expected.gq, got->gq);
                EXPECT_EQ(expected.bases, got->bases);
            } else {
                EXPECT_TRUE(got->dp.empty() && got->gq.empty() && got->bases.empty());
            }
        }
    }

    // A join takes the per-genotype minimum and keeps the first block's upper band.
    GQBlock b1 = makeBlock(100, 200, 20, {0, 40, 300});
    GQBlock b2 = makeBlock(200, 300, 20, {3, 30, 400});
    // Differs from the 30 in b1, so the check below can tell which upper band was kept.
    b2.bandHigh = 99;
    mergeGQBlock(b1, b2);
    // The minimum is taken entry by entry: 0 of 0 and 3, 30 of 40 and 30, 300 of 300 and 400. The
    // result mixes both blocks.
    EXPECT_EQ((std::vector<int32_t>{0, 30, 300}), b2.minPL);
    EXPECT_EQ(30, b2.bandHigh);
    EXPECT_TRUE(b1.minPL.empty());
    EXPECT_EQ(-1, b1.bandHigh);

    // Blocks of different ploidy cannot be joined; neither is touched.
    b1 = makeBlock(100, 200, 20, {0, 30, 300});
    b2 = makeBlock(200, 300, 20, {0, 30});
    EXPECT_THROW(mergeGQBlock(b1, b2), std::runtime_error);
    EXPECT_EQ(200u, b1.end);
    EXPECT_EQ(200u, b2.start);
}

TEST_F(GVCFTest, RecordFromBlock) {
    // A modifiable copy, because fromGQBlock reorders the block's depth and GQ vectors.
    GQBlock worked = blockTexts()[0].block;
    VCFRecord r;
    // The record arrives with old contents. Neither this id nor the OLD entry may appear in the
    // line printed below.
    r.id = "stale";
    r.appendInfoInt("OLD", 1);
    r.fromGQBlock(worked, "chr1", "S");
    // The 0-based start 99 prints as 100, and END is 102. GQ is 30, taken from the likelihoods
    // 0,30,300 and not from the per-base values 25 and 28. DP is the median depth and MIN_DP the
    // smallest.
    EXPECT_EQ(
        "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=102\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,300\n",
        line(r, {"S"}));
    // The record points at the block's own bases instead of copying them, so the block must stay
    // alive and unchanged for as long as the record is used.
    EXPECT_EQ(worked.bases.data(), r.ref.bases);
    EXPECT_EQ(99u, r.pos);
    EXPECT_EQ(102u, r.end);

    // For an even count DP is the upper middle value: 7, 3, 9, 4 sorts to 3, 4, 7, 9 and gives 7.
    // With a smallest PL of 0, GQ is the second smallest, capped at 99, so 9,0,5,1 gives 1 and
    // 0,200 gives 99. The genotype has one reference allele fewer than there are likelihoods and
    // stays reference even when the smallest PL is not the first.
    struct Case {
        std::vector<int32_t> dp, minPL;
        const char* format;  // GT:DP:GQ:MIN_DP:PL of the sample, as printed
    } cases[] = {
        {{7, 3, 9, 4}, {0, 0, 40}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:0:3:0,0,40"},
        {{7, 3, 9}, {20, 0, 900}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:20:3:20,0,900"},
        {{1}, {0, 200}, "GT:DP:GQ:MIN_DP:PL\t0:1:99:1:0,200"},
        {{2, 2}, {9, 0, 5, 1}, "GT:DP:GQ:MIN_DP:PL\t0/0/0:2:1:2:9,0,5,1"},
        // Fewer than two likelihoods: no call, and no GQ or PL.
        {{4}, {7}, "GT:DP:MIN_DP\t.:4:4"},
        {{4}, {}, "GT:DP:MIN_DP\t.:4:4"},
    };
    for (const Case& c : cases) {
        GQBlock b = makeBlock(10, 10 + uint32_t(c.dp.size()), 0, c.minPL);
        b.dp = c.dp;
        // The depths in reverse, so the two vectors start in different orders and each must be
        // sorted on its own.
        b.gq = std::vector<int32_t>(c.dp.rbegin(), c.dp.rend());
        r.fromGQBlock(b, "c", "S");
        const std::string printed = line(r, {"S"});
        // Cuts the line from the FORMAT column on and drops the final newline.
        EXPECT_EQ(c.format,
                  printed.substr(printed.find("GT:"), printed.size() - printed.find("GT:") - 1));
        // Sorting happens inside the block passed in. Afterwards entry k no longer belongs to
        // position start + k, so the block's own line has to be written, or a merge done, before
        // this call.
        EXPECT_TRUE(std::is_sorted(b.dp.begin(), b.dp.end()));
        EXPECT_TRUE(std::is_sorted(b.gq.begin(), b.gq.end()));
    }
}

}  // namespace

}  // namespace plx
