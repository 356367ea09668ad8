/*
 * Runs the CIGAR functions on short texts: a text is parsed, the elements are appended to, trimmed
 * or left-aligned, and the result is printed back to text and compared. The parser reports
 * malformed text as an empty Cigar, while trimCigar and leftAlignCigarSequentially throw. Trimming
 * and aligning can work in place, so table rows start from a freshly parsed Cigar.
 */
#include "readdata/bam/cigar.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/testsupport.h"

namespace plx {

namespace {

// A mistyped table entry would parse to an empty Cigar; the check names its text, and being
// non-fatal it lets the remaining rows run.
Cigar C(const char* text) {
    Cigar c = parseCigarString(text);
    EXPECT_FALSE(c.empty()) << text;
    return c;
}

TEST(CigarTest, ParsesTextAndRefusesMalformedText) {
    EXPECT_EQ(cigarToString(parseCigarString("10M2I5M")), "10M2I5M");
    EXPECT_EQ(parseCigarString("10M2I5M").size(), 3u);
    // Neighbours with the same operator merge while parsing, so 3M2M becomes one element of 5.
    EXPECT_EQ(cigarToString(parseCigarString("3M2M")), "5M");
    EXPECT_EQ(cigarToString(parseCigarString(" +4S1=2X1B")), "4S1=2X1B");
    // 268435455 is 2^28 - 1, the greatest length an element holds; one more is refused below.
    EXPECT_EQ(parseCigarString("268435455M")[0], cigarElement(kMaxCigarLength, kCigarMatch));
    // In 200000000M200000000M each length fits, but the merged 400000000 does not. The
    // twenty-digit length would overflow even 64 bits. A trailing space is refused although a
    // leading one is accepted.
    for (const char* bad : {"5M0I", "10", "10Q", "-5M", "", "M", "5M ", "268435456M",
                            "200000000M200000000M", "99999999999999999999M"}) {
        EXPECT_TRUE(parseCigarString(bad).empty()) << bad;
    }
}

TEST(CigarTest, LengthsAndOps) {
    const Cigar c = C("2S3M1I4D2N1=1X5H");
    // M, D, N, = and X use up reference. Clips and the insertion add nothing.
    EXPECT_EQ(cigarReferenceLength(c), 3 + 4 + 2 + 1 + 1);
    // S, M, I, = and X use up read bases; the hard clip does not, as its bases are absent from the
    // read.
    EXPECT_EQ(cigarQueryLength(c), 2 + 3 + 1 + 1 + 1);
}

TEST(CigarTest, AppendMergesAndMovesTheStartForALeadingDeletion) {
    Cigar c;
    int32_t shift = 0;
    // A deletion with nothing before it is not stored; its 4 goes to shift instead, the distance
    // by which the start moves.
    appendCigarElement(c, cigarElement(4, kCigarDel), shift);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(shift, 4);
    appendCigarElement(c, cigarElement(2, kCigarMatch), shift);
    appendCigarElement(c, cigarElement(3, kCigarMatch), shift);
    // This deletion follows a match, so it is stored and shift keeps its 4.
    appendCigarElement(c, cigarElement(1, kCigarDel), shift);
    EXPECT_EQ(cigarToString(c), "5M1D");
    EXPECT_EQ(shift, 4);
}

// The range is of 0-based read positions, both ends included. In 15M2I20M the elements cover 0-14,
// 15-16 and 17-36, so 10..31 keeps 5M, 2I and 15M. A deletion lies between two read positions: in
// 10M3D20M it stays when first is 10 and goes when first is 11.
TEST(CigarTest, TrimKeepsQueryRange) {
    struct Case {
        const char* cigar;
        int32_t first, last;
        const char* want;
    } cases[] = {
        {"15M2I20M", 10, 31, "5M2I15M"},
        {"10M3D20M", 10, 29, "3D20M"},
        {"12M3D10M", 0, 11, "12M3D"},
        {"12M3D2D10M", 0, 11, "12M5D"},  // deletions after last stay, merged
        {"5S10M5S", 3, 16, "2S10M2S"},
        {"10M3D20M", 11, 29, "19M"},  // a deletion before first goes
        {"10M2I10M", 10, 11, "2I"},
        {"10M", 0, 9, "10M"},
        {"10M5N10M", 0, 9, "10M"},  // the N lies past the scan's end
    };
    for (const Case& t : cases) {
        Cigar c = C(t.cigar);
        trimCigar(c, t.first, t.last);
        EXPECT_EQ(cigarToString(c), t.want) << t.cigar << " " << t.first << ".." << t.last;
    }
}

TEST(CigarTest, TrimRefusesSkipsAndClipsOfOtherKindsInsideTheScan) {
    for (const char* text : {"5M3N10M", "2H10M", "5M1P5M", "5M1B5M"}) {
        Cigar c = C(text);
        // Each unsupported operator is met before read position 8 is reached, unlike the N in the
        // last row of the test above.
        EXPECT_EQ(testsupport::errorOf([&] { trimCigar(c, 1, 8); }),
                  "Unsupported cigar operator in trimCigar")
            << text;
        // A refused trim leaves the Cigar as it was.
        EXPECT_EQ(cigarToString(c), text);
    }
}

// The indel moves left as long as the aligned bases stay equal. With ACGT against ACGTGT the
// inserted GT repeats the GT before it, so 4M2I becomes 2M2I2M; an inserted CA does not, and
// stays. Anything but exactly one M and one indel is left alone, as the 4M2I1M row shows.
TEST(CigarTest, LeftAlignSingleIndel) {
    struct Case {
        const char* cigar;
        const char* ref;
        const char* read;
        const char* want;
    } cases[] = {
        {"5M2I", "AAAAA", "AAAAAAA", "2I5M"},     {"4M2I", "ACGT", "ACGTGT", "2M2I2M"},
        {"4M2I", "ACGT", "ACGTCA", "4M2I"},       {"4M2D", "ACGTGT", "ACGT", "2M2D2M"},
        {"3M1D", "CAAA", "CAA", "1M1D2M"},        {"3M1D", "AAAA", "AAA", "1D3M"},
        {"1S3M1D", "AAAAA", "AAAA", "1S3M1D"},  // not [M, indel]
        {"4M2I1M", "ACGTG", "ACGTGTG", "4M2I1M"},
    };
    for (const Case& t : cases) {
        Cigar c = C(t.cigar);
        leftAlignSingleIndel(c, t.ref, t.read);
        EXPECT_EQ(cigarToString(c), t.want) << t.cigar;
    }
}

// In 3M1D3M1D2M the first pair becomes 1M1D2M and the second 1D3M. The trailing 2M then merges
// with that 3M, which gives 1M1D2M1D5M.
TEST(CigarTest, LeftAlignSequentiallyMovesEachIndelWithinItsOwnMatch) {
    struct Case {
        const char* cigar;
        std::string ref, read;
        int32_t refOffset, readOffset;
        const char* want;
    } cases[] = {
        {"5M2I3M", std::string(8, 'A'), std::string(10, 'A'), 0, 0, "2I8M"},
        {"10M", "ACGTACGTAC", "ACGTACGTAC", 0, 0, "10M"},
        {"1S4M1X3M", "ACGTAGGT", "TACGTACGT", 0, 0, "1S4M1X3M"},
        // Each deletion moves within its own M only, never back past the
        // previous indel's place.
        {"3M1D3M1D2M", "CAAAAAAAAG", "CAAAAAAG", 0, 0, "1M1D2M1D5M"},
        // A segment with anything but one M before its indel stays.
        {"1S3M1I2M", "AAAAA", "AAAAAAA", 0, 0, "1S3M1I2M"},
        {"2M1X2M1D1M", "AAAAAAA", "AAAAAA", 0, 0, "2M1X2M1D1M"},
        // Offsets position the CIGAR in the bases.
        {"3M1D1M", "GGCAAAT", "CAAT", 2, 0, "1M1D3M"},
        {"3M1I1M", "CAAT", "GGCAAAT", 0, 2, "1M1I3M"},
        // A deletion running past the end of the reference given stays.
        {"3M2D", "CAA", "CAA", 0, 0, "3M2D"},
        {"3M2D", "CAAAA", "CAA", -1, 0, "3M2D"},
    };
    for (const Case& t : cases) {
        Cigar in = C(t.cigar), out;
        leftAlignCigarSequentially(in, t.ref.data(), int64_t(t.ref.size()), t.read.data(),
                                   int64_t(t.read.size()), t.refOffset, t.readOffset, out);
        EXPECT_EQ(cigarToString(out), t.want) << t.cigar;
        // This must come before the in-place call, which overwrites the input.
        EXPECT_EQ(cigarToString(in), t.cigar);
        // In place gives the same.
        leftAlignCigarSequentially(in, t.ref.data(), int64_t(t.ref.size()), t.read.data(),
                                   int64_t(t.read.size()), t.refOffset, t.readOffset, in);
        EXPECT_EQ(cigarToString(in), t.want) << t.cigar;
    }
}

// Callers catch std::exception and skip the region; the failure text is
// fixed, with the input CIGAR and a trailing space.
TEST(CigarTest, LeftAlignSequentiallyFailsAsAStandardExceptionWhenLengthsDisagree) {
    // Two Ms merging past 28 bits lose reference length.
    const Cigar in = {cigarElement(kMaxCigarLength, kCigarMatch), cigarElement(1, kCigarMatch)};
    Cigar out = C("7M");
    try {
        // The input is built from elements because the parser would refuse 268435455M1M: its
        // merged length, 268435456, needs a 29th bit.
        leftAlignCigarSequentially(in, "", 0, "", 0, 0, 0, out);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "leftAlignCigarSequentially failed for 268435455M1M ");
    }
}

}  // namespace

}  // namespace plx
