// Tests of the CRAM codec encoders: values encoded, the codec's stored
// description turned back into a decoder by cram_decoder_init, and the
// values decoded again; plus the exact descriptions and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_stats.h"

namespace plx {
namespace {

using EncodersBytes = std::vector<unsigned char>;

// A codec is released through its own free pointer, because what it owns depends on its kind.
struct EncodersCodecDeleter {
    void operator()(cram_codec* c) const {
        if (c) c->free(c);
    }
};
using EncodersCodecPtr = std::unique_ptr<cram_codec, EncodersCodecDeleter>;
struct EncodersBlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using EncodersBlockPtr = std::unique_ptr<cram_block, EncodersBlockDeleter>;
struct StatsDeleter {
    void operator()(cram_stats* st) const { cram_stats_free(st); }
};
using StatsPtr = std::unique_ptr<cram_stats, StatsDeleter>;

// Counts every occurrence. An empty list gives statistics without samples, used below for the
// refusals and as a start for adding bytes one at a time.
StatsPtr stats_of(const std::vector<int32_t>& values) {
    StatsPtr st(cram_stats_create());
    for (int32_t v : values) cram_stats_add(st.get(), v);
    return st;
}

// Goes by the write position, so the bits of an unfinished last byte are left out.
EncodersBytes block_bytes(const cram_block* b) {
    return EncodersBytes(b->data, b->data + b->byte);
}

// The codec's description without prefix.
EncodersBytes stored(cram_codec* c, int version) {
    EncodersBlockPtr b(cram_new_block(CORE, 0));
    // Without a prefix the description starts at the encoding id. The block is new, so the
    // returned count must equal its write position.
    const int n = cram_codec_store(c, b.get(), nullptr, version);
    EXPECT_EQ(n, int(b->byte));
    return block_bytes(b.get());
}

// A decoder built from an encoder's description, as a reader gets it.
EncodersCodecPtr decoder_for(cram_codec* enc, cram_value_kind kind, int version) {
    // These bytes are gone when the function returns, so the decoder must not keep a pointer into
    // them.
    const EncodersBytes d = stored(enc, version);
    cram_byte_reader r{d.data(), d.data() + d.size()};
    // cram_decoder_init takes the encoding id and the parameter length apart from the parameters,
    // so both are read off first and r.p is left at the first parameter byte.
    const int32_t id = r.itf8();
    const int32_t len = r.itf8();
    EXPECT_TRUE(r.ok);
    // The stated length must cover the rest exactly, with nothing left over behind the parameters.
    EXPECT_EQ(len, r.remaining());
    return EncodersCodecPtr(cram_decoder_init(id, r.p, len, kind, version));
}

// A slice whose core block and external blocks hold what the encoders wrote.
struct DecodeSlice {
    cram_slice* s;
    // The first block must be the core block. The others become external blocks and keep their
    // content ids. The data is copied, so the caller still owns the blocks passed in.
    explicit DecodeSlice(const std::vector<cram_block*>& blocks) {
        s = cram_new_slice(MAPPED_SLICE, 0);
        s->hdr->num_blocks = int32_t(blocks.size());
        // The array and the blocks in it are handed to cram_free_slice with the slice, hence
        // calloc and not new.
        s->block = static_cast<cram_block**>(calloc(blocks.size(), sizeof(cram_block*)));
        for (size_t i = 0; i < blocks.size(); i++) {
            // bit_pos counts down from 7, so 7 means that the current byte is still unused. A
            // block with byte 4 and bit_pos 2 has 5 bytes of data.
            const cram_block* w = blocks[i];
            // What the container writer does: bits in a partial last byte count.
            const size_t n = w->byte + (w->bit_pos != 7 ? 1 : 0);
            cram_block* b = cram_new_block(i == 0 ? CORE : EXTERNAL, w->content_id);
            if (n > 0) cram_block_append(b, w->data, n);
            b->uncomp_size = int32_t(n);
            // Back to the start: appending leaves the position behind the data, and the decoder
            // reads from there onwards.
            b->byte = 0;
            b->bit_pos = 7;
            s->block[i] = b;
        }
    }
    ~DecodeSlice() { cram_free_slice(s); }
    // A copy would free the same slice a second time.
    DecodeSlice(const DecodeSlice&) = delete;
    DecodeSlice& operator=(const DecodeSlice&) = delete;
    cram_block* core() const { return s->block[0]; }
};

// Encodes the values one call each (as the record encoder does), decodes them
// through the stored description, and compares.
void round_trip_ints(cram_codec* enc, const std::vector<int32_t>& values, int version = 0x300) {
    ASSERT_NE(enc, nullptr);
    EncodersBlockPtr core(cram_new_block(CORE, 0));
    EncodersBlockPtr ext(cram_new_block(EXTERNAL, 0));
    // The decoder finds an external block by its content id, so the ids must agree. For a codec
    // that writes to the core block this one stays empty.
    ext->content_id = enc->codec == E_EXTERNAL ? enc->external.content_id : 1;
    // An external codec writes whole bytes to its own block, while the others tested through this
    // function write bits to the core block.
    enc->out = enc->codec == E_EXTERNAL ? ext.get() : core.get();
    for (int32_t v : values) ASSERT_EQ(enc->encode(nullptr, enc, &v, 1), 0) << v;
    EncodersCodecPtr dec = decoder_for(enc, VALUE_INT, version);
    ASSERT_NE(dec, nullptr);
    DecodeSlice slice({core.get(), ext.get()});
    // One element more than is asked for. Its marker value must survive, or decode has written
    // past the end.
    std::vector<int32_t> got(values.size() + 1, -777);
    int n = int(values.size());
    ASSERT_EQ(dec->decode(slice.s, dec.get(), slice.core(), got.data(), &n), 0);
    EXPECT_EQ(got.back(), -777);
    got.pop_back();
    EXPECT_EQ(got, values);
}

// Byte kinds: the whole run in one call.
void round_trip_bytes(cram_codec* enc, const std::string& text) {
    ASSERT_NE(enc, nullptr);
    EncodersBlockPtr core(cram_new_block(CORE, 0));
    EncodersBlockPtr ext(cram_new_block(EXTERNAL, enc->codec == E_EXTERNAL ? enc->external.content_id : 1));
    enc->out = enc->codec == E_EXTERNAL ? ext.get() : core.get();
    ASSERT_EQ(enc->encode(nullptr, enc, const_cast<char*>(text.data()), int(text.size())), 0);
    EncodersCodecPtr dec = decoder_for(enc, VALUE_BYTE, 0x300);
    ASSERT_NE(dec, nullptr);
    // As with the integers, the codec gets a copy of both blocks and uses the one its description
    // names.
    DecodeSlice slice({core.get(), ext.get()});
    std::string got(text.size(), '\0');
    int n = int(text.size());
    ASSERT_EQ(dec->decode(slice.s, dec.get(), slice.core(), got.data(), &n), 0);
    EXPECT_EQ(got, text);
}

// ITF-8 takes one to five bytes for a 32-bit value, so the buffer is large enough for any v.
EncodersBytes encodersItf8(int32_t v) {
    unsigned char b[5];
    return EncodersBytes(b, b + cram_itf8_encode(b, v));
}

EncodersBytes encodersCat(std::initializer_list<EncodersBytes> parts) {
    EncodersBytes out;
    for (const EncodersBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The result is not a real address: its value is the content id, which may be negative.
void* encoderIdParam(int32_t id) {
    return reinterpret_cast<void*>(intptr_t(id));
}

TEST(CramEncoders, ExternalRoundTripsAndNegativesTakeFiveBytes) {
    // The values lie on both sides of every step in ITF-8 length: 127 and 128, 0x3fff and 0x4000,
    // 0x1fffff and 0x200000, 0x0fffffff and 0x10000000.
    const std::vector<int32_t> values{0, 1, 127, 128, 0x3fff, 0x4000, 0x1fffff, 0x200000, 0x0fffffff,
                                      0x10000000, INT32_MAX, -1, -130, INT32_MIN};
    EncodersCodecPtr c(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, encoderIdParam(17), 0x300));
    round_trip_ints(c.get(), values);
    // Encoding 1, one parameter byte, content id 17.
    EXPECT_EQ(stored(c.get(), 0x300), (EncodersBytes{1, 1, 17}));

    EncodersBlockPtr b(cram_new_block(EXTERNAL, 17));
    c->out = b.get();
    int32_t minus_one = -1;
    ASSERT_EQ(c->encode(nullptr, c.get(), &minus_one, 1), 0);
    // ITF-8 works on the 32 bits as an unsigned number. In -1 all of them are set, so it needs the
    // longest form.
    EXPECT_EQ(b->byte, 5u);

    // A negative content id is a 5-byte ITF-8 in the description too.
    EncodersCodecPtr neg(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, encoderIdParam(-3), 0x300));
    EXPECT_EQ(stored(neg.get(), 0x300), encodersCat({{1, 5}, encodersItf8(-3)}));

    EncodersCodecPtr bytes(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, encoderIdParam(300), 0x300));
    // The length 8 keeps the NUL inside the text. Together with the bytes above 127 it checks that
    // byte values pass through unchanged.
    round_trip_bytes(bytes.get(), std::string("ACGT\0\xff\x80N", 8));
}

TEST(CramEncoders, HuffmanRoundTripsOverBothStatisticsStores) {
    // Small, large and negative symbols with skewed counts; over 1024 values
    // so the bit writer grows its block more than once.
    std::mt19937 rng(7);
    // Small values are counted in an array and the rest in a second store, so the list has both
    // kinds, with 1023 and 1024 side by side.
    const int32_t symbols[] = {0, 1, 2, 3, 60, 127, 128, 1023, 1024, 99999, -1, -2, INT32_MIN, INT32_MAX};
    std::discrete_distribution<int> pick({400, 200, 100, 50, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3});
    std::vector<int32_t> values;
    for (int i = 0; i < 6000; i++) values.push_back(symbols[pick(rng)]);
    // Built from the very values that are encoded, because a symbol missing from the statistics
    // has no code.
    StatsPtr st = stats_of(values);
    EncodersCodecPtr c(cram_encoder_init(E_HUFFMAN, st.get(), VALUE_INT, nullptr, 0x300));
    round_trip_ints(c.get(), values);

    // Byte kind, bytes above 127 found without val2code.
    std::string text;
    // The literal has ten characters before its NUL, so the index never reaches the NUL. The
    // repeats make the counts uneven: T is drawn three times in ten, A twice and the others once.
    for (int i = 0; i < 3000; i++) text.push_back(char("AACGTTTN\x90\xff"[rng() % 10]));
    StatsPtr bst = stats_of({});
    // Taken as unsigned, so that 0xff is counted as 255 and not as -1.
    for (unsigned char ch : text) cram_stats_add(bst.get(), ch);
    EncodersCodecPtr bc(cram_encoder_init(E_HUFFMAN, bst.get(), VALUE_BYTE, nullptr, 0x300));
    round_trip_bytes(bc.get(), text);
}

TEST(CramEncoders, HuffmanSmallCodes) {
    // A single symbol: code length 0, nothing written, description
    // 1 symbol (5), 1 length (0).
    StatsPtr one = stats_of({5, 5, 5});
    EncodersCodecPtr c(cram_encoder_init(E_HUFFMAN, one.get(), VALUE_INT, nullptr, 0x300));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(stored(c.get(), 0x300), (EncodersBytes{3, 4, 1, 5, 1, 0}));
    round_trip_ints(c.get(), {5, 5, 5});
    EncodersBlockPtr b(cram_new_block(CORE, 0));
    c->out = b.get();
    int32_t five[3] = {5, 5, 5};
    EXPECT_EQ(c->encode(nullptr, c.get(), five, 3), 0);
    EXPECT_EQ(b->byte, 0u);
    EXPECT_EQ(b->bit_pos, 7);

    // Equal counts: both length 1, the smaller symbol code 0.
    StatsPtr two = stats_of({9, 4, 9, 4});
    EncodersCodecPtr t(cram_encoder_init(E_HUFFMAN, two.get(), VALUE_INT, nullptr, 0x300));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->e_huffman.nvals, 2);
    EXPECT_EQ(t->e_huffman.codes[0].symbol, 4);
    EXPECT_EQ(t->e_huffman.codes[0].code, 0u);
    EXPECT_EQ(t->e_huffman.codes[1].symbol, 9);
    EXPECT_EQ(t->e_huffman.codes[1].code, 1u);
    // Encoding 3 with six parameter bytes: two symbols, 4 and 9, then two code lengths of 1. The
    // codes are not stored, since a reader can rebuild them from the lengths and the order of the
    // symbols.
    EXPECT_EQ(stored(t.get(), 0x300), (EncodersBytes{3, 6, 2, 4, 9, 2, 1, 1}));
    EncodersBlockPtr tb(cram_new_block(CORE, 0));
    t->out = tb.get();
    // With 4 coded as 0 and 9 as 1 this gives the bits 1, 0, 1, 1, filled in from the top of the
    // byte.
    int32_t seq[4] = {9, 4, 9, 9};
    ASSERT_EQ(t->encode(nullptr, t.get(), seq, 4), 0);
    EXPECT_EQ(tb->data[0], 0xb0);  // 1011 then padding

