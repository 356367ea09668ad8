/*
 * Checks a SAM text reader against expected values written by hand and against samtools. The first
 * tests give header text or single lines straight to the parsing functions and compare the
 * resulting fields, bytes, return codes and messages. The SamFile tests then read whole files
 * through a handle, where headers can repeat or change between records. The oracle tests print a
 * BAM file as text with samtools, read both forms in step and compare each pair of records. The
 * helpers at the top build lines, aux bytes and expected messages for all the tests, so a change
 * there shifts what many of them expect.
 */
#include "readdata/bam/samhandle.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errorformat.h"
#include "support/bam_fixtures.h"

namespace plx {

using bamtest::newRecord;
using bamtest::RecordPtr;
using testsupport::errorOf;
using testsupport::splitTabs;
using testsupport::TempDir;

namespace {

// Expected messages take the same route of translateErrorFormat and fillErrorFormat everywhere, so
// the tests hold for the text as those two functions render it and not for the raw format string.
std::string message(const char* fmt, std::initializer_list<ErrorArg> args = {}) {
    return fillErrorFormat(translateErrorFormat(fmt), args);
}

// The line goes in without its newline, because the format closes the quote right after it.
// Callers therefore cut the last character, or every trailing newline, before they call this.
std::string parseError(const std::string& what, const std::string& line) {
    return message("%s, at line starting as \"%s\"\n", {what, line});
}

// This and the next three are formats, not finished output: they go through message() before they
// are compared. Each already ends in a newline, so two messages printed one after the other can be
// compared by joining their strings.
const char kUnknownReference[] =
    "SAM parsing warning: Unrecognized reference name; treated as unmapped\n";
const char kZeroCoordinate[] =
    "SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n";
const char kMissingCigar[] =
    "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n";
const char kMateZeroCoordinate[] =
    "SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n";

// The tests count on this order: chr1 has tid 0 and chr2 has tid 1. A further @SQ line put before
// them would shift the tid and mtid values expected throughout.
const std::string kHeaderText =
    "@HD\tVN:1.6\tSO:unsorted\n"
    "@SQ\tSN:chr1\tLN:100000000\n"
    "@SQ\tSN:chr2\tLN:5000\n"
    "@RG\tID:g1\tSM:s\n";

std::unique_ptr<SamHeader> header(const std::string& text = kHeaderText) {
    return parseSamHeaderText(text.data(), text.size());
}

// A SAM line of the given columns.
std::string samLine(const std::vector<std::string>& cols) {
    std::string s;
    // The tab goes before each column but the first, so an empty last column still shows as a tab
    // followed by the newline.
    for (size_t k = 0; k < cols.size(); ++k) s += (k ? "\t" : "") + cols[k];
    return s + "\n";
}

// A mapped read on chr1 with its columns replaced where given.
std::string mappedLine(std::initializer_list<std::pair<int, std::string>> changes,
                       const std::string& aux = "") {
    // The eleven mandatory columns, changed by zero-based index: 2 is the reference, 3 the
    // position, 5 the CIGAR, 9 the bases, 10 the qualities. Position 100 is one-based and is
    // stored as 99. CIGAR, bases and qualities all have length 4, so replacing one of them alone
    // makes the lengths disagree, which several error cases use.
    std::vector<std::string> cols = {"r1", "0", "chr1", "100",  "60",  "4M",
                                     "*",  "0", "0",    "ACGT", "IIII"};
    for (const auto& [k, v] : changes) cols[size_t(k)] = v;
    if (!aux.empty()) cols.push_back(aux);
    return samLine(cols);
}

// The outcome of one parse. rc is 1 for a record and -2 for a parse error; rec is filled in both
// cases, since a failed line leaves behind the parts finished before the error.
struct Parsed {
    int rc;
    RecordPtr rec;
    std::string stderrText;
};

// The line is taken by value because the parser is handed a writable pointer: the caller's string
// stays as it was and can still be used to build the expected message. Each call also starts from
// a new record, so nothing can be left over from an earlier line.
Parsed parse(const SamHeader* h, std::string line) {
    Parsed p{0, newRecord(), {}};
    testing::internal::CaptureStderr();
    p.rc = parseSamRecord(h, line.data(), p.rec.get());
    p.stderrText = testing::internal::GetCapturedStderr();
    return p;
}

// The data block holds the name with its NUL, four bytes per CIGAR operation, two bases per byte,
// one quality per base and the aux bytes. For the default line that is 3 + 4 + 2 + 4 + 0 = 13. It
// must hold for failed lines too, as code that walks a record relies on these lengths to stay
// inside the block.
bool lengthsAddUp(const BamRecord* r) {
    return r->data_len ==
               int64_t(r->l_qname) + 4 * r->n_cigar + (r->l_qseq + 1) / 2 + r->l_qseq + r->l_aux &&
           r->m_data >= r->data_len;
}

// Aux bytes built by hand: tag, type, value.
struct AuxBytes {
    std::vector<uint8_t> bytes;
    // Copies as many bytes as T has, so the C++ type of the argument must fit the letter: 1.5f
    // gives the four bytes of an 'f' field, while a plain 1.5 would give eight. The bytes are in
    // the machine's order, which equals BAM's on a little-endian host.
    template <class T>
    AuxBytes& add(const char* tag, char type, T value) {
        bytes.insert(bytes.end(), {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(type)});
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
        return *this;
    }
    // The value ends with a NUL that belongs to the field, so an empty string still takes four
    // bytes: two for the tag, one for the type and the NUL.
    AuxBytes& text(const char* tag, char type, const std::string& s) {
        bytes.insert(bytes.end(), {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(type)});
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return *this;
    }
    // The element letter is written through add() as the one-byte value of a 'B' field; a
    // four-byte count and the elements follow. Two values of type 'c' take 4 + 4 + 2 = 10 bytes,
    // and an empty array takes 8.
    template <class T>
    AuxBytes& array(const char* tag, char sub, std::vector<T> values) {
        add(tag, 'B', sub);
        int32_t n = int32_t(values.size());
        const auto* c = reinterpret_cast<const uint8_t*>(&n);
        bytes.insert(bytes.end(), c, c + 4);
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        bytes.insert(bytes.end(), p, p + sizeof(T) * values.size());
        return *this;
    }
};

std::vector<uint8_t> auxOf(const BamRecord* r) {
    const uint8_t* a = bam_get_aux(r);
    return std::vector<uint8_t>(a, a + r->l_aux);
}

// ---------------------------------------------------------------------------
// Header text

TEST(SamHeaderText, ReferencesInSqOrderWithTheirDictionary) {
    // The added lines put LN before SN, use a name with spaces and repeat chr1 with another
    // length. The repeat is reported and dropped: chr1 keeps length 100000000, and chrM gets index
    // 3 and not 4, so indexes have no gaps.
    const std::string text = kHeaderText +
                             "@SQ\tLN:7\tAS:x\tSN:chr3 with space\n"
                             "@SQ\tSN:chr1\tLN:5\n"
                             "@SQ\tSN:chrM\tLN:16569\tM5:abc\n"
                             "@CO\tfree text\n";
    testing::internal::CaptureStderr();
    auto h = header(text);
    EXPECT_EQ(message("SAM header: duplicated sequence '%s'\n", {"chr1"}),
              testing::internal::GetCapturedStderr());

    const BamHeader* bh = h->bamHeader;
    // The header text is kept as given, the dropped @SQ line and the comment included. l_text does
    // not count the NUL that follows the text.
    EXPECT_EQ(text, std::string(bh->text, bh->l_text));
    EXPECT_EQ('\0', bh->text[bh->l_text]);
    ASSERT_EQ(4, bh->n_targets);
    const char* names[] = {"chr1", "chr2", "chr3 with space", "chrM"};
    const uint32_t lengths[] = {100000000, 5000, 7, 16569};
    for (int k = 0; k < 4; ++k) {
        EXPECT_STREQ(names[k], bh->target_name[k]);
        EXPECT_EQ(lengths[k], bh->target_len[k]);
        const SAMReference* ref = samNameLookup(h.get(), names[k]);
        ASSERT_NE(nullptr, ref);
        EXPECT_EQ(k, ref->index);
        EXPECT_EQ(lengths[k], ref->length);
    }
    // Lookup takes the whole name only: neither a prefix of chr1 nor chr1 with a space after it
    // may match.
    EXPECT_EQ(nullptr, samNameLookup(h.get(), "chr"));
    EXPECT_EQ(nullptr, samNameLookup(h.get(), "chr1 "));

    // Without @SQ lines there are no references, but the text is kept.
    auto plain = header("@HD\tVN:1.6\n@CO\tx\n");
    EXPECT_EQ(0, plain->bamHeader->n_targets);
    EXPECT_STREQ("@HD\tVN:1.6\n@CO\tx\n", plain->bamHeader->text);
    auto empty = header("");
    EXPECT_EQ(0u, empty->bamHeader->l_text);
    EXPECT_STREQ("", empty->bamHeader->text);
}

// Two kinds of error are told apart. When no tab follows @SQ, the message shows at most the first
// four characters, such as "@SQN". When the tab is there but SN or a usable LN is not, it shows
// the whole line. The length 4294967296 is 2^32, one more than the 32-bit field can hold.
TEST(SamHeaderText, MalformedSqLinesRaise) {
    const char* incorrect = "SAM header incorrect @SQ line: \"%s\"\n";
    const char* incomplete = "SAM header incomplete @SQ line: \"%s\"\n";
    struct Case {
        std::string text;
        const char* fmt;
        std::string shown;
    } cases[] = {
        {"@SQ SN:c LN:5\n", incorrect, "@SQ "},
        {"@SQN\tSN:c\tLN:5\n", incorrect, "@SQN"},
        {"@HD\tVN:1.6\n@SQ", incorrect, "@SQ"},
        {"@SQ\tSN:c\n", incomplete, "@SQ\tSN:c"},
        {"@SQ\tLN:5\tAS:x\n", incomplete, "@SQ\tLN:5\tAS:x"},
        {"@SQ\tSN:c\tLN:five\n", incomplete, "@SQ\tSN:c\tLN:five"},
        {"@SQ\tSN:c\tLN:-1\n", incomplete, "@SQ\tSN:c\tLN:-1"},
        {"@SQ\tSN:c\tLN:4294967296\n", incomplete, "@SQ\tSN:c\tLN:4294967296"},
        {"@SQ\tsn:c\tLN:5", incomplete, "@SQ\tsn:c\tLN:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            header(c.text);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(message(c.fmt, {c.shown}), e.what());
        }
    }
}

// ---------------------------------------------------------------------------
// Records

TEST(SamRecord, WellFormedLineEqualsTheRecordBuiltFromItsParts) {
    auto h = header();
    const std::string aux = "XA:A:z\tXS:Z:some text";
    // FLAG takes C's bases.
    for (const char* flag : {"99", "0x63", "0X63", "0143"}) {
        SCOPED_TRACE(flag);
        // The three spellings in other bases all give 99: 0x63 is 6 * 16 + 3, and octal 0143 is 64
        // + 32 + 3. The mate's "=" must turn into the read's own tid 0, and both one-based
        // positions lose one.
        Parsed p =
            parse(h.get(), samLine({"read:1", flag, "chr1", "16384", "37", "2S3M1I2D4M", "=",
                                    "70000000", "-69999990", "acgtNRyA=.", "ABCDEFGHIJ", aux}));
        ASSERT_EQ(1, p.rc) << p.stderrText;
        EXPECT_EQ("", p.stderrText);

        // Each word holds the length above four operator bits. 2S3M1I2D4M uses 2 + 3 + 1 + 4 = 10
        // bases of the read, the length of the sequence column, and covers 3 + 2 + 4 = 9 of the
        // reference, hence the end 16383 + 9 below.
        const uint32_t cigar[] = {2 << 4 | kCigarSoftClip, 3 << 4 | kCigarMatch, 1 << 4 | kCigarIns,
                                  2 << 4 | kCigarDel, 4 << 4 | kCigarMatch};
        // The quality letters minus 33: 'A' is 65 and gives 32, and 'J' gives 41.
        const uint8_t quals[] = {32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
        AuxBytes a;
        a.add("XA", 'A', 'z').text("XS", 'Z', "some text");
        RecordPtr want = newRecord();
        // Lower-case bases read as upper-case ones, anything else as N.
        ASSERT_EQ(0, bam_record_set(want.get(), "read:1", 6, 99, 0, 16383, 16383 + 9, 37, 5, cigar,
                                    0, 69999999, -69999990, 10, "ACGTNRYA=N", quals,
                                    int(a.bytes.size()), a.bytes.data()));
        EXPECT_EQ(0, bam_record_compare_full(p.rec.get(), want.get(), 5));
        EXPECT_EQ(want->bin, p.rec->bin);
        // The first base lies in window 0 (16383 / 16384) and the last in window 1 (16391 /
        // 16384), so no bin of the lowest level holds the read. The next level has 128 kb bins
        // numbered from 585, and the read lies in the first of them.
        EXPECT_EQ(585, p.rec->bin);  // 16383..16391 crosses a 16 kb window
        ASSERT_EQ(want->data_len, p.rec->data_len);
        EXPECT_EQ(0, std::memcmp(want->data, p.rec->data, size_t(want->data_len)));
        EXPECT_EQ(want->l_aux, p.rec->l_aux);
        EXPECT_TRUE(lengthsAddUp(p.rec.get()));
    }

    // Without CIGAR the bin covers one base; "*" qualities are all 0xFF.
    Parsed u =
        parse(h.get(), samLine({"u", "4", "chr1", "16385", "0", "*", "*", "0", "0", "ACG", "*"}));
    ASSERT_EQ(1, u.rc);
    EXPECT_EQ(bam_reg2bin(16384, 16385), u.rec->bin);
    EXPECT_EQ(0, u.rec->tid);
    const uint8_t* q = bam_get_qual(u.rec.get());
    EXPECT_TRUE(q[0] == 0xFF && q[1] == 0xFF && q[2] == 0xFF);
    Parsed none = parse(h.get(), samLine({"n", "4", "*", "0", "0", "*", "*", "0", "0", "*", "*"}));
    ASSERT_EQ(1, none.rc);
    // Without a position pos is -1, and the range [-1, 0) falls one before the first of the lowest
    // level's bins, which are numbered from 4681.
    EXPECT_EQ(4680, none.rec->bin);
    // A CIGAR without reference bases bins [pos, pos), which at a 16 kb edge
    // is the level above [pos, pos + 1) that samtools uses.
    Parsed ins = parse(h.get(), mappedLine({{3, "16385"}, {5, "4I"}}));
    ASSERT_EQ(1, ins.rc);
    // For pos 16384 the empty range ends at base 16383, in the window before the one it starts in,
    // so the bin comes from the 128 kb level: 585. The range [16384, 16385) would give 4682.
    EXPECT_EQ(585, ins.rec->bin);
    EXPECT_EQ(0, none.rec->l_qseq);
    // Only the name "n" and its NUL: with no CIGAR, bases, qualities or aux fields, nothing else
    // takes room.
    EXPECT_EQ(2, none.rec->data_len);
}

// The demotions differ in what they clear. An unknown reference loses tid but keeps pos 99, a zero
// coordinate loses both, and a missing CIGAR keeps both; each of them sets flag 4. A mate without
// a coordinate loses mtid and leaves the flag alone, and an unknown mate reference is dropped
// without a warning.
TEST(SamRecord, WarningsAndWhatTheyChange) {
    auto h = header();
    struct Case {
        std::string line;
        std::string warnings;
        int32_t tid, pos;
        uint16_t flag;
        int32_t mtid, mpos;
    } cases[] = {
        {mappedLine({}), "", 0, 99, 0, -1, -1},
        {mappedLine({{2, "chrX"}}), kUnknownReference, -1, 99, 4, -1, -1},
        {mappedLine({{3, "0"}}), kZeroCoordinate, -1, -1, 4, -1, -1},
        {mappedLine({{5, "*"}}), kMissingCigar, 0, 99, 4, -1, -1},
        // Already unmapped: no complaint about the CIGAR.
        {mappedLine({{1, "4"}, {5, "*"}}), "", 0, 99, 4, -1, -1},
        {mappedLine({{2, "*"}, {3, "0"}, {5, "*"}}), "", -1, -1, 4, -1, -1},
        // An unknown reference loses the CIGAR warning too: it is unmapped.
        {mappedLine({{2, "chrX"}, {5, "*"}}), kUnknownReference, -1, 99, 4, -1, -1},
        {mappedLine({{6, "="}, {7, "50"}}), "", 0, 99, 0, 0, 49},
        {mappedLine({{6, "chr2"}, {7, "50"}}), "", 0, 99, 0, 1, 49},
        {mappedLine({{6, "="}, {7, "0"}}), kMateZeroCoordinate, 0, 99, 0, -1, -1},
        {mappedLine({{6, "chrX"}, {7, "50"}}), "", 0, 99, 0, -1, 49},
        {mappedLine({{6, "chrX"}, {7, "0"}}), "", 0, 99, 0, -1, -1},
        // "=" follows the read's contig after its own demotion.
        {mappedLine({{3, "0"}, {6, "="}, {7, "0"}}), kZeroCoordinate, -1, -1, 4, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse(h.get(), c.line);
        ASSERT_EQ(1, p.rc) << p.stderrText;
        EXPECT_EQ(c.warnings.empty() ? "" : message(c.warnings.c_str()), p.stderrText);
        EXPECT_EQ(c.tid, p.rec->tid);
        EXPECT_EQ(c.pos, p.rec->pos);
        EXPECT_EQ(c.flag, p.rec->flag);
        EXPECT_EQ(c.mtid, p.rec->mtid);
        EXPECT_EQ(c.mpos, p.rec->mpos);
    }
}

TEST(SamRecord, MalformedLinesFailWithTheirMessage) {
    auto h = header();
    const std::string generic = "SAM parsing error";
    // With its NUL this name needs 256 bytes, one more than a one-byte name length can hold. A
    // name of 254 letters is the longest that parses, as a later test shows.
    const std::string longName(255, 'n');
    std::string manyOps;
    // 65536 operations are one more than a 16-bit count can hold. They also disagree with the four
    // bases of the line, so the expected message fixes the order of the checks: the count is
    // refused before the lengths are compared.
    for (int k = 0; k < 65536; ++k) manyOps += "1M";
    struct Case {
        std::string line;
        std::string what;
    } cases[] = {
        {mappedLine({}).substr(0, mappedLine({}).size() - 1),
         "SAM parsing error: Incomplete line (without EOL)"},
        {"", "SAM parsing error: Incomplete line (without EOL)"},
        {"r1\t0\t*\t0\n", generic},
        {"\n", generic},
        {mappedLine({{0, longName}}), generic},
        {mappedLine({{1, "abc"}}), generic},
        {mappedLine({{1, "65536"}}), generic},
        {mappedLine({{1, "-1"}}), generic},
        {mappedLine({{1, "0x"}}), generic},
        {mappedLine({{1, "08"}}), generic},
        {mappedLine({}), "SAM parsing error: Missing SAM header"},
        {mappedLine({{3, "2147483648"}}), generic},
        {mappedLine({{3, "1e5"}}), generic},
        {mappedLine({{3, ""}}), generic},
        {mappedLine({{4, "256"}}), generic},
        {mappedLine({{5, "4Q"}}), "SAM parsing error: Unrecognized CIGAR operator"},
        {mappedLine({{5, "2M2"}}), "SAM parsing error: Unrecognized CIGAR operator"},
        {mappedLine({{5, "4"}}), "SAM parsing error: Unrecognized CIGAR operator"},
        {mappedLine({{5, "M"}}), generic},
        {mappedLine({{5, ""}}), generic},
        {mappedLine({{5, "268435456M"}}), generic},
        {mappedLine({{5, manyOps}}), "SAM parsing error: Too many CIGAR operations"},
        {mappedLine({{5, "3M"}}),
         "SAM parsing error: CIGAR and query sequence are of different length"},
        {mappedLine({{5, "2M1D1M"}}),
         "SAM parsing error: CIGAR and query sequence are of different length"},
        {mappedLine({{7, "x"}}), generic},
        {mappedLine({{8, "2147483648"}}), generic},
        {mappedLine({{10, "III"}}), "SAM parsing error: SEQ and QUAL are of different length"},
        {mappedLine({{9, "*"}}), "SAM parsing error: SEQ and QUAL are of different length"},
        {mappedLine({}, "XA:i:"), "SAM parsing error: Incomplete aux field"},
        {mappedLine({}, "XA:i"), "SAM parsing error: Incomplete aux field"},
        {mappedLine({}, "XB:B:"), "SAM parsing error: Incomplete B-typed aux field"},
        {mappedLine({}, "XB:B:c,"), "SAM parsing error"},
        {mappedLine({}, "XB:B:q,1"), "SAM parsing error: Unrecognized type"},
        {mappedLine({}, "XB:B:d,1"), "SAM parsing error: Unrecognized type"},
        {mappedLine({}, "XQ:Q:1"), "SAM parsing error: Unrecognized type"},
        {mappedLine({}, "XB:B:c,128"), generic},
        {mappedLine({}, "XB:B:C,-1"), generic},
        {mappedLine({}, "XB:B:S,65536"), generic},
        {mappedLine({}, "XB:B:c,1,,2"), generic},
        {mappedLine({}, "XB:B:c,1,"), generic},
        {mappedLine({}, "XB:B:cc,1"), generic},
        {mappedLine({}, "XB:B:f,1.5,x"), generic},
        {mappedLine({}, "XI:i:4294967296"), generic},
        {mappedLine({}, "XI:i:-2147483649"), generic},
        {mappedLine({}, "XI:i:12x"), generic},
        {mappedLine({}, "XI:i:99999999999999999999999"), generic},
        {mappedLine({}, "XF:f:one"), generic},
        {mappedLine({}, "XD:d:1.5.5"), generic},
        // Fields before the bad one stay; a later tab-separated field too.
        {mappedLine({}, "XA:A:z\tXB:B:c,1000\tXC:A:y"), generic},
    };
    const std::string emptyHeaderText = "@HD\tVN:1.6\n";
    auto noReferences = header(emptyHeaderText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size() > 200 ? c.line.substr(0, 200) : c.line);
        std::string shown = c.line;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        // Without references, a header is as good as none.
        std::vector<const SamHeader*> headers = {h.get()};
        // The line of these cases is valid in itself and fails for its header alone: once with a
        // null header and once with one that has text but no @SQ line. Both must give the same
        // message.
        if (c.what == "SAM parsing error: Missing SAM header")
            headers = {nullptr, noReferences.get()};
        for (const SamHeader* use : headers) {
            Parsed p = parse(use, c.line);
            EXPECT_EQ(-2, p.rc);
            EXPECT_EQ(parseError(c.what, shown), p.stderrText);
            // An error can strike in any column, so this checks that the lengths in the record
            // match the bytes stored up to that point.
            EXPECT_TRUE(lengthsAddUp(p.rec.get()));
        }
    }
    // A record that fails keeps the parts completed before the error.
    Parsed p = parse(h.get(), mappedLine({}, "XA:A:z\tXB:B:c,1000"));
    ASSERT_EQ(-2, p.rc);
    EXPECT_STREQ("r1", bam_get_qname(p.rec.get()));
    EXPECT_EQ(1, p.rec->n_cigar);
    EXPECT_EQ(4, p.rec->l_qseq);
    // XA:A:z takes four bytes: tag, type and one value. The array field that failed on 1000 leaves
    // no bytes behind, not even its tag.
    EXPECT_EQ(4, p.rec->l_aux);
    EXPECT_EQ('z', bam_aux_to_char(bam_aux_find(p.rec.get(), "XA")));
}

// Seeded damage to valid lines (bytes replaced, inserted, removed): every
// result is a record or a parse error whose lengths add up, and under the
// sanitizers no access strays outside the line or the record.
TEST(SamRecord, DamagedLinesGiveRecordsOrParseErrors) {
    // Lines to start from: one with many aux types, one with a soft clip, an insertion and a mate,
    // and one unplaced read with an array of floats. The fixed seed makes every run damage them in
    // the same way, so a failure can be repeated.
    auto h = header();
    const std::string lines[] = {
        mappedLine({}, "XA:A:z\tXB:B:s,1,-2,3\tXI:i:70000\tXF:f:2.5\tXZ:Z:text"),
        mappedLine({{5, "1S2M1I"}, {6, "="}, {7, "90"}}, "XH:H:0A\tXd:d:1e3"),
        samLine({"u", "0x4", "*", "0", "0", "*", "*", "0", "0", "ACGTN", "*", "XB:B:f,1.5,2"}),
    };
    const char alphabet[] = "\t\n:,*=0123456789-+MIDNSHP=XBAaCcsSiIfdZH@x \x01\xff";
    std::mt19937 rng(17);
    // One record serves all 20000 lines, so lengths or bytes left over from the line before would
    // show up as a broken record.
    RecordPtr rec = newRecord();
    int results[2] = {0, 0}, broken = 0;
    testing::internal::CaptureStderr();
    for (int k = 0; k < 20000; ++k) {
        std::string line = lines[size_t(k) % std::size(lines)];
        for (int edits = 1 + int(rng() % 4); edits > 0; --edits) {
            // The line must not be empty here, or the remainder would divide by zero. At most four
            // edits remove three characters each, twelve in all, and the starting lines are much
            // longer than that.
            const size_t at = rng() % line.size();
            // sizeof counts the string's terminator, so a NUL is among the choices. The parser
            // gets a pointer without a length, so a NUL in the middle ends the line early.
            const char c = alphabet[rng() % (sizeof alphabet)];  // the NUL too
            switch (rng() % 3) {
                case 0:
                    line[at] = c;
                    break;
                case 1:
                    line.insert(line.begin() + ptrdiff_t(at), size_t(1 + rng() % 3), c);
                    break;
                default:
                    if (line.size() > 1) line.erase(at, 1 + rng() % 3);
            }
        }
        const int rc = parseSamRecord(h.get(), line.data(), rec.get());
        // The comparison is used as the index: results[1] counts records and results[0] parse
        // errors.
        if (rc == 1 || rc == -2) ++results[rc == 1];
        if ((rc != 1 && rc != -2) || !lengthsAddUp(rec.get())) ++broken;
        if (rc == 1) {
            std::vector<uint8_t*> aux;
            bam_aux_list(rec.get(), aux);  // walks inside data_len
            // Aux bytes that the walk cannot read as a single field mean that the parser accepted
            // something it did not store properly.
            if (rec->l_aux && aux.empty()) ++broken;
        }
    }
    // The captured text is thrown away: the damage yields thousands of messages, and only the
    // counts below matter.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, broken);
    EXPECT_GT(results[0], 1000);  // both outcomes are well represented
    EXPECT_GT(results[1], 1000);
}

TEST(SamRecord, EmptyNameIsTheFirstLineOfAThread) {
    // A thread's record buffer is allocated on first use: an empty name,
    // the first thing stored, must not copy into the null buffer (found by
    // the SAM fuzzer under the undefined-behaviour sanitizer).
    auto h = header();
    Parsed p;
    // A new thread starts with thread-local storage of its own, whatever the main thread has
    // parsed before. It is joined at once, so p can be read afterwards without a lock.
    std::thread([&] {
        p = parse(h.get(), samLine({"", "4", "*", "0", "0", "*", "*", "0", "0", "*", "*"}));
    }).join();
    EXPECT_EQ(1, p.rc) << p.stderrText;
    // The name is empty, but its NUL is stored and counted.
    EXPECT_EQ(1, p.rec->l_qname);
    EXPECT_STREQ("", bam_get_qname(p.rec.get()));
    EXPECT_TRUE(lengthsAddUp(p.rec.get()));
}

// The reference column comes before the CIGAR, so the warning is printed before the error. The bad
// operator does not take back a warning already given.
TEST(SamRecord, WarningThenErrorPrintsBoth) {
    auto h = header();
    const std::string line = mappedLine({{2, "chrX"}, {5, "4Y"}});
    Parsed p = parse(h.get(), line);
    EXPECT_EQ(-2, p.rc);
    EXPECT_EQ(
        message(kUnknownReference) + parseError("SAM parsing error: Unrecognized CIGAR operator",
                                                line.substr(0, line.size() - 1)),
        p.stderrText);
}

TEST(SamRecord, LongestNameAndManyCigarOperationsFit) {
    auto h = header();
    const std::string name(254, 'n');
    std::string cigar, seq;
    // 32767 pairs and a last 1M give 65535 operations, the most a 16-bit count can hold. Every
    // operation uses one base of the read, hence 65535 bases, but only the 32768 matches move
    // along the reference.
    for (int k = 0; k < 32767; ++k) cigar += "1M1I";
    cigar += "1M";
    seq.assign(65535, 'A');
    Parsed p = parse(h.get(), mappedLine({{0, name}, {5, cigar}, {9, seq}, {10, "*"}}));
    ASSERT_EQ(1, p.rc) << p.stderrText.substr(0, 200);
    EXPECT_EQ(255, p.rec->l_qname);
    EXPECT_EQ(name, bam_get_qname(p.rec.get()));
    EXPECT_EQ(65535, p.rec->n_cigar);
    EXPECT_EQ(65535, cigarQueryLength(bam_get_cigar(p.rec.get()), p.rec->n_cigar));
    EXPECT_EQ(32768, cigarReferenceLength(bam_get_cigar(p.rec.get()), p.rec->n_cigar));
    EXPECT_TRUE(lengthsAddUp(p.rec.get()));
    // The longest CIGAR length, 2^28 - 1, spans bins at the top level.
    Parsed big = parse(h.get(), mappedLine({{5, "1M268435455D3M"}}));
    ASSERT_EQ(1, big.rc);
    EXPECT_EQ(268435455u, cigarLength(bam_cigar_word(bam_get_cigar(big.rec.get()), 1)));
    // The deletion puts the read's ends in different 64 Mb bins (about 268 million bases apart),
    // so only bin 0, which covers the whole range, can hold it. The query length is 1 + 3 = 4 and
    // fits the default bases.
    EXPECT_EQ(0, big.rec->bin);
}

// Negative values take the smallest signed type and all others the smallest unsigned one: -128 is
// stored as 'c' and -129 as 's', while 255 is 'C' and 256 already 'S'. The letter in the text, i
// or I, has no say in the stored type.
TEST(SamRecord, IntegerAuxTakesTheSmallestTypeThatHoldsIt) {
    auto h = header();
    struct Case {
        const char* text;
        char type;
        int64_t value;
    } cases[] = {
        {"-2147483648", 'i', -2147483648LL},
        {"-32769", 'i', -32769},
        {"-32768", 's', -32768},
        {"-129", 's', -129},
        {"-128", 'c', -128},
        {"-1", 'c', -1},
        {"0", 'C', 0},
        {"+7", 'C', 7},
        {"255", 'C', 255},
        {"256", 'S', 256},
        {"300", 'S', 300},
        {"65535", 'S', 65535},
        {"65536", 'I', 65536},
        {"2147483648", 'I', 2147483648LL},
        {"4294967295", 'I', 4294967295LL},
    };
    for (const Case& c : cases) {
        for (const char* letter : {"i", "I"}) {
            SCOPED_TRACE(std::string(c.text) + letter);
            Parsed p = parse(h.get(), mappedLine({}, std::string("XV:") + letter + ":" + c.text));
            ASSERT_EQ(1, p.rc) << p.stderrText;
            const uint8_t* t = bam_aux_find(p.rec.get(), "XV");
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(c.type, char(t[0]));
            // An 'I' value goes through uint32_t before it is compared, so that 4294967295 matches
            // even if it comes back as the signed -1.
            int64_t v = c.type == 'I' ? int64_t(uint32_t(bam_aux_to_int(t))) : bam_aux_to_int(t);
            EXPECT_EQ(c.value, v);
        }
    }
}

TEST(SamRecord, OtherAuxTypesAndArraysAreStoredByteForByte) {
    auto h = header();
    const std::string aux =
        "XA:A:z\tXa:a:y\tXc:c:x\tXC:C:w\tXf:f:1.5\tXg:f:-2e-3\tXd:d:-2.25\tXZ:Z:hello world"
        "\tXH:H:0AFF\tBc:B:c,-128,127\tBC:B:C,0,255\tBs:B:s,-32768,32767\tBS:B:S,65535"
        "\tBi:B:i,-2147483648,2147483647\tBI:B:I,4294967295,0\tBf:B:f,1.5,-0.25,3"
        "\tEZ:Z:\tEH:H:\tEB:B:c";  // empty values are valid SAM
    Parsed p = parse(h.get(), mappedLine({}, aux));
    ASSERT_EQ(1, p.rc) << p.stderrText;
    AuxBytes want;
    // In SAM text the types a, c and C are read as a single character and stored as 'A'; here c
    // and C do not mean small integers as they do inside a BAM record.
    want.add("XA", 'A', 'z').add("Xa", 'A', 'y').add("Xc", 'A', 'x').add("XC", 'A', 'w');
    want.add("Xf", 'f', 1.5f).add("Xg", 'f', -2e-3f).add("Xd", 'd', -2.25);
    want.text("XZ", 'Z', "hello world").text("XH", 'H', "0AFF");
    want.array<int8_t>("Bc", 'c', {-128, 127});
    want.array<uint8_t>("BC", 'C', {0, 255});
    want.array<int16_t>("Bs", 's', {-32768, 32767});
    want.array<uint16_t>("BS", 'S', {65535});
    want.array<int32_t>("Bi", 'i', {INT32_MIN, INT32_MAX});
    want.array<uint32_t>("BI", 'I', {4294967295u, 0});
    want.array<float>("Bf", 'f', {1.5f, -0.25f, 3.0f});
    want.text("EZ", 'Z', "").text("EH", 'H', "");
    // "XB:B:c" with no comma is an array with zero elements and is stored as its eight leading
    // bytes. The same text with a comma and nothing after it is an error, as the malformed lines
    // show.
    want.array<int8_t>("EB", 'c', {});
    EXPECT_EQ(want.bytes, auxOf(p.rec.get()));
    EXPECT_TRUE(lengthsAddUp(p.rec.get()));
}

// The element types of B arrays are the format's c C s S i I f in both
// readers: SAM text and BAM records with each read back equal, and A, F or
// an unknown letter refused, each reader naming the record as it does for
// its other errors.
TEST(AuxArraySubtypes, BothReadersTakeTheFormatsSubtypesOnly) {
    struct Case {
        char sub;
        size_t elementSize;  // of the two values, as stored
        bool allowed;
    };
    const Case cases[] = {
        {'c', 1, true},  {'C', 1, true},  {'s', 2, true},  {'S', 2, true},
        {'i', 4, true},  {'I', 4, true},  {'f', 4, true},  {'A', 1, false},
        {'F', 4, false}, {'q', 1, false}, {'d', 8, false},
    };
    auto h = header();
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("subtype ") + c.sub);
        // XZ:Z:acdefg, XB:B with the values 1 and 2 (floats for f and F),
        // then XE:C:7: the array's type byte lies past the first eight.
        std::vector<uint8_t> aux = {'X', 'Z', 'Z', 'a', 'c', 'd', 'e', 'f', 'g', 0};
        // The element letter is followed by the count 2 as four bytes, lowest first.
        aux.insert(aux.end(), {'X', 'B', 'B', uint8_t(c.sub), 2, 0, 0, 0});
        for (int v : {1, 2}) {
            std::vector<uint8_t> element(c.elementSize, 0);
            if (c.sub == 'f' || c.sub == 'F') {
                const float f = float(v);
                std::memcpy(element.data(), &f, 4);
            } else {
                // Setting the lowest byte alone gives 1 or 2 at any integer width, as the
                // remaining bytes are zero and come after it.
                element[0] = uint8_t(v);
            }
            aux.insert(aux.end(), element.begin(), element.end());
        }
        // A field behind the array shows whether a reader steps over the elements by the right
        // size: with a wrong width, XE would not be found. The text says XE:i:7, which is stored
        // as 'C' because 7 fits one byte.
        aux.insert(aux.end(), {'X', 'E', 'C', 7});

        const std::string line =
            mappedLine({}, std::string("XZ:Z:acdefg\tXB:B:") + c.sub + ",1,2\tXE:i:7");
        Parsed p = parse(h.get(), line);
        if (c.allowed) {
            ASSERT_EQ(1, p.rc) << p.stderrText;
            EXPECT_EQ(aux, auxOf(p.rec.get()));
        } else {
            EXPECT_EQ(-2, p.rc);
            EXPECT_EQ(
                parseError("SAM parsing error: Unrecognized type", line.substr(0, line.size() - 1)),
                p.stderrText);
        }

        // The same record in a BAM file.
        const std::string path = dir.file(std::string("array-") + c.sub + ".bam");
        // The length 4 above four zero operator bits, which stand for a match: 4M.
        const uint32_t cigar = 4 << 4;
        RecordPtr rec = newRecord();
        // The setter takes the aux bytes without looking at the element letter, so the record can
        // also be built and written for the letters that the reader must refuse.
        ASSERT_EQ(0, bam_record_set(rec.get(), "r1", 2, 0, 0, 99, 103, 60, 1, &cigar, -1, -1, 0, 4,
                                    "ACGT", nullptr, int(aux.size()), aux.data()));
        {
            // The writer has its own block, so the file is complete and closed before the reader
            // opens it.
            BAMImpl out(path.c_str());
            out.open("w");
            out.header = bam_header_dup(h->bamHeader);
            out.writeHeader();
            out.write(rec.get());
            out.close();
        }
        BAMImpl in(path.c_str());
        in.open("r");
        in.readHeader();
        bamtest::HeldRecord got;
        if (c.allowed) {
            ASSERT_GT(in.read(&got.rec), 0);
            EXPECT_TRUE(bamtest::sameRecord(rec.get(), got));
            EXPECT_EQ(7, bam_aux_to_int(bam_aux_find(got, "XE")));
        } else {
            EXPECT_EQ(errorOf([&] { in.read(&got.rec); }),
                      message("Corrupt bam: read %s has an aux array of unknown type '%s' in bam "
                              "file %s\n",
                              {"r1", std::string(1, c.sub), path}));
            // In memory, the walk ends at such an array.
            EXPECT_EQ(nullptr, bam_aux_find(rec.get(), "XE"));
            // XZ with its six letters and NUL takes 3 + 6 + 1 = 10 bytes, and the tag XB two more,
            // so the pointer returned is the array's type byte 'B' at offset 12 and not the start
            // of the field.
            EXPECT_EQ(bam_aux_find_bad_array(rec.get()), bam_get_aux(rec.get()) + 12);
        }
    }
}

TEST(SamRecord, RecordBufferGrowsInPowersOfTwoAndIsReused) {
    auto h = header();
    RecordPtr rec = newRecord();
    std::string longLine = mappedLine({{5, "1000M"}, {9, std::string(1000, 'C')}, {10, "*"}});
    std::string shortLine = mappedLine({});
    ASSERT_EQ(1, parseSamRecord(h.get(), longLine.data(), rec.get()));
    // The sum is 1507, and the next power of two is 2048.
    EXPECT_EQ(2048, rec->m_data);  // 3 + 4 + 500 + 1000 bytes
    const uint8_t* data = rec->data;
    ASSERT_EQ(1, parseSamRecord(h.get(), shortLine.data(), rec.get()));
    // A shorter line must go into the same block: neither the address nor the capacity may change,
    // only the lengths.
    EXPECT_EQ(data, rec->data);
    EXPECT_EQ(2048, rec->m_data);
    EXPECT_EQ(3 + 4 + 2 + 4, rec->data_len);
    EXPECT_EQ(4, rec->l_qseq);
    // In BAM's four-bit codes A, C, G and T are 1, 2, 4 and 8, so base i of "ACGT" has the code 1
    // << i.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(1 << i, bam_seq_code(bam_get_seq(rec.get()), i));
}

TEST(SamRecord, ParsesInSeveralThreadsAtOnce) {
    auto h = header();
    // Lines of different sizes, so that each thread's scratch grows on its own.
    std::vector<std::string> lines;
    for (int k = 1; k <= 40; ++k) {
        // The lengths run from 37 to 1480 bases. Letter, length, quality and the XN value all
        // change with k, so data that strays from one thread's line into another's record gives a
        // mismatch.
        std::string seq(size_t(k * 37), "ACGT"[k % 4]);
        lines.push_back(mappedLine({{0, "t" + std::to_string(k)},
                                    {5, std::to_string(seq.size()) + "M"},
                                    {9, seq},
                                    {10, std::string(seq.size(), char('!' + k))}},
                                   "XN:i:" + std::to_string(k * 1000)));
    }
    // The expected records are parsed on one thread before the others start, and from then on they
    // are only read.
    std::vector<RecordPtr> want;
    for (std::string line : lines) {
        want.push_back(newRecord());
        ASSERT_EQ(1, parseSamRecord(h.get(), line.data(), want.back().get()));
    }
    // Each thread adds to its own element only, so the counts need no lock. They are read after
    // every thread has been joined.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            RecordPtr rec = newRecord();
            for (int round = 0; round < 50; ++round) {
                // 7 and 40 have no common divisor, so 50 rounds take every thread through all 40
                // lines. The offset t * 13 starts each thread at a different line, so different
                // lengths are parsed at the same time.
                size_t k = size_t(round * 7 + t * 13) % lines.size();
                std::string line = lines[k];
                if (parseSamRecord(h.get(), line.data(), rec.get()) != 1 ||
                    rec->data_len != want[k]->data_len ||
                    std::memcmp(rec->data, want[k]->data, size_t(rec->data_len)) != 0)
                    ++mismatches[size_t(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_THAT(mismatches, testing::Each(0));
}

// ---------------------------------------------------------------------------
// SAMHandle over files

class SamFile : public testing::Test {
  protected:
    // Writes the text below the fixture's own directory and returns the path. A second call with
    // the same name in one test would write to the same path.
    std::string write(const std::string& text, const std::string& name = "in.sam") {
        std::string path = dir.file(name);
        testsupport::writeFile(path, text);
        return path;
    }
    bamtest::TempDir dir;
};

const std::string kRecord1 = mappedLine({{0, "a"}});
const std::string kRecord2 = mappedLine({{0, "b"}, {2, "chr2"}});

std::string nameOf(const BamRecord* r) {
    return bam_get_qname(r);
}

TEST_F(SamFile, HeaderOnly) {
    SAMHandle sam(write(kHeaderText).c_str());
    sam.open("r");
    EXPECT_EQ(0, sam.readHeader());
    ASSERT_NE(nullptr, sam.header);
    EXPECT_EQ(kHeaderText, sam.header->bamHeader->text);
    EXPECT_EQ(2, sam.header->bamHeader->n_targets);
    SamHeader* first = sam.header;
    // A second call must neither read on nor replace the header: the pointer stays the same, so
    // callers that hold it are not left with a stale one.
    EXPECT_EQ(0, sam.readHeader());  // nothing more to do
    EXPECT_EQ(first, sam.header);
    // read() may be given a null record, so a caller need not allocate one. The end of the file
    // gives -1 however often it is asked, and readLine answers null there as well.
    BamRecord* rec = nullptr;
    EXPECT_EQ(-1, sam.read(&rec));
    EXPECT_EQ(-1, sam.read(&rec));
    int len = 7;
    EXPECT_EQ(nullptr, sam.readLine(&len));
    std::free(rec);
    sam.close();
    // Closing drops the header together with the cache that owns it, so no pointer taken from
    // sam.header may be used after this.
    EXPECT_EQ(nullptr, sam.header);
    EXPECT_TRUE(sam.headerCache.empty());
}

TEST_F(SamFile, RecordsWithoutHeader) {
    const std::string unplaced = samLine({"u", "4", "*", "0", "0", "*", "*", "0", "0", "AC", "*"});
    SAMHandle sam(write(unplaced + kRecord1).c_str());
    sam.open("r");
    EXPECT_EQ(0, sam.readHeader());
    EXPECT_EQ(0u, sam.header->bamHeader->l_text);
    RecordPtr rec = newRecord();
    BamRecord* r = rec.get();
    EXPECT_EQ(1, sam.read(&r));
    EXPECT_EQ("u", nameOf(r));
    testing::internal::CaptureStderr();
    // The unplaced read names no reference and parses without a header, but the read on chr1
    // cannot be resolved. The failed line is used up: the next call finds the end of the file and
    // does not try it again.
    EXPECT_EQ(-2, sam.read(&r));
    EXPECT_EQ(parseError("SAM parsing error: Missing SAM header",
                         kRecord1.substr(0, kRecord1.size() - 1)),
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(-1, sam.read(&r));
}

TEST_F(SamFile, LinesComeWithTheirNewline) {
    SAMHandle sam(write(kHeaderText + kRecord1 + kRecord2).c_str());
    sam.open("r");
    sam.readHeader();
    int len = 0;
    char* text = sam.readLine(&len);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(kRecord1, std::string(text, size_t(len)));
    // len counts the newline, and a NUL follows it, so the line can be used with its length or as
    // a C string.
    EXPECT_EQ('\0', text[len]);
    text = sam.readLine(&len);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(kRecord2, std::string(text, size_t(len)));
    EXPECT_EQ(nullptr, sam.readLine(&len));
}

TEST_F(SamFile, RepeatedHeaderIsDroppedAndReadingGoesOn) {
    for (bool byLine : {false, true}) {
        SCOPED_TRACE(byLine ? "readLine" : "read");
        // The second @HD ends the first header even with no record between.
        SAMHandle sam(write(kHeaderText + kHeaderText + kRecord1 + kHeaderText + kRecord2).c_str());
        sam.open("r");
        sam.readHeader();
        EXPECT_EQ(kHeaderText, sam.header->bamHeader->text);
        // The repeated header has the same text, so the first header object stays current and the
        // cache still holds one entry. Records read before and after the repeat thus share one
        // header.
        SamHeader* first = sam.header;
        std::vector<std::string> names;
        RecordPtr rec = newRecord();
        BamRecord* r = rec.get();
        for (;;) {
            if (byLine) {
                int len;
                char* text = sam.readLine(&len);
                if (!text) break;
                names.push_back(std::string(text, size_t(len)));
            } else {
                if (sam.read(&r) != 1) break;
                names.push_back(nameOf(r));
            }
        }
        EXPECT_EQ(first, sam.header);
        EXPECT_EQ(1u, sam.headerCache.size());
        if (byLine) {
            EXPECT_THAT(names, testing::ElementsAre(kRecord1, kRecord2));
        } else {
            EXPECT_THAT(names, testing::ElementsAre("a", "b"));
        }
    }
}

TEST_F(SamFile, HeaderWithNewTextBecomesCurrent) {
    // The same references in the same order with other text, which is what a new header must keep
    // to: the tids of earlier and later records then mean the same contigs.
    const std::string second =
        "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000000\n"
        "@SQ\tSN:chr2\tLN:5000\n@CO\tsecond part\n";
    const std::string path = write(kHeaderText + kRecord1 + second + kRecord2);
    {
        SAMHandle sam(path.c_str());
        sam.open("r");
        sam.readHeader();
        int len;
        ASSERT_NE(nullptr, sam.readLine(&len));
        // Null does not have to mean the end here: the caller gets the chance to look at the new
        // header, and the next call returns the first line after it. Only a null without a changed
        // header is the end.
        EXPECT_EQ(nullptr, sam.readLine(&len));  // the change stops the reader once
        EXPECT_EQ(second, sam.header->bamHeader->text);
        // The new header takes the place of the old one in the cache, so a pointer to the old
        // header does not outlive the change.
        ASSERT_EQ(1u, sam.headerCache.size());
        EXPECT_EQ(sam.header, sam.headerCache.begin()->second.header.get());
        char* text = sam.readLine(&len);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(kRecord2, std::string(text, size_t(len)));
        EXPECT_EQ(nullptr, sam.readLine(&len));
        sam.close();
        EXPECT_TRUE(sam.headerCache.empty());
    }
    {
        SAMHandle sam(path.c_str());
        sam.open("r");
        RecordPtr rec = newRecord();
        BamRecord* r = rec.get();
        // read() takes the first header itself and runs through the change.
        ASSERT_EQ(1, sam.read(&r));
        EXPECT_EQ(kHeaderText, sam.header->bamHeader->text);
        ASSERT_EQ(1, sam.read(&r));
        EXPECT_EQ("b", nameOf(r));
        EXPECT_EQ(1, r->tid);
        EXPECT_EQ(second, sam.header->bamHeader->text);
        EXPECT_EQ(-1, sam.read(&r));
    }
}

TEST_F(SamFile, HeaderWithOtherReferencesRaises) {
    // Only the length of chr2 differs, 5001 and not 5000; that is enough to refuse the header.
    const std::string other = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000000\n@SQ\tSN:chr2\tLN:5001\n";
    const std::string path = write(kHeaderText + kRecord1 + other + kRecord2);
    for (bool byLine : {false, true}) {
        SAMHandle sam(path.c_str());
        sam.open("r");
        sam.readHeader();
        RecordPtr rec = newRecord();
        BamRecord* r = rec.get();
        int len;
        ASSERT_EQ(1, sam.read(&r));
        try {
            byLine ? (void)sam.readLine(&len) : (void)sam.read(&r);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(message("References used to generate SAM should be the same"), e.what());
        }
        // The refused header leaves no trace: the old one is still current and still the only one
        // in the cache.
        EXPECT_EQ(kHeaderText, sam.header->bamHeader->text);
        EXPECT_EQ(1u, sam.headerCache.size());
    }
}

TEST_F(SamFile, LastLineWithoutNewlineIsAParseError) {
    const std::string last = kRecord2.substr(0, kRecord2.size() - 1);
    SAMHandle sam(write(kHeaderText + kRecord1 + last).c_str());
    sam.open("r");
    sam.readHeader();
    BamRecord* r = nullptr;
    EXPECT_EQ(1, sam.read(&r));
    ASSERT_NE(nullptr, r);
    // read() allocated the record, and from here owner frees it. The later calls still go through
    // r, which points to the same record and is filled again.
    RecordPtr owner(r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-2, sam.read(&r));
    EXPECT_EQ(parseError("SAM parsing error: Incomplete line (without EOL)", last),
              testing::internal::GetCapturedStderr());
    // The unfinished line was used up when it was reported, so the error comes once and is
    // followed by the normal end.
    EXPECT_EQ(-1, sam.read(&r));
}

TEST_F(SamFile, OpeningFailures) {
    const std::string missing = dir.file("missing.sam");
    SAMHandle sam(missing.c_str());
    try {
        sam.open("r");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(message("Failed to open %s: %s\n", {missing, std::strerror(ENOENT)}), e.what());
    }
    EXPECT_DEATH(
        {
            SAMHandle w(write("").c_str());
            w.open("w");
        },
        "strcmp\\(mode, \"r\"\\) == 0");
}

TEST_F(SamFile, DashReadsStandardInput) {
    const std::string path = write(kHeaderText + kRecord1 + kRecord2);
    // The block runs in a child process, so standard input is replaced and closed there and stays
    // open for the tests that follow. Exit code 2 means that the redirection failed, 1 that the
    // records or the closing were not as expected.
    EXPECT_EXIT(
        {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) std::_Exit(2);
            SAMHandle sam("-");
            sam.open("r");
            sam.readHeader();
            BamRecord* r = nullptr;
            int n = 0;
            while (sam.read(&r) == 1) ++n;
            sam.close();
            // Closing the handle closes standard input too.
            std::_Exit(n == 2 && sam.header == nullptr && fcntl(STDIN_FILENO, F_GETFD) < 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// samtools as oracle: the records SAMHandle reads from `samtools view -h` text
// equal the records of the BAM file that text was printed from.

template <class T>
T load(const uint8_t* p) {
    T v;
    // Copied and not read through a cast pointer, because aux values follow each other without
    // padding and may lie at any address.
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool isIntegerType(char t) {
    return std::strchr("cCsSiI", t) != nullptr;
}

// int64_t holds the full range of both 'i' and 'I', so values can be compared whatever type they
// were stored in. Every letter not listed is read as an unsigned 32-bit value, so callers sort out
// the other types first.
int64_t integerAt(char type, const uint8_t* p) {
    switch (type) {
        case 'c':
            return load<int8_t>(p);
        case 'C':
            return load<uint8_t>(p);
        case 's':
            return load<int16_t>(p);
        case 'S':
            return load<uint16_t>(p);
        case 'i':
            return load<int32_t>(p);
        default:
            return load<uint32_t>(p);
    }
}

size_t elementSize(char sub) {
    return sub == 'c' || sub == 'C' ? 1 : sub == 's' || sub == 'S' ? 2 : 4;
}

std::string formatG(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// One aux field (at its tag) as samtools prints it.
std::string auxText(const uint8_t* f) {
    const char type = char(f[2]);
    const uint8_t* v = f + 3;
    std::string s = {char(f[0]), char(f[1]), ':'};
    // SAM text has a single integer type, so all six stored widths print as "i:".
    if (isIntegerType(type)) return s + "i:" + std::to_string(integerAt(type, v));
    s += type;
    s += ':';
    switch (type) {
        case 'A':
            return s + char(v[0]);
        case 'f':
            return s + formatG(load<float>(v));
        case 'd':
            return s + formatG(load<double>(v));
        case 'Z':
        case 'H':
            return s + reinterpret_cast<const char*>(v);
        case 'B': {
            const char sub = char(v[0]);
            const int32_t n = load<int32_t>(v + 1);
            s += sub;
            for (int32_t k = 0; k < n; ++k) {
                // The value starts with one byte for the element type and four for the count, so
                // element k begins at byte 5 plus k times its size.
                const uint8_t* e = v + 5 + size_t(k) * elementSize(sub);
                s += ',' +
                     (sub == 'f' ? formatG(load<float>(e)) : std::to_string(integerAt(sub, e)));
            }
            return s;
        }
        default:
            return s + "?";
    }
}

// Size of the aux field at f (a valid one).
size_t auxFieldSize(const uint8_t* f) {
    // Every size includes the tag and the type letter: 3 + 1, 3 + 2, 3 + 4 and 3 + 8 for the fixed
    // types. Strings add their NUL. An array has 3 + 1 + 4 = 8 bytes before its elements, so three
    // 's' values make 14.
    const char type = char(f[2]);
    switch (type) {
        case 'A':
        case 'c':
        case 'C':
            return 4;
        case 's':
        case 'S':
            return 5;
        case 'i':
        case 'I':
        case 'f':
            return 7;
        case 'd':
            return 11;
        case 'Z':
        case 'H':
            return 3 + std::strlen(reinterpret_cast<const char*>(f + 3)) + 1;
        default:  // B
            return 8 + size_t(load<int32_t>(f + 4)) * elementSize(char(f[3]));
    }
}

std::vector<const uint8_t*> auxFields(const BamRecord* r) {
    std::vector<const uint8_t*> out;
    const uint8_t* end = r->data + r->data_len;
    // Each step is taken from the field itself, so the walk needs well-formed fields; a wrong
    // count in an array would carry it past the end.
    for (const uint8_t* p = bam_get_aux(r); p < end; p += auxFieldSize(p)) out.push_back(p);
    return out;
}

bool closeReal(double a, double b) {
    // The text has six significant digits, which can shift a value by up to 5 parts in a million,
    // so the tolerance is 1e-5 of the value and never less than 1e-5 itself. The plain comparison
    // comes first because the difference of two equal infinities is not a number.
    return a == b || std::fabs(a - b) <= 1e-5 * std::max(1.0, std::fabs(b));
}

// Compares one aux field of ours with the BAM's. With sameTypes (samtools
// wrote the BAM from SAM text) integer types must be the same letters too.
void expectSameAux(const uint8_t* mine, const uint8_t* bam, bool sameTypes) {
    const char tm = char(mine[2]), tb = char(bam[2]);
    SCOPED_TRACE(auxText(bam));
    ASSERT_EQ(0, std::memcmp(mine, bam, 2));
    // Integers are settled first, by value: a BAM may store 5 as 'i', while our reader picks the
    // smallest type for the printed "i:5" and stores 'C'.
    if (isIntegerType(tb)) {
        ASSERT_TRUE(isIntegerType(tm));
        EXPECT_EQ(integerAt(tb, bam + 3), integerAt(tm, mine + 3));
        if (sameTypes) {
            EXPECT_EQ(tb, tm);
        }
        return;
    }
    ASSERT_EQ(tb, tm);
    if (tb == 'f') {
        EXPECT_TRUE(closeReal(load<float>(mine + 3), load<float>(bam + 3)));
    } else if (tb == 'd') {
        EXPECT_TRUE(closeReal(load<double>(mine + 3), load<double>(bam + 3)));
    } else if (tb == 'B') {
        const char sub = char(bam[3]);
        const int32_t n = load<int32_t>(bam + 4);
        // Element type and count must agree before the loop, as the offsets into both arrays are
        // worked out from the BAM's.
        ASSERT_EQ(sub, char(mine[3]));
        ASSERT_EQ(n, load<int32_t>(mine + 4));
        for (int32_t k = 0; k < n; ++k) {
            const size_t at = 8 + size_t(k) * elementSize(sub);
            if (sub == 'f')
                EXPECT_TRUE(closeReal(load<float>(mine + at), load<float>(bam + at)));
            else
                EXPECT_EQ(integerAt(sub, bam + at), integerAt(sub, mine + at));
        }
    } else {
        EXPECT_EQ(auxFieldSize(bam), auxFieldSize(mine));
        EXPECT_EQ(0, std::memcmp(mine, bam, auxFieldSize(bam)));
    }
}

// What the reader makes of the text samtools prints for a BAM record, and
// whether that differs from the record (our reader's normalisations).
struct Expected {
    int32_t tid, mtid;
    uint16_t flag;
    bool normalised;
};

Expected expectedFor(const BamRecord* bam) {
    Expected e;
    // A negative pos prints as coordinate 0, which the reader answers by dropping the contig.
    e.tid = bam->pos < 0 ? -1 : bam->tid;
    e.flag = bam->flag;
    if (e.tid < 0 || bam->pos < 0 || bam->n_cigar == 0) e.flag |= kBAMFlagUnmapped;
    // samtools prints "=" for a mate on the same contig, and the reader resolves it after the
    // read's own demotion. With tid and mtid both 2 and pos -1, the read ends up at tid -1 and so
    // does its mate.
    e.mtid = bam->mtid >= 0 && bam->mtid == bam->tid ? e.tid : bam->mtid;
    if (bam->mpos < 0 && e.mtid >= 0) e.mtid = -1;
    e.normalised = e.tid != bam->tid || e.flag != bam->flag || e.mtid != bam->mtid;
    return e;
}

// samtools' bin of a record spanning no reference is [pos, pos + 1); ours
// follows the CIGAR's reference length whenever there is a CIGAR.
bool binRulesAgree(const BamRecord* r) {
    // Without a CIGAR both take one base. With one they agree only if the read is mapped and
    // covers some reference, so an unmapped read that keeps its CIGAR is left out, and so is a
    // CIGAR of insertions alone.
    return r->n_cigar == 0 || (!(r->flag & kBAMFlagUnmapped) &&
                               cigarReferenceLength(bam_get_cigar(r), r->n_cigar) > 0);
}

// Passed by reference through several files, so the count adds up and a test can tell that it did
// not compare next to nothing.
struct OracleStats {
    size_t records = 0;
};

// One record of ours against the BAM's, and against the text it came from.
void compareRecord(const BamRecord* mine, const BamRecord* b, const std::vector<std::string>& cols,
                   const BamHeader* header, bool samtoolsWrote) {
    const Expected e = expectedFor(b);
    EXPECT_STREQ(bam_get_qname(b), bam_get_qname(mine));
    EXPECT_EQ(e.tid, mine->tid);
    EXPECT_EQ(b->pos, mine->pos);
    EXPECT_EQ(e.flag, mine->flag);
    EXPECT_EQ(b->mapq, mine->mapq);
    EXPECT_EQ(e.mtid, mine->mtid);
    EXPECT_EQ(b->mpos, mine->mpos);
    EXPECT_EQ(b->isize, mine->isize);
    const int32_t end =
        mine->pos +
        (mine->n_cigar ? int32_t(cigarReferenceLength(bam_get_cigar(mine), mine->n_cigar)) : 1);
    // The bin is worked out again from our own position and CIGAR for every record, even where
    // samtools' bin follows another rule and cannot be compared.
    EXPECT_EQ(bam_reg2bin(mine->pos, end), mine->bin);
    if (samtoolsWrote && binRulesAgree(mine)) {
        EXPECT_EQ(b->bin, mine->bin);
    }
    // CIGAR, bases and qualities byte for byte (a missing quality string is
    // all 0xFF on our side; samtools only promises the first byte).
    ASSERT_EQ(b->n_cigar, mine->n_cigar);
    ASSERT_EQ(b->l_qseq, mine->l_qseq);
    EXPECT_EQ(0, std::memcmp(bam_get_cigar(b), bam_get_cigar(mine), 4 * size_t(b->n_cigar)));
    // Base by base and not byte by byte: with an odd length half of the last byte holds no base,
    // and its content does not matter.
    for (int i = 0; i < b->l_qseq; ++i) {
        ASSERT_EQ(bam_seq_code(bam_get_seq(b), i), bam_seq_code(bam_get_seq(mine), i)) << i;
    }
    const uint8_t* qb = bam_get_qual(b);
    if (b->l_qseq && qb[0] == 0xFF) {
        EXPECT_EQ(0xFF, bam_get_qual(mine)[0]);
    } else {
        EXPECT_EQ(0, std::memcmp(qb, bam_get_qual(mine), size_t(b->l_qseq)));
    }
    const auto auxBam = auxFields(b), auxMine = auxFields(mine);
    ASSERT_EQ(auxBam.size(), auxMine.size());
    for (size_t a = 0; a < auxBam.size(); ++a) expectSameAux(auxMine[a], auxBam[a], samtoolsWrote);
    // Only a BAM made by samtools from SAM text picks its integer types as our reader does. Other
    // writers may use wider ones, which changes the lengths but not the values.
    if (samtoolsWrote) {
        EXPECT_EQ(b->l_aux, mine->l_aux);
        EXPECT_EQ(b->data_len, mine->data_len);
    }
    EXPECT_TRUE(lengthsAddUp(mine));

    // Printed back, our record gives samtools' text, but for the fields the
    // reader normalises.
    ASSERT_EQ(11 + auxMine.size(), cols.size());
    // A demoted read prints other columns than it was read from, so its first eleven are skipped;
    // the aux fields are not touched by this and are still compared below.
    if (!e.normalised) {
        std::string first11;
        for (size_t k = 0; k < 11; ++k) first11 += (k ? "\t" : "") + cols[k];
        EXPECT_EQ(first11, bamtest::samColumns(mine, header));
    }
    for (size_t a = 0; a < auxMine.size(); ++a) EXPECT_EQ(cols[11 + a], auxText(auxMine[a]));
}

void compareWithBam(const std::string& bam, bool samtoolsWrote, const bamtest::TempDir& dir,
                    OracleStats& stats) {
    SCOPED_TRACE(bam);
    const std::string sam = dir.file("view.sam");
    // --no-PG keeps samtools from adding a @PG line for this call to the header.
    ASSERT_EQ(0, bamtest::run("samtools view --no-PG -h -o " + bamtest::quote(sam) + " " +
                              bamtest::quote(bam)));

    BAMImpl in(bam.c_str());
    in.open("r");
    in.readHeader();
    SAMHandle text(sam.c_str());
    text.open("r");
    text.readHeader();
    const BamHeader* hb = in.header;
    const BamHeader* hs = text.header->bamHeader;
    // The records carry contigs as numbers only, so comparing tids means something only after
    // names and order have been found equal.
    ASSERT_EQ(hb->n_targets, hs->n_targets);
    for (int k = 0; k < hb->n_targets; ++k) {
        EXPECT_STREQ(hb->target_name[k], hs->target_name[k]);
        EXPECT_EQ(hb->target_len[k], hs->target_len[k]);
    }

    std::ifstream lines(sam);
    std::string line;
    RecordPtr mineOwner = newRecord(), bamOwner = newRecord();
    BamRecord* mine = mineOwner.get();
    BamRecord* b = bamOwner.get();
    int rc, rcBam;
    testing::internal::CaptureStderr();
    // Three readers move in step: the BAM, our SAM reader and the plain lines of the text. In the
    // first round the inner loop skips the header lines and stops on the first record, after that
    // it takes one line per round. The end is 0 from the BAM and -1 from the text, and the checks
    // after the loop catch one ending before the other.
    for (;;) {
        rcBam = in.read(&b);
        rc = text.read(&mine);
        while (std::getline(lines, line) && !line.empty() && line[0] == '@') {
        }
        if (rcBam <= 0 || rc == -1) break;
        ++stats.records;
        SCOPED_TRACE(line.substr(0, 300));
        const std::vector<std::string> cols = splitTabs(line);
        EXPECT_EQ(1, rc);
        compareRecord(mine, b, cols, hs, samtoolsWrote);
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rcBam);
    EXPECT_EQ(-1, rc);
    // Warnings may come for the records the reader normalises; no errors.
    std::string errors;
    // Only messages with "parsing error" count; the warnings contain "parsing warning" and pass.
    for (const std::string& m : bamtest::lines(messages)) {
        if (m.find("parsing error") != std::string::npos) errors += m + "\n";
    }
    EXPECT_EQ("", errors);
}

// A seeded SAM text that exercises every field: reads across 16 kb bin
// edges, every CIGAR operation, mates on other contigs or "*", placed and
// unplaced unmapped reads, IUPAC bases, missing qualities and every aux type
// at the edges of its range.
std::string syntheticSam(unsigned seed, int reads) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must be at least 1. All choices draw from the one generator, so an
    // added or removed call changes every read after it.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    struct Contig {
        const char* name;
        int length;
    } contigs[] = {{"chr1", 200000000}, {"chr2", 70000}, {"chrM", 16569}};
    std::ostringstream out;
    out << "@HD\tVN:1.6\tSO:unsorted\n";
    for (const Contig& c : contigs) out << "@SQ\tSN:" << c.name << "\tLN:" << c.length << "\n";
    out << "@RG\tID:rg1\tSM:sample\n@CO\tseeded synthetic reads\n";

    // Both sides of each limit between the integer types, such as -129 and -128 or 255 and 256,
    // where a wrong choice of type would show.
    const int64_t edgeInts[] = {-2147483648LL, -32769,      -32768, -129, -128,  -1,    0,
                                127,           128,         255,    256,  32767, 65535, 65536,
                                2147483647,    4294967295LL};
    auto integer = [&] {
        // Two values in three are such limits. The others run from -2147483647 to 2147483648, so
        // every one fits 'i' or 'I'.
        return pick(3) ? edgeInts[pick(int(std::size(edgeInts)))]
                       : int64_t(rng()) - int64_t(INT32_MAX);
    };
    auto bases = [&](int n) {
        std::string s(size_t(n), 'A');
        // One base in twenty is one of the twelve codes other than A, C, G and T, so all sixteen
        // four-bit codes turn up.
        for (char& c : s) c = pick(20) ? "ACGT"[pick(4)] : "=NMRWSYKVHDB"[pick(12)];
        return s;
    };
    const char* arraySubtypes = "cCsSiIf";
    for (int k = 0; k < reads; ++k) {
        // Every 97th name can be long. With 3000 reads the longest possible has 5 + 3 + 239 = 247
        // letters, within the 254 that a record can hold.
        std::string name = "q" + std::to_string(k) + (pick(2) ? ":x_" : "") +
                           std::string(size_t(pick(k % 97 == 0 ? 240 : 20)), 'n');
        int flag = pick(2) ? 1 | (pick(2) ? 0x40 : 0x80) : 0;
        flag |= pick(2) ? 0x10 : 0;
        flag |= pick(10) == 0 ? 0x100 | 0x400 : 0;
        const int kind = pick(10);
        const Contig& c = contigs[size_t(pick(3))];
        std::string rname = c.name, cigar;
        int len = 1 + pick(150);
        int64_t pos;
        if (kind == 0) {  // unplaced
            flag |= 4;
            rname = "*";
            pos = 0;
            cigar = "*";
        } else if (kind == 1) {  // placed, unmapped
            flag |= 4;
            pos = 1 + pick(c.length - 1);
            cigar = "*";
        } else {
            int queryLen = 0, span = 0;
            // Every 211th read gets 3000 operations, far more than the usual one to seven.
            const int ops = k % 211 == 0 ? 3000 : 1 + pick(7);
            for (int o = 0; o < ops; ++o) {
                const char op = "MIDNSHP=X"[pick(9)];
                const int n = 1 + pick(op == 'N' ? 40000 : 30);
                cigar += std::to_string(n) + op;
                if (std::strchr("MIS=X", op)) queryLen += n;
                if (std::strchr("MDN=X", op)) span += n;
            }
            // Operations such as D, N, H and P alone use no bases of the read, and the sequence
            // column would come out empty.
            if (queryLen == 0) {
                cigar += "1M";
                queryLen = span = 1;
            }
            len = queryLen;
            const int room = std::max(1, c.length - span);
            // One read in three starts just before a 16 kb edge: 16384 - 0 to 3, one-based, are
            // the last four bases of the first window, so even a short match reaches into the
            // next.
            pos = pick(3) ? 1 + pick(room)
                          : std::max(1, (1 + pick(room / 16384 + 1)) * 16384 - pick(4));
            pos = std::min<int64_t>(pos, room);
        }
        std::string rnext = "*";
        int64_t pnext = 0;
        switch (pick(4)) {
            case 0:
                break;
            case 1:
                // "=" needs a contig to refer to, so the mate of an unplaced read stays "*" with
                // position 0.
                rnext = rname == "*" ? "*" : "=";
                pnext = rname == "*" ? 0 : 1 + pick(c.length);
                break;
            default:
                rnext = contigs[size_t(pick(3))].name;
                // 16569 is the length of the shortest contig, so the position is valid whichever
                // contig was drawn.
                pnext = 1 + pick(16569);
        }
        const int64_t tlen = pick(3) ? 0 : int64_t(pick(2000001)) - 1000000;
        std::string seq = pick(30) == 0 && kind > 1 ? "*" : bases(len);
        std::string qual = "*";
        if (seq != "*" && pick(5)) {
            qual.assign(seq.size(), '!');
            for (char& q : qual) q = char('!' + pick(94));
        }
        out << name << '\t' << flag << '\t' << rname << '\t' << pos << '\t' << pick(256) << '\t'
            << cigar << '\t' << rnext << '\t' << pnext << '\t' << tlen << '\t' << seq << '\t'
            << qual;
        // At most seven fields with consecutive values of k + a, so the remainders by 8 differ and
        // no tag appears twice in a read.
        const int fields = pick(8);
        for (int a = 0; a < fields; ++a) {
            // Each kind of field at most once per read.
            switch ((k + a) % 8) {
                case 0:
                    out << "\tXA:A:" << char('!' + pick(94));
                    break;
                case 1:
                    out << "\tXi:i:" << integer();
                    break;
                case 2:
                    out << "\tXf:f:" << formatG(double(rng()) / 7777.0 - 250000.0);
                    break;
                case 3:
                    out << "\tXd:d:" << formatG(double(rng()) * 1e-9);
                    break;
                case 4: {
                    std::string z(size_t(1 + pick(40)), ' ');
                    for (char& ch : z) ch = char(' ' + pick(95));
                    out << "\tXZ:Z:" << z;
                    break;
                }
                case 5: {
                    std::string hex;
                    for (int b = 1 + pick(8); b > 0; --b) hex += "0123456789ABCDEF"[pick(16)];
                    // Hex values must have an even number of digits, so an odd one gets a zero at
                    // the end.
                    out << "\tXH:H:" << (hex.size() % 2 ? hex + "0" : hex);
                    break;
                }
                case 6: {
                    const char sub = arraySubtypes[pick(7)];
                    out << "\tXB:B:" << sub;
                    for (int n = 1 + pick(k % 53 == 0 ? 2000 : 12); n > 0; --n) {
                        int64_t v = integer();
                        // Brings the drawn value into the range of the element type, as the reader
                        // refuses anything outside it: 'c' ends up between -127 and 127, and 'C'
                        // between 0 and 255. For 'I' the absolute value is enough, since the
                        // largest drawn is 4294967295.
                        switch (sub) {
                            case 'c':
                                v = v % 128;
                                break;
                            case 'C':
                                v = std::abs(v) % 256;
                                break;
                            case 's':
                                v = v % 32768;
                                break;
                            case 'S':
                                v = std::abs(v) % 65536;
                                break;
                            case 'i':
                                v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
                                break;
                            case 'I':
                                v = std::abs(v);
                                break;
                            default:
                                break;
                        }
                        out << ',' << (sub == 'f' ? formatG(double(v) / 3.0) : std::to_string(v));
                    }
                    break;
                }
                default:
                    out << "\tRG:Z:rg1";
            }
        }
        out << '\n';
    }
    return out.str();
}

TEST(SamOracle, SyntheticReadsEqualTheirBam) {
    REQUIRE_SAMTOOLS();
    bamtest::TempDir dir;
    const std::string sam = dir.file("synthetic.sam"), bam = dir.file("synthetic.bam");
    std::ofstream(sam) << syntheticSam(20240611u, 3000);
    ASSERT_EQ(0, bamtest::run("samtools view --no-PG -b -o " + bamtest::quote(bam) + " " +
                              bamtest::quote(sam)));
    OracleStats stats;
    compareWithBam(bam, true, dir, stats);
    // Checked before the second file adds to the same count: all the reads written must have been
    // compared, so a loop that ended early cannot pass.
    EXPECT_EQ(3000u, stats.records);
    // The sorted reads of the shared generator: zero-length and spliced reads.
    const std::string medium = bamtest::generateMediumBam(dir, 3000, 7);
    ASSERT_FALSE(medium.empty());
    compareWithBam(medium, true, dir, stats);  // with empty XB:Z: values
}

TEST(SamOracle, PackageBamsEqualTheirSamtoolsText) {
    REQUIRE_SAMTOOLS();
    bamtest::TempDir dir;
    OracleStats stats;
    size_t files = 0;
    for (const std::string& bam : bamtest::packageBams()) {
        // Files samtools itself refuses are tests of other readers.
        if (bamtest::run("samtools view " + bamtest::quote(bam) + " >/dev/null 2>&1") != 0)
            continue;
        // These files come from various writers, so integer types, bins and data lengths are not
        // held against them; values, positions, bases and the printed text still are.
        compareWithBam(bam, false, dir, stats);
        ++files;
    }
    // Oracle data must not go missing silently in CI.
    REQUIRE_AVAILABLE(files > 0, "the BAM files of htslib-test and samtools-test are missing");
    EXPECT_GT(stats.records, 1000u);
}

TEST(SamOracle, PackageSamTextConvertedBySamtools) {
    REQUIRE_SAMTOOLS();
    const char* sams[] = {"/usr/share/htslib-test/test/auxf#values.sam",
                          "/usr/share/htslib-test/test/c1#pad3.sam",
                          "/usr/share/htslib-test/test/ce#5b.sam"};
    bamtest::TempDir dir;
    OracleStats stats;
    int serial = 0;
    for (const char* sam : sams) {
        // A file that is not installed is skipped. serial counts only those converted, so it gives
        // each output its own name and tells at the end whether there was anything to compare.
        if (access(sam, R_OK) != 0) continue;
        const std::string bam = dir.file("conv" + std::to_string(serial++) + ".bam");
        ASSERT_EQ(0, bamtest::run("samtools view --no-PG -b -o " + bamtest::quote(bam) + " " +
                                  bamtest::quote(sam)));
        compareWithBam(bam, true, dir, stats);
    }
    REQUIRE_AVAILABLE(serial > 0, "the SAM files of htslib-test are missing");
}

}  // namespace

}  // namespace plx
