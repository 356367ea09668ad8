// Tests of the CRAM codec decoders on hand-made bit streams and external
// blocks, and of the parameter checks that refuse malformed encodings.
#include "readdata/cram/cram_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"

namespace plx {
namespace {

using Bytes = std::vector<unsigned char>;

// Bits written most significant first, as the bit-coded codecs read them.
struct BitWriter {
    // Starts empty and grows by one byte at a time. Since used starts at 8, the first put pushes a
    // byte rather than calling back() on an empty vector.
    Bytes bytes;
    int used = 8;  // bits used in the last byte
    // Writes the low n bits of value; bits above them are dropped, which putSubexp and putGamma
    // rely on, and n = 0 writes nothing. Successive calls pack without padding: put(3, 4), put(0,
    // 4), put(2, 4) gives the bytes 0x30, 0x20, with the last four bits left as zero.
    void put(uint64_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((value >> i) & 1) bytes.back() |= static_cast<unsigned char>(0x80 >> used);
            used++;
        }
    }
};

// Codec parameters are ITF-8 integers laid end to end, so one list here can spell out a whole
// parameter block. Values up to 127 take one byte each, while a negative value takes five.
Bytes itf8s(std::initializer_list<int32_t> values) {
    Bytes out;
    for (int32_t v : values) {
        // Five bytes is the longest ITF-8 form of a 32-bit value.
        unsigned char b[5];
        const int n = cram_itf8_encode(b, v);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

// Joins ITF-8 runs with raw bytes, such as a stop byte, or with the nested parameters of an inner
// codec.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct CodecsBlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using CodecsBlockPtr = std::unique_ptr<cram_block, CodecsBlockDeleter>;

// Builds a block that is ready to be read. Appending moves the byte position to the end of the
// data, so the size is stored first and the positions are then rewound: byte and bit_pos 7 (the
// top bit) for the bit readers, cursor for the external readers. The caller owns the result.
cram_block* makeBlock(int type, int id, const Bytes& data) {
    cram_block* b = cram_new_block(type, id);
    if (!data.empty()) cram_block_append(b, data.data(), data.size());
    b->uncomp_size = int32_t(data.size());
    b->byte = 0;
    b->bit_pos = 7;
    b->cursor = 0;
    return b;
}

// A codec is released through its own free pointer, so the same deleter serves each codec type.
struct CodecDeleter {
    void operator()(cram_codec* c) const {
        if (c) c->free(c);
    }
};
using CodecPtr = std::unique_ptr<cram_codec, CodecDeleter>;

// Returns an empty pointer when the decoder refuses the parameters, so tests check the result
// before using it. The default version is 3.0; the 1.x cases pass 0x100 because the layout of
// BYTE_ARRAY_STOP differs there.
CodecPtr init(int32_t id, const Bytes& params, cram_value_kind kind, int version = 0x300) {
    return CodecPtr(cram_decoder_init(id, params.data(), int(params.size()), kind, version));
}

// A slice holding a core block and external blocks, with or without the
// content-id table.
struct TestSlice {
    cram_slice* s;
    // The core block goes in slot 0 and the external blocks follow in ascending id order, the
    // order in which the map yields them. Without the table, block_by_id is left as cram_new_slice
    // set it, and the codecs have to find a block by its content id among the slice's blocks.
    TestSlice(const Bytes& core, const std::map<int, Bytes>& external, bool table) {
        s = cram_new_slice(MAPPED_SLICE, 0);
        s->hdr->num_blocks = int32_t(1 + external.size());
        s->block = static_cast<cram_block**>(calloc(size_t(s->hdr->num_blocks), sizeof(cram_block*)));
        s->block[0] = makeBlock(CORE, 0, core);
        int i = 1;
        for (const auto& [id, data] : external) s->block[i++] = makeBlock(EXTERNAL, id, data);
        if (table) {
            s->block_by_id = static_cast<cram_block**>(calloc(kCramSliceLookup, sizeof(cram_block*)));
            // The id is used directly as an index, so external ids here must be from 0 up to
            // kCramSliceLookup - 1. The core block is left out of the table.
            for (int k = 1; k < i; k++) s->block_by_id[s->block[k]->content_id] = s->block[k];
        }
    }
    ~TestSlice() { cram_free_slice(s); }
    // A copy would hold the same slice pointer and free it a second time.
    TestSlice(const TestSlice&) = delete;
    TestSlice& operator=(const TestSlice&) = delete;
    cram_block* core() const { return s->block[0]; }
    // Searches the blocks themselves, so it works for slices with and without the table. It starts
    // at 1 to skip the core block and returns null for an id that is not there.
    cram_block* external(int id) const {
        for (int i = 1; i < s->hdr->num_blocks; i++) {
            if (s->block[i]->content_id == id) return s->block[i];
        }
        return nullptr;
    }
};

std::vector<int32_t> decodeInts(cram_codec* c, TestSlice& t, int n, int* rc) {
    // The result has n entries even when decoding fails; entries the codec did not write keep the
    // value -12345. Callers must look at rc before trusting the values, though a test may still
    // check those decoded before the failure.
    std::vector<int32_t> out(size_t(n) + 1, -12345);  // one guard value
    int size = n;
    *rc = c->decode(t.s, c, t.core(), out.data(), &size);
    EXPECT_EQ(out.back(), -12345) << "wrote past the values asked for";
    out.pop_back();
    return out;
}

// Code lengths of a Huffman tree over random weights.
std::vector<int> huffmanLengths(std::mt19937& rng, int n) {
    // Each node holds a total weight and the symbols below it. Joining two nodes puts every symbol
    // in them one level deeper, so its length grows by one. With weights 50, 3 and 2, the 3 and 2
    // join first and then join the 50, giving lengths 1, 2 and 2.
    std::vector<std::pair<uint64_t, std::vector<int>>> nodes;
    std::uniform_int_distribution<int> weight(1, 1000);
    // Every seventh symbol weighs 50 times more, which skews the tree so that the code lengths
    // vary.
    for (int i = 0; i < n; i++) nodes.push_back({uint64_t(weight(rng)) * (i % 7 == 0 ? 50 : 1), {i}});
    std::vector<int> len(size_t(n), 0);
    while (nodes.size() > 1) {
        // Sorted heaviest first, so the two lightest nodes are at the back and can be popped
        // cheaply.
        std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.first > b.first; });
        auto a = nodes.back();
        nodes.pop_back();
        auto b = nodes.back();
        nodes.pop_back();
        for (int s : a.second) len[size_t(s)]++;
        for (int s : b.second) len[size_t(s)]++;
        a.second.insert(a.second.end(), b.second.begin(), b.second.end());
        nodes.push_back({a.first + b.first, a.second});
    }
    return len;
}

TEST(CramCodecs, NamesAndIds) {
    EXPECT_STREQ(cram_codec_name(E_NULL), "NULL");
    EXPECT_STREQ(cram_codec_name(E_BYTE_ARRAY_STOP), "BYTE_ARRAY_STOP");
    EXPECT_STREQ(cram_codec_name(E_GAMMA), "GAMMA");
    // Ids on both sides of the known range must give the fallback name rather than index outside
    // the names.
    EXPECT_STREQ(cram_codec_name(10), "(unknown)");
    EXPECT_STREQ(cram_codec_name(-1), "(unknown)");
}

TEST(CramCodecs, HuffmanCanonicalCodesDecode) {
    // Symbols and lengths out of order: the table is sorted by (len, symbol).
    CodecPtr c = init(E_HUFFMAN, itf8s({4, 68, 65, 67, 66, 4, 3, 1, 3, 2}), VALUE_INT);
    ASSERT_TRUE(c);
    // The parameters are a symbol count, the symbols, a length count and the lengths, paired by
    // position: 68 has length 3, 65 length 1, 67 length 3 and 66 length 2. Sorting gives 65, 66,
    // 67, 68, and counting up within each length gives the codes 0, 10, 110 and 111.
    const cram_huffman_code* t = c->huffman.codes;
    const std::vector<std::tuple<int, uint32_t, uint32_t>> want = {{65, 0b0, 1}, {66, 0b10, 2}, {67, 0b110, 3}, {68, 0b111, 3}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t[i].symbol, std::get<0>(want[i]));
        EXPECT_EQ(t[i].code, std::get<1>(want[i]));
        EXPECT_EQ(t[i].len, std::get<2>(want[i]));
    }
    BitWriter w;
    // The pairs are code and length. The stream is 0 10 110 111 0 111, 13 bits in two bytes, and
    // no code starts on a byte boundary except the first.
    for (auto [code, len] : std::vector<std::pair<int, int>>{{0, 1}, {2, 2}, {6, 3}, {7, 3}, {0, 1}, {7, 3}}) w.put(code, len);
    TestSlice s(w.bytes, {}, true);
    int rc = 0;
    EXPECT_EQ(decodeInts(c.get(), s, 6, &rc), (std::vector<int32_t>{65, 66, 67, 68, 65, 68}));
    EXPECT_EQ(rc, 0);
    // For a codec that reads bits from the core block the id is -1, as opposed to the content id
    // an external codec reports.
    EXPECT_EQ(cram_codec_to_id(c.get(), nullptr), -1);

