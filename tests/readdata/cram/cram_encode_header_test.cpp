// Tests of compression header writing: the block is read back by the
// decoder (preservation map, data-series codecs, tag encodings, tag
// dictionary) and its maps' entry orders and fixed bytes are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cram_test_fd.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_stats.h"

namespace plx {
namespace {

using cramtest::BareFd;
using EncodeHeaderBytes = std::vector<unsigned char>;

struct EncodedHeaderDeleter {
    void operator()(cram_compression_header* h) const { cram_free_compression_header(h); }
};
using EncodedHeaderPtr = std::unique_ptr<cram_compression_header, EncodedHeaderDeleter>;
struct EncodeHeaderBlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using EncodeHeaderBlockPtr = std::unique_ptr<cram_block, EncodeHeaderBlockDeleter>;

// Packs a tag's two letters and its type into one number, the first character highest: "XAZ"
// becomes 0x58415a. The tag set and cram_tag_find use this key.
constexpr int32_t key3(const char* t) {
    return int32_t(t[0]) << 16 | int32_t(t[1]) << 8 | t[2];
}

// An external codec's parameter is its content id, carried in the pointer value itself. The step
// through intptr_t matches the pointer's width.
void* id_param(int32_t id) {
    return reinterpret_cast<void*>(intptr_t(id));
}

// What the record encoder does per record: the tag ids, a NUL, then the
// dictionary call.
int32_t add_line(cram_compression_header* h, const std::string& tags) {
    // Taken before the appends, because the dictionary call needs to know where the new line
    // begins. It then either keeps the line or cuts it off as a repeat, and returns the line's
    // index.
    const size_t start = h->td_block->byte;
    EXPECT_EQ(cram_block_append(h->td_block, tags.data(), tags.size()), 0);
    // The one byte of the empty literal is its NUL, which ends the line.
    EXPECT_EQ(cram_block_append(h->td_block, "", 1), 0);
    return cram_tag_dictionary_add(h, start);
}

// A container being written: its tag set and sort state.
struct WriteContainer {
    cram_container c{};
    cram_container_encoder enc{};
    EncodedHeaderPtr h{cram_new_compression_header()};
    WriteContainer() {
        // c refers to enc inside the same object, so a moved WriteContainer would still point at
        // the old one. Build each one in place.
        c.enc = &enc;
        enc.pos_sorted = 1;
    }
    void use_tag(const char* t) {
        // A new tag gets the next free index and is listed at that position in tags_used. For a
        // known tag emplace inserts nothing, so neither container changes.
        if (enc.tag_set.emplace(key3(t), int32_t(enc.tags_used.size())).second) enc.tags_used.push_back(key3(t));
    }
};

// The entries of the block's three maps as raw byte runs, keys first; the
// section sizes and counts must agree with the bytes.
struct RawMaps {
    std::vector<std::string> preservation;  // "TD", "SM", ...
    std::vector<std::string> series;        // "BF", ...
    size_t tag_map_at = 0;                  // offset of the tag map's count
};

// Walks the bytes without the header decoder, so that the order of the entries can be checked and
// a mistake shared by writer and decoder can show. Set v1 for a 1.x block, which has more fields
// in front of the maps.
RawMaps raw_maps(const cram_block* b, bool v1) {
    RawMaps out;
    cram_byte_reader r{b->data, b->data + b->uncomp_size};
    if (v1) {
        // Four numbers and a counted list come before the maps in 1.x. They are read only to get
        // past them.
        for (int i = 0; i < 4; i++) r.itf8();
        const int32_t nl = r.itf8();
        for (int32_t i = 0; i < nl; i++) r.itf8();
    }
    // Preservation map.
    int32_t size = r.itf8();
    // A map's size leaves out its own bytes but includes the entry count, so the end is fixed
    // before n is read.
    const unsigned char* end = r.p + size;
    int32_t n = r.itf8();
    for (int32_t i = 0; i < n; i++) {
        // Braces evaluate their elements from left to right, so the two reads give the letters in
        // file order.
        std::string key{char(r.byte()), char(r.byte())};
        out.preservation.push_back(key);
        // Preservation entries carry no length of their own. The key decides how much to step
        // over: five bytes for SM, a run with its length in front for TD, and one byte for the
        // others.
        if (key == "SM") {
            r.bytes(5);
        } else if (key == "TD") {
            r.bytes(r.itf8());
        } else {
            r.byte();
        }
    }
    EXPECT_EQ(r.p, end) << "preservation map size";
    // Data-series map.
    size = r.itf8();
    end = r.p + size;
    n = r.itf8();
    for (int32_t i = 0; i < n; i++) {
        out.series.push_back({char(r.byte()), char(r.byte())});
        // The encoding id, then a length and that many parameter bytes. Thanks to the length a
        // codec can be passed over without knowing its layout.
        r.itf8();
        r.bytes(r.itf8());
    }
    EXPECT_EQ(r.p, end) << "data-series map size";
    out.tag_map_at = size_t(r.p - b->data);
    size = r.itf8();
    // The tag map is the last part, so its size must equal all that is left of the block.
    EXPECT_EQ(size, r.remaining()) << "tag map size";
    EXPECT_TRUE(r.ok);
    return out;
}

// Gives the encoding id, the parameter length and the parameter bytes, or nothing when the tag has
// no entry. b must be the block that dec was decoded from, because the entry's offset counts from
// the start of its data.
EncodeHeaderBytes tag_params(const cram_compression_header* dec, const cram_block* b, const char* tag) {
    const cram_map* m = cram_tag_find(dec, key3(tag));
    if (!m) return {};
    EncodeHeaderBytes out{static_cast<unsigned char>(m->encoding), static_cast<unsigned char>(m->size)};
    out.insert(out.end(), b->data + m->offset, b->data + m->offset + m->size);
    return out;
}

TEST(CramEncodeHeader, TagDictionaryKeepsDistinctLinesInFirstOrder) {
    EncodedHeaderPtr h(cram_new_compression_header());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(add_line(h.get(), "XAZNMi"), 0);
    EXPECT_EQ(add_line(h.get(), ""), 1);
    EXPECT_EQ(add_line(h.get(), "XAZNMi"), 0);  // known: cut off again
    EXPECT_EQ(add_line(h.get(), "NMiXAZ"), 2);  // order matters
    EXPECT_EQ(add_line(h.get(), ""), 1);
    EXPECT_EQ(h->num_tag_lines, 3);
    // The explicit length keeps the inner NULs: 6 + 1 bytes for the first line, 1 for the empty
    // one and 6 + 1 for the third make 15.
    const std::string want("XAZNMi\0\0NMiXAZ\0", 15);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h->td_block->data), h->td_block->byte), want);
}

