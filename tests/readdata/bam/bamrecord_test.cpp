/*
 * Builds BAM records in memory, runs the record, CIGAR, base, aux field, byte order, dump and
 * header functions on them, and compares the results with values worked out by hand. A test
 * describes its record as SAM-like text in a Read, makeReadRecord packs that into a BamRecord, and
 * the append helpers add aux fields behind it. Small decoders turn the CIGAR, bases and qualities
 * back into text, so expectations stay readable. The last test takes the opposite path: real BAM
 * files are decoded by a reader of its own, and each record is held against the line samtools
 * prints for it.
 */
#include "readdata/bam/bamrecord.h"

#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"

namespace plx {

// Only the record and header holders: this file has its own readRecords, an
// independent decoder for the oracle test.
using bamtest::HeaderPtr;
using bamtest::makeHeader;
using bamtest::newRecord;
using bamtest::RecordPtr;
using namespace testsupport;

namespace {

// "10M5B10M" -> words; '?' stands for operation code 10.
std::vector<uint32_t> parseCigar(const std::string& text) {
    // A word holds the length above the low four bits and the operation code in them: "10M" gives
    // 10 << 4 | 0 = 160. The digits gathered so far belong to the next letter, so len starts again
    // at 0 after each one. Apart from '?', letters must occur in kCigarLetters, because the lookup
    // result is used unchecked.
    std::vector<uint32_t> words;
    uint32_t len = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + uint32_t(c - '0');
            continue;
        }
        const char* at = std::strchr(kCigarLetters, c);
        uint32_t op = c == '?' ? 10 : uint32_t(at - kCigarLetters);
        words.push_back(len << 4 | op);
        len = 0;
    }
    return words;
}

// Inverse of parseCigar for known operations, so a CIGAR can be compared as text.
std::string cigarText(const BamRecord* r) {
    std::string s;
    for (int k = 0; k < r->n_cigar; ++k) {
        uint32_t w = bam_cigar_word(bam_get_cigar(r), k);
        s += std::to_string(cigarLength(w)) + kCigarLetters[cigarOp(w)];
    }
    return s;
}

// The string gets its full length of l_qseq first, since the decoder writes straight into its
// storage.
std::string seqText(const BamRecord* r, bool revcomp = false) {
    std::string s(size_t(r->l_qseq), '\0');
    bam_get_seq_string(r, s.data(), revcomp);
    return s;
}

// Qualities as Phred+33 text, "*" when absent.
std::string qualText(const BamRecord* r) {
    // A first byte of 0xFF marks the whole quality string as absent. The length is tested before
    // it, because with no bases q[0] would not be a quality byte.
    const uint8_t* q = bam_get_qual(r);
    if (r->l_qseq == 0 || q[0] == 0xFF) return "*";
    std::string s;
    for (int i = 0; i < r->l_qseq; ++i) s += char(q[i] + 33);
    return s;
}

// One alignment in SAM-like terms, except that pos and mpos are 0-based. The defaults give a
// mapped forward read without a mate, so a test names only the fields it cares about. CIGAR and
// sequence need not agree in length; several tests depend on that.
struct Read {
    std::string name = "r1";
    uint16_t flag = 0;
    int32_t tid = 0;
    int32_t pos = 100;
    std::string cigar = "4M";
    std::string seq = "ACGT";
    std::string qual = "*";  // Phred+33
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
};

// Reference span without B steps: enough for the bin of test records.
int32_t plainEnd(const Read& d) {
    // Adds up the operations that consume reference: "2S3M" at 100 ends at 103. Without any, as
    // with an empty CIGAR, the end becomes pos + 1, so the region handed on is never empty.
    int32_t end = d.pos;
    for (uint32_t w : parseCigar(d.cigar))
        if (consumesReference(cigarOp(w))) end += int32_t(cigarLength(w));
    return end == d.pos ? d.pos + 1 : end;
}

// Packs a Read with mapping quality 60. Qualities lose their offset of 33 here, and "*" is passed
// as a null pointer. Only the sequence length is passed on, so a given quality string must be as
// long as the sequence. A failing call is reported but the record is still returned.
RecordPtr makeReadRecord(const Read& d) {
    RecordPtr r = newRecord();
    std::vector<uint32_t> cigar = parseCigar(d.cigar);
    std::vector<uint8_t> qual;
    if (d.qual != "*")
        for (char c : d.qual) qual.push_back(uint8_t(c - 33));
    int rc = bam_record_set(r.get(), d.name.data(), int(d.name.size()), d.flag, d.tid, d.pos,
                            plainEnd(d), 60, int(cigar.size()), cigar.data(), d.mtid, d.mpos,
                            d.isize, int(d.seq.size()), d.seq.c_str(),
                            qual.empty() ? nullptr : qual.data(), 0, nullptr);
    EXPECT_EQ(0, rc);
    return r;
}

// The value is stored with the size of T, so T has to match the type letter: int8_t for 'c',
// uint16_t for 'S'. Callers spell T out, because a bare literal would be deduced as int. A failed
// ASSERT leaves only this helper, not the calling test.
template <class T>
void appendValue(BamRecord* r, const char* tag, char type, T v) {
    ASSERT_EQ(0, bam_aux_append(r, tag, type, int(sizeof v), &v));
}
// The length includes the closing NUL, which is part of the stored value of Z and H fields.
void appendText(BamRecord* r, const char* tag, char type, const char* text) {
    ASSERT_EQ(0, bam_aux_append(r, tag, type, int(std::strlen(text) + 1), text));
}
// A B array: subtype, count, elements.
template <class T>
void appendArray(BamRecord* r, const char* tag, char subtype, const std::vector<T>& values) {
    // One byte of subtype and four of count precede the elements: three int16_t values take 5 + 6
    // = 11 bytes. The count sits at the odd offset 1, hence memcpy and not a cast.
    std::vector<uint8_t> v(5 + values.size() * sizeof(T));
    v[0] = uint8_t(subtype);
    int32_t n = int32_t(values.size());
    std::memcpy(&v[1], &n, 4);
    if (!values.empty()) std::memcpy(&v[5], values.data(), values.size() * sizeof(T));
    ASSERT_EQ(0, bam_aux_append(r, tag, 'B', int(v.size()), v.data()));
}

// Takes a pointer to the two tag letters, as bam_aux_list returns it, and not the one from
// bam_aux_find. No size is passed to the formatter, so the printed field must fit into 256 bytes.
std::string sprintField(const uint8_t* tag) {
    char buf[256];
    int n = bam_aux_sprint(buf, tag);
    return std::string(buf, size_t(n));
}

// ---------------------------------------------------------------------------

TEST(BamRecordSet, LaysOutEveryPartAndGrowsToPowersOfTwo) {
    RecordPtr r = makeReadRecord({.name = "read7",
                              .flag = 0x10,
                              .cigar = "2S3M1I",
                              .seq = "ACGTAC",
                              .qual = "!#%')+",
                              .mtid = 3,
                              .mpos = 500,
                              .isize = -42});
    // The name length counts the closing NUL: five letters and one byte.
    EXPECT_EQ(6, r->l_qname);
    EXPECT_STREQ("read7", bam_get_qname(r.get()));
    EXPECT_EQ("2S3M1I", cigarText(r.get()));
    EXPECT_EQ("ACGTAC", seqText(r.get()));
    EXPECT_EQ("!#%')+", qualText(r.get()));
    EXPECT_EQ(0, r->l_aux);
    // Name 6, three CIGAR words 12, six bases at two per byte 3, qualities 6: 27 bytes, and the
    // next power of two is 32.
    EXPECT_EQ(6 + 4 * 3 + 3 + 6, r->data_len);
    EXPECT_EQ(32, r->m_data);
    EXPECT_EQ(3, r->mtid);
    EXPECT_EQ(500, r->mpos);
    EXPECT_EQ(-42, r->isize);

    // A smaller record reuses the buffer; a larger one doubles it.
    uint8_t* before = r->data;
    // Only the name "x" and its NUL are left, so two bytes are used while the capacity of 32
    // stays.
    ASSERT_EQ(0, bam_record_set(r.get(), "x", 1, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, nullptr,
                                nullptr, 0, nullptr));
    EXPECT_EQ(before, r->data);
    EXPECT_EQ(32, r->m_data);
    EXPECT_EQ(2, r->data_len);
    std::string longSeq(40, 'G');
    ASSERT_EQ(0, bam_record_set(r.get(), "x", 1, 0, 0, 0, 40, 0, 0, nullptr, -1, -1, 0, 40,
                                longSeq.c_str(), nullptr, 0, nullptr));
    // 40 bases pack into 20 bytes, and the 40 quality bytes are present even when no qualities are
    // given. The 62 bytes no longer fit into 32, so the capacity becomes 64.
    EXPECT_EQ(2 + 20 + 40, r->data_len);
    EXPECT_EQ(64, r->m_data);
    EXPECT_EQ("*", qualText(r.get()));  // no qualities: 0xFF

    // The 8-bit name length cannot hold a 255-character name.
    std::string longName(255, 'n');
    EXPECT_EQ(-1, bam_record_set(r.get(), longName.c_str(), 255, 0, 0, 0, 1, 0, 0, nullptr, -1, -1,
                                 0, 0, nullptr, nullptr, 0, nullptr));
}