    // The byte variant over the same bits.
    CodecPtr b = init(E_HUFFMAN, itf8s({4, 68, 65, 67, 66, 4, 3, 1, 3, 2}), VALUE_BYTE);
    TestSlice s2(w.bytes, {}, true);
    // One char more than is decoded, zeroed, so that the text stays terminated for the string
    // comparison.
    char out[7] = {};
    int n = 6;
    ASSERT_EQ(b->decode(s2.s, b.get(), s2.core(), out, &n), 0);
    EXPECT_STREQ(out, "ABCDAD");
}

TEST(CramCodecs, HuffmanRandomCodesRoundTrip) {
    // The fixed seed makes a failing tree come out the same on the next run.
    std::mt19937 rng(7);
    for (int n : {2, 3, 5, 17, 60, 200}) {
        SCOPED_TRACE(n);
        const std::vector<int> len = huffmanLengths(rng, n);
        std::vector<int32_t> symbols;
        std::uniform_int_distribution<int32_t> sym(-100000, 100000);
        // Symbols must be distinct, or a value could stand for two codes; a repeated draw is
        // thrown away and drawn again.
        while (int(symbols.size()) < n) {
            const int32_t v = sym(rng);
            if (std::find(symbols.begin(), symbols.end(), v) == symbols.end()) symbols.push_back(v);
        }
        // Canonical codes built here from the lengths.
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) order[size_t(i)] = i;
        // Equal lengths are ordered by symbol value, the same order the decoder's table uses. Any
        // other tie-break would give codes that decode to the wrong symbols.
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return len[a] != len[b] ? len[a] < len[b] : symbols[a] < symbols[b];
        });
        std::vector<uint64_t> code(static_cast<size_t>(n));
        uint64_t next = 0;
        int prevLen = len[order[0]];
        for (int i = 0; i < n; i++) {
            const int k = order[size_t(i)];
            // When the length grows, the next code is extended with zero bits. For lengths 1, 2,
            // 3, 3 the codes run 0, then 1 shifted to 10, then 11 shifted to 110, then 111.
            // prevLen starts at the shortest length, so the first shift is by zero.
            next <<= (len[k] - prevLen);
            code[k] = next++;
            prevLen = len[k];
        }
        Bytes params = itf8s({n});
        // Symbols and lengths are written in their drawn order, not the sorted one, so the decoder
        // has to do the sorting itself. The entries of code are indexed by that same drawn order.
        for (int32_t v : symbols) params = cat({params, itf8s({v})});
        params = cat({params, itf8s({n})});
        for (int l : len) params = cat({params, itf8s({l})});
        CodecPtr c = init(E_HUFFMAN, params, VALUE_INT);
        ASSERT_TRUE(c);
        BitWriter w;
        std::vector<int32_t> want;
        std::uniform_int_distribution<int> pick(0, n - 1);
        for (int i = 0; i < 2000; i++) {
            const int k = pick(rng);
            w.put(code[k], len[k]);
            want.push_back(symbols[k]);
        }
        TestSlice s(w.bytes, {}, true);
        int rc = 0;
        EXPECT_EQ(decodeInts(c.get(), s, 2000, &rc), want);
        EXPECT_EQ(rc, 0);
    }
}