TEST(CramEncodeHeader, DecodesBackWithCodecsTagsAndDictionary) {
    struct Case {
        int version;
        bool no_ref;
        bool sorted;
        std::vector<std::string> preservation;
    };
    // no_ref adds an RR entry. AP is listed for both sort states and differs only in its value,
    // which is checked after decoding.
    const Case cases[] = {
        {0x300, false, true, {"TD", "SM", "RN", "AP"}},
        {0x300, true, true, {"TD", "RR", "SM", "RN", "AP"}},
        {0x201, false, false, {"TD", "SM", "RN", "AP"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.version << " no_ref " << k.no_ref << " sorted " << k.sorted);
        BareFd fd(k.version);
        fd->no_ref = k.no_ref;
        WriteContainer w;
        w.enc.pos_sorted = k.sorted ? 1 : 0;
        cram_compression_header* h = w.h.get();

        // A few series of each codec; DL (no deletions) and BB stay unused.
        cram_stats* bf = cram_stats_create();
        // Three distinct values, so the decoded codec must have three codes.
        for (int32_t v : {67, 67, 67, 99, 83}) cram_stats_add(bf, v);
        h->enc_codecs[CRAM_ID_BF] = cram_encoder_init(E_HUFFMAN, bf, VALUE_INT, nullptr, k.version);
        // The codec has been built from the statistics by now and does not need them for writing
        // the header.
        cram_stats_free(bf);
        // Beta stores value plus offset. Offset 1 takes -1 to 0 and 500 to 501, which fits in 9
        // bits because they reach 511.
        int32_t range[2] = {-1, 500};
        h->enc_codecs[CRAM_ID_AP] = cram_encoder_init(E_BETA, nullptr, VALUE_INT, range, k.version);
        // The stop byte, then the content id of the block that holds the names.
        int32_t stop[2] = {'\t', CRAM_ID_RN};
        h->enc_codecs[CRAM_ID_RN] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, stop, k.version);
        h->enc_codecs[CRAM_ID_QS] = cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, id_param(CRAM_ID_QS), k.version);
        h->enc_codecs[CRAM_ID_SC] = cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, id_param(CRAM_ID_SC), k.version);
        // One external codec for the lengths and one for the bytes, each with its own block. The
        // BB block ids are in use here although the BB series itself is not written.
        cram_byte_array_len_encoder_params lp{E_EXTERNAL, E_EXTERNAL, id_param(CRAM_ID_BB_LEN), id_param(CRAM_ID_BB)};
        h->enc_codecs[CRAM_ID_IN] = cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTE_ARRAY, &lp, k.version);

        // XA:Z NM:i with NM dropped by the record encoder; a B array, FZ:B.
        add_line(h, "XAZ");
        add_line(h, "XAZXBBFZB");
        add_line(h, "");
        // The tag map is built from the container's tag set, so the tags named in the lines above
        // are entered here as well.
        for (const char* t : {"XAZ", "XBB", "FZB"}) w.use_tag(t);

        EncodeHeaderBlockPtr b(cram_encode_compression_header(fd.get(), &w.c, h));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->content_type, COMPRESSION_HEADER);
        // Readers go by the size fields and not by the write position, so both must be filled in.
        // They are equal because the block is not compressed.
        EXPECT_EQ(b->uncomp_size, int32_t(b->byte));
        EXPECT_EQ(b->comp_size, b->uncomp_size);

        const RawMaps raw = raw_maps(b.get(), false);
        EXPECT_EQ(raw.preservation, k.preservation);
        // The series have a fixed order that does not follow the order of the assignments above:
        // IN was set last and comes third.
        EXPECT_EQ(raw.series, (std::vector<std::string>{"BF", "AP", "IN", "RN", "QS", "SC"}));

        // Cleared so that a 1 after decoding can only come from the block's RR entry.
        fd->no_ref = 0;
        EncodedHeaderPtr dec(cram_decode_compression_header(fd.get(), b.get()));
        ASSERT_NE(dec, nullptr);
        EXPECT_EQ(fd->no_ref, k.no_ref ? 1 : 0);  // RR 0 read back
        EXPECT_EQ(dec->AP_delta, k.sorted ? 1 : 0);
        EXPECT_EQ(dec->read_names_included, 1);
        const cram_preservation_entry* sm = cram_preservation_find(dec.get(), "SM");
        ASSERT_NE(sm, nullptr);
        // 0x1b is 00 01 10 11 in pairs of bits. Each of the five reference bases thus gives the
        // codes 0 to 3 to its substitutes in their default order, which is what the matrix rows
        // must show.
        EXPECT_EQ(EncodeHeaderBytes(sm->bytes, sm->bytes + 5), EncodeHeaderBytes(5, 0x1b));
        for (int r = 0; r < 5; r++) EXPECT_EQ(std::string(dec->substitution_matrix[r], 4), kCramDefaultSubstitutes[r]);

        // Codecs: the decoder built one per written series, none for the rest.
        EXPECT_NE(dec->codecs[DS_BF], nullptr);
        EXPECT_EQ(dec->codecs[DS_BF]->codec, E_HUFFMAN);
        EXPECT_EQ(dec->codecs[DS_BF]->huffman.ncodes, 3);
        ASSERT_NE(dec->codecs[DS_AP], nullptr);
        EXPECT_EQ(dec->codecs[DS_AP]->beta.offset, 1);
        EXPECT_EQ(dec->codecs[DS_AP]->beta.nbits, 9);
        ASSERT_NE(dec->codecs[DS_RN], nullptr);
        EXPECT_EQ(dec->codecs[DS_RN]->byte_array_stop.content_id, CRAM_ID_RN);
        ASSERT_NE(dec->codecs[DS_IN], nullptr);
        EXPECT_EQ(dec->codecs[DS_IN]->byte_array_len.value_codec->external.content_id, CRAM_ID_BB);
        EXPECT_EQ(dec->codecs[DS_DL], nullptr);
        EXPECT_EQ(dec->codecs[DS_BB], nullptr);
        // The map itself is searched too, as a null codec alone does not prove that no entry was
        // written. The key holds the first letter in the high byte.
        EXPECT_EQ(cram_data_series_find(dec.get(), 'D' * 256 + 'L'), nullptr);

        // Tag encodings match the blocks the record encoder writes to.
        EXPECT_EQ(tag_params(dec.get(), b.get(), "XAZ"), (EncodeHeaderBytes{5, 2, 9, 9}));
        // Encoding 4 nests two codecs, lengths first. Each is external (1) with one parameter
        // byte, and both name block 1. FZ:B below has the same layout with block 6.
        EXPECT_EQ(tag_params(dec.get(), b.get(), "XBB"), (EncodeHeaderBytes{4, 6, 1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(tag_params(dec.get(), b.get(), "FZB"), (EncodeHeaderBytes{4, 6, 1, 1, 6, 1, 1, 6}));
        EXPECT_EQ(tag_params(dec.get(), b.get(), "NMi"), EncodeHeaderBytes{});
        // The XA:Z entry's key is a 4-byte ITF-8 of X, A, Z.
        const EncodeHeaderBytes xa{0xe0, 'X', 'A', 'Z', 5, 2, 9, 9};
        // The high bits 1110 of the first byte announce three more bytes, and its low four bits
        // are zero because the key fits in 24 bits. The search starts at the tag map, so the same
        // letters in the dictionary cannot match.
        EXPECT_NE(std::search(b->data + raw.tag_map_at, b->data + b->byte, xa.begin(), xa.end()), b->data + b->byte);

        ASSERT_EQ(dec->num_tag_lines, 3);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec->tag_lines[0])), "XAZ");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec->tag_lines[1])), "XAZXBBFZB");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec->tag_lines[2])), "");
    }
}

