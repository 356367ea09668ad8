// Tests of compression header decoding: hand-made headers for the maps, the
// defaults and the malformed cases, and every container of real CRAM files
// (package fixtures and samtools-made copies), whose tag dictionaries are
// checked against the tags samtools prints.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "cram_test_fd.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::BareFd;
using testsupport::quote;
using testsupport::TempDir;
using CompHeaderBytes = std::vector<unsigned char>;

// Encodes the values back to back as ITF8, the variable-length integer form of CRAM. One value
// takes at most five bytes, which sets the size of b, and the encoder returns how many it wrote.
CompHeaderBytes compHeaderItf8s(std::initializer_list<int32_t> values) {
    CompHeaderBytes out;
    for (int32_t v : values) {
        unsigned char b[5];
        const int n = cram_itf8_encode(b, v);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

CompHeaderBytes compHeaderCat(std::initializer_list<CompHeaderBytes> parts) {
    CompHeaderBytes out;
    for (const CompHeaderBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the string's stored length, so NUL bytes inside it survive. A caller with a NUL in its
// literal has to build the std::string with an explicit length, or the text ends at the first NUL.
CompHeaderBytes str(const std::string& s) {
    return CompHeaderBytes(s.begin(), s.end());
}

// A map: its byte size, entry count and entries.
CompHeaderBytes map(int count, const CompHeaderBytes& entries) {
    // The entry count is part of the body, so the size in front covers it too: map(0, {}) gives
    // the two bytes 1 and 0. The count is not compared with the entries, which lets the malformed
    // cases state a wrong one.
    const CompHeaderBytes body = compHeaderCat({compHeaderItf8s({count}), entries});
    return compHeaderCat({compHeaderItf8s({int32_t(body.size())}), body});
}

struct CompHeaderBlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
struct HeaderDeleter {
    void operator()(cram_compression_header* h) const { cram_free_compression_header(h); }
};
using HeaderPtr = std::unique_ptr<cram_compression_header, HeaderDeleter>;

// Decodes bytes as a raw compression header block; messages go to *err.
struct Decoded {
    // Kept next to the header because map entries hold offsets into this block's data, which the
    // tests look up after decoding. Declared first, it is destroyed after h.
    std::unique_ptr<cram_block, CompHeaderBlockDeleter> block;
    HeaderPtr h;
    std::string err;
};

Decoded decode(cram_fd* fd, const CompHeaderBytes& bytes) {
    Decoded d;
    d.block.reset(cram_new_block(COMPRESSION_HEADER, 0));
    // An empty input leaves the block without data, which is the "empty block" case further down.
    if (!bytes.empty()) cram_block_append(d.block.get(), bytes.data(), bytes.size());
    // The block is built in memory instead of being read from a file, so its uncompressed size has
    // to be set by hand.
    d.block->uncomp_size = int32_t(bytes.size());
    // The capture surrounds the decoder call alone, so err holds what that one call printed and
    // can be compared exactly.
    testing::internal::CaptureStderr();
    d.h.reset(cram_decode_compression_header(fd, d.block.get()));
    d.err = testing::internal::GetCapturedStderr();
    return d;
}

// The row is indexed by base in the order A, C, G, T, N. It is taken as four characters by length,
// so no terminating NUL is needed.
std::string row(const cram_compression_header* h, int base) {
    return std::string(h->substitution_matrix[base], 4);
}

// Reads a line up to its NUL, so an empty dictionary line comes out as an empty string and still
// counts as a line.
std::vector<std::string> tagLines(const cram_compression_header* h) {
    std::vector<std::string> out;
    for (int i = 0; i < h->num_tag_lines; i++) out.emplace_back(reinterpret_cast<const char*>(h->tag_lines[i]));
    return out;
}

// The three maps stand in the order a header needs: preservation, data series, tags. Together they
// are the six bytes 1 0 1 0 1 0.
const CompHeaderBytes kEmptyMaps = compHeaderCat({map(0, {}), map(0, {}), map(0, {})});

TEST(CramCompressionHeader, MapsAndTheirEffects) {
    // Ten characters including the inner NUL, plus the closing NUL, make 11 bytes and two
    // dictionary lines. The lengths are explicit because the literals contain NULs.
    const CompHeaderBytes td = str(std::string("NMcMDZ\0XAZ", 10) + std::string("\0", 1));
    // A's substitutes C G T N get codes 3 2 1 0; the other rows keep 0 1 2 3.
    const CompHeaderBytes pres = compHeaderCat({str("RN"), {1}, str("AP"), {0}, str("RR"), {0}, str("SM"), {0xe4, 0x1b, 0x1b, 0x1b, 0x1b},
                            str("TD"), compHeaderItf8s({int32_t(td.size())}), td, str("MI"), {1}});
    // After the two-letter key come the codec id, the byte length of its parameters, and the
    // parameters. BF, for example, is EXTERNAL with one parameter byte, content id 3; RN is
    // BYTE_ARRAY_STOP with two bytes, a tab as the stop byte and content id 11.
    const CompHeaderBytes series = compHeaderCat({str("BF"), compHeaderItf8s({E_EXTERNAL, 1, 3}),
                              str("TS"), compHeaderItf8s({E_NULL, 0}),
                              str("QS"), compHeaderItf8s({E_HUFFMAN, 4, 1, 40, 1, 0}),
                              str("RN"), compHeaderItf8s({E_BYTE_ARRAY_STOP, 2}), {'\t'}, compHeaderItf8s({11}),
                              str("TM"), compHeaderItf8s({E_EXTERNAL, 1, 9}),
                              str("XX"), compHeaderItf8s({E_BETA, 2, 0, 3})});
    // A tag key is an ITF8 number made of two name letters and a type letter. 'N', 'M', 'c' give
    // 0x4e4d63, which needs the four-byte form, hence the leading 0xe0 followed by the three
    // characters unchanged.
    const CompHeaderBytes tags = compHeaderCat({{0xe0, 'N', 'M', 'c'}, compHeaderItf8s({E_EXTERNAL, 1, 5}),
                            {0xe0, 'X', 'A', 'Z'}, compHeaderItf8s({E_BYTE_ARRAY_STOP, 2}), {'\t'}, compHeaderItf8s({6})});
    BareFd fd(0x300);
    // The stated counts include entries that leave no codec behind: TS with its NULL encoding and
    // the unknown key XX are both among the six series.
    const Decoded d = decode(fd.get(), compHeaderCat({map(6, pres), map(6, series), map(2, tags)}));
    ASSERT_TRUE(d.h) << d.err;
    const cram_compression_header* h = d.h.get();
    // An unknown series key is reported but does not fail the header. The exact comparison also
    // shows that the other entries, TS and TM among them, print nothing.
    EXPECT_EQ(d.err, "Unrecognised key: XX\n");
    EXPECT_EQ(h->read_names_included, 1);
    EXPECT_EQ(h->AP_delta, 0);
    EXPECT_EQ(h->mapped_qs_included, 1);
    EXPECT_EQ(fd->no_ref, 1);  // RR 0
    // A code is the position of a substitute in the row. 0xe4 is 11 10 01 00 in binary, so C goes
    // to position 3, G to 2, T to 1 and N to 0, giving NTGC. 0x1b is 00 01 10 11 and keeps the
    // usual order.
    EXPECT_EQ(row(h, 0), "NTGC");
    EXPECT_EQ(row(h, 1), "AGTN");
    EXPECT_EQ(row(h, 4), "ACGT");
    EXPECT_EQ(tagLines(h), (std::vector<std::string>{"NMcMDZ", "XAZ"}));
    ASSERT_NE(cram_preservation_find(h, "TD"), nullptr);
    EXPECT_EQ(cram_preservation_find(h, "RN")->value, 1);
    EXPECT_EQ(cram_preservation_find(h, "PI"), nullptr);

    ASSERT_TRUE(h->codecs[DS_BF]);
    EXPECT_EQ(h->codecs[DS_BF]->codec, E_EXTERNAL);
    EXPECT_EQ(h->codecs[DS_BF]->external.content_id, 3);
    EXPECT_EQ(h->codecs[DS_QS]->codec, E_HUFFMAN);
    EXPECT_EQ(h->codecs[DS_RN]->codec, E_BYTE_ARRAY_STOP);
    EXPECT_EQ(h->codecs[DS_RN]->decode, cram_byte_array_stop_decode_block);
    // A NULL encoding leaves the codec slot empty, so code that walks codecs has to test for null.
    EXPECT_EQ(h->codecs[DS_TS], nullptr);
    // Recorded: BF, QS, RN, TM and the unknown key; not the NULL series.
    EXPECT_NE(cram_data_series_find(h, 'T' * 256 + 'M'), nullptr);
    // Series keys are packed as first letter times 256 plus second. The unknown key can still be
    // found in the map although it was reported as unrecognised.
    EXPECT_NE(cram_data_series_find(h, 'X' * 256 + 'X'), nullptr);
    EXPECT_EQ(cram_data_series_find(h, 'T' * 256 + 'S'), nullptr);
    const cram_map* bf = cram_data_series_find(h, 'B' * 256 + 'F');
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->encoding, E_EXTERNAL);
    // The recorded offset points past the codec id and the parameter size to the first parameter
    // byte, here the content id 3.
    EXPECT_EQ(d.block->data[bf->offset], 3);

    // The type letter is part of the lookup key, so NMc is found while NMC, the same tag name with
    // another type, is not.
    const cram_map* nm = cram_tag_find(h, 'N' << 16 | 'M' << 8 | 'c');
    ASSERT_NE(nm, nullptr);
    ASSERT_NE(nm->codec, nullptr);
    EXPECT_EQ(nm->codec->external.content_id, 5);
    EXPECT_EQ(nm->codec->decode, cram_external_decode_block);
    EXPECT_EQ(cram_tag_find(h, 'N' << 16 | 'M' << 8 | 'C'), nullptr);
    EXPECT_EQ(cram_tag_find(h, 'X' << 16 | 'A' << 8 | 'Z')->codec->byte_array_stop.content_id, 6);
    EXPECT_EQ(h->data_series, kCramAllDataSeries);

    // RR 1 turns the reference back on.
    const Decoded d2 = decode(fd.get(), compHeaderCat({map(1, compHeaderCat({str("RR"), {1}})), map(0, {}), map(0, {})}));
    ASSERT_TRUE(d2.h);
    // The setting lives in the file descriptor and not in the header. The first header left it at
    // 1 on this same descriptor, so the 0 here can come from the second one alone.
    EXPECT_EQ(fd->no_ref, 0);
}

// Checks what a header without preservation entries means, then how the bytes of the tag
// dictionary split into lines.
TEST(CramCompressionHeader, DefaultsAndTagDictionaryForms) {
    BareFd fd(0x300);
    const Decoded d = decode(fd.get(), kEmptyMaps);
    ASSERT_TRUE(d.h);
    EXPECT_EQ(d.h->read_names_included, 0);
    EXPECT_EQ(d.h->AP_delta, 1);
    // Without an SM entry a row lists the other four bases in the order A, C, G, T, N with the
    // row's own base left out: row 2, for G, is ACTN.
    const char* rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int b = 0; b < 5; b++) EXPECT_EQ(row(d.h.get(), b), rows[b]);
    EXPECT_EQ(d.h->num_tag_lines, 0);
    EXPECT_EQ(fd->no_ref, 0);

    struct Case {
        const char* name;
        CompHeaderBytes td;
        std::vector<std::string> lines;
    };
    // A dictionary of size 0 has no lines, while a single NUL byte is one line without tags. A NUL
    // ends a line, but the last line is accepted without one, so NMc, NUL, MDZXAZ gives two lines.
    const std::vector<Case> cases = {
        {"size 0", {}, {}},
        {"one empty line", {0}, {""}},
        {"last byte not NUL", str(std::string("NMc\0MDZXAZ", 10)), {"NMc", "MDZXAZ"}},
        {"empty line among others", str(std::string("NMc\0\0XAZ\0", 9)), {"NMc", "", "XAZ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompHeaderBytes pres = compHeaderCat({str("TD"), compHeaderItf8s({int32_t(c.td.size())}), c.td});
        const Decoded t = decode(fd.get(), compHeaderCat({map(1, pres), map(0, {}), map(0, {})}));
        ASSERT_TRUE(t.h) << t.err;
        EXPECT_EQ(tagLines(t.h.get()), c.lines);
        // The dictionary block exists exactly when TD holds at least one byte, so td_block can be
        // null even though the TD key was present.
        EXPECT_EQ(t.h->td_block == nullptr, c.td.empty());
    }
}

// In 1.x the maps are preceded by reference id, start, span, record count, landmark count and the
// landmarks. In the first header 3 is the landmark count, and 0, 120 and 4000 are the landmarks.
TEST(CramCompressionHeader, Version1CarriesContainerCoordinates) {
    BareFd fd(0x100);
    const Decoded d = decode(fd.get(), compHeaderCat({compHeaderItf8s({2, 1000, 500, 77, 3, 0, 120, 4000}), kEmptyMaps}));
    ASSERT_TRUE(d.h) << d.err;
    EXPECT_EQ(d.h->ref_seq_id, 2);
    EXPECT_EQ(d.h->ref_seq_start, 1000);
    EXPECT_EQ(d.h->ref_seq_span, 500);
    EXPECT_EQ(d.h->num_records, 77);
    ASSERT_EQ(d.h->num_landmarks, 3);
    EXPECT_EQ(d.h->landmark[2], 4000);
    // The same bytes in a 3.0 file are maps that do not parse.
    BareFd fd3(0x300);
    // Read as 3.0, the leading 2 becomes the byte size of the preservation map and 1000 its entry
    // count, which two bytes cannot hold.
    EXPECT_FALSE(decode(fd3.get(), compHeaderCat({compHeaderItf8s({2, 1000, 500, 77, 3, 0, 120, 4000}), kEmptyMaps})).h);
    // 1.x BYTE_ARRAY_STOP parameters are five bytes.
    const CompHeaderBytes series = compHeaderCat({str("IN"), compHeaderItf8s({E_BYTE_ARRAY_STOP, 5}), {'\t', 8, 0, 0, 0}});
    // The coordinates here state zero landmarks, so the three maps follow the fifth number
    // directly.
    const Decoded v1 = decode(fd.get(), compHeaderCat({compHeaderItf8s({0, 1, 1, 1, 0}), map(0, {}), map(1, series), map(0, {})}));
    ASSERT_TRUE(v1.h) << v1.err;
    // The five parameter bytes are the stop byte, a tab, and a four-byte content id with the
    // lowest byte first: 8, 0, 0, 0 reads as 8.
    EXPECT_EQ(v1.h->codecs[DS_IN]->byte_array_stop.content_id, 8);
}

// Damages one thing per case and expects no header and the I/O error flag. The last part decodes a
// header with an unknown key that has to be accepted.
TEST(CramCompressionHeader, MalformedHeadersFail) {
    // One well-formed entry, so that the cases built on it fail for the count or the leftover byte
    // around it and not for the entry itself.
    const CompHeaderBytes okSeries = compHeaderCat({str("BF"), compHeaderItf8s({E_EXTERNAL, 1, 3})});
    struct Case {
        const char* name;
        int version;
        CompHeaderBytes bytes;
        std::string message;  // "" when any
    };
    // Sizes and counts are made to disagree with the bytes. The preservation map that states 2
    // bytes really holds 4, the count and a three-byte entry. The TD entry announces 40 bytes and
    // has 3, and NMcM is four characters where tag ids take three. An unknown preservation key is
    // skipped with one value byte, so a second one is left over. The BETA entry asks for 40 bits,
    // and the huge landmark count has no landmarks behind it.
    const std::vector<Case> cases = {
        {"empty block", 0x300, {}, ""},
        {"maps cut short", 0x300, compHeaderCat({map(0, {}), map(0, {})}), ""},
        {"preservation size too small", 0x300, compHeaderCat({compHeaderItf8s({2, 1}), str("RN"), {1}, map(0, {}), map(0, {})}), ""},
        {"preservation size past the block", 0x300, compHeaderCat({compHeaderItf8s({100, 0}), map(0, {}), map(0, {})}), ""},
        {"unknown key with a longer value", 0x300, compHeaderCat({map(1, compHeaderCat({str("ZZ"), {1, 2}})), map(0, {}), map(0, {})}),
         "Unrecognised preservation map key ZZ\n"},
        {"SM cut short", 0x300, compHeaderCat({map(1, compHeaderCat({str("SM"), {1, 2, 3}})), map(0, {}), map(0, {})}), ""},
        {"TD past its map", 0x300, compHeaderCat({map(1, compHeaderCat({str("TD"), compHeaderItf8s({40}), str("NMc")})), map(0, {}), map(0, {})}), ""},
        {"TD line not whole tag ids", 0x300, compHeaderCat({map(1, compHeaderCat({str("TD"), compHeaderItf8s({5}), str("NMcM"), {0}})), map(0, {}), map(0, {})}), ""},
        {"series count over", 0x300, compHeaderCat({map(0, {}), map(2, okSeries), map(0, {})}), ""},
        {"series bytes left over", 0x300, compHeaderCat({map(0, {}), map(1, compHeaderCat({okSeries, {0}})), map(0, {})}), ""},
        {"NULL series with parameters", 0x300, compHeaderCat({map(0, {}), map(1, compHeaderCat({str("BF"), compHeaderItf8s({E_NULL, 1, 3})})), map(0, {})}), ""},
        {"series codec malformed", 0x300, compHeaderCat({map(0, {}), map(1, compHeaderCat({str("BF"), compHeaderItf8s({E_BETA, 2, 0, 40})})), map(0, {})}),
         "Malformed beta header stream\n"},
        {"series codec unimplemented", 0x300, compHeaderCat({map(0, {}), map(1, compHeaderCat({str("BF"), compHeaderItf8s({E_GOLOMB, 2, 0, 1})})), map(0, {})}),
         "Unimplemented codec of type GOLOMB\n"},
        {"series parameters past the map", 0x300, compHeaderCat({map(0, {}), map(1, compHeaderCat({str("BF"), compHeaderItf8s({E_EXTERNAL, 9, 3})})), map(0, {})}), ""},
        {"tag codec unusable for tags", 0x300, compHeaderCat({map(0, {}), map(0, {}), map(1, compHeaderCat({{0xe0, 'N', 'M', 'c'}, compHeaderItf8s({E_BETA, 2, 0, 8})}))}), ""},
        {"tag key cut short", 0x300, compHeaderCat({map(0, {}), map(0, {}), map(1, {0xe0, 'N'})}), ""},
        {"1.x landmark count beyond the block", 0x100, compHeaderCat({compHeaderItf8s({0, 1, 1, 1, 1 << 28}), kEmptyMaps}), ""},
        {"1.x negative landmark count", 0x100, compHeaderCat({compHeaderItf8s({0, 1, 1, 1, -1}), kEmptyMaps}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new descriptor for the case, because the error flag stays on the descriptor and would
        // otherwise carry over from the case before.
        BareFd fd(c.version);
        const Decoded d = decode(fd.get(), c.bytes);
        EXPECT_FALSE(d.h);
        EXPECT_TRUE(fd->err & kCramErrIO);
        if (!c.message.empty()) {
            EXPECT_EQ(d.err, c.message);
        }
    }
    // An unknown preservation key with one value byte is skipped.
    BareFd fd(0x300);
    const Decoded ok = decode(fd.get(), compHeaderCat({map(2, compHeaderCat({str("ZZ"), {7}, str("AP"), {0}})), map(0, {}), map(0, {})}));
    ASSERT_TRUE(ok.h);
    EXPECT_EQ(ok.err, "Unrecognised preservation map key ZZ\n");
    // The AP entry after the skipped one is read correctly, which shows that parsing resumed at
    // the right byte.
    EXPECT_EQ(ok.h->AP_delta, 0);
    EXPECT_EQ(fd->err, 0);
}

// Stores the same header bytes gzip-compressed and decodes the block without inflating it first,
// so the decoder itself has to do that.
TEST(CramCompressionHeader, CompressedBlockIsInflatedFirst) {
    const CompHeaderBytes raw = compHeaderCat({map(1, compHeaderCat({str("AP"), {0}})), map(1, compHeaderCat({str("BF"), compHeaderItf8s({E_EXTERNAL, 1, 3})})), map(0, {})});
    size_t size = 0;
    unsigned char* gz = cram_gzip_compress(raw.data(), raw.size(), &size, 6, 0);
    ASSERT_NE(gz, nullptr);
    std::unique_ptr<cram_block, CompHeaderBlockDeleter> b(cram_new_block(COMPRESSION_HEADER, 0));
    cram_block_append(b.get(), gz, size);
    // The block has its own copy by now, and the compressor's buffer belongs to the caller, who
    // releases it with free.
    free(gz);
    b->method = b->stored_method = GZIP;
    // The two sizes differ for a compressed block: comp_size counts the gzip bytes held,
    // uncomp_size the header bytes they have to inflate to.
    b->comp_size = int32_t(size);
    b->uncomp_size = int32_t(raw.size());
    BareFd fd(0x300);
    HeaderPtr h(cram_decode_compression_header(fd.get(), b.get()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->AP_delta, 0);
    EXPECT_EQ(h->codecs[DS_BF]->external.content_id, 3);
    // A stated size the data does not reach fails with flag 4.
    std::unique_ptr<cram_block, CompHeaderBlockDeleter> bad(cram_new_block(COMPRESSION_HEADER, 0));
    gz = cram_gzip_compress(raw.data(), raw.size(), &size, 6, 0);
    cram_block_append(bad.get(), gz, size);
    free(gz);
    bad->method = bad->stored_method = GZIP;
    bad->comp_size = int32_t(size);
    // Asks for five bytes more than the gzip data yields, while the data itself is intact.
    bad->uncomp_size = int32_t(raw.size()) + 5;
    BareFd fd2(0x300);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_decode_compression_header(fd2.get(), bad.get()), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fd2->err & kCramErrIO);
}

// ---- every container of real files ----

const std::string kCompHeaderHtsData = "/usr/share/htslib-test/test/";
const std::string kCompHeaderSamtoolsData = "/usr/share/samtools/test/";

// path is the file being decoded and fasta the reference handed to samtools. Decoding headers and
// slice blocks needs no reference, so summarise does not use fasta.
struct Fixture {
    std::string path;
    std::string fasta;
    std::string what;
    bool noRef = false;  // says it needs no external reference (RR 0)
};

// Tag ids as samtools prints them: every integer type shows as 'i'.
std::string printedTag(const std::string& id) {
    // NMc becomes NMi and XAZ stays XAZ. Ids that differ in integer type fall together: XAc and
    // XAS both become XAi.
    const char type = id[2];
    const bool integer = type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'i' || type == 'I';
    return id.substr(0, 2) + (integer ? 'i' : type);
}

// An empty error means that all checks passed. Within one container a later check may replace an
// earlier message, so the text names one problem and not necessarily the first.
struct FileSummary {
    std::string error;
    int containers = 0;
    std::set<std::string> tags;  // printed form
    std::set<int> seriesCodecs;
    // Stays at -1 when the file cannot be opened.
    int noRefAfter = -1;
};

// Checks a codec's parameters and adds the external blocks it reads to named.
std::string checkCodec(const cram_codec* c, std::set<int32_t>* named) {
    // E_NULL is refused as well, because a NULL series leaves no codec and so nothing that could
    // be passed in here.
    if (c->codec <= E_NULL || c->codec >= E_NUM_CODECS) return "unknown codec id";
    switch (c->codec) {
        // Looks at the last code alone, which stands for the longest one when the codes are
        // ordered by length. The count is tested first so that an empty table is not indexed at
        // -1.
        case E_HUFFMAN:
            // Writers give unused series an empty code.
            if (c->huffman.ncodes < 0 || (c->huffman.ncodes > 0 && c->huffman.codes[c->huffman.ncodes - 1].len > 31)) {
                return "HUFFMAN table";
            }
            break;
        case E_BETA:
            if (c->beta.nbits < 0 || c->beta.nbits > 32) return "BETA nbits";
            break;
        // This codec wraps two others, one for lengths and one for values, and either may read an
        // external block. Both are checked by recursion, and the function returns without asking
        // for an id of the wrapper itself.
        case E_BYTE_ARRAY_LEN: {
            const std::string a = checkCodec(c->byte_array_len.len_codec, named);
            return a.empty() ? checkCodec(c->byte_array_len.value_codec, named) : a;
        }
        default: break;
    }
    const int id = cram_codec_to_id(c, nullptr);
    // Negative results are left out, so named collects just the ids that can be matched with a
    // block.
    if (id >= 0) named->insert(id);
    return "";
}

// Walks the file in stream order: container header, compression header block, then the slices. The
// slices have to be read even if their contents were not checked, since the next container starts
// after them. Stderr is captured for the whole walk, and any message counts as a failure.
FileSummary summarise(const Fixture& f) {
    FileSummary out;
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_open(f.path.c_str(), "rb");
    if (!fd) {
        // The capture has to end on this path too, because googletest allows one stderr capture at
        // a time.
        testing::internal::GetCapturedStderr();
        out.error = "cannot open";
        return out;
    }
    for (;;) {
        cram_container* c = cram_read_container(fd);
        if (!c) {
            // eof 1 without an error flag is the clean end of the file. Anything else, such as the
            // eof 2 of a truncated stream, is reported.
            if (!(fd->eof == 1 && fd->err == 0)) out.error = "container cannot be read";
            break;
        }
        out.containers++;
        cram_block* b = cram_read_block(fd);
        cram_compression_header* h = b ? cram_decode_compression_header(fd, b) : nullptr;
        if (!h) {
            out.error = "compression header of container " + std::to_string(out.containers) + " does not decode";
            cram_free_block(b);
            cram_free_container(c);
            break;
        }
        std::set<int32_t> named;
        for (int ds = 0; ds < DS_END && out.error.empty(); ds++) {
            if (!h->codecs[ds]) continue;
            out.seriesCodecs.insert(h->codecs[ds]->codec);
            const std::string e = checkCodec(h->codecs[ds], &named);
            if (!e.empty()) out.error = "series " + std::to_string(ds) + ": " + e;
        }
        for (const char* needed : {"BF", "CF", "RL", "AP", "TL"}) {
            // Containers without records, such as the one marking the end of the file, may leave
            // these series out. The key of BF is 66 * 256 + 70 = 16966.
            if (!cram_data_series_find(h, needed[0] * 256 + needed[1]) && c->num_records > 0) {
                out.error = std::string("no ") + needed + " series";
            }
        }
        // Every tag of the dictionary has its decoder in the tag map.
        for (int i = 0; i < h->num_tag_lines; i++) {
            const std::string line(reinterpret_cast<const char*>(h->tag_lines[i]));
            // Cuts the line into ids of three characters: NMcMDZ yields NMc at 0 and MDZ at 3.
            for (size_t at = 0; at + 3 <= line.size(); at += 3) {
                const std::string id = line.substr(at, 3);
                const cram_map* m = cram_tag_find(h, id[0] << 16 | id[1] << 8 | id[2]);
                if (!m || !m->codec) {
                    out.error = "tag " + id + " has no decoder";
                } else {
                    const std::string e = checkCodec(m->codec, &named);
                    if (!e.empty()) out.error = "tag " + id + ": " + e;
                }
                out.tags.insert(printedTag(id));
            }
        }
        // External blocks of the slices, the embedded reference aside.
        std::set<int32_t> blockIds;
        bool sliceError = false;
        // There is one landmark per slice, so this reads all slices of the container.
        for (int i = 0; i < c->num_landmarks && !sliceError; i++) {
            cram_slice* s = cram_read_slice(fd);
            if (!s) {
                sliceError = true;
                break;
            }
            for (int k = 0; k < s->hdr->num_blocks; k++) {
                const cram_block* blk = s->block[k];
                // The embedded reference is an external block that no codec reads. Without this
                // exception it would be reported below as unused.
                if (blk->content_type == EXTERNAL && blk->content_id != s->hdr->ref_base_id) blockIds.insert(blk->content_id);
            }
            cram_free_slice(s);
        }
        if (sliceError) out.error = "slice cannot be read";
        // Every data block is read by some decoder of the header.
        for (int32_t id : blockIds) {
            // The check goes one way: a block without a decoder is an error, while a decoder may
            // name a block that no slice contains.
            if (!named.count(id)) out.error = "block of content id " + std::to_string(id) + " is read by no decoder";
        }
        cram_free_compression_header(h);
        cram_free_block(b);
        cram_free_container(c);
        if (!out.error.empty()) break;
    }
    // Has to be read before cram_close releases the descriptor.
    out.noRefAfter = fd->no_ref;
    cram_close(fd);
    const std::string messages = testing::internal::GetCapturedStderr();
    if (out.error.empty() && !messages.empty()) out.error = "messages: " + messages;
    return out;
}

std::string samtoolsEnv(const TempDir& tmp) {
    return cramtest::offlineSamtoolsEnv(tmp);
}

// Tags of the records as samtools prints them, RG aside (a data series).
std::set<std::string> samtoolsTags(const Fixture& f, const TempDir& tmp) {
    std::set<std::string> out;
    int status = -1;
    // decode_md=0 keeps samtools from generating MD and NM tags on output. Those would show up
    // here without being in the file's dictionary.
    const std::string sam = testsupport::capture(samtoolsEnv(tmp) + "samtools view --input-fmt-option decode_md=0 -T " +
                                                     quote(f.fasta) + " " + quote(f.path) + " 2>/dev/null",
                                                 &status);
    EXPECT_EQ(status, 0) << f.what;
    for (const std::string& line : testsupport::lines(sam)) {
        const auto cols = testsupport::splitTabs(line);
        // The first eleven SAM columns are fixed and the tags follow. NM:i:5 gives NM plus the
        // character at index 3, so NMi, the same form printedTag makes.
        for (size_t i = 11; i < cols.size(); i++) {
            if (cols[i].size() >= 4 && cols[i].compare(0, 2, "RG") != 0) out.insert(cols[i].substr(0, 2) + cols[i][3]);
        }
    }
    return out;
}

// Checks ready-made files and freshly written ones the same way: summarise must find nothing
// wrong, and its tags must equal those samtools prints.
TEST(CramCompressionHeaderFiles, EveryContainerOfRealFilesDecodes) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kCompHeaderHtsData + "ce.fa", R_OK);
    REQUIRE_PATH(kCompHeaderSamtoolsData + "quickcheck/6.quickcheck.cram21.ok.cram", R_OK);
    TempDir tmp;
    std::filesystem::create_directory(tmp.file("noref"));
    std::vector<Fixture> files = {
        {kCompHeaderHtsData + "auxf#values_java.cram", kCompHeaderHtsData + "auxf.fa", "auxf#values_java 3.0"},
        {kCompHeaderHtsData + "ce#5b_java.cram", kCompHeaderHtsData + "ce.fa", "ce#5b_java 3.0"},
        {kCompHeaderHtsData + "xx#large_aux_java.cram", kCompHeaderHtsData + "xx.fa", "xx#large_aux_java 3.0"},
        {kCompHeaderHtsData + "range.cram", kCompHeaderHtsData + "ce.fa", "range 3.0"},
        {kCompHeaderSamtoolsData + "mpileup/ce#5b.cram", kCompHeaderSamtoolsData + "mpileup/ce.fa", "ce#5b 2.0"},
        {kCompHeaderSamtoolsData + "quickcheck/6.quickcheck.cram21.ok.cram", kCompHeaderSamtoolsData + "dat/mpileup.ref.fa", "quickcheck 2.1"},
    };
    struct Source {
        const char* sam;
        const char* fa;
    };
    const std::vector<Source> sources = {{"ce#1000.sam", "ce.fa"},      {"auxf#values.sam", "auxf.fa"},
                                         {"xx#large_aux.sam", "xx.fa"}, {"c1#noseq.sam", "c1.fa"},
                                         {"xx#pair.sam", "xx.fa"},      {"ce#unmap2.sam", "ce.fa"}};
    int n = 0;
    // Writes one CRAM file with samtools and adds it to the list. A failed ASSERT leaves the
    // lambda and not the test, so the file is then missing from the list and the failure is
    // recorded.
    auto make = [&](const Source& src, const std::string& version, const std::string& opts, bool noRef) {
        const std::string out = tmp.file("made" + std::to_string(n++) + ".cram");
        std::string cmd = samtoolsEnv(tmp) + "samtools view -C -T " + quote(kCompHeaderHtsData + src.fa) + " -o " + quote(out) +
                          " --output-fmt-option version=" + version;
        if (!opts.empty()) cmd += " --output-fmt-option " + opts;
        cmd += " " + quote(kCompHeaderHtsData + src.sam) + " 2>/dev/null";
        ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
        files.push_back({out, kCompHeaderHtsData + src.fa, std::string(src.sam) + " " + version + " " + opts, noRef});
    };
    // Eight files per version, six sources and two variants of the first. With the two 3.0 files
    // below and the six fixtures, 24 files are checked.
    for (const char* version : {"3.0", "2.1"}) {
        for (const Source& s : sources) make(s, version, "", false);
        make(sources[0], version, "no_ref=1", true);
        make(sources[0], version, "use_bzip2=1", false);
    }
    make(sources[0], "3.0", "multi_seq_per_slice=1", false);
    make(sources[0], "3.0", "embed_ref=1", true);  // the reference travels inside

    std::set<int> codecsSeen;
    for (const Fixture& f : files) {
        SCOPED_TRACE(f.what);
        const FileSummary s = summarise(f);
        // Fatal, because after an error the summary covers part of the file and the comparisons
        // below would mean nothing.
        ASSERT_EQ(s.error, "");
        EXPECT_GT(s.containers, 0);
        EXPECT_EQ(s.noRefAfter, f.noRef ? 1 : 0);
        // Equality works both ways: a printed tag missing from the dictionary fails, and so does a
        // dictionary tag that no record prints.
        EXPECT_EQ(s.tags, samtoolsTags(f, tmp));
        codecsSeen.insert(s.seriesCodecs.begin(), s.seriesCodecs.end());
    }
    // The fixtures use the bit-coded codecs as well as the external ones.
    for (int id : {E_EXTERNAL, E_HUFFMAN, E_BYTE_ARRAY_LEN, E_BYTE_ARRAY_STOP, E_BETA}) EXPECT_TRUE(codecsSeen.count(id)) << id;
}

}  // namespace
}  // namespace plx