// The smallest bins cover 16384 bases and start at number 4681; the wider levels start at 585, 73,
// 9, 1 and 0. A region gets the smallest bin that holds all of it, with an exclusive end. So [0,
// 16384) stays in 4681, while [16383, 16385) crosses a border and moves up to 585. In [147455,
// 147457) the small windows 8 and 9 differ, but both lie in window 1 of 131072 bases: 585 + 1 =
// 586.
TEST(BamRecordSet, BinFollowsTheRegionOnEveryLevel) {
    struct Case {
        int32_t pos, end;
        int bin;
    } cases[] = {
        {0, 16384, 4681},
        {16383, 16385, 585},
        {-1, 0, 4680},
        {16384, 16385, 4682},
        {0, (1 << 17) + 1, 73},
        {0, (1 << 20) + 1, 9},
        {0, (1 << 23) + 1, 1},
        {0, (1 << 26) + 1, 0},
        {1 << 26, (1 << 26) + 1, 4681 + 4096},
        // Away from 0 on every level.
        {147455, 147457, 586},
        {3145733, 3276805, 76},
        {41943041, 42991617, 14},
        {201326592, 209715207, 4},
    };
    RecordPtr r = newRecord();
    for (const Case& c : cases) {
        // The same region goes through the free function and through bam_record_set, which has to
        // store the same bin. The pair -1 and 0 is that of an unplaced read: -1 >> 14 is still -1,
        // hence 4681 - 1.
        EXPECT_EQ(c.bin, bam_reg2bin(c.pos, c.end)) << c.pos << "-" << c.end;
        ASSERT_EQ(0, bam_record_set(r.get(), "q", 1, 0, 0, c.pos, c.end, 0, 0, nullptr, -1, -1, 0,
                                    0, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(c.bin, r->bin);
    }
}

TEST(BamRecordCopy, DupIsExactAndCopyKeepsTheLargerCapacity) {
    // Name 7, CIGAR 4, bases 2, qualities 3 and, after the next append, an RG field of 7 make 23
    // bytes.
    RecordPtr a = makeReadRecord({.name = "copyme", .cigar = "3M", .seq = "GGA", .qual = "III"});
    appendText(a.get(), "RG", 'Z', "grp");
    BamRecord* dup = bam_record_dup(a.get());
    // The owner takes the pointer before the assertions, so the duplicate is released when one of
    // them ends the test.
    RecordPtr dupOwner(dup);
    ASSERT_NE(nullptr, dup);
    EXPECT_NE(a->data, dup->data);
    // A duplicate gets exactly the bytes in use, 23, and not the source's capacity;
    // bam_record_copy below rounds up to 32.
    EXPECT_EQ(a->data_len, dup->m_data);
    EXPECT_EQ(0, bam_record_compare_full(a.get(), dup, 5));
    EXPECT_EQ(0, std::memcmp(a->data, dup->data, size_t(a->data_len)));

    // Into a small record: grows to the power of two above the source.
    RecordPtr small = newRecord();
    EXPECT_EQ(small.get(), bam_record_copy(small.get(), a.get()));
    EXPECT_EQ(32, small->m_data);
    EXPECT_EQ(0, bam_record_compare_full(a.get(), small.get(), 5));
    // Into a large record: its capacity stays.
    RecordPtr large = makeReadRecord({.cigar = "100M", .seq = std::string(100, 'A')});
    // This record uses 3 + 4 + 50 + 100 = 157 bytes, far more than the 23 copied into it, so no
    // growth is needed.
    int32_t cap = large->m_data;
    bam_record_copy(large.get(), a.get());
    EXPECT_EQ(cap, large->m_data);
    EXPECT_EQ(a->l_aux, large->l_aux);
    EXPECT_STREQ("grp", bam_aux_to_string(bam_aux_find(large.get(), "RG")));
}

// Each case starts from the same base read and changes one field, or two that pull in opposite
// directions. In the latter the sign tells which field is weighed first.
TEST(BamRecordCompare, EachFieldDecidesInTurn) {
    const Read base{
        .name = "m", .flag = 0x40, .tid = 2, .pos = 100, .mtid = 2, .mpos = 300, .isize = 250};
    struct Case {
        const char* what;
        Read a, b;
        bool skipTid;
        // Flag bits to leave out: 0x440 and 0x40 differ only in 0x400 and are equal under that
        // mask. kBAMCompareSkipIsize travels in the same argument and leaves out the template
        // length.
        uint32_t mask;
        // Only the sign is checked; how far the result lies from 0 is not part of the expectation.
        int sign;  // of compare(a, b)
    };
    // Works on its own copy of base, so the cases cannot influence each other.
    auto with = [&](auto change) {
        Read r = base;
        change(r);
        return r;
    };
    std::vector<Case> cases = {
        {"same", base, base, false, 0, 0},
        {"no contig after a contig", with([](Read& r) { r.tid = -1; }), base, false, 0, 1},
        {"contig before no contig", base, with([](Read& r) { r.tid = -1; }), false, 0, -1},
        {"tid skipped", with([](Read& r) { r.tid = 7; }), base, true, 0, 0},
        {"position first", with([](Read& r) {
             // The name "z" alone would sort this read after "m"; the expected -1 holds only if
             // the position decides before the name.
             r.pos = 99;
             r.name = "z";
         }),
         base, false, 0, -1},
        {"forward before reverse", base, with([](Read& r) {
             // The name "a" would put the reverse read first, so the strand has to be weighed
             // before the name.
             r.flag |= 0x10;
             r.name = "a";
         }),
         false, 0, -1},
        {"name", with([](Read& r) { r.name = "ma"; }), base, false, 0, 1},
        {"flag", with([](Read& r) { r.flag = 0x80; }), base, false, 0, 1},
        {"masked flag", with([](Read& r) { r.flag = 0x440; }), base, false, 0x400, 0},
        {"mate contig unsigned", with([](Read& r) { r.mtid = -1; }), base, false, 0, 1},
        {"mate position", with([](Read& r) { r.mpos = 299; }), base, false, 0, -1},
        {"template length", with([](Read& r) { r.isize = -250; }), base, false, 0, -1},
        {"template length skipped", with([](Read& r) { r.isize = -250; }), base, false,
         kBAMCompareSkipIsize, 0},
    };
    for (const Case& c : cases) {
        RecordPtr a = makeReadRecord(c.a), b = makeReadRecord(c.b);
        int r = bam_record_compare(a.get(), b.get(), c.skipTid, c.mask);
        // Reduces the result to -1, 0 or 1.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.what;
    }

    // The bin decides last, and mapq before it.
    RecordPtr a = makeReadRecord(base), b = makeReadRecord(base);
    b->bin = uint16_t(a->bin + 1);
    EXPECT_LT(bam_record_compare(a.get(), b.get(), false, 0), 0);
    // b still has the larger bin, so the sign can only turn if mapq is compared earlier.
    b->mapq = uint8_t(a->mapq - 1);
    EXPECT_GT(bam_record_compare(a.get(), b.get(), false, 0), 0);
}

// The level sets how much is compared: 0 the core, 1 also CIGAR, bases and qualities, and from 2
// on the aux fields. With a tag list, levels 2 and 3 look at the listed tags, whereas level 4
// looks at all the others.
TEST(BamRecordCompareFull, LevelsAddBasesAndAuxFields) {
    Read d{.cigar = "4M", .seq = "ACGT", .qual = "IIII"};
    RecordPtr a = makeReadRecord(d), b = makeReadRecord(d);
    appendValue<int32_t>(a.get(), "NM", 'i', 1);
    appendValue<int32_t>(b.get(), "NM", 'i', 1);
    appendText(a.get(), "XA", 'Z', "only in a");

    // Starts at a value no equal comparison gives, so the check for 0 shows that the call has
    // written it.
    int core = 99;
    // Level 0 stops at the core; level 1 adds bases; the aux blocks differ.
    EXPECT_EQ(0, bam_record_compare_full(a.get(), b.get(), 0, nullptr, &core));
    EXPECT_EQ(0, core);
    EXPECT_EQ(0, bam_record_compare_full(a.get(), b.get(), 1));
    EXPECT_GT(bam_record_compare_full(a.get(), b.get(), 2), 0);  // l_aux
    EXPECT_GT(bam_record_compare_full(a.get(), b.get(), 5), 0);

    const std::vector<std::string> xa{"XA"}, nm{"NM"}, none{};
    // XA exists only in a, which gives 1, and -1 with the records exchanged. NM is equal in both
    // and gives 0.
    EXPECT_EQ(1, bam_record_compare_full(a.get(), b.get(), 3, &xa));
    EXPECT_EQ(-1, bam_record_compare_full(b.get(), a.get(), 3, &xa));
    EXPECT_EQ(0, bam_record_compare_full(a.get(), b.get(), 3, &nm));
    // At level 4 the list names tags to leave out: without XA both records have just NM and
    // compare equal.
    EXPECT_EQ(0, bam_record_compare_full(a.get(), b.get(), 4, &xa));
    EXPECT_EQ(1, bam_record_compare_full(a.get(), b.get(), 4, &none));  // one field more
    EXPECT_GT(bam_record_compare_full(a.get(), b.get(), 2, &none), 0);  // empty list: raw

    // Values by class: integers by value, strings by text, mixed classes by
    // class (integer 1 < string 5); floats count as equal.
    RecordPtr c = makeReadRecord(d), e = makeReadRecord(d);
    // Different storage types on purpose: the raw byte of -3 is 0xFD, which would come after 2 if
    // it were read unsigned. The expected order needs both numbers decoded first.
    appendValue<int8_t>(c.get(), "XI", 'c', -3);
    appendValue<uint16_t>(e.get(), "XI", 'S', 2);
    appendText(c.get(), "XS", 'Z', "abc");
    appendText(e.get(), "XS", 'Z', "abd");
    appendValue<float>(c.get(), "XF", 'f', 1.f);
    appendValue<float>(e.get(), "XF", 'f', 2.f);
    appendValue<int32_t>(c.get(), "XM", 'i', 5);
    appendText(e.get(), "XM", 'Z', "5");
    const std::vector<std::string> xi{"XI"}, xs{"XS"}, xf{"XF"}, xm{"XM"};
    EXPECT_LT(bam_record_compare_full(c.get(), e.get(), 2, &xi), 0);
    EXPECT_LT(bam_record_compare_full(c.get(), e.get(), 2, &xs), 0);
    EXPECT_EQ(0, bam_record_compare_full(c.get(), e.get(), 2, &xf));
    // The result is the difference of the two classes, 1 - 5 = -4, although both values read "5".
    EXPECT_EQ(1 - 5, bam_record_compare_full(c.get(), e.get(), 2, &xm));
    // Level 4 sorts the fields by tag: the first differing one is XI.
    EXPECT_LT(bam_record_compare_full(c.get(), e.get(), 4), 0);
    // With XI left out, the order by tag is XF, XM, XS. XF counts as equal, so XM decides with -4
    // before XS is reached.
    EXPECT_EQ(1 - 5, bam_record_compare_full(c.get(), e.get(), 4, &xi));

    // Level 1: the CIGAR, base and quality bytes, the shorter first.
    RecordPtr f = makeReadRecord({.cigar = "4M", .seq = "ACGA", .qual = "IIII"});
    RecordPtr g = makeReadRecord({.cigar = "5M", .seq = "ACGTA", .qual = "IIIII"});
    // Makes sure that the bin, which belongs to the core, cannot decide; the test is about the
    // bases.
    g->bin = f->bin;
    // ACGT against ACGA: the last base decides, as T has code 8 and A has code 1. The aux fields
    // of a play no part at level 1.
    EXPECT_GT(bam_record_compare_full(a.get(), f.get(), 1), 0);
    EXPECT_LT(bam_record_compare_full(f.get(), g.get(), 1), 0);

    // The core decides first and is reported.
    b->pos += 1;
    // Before the shift a was the greater one at this level because of its additional XA. Now the
    // smaller position outweighs that, and the core result is no longer 0.
    EXPECT_LT(bam_record_compare_full(a.get(), b.get(), 4, nullptr, &core), 0);
    EXPECT_LT(core, 0);
}

// BI holds one value per base, so a text shorter than the read cannot be compared base by base and
// must raise an error. The record is passed first and then second, because the message has to name
// the file by argument position.
TEST(BamRecordCompareFull, PerBaseTagsMustCoverTheRead) {
    Read d{.name = "shortbi", .cigar = "4M", .seq = "ACGT"};
    RecordPtr a = makeReadRecord(d), b = makeReadRecord(d);
    appendText(a.get(), "BI", 'Z', "AB");  // 2 values and a NUL for 4 bases, at the end
    appendText(b.get(), "BI", 'Z', "ABCD");
    const std::vector<std::string> bi{"BI"};
    try {
        // Three bytes, "AB" and its NUL, face four bases. FAIL is reached only when nothing was
        // thrown.
        bam_record_compare_full(a.get(), b.get(), 3, &bi);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    testing::HasSubstr("Corrupted aux data for tag BI in the first bam file, read "
                                       "name shortbi"));
    }
    try {
        bam_record_compare_full(b.get(), a.get(), 3, &bi);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("in the second bam file, read name shortbi"));
    }
    // Four values for four bases are enough, so no exception comes from a well-formed tag.
    EXPECT_EQ(0, bam_record_compare_full(b.get(), b.get(), 3, &bi));
}