TEST(CramEncodeHeader, RecordsWithoutTagsAndTextTagBlocks) {
    BareFd fd(0x300);
    WriteContainer w;
    add_line(w.h.get(), "");
    // A repeat of the empty line, so the dictionary must still be a single NUL.
    add_line(w.h.get(), "");
    EncodeHeaderBlockPtr b(cram_encode_compression_header(fd.get(), &w.c, w.h.get()));
    ASSERT_NE(b, nullptr);
    // "TD" first: size 1, one NUL.
    cram_byte_reader r{b->data, b->data + b->uncomp_size};
    // The map's size and entry count, which are not checked here.
    r.itf8();
    r.itf8();
    EXPECT_EQ(r.byte(), 'T');
    EXPECT_EQ(r.byte(), 'D');
    EXPECT_EQ(r.itf8(), 1);
    EXPECT_EQ(r.byte(), 0);
    EncodedHeaderPtr dec(cram_decode_compression_header(fd.get(), b.get()));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->num_tag_lines, 1);

    // The block of each text tag; the tag map points its reader there.
    struct Case {
        const char* tag;
        int block;
    };
    // The type matters as well as the name: OQ goes to block 2 as Z, to block 9 as H and to block
    // 1 as B.
    const Case cases[] = {{"OQZ", 2}, {"BQZ", 3}, {"BDZ", 4}, {"BIZ", 5}, {"Q2Z", 7}, {"CQZ", 7},
                          {"R2Z", 8}, {"BCZ", 8}, {"RTZ", 8}, {"XYZ", 9}, {"OQH", 9}, {"FZB", 6},
                          {"ZMB", 6}, {"OQB", 1}, {"NMi", 1}, {"XXA", 1}};
    WriteContainer all;
    for (const Case& k : cases) {
        EXPECT_EQ(cram_tag_block_id(key3(k.tag), 0x300), k.block) << k.tag;
        EXPECT_EQ(cram_tag_block_id(key3(k.tag), 0x201), k.block) << k.tag;
        // In 1.x all the tags listed share block 1.
        EXPECT_EQ(cram_tag_block_id(key3(k.tag), 0x100), 1) << k.tag;
        all.use_tag(k.tag);
    }
    add_line(all.h.get(), "");
    EncodeHeaderBlockPtr ab(cram_encode_compression_header(fd.get(), &all.c, all.h.get()));
    ASSERT_NE(ab, nullptr);
    EncodedHeaderPtr adec(cram_decode_compression_header(fd.get(), ab.get()));
    ASSERT_NE(adec, nullptr);
    for (const Case& k : cases) {
        const cram_map* m = cram_tag_find(adec.get(), key3(k.tag));
        ASSERT_NE(m, nullptr) << k.tag;
        // -2 stands for no second block. A codec with separate lengths and bytes has one, and that
        // is the block compared with the table.
        int second = -2;
        const int first = cram_codec_to_id(m->codec, &second);
        EXPECT_EQ(second == -2 ? first : second, k.block) << k.tag;
    }
    // A one-character value has a fixed length, so the length codec is Huffman (3) with four
    // parameter bytes: one symbol, 1, and one code length, 0. It costs no bits per record. The
    // value then goes to external block 1.
    EXPECT_EQ(tag_params(adec.get(), ab.get(), "XXA"), (EncodeHeaderBytes{4, 9, 3, 4, 1, 1, 1, 0, 1, 1, 1}));
    // The same layout with 4 as the only length, since an i value takes four bytes.
    EXPECT_EQ(tag_params(adec.get(), ab.get(), "NMi"), (EncodeHeaderBytes{4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 1}));
}