    // A symbol the statistics never held has no code.
    int32_t absent = 5;
    EXPECT_EQ(t->encode(nullptr, t.get(), &absent, 1), -1);
    // 5 is small enough to be looked up in a table, 5000 is not. Both ways of finding a code have
    // to refuse an unknown symbol.
    absent = 5000;
    EXPECT_EQ(t->encode(nullptr, t.get(), &absent, 1), -1);
}

TEST(CramEncoders, HuffmanCodesLongerThan31BitsAreRefused) {
    // Fibonacci counts make a chain-shaped tree: n symbols, longest code n - 1.
    auto fib_stats = [](int n) {
        StatsPtr st(cram_stats_create());
        int32_t a = 1, b = 1;
        for (int v = 0; v < n; v++) {
            // The counts go straight into freqs, so nsamp has to be kept in step by hand. For 32
            // symbols they add up to 5702886.
            st->freqs[v] = a;
            st->nsamp += a;
            const int32_t next = a + b;
            a = b;
            b = next;
        }
        return st;
    };
    StatsPtr ok = fib_stats(32);
    EncodersCodecPtr c(cram_encoder_init(E_HUFFMAN, ok.get(), VALUE_INT, nullptr, 0x300));
    ASSERT_NE(c, nullptr);
    // The codes are ordered by length, so the last is the longest. 31 bits is the largest length
    // accepted.
    EXPECT_EQ(c->e_huffman.codes[31].len, 31u);
    // 0 and 1 have the smallest counts and therefore the 31-bit codes, while 31 has the shortest
    // one.
    round_trip_ints(c.get(), {0, 1, 31, 30, 0, 17});

    // One symbol more makes the longest code 32 bits, and no codec is built.
    StatsPtr deep = fib_stats(33);
    EXPECT_EQ(cram_encoder_init(E_HUFFMAN, deep.get(), VALUE_INT, nullptr, 0x300), nullptr);
}