// A B operation goes back by a number of read bases. "10M5B10M" runs from 100 to 110, back to 105
// and on to 115. In "3M2I5B10M" the five bases are the two inserted ones and three matches, so the
// walk returns to 100 and ends at 110. "2M10B5M" asks for more than was placed and goes back no
// further than the start, which gives 105. A B at the end does not shorten the span.
TEST(BamCigar, RefEndStepsBackOverBOperations) {
    struct Case {
        const char* cigar;
        int32_t end;
    } cases[] = {
        {"10M5B10M", 115},   {"10M5B", 110},     {"5B10M", 110},   {"5B", 100},
        {"10M2D5B10M", 115}, {"3M2I5B10M", 110}, {"2M10B5M", 105}, {"3S4M2D1N3H", 107},
        {"4M2I2B3M", 107},   {"", 100},
    };
    for (const Case& c : cases) {
        Read d{.pos = 100, .cigar = c.cigar, .seq = ""};
        RecordPtr r = makeReadRecord(d);
        EXPECT_EQ(c.end, bam_cigar_ref_end(r.get())) << c.cigar;
        std::vector<uint32_t> words = parseCigar(c.cigar);
        // The second form takes the CIGAR words from the caller and must agree with the one that
        // reads them from the record.
        EXPECT_EQ(c.end, bam_cigar_ref_end(r.get(), words.data())) << c.cigar;
    }
    RecordPtr r = makeReadRecord({.cigar = "3S4M2D1N2I3H1P2=1X", .seq = ""});
    // Read length counts S, M, I, = and X, which is 12 here; reference length counts M, D, N, =
    // and X, which is 10. H and P count in neither.
    EXPECT_EQ(3 + 4 + 2 + 2 + 1, cigarQueryLength(bam_get_cigar(r.get()), r->n_cigar));
    EXPECT_EQ(4 + 2 + 1 + 2 + 1, cigarReferenceLength(bam_get_cigar(r.get()), r->n_cigar));
}