// A lone symbol of length 0 needs no bits, so it can be repeated any number of times, even from an
// empty core block.
TEST(CramCodecs, HuffmanSingleSymbolReadsNothing) {
    CodecPtr c = init(E_HUFFMAN, itf8s({1, -7, 1, 0}), VALUE_INT);
    ASSERT_TRUE(c);
    TestSlice s({}, {}, true);  // no bits at all
    int rc = 0;
    EXPECT_EQ(decodeInts(c.get(), s, 5, &rc), std::vector<int32_t>(5, -7));
    EXPECT_EQ(rc, 0);
    // The read position must not move, or a following codec on the same core block would start at
    // the wrong bit.
    EXPECT_EQ(s.core()->byte, 0u);
    EXPECT_EQ(s.core()->bit_pos, 7);
    // The id -2 tells this case apart from the -1 of a Huffman codec that does read the core
    // block.
    EXPECT_EQ(cram_codec_to_id(c.get(), nullptr), -2);
    CodecPtr b = init(E_HUFFMAN, itf8s({1, 'Q', 1, 0}), VALUE_BYTE);
    char out[4] = {};
    int n = 3;
    ASSERT_EQ(b->decode(s.s, b.get(), s.core(), out, &n), 0);
    EXPECT_STREQ(out, "QQQ");
}