TEST(CramEncoders, BetaRanges) {
    // From statistics: 3..10 is offset -3 in 3 bits.
    StatsPtr st = stats_of({3, 10, 7});
    EncodersCodecPtr c(cram_encoder_init(E_BETA, st.get(), VALUE_INT, nullptr, 0x300));
    ASSERT_NE(c, nullptr);
    // The offset is the negated minimum: 3 is stored as 0 and 10 as 7, the largest number 3 bits
    // can hold.
    EXPECT_EQ(c->beta.offset, -3);
    EXPECT_EQ(c->beta.nbits, 3);
    // Encoding 6 with six parameter bytes: five for the negative offset as ITF-8 and one for the
    // number of bits.
    EXPECT_EQ(stored(c.get(), 0x300), encodersCat({{6, 6}, encodersItf8(-3), {3}}));
    round_trip_ints(c.get(), {3, 10, 7, 4, 3, 10});

    struct Case {
        int32_t min, max;
        int nbits;  // -1: refused
    };
    // The width follows from max - min. 42..42 differs by 0 and needs no bits, -1..1023 differs by
    // 1024, one more than 10 bits can hold, and INT32_MIN..-1 differs by 2^31 - 1, which just fits
    // in 31.
    const Case cases[] = {
        {42, 42, 0},
        {-1, 1023, 11},
        {0, INT32_MAX, 31},
        {INT32_MIN, -1, 31},
        {-1, INT32_MAX, -1},  // 2^31 apart: wider than 31 bits
        {INT32_MIN, INT32_MAX, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.min << ".." << k.max);
        int32_t range[2] = {k.min, k.max};
        EncodersCodecPtr b(cram_encoder_init(E_BETA, nullptr, VALUE_INT, range, 0x300));
        if (k.nbits < 0) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->beta.nbits, k.nbits);
        // Both ends of the range are tried. For 42..42 no bits are written, and the decoder must
        // restore the value from the offset alone.
        round_trip_ints(b.get(), {k.min, k.max, k.max, k.min});
        // A value below the range is refused, not cut to nbits.
        if (k.min > INT32_MIN) {
            EncodersBlockPtr blk(cram_new_block(CORE, 0));
            b->out = blk.get();
            // Cannot overflow, because the condition above leaves out a range that starts at
            // INT32_MIN.
            int32_t under = k.min - 1;
            EXPECT_EQ(b->encode(nullptr, b.get(), &under, 1), -1);
        }
    }

    // 'A' to 'T' is 65 to 84, a difference of 19, so each base takes 5 bits.
    StatsPtr bst = stats_of({'A', 'C', 'G', 'T', 'N'});
    EncodersCodecPtr bc(cram_encoder_init(E_BETA, bst.get(), VALUE_BYTE, nullptr, 0x300));
    round_trip_bytes(bc.get(), "GATTACANNACGT");
}