// The result is a set of bits: 1 for an unknown operation, 2 for a bad structure or a length that
// differs from the read. "5M2?" with four bases has both and gives 3. Among the structural faults
// are a deletion at either end or next to a clip, neighbouring indels, a clip inside the alignment
// and a CIGAR without aligned bases. An insertion at the start is accepted.
TEST(BamCigar, CheckFindsStructuralFaults) {
    struct Case {
        const char* cigar;
        int lQseq;
        int result;
    } cases[] = {
        {"", 0, 2},          {"10M", 10, 0},     {"10M", 9, 2},       {"2I8M", 10, 0},
        {"2D8M", 8, 2},      {"8M2D", 8, 2},     {"4M2D4M", 8, 0},    {"4M2I2D4M", 10, 2},
        {"4M2D2I4M", 10, 2}, {"4M1D1D4M", 8, 2}, {"4M2I2I4M", 12, 2}, {"3S2D5M", 8, 2},
        {"5M2D2H", 5, 2},    {"5S5M", 10, 0},    {"5M5S", 10, 0},     {"3M2S5M", 10, 2},
        {"2H3S5M", 8, 0},    {"5M3S2H", 8, 0},   {"5M2H5M", 10, 2},   {"10S", 10, 2},
        {"5S2H", 5, 2},      {"5M1P5M", 10, 0},  {"5M2?", 5, 1},      {"5M2?", 4, 3},
        {"2D5M2?", 5, 2},  // the scan stops at the first structural fault
    };
    for (const Case& c : cases) {
        // The bases are made from lQseq and not from the CIGAR, so a case can let the two lengths
        // disagree.
        RecordPtr r = makeReadRecord({.cigar = c.cigar, .seq = std::string(size_t(c.lQseq), 'A')});
        EXPECT_EQ(c.result, bam_cigar_check(r.get())) << c.cigar << " / " << c.lQseq;
    }
}

// Reverse complement through the record's complement alphabet.
std::string reverseComplement(const std::string& s) {
    // Both strings are read in parallel: the letter at a position in from becomes the letter there
    // in to. "ACM" is reversed to "MCA" and then gives "KGT". Letters must come from this
    // alphabet, since the result of strchr is used unchecked.
    static const char from[] = "=ACMGRSVTWYHKDBN";
    static const char to[] = "=TGKCYSBAWRDMHVN";
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = to[std::strchr(from, c) - from];
    return out;
}

// The last argument of the setter and getter asks for the read's own direction: on a reverse
// record (0x10) both turn the sequence around, on a forward one it changes nothing. Setting and
// getting with true must therefore give the text back for either flag, while reading with false
// shows what is stored.
TEST(BamSeq, StringsRoundTripAndReverseComplement) {
    const std::string all = kBAMSeqLetters;
    for (const std::string& text :
         {all, all.substr(1), std::string("ACGTNMKRY=G"), std::string("SSWWA")}) {
        for (uint16_t flag : {0, 0x10}) {
            RecordPtr r = makeReadRecord({.flag = flag, .cigar = "", .seq = text});
            bam_set_seq_string(r.get(), text.c_str(), true);
            EXPECT_EQ(text, seqText(r.get(), true)) << flag;
            if (!flag) {
                EXPECT_EQ(text, seqText(r.get(), false));
            } else {
                EXPECT_EQ(reverseComplement(text), seqText(r.get(), false));
            }
            // With an odd length the last byte holds one base in its high half. For 5 bases that
            // is byte 2, and its low half must be 0, so that equal sequences are equal byte for
            // byte.
            if (text.size() % 2) {
                EXPECT_EQ(0, bam_get_seq(r.get())[text.size() / 2] & 0xF);
            }
        }
    }
    // Letters outside the alphabet, lower case included, become '='.
    RecordPtr r = makeReadRecord({.cigar = "", .seq = "acgX*T"});
    EXPECT_EQ("=====T", seqText(r.get()));
}

// One record before and after the B operations are removed. With rc below 0 the expected output is
// not looked at, so those cases hold null there.
struct BackCase {
    const char* what;
    const char* cigar;
    const char* seq;
    std::vector<uint8_t> qual;  // empty: no qualities
    int rc;
    const char* outCigar;
    const char* outSeq;
    // Empty here means that the result must still have no qualities.
    std::vector<uint8_t> outQual;
};

TEST(BamRemoveBackOps, MergesTheOverlapAndKeepsTheRest) {
    // Overlapping bases are merged pairwise. In "4M2B4M" the last two bases of the first block
    // meet the first two of the second. Equal bases with qualities 30 and 15 keep 30. For G with
    // 30 against C with 35, C wins with 35 - 30 = 5; for T with 40 against A with 25, T stays with
    // 15. Stepping back over an insertion or deletion also removes it from the CIGAR: "4M2D2B4M"
    // becomes "6M".
    std::vector<BackCase> cases = {
        {"no B", "4M", "ACGT", {1, 2, 3, 4}, 0, "4M", "ACGT", {1, 2, 3, 4}},
        {"equal bases keep the higher quality",
         "4M2B4M",
         "ACGTGTAC",
         {10, 20, 30, 40, 15, 45, 35, 5},
         0,
         "6M",
         "ACGTAC",
         {10, 20, 30, 45, 35, 5}},
        {"mismatches keep the better base, quality the difference",
         "4M2B4M",
         "ACGTCAAC",
         {10, 20, 30, 40, 35, 25, 5, 6},
         0,
         "6M",
         "ACCTAC",
         {10, 20, 5, 15, 5, 6}},
        {"a tie keeps the base in place with quality 0",
         "4M1B2M",
         "ACGTCA",
         {9, 9, 9, 9, 9, 7},
         0,
         "5M",
         "ACGTA",
         {9, 9, 9, 0, 7}},
        {"a trailing B is ignored",
         "5M3B",
         "ACGTA",
         {1, 2, 3, 4, 5},
         0,
         "5M",
         "ACGTA",
         {1, 2, 3, 4, 5}},
        {"B steps back over an insertion",
         "3M2I3B4M",
         "AAACCGGTT",
         {5, 5, 5, 5, 5, 1, 1, 1, 1},
         0,
         "6M",
         "AAACCT",
         {5, 5, 4, 4, 4, 1}},
        {"B steps back over a deletion",
         "4M2D2B4M",
         "ACGTGTAC",
         {1, 1, 1, 1, 2, 2, 2, 2},
         0,
         "6M",
         "ACGTAC",
         {1, 1, 2, 2, 2, 2}},
        {"clips stay",
         "2S3M1B2M",
         "TTACGGA",
         {3, 3, 3, 3, 3, 4, 4},
         0,
         "2S4M",
         "TTACGA",
         {3, 3, 3, 3, 4, 4}},
        // Mismatches of two missing qualities give 0, yet the first byte
        // still says "no qualities".
        {"missing qualities stay missing", "2M2B4M", "ACGTAC", {}, 0, "4M", "ACAC", {}},
        {"B longer than the bases placed",
         "3M5B5M",
         "AAAAAAAA",
         {1, 1, 1, 1, 1, 1, 1, 1},
         -1,
         nullptr,
         nullptr,
         {}},
        {"leading B", "2B5M", "AAAAA", {1, 1, 1, 1, 1}, -1, nullptr, nullptr, {}},
    };
    for (const BackCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string qual;
        for (uint8_t q : c.qual) qual += char(q + 33);
        RecordPtr r =
            makeReadRecord({.cigar = c.cigar, .seq = c.seq, .qual = qual.empty() ? "*" : qual});
        // Lies behind the bases and qualities, so it must move down when these shrink and has to
        // read back unchanged.
        appendValue<int32_t>(r.get(), "NM", 'i', 7);
        // Taken while the B operations are still there; the merged CIGAR must span the same
        // reference.
        int32_t refEnd = bam_cigar_ref_end(r.get());
        ASSERT_EQ(c.rc, bam_remove_back_ops(r.get()));
        if (c.rc < 0) {
            // A CIGAR that cannot be resolved is reported and the read marked unmapped; nothing
            // else is checked for such a case.
            EXPECT_EQ(0x4, r->flag & 0x4);
            continue;
        }
        EXPECT_EQ(c.outCigar, cigarText(r.get()));
        EXPECT_EQ(c.outSeq, seqText(r.get()));
        std::string outQual;
        for (uint8_t q : c.outQual) outQual += char(q + 33);
        EXPECT_EQ(outQual.empty() ? "*" : outQual, qualText(r.get()));
        EXPECT_EQ(refEnd, bam_cigar_ref_end(r.get()));
        EXPECT_EQ(7, bam_aux_to_int(bam_aux_find(r.get(), "NM")));
        EXPECT_EQ(int(std::strlen(c.outSeq)), r->l_qseq);
        // The parts must again lie back to back: a gap left by the shorter CIGAR or sequence would
        // show up in this sum.
        EXPECT_EQ(r->l_qname + 4 * r->n_cigar + (r->l_qseq + 1) / 2 + r->l_qseq + r->l_aux,
                  r->data_len);
        EXPECT_EQ(0, bam_cigar_check(r.get()));
        if (r->l_qseq % 2) {
            EXPECT_EQ(0, bam_get_seq(r.get())[r->l_qseq / 2] & 0xF);  // padding nibble
        }
    }
    // Unmapped reads are left alone.
    RecordPtr r = makeReadRecord({.flag = 0x4, .cigar = "4M2B4M", .seq = "ACGTGTAC"});
    // The unmapped flag alone makes the call return 0 with the B operation still in place.
    EXPECT_EQ(0, bam_remove_back_ops(r.get()));
    EXPECT_EQ("4M2B4M", cigarText(r.get()));
}