TEST(CramEncodeHeader, Version1LayoutAndRefusals) {
    BareFd fd(0x100);
    WriteContainer w;
    // In 1.x the compression header carries these four fields itself. Their values all differ, so
    // a mix-up would show after decoding.
    w.h->ref_seq_id = 2;
    w.h->ref_seq_start = 1000;
    w.h->ref_seq_span = 50;
    w.h->num_records = 7;
    w.use_tag("XAZ");
    w.use_tag("SCs");
    w.h->enc_codecs[CRAM_ID_RL] = cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, id_param(CRAM_ID_RL), 0x100);
    // Not written in 1.x.
    w.h->enc_codecs[CRAM_ID_SC] = cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, id_param(CRAM_ID_SC), 0x100);
    EncodeHeaderBlockPtr b(cram_encode_compression_header(fd.get(), &w.c, w.h.get()));
    ASSERT_NE(b, nullptr);
    const RawMaps raw = raw_maps(b.get(), true);
    // The 1.x map has keys of its own. There is no TD, hence no tag dictionary, and no SM.
    EXPECT_EQ(raw.preservation, (std::vector<std::string>{"PI", "RN", "UI", "MI"}));
    EXPECT_EQ(raw.series, std::vector<std::string>{"RL"});
    EncodedHeaderPtr dec(cram_decode_compression_header(fd.get(), b.get()));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->ref_seq_id, 2);
    EXPECT_EQ(dec->ref_seq_start, 1000);
    EXPECT_EQ(dec->ref_seq_span, 50);
    EXPECT_EQ(dec->num_records, 7);
    // Read back from the MI and UI entries.
    EXPECT_EQ(dec->mapped_qs_included, 1);
    EXPECT_EQ(dec->unmapped_qs_included, 1);
    // In 1.x the content id is written as four bytes, lowest first, and not as ITF-8. With the
    // stop byte that makes five parameter bytes, here for block 1.
    EXPECT_EQ(tag_params(dec.get(), b.get(), "XAZ"), (EncodeHeaderBytes{5, 5, 9, 1, 0, 0, 0}));

    // An 8-byte tag type has no encoding: no block, a message.
    BareFd fd3(0x300);
    fd3->verbose = 1;
    WriteContainer d;
    d.use_tag("XAZ");
    // One tag without an encoding is enough to refuse the whole header, even next to the valid
    // XA:Z.
    d.use_tag("XDd");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_encode_compression_header(fd3.get(), &d.c, d.h.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported SAM aux type 'd'\n");

    // The same fd is used again, so this also shows that the refusal above does not stop a later
    // header. An empty tag set is valid.
    WriteContainer ok;
    testing::internal::CaptureStderr();
    EncodeHeaderBlockPtr vb(cram_encode_compression_header(fd3.get(), &ok.c, ok.h.get()));
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Wrote compression block header in " + std::to_string(vb->uncomp_size) + " bytes\n");
}

}  // namespace
}  // namespace plx