TEST(CramCodecs, HuffmanBadStreamsFail) {
    // Three codes of length 2 leave "11" unused.
    CodecPtr c = init(E_HUFFMAN, itf8s({3, 1, 2, 3, 3, 2, 2, 2}), VALUE_INT);
    ASSERT_TRUE(c);
    // The codes are 00 for 1, 01 for 2 and 10 for 3. The stream starts with 01, which decodes to
    // 2, and then 11, which matches nothing. The call fails as a whole, but the first value has
    // already been written.
    TestSlice s({0b01110000}, {}, true);
    int rc = 0;
    const auto got = decodeInts(c.get(), s, 2, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(got[0], 2);
    // No codes: accepted, but nothing decodes.
    CodecPtr none = init(E_HUFFMAN, itf8s({0, 0}), VALUE_INT);
    ASSERT_TRUE(none);
    TestSlice s2({0xff}, {}, true);
    decodeInts(none.get(), s2, 1, &rc);
    EXPECT_EQ(rc, -1);
}

// BETA reads a fixed number of bits and subtracts the offset. With offset 5 and 3 bits, the stored
// 7, 0 and 2 become 2, -5 and -3.
TEST(CramCodecs, BetaWithOffset) {
    BitWriter w;
    w.put(7, 3);
    w.put(0, 3);
    w.put(2, 3);
    CodecPtr c = init(E_BETA, itf8s({5, 3}), VALUE_INT);
    ASSERT_TRUE(c);
    TestSlice s(w.bytes, {}, true);
    int rc = 0;
    EXPECT_EQ(decodeInts(c.get(), s, 3, &rc), (std::vector<int32_t>{2, -5, -3}));
    EXPECT_EQ(rc, 0);
    // Seven bits left: two more values, then the block ends.
    decodeInts(c.get(), s, 3, &rc);
    EXPECT_EQ(rc, -1);
    // The first call used 9 of the 16 bits. Two more values bring that to 15, so the position is
    // the last bit of byte 1, and the failed third read has not moved past it.
    EXPECT_EQ(s.core()->byte, 1u);
    EXPECT_EQ(s.core()->bit_pos, 0);

    // nbits 0: every value is -offset and nothing is read.
    CodecPtr zero = init(E_BETA, itf8s({-12, 0}), VALUE_INT);
    TestSlice empty({}, {}, true);
    // Works on an empty block: the offset is -12, so each value is 0 - (-12) = 12.
    EXPECT_EQ(decodeInts(zero.get(), empty, 4, &rc), std::vector<int32_t>(4, 12));
    EXPECT_EQ(rc, 0);

    // 32 bits, and the byte variant's low 8 bits.
    CodecPtr wide = init(E_BETA, itf8s({0, 32}), VALUE_INT);
    TestSlice full({0xff, 0xff, 0xff, 0xfe}, {}, true);
    // All 32 bits are kept, and 0xfffffffe read as a signed value is -2.
    EXPECT_EQ(decodeInts(wide.get(), full, 1, &rc), std::vector<int32_t>{-2});
    EXPECT_EQ(rc, 0);
    CodecPtr bytes = init(E_BETA, itf8s({-1, 9}), VALUE_BYTE);
    BitWriter w2;
    // 0x141 less the offset -1 is 0x142, and the byte kind keeps 0x42. The offset is applied to
    // the full 9 bits before the cut.
    w2.put(0x141, 9);
    TestSlice s3(w2.bytes, {}, true);
    unsigned char out = 0;
    int n = 1;
    ASSERT_EQ(bytes->decode(s3.s, bytes.get(), s3.core(), &out, &n), 0);
    EXPECT_EQ(out, 0x42);
}

// SUBEXP and GAMMA bits of a value, written the way the decoders read them.
void putSubexp(BitWriter& w, uint32_t v, int k) {
    // Small values take a 0 bit and then k plain bits. With k = 2, the value 3 is written as 0 11.
    if (v < (1u << k)) {
        w.put(0, 1);
        w.put(v, k);
        return;
    }
    // Finds the top set bit. The loop ends because v is at least 1 here: zero was handled by the
    // branch above.
    int b = 31;
    while (!((v >> b) & 1)) b--;
    // The number of ones tells the decoder how many bits follow. With k = 2, the value 9 (binary
    // 1001) has b = 3, so it becomes two ones, a zero and 001.
    for (int i = 0; i < b - k + 1; i++) w.put(1, 1);
    w.put(0, 1);
    // The top bit of v is not stored, as put keeps only the low b bits and the count of ones
    // already implies it.
    w.put(v, b);
}

void putGamma(BitWriter& w, uint32_t v) {
    // v must not be 0: there would be no set bit to find, and the search would run below bit 0.
    int z = 31;
    while (!((v >> z) & 1)) z--;
    // As many zeros as there are bits below the top one, then a 1 for the top bit itself, then the
    // rest. The value 5 (binary 101) is written as 00 1 01.
    w.put(0, z);
    w.put(1, 1);
    w.put(v, z);
}

TEST(CramCodecs, SubexpAndGamma) {
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v < 70; v++) values.push_back(v);
    // Large values on both sides of the 16-bit step and near the top of the unsigned range, where
    // the bit counts reach 31.
    for (uint32_t v : {1000u, 65535u, 65536u, 0x7fffffffu, 0xfffffffeu}) values.push_back(v);
    for (int k : {0, 2}) {
        SCOPED_TRACE(k);
        BitWriter w;
        std::vector<int32_t> want;
        for (uint32_t v : values) {
            putSubexp(w, v, k);
            // The offset is subtracted in unsigned arithmetic, which wraps: 0 becomes -3 and
            // 0xfffffffe becomes -5.
            want.push_back(int32_t(v - 3u));
        }
        CodecPtr c = init(E_SUBEXP, itf8s({3, k}), VALUE_INT);
        ASSERT_TRUE(c);
        TestSlice s(w.bytes, {}, true);
        int rc = 0;
        EXPECT_EQ(decodeInts(c.get(), s, int(values.size()), &rc), want);
        EXPECT_EQ(rc, 0);
    }
    BitWriter w;
    std::vector<int32_t> want;
    for (uint32_t v : values) {
        // GAMMA has no code for 0, so it is left out of both the stream and the expected values.
        if (v == 0) continue;
        putGamma(w, v);
        // The offset is -1, so decoding adds one: 0xfffffffe becomes 0xffffffff, which is -1 as a
        // signed value.
        want.push_back(int32_t(v + 1u));
    }
    CodecPtr g = init(E_GAMMA, itf8s({-1}), VALUE_INT);
    ASSERT_TRUE(g);
    TestSlice s(w.bytes, {}, true);
    int rc = 0;
    EXPECT_EQ(decodeInts(g.get(), s, int(want.size()), &rc), want);
    EXPECT_EQ(rc, 0);

    // A byte kind gets the low 8 bits, one byte per value.
    CodecPtr gb = init(E_GAMMA, itf8s({0}), VALUE_BYTE);
    BitWriter w2;
    putGamma(w2, 0x141);
    putGamma(w2, 5);
    TestSlice s2(w2.bytes, {}, true);
    // The third byte is a guard. It would be overwritten if the byte kind stored a whole int per
    // value.
    unsigned char out[3] = {0, 0, 0xee};
    int n = 2;
    ASSERT_EQ(gb->decode(s2.s, gb.get(), s2.core(), out, &n), 0);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(out[2], 0xee);
}