// The 5' end is pos for a forward read and end - 1 for a reverse one. The length is the distance
// from the first read's 5' end to the second's, made one larger away from 0. With 100 and 299 it
// is 199 + 1 = 200; with 100 and 90 it is -10 - 1 = -11; equal ends give 0. An unmapped read or a
// different contig gives 0 too.
TEST(BamMate, TemplateLengthFromTheFivePrimeEnds) {
    struct Case {
        const char* what;
        int32_t tid1;
        uint32_t flag1;
        int32_t pos1, end1, tid2;
        uint32_t flag2;
        int32_t pos2, end2, isize;
    } cases[] = {
        {"5' ends coincide", 0, 0, 100, 150, 0, 0x10, 50, 101, 0},
        {"reverse mate ending at 300", 0, 0, 100, 150, 0, 0x10, 250, 300, 200},
        {"seen from the reverse read", 0, 0x10, 250, 300, 0, 0, 100, 150, -200},
        {"both forward", 0, 0, 100, 150, 0, 0, 90, 140, -11},
        {"unmapped", 0, 0x4, 100, 150, 0, 0x10, 250, 300, 0},
        {"other contig", 0, 0, 100, 150, 1, 0x10, 250, 300, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.isize,
                  bam_mate_isize(c.tid1, c.flag1, c.pos1, c.end1, c.tid2, c.flag2, c.pos2, c.end2))
            << c.what;

    RecordPtr a = makeReadRecord({.pos = 100, .cigar = "50M", .seq = ""});
    // The deletion counts towards the span: 250 + 30 + 2 + 18 = 300, the same end as in the table
    // above.
    RecordPtr b = makeReadRecord({.flag = 0x10, .pos = 250, .cigar = "30M2D18M", .seq = ""});
    RecordPtr noCigar = makeReadRecord({.flag = 0x10, .pos = 299, .cigar = "", .seq = ""});
    EXPECT_EQ(200, bam_record_isize(a.get(), b.get()));
    EXPECT_EQ(-200, bam_record_isize(b.get(), a.get()));
    EXPECT_EQ(200, bam_record_isize(a.get(), noCigar.get()));  // end = pos + 1

    // Each read takes over the other's unmapped bit as 0x8 and the other's reverse bit as 0x20.
    // Bits left from before are cleared when the mate does not have them, as in the second row.
    // The third row shows that 0x1 is not passed on: 0x15 becomes 0x3D, but 0x14 becomes 0x3C.
    struct Flags {
        uint32_t a, b, outA, outB;
    } flags[] = {
        {0x4, 0x10, 0x4 | 0x20, 0x10 | 0x8},
        {0x8 | 0x20, 0x8 | 0x20, 0, 0},
        {0x14 | 0x1, 0x14, 0x3D, 0x3C},
    };
    for (const Flags& f : flags) {
        uint32_t a2 = f.a, b2 = f.b;
        bam_sync_mate_flags(a2, b2);
        EXPECT_EQ(f.outA, a2);
        EXPECT_EQ(f.outB, b2);
    }
}

TEST(BamAux, AppendFindListDeleteRoundTrip) {
    RecordPtr r = makeReadRecord({});
    // Length without aux fields; from here on l_aux must equal the growth beyond it.
    const int32_t base = r->data_len;
    appendValue<char>(r.get(), "XA", 'A', 'q');
    appendValue<int8_t>(r.get(), "Xc", 'c', -5);
    appendValue<uint8_t>(r.get(), "XC", 'C', 200);
    appendValue<int16_t>(r.get(), "Xs", 's', -300);
    appendValue<uint16_t>(r.get(), "XS", 'S', 60000);
    appendValue<int32_t>(r.get(), "Xi", 'i', -70000);
    appendValue<uint32_t>(r.get(), "XI", 'I', 4000000000u);
    appendValue<float>(r.get(), "Xf", 'f', 1.5f);
    appendValue<double>(r.get(), "Xd", 'd', 2.25);
    appendText(r.get(), "XZ", 'Z', "hello");
    appendText(r.get(), "XH", 'H', "1AE3");
    appendArray<int16_t>(r.get(), "XB", 's', {1, -2, 3});
    appendText(r.get(), "PG", 'Z', "prog");
    appendValue<int32_t>(r.get(), "Xc", 'i', 99);  // a second Xc: the first is found

    EXPECT_EQ(r->data_len - base, r->l_aux);
    EXPECT_EQ('q', bam_aux_to_char(bam_aux_find(r.get(), "XA")));
    EXPECT_EQ(-5, bam_aux_to_int(bam_aux_find(r.get(), "Xc")));
    EXPECT_EQ(200, bam_aux_to_int(bam_aux_find(r.get(), "XC")));
    EXPECT_EQ(-300, bam_aux_to_int(bam_aux_find(r.get(), "Xs")));
    EXPECT_EQ(60000, bam_aux_to_int(bam_aux_find(r.get(), "XS")));
    EXPECT_EQ(-70000, bam_aux_to_int(bam_aux_find(r.get(), "Xi")));
    EXPECT_EQ(1.5f, bam_aux_to_float(bam_aux_find(r.get(), "Xf")));
    EXPECT_EQ(2.25, bam_aux_to_double(bam_aux_find(r.get(), "Xd")));
    EXPECT_STREQ("hello", bam_aux_to_string(bam_aux_find(r.get(), "XZ")));
    EXPECT_STREQ("1AE3", bam_aux_to_string(bam_aux_find(r.get(), "XH")));
    // Readers of another type give nothing.
    EXPECT_EQ(0, bam_aux_to_int(bam_aux_find(r.get(), "XZ")));
    EXPECT_EQ(nullptr, bam_aux_to_string(bam_aux_find(r.get(), "Xi")));
    EXPECT_EQ(0, bam_aux_to_char(nullptr));
    // The type must match exactly: even a float is not widened by the double reader.
    EXPECT_EQ(0.0, bam_aux_to_double(bam_aux_find(r.get(), "Xf")));
    EXPECT_EQ(nullptr, bam_aux_find(r.get(), "ZZ"));
    EXPECT_EQ(nullptr, bam_aux_find(r.get(), "xa"));  // tags match exactly

    // Starts with one stale entry, which must be gone afterwards: the list is replaced and not
    // extended.
    std::vector<uint8_t*> list{nullptr};
    bam_aux_list(r.get(), list);
    std::string tags;
    for (uint8_t* f : list) tags += std::string(reinterpret_cast<char*>(f), 2) + " ";
    EXPECT_EQ("XA Xc XC Xs XS Xi XI Xf Xd XZ XH XB PG Xc ", tags);
    // The list points at the tag letters, while bam_aux_find points two bytes further, at the
    // type. The bam_aux_to readers, bam_aux_delete and the checks here use the latter.
    EXPECT_EQ(bam_aux_find(r.get(), "Xd"), list[8] + 2);

    // Deleting moves the rest down; the fields after it still read back.
    const int32_t len = r->data_len, aux = r->l_aux;
    bam_aux_delete(r.get(), bam_aux_find(r.get(), "Xd"));
    // Two tag letters, one type byte and eight bytes of double make 11.
    EXPECT_EQ(len - 11, r->data_len);
    EXPECT_EQ(aux - 11, r->l_aux);
    EXPECT_EQ(nullptr, bam_aux_find(r.get(), "Xd"));
    EXPECT_STREQ("hello", bam_aux_to_string(bam_aux_find(r.get(), "XZ")));
    bam_aux_remove_pg(r.get());
    EXPECT_EQ(nullptr, bam_aux_find(r.get(), "PG"));
    bam_aux_remove_pg(r.get());  // nothing to remove
    // Only the field pointed at goes, so the second Xc with 99 is now the first one found.
    bam_aux_delete(r.get(), bam_aux_find(r.get(), "Xc"));
    EXPECT_EQ(99, bam_aux_to_int(bam_aux_find(r.get(), "Xc")));
    bam_aux_list(r.get(), list);
    // Of 14 fields, Xd, PG and the first Xc have been removed.
    EXPECT_EQ(11u, list.size());
    EXPECT_EQ(r->data_len - base, r->l_aux);
}

// All integer types print as 'i', the only integer type of SAM text. Values above 2147483647 must
// stay positive, so 'I' has to be formatted as unsigned. Array elements are not printed; a '-'
// takes their place.
TEST(BamAux, FormatsSamTextWithUnsignedI) {
    RecordPtr r = makeReadRecord({});
    appendValue<uint32_t>(r.get(), "XI", 'I', 2147483648u);
    appendValue<uint32_t>(r.get(), "XJ", 'I', 4294967295u);
    appendValue<int32_t>(r.get(), "Xi", 'i', -2147483647 - 1);
    appendValue<int8_t>(r.get(), "Xc", 'c', -5);
    appendValue<uint8_t>(r.get(), "XC", 'C', 255);
    appendValue<int16_t>(r.get(), "Xs", 's', -300);
    appendValue<uint16_t>(r.get(), "XS", 'S', 65535);
    appendValue<char>(r.get(), "XA", 'A', 'q');
    appendText(r.get(), "XZ", 'Z', "some text");
    appendText(r.get(), "XH", 'H', "0AFF");
    appendValue<float>(r.get(), "Xf", 'f', 1.5f);
    appendValue<double>(r.get(), "Xd", 'd', 2.25);
    appendArray<uint32_t>(r.get(), "XB", 'I', {1, 2, 3});
    // The walk has to step over this field as one without a value, or the one after it would not
    // be found.
    ASSERT_EQ(0, bam_aux_append(r.get(), "XQ", 'Q', 0, nullptr));  // unknown: no value, no text
    appendValue<int32_t>(r.get(), "XE", 'i', 7);                   // found behind the unknown type

    std::vector<uint8_t*> list;
    bam_aux_list(r.get(), list);
    std::vector<std::string> texts;
    for (uint8_t* f : list) texts.push_back(sprintField(f));
    EXPECT_THAT(texts, testing::ElementsAre(
                           "XI:i:2147483648", "XJ:i:4294967295", "Xi:i:-2147483648", "Xc:i:-5",
                           "XC:i:255", "Xs:i:-300", "XS:i:65535", "XA:A:q", "XZ:Z:some text",
                           "XH:H:0AFF", "Xf:f:1.500000", "Xd:d:2.250000", "XB:B:-", "", "XE:i:7"));

    // The size limit truncates like snprintf and tells the full length.
    char buf[8];
    // Filled with a visible character, so a missing NUL would show in the string comparisons.
    std::memset(buf, 'x', sizeof buf);
    // The text "XI:i:2147483648" has 15 characters; seven of them and the NUL fit into the buffer.
    EXPECT_EQ(15, bam_aux_format(buf, sizeof buf, list[0]));
    EXPECT_STREQ("XI:i:21", buf);
    // Entry 13 is the unknown type XQ, which must leave an empty string and not the text of the
    // previous call.
    EXPECT_EQ(0, bam_aux_format(buf, sizeof buf, list[13]));
    EXPECT_STREQ("", buf);
}

// Copies rec with its aux block cut to keep bytes into a buffer of exactly
// that size, so that the sanitizer sees any read past data_len.
RecordPtr cutAux(const BamRecord* rec, int32_t keep) {
    RecordPtr r = newRecord();
    *r = *rec;
    // After the struct copy r still points at rec's buffer. The pointer is replaced below before
    // anything is written through it, so the source stays unchanged. keep has to lie between 0 and
    // rec->l_aux.
    int32_t auxStart = rec->data_len - rec->l_aux;
    r->data_len = auxStart + keep;
    r->l_aux = keep;
    r->m_data = r->data_len;
    r->data = static_cast<uint8_t*>(std::malloc(size_t(r->data_len)));
    std::memcpy(r->data, rec->data, size_t(r->data_len));
    return r;
}

// The aux block is cut after every possible number of bytes, and each walk must report just the
// fields that are completely there. cutAux gives each copy a buffer without spare room, so that a
// read beyond the end is noticed even when the result is right.
TEST(BamAux, WalksStopAtTheEndOfTheData) {
    RecordPtr full = makeReadRecord({.cigar = "2M", .seq = "AC", .qual = "II"});
    appendValue<int32_t>(full.get(), "AI", 'i', 1);
    appendText(full.get(), "BZ", 'Z', "text");
    appendArray<int16_t>(full.get(), "CB", 's', {1, 2, 3});
    appendValue<double>(full.get(), "DD", 'd', 0.5);
    appendValue<uint16_t>(full.get(), "ES", 'S', 9);
    appendText(full.get(), "FH", 'H', "AB");
    const char* tags[] = {"AI", "BZ", "CB", "DD", "ES", "FH"};
    std::vector<uint8_t*> fields;
    bam_aux_list(full.get(), fields);
    ASSERT_EQ(6u, fields.size());
    // Offset just behind each field, which is the start of the next one or the end of the block.
    // Here these are 7, 15, 29, 40, 45 and 51.
    std::vector<int32_t> fieldEnd;
    const uint8_t* auxStart = bam_get_aux(full.get());
    for (size_t k = 0; k < fields.size(); ++k)
        fieldEnd.push_back(
            int32_t((k + 1 < fields.size() ? fields[k + 1] : auxStart + full->l_aux) - auxStart));

    std::vector<uint8_t*> list;
    std::string dump;
    for (int32_t keep = 0; keep <= full->l_aux; ++keep) {
        SCOPED_TRACE(keep);
        RecordPtr r = cutAux(full.get(), keep);
        // Counts the fields that end within the kept bytes: with 20 bytes kept these are AI and
        // BZ, and CB is cut.
        size_t complete = 0;
        while (complete < fieldEnd.size() && fieldEnd[complete] <= keep) ++complete;
        bam_aux_list(r.get(), list);
        EXPECT_EQ(complete, list.size());
        for (size_t k = 0; k < fields.size(); ++k)
            EXPECT_EQ(k < complete, bam_aux_find(r.get(), tags[k]) != nullptr) << tags[k];
        EXPECT_EQ(0, bam_record_compare_full(r.get(), r.get(), 4));
        // Walks in the other readers stay inside too.
        bam_record_swap_endian(r.get(), r->data_len, r->data, true);
        bam_record_swap_endian(r.get(), r->data_len, r->data, false);
        EXPECT_EQ(0, std::memcmp(r->data, full->data, size_t(r->data_len)));
        dump.clear();
        // The text is not checked; the call is here for its walk over the cut fields. It also gets
        // no contig names.
        bam_record_dump(r.get(), dump, 2, nullptr, 0);
        // With fewer than 7 bytes kept AI is not found, and the delete call receives a null
        // pointer.
        bam_aux_delete(r.get(), bam_aux_find(r.get(), "AI"));
    }

    // An array whose count runs past the end ends the walk there.
    RecordPtr bad = makeReadRecord({.cigar = "2M", .seq = "AC"});
    appendValue<int32_t>(bad.get(), "AI", 'i', 1);
    uint8_t arr[] = {'c', 0xE8, 0x03, 0, 0, 1, 2};  // 1000 elements announced, 2 present
    ASSERT_EQ(0, bam_aux_append(bad.get(), "XB", 'B', int(sizeof arr), arr));
    // Well formed, yet out of reach: only the length of XB could tell where this field begins.
    appendValue<int32_t>(bad.get(), "ZI", 'i', 2);
    // Nothing is cut off here; the copy only drops the spare capacity behind the data.
    RecordPtr exact = cutAux(bad.get(), bad->l_aux);
    EXPECT_NE(nullptr, bam_aux_find(exact.get(), "AI"));
    EXPECT_EQ(nullptr, bam_aux_find(exact.get(), "XB"));
    EXPECT_EQ(nullptr, bam_aux_find(exact.get(), "ZI"));
    // A negative count as well.
    uint8_t neg[] = {'s', 0xFF, 0xFF, 0xFF, 0xFF};
    RecordPtr n2 = makeReadRecord({.cigar = "2M", .seq = "AC"});
    ASSERT_EQ(0, bam_aux_append(n2.get(), "XB", 'B', int(sizeof neg), neg));
    RecordPtr exact2 = cutAux(n2.get(), n2->l_aux);
    bam_aux_list(exact2.get(), list);
    EXPECT_TRUE(list.empty());
}

TEST(BamSwap, SwapsEveryMultiByteValueAndRoundTrips) {
    // The values appended below have bytes that differ from each other where it matters, so a
    // value that was not swapped can be told from one that was.
    RecordPtr r = makeReadRecord({.name = "sw", .cigar = "3M1I", .seq = "ACGT", .qual = "ABCD"});
    appendValue<uint16_t>(r.get(), "XS", 'S', 0x0102);
    appendValue<int32_t>(r.get(), "Xi", 'i', 0x01020304);
    appendValue<double>(r.get(), "Xd", 'd', 1.0);
    appendText(r.get(), "XZ", 'Z', "ab");
    appendArray<uint16_t>(r.get(), "XB", 'S', {0x0A0B, 0x0C0D});
    appendValue<int32_t>(r.get(), "XE", 'i', 5);
    std::vector<uint8_t> before(r->data, r->data + r->data_len);
    // Swapped data cannot be walked in this byte order: find the fields first.
    const uint8_t* xs = bam_aux_find(r.get(), "XS");
    const uint8_t* xi = bam_aux_find(r.get(), "Xi");
    const uint8_t* xz = bam_aux_find(r.get(), "XZ");
    const uint8_t* xb = bam_aux_find(r.get(), "XB");
    const uint8_t* xe = bam_aux_find(r.get(), "XE");
    ASSERT_TRUE(xs && xi && xz && xb && xe);

    // true means that the data is still in this machine's order, false that it is swapped already.
    // The array count has to be read before its swap in the first case and after it in the second.
    bam_record_swap_endian(r.get(), r->data_len, r->data, true);
    const uint8_t* cig = bam_get_cigar(r.get());
    EXPECT_EQ(0, cig[0]);  // 3M = 0x30 now in the last byte
    EXPECT_EQ(0x30, cig[3]);
    EXPECT_EQ(0x0201, bam_aux_to_int(xs));
    EXPECT_EQ(0x04030201, bam_aux_to_int(xi));
    EXPECT_STREQ("ab", bam_aux_to_string(xz));
    // Tag type and subtype are single bytes and stay. The count 2 and both elements now have their
    // high byte first.
    const uint8_t expectB[] = {'B', 'S', 0, 0, 0, 2, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(0, std::memcmp(expectB, xb, sizeof expectB));
    // The field after the array is swapped: the walk read the count right.
    EXPECT_EQ(0x05000000, bam_aux_to_int(xe));
    EXPECT_EQ(0, std::memcmp(r->data, before.data(), r->l_qname));  // the name is not touched
    size_t seqAt = size_t(bam_get_seq(r.get()) - r->data);
    // Bases and qualities are single bytes: two for the four bases and four qualities must be as
    // before.
    EXPECT_EQ(0, std::memcmp(r->data + seqAt, before.data() + seqAt, 2 + 4));

    bam_record_swap_endian(r.get(), r->data_len, r->data, false);
    EXPECT_EQ(before, std::vector<uint8_t>(r->data, r->data + r->data_len));
}

// Level 0 is a short line with spaces, level 1 a SAM-like line with tabs, and level 2 adds the aux
// fields. Positions are printed 1-based, so pos 9 becomes 10 and mpos 99 becomes 100. The end is 9
// + 3 = 12 without change, because an exclusive 0-based end equals an inclusive 1-based one. The
// mate's contig is written out at level 0 and as '=' from level 1 on.
TEST(BamDump, WritesTheLinesOfEachLevel) {
    const char* names[] = {"chr1", "chr2"};
    // A tid of -1 stands for no contig; an index behind the last name gets a text of its own and
    // is not looked up.
    EXPECT_STREQ("*", bam_tid_name(names, 2, -1));
    EXPECT_STREQ("chr2", bam_tid_name(names, 2, 1));
    EXPECT_STREQ("INVALID_TID", bam_tid_name(names, 2, 2));

    RecordPtr r = makeReadRecord({.name = "q1",
                              .flag = 0x63,
                              .tid = 0,
                              .pos = 9,
                              .cigar = "2S3M",
                              .seq = "ACGTA",
                              .qual = "ABCDE",
                              .mtid = 0,
                              .mpos = 99,
                              .isize = 93});
    r->mapq = 30;
    appendValue<uint8_t>(r.get(), "NM", 'C', 1);
    std::string out;
    bam_record_dump_header(out, 0);
    bam_record_dump(r.get(), out, 0, names, 2);
    EXPECT_EQ("#tid pos end flag qname qual mtid mpos isize\nchr1 10 12 99 q1 30 chr1 100 93\n",
              out);
    out.clear();
    bam_record_dump_header(out, 1);
    bam_record_dump(r.get(), out, 1, names, 2);
    EXPECT_EQ(
        "#qname flag tid pos qual cigar mtid mpos isize bases quals\n"
        "q1\t99\tchr1\t10\t30\t2S3M\t=\t100\t93\tACGTA\tABCDE\n",
        out);
    out.clear();
    bam_record_dump(r.get(), out, 2, names, 2);
    EXPECT_EQ("q1\t99\tchr1\t10\t30\t2S3M\t=\t100\t93\tACGTA\tABCDE\tNM:i:1\n", out);
    // [9, 12) belongs to bin 4681, so a stored 0 is wrong, and the dump has to add the right
    // number with a mark.
    r->bin = 0;
    out.clear();
    bam_record_dump(r.get(), out, 2, names, 2);
    EXPECT_THAT(out, testing::EndsWith("\tNM:i:1\tbin=4681(!)\n"));
}

// ---------------------------------------------------------------------------

TEST(BamHeaderOps, DupClearCompare) {
    // The second length is above the int32_t maximum, so it shows whether the copy keeps all 32
    // bits.
    HeaderPtr h(makeHeader({{"chr1", 1000}, {"chr2", 3000000000u}}, "@HD\tVN:1.6\n"));
    HeaderPtr d(bam_header_dup(h.get()));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, bam_header_compare(h.get(), d.get()));
    // The names must be copies of their own, since both headers are released separately.
    EXPECT_NE(h->target_name[0], d->target_name[0]);
    EXPECT_STREQ("chr2", d->target_name[1]);
    EXPECT_EQ(3000000000u, d->target_len[1]);
    EXPECT_EQ(h->l_text, d->l_text);
    EXPECT_STREQ("@HD\tVN:1.6\n", d->text);
    EXPECT_EQ(nullptr, bam_header_dup(nullptr));

    // The text does not count; names, lengths (as int32) and counts do.
    HeaderPtr otherText(makeHeader({{"chr1", 1000}, {"chr2", 3000000000u}}, "@CO\tx\n"));
    HeaderPtr longer(makeHeader({{"chr1", 1001}, {"chr2", 3000000000u}}, ""));
    HeaderPtr renamed(makeHeader({{"chr1", 1000}, {"chr3", 3000000000u}}, ""));
    HeaderPtr fewer(makeHeader({{"chr1", 1000}}, ""));
    HeaderPtr shorter2(makeHeader({{"chr1", 1000}, {"chr2", 5}}, ""));
    EXPECT_EQ(0, bam_header_compare(h.get(), otherText.get()));
    EXPECT_LT(bam_header_compare(h.get(), longer.get()), 0);
    EXPECT_LT(bam_header_compare(h.get(), renamed.get()), 0);
    // Target counts matter as well: a header that lacks the last contig sorts first.
    EXPECT_GT(bam_header_compare(h.get(), fewer.get()), 0);
    // 3000000000 - 4294967296 = -1294967296, which is below 5.
    EXPECT_LT(bam_header_compare(h.get(), shorter2.get()), 0);  // 3e9 is negative as int32

    // A zeroed struct is a header without targets, names or text, and the comparison must cope
    // with the null arrays.
    HeaderPtr empty(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
    HeaderPtr empty2(static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader))));
    EXPECT_EQ(0, bam_header_compare(empty.get(), empty2.get()));
    EXPECT_LT(bam_header_compare(empty.get(), fewer.get()), 0);
    EXPECT_GT(bam_header_compare(fewer.get(), empty.get()), 0);

    // Releases the contents only: the struct stays with d and can be read afterwards.
    bam_header_clear(d.get());
    EXPECT_EQ(0, d->n_targets);
    EXPECT_EQ(nullptr, d->target_name);
    EXPECT_EQ(nullptr, d->text);
    bam_header_clear(d.get());  // clearing twice is harmless
    bam_header_clear(nullptr);
}