TEST(CramEncoders, ByteArrayStopAndLen) {
    // None of the values contains a tab, since the first stop byte ends a value. The empty string
    // must still come back as a value of its own.
    const std::vector<std::string> values{"", "MD5", "x", std::string(300, 'q')};
    for (int version : {0x100, 0x201, 0x300}) {
        SCOPED_TRACE(version);
        int32_t params[2] = {'\t', 300};
        EncodersCodecPtr c(cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, params, version));
        ASSERT_NE(c, nullptr);
        // 300 is 0x12c. In 1.x it is written as four bytes, lowest first, which makes five
        // parameter bytes with the stop byte. Later versions use ITF-8, two bytes here, so three
        // parameter bytes.
        const EncodersBytes want = version == 0x100 ? EncodersBytes{5, 5, 9, 0x2c, 1, 0, 0} : encodersCat({{5, 3, 9}, encodersItf8(300)});
        EXPECT_EQ(stored(c.get(), version), want);

        // Stays empty, but DecodeSlice expects a core block in first place.
        EncodersBlockPtr core(cram_new_block(CORE, 0));
        EncodersBlockPtr ext(cram_new_block(EXTERNAL, 300));
        c->out = ext.get();
        for (const std::string& v : values) {
            ASSERT_EQ(c->encode(nullptr, c.get(), const_cast<char*>(v.data()), int(v.size())), 0);
        }
        EncodersCodecPtr dec = decoder_for(c.get(), VALUE_BYTE_ARRAY, version);
        ASSERT_NE(dec, nullptr);
        DecodeSlice slice({core.get(), ext.get()});
        // The values come back in the order written, each call going on behind the stop byte of
        // the one before.
        for (const std::string& v : values) {
            std::string got(400, '\0');
            int n = int(got.size());
            ASSERT_EQ(dec->decode(slice.s, dec.get(), slice.core(), got.data(), &n), 0);
            EXPECT_EQ(got.substr(0, size_t(n)), v);
        }
    }

    // Lengths and bytes in two external blocks; the description nests both.
    cram_byte_array_len_encoder_params lp{E_EXTERNAL, E_EXTERNAL, encoderIdParam(6), encoderIdParam(7)};
    EncodersCodecPtr len(cram_encoder_init(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTE_ARRAY, &lp, 0x300));
    ASSERT_NE(len, nullptr);
    // Encoding 4 with six parameter bytes: an external codec on block 6 for the lengths, then one
    // on block 7 for the bytes.
    EXPECT_EQ(stored(len.get(), 0x300), (EncodersBytes{4, 6, 1, 1, 6, 1, 1, 7}));
    EncodersBlockPtr core(cram_new_block(CORE, 0));
    EncodersBlockPtr lens(cram_new_block(EXTERNAL, 6));
    EncodersBlockPtr bytes(cram_new_block(EXTERNAL, 7));
    // Output goes through the two nested codecs, so each needs its own block before the first
    // encode.
    len->byte_array_len.len_codec->out = lens.get();
    len->byte_array_len.value_codec->out = bytes.get();
    for (const std::string& v : values) {
        ASSERT_EQ(len->encode(nullptr, len.get(), const_cast<char*>(v.data()), int(v.size())), 0);
    }
    EncodersCodecPtr dec = decoder_for(len.get(), VALUE_BYTE_ARRAY, 0x300);
    ASSERT_NE(dec, nullptr);
    // The copies keep the content ids 6 and 7, by which the nested decoders find their blocks.
    DecodeSlice slice({core.get(), lens.get(), bytes.get()});
    for (const std::string& v : values) {
        std::string got(400, '\0');
        int n = int(got.size());
        ASSERT_EQ(dec->decode(slice.s, dec.get(), slice.core(), got.data(), &n), 0);
        EXPECT_EQ(got.substr(0, size_t(n)), v);
    }
}

