/*
 * Pins down what the text parsers return and, just as important, what they leave in the output on
 * failure. The number parsers return 0, EINVAL for malformed text or ERANGE for a value that does
 * not fit, and the stored value after an error differs from type to type. Most number tests are
 * tables run through expectCases(), which presets the output to a sentinel so that an untouched
 * output can be told from a written one. The splitting tests cover copying and in-place forms, and
 * the key/value tests build on the same rules for pieces.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plx {

namespace {

// One row of a parser table. The stored member is what the output must hold after the call, on
// failure as well as on success.
template <class T>
struct Case {
    const char* text;
    int rc;
    T stored;
};

// Runs every case starting from the sentinel, so that "unchanged" shows.
template <class T, class Parse>
void expectCases(const char* name, Parse parse, T sentinel, const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) {
        // The sentinel is put back for each row, so a value left by an earlier row cannot make a
        // missing store look right.
        T value = sentinel;
        EXPECT_EQ(c.rc, parse(c.text, &value)) << name << " \"" << c.text << "\"";
        EXPECT_EQ(c.stored, value) << name << " \"" << c.text << "\"";
    }
}

// No row parses or clamps to this number, so finding it afterwards means that the parser did not
// write.
constexpr int32_t kIntSentinel = -777;

// The prefix picks the base: "0x1F" is 1 * 16 + 15 = 31 and "010" is octal 8, which is why "08" is
// invalid rather than 8. Malformed text leaves the output alone, while overflow stores the nearer
// limit, whether the number merely exceeds 32 bits or exceeds 64 bits too.
TEST(ParseInt, BaseRulesOverflowAndInvalidTexts) {
    expectCases<int32_t>("parseInt", parseInt, kIntSentinel,
                         {
                             {"0x1F", 0, 31},
                             {"0X7fffffff", 0, INT32_MAX},
                             {"  -0x10", 0, -16},
                             {"010", 0, 8},
                             {"+7", 0, 7},
                             {" 42", 0, 42},
                             {"0", 0, 0},
                             {"-2147483648", 0, INT32_MIN},
                             {"12\t ", 0, 12},  // trailing blanks are tolerated
                             // Digits the base does not allow, and any other
                             // leftovers, make the text invalid.
                             {"08", EINVAL, kIntSentinel},
                             {"12abc", EINVAL, kIntSentinel},
                             {"0x", EINVAL, kIntSentinel},
                             {"1 2", EINVAL, kIntSentinel},
                             {"abc", EINVAL, kIntSentinel},
                             {"", EINVAL, kIntSentinel},
                             {"--5", EINVAL, kIntSentinel},
                             {"3000000000", ERANGE, INT32_MAX},
                             {"-3000000000", ERANGE, INT32_MIN},
                             {"99999999999999999999", ERANGE, INT32_MAX},
                             {"-99999999999999999999", ERANGE, INT32_MIN},
                         });
}

// With the range 1 to 5, "7" stores 5 and "0" stores 1. Numbers too large for any integer type are
// clamped to these bounds as well, not to the limits of int32_t. Malformed text still leaves the
// output untouched, even when it starts with a valid number as "5x" does.
TEST(ParseInt, RangeFormStoresTheViolatedBound) {
    auto parse = [](const char* text, int32_t* out) { return parseIntInRange(text, 1, 5, out); };
    expectCases<int32_t>("parseIntInRange", parse, kIntSentinel,
                         {
                             {"3", 0, 3},
                             {"7", ERANGE, 5},
                             {"0", ERANGE, 1},
                             {"99999999999999999999", ERANGE, 5},
                             {"-99999999999999999999", ERANGE, 1},
                             {"5x", EINVAL, kIntSentinel},
                             {"x", EINVAL, kIntSentinel},
                         });
}

// A negative number counts as too large, not too small, so "-1" stores UINT32_MAX. "-0" is plain
// zero and succeeds.
TEST(ParseUInt, NegativeTextsAndOverflowStoreTheMaximum) {
    constexpr uint32_t kSentinel = 777;
    expectCases<uint32_t>("parseUInt", parseUInt, kSentinel,
                          {
                              {"4294967295", 0, UINT32_MAX},
                              {"0x10", 0, 16},
                              {"017", 0, 15},
                              {"-0", 0, 0},
                              {"-1", ERANGE, UINT32_MAX},
                              {"4294967296", ERANGE, UINT32_MAX},
                              {"99999999999999999999", ERANGE, UINT32_MAX},
                              {"019", EINVAL, kSentinel},
                              {"9z", EINVAL, kSentinel},
                          });
    auto inRange = [](const char* text, uint32_t* out) {
        return parseUIntInRange(text, 10, 20, out);
    };
    // "-1" ends at the upper bound 20 although it is numerically below 10, because negative text
    // is treated as overflow. "5" is an ordinary value under the range and ends at 10.
    expectCases<uint32_t>("parseUIntInRange", inRange, kSentinel,
                          {
                              {"15", 0, 15},
                              {"5", ERANGE, 10},
                              {"25", ERANGE, 20},
                              {"-1", ERANGE, 20},
                              {"q", EINVAL, kSentinel},
                          });
}

// Unlike the 32-bit parsers, this one overwrites the output with 0 when the text is malformed. A
// caller cannot keep a default in the output variable and rely on it surviving EINVAL.
TEST(ParseLong, InvalidTextsStoreZero) {
    constexpr int64_t kSentinel = -777;
    expectCases<int64_t>("parseLong", parseLong, kSentinel,
                         {
                             {"-12", 0, -12},
                             {"9223372036854775807", 0, INT64_MAX},
                             {"0x7fffffffffffffff", 0, INT64_MAX},
                             {"9223372036854775808", ERANGE, INT64_MAX},
                             {"-9223372036854775809", ERANGE, INT64_MIN},
                             {"abc", EINVAL, 0},
                             {"12abc", EINVAL, 0},
                         });
    auto inRange = [](const char* text, int64_t* out) {
        return parseLongInRange(text, -10, 10, out);
    };
    expectCases<int64_t>("parseLongInRange", inRange, kSentinel,
                         {
                             {"-10", 0, -10},
                             {"11", ERANGE, 10},
                             {"-11", ERANGE, -10},
                             {"99999999999999999999", ERANGE, 10},
                             {"z", EINVAL, 0},
                         });
}

// A value with its top bit set is refused as negative and stores 0: 9223372036854775808 is 2^63,
// the smallest such value, and "-2" wraps to 2^64 - 2. The one exception is UINT64_MAX, accepted
// both in digits and as "-1". A number of 2^64 or more is a true overflow and stores the maximum
// instead.
TEST(ParseULong, TopBitValuesAreTakenAsNegative) {
    constexpr uint64_t kSentinel = 777;
    expectCases<uint64_t>("parseULong", parseULong, kSentinel,
                          {
                              {"0x10", 0, 16},
                              {"18446744073709551615", 0, UINT64_MAX},
                              {"-1", 0, UINT64_MAX},
                              {"18446744073709551616", ERANGE, UINT64_MAX},
                              {"-2", ERANGE, 0},
                              {"9223372036854775808", ERANGE, 0},
                              {"x", EINVAL, 0},
                          });
    auto inRange = [](const char* text, uint64_t* out) {
        return parseULongInRange(text, 5, 100, out);
    };
    // The two kinds of ERANGE stay apart here: "-2" goes to the lower bound 5, true overflow to
    // the upper bound 100. Malformed text stores 0, which lies outside the range, so the return
    // code must be checked before the value is used.
    expectCases<uint64_t>("parseULongInRange", inRange, kSentinel,
                          {
                              {"50", 0, 50},
                              {"1", ERANGE, 5},
                              {"200", ERANGE, 100},
                              {"-2", ERANGE, 5},
                              {"18446744073709551616", ERANGE, 100},
                              {"x", EINVAL, 0},
                          });
}

// Infinity is handled like overflow, so the result is the largest finite double with the matching
// sign and ERANGE. Underflow to zero is also ERANGE, but a subnormal that can still be represented
// succeeds. Hexadecimal floats are accepted: "0x1p3" is 1 * 2^3 = 8.
TEST(ParseDouble, OverflowInfinityUnderflowAndGarbage) {
    constexpr double kSentinel = -777.5;
    expectCases<double>("parseDouble", parseDouble, kSentinel,
                        {
                            {"1.5", 0, 1.5},
                            {" 2.5 ", 0, 2.5},
                            {"0x1p3", 0, 8.0},
                            {"4.9e-324", 0, 4.9e-324},  // subnormal, kept
                            {"1e999", ERANGE, DBL_MAX},
                            {"-1e999", ERANGE, -DBL_MAX},
                            {"inf", ERANGE, DBL_MAX},
                            {"-Infinity", ERANGE, -DBL_MAX},
                            {"1e-999", ERANGE, 0.0},
                            {"1.5x", EINVAL, 0.0},
                            {"abc", EINVAL, 0.0},
                            {"", EINVAL, 0.0},
                        });
    auto inRange = [](const char* text, double* out) {
        return parseDoubleInRange(text, 1.0, 100.0, out);
    };
    // "1e-999" underflows to 0, which is then below the range and becomes 1. "50%" stores 0.0
    // despite the lower bound of 1, as malformed text is not clamped.
    expectCases<double>("parseDoubleInRange", inRange, kSentinel,
                        {
                            {"50", 0, 50.0},
                            {"150", ERANGE, 100.0},
                            {"-1", ERANGE, 1.0},
                            {"1e999", ERANGE, 100.0},
                            {"-inf", ERANGE, 1.0},
                            {"1e-999", ERANGE, 1.0},
                            {"50%", EINVAL, 0.0},
                        });
}

// Comparisons with NaN are false, so neither bound rejects it and the range form returns 0 with
// NaN stored. Callers that need a finite number must test for it themselves.
TEST(ParseDouble, NanPassesEveryTest) {
    double value = 0;
    EXPECT_EQ(0, parseDouble("nan", &value));
    EXPECT_TRUE(std::isnan(value));
    // Cleared so that the NaN from the first call cannot satisfy the second check.
    value = 0;
    EXPECT_EQ(0, parseDoubleInRange("nan", 0.0, 1.0, &value));
    EXPECT_TRUE(std::isnan(value));
}

TEST(ParseBool, TrueOrFalseInAnyCase) {
    struct {
        const char* text;
        int rc;
        bool stored;
    } cases[] = {
        {"TRUE", 0, true},     {"false", 0, false}, {"FaLsE", 0, false},
        {"yes", EINVAL, true}, {"1", EINVAL, true}, {"", EINVAL, true},
    };
    for (const auto& c : cases) {
        bool value = true;
        // Where success is expected, the output starts as the opposite of the result, so the
        // parser has to write it. For invalid text it starts as true and must remain true.
        if (c.rc == 0) value = !c.stored;
        EXPECT_EQ(c.rc, parseBool(c.text, &value)) << c.text;
        EXPECT_EQ(c.stored, value) << c.text;
    }
}

// Empty pieces at the start and in the middle are kept, but one after a final separator is
// dropped: "a,,b," gives "a", "" and "b". Empty text gives no pieces. Matching goes from left to
// right, so "a:::b" split at "::" leaves ":b".
TEST(Split, PiecesBetweenSeparators) {
    struct {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}}, {",a", ",", {"", "a"}},       {"", ",", {}},
        {"x::y", "::", {"x", "y"}},     {"a:::b", "::", {"a", ":b"}}, {"abc", ";", {"abc"}},
    };
    for (const auto& c : cases) {
        // The entry already present must survive, since splitString() appends to the vector and
        // does not clear it.
        std::vector<std::string> out = {"kept"};
        splitString(c.text, c.sep, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, out) << c.text;

        // The in-place form ends each piece inside the text itself, so it needs a writable copy.
        // Its pointers lead into that buffer and are valid only while the buffer lives unchanged.
        std::string buffer = c.text;
        std::vector<char*> inPlace;
        splitStringInPlace(buffer.data(), c.sep, inPlace);
        // An assertion rather than an expectation, because the loop below indexes both vectors
        // with the same counter.
        ASSERT_EQ(c.pieces.size(), inPlace.size()) << c.text;
        for (size_t i = 0; i < inPlace.size(); ++i) {
            EXPECT_EQ(c.pieces[i], inPlace[i]) << c.text;
            EXPECT_GE(inPlace[i], buffer.data());
            EXPECT_LE(inPlace[i], buffer.data() + buffer.size());
        }
    }
}

TEST(Split, OnceAtTheFirstSeparator) {
    std::string first = "old", second = "old";
    splitOnce("k=v=w", "=", first, second);
    EXPECT_EQ("k", first);
    EXPECT_EQ("v=w", second);
    // Without a separator the whole text is the first part, and the second is emptied rather than
    // left at its previous value.
    splitOnce("abc", "=", first, second);
    EXPECT_EQ("abc", first);
    EXPECT_EQ("", second);

    char text[] = "key::val::x";
    char* a = nullptr;
    char* b = nullptr;
    EXPECT_EQ(2u, splitOnceInPlace(text, "::", &a, &b));
    EXPECT_EQ(text, a);
    EXPECT_STREQ("key", a);
    // "key" takes three characters and the separator two, so the second part starts at offset 5.
    // Later separators remain in it.
    EXPECT_EQ(text + 5, b);
    EXPECT_STREQ("val::x", b);

    char plain[] = "plain";
    // A result of 0 means that no separator was found, yet the first pointer is still set to the
    // text. The second becomes null, so it must be checked before use, and the text is not
    // modified.
    EXPECT_EQ(0u, splitOnceInPlace(plain, "::", &a, &b));
    EXPECT_EQ(plain, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_STREQ("plain", plain);
}

// Only the first key/value separator in a piece counts, so "y=a=b" maps "y" to "a=b". A piece
// without one becomes a key with an empty value, and the empty piece in "x=1,,y=a=b" becomes an
// empty key. In the map a repeated key takes its last value.
TEST(KeyValue, MapKeepsTheLastValueListKeepsAll) {
    using Map = std::map<std::string, std::string>;
    struct {
        const char* text;
        const char* pieceSep;
        const char* kvSep;
        Map expected;
    } cases[] = {
        {"verbose=1,decode_md=0,verbose=2", ",", "=", {{"verbose", "2"}, {"decode_md", "0"}}},
        {"a,b=", ",", "=", {{"a", ""}, {"b", ""}}},
        {"x=1,,y=a=b", ",", "=", {{"x", "1"}, {"", ""}, {"y", "a=b"}}},
        {"ID:rg1\tSM:s:1", "\t", ":", {{"ID", "rg1"}, {"SM", "s:1"}}},
        {"", ";", "=", {}},
    };
    for (const auto& c : cases) {
        Map out;
        parseKeyValueMap(c.text, c.pieceSep, c.kvSep, out);
        EXPECT_EQ(c.expected, out) << c.text;
    }

    // The list form appends after existing entries and keeps both "f" pairs in text order. The
    // final ";" adds no entry.
    std::vector<std::pair<std::string, std::string>> list = {{"pre", "0"}};
    parseKeyValueList("f=1;f=2;g;", ";", "=", list);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"pre", "0"}, {"f", "1"}, {"f", "2"}, {"g", ""}};
    EXPECT_EQ(expected, list);
}

}  // namespace

}  // namespace plx