// ---------------------------------------------------------------------------
// samtools as oracle: records of real BAM files are decoded into BamRecords
// the way a BAM reader does and every part is checked against samtools view.

// Reads the records of a BAM file: the file is a series of gzip members.
std::vector<RecordPtr> readRecords(const std::string& path) {
    // gzread continues from one gzip member into the next, so the blocks of the file read as one
    // stream. Numbers are copied as they lie in the file, which is little-endian, so the host must
    // be as well.
    std::vector<RecordPtr> records;
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_NE(nullptr, f) << path;
    if (!f) return records;
    // True only for a full read; at the end of the file it gives false, which ends the record loop
    // below.
    auto readN = [&](void* buf, size_t n) { return gzread(f, buf, unsigned(n)) == int(n); };
    auto read32 = [&]() {
        int32_t v = 0;
        readN(&v, 4);
        return v;
    };
    char magic[4];
    EXPECT_TRUE(readN(magic, 4) && std::memcmp(magic, "BAM\1", 4) == 0) << path;
    std::string text(size_t(read32()), '\0');
    readN(text.data(), text.size());
    int32_t nRef = read32();
    for (int32_t k = 0; k < nRef; ++k) {
        std::string name(size_t(read32()), '\0');
        readN(name.data(), name.size());
        // The contig length is not used but must be read, or the next name would start four bytes
        // too early.
        read32();
    }
    int32_t blockSize;
    while (readN(&blockSize, 4)) {
        // The block size does not count itself: 32 bytes of fixed fields come first, and the rest
        // is the variable data.
        uint8_t core[32];
        EXPECT_TRUE(readN(core, 32));
        RecordPtr r = newRecord();
        // Two words hold several fields each: bin in the upper 16 bits, then mapq and name length
        // with 8 bits each; and flag in the upper, CIGAR count in the lower 16 bits.
        uint32_t binMqNl, flagNc;
        std::memcpy(&r->tid, core, 4);
        std::memcpy(&r->pos, core + 4, 4);
        std::memcpy(&binMqNl, core + 8, 4);
        std::memcpy(&flagNc, core + 12, 4);
        std::memcpy(&r->l_qseq, core + 16, 4);
        std::memcpy(&r->mtid, core + 20, 4);
        std::memcpy(&r->mpos, core + 24, 4);
        std::memcpy(&r->isize, core + 28, 4);
        r->bin = uint16_t(binMqNl >> 16);
        r->mapq = uint8_t(binMqNl >> 8);
        r->l_qname = uint8_t(binMqNl);
        r->flag = uint16_t(flagNc >> 16);
        r->n_cigar = uint16_t(flagNc);
        // The capacity equals the length, so walks over real records have no spare bytes behind
        // them either.
        r->data_len = r->m_data = blockSize - 32;
        r->data = static_cast<uint8_t*>(std::malloc(size_t(r->data_len)));
        EXPECT_TRUE(readN(r->data, size_t(r->data_len)));
        // Has to come last: where the aux block begins follows from the lengths and the data
        // pointer set above.
        r->l_aux = r->data_len - int32_t(bam_get_aux(r.get()) - r->data);
        records.push_back(std::move(r));
    }
    gzclose(f);
    return records;
}