TEST(CramCodecs, BitReadsStopAtTheBlockEndAndLongShiftsFail) {
    struct Case {
        const char* name;
        int32_t id;
        Bytes params;
        Bytes core;
    };
    BitWriter ones33;  // SUBEXP k=0 with 33 leading ones: a shift of 32
    for (int i = 0; i < 33; i++) ones33.put(1, 1);
    ones33.put(0, 1);
    // These 32 bits are really present, so the failure must come from the shift being too long and
    // not from the block running out. The GAMMA stream below is padded for the same reason.
    ones33.put(0, 32);
    BitWriter zeros32;  // GAMMA with 32 leading zeros
    zeros32.put(0, 32);
    zeros32.put(1, 1);
    zeros32.put(0, 32);
    // The other cases run out at different points: in a plain field (12 bits wanted, 8 there), in
    // the leading run of ones or zeros, and in the bits after it. For the last kind, 0x01 is seven
    // zeros and a 1, so seven more bits are wanted and none are left.
    const std::vector<Case> cases = {
        {"beta past the end", E_BETA, itf8s({0, 12}), {0xab}},
        {"subexp run of ones to the end", E_SUBEXP, itf8s({0, 1}), {0xff, 0xff}},
        {"subexp bits past the end", E_SUBEXP, itf8s({0, 8}), {0x00}},
        {"subexp shift of 32", E_SUBEXP, itf8s({0, 0}), ones33.bytes},
        {"gamma run of zeros to the end", E_GAMMA, itf8s({0}), {0x00, 0x00}},
        {"gamma bits past the end", E_GAMMA, itf8s({0}), {0x01}},
        {"gamma shift of 32", E_GAMMA, itf8s({0}), zeros32.bytes},
        {"huffman past the end", E_HUFFMAN, itf8s({2, 1, 2, 2, 1, 1}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecPtr codec = init(c.id, c.params, VALUE_INT);
        ASSERT_TRUE(codec);
        TestSlice s(c.core, {}, true);
        int rc = 0;
        decodeInts(codec.get(), s, 1, &rc);
        EXPECT_EQ(rc, -1);
        // A failed read may use up the block, but the position must not go beyond its end.
        EXPECT_LE(s.core()->byte, c.core.size());
    }
}

TEST(CramCodecs, ExternalIntsBytesAndBlocks) {
    // Covers short and long ITF-8 forms, with 127 and 128 on either side of the step from one byte
    // to two, and both ends of the signed range.
    const Bytes ints = itf8s({0, 127, 128, 16384, -1, 0x7fffffff, INT32_MIN});
    // The same reads must give the same values whether the block is found through the table or by
    // searching the slice.
    for (bool table : {true, false}) {
        SCOPED_TRACE(table);
        TestSlice s({}, {{7, ints}, {1023, {'a', 'b', 'c', 'd', 'e'}}}, table);
        CodecPtr c = init(E_EXTERNAL, itf8s({7}), VALUE_INT);
        ASSERT_TRUE(c);
        EXPECT_EQ(cram_codec_to_id(c.get(), nullptr), 7);
        int rc = 0;
        EXPECT_EQ(decodeInts(c.get(), s, 7, &rc), (std::vector<int32_t>{0, 127, 128, 16384, -1, 0x7fffffff, INT32_MIN}));
        EXPECT_EQ(rc, 0);
        // The seven values have used up the block, so one more fails.
        decodeInts(c.get(), s, 1, &rc);
        EXPECT_EQ(rc, -1);

        CodecPtr chars = init(E_EXTERNAL, itf8s({1023}), VALUE_BYTE_ARRAY);
        char out[4] = {};
        int n = 3;
        ASSERT_EQ(chars->decode(s.s, chars.get(), s.core(), out, &n), 0);
        EXPECT_STREQ(out, "abc");
        n = 3;  // only two left
        // A read that cannot be met in full takes nothing: the block codec below still finds "de"
        // at the cursor.
        EXPECT_EQ(chars->decode(s.s, chars.get(), s.core(), out, &n), -1);
        CodecPtr blk = init(E_EXTERNAL, itf8s({1023}), VALUE_BYTE_ARRAY_BLOCK);
        CodecsBlockPtr dest(cram_new_block(EXTERNAL, 0));
        n = 2;
        ASSERT_EQ(blk->decode(s.s, blk.get(), s.core(), dest.get(), &n), 0);
        // For an output block, byte is the write position and so the number of bytes written so
        // far.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dest->data), dest->byte), "de");

        // No block of that id: 0 values is fine only where the table says so.
        CodecPtr missing = init(E_EXTERNAL, itf8s({9}), VALUE_INT);
        int zero = 0;
        // The output pointer can be null here as no value is to be stored.
        EXPECT_EQ(missing->decode(s.s, missing.get(), s.core(), nullptr, &zero), table ? 0 : -1);
        int one = 1;
        int32_t v;
        EXPECT_EQ(missing->decode(s.s, missing.get(), s.core(), &v, &one), -1);
    }
    // An ITF-8 value cut by the block end.
    TestSlice cut({}, {{3, {0xe0, 0x01}}}, true);
    CodecPtr c = init(E_EXTERNAL, itf8s({3}), VALUE_INT);
    int rc = 0;
    decodeInts(c.get(), cut, 1, &rc);
    EXPECT_EQ(rc, -1);
    // The lead byte 0xe0 announces a four-byte value, but the block holds two bytes. The cursor
    // stays at the start of the value that could not be read.
    EXPECT_EQ(cut.external(3)->cursor, 0);
}

TEST(CramCodecs, ByteArrayStop) {
    TestSlice s({}, {{5, {'a', 'b', '\t', '\t', 'x', 'y', 'z'}}}, true);
    // The parameters are the stop byte followed by the content id.
    CodecPtr c = init(E_BYTE_ARRAY_STOP, cat({{'\t'}, itf8s({5})}), VALUE_BYTE_ARRAY);
    ASSERT_TRUE(c);
    EXPECT_EQ(cram_codec_to_id(c.get(), nullptr), 5);
    char out[8] = {};
    // On the way in n is the room in the buffer, and on the way out the length of the value, so it
    // has to be set again before each call.
    int n = 8;
    ASSERT_EQ(c->decode(s.s, c.get(), s.core(), out, &n), 0);
    EXPECT_EQ(std::string(out, size_t(n)), "ab");
    n = 8;
    ASSERT_EQ(c->decode(s.s, c.get(), s.core(), out, &n), 0);
    // The stop byte is consumed with the value but not copied. The second tab therefore follows
    // straight after the first value and ends an empty one.
    EXPECT_EQ(n, 0);
    // "xyz" has no stop byte.
    n = 8;
    EXPECT_EQ(c->decode(s.s, c.get(), s.core(), out, &n), -1);

    // The block variant takes the rest of the block, and the next read fails.
    s.external(5)->cursor = 0;
    CodecPtr b = init(E_BYTE_ARRAY_STOP, cat({{'\t'}, itf8s({5})}), VALUE_BYTE_ARRAY_BLOCK);
    CodecsBlockPtr dest(cram_new_block(EXTERNAL, 0));
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
        // Values are appended to one output block, so each starts where the block ended before the
        // call and n gives its length. Here n is only an output: it goes in as 0.
        const size_t before = dest->byte;
        n = 0;
        ASSERT_EQ(b->decode(s.s, b.get(), s.core(), dest.get(), &n), 0);
        got.emplace_back(reinterpret_cast<char*>(dest->data) + before, size_t(n));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "", "xyz"}));
    EXPECT_EQ(b->decode(s.s, b.get(), s.core(), dest.get(), &n), -1);

    // A value longer than the caller's buffer is refused.
    TestSlice s2({}, {{5, {'l', 'o', 'n', 'g', 0}}}, true);
    CodecPtr z = init(E_BYTE_ARRAY_STOP, cat({{0}, itf8s({5})}), VALUE_BYTE_ARRAY);
    n = 3;
    EXPECT_EQ(z->decode(s2.s, z.get(), s2.core(), out, &n), -1);
    // Four bytes are enough for "long", since the stop byte needs no room in the buffer.
    n = 4;
    EXPECT_EQ(z->decode(s2.s, z.get(), s2.core(), out, &n), 0);

    // 1.x stores the content id as 4 little-endian bytes.
    CodecPtr v1 = init(E_BYTE_ARRAY_STOP, {'\t', 5, 0, 0, 0}, VALUE_BYTE_ARRAY, 0x100);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->byte_array_stop.content_id, 5);
}