TEST(CramEncoders, StorePrefixAndEmptyStatistics) {
    EncodersCodecPtr c(cram_encoder_init(E_EXTERNAL, nullptr, VALUE_INT, encoderIdParam(25), 0x300));
    EncodersBlockPtr b(cram_new_block(COMPRESSION_HEADER, 0));
    // The prefix counts too: two letters, then encoding, length and content id make 5 bytes.
    EXPECT_EQ(cram_codec_store(c.get(), b.get(), "RL", 0x300), 5);
    EXPECT_EQ(block_bytes(b.get()), (EncodersBytes{'R', 'L', 1, 1, 25}));

    StatsPtr empty = stats_of({});
    // Without samples there is neither a symbol to code nor a range to measure, so both kinds
    // return null.
    EXPECT_EQ(cram_encoder_init(E_HUFFMAN, empty.get(), VALUE_INT, nullptr, 0x300), nullptr);
    EXPECT_EQ(cram_encoder_init(E_BETA, empty.get(), VALUE_INT, nullptr, 0x300), nullptr);
    // A kind without an encoder ends the process instead of returning null, so the call is made in
    // a death test.
    EXPECT_DEATH(cram_encoder_init(E_GAMMA, nullptr, VALUE_INT, nullptr, 0x300), "Unimplemented codec of type GAMMA");
}

TEST(CramEncoders, BitWriterPacksAcrossBytesAndWidths) {
    EncodersBlockPtr b(cram_new_block(CORE, 0));
    ASSERT_EQ(cram_block_put_bits(b.get(), 0x5, 3), 0);           // 101
    // Starts after three used bits: five ones fill the first byte, 24 fill the next three and the
    // last three open the fifth.
    ASSERT_EQ(cram_block_put_bits(b.get(), 0xffffffffu, 32), 0);  // 32 ones
    // A width of zero is valid and writes nothing.
    ASSERT_EQ(cram_block_put_bits(b.get(), 0, 0), 0);
    ASSERT_EQ(cram_block_put_bits(b.get(), 0x2, 2), 0);  // 10
    EXPECT_EQ(b->byte, 4u);
    // 3 + 32 + 0 + 2 bits are 37: four full bytes and five bits of the fifth, so bit 2 is the next
    // to be written.
    EXPECT_EQ(b->bit_pos, 2);
    EXPECT_EQ(EncodersBytes(b->data, b->data + 5), (EncodersBytes{0xbf, 0xff, 0xff, 0xff, 0xf0}));
}

}  // namespace
}  // namespace plx