// Both sides list the records in file order, so line k of samtools belongs to record k. Numbers
// are compared as text, exactly as samtools prints them.
void bamrecordCheckAgainstSamtools(const std::string& bam) {
    SCOPED_TRACE(bam);
    std::vector<RecordPtr> records = readRecords(bam);
    EXPECT_FALSE(records.empty());
    std::stringstream sam(checkedCapture("samtools view --no-PG " + quote(bam)));
    std::string line;
    size_t k = 0;
    std::vector<uint8_t*> aux;
    // bam_aux_format returns the full length even when it truncates, and that length is used to
    // build the string below. The fields of the tested files must therefore print in fewer than
    // 4096 characters.
    char buf[4096];
    while (std::getline(sam, line)) {
        // Ends the function if samtools prints more lines than were decoded; the check behind the
        // loop covers the opposite case.
        ASSERT_LT(k, records.size());
        const BamRecord* r = records[k++].get();
        std::vector<std::string> col = splitTabs(line);
        ASSERT_GE(col.size(), 11u);
        SCOPED_TRACE(col[0]);
        EXPECT_EQ(col[0], bam_get_qname(r));
        EXPECT_EQ(col[1], std::to_string(r->flag));
        // SAM positions start at 1, so an unplaced read with pos -1 prints as 0.
        EXPECT_EQ(col[3], std::to_string(r->pos + 1));
        EXPECT_EQ(col[5], r->n_cigar ? cigarText(r) : "*");
        EXPECT_EQ(col[9], r->l_qseq ? seqText(r) : "*");
        EXPECT_EQ(col[10], qualText(r));
        // Either side may be missing in a valid record, and then there is nothing to compare.
        if (r->n_cigar && r->l_qseq) {
            EXPECT_EQ(r->l_qseq, cigarQueryLength(bam_get_cigar(r), r->n_cigar));
        }
        // samtools bins a record without reference span as [pos, pos + 1).
        int32_t end = r->pos + 1;
        // The CIGAR of a read flagged unmapped is not used for the span, even if it has one.
        if (!(r->flag & 0x4) && cigarReferenceLength(bam_get_cigar(r), r->n_cigar) > 0)
            end = bam_cigar_ref_end(r);
        EXPECT_EQ(r->bin, bam_reg2bin(r->pos, end)) << r->pos << "-" << end;

        bam_aux_list(r, aux);
        // SAM has 11 fixed columns, and each further one is an aux field. An ASSERT is needed
        // because the loop indexes both lists.
        ASSERT_EQ(col.size() - 11, aux.size());
        for (size_t a = 0; a < aux.size(); ++a) {
            const std::string& want = col[11 + a];
            std::string got(buf, size_t(bam_aux_format(buf, sizeof buf, aux[a])));
            // The type byte follows the two tag letters.
            char type = char(aux[a][2]);
            if (type == 'B') {
                // The first five characters are tag, type and their colons, such as "XB:B:"; our
                // text has '-' where samtools lists the elements.
                EXPECT_EQ(want.substr(0, 5) + "-", got);
            } else if (type == 'f') {  // printed with %f: check the stored value
                EXPECT_EQ(want.substr(0, 5), got.substr(0, 5));
                // Both sides are compared as float, since the two programs print a different
                // number of digits. The reader wants the type byte, hence + 2.
                EXPECT_EQ(std::strtof(want.c_str() + 5, nullptr), bam_aux_to_float(aux[a] + 2));
            } else {
                EXPECT_EQ(want, got);
            }
        }
    }
    EXPECT_EQ(records.size(), k);
}

TEST(BamRecordOracle, RealRecordsDecodeAsSamtoolsPrintsThem) {
    REQUIRE_SAMTOOLS();
    const char* bams[] = {"/usr/share/samtools/test/mpileup/mpileup.1.bam",
                          "/usr/share/samtools/test/mpileup/c1#pad3.bam",
                          "/usr/share/samtools/test/mpileup/ce#unmap.bam"};
    // These are SAM text, so samtools first turns them into BAM files in the temporary directory.
    const std::string sams[] = {std::string(PLX_TEST_DATA) + "/bamrecord_edges.sam",
                                "/usr/share/htslib-test/test/auxf#values.sam"};
    for (const char* p : bams) REQUIRE_PATH(p, R_OK);
    for (const std::string& p : sams) REQUIRE_PATH(p, R_OK);

    TempDir dir;
    for (const char* p : bams) bamrecordCheckAgainstSamtools(p);
    for (size_t k = 0; k < std::size(sams); ++k) {
        std::string bam = dir.file("in" + std::to_string(k) + ".bam");
        checkedCapture("samtools view --no-PG -b -o " + quote(bam) + " " + quote(sams[k]));
        bamrecordCheckAgainstSamtools(bam);
    }
}

}  // namespace

}  // namespace plx
