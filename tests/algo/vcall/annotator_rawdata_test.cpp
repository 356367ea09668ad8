/*
 * Feeds raw annotation text through the splitter, the number parsers and the RawData classes that
 * merge it across inputs. A RawData object is built under a key, given texts through accumulate
 * together with an allele map, and then printed by format; reset may come in between. The table
 * test starts a fresh object for each row and checks the flag of every step as well as the final
 * text. The last test keeps one object over several rounds, so anything that survives a reset
 * shows up in the next output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/annotator.h"

namespace plx {

namespace {

// Empty text gives no pieces, while a lone separator gives two empty ones: apart from empty text,
// there is one piece more than there are separators.
TEST(RawFieldTest, SplittingPassesEveryPieceInOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},          {"a", {"a"}},    {"a|bc||d", {"a", "bc", "", "d"}},
        {"a|", {"a", ""}}, {"|", {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        EXPECT_TRUE(forEachField(c.text, std::strlen(c.text), '|', [&](const char* p, size_t n) {
            got.emplace_back(p, n);
            return true;
        }));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
    int calls = 0;
    // The callback accepts the first piece (1 < 2) and refuses the second (2 < 2), which ends the
    // walk with false before the third piece is seen.
    EXPECT_FALSE(forEachField("1,2,3", 5, ',', [&](const char*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(RawFieldTest, NumbersMustFillTheirPiece) {
    struct IntCase {
        const char* text;
        size_t len;
        bool ok;
        long value;
    };
    // The given length ends a number, so "12,5" with length 2 reads 12. The prefix picks the base:
    // "010" is octal 8 and "0x10" is 16. An empty piece is a valid 0, but a leftover character, as
    // in "1x", is refused.
    const IntCase ints[] = {
        {"12", 2, true, 12}, {"-7", 2, true, -7},  {"0x10", 4, true, 16},
        {"010", 3, true, 8}, {"", 0, true, 0},     {"12,5", 2, true, 12},
        {"1x", 2, false, 0}, {"1.5", 3, false, 0}, {"-", 1, false, 0},
    };
    for (const IntCase& c : ints) {
        // No accepted row expects -1, so a parser that reports success without storing a value is
        // caught.
        long v = -1;
        EXPECT_EQ(parseRawInt(c.text, c.len, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    double d = 0;
    EXPECT_TRUE(parseRawDouble("1.5e2", 5, d));
    EXPECT_DOUBLE_EQ(d, 150);
    EXPECT_TRUE(parseRawDouble("-3|", 2, d));
    EXPECT_DOUBLE_EQ(d, -3);
    EXPECT_FALSE(parseRawDouble("2.5x", 4, d));
    // A piece longer than any short buffer is still read whole.
    const std::string longText = std::string(100, '0') + "42";
    EXPECT_TRUE(parseRawDouble(longText.data(), longText.size(), d));
    EXPECT_DOUBLE_EQ(d, 42);
}

struct Step {
    // Entry i names the piece of the text that output allele i takes, or -1 for none. In
    // "per-allele sums", {1, -1} adds the second piece "7,8" to allele 0 (1+7, 2+8) and leaves
    // allele 1 at 3,4.
    std::vector<int> amap;
    const char* text;
    bool ok;
};

struct RawCase {
    const char* what;
    // A factory instead of an object, so that rows sharing a kind do not share state.
    std::function<std::unique_ptr<Annotator::RawData>()> make;
    std::vector<Step> steps;
    bool resetAfter;
    bool formats;
    const char* value;
};

TEST(RawDataTest, CombiningTable) {
    auto sum = [] { return std::make_unique<SumRawData>("DP"); };
    auto median = [] { return createMedianRawData("DP"); };
    // The second argument is the count of numbers held per allele: 2 here, 1 for the doubles
    // below.
    auto asInt = [] { return std::make_unique<ASSumRawData<int>>("DP", 2); };
    auto asDouble = [] { return std::make_unique<ASSumRawData<double>>("DP", 1); };
    auto kv = [] { return std::make_unique<ASKVRawData>("DP"); };
    const std::vector<int> one = {0};
    const std::vector<int> two = {0, 1};
    // A refused text is not rolled back: numbers read before the bad spot stay, so "1,2,3" fails
    // yet leaves 1,2. A sum prints without decimals only while its inputs are bare digits, so "-3"
    // prints -3.000. The median of 1, 2, 3, 4 is 3, the upper of the middle pair. Histograms print
    // in ascending order of value and leave out zero counts; after a reset they still format, as
    // empty pieces, where the other kinds refuse.
    const RawCase cases[] = {
        {"sum of integers", sum, {{one, "12", true}, {one, "30", true}}, false, true, "42"},
        {"sum with a fraction",
         sum,
         {{one, "12", true}, {one, "1.5", true}},
         false,
         true,
         "13.500"},
        {"fraction stays", sum, {{one, "1.5", true}, {one, "2", true}}, false, true, "3.500"},
        {"sign is not integral", sum, {{one, "-3", true}}, false, true, "-3.000"},
        {"never fed", sum, {}, false, false, ""},
        {"malformed adds nothing", sum, {{one, "5", true}, {one, "1x", false}}, false, true, "5"},
        {"sum reset", sum, {{one, "5", true}}, true, false, ""},
        {"median of four",
         median,
         {{one, "4", true}, {one, "1", true}, {one, "3", true}, {one, "2", true}},
         false,
         true,
         "3"},
        {"median fraction", median, {{one, "1.5", true}}, false, true, "1.500"},
        {"median of mixed",
         median,
         {{one, "3", true}, {one, "1.5", true}, {one, "2", true}},
         false,
         true,
         "2.000"},
        {"median never fed", median, {}, false, false, ""},
        {"median reset", median, {{one, "5", true}}, true, false, ""},
        {"per-allele sums",
         asInt,
         {{two, "1,2|3,4", true}, {{1, -1}, "5,6|7,8", true}},
         false,
         true,
         "8,10|3,4"},
        {"too many numbers", asInt, {{one, "1,2,3", false}}, false, true, "1,2"},
        {"too few numbers", asInt, {{one, "1", false}}, false, true, "1,0"},
        {"empty piece", asInt, {{two, "|1,1", false}}, false, true, "0,0|0,0"},
        {"hexadecimal", asInt, {{one, "0x10,1", true}}, false, true, "16,1"},
        {"trailing comma reads 0", asInt, {{one, "1,", true}}, false, true, "1,0"},
        {"missing allele piece", asInt, {{two, "1,2", false}}, false, true, "1,2|0,0"},
        {"malformed number", asInt, {{one, "1,z", false}}, false, true, "1,0"},
        {"unmapped alleles only", asInt, {{{-1, -1}, "1,2", true}}, false, false, ""},
        {"per-allele reset", asInt, {{two, "1,2|3,4", true}}, true, false, ""},
        {"per-allele doubles",
         asDouble,
         {{two, "1.5|2", true}, {{1, 0}, "1|0.25", true}},
         false,
         true,
         "1.750|3.000"},
        {"histograms",
         kv,
         {{two, "20,3|30,1", true}, {{0, -1}, "20,1", true}},
         false,
         true,
         "20,4|30,1"},
        {"histograms reset", kv, {{two, "20,3|30,1", true}}, true, true, "|"},
        {"histogram order and zero counts",
         kv,
         {{one, "30,1,20,2,25,0", true}},
         false,
         true,
         "20,2,30,1"},
        {"odd numbers", kv, {{one, "20,1,30", false}}, false, true, "20,1"},
        {"histogram missing piece", kv, {{two, "20,1", false}}, false, true, "20,1|"},
        {"empty allele map", kv, {{{}, "garbage", true}}, false, false, ""},
        {"histograms never fed", kv, {}, false, false, ""},
    };
    for (const RawCase& c : cases) {
        std::unique_ptr<Annotator::RawData> raw = c.make();
        for (const Step& s : c.steps)
            EXPECT_EQ(raw->accumulate(s.amap, s.text, std::strlen(s.text)), s.ok)
                << c.what << ": " << s.text;
        if (c.resetAfter) raw->reset();
        // No row expects "unset", so a format that returns true without writing its outputs fails
        // below.
        std::string key = "unset", value = "unset";
        ASSERT_EQ(raw->format(key, value), c.formats) << c.what;
        if (c.formats) {
            EXPECT_EQ(key, "DP") << c.what;
            EXPECT_EQ(value, c.value) << c.what;
        }
    }
}

TEST(RawDataTest, ReusedAfterResetLikeNew) {
    SumRawData sum("RAW_MQ");
    ASSERT_TRUE(sum.accumulate({}, "1.5", 3));
    sum.reset();
    // Printing "7" and not "7.000" needs reset to clear the memory of the earlier fraction, not
    // just the total.
    ASSERT_TRUE(sum.accumulate({}, "7", 1));
    std::string key, value;
    ASSERT_TRUE(sum.format(key, value));
    EXPECT_EQ(key, "RAW_MQ");
    EXPECT_EQ(value, "7");

    // Texts are read only up to len: the merger passes views into a line.
    ASSERT_TRUE(sum.accumulate({}, "3;DP=9", 1));
    // Formatting does not use up the total: 7 from the earlier round plus 3 gives 10.
    ASSERT_TRUE(sum.format(key, value));
    EXPECT_EQ(value, "10");

    ASKVRawData kv("AS_RAW_MQRankSum");
    ASSERT_TRUE(kv.accumulate({0, 1}, "20,3|30,1", 9));
    kv.reset();
    // The empty first piece is accepted and leaves allele 0 without counts. Had the reset kept the
    // old count of 1, allele 1 would print 30,3.
    ASSERT_TRUE(kv.accumulate({0, 1}, "|30,2", 5));
    ASSERT_TRUE(kv.format(key, value));
    EXPECT_EQ(key, "AS_RAW_MQRankSum");
    EXPECT_EQ(value, "|30,2");
}

}  // namespace

}  // namespace plx