TEST(CramCodecs, ByteArrayLenOverTwoCodecs) {
    // Lengths by BETA from the core block, bytes from external block 12.
    const Bytes beta = itf8s({0, 4});
    const Bytes ext = itf8s({12});
    // Each inner codec is written as its id, the size of its parameters and the parameters
    // themselves, first the one for lengths and then the one for bytes.
    const Bytes params = cat({itf8s({E_BETA, int32_t(beta.size())}), beta, itf8s({E_EXTERNAL, int32_t(ext.size())}), ext});
    BitWriter w;
    // The lengths 3, 0 and 2 split the five external bytes into "abc", an empty value and "de".
    w.put(3, 4);
    w.put(0, 4);
    w.put(2, 4);
    TestSlice s(w.bytes, {{12, {'a', 'b', 'c', 'd', 'e'}}}, false);
    CodecPtr c = init(E_BYTE_ARRAY_LEN, params, VALUE_BYTE_ARRAY);
    ASSERT_TRUE(c);
    int second = 0;
    // A two-part codec reports two ids: the return value is for the lengths, here -1 for the core
    // block, and second is for the bytes.
    EXPECT_EQ(cram_codec_to_id(c.get(), &second), -1);
    EXPECT_EQ(second, 12);
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
        char out[8];
        int n = 8;
        ASSERT_EQ(c->decode(s.s, c.get(), s.core(), out, &n), 0);
        got.emplace_back(out, size_t(n));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "de"}));

    // Lengths and bytes from external blocks into an output block.
    const Bytes lenExt = itf8s({20});
    const Bytes valExt = itf8s({21});
    // The sizes can be written as 1 because the ids 20 and 21 each fit in a single ITF-8 byte.
    const Bytes p2 = cat({itf8s({E_EXTERNAL, 1}), lenExt, itf8s({E_EXTERNAL, 1}), valExt});
    TestSlice s2({}, {{20, itf8s({2, 200})}, {21, {'x', 'y'}}}, true);
    CodecPtr b = init(E_BYTE_ARRAY_LEN, p2, VALUE_BYTE_ARRAY_BLOCK);
    ASSERT_TRUE(b);
    CodecsBlockPtr dest(cram_new_block(EXTERNAL, 0));
    int n = 0;
    ASSERT_EQ(b->decode(s2.s, b.get(), s2.core(), dest.get(), &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest->data), dest->byte), "xy");
    // Length 200 with nothing left.
    EXPECT_EQ(b->decode(s2.s, b.get(), s2.core(), dest.get(), &n), -1);

    // A length beyond the caller's buffer is refused before anything is copied.
    TestSlice s3(w.bytes, {{12, {'a', 'b', 'c', 'd', 'e'}}}, true);
    char small[2];
    n = 2;
    // The first length is 3 and the buffer holds 2. The codec is used again on a new slice, which
    // works because the read positions are kept in the blocks and not in the codec.
    EXPECT_EQ(c->decode(s3.s, c.get(), s3.core(), small, &n), -1);
    EXPECT_EQ(s3.external(12)->cursor, 0);
}

TEST(CramCodecs, MalformedParametersAreRefused) {
    const Bytes beta = itf8s({0, 4});
    // Wraps a BYTE_ARRAY_LEN parameter block as the length codec of another one, with external
    // block 1 for the bytes. The result is again a full parameter block, so it can be wrapped
    // further.
    auto bal = [](const Bytes& inner) { return cat({itf8s({E_BYTE_ARRAY_LEN, int32_t(inner.size())}), inner, itf8s({E_EXTERNAL, 1, 1})}); };
    Bytes nested = cat({itf8s({E_EXTERNAL, 1, 1}), itf8s({E_EXTERNAL, 1, 1})});
    // Six wraps plus the codec passed to init make seven levels, which must be refused, whereas
    // the three levels at the end of the test must build.
    for (int i = 0; i < 6; i++) nested = bal(nested);
    Bytes manyLens = itf8s({40});
    for (int i = 0; i < 40; i++) manyLens = cat({manyLens, itf8s({i})});
    manyLens = cat({manyLens, itf8s({40})});
    // Forty symbols, with length 6 for all but the last, which has 32.
    for (int i = 0; i < 40; i++) manyLens = cat({manyLens, itf8s({i == 39 ? 32 : 6})});

    struct Case {
        const char* name;
        int32_t id;
        Bytes params;
        cram_value_kind kind;
        int version;
        // The exact text expected on stderr. An empty string means the codec is refused without a
        // message, as for the bit codecs that are asked to write into a block.
        const char* message;
    };
    // Most cases spoil one thing: a field out of range, a byte missing or a byte left over. When
    // an inner codec is at fault, only its own message is expected, with none added by the outer
    // BYTE_ARRAY_LEN. The billion-symbol case claims 2^30 symbols with three bytes behind the
    // count.
    const std::vector<Case> cases = {
        {"external without id", E_EXTERNAL, {}, VALUE_INT, 0x300, "Malformed external header stream\n"},
        {"external with a byte over", E_EXTERNAL, itf8s({1, 2}), VALUE_INT, 0x300, "Malformed external header stream\n"},
        {"beta nbits 33", E_BETA, itf8s({0, 33}), VALUE_INT, 0x300, "Malformed beta header stream\n"},
        {"beta nbits -1", E_BETA, itf8s({0, -1}), VALUE_INT, 0x300, "Malformed beta header stream\n"},
        {"beta a byte short", E_BETA, itf8s({0}), VALUE_INT, 0x300, "Malformed beta header stream\n"},
        {"subexp k 32", E_SUBEXP, itf8s({0, 32}), VALUE_INT, 0x300, "Malformed subexp header stream\n"},
        {"subexp k -1", E_SUBEXP, itf8s({0, -1}), VALUE_INT, 0x300, "Malformed subexp header stream\n"},
        {"gamma with a byte over", E_GAMMA, itf8s({0, 0}), VALUE_INT, 0x300, "Malformed gamma header stream\n"},
        {"huffman lengths 1 and 2", E_HUFFMAN, itf8s({2, 1, 2, 2, 1, 2}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman a byte over", E_HUFFMAN, itf8s({2, 1, 2, 2, 1, 1, 0}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman lengths count differs", E_HUFFMAN, itf8s({2, 1, 2, 1, 1}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman symbols cut short", E_HUFFMAN, itf8s({3, 1, 2}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman length 32", E_HUFFMAN, manyLens, VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman negative length", E_HUFFMAN, itf8s({2, 1, 2, 2, -1, 1}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"huffman billion codes", E_HUFFMAN, itf8s({1 << 30, 1, 1, 0}), VALUE_INT, 0x300, "Malformed huffman header stream\n"},
        {"byte_array_stop 1.x four bytes", E_BYTE_ARRAY_STOP, {'\t', 5, 0, 0}, VALUE_BYTE_ARRAY, 0x100, "Malformed byte_array_stop header stream\n"},
        {"byte_array_stop 3.0 a byte over", E_BYTE_ARRAY_STOP, cat({{'\t'}, itf8s({5, 0})}), VALUE_BYTE_ARRAY, 0x300, "Malformed byte_array_stop header stream\n"},
        {"byte_array_stop empty", E_BYTE_ARRAY_STOP, {}, VALUE_BYTE_ARRAY, 0x300, "Malformed byte_array_stop header stream\n"},
        {"byte_array_len size past the end", E_BYTE_ARRAY_LEN, cat({itf8s({E_BETA, 9}), beta}), VALUE_BYTE_ARRAY, 0x300, "Malformed byte_array_len header stream\n"},
        {"byte_array_len bad inner codec", E_BYTE_ARRAY_LEN, cat({itf8s({E_BETA, 2, 0, 40}), itf8s({E_EXTERNAL, 1, 1})}), VALUE_BYTE_ARRAY, 0x300, "Malformed beta header stream\n"},
        {"byte_array_len nested without end", E_BYTE_ARRAY_LEN, nested, VALUE_BYTE_ARRAY, 0x300, "Malformed byte_array_len header stream\n"},
        {"NULL", E_NULL, {}, VALUE_INT, 0x300, "Unimplemented codec of type NULL\n"},
        {"GOLOMB", E_GOLOMB, itf8s({0, 1}), VALUE_INT, 0x300, "Unimplemented codec of type GOLOMB\n"},
        {"GOLOMB_RICE", E_GOLOMB_RICE, itf8s({0, 1}), VALUE_INT, 0x300, "Unimplemented codec of type GOLOMB_RICE\n"},
        {"id 12", 12, {}, VALUE_INT, 0x300, "Unimplemented codec of type (unknown)\n"},
        {"huffman into a block", E_HUFFMAN, itf8s({1, 1, 1, 0}), VALUE_BYTE_ARRAY_BLOCK, 0x300, ""},
        {"beta into a block", E_BETA, itf8s({0, 4}), VALUE_BYTE_ARRAY_BLOCK, 0x300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture covers only the init call and is ended before the checks, so that their own
        // output is not swallowed.
        testing::internal::CaptureStderr();
        CodecPtr codec = init(c.id, c.params, c.kind, c.version);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(codec);
        EXPECT_EQ(err, c.message);
    }
    // Three levels of nesting still build.
    Bytes three = cat({itf8s({E_EXTERNAL, 1, 1}), itf8s({E_EXTERNAL, 1, 1})});
    // Two wraps plus the codec passed to init make three levels.
    for (int i = 0; i < 2; i++) three = bal(three);
    EXPECT_TRUE(init(E_BYTE_ARRAY_LEN, three, VALUE_BYTE_ARRAY));
}

}  // namespace
}  // namespace plx
