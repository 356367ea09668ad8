// Tests of CRAM blocks: integer codings, block I/O with CRC-32, every
// decompression method against streams made by the codec libraries
// themselves, and the trial-based method choice.
#include "readdata/cram/cram_block.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/rans_static.h"
#include "cram_test_fd.h"

namespace plx {
namespace {

using cramtest::BareFd;

struct BlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
using BlockPtr = std::unique_ptr<cram_block, BlockDeleter>;

// Builds a raw block as a writer would. The sizes are set by hand from byte, the append position,
// and are equal because nothing is compressed yet.
BlockPtr blockOf(const std::string& data, int type = EXTERNAL, int id = 7) {
    BlockPtr b(cram_new_block(type, id));
    EXPECT_EQ(cram_block_append(b.get(), data.data(), data.size()), 0);
    b->uncomp_size = int32_t(b->byte);
    b->comp_size = b->uncomp_size;
    return b;
}

// Reads uncomp_size bytes, so it gives the plain data only for a raw block; on a compressed one
// the size would not match the bytes held.
std::string contents(const cram_block* b) {
    return std::string(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size));
}

std::string hex(const unsigned char* p, int n) {
    std::string out;
    char buf[4];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

// Makes text like a line of base qualities: values around 30, clipped to 2 to 41 and shifted by
// 33, so 30 becomes '?' and the range is '#' to 'J'. Such text shrinks by entropy coding but has
// few long repeats. The fixed seed gives the same text on each run.
std::string qualityLike(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> q(30, 6);
    std::string out(n, '\0');
    for (auto& c : out) c = char(33 + std::clamp(int(q(rng)), 2, 41));
    return out;
}

TEST(CramItf8, BoundariesOfEveryLength) {
    struct Case {
        int32_t value;
        int length;
        const char* bytes;
    };
    // The rows hold the lowest and highest value of each length. The leading one bits of the first
    // byte tell how many bytes follow, so 128 is 80 80 and 16384 (0x4000) is c0 40 00. In the
    // 5-byte form the first byte carries the top 4 bits and the last byte only the low 4, which is
    // why -1 ends in 0f and not ff. Negative values take 5 bytes.
    const Case cases[] = {
        {0, 1, "00"},
        {127, 1, "7f"},
        {128, 2, "8080"},
        {16383, 2, "bfff"},
        {16384, 3, "c04000"},
        {(1 << 21) - 1, 3, "dfffff"},
        {1 << 21, 4, "e0200000"},
        {(1 << 28) - 1, 4, "efffffff"},
        {1 << 28, 5, "f100000000"},
        {INT32_MAX, 5, "f7ffffff0f"},
        {-1, 5, "ffffffff0f"},
        {INT32_MIN, 5, "f800000000"},
    };
    BareFd fd(0x300);
    for (const Case& c : cases) {
        unsigned char buf[5];
        ASSERT_EQ(cram_itf8_encode(buf, c.value), c.length) << c.value;
        EXPECT_EQ(cram_itf8_size(c.value), c.length);
        EXPECT_EQ(hex(buf, c.length), c.bytes) << c.value;
        int32_t back = 0;
        EXPECT_EQ(cram_itf8_decode(buf, buf + c.length, &back), c.length);
        EXPECT_EQ(back, c.value);
        // One byte short is an error, not a read past the end.
        EXPECT_EQ(cram_itf8_decode(buf, buf + c.length - 1, &back), -1);
        // The values also go to the file one after another, so the second loop can check that each
        // read stops exactly where the next value starts.
        ASSERT_EQ(cram_itf8_write(fd.get(), c.value), 0);
    }
    const std::string written = fd.bytes();
    for (const Case& c : cases) {
        int32_t back = 0;
        EXPECT_EQ(cram_itf8_read(fd.get(), &back), c.length);
        EXPECT_EQ(back, c.value);
    }
    int32_t v;
    // Everything has been read, so this is a plain end of file, reported with the same -1 as a
    // value that is cut off.
    EXPECT_EQ(cram_itf8_read(fd.get(), &v), -1);
    // A file that ends inside a value is reported, not read as garbage.
    fd.load(written.substr(0, 3));  // "00 7f 80": the 2-byte value is cut
    EXPECT_EQ(cram_itf8_read(fd.get(), &v), 1);
    EXPECT_EQ(cram_itf8_read(fd.get(), &v), 1);
    EXPECT_EQ(cram_itf8_read(fd.get(), &v), -1);
}

TEST(CramLtf8, BoundariesOfEveryLength) {
    struct Case {
        uint64_t value;
        int length;
        int first;
    };
    std::vector<Case> cases = {{0, 1, 0x00}, {127, 1, 0x7f}};
    // With n bytes there are 7n bits for the value, so the smallest value that needs n bytes is
    // 2^(7(n-1)). The prefix is n - 1 one bits: for n = 3, 0xFF00 >> 2 is 0x3FC0, whose low byte
    // is 0xC0. The smallest value never reaches into the first byte, so there the prefix stands
    // alone.
    for (int n = 2; n <= 8; n++) {
        const uint64_t low = uint64_t(1) << (7 * (n - 1));
        const int prefix = (0xFF00 >> (n - 1)) & 0xFF;
        cases.push_back({low, n, prefix | int(n == 8 ? 0 : low >> (8 * (n - 1)))});
        // The largest value of this length, for example 16383 for n = 2. Its -1 means that the
        // first byte is not compared.
        cases.push_back({(uint64_t(1) << (7 * n)) - 1, n, -1});
    }
    // From 2^56 on, the first byte is all ones and 8 full bytes follow.
    cases.push_back({uint64_t(1) << 56, 9, 0xFF});
    cases.push_back({UINT64_MAX, 9, 0xFF});
    // A signed -1 has the same bits as UINT64_MAX and must take the same 9 bytes.
    cases.push_back({uint64_t(int64_t(-1)), 9, 0xFF});
    BareFd fd(0x300);
    for (const Case& c : cases) {
        unsigned char buf[9];
        ASSERT_EQ(cram_ltf8_encode(buf, c.value), c.length) << c.value;
        EXPECT_EQ(cram_ltf8_size(c.value), c.length);
        if (c.first >= 0) {
            EXPECT_EQ(buf[0], c.first) << c.value;
        }
        uint64_t back = 0;
        EXPECT_EQ(cram_ltf8_decode(buf, &back), c.length);
        EXPECT_EQ(back, c.value);
        // This form takes the end of the buffer and refuses a value that is one byte short; the
        // form above has no end to check against.
        EXPECT_EQ(cram_ltf8_decode(buf, buf + c.length - 1, &back), -1);
        fwrite(buf, 1, size_t(c.length), fd->fp);
    }
    // Called for its side effect: afterwards the file is read from its start.
    fd.bytes();
    for (const Case& c : cases) {
        uint64_t back = 0;
        EXPECT_EQ(cram_ltf8_read(fd.get(), &back), c.length);
        EXPECT_EQ(back, c.value);
    }
}

TEST(CramBlock, GrowthAndInt32Helpers) {
    BlockPtr b(cram_new_block(CORE, 0));
    EXPECT_EQ(b->method, RAW);
    // Bit 7 is the highest of a byte, where the bit position of a new block starts.
    EXPECT_EQ(b->bit_pos, 7);
    EXPECT_EQ(b->data, nullptr);
    ASSERT_EQ(cram_block_append(b.get(), "x", 1), 0);
    // The first append reserves 262144 bytes even for one byte, so small appends do not reallocate
    // each time.
    EXPECT_EQ(b->alloc, 262144u);
    std::string big(300000, 'y');
    ASSERT_EQ(cram_block_append(b.get(), big.data(), big.size()), 0);
    EXPECT_EQ(b->alloc, 524288u);  // smallest power of two not below 300001
    BlockPtr c(cram_new_block(CORE, 0));
    EXPECT_EQ(cram_block_append_int32(c.get(), -2), 4);
    EXPECT_EQ(cram_block_append_itf8(c.get(), 300), 2);
    // The block now holds 4 + 2 = 6 bytes. Its size must be stated before reading, since it is the
    // limit for the reads: after the first 4 bytes, a second int32 would need 4 where 2 are left.
    c->uncomp_size = int32_t(c->byte);
    int32_t v = 0;
    EXPECT_EQ(cram_block_get_int32(c.get(), &v), 4);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(cram_block_get_int32(c.get(), &v), -1);  // only 2 bytes left
}

// The bytes of a block as the CRAM format lays them out, with the CRC-32
// computed here by zlib.
std::string expectedBlockBytes(int method, int type, int id, int comp, int uncomp, const std::string& data,
                               bool crc) {
    // Two single bytes and three ITF8 numbers of at most 5 bytes each make 17, the longest header
    // possible.
    unsigned char hdr[17];
    int n = 0;
    hdr[n++] = static_cast<unsigned char>(method);
    hdr[n++] = static_cast<unsigned char>(type);
    n += cram_itf8_encode(hdr + n, id);
    n += cram_itf8_encode(hdr + n, comp);
    n += cram_itf8_encode(hdr + n, uncomp);
    std::string out(reinterpret_cast<char*>(hdr), size_t(n));
    out += data;
    if (crc) {
        // The checksum covers the header as well as the data, so it is taken over everything
        // written so far. Its 4 bytes follow with the lowest first.
        const uLong c = crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size()));
        for (int i = 0; i < 4; i++) out += char((c >> (8 * i)) & 0xff);
    }
    return out;
}

TEST(CramBlock, WriteAndReadBackIn21And30) {
    // 2.1 and 3.0 lay a block out alike except for the checksum, which only 3.0 has.
    for (int version : {0x201, 0x300}) {
        SCOPED_TRACE(version);
        const bool crc = version >= 0x300;
        BareFd fd(version);
        const std::string payload = qualityLike(5000, 1);
        // An id of 300 needs two bytes in ITF8, so the header is also tested with a number longer
        // than one byte.
        BlockPtr raw = blockOf(payload, EXTERNAL, 300);
        BlockPtr empty = blockOf("", CORE, 0);
        BlockPtr gz = blockOf(payload, EXTERNAL, 12);
        // Without a trials record and with a single method allowed, there is nothing to choose:
        // the block must come out as GZIP.
        ASSERT_EQ(cram_compress_block(fd.get(), gz.get(), nullptr, kMethodMaskGzip, 6), 0);
        ASSERT_EQ(gz->method, GZIP);
        ASSERT_EQ(cram_write_block(fd.get(), raw.get()), 0);
        ASSERT_EQ(cram_write_block(fd.get(), empty.get()), 0);
        ASSERT_EQ(cram_write_block(fd.get(), gz.get()), 0);
        // The compressed bytes are taken from the block itself. This comparison is about the
        // layout around them; that they inflate correctly is checked further down.
        const std::string gzData(reinterpret_cast<char*>(gz->data), size_t(gz->comp_size));
        const std::string expected =
            expectedBlockBytes(RAW, EXTERNAL, 300, 5000, 5000, payload, crc) +
            expectedBlockBytes(RAW, CORE, 0, 0, 0, "", crc) +
            expectedBlockBytes(GZIP, EXTERNAL, 12, gz->comp_size, 5000, gzData, crc);
        ASSERT_EQ(fd.bytes(), expected);
        // The size computed without writing must equal the bytes written, checksums included where
        // the version has them.
        EXPECT_EQ(cram_block_size_in_file(fd.get(), raw.get()) + cram_block_size_in_file(fd.get(), empty.get()) +
                      cram_block_size_in_file(fd.get(), gz.get()),
                  int64_t(expected.size()));

        BlockPtr r1(cram_read_block(fd.get()));
        BlockPtr r2(cram_read_block(fd.get()));
        BlockPtr r3(cram_read_block(fd.get()));
        ASSERT_TRUE(r1 && r2 && r3);
        EXPECT_EQ(r1->content_id, 300);
        EXPECT_EQ(r1->content_type, EXTERNAL);
        EXPECT_EQ(contents(r1.get()), payload);
        EXPECT_EQ(r2->uncomp_size, 0);
        EXPECT_EQ(r2->content_type, CORE);
        EXPECT_EQ(r3->stored_method, GZIP);
        if (crc) {
            EXPECT_EQ(r3->crc32, gz->crc32);
        }
        // Reading leaves the block compressed; this call is what replaces its data. Afterwards
        // method says RAW, while stored_method and comp_size still describe the block as it was in
        // the file.
        ASSERT_EQ(cram_uncompress_block(r3.get()), 0);
        EXPECT_EQ(r3->method, RAW);
        EXPECT_EQ(r3->stored_method, GZIP);
        EXPECT_EQ(r3->comp_size, gz->comp_size);
        EXPECT_EQ(contents(r3.get()), payload);
        // All three blocks are used up. The end of the file gives null and the I/O flag, just as
        // damage does, so callers cannot tell the two apart by the result.
        EXPECT_EQ(cram_read_block(fd.get()), nullptr);
        EXPECT_EQ(fd->err, kCramErrIO);
    }
}

// Bad blocks as they come from a file: each must give null with the I/O
// flag, never a block or a crash.
TEST(CramBlock, ReadRejectsBadBlocks) {
    // The layout is 5 header bytes (0 to 4), ACGT at 5 to 8 and the checksum at 9 to 12. The cuts
    // and flips below count on these positions: byte 7 is the G, and the first 4 bytes end inside
    // the header.
    const std::string good = expectedBlockBytes(RAW, EXTERNAL, 1, 4, 4, "ACGT", true);
    std::string flipped = good;
    flipped[7] ^= 0x20;  // a data byte
    std::string badCrc = good;
    badCrc.back() ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        // True where the checksum message is expected; the other rows fail before or without a
        // checksum comparison and their output is not compared.
        bool message;
    };
    // The sizes in the header are input like the rest. The last row states 2147483647 compressed
    // bytes where only 2 follow, and must end as an error like the short cuts do.
    const Case cases[] = {
        {"flipped data byte", flipped, true},
        {"flipped CRC byte", badCrc, true},
        {"negative size", expectedBlockBytes(GZIP, EXTERNAL, 1, -5, 4, "", true), false},
        {"raw sizes disagree", expectedBlockBytes(RAW, EXTERNAL, 1, 3, 4, "ACGT", true), false},
        {"cut in the header", good.substr(0, 4), false},
        {"cut in the data", good.substr(0, 7), false},
        {"cut in the CRC", good.substr(0, good.size() - 1), false},
        {"size past the end", expectedBlockBytes(GZIP, EXTERNAL, 1, INT32_MAX, 4, "xx", false), false},
    };
    BareFd fd(0x300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fd.load(c.bytes);
        testing::internal::CaptureStderr();
        cram_block* b = cram_read_block(fd.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b, nullptr);
        cram_free_block(b);
        EXPECT_EQ(fd->err, kCramErrIO);
        if (c.message) {
            EXPECT_EQ(err, "Block CRC32 failure\n");
        }
    }
    // With ignore_crc32 a wrong CRC is read over.
    fd.load(badCrc);
    fd->ignore_crc32 = 1;
    BlockPtr b(cram_read_block(fd.get()));
    ASSERT_TRUE(b);
    EXPECT_EQ(contents(b.get()), "ACGT");
    // Format 2.1 has no CRC at all.
    BareFd old(0x201);
    old.load(expectedBlockBytes(RAW, EXTERNAL, 1, 4, 4, "ACGT", false));
    BlockPtr b21(cram_read_block(old.get()));
    ASSERT_TRUE(b21);
    EXPECT_EQ(contents(b21.get()), "ACGT");
}

// Builds a block as it stands after reading and before decompression: stored bytes, their method
// in both fields, and a plain size that is only the header's statement and may be wrong on
// purpose.
BlockPtr storedBlock(int method, const std::string& stored, int uncomp) {
    BlockPtr b(cram_new_block(EXTERNAL, 3));
    cram_block_append(b.get(), stored.data(), stored.size());
    b->method = method;
    b->stored_method = method;
    b->comp_size = int32_t(stored.size());
    b->uncomp_size = uncomp;
    return b;
}

// A windowBits of 15 gives the zlib wrapper and adding 16 the gzip one. The output has 1024 bytes
// to spare over the input, so that a single deflate call with Z_FINISH can reach the end of the
// stream.
std::string zlibStream(const std::string& in, int windowBits) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 1024, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = uInt(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string bzip2Stream(const std::string& in) {
    // bzip2 asks for room of the input's size plus 1% plus 600 bytes to be sure that the result
    // fits. n goes in as that room and comes back as the length used.
    unsigned n = unsigned(in.size() * 1.01 + 600);
    std::string out(n, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), unsigned(in.size()), 9, 0, 30),
              BZ_OK);
    out.resize(n);
    return out;
}

std::string xzStream(const std::string& in, uint32_t preset = 6) {
    // The bound is the largest size the encoder can need, so one call is enough; pos then tells
    // how much was really used.
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                                      in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// Streams made by the codec libraries decompress; streams whose plain length
// differs from the stated size (either way) fail and leave the block as it was.
TEST(CramBlock, DecompressEveryMethod) {
    // Highly compressible, so a stated size far off triggers growth paths.
    std::string plain;
    // The remainder is 0 only where i is a multiple of 13. There the letter is A to D by i % 4 (13
    // gives B, 26 gives C), and runs of 12 A lie between.
    for (int i = 0; i < 200000; i++) plain += char('A' + (i * 7 % 13 == 0 ? i % 4 : 0));
    struct Case {
        const char* name;
        int method;
        std::string stored;
    };
    // The first two rows share one method code: a block marked GZIP may carry either wrapper, and
    // the decoder has to recognise which.
    const Case cases[] = {
        {"gzip", GZIP, zlibStream(plain, 15 + 16)},
        {"zlib", GZIP, zlibStream(plain, 15)},
        {"bzip2", BZIP2, bzip2Stream(plain)},
        {"xz", LZMA, xzStream(plain)},
        // samtools' level 9: a dictionary whose decoder needs over 64 MB.
        {"xz at level 9", LZMA, xzStream(plain, 9)},
    };
    const int n = int(plain.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPtr b = storedBlock(c.method, c.stored, n);
        ASSERT_EQ(cram_uncompress_block(b.get()), 0);
        EXPECT_EQ(b->method, RAW);
        EXPECT_EQ(b->stored_method, c.method);
        EXPECT_EQ(b->comp_size, int32_t(c.stored.size()));
        // The new buffer has exactly the stated size, with no room to spare.
        EXPECT_EQ(b->alloc, size_t(n));
        EXPECT_EQ(contents(b.get()), plain);
        // One too few, one too many and far too few. The stated size must match exactly, as later
        // code relies on it for the length of the data.
        for (int stated : {n - 1, n + 1, 10}) {
            BlockPtr bad = storedBlock(c.method, c.stored, stated);
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_uncompress_block(bad.get()), -1) << stated;
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(bad->method, c.method);
            EXPECT_EQ(bad->uncomp_size, stated);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bad->data), c.stored.size()), c.stored);
        }
        // Here the stated size is right but the stream stops halfway, which must fail and not
        // return the part decoded so far.
        BlockPtr cut = storedBlock(c.method, c.stored.substr(0, c.stored.size() / 2), n);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_uncompress_block(cut.get()), -1);
        testing::internal::GetCapturedStderr();
    }
    // A stated size of 0 gives an empty raw block whatever the bytes are.
    BlockPtr zero = storedBlock(BZIP2, "not bzip2 at all", 0);
    ASSERT_EQ(cram_uncompress_block(zero.get()), 0);
    EXPECT_EQ(zero->method, RAW);
    // The 16 bytes are still there, which shows that no decoder touched them; only the size of 0
    // makes the block empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(zero->data), 16), "not bzip2 at all");
    // Methods the format gained later fail. Those of CRAM 3.1 (5 to 8) are
    // the file's to report: in a 3.1 file as a codec this reader lacks, in
    // an older one, which cannot hold them, as an unknown method.
    for (int method : {5, 6, 8, 10, 11, 255}) {
        SCOPED_TRACE(method);
        // True for 5, 6 and 8 in this list, the codes that belong to CRAM 3.1.
        const bool v31 = method <= 8;
        const std::string unknown =
            "Unsupported CRAM block compression method " + std::to_string(method) + " (content id 3)\n";
        BlockPtr b = storedBlock(method, "xxxx", 4);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_uncompress_block(b.get()), -1);
        // Without a descriptor the function cannot know the file's version, so it stays silent
        // about a 3.1 code and leaves the message to its caller.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), v31 ? "" : unknown);
        for (int version : {0x300, 0x301}) {
            cramtest::BareFd fd(version);
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_uncompress_file_block(fd.get(), b.get()), -1);
            // Both conditions must hold. Method 5 in a 3.1 file sets the flag and is returned as
            // 5; method 5 in a 3.0 file, or method 10 in either, prints the text and returns 0.
            const bool named = v31 && version == 0x301;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), named ? "" : unknown);
            // Only this one bit is compared, since a failed block may set other flags too.
            EXPECT_EQ(fd->err & kCramErrLaterCodec, named ? kCramErrLaterCodec : 0);
            EXPECT_EQ(cram_api_later_codec(fd.get()), named ? method : 0);
        }
    }
}

TEST(CramBlock, GzipFunctionsRoundTrip) {
    const std::string plain = qualityLike(100000, 2);
    for (int strategy : {Z_FILTERED, Z_RLE}) {
        size_t n = 0;
        unsigned char* z = cram_gzip_compress(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), &n,
                                              5, strategy);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z[0], 0x1f);  // gzip wrapper
        size_t m = 0;
        // Unlike a block, this call is given no plain size; it finds the length itself and returns
        // it in m.
        unsigned char* back = cram_gzip_uncompress(z, n, &m);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), plain);
        free(z);
        free(back);
    }
    size_t n = 0;
    unsigned char* x = cram_lzma_compress(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), &n, 1);
    ASSERT_NE(x, nullptr);
    // The LZMA output is checked through a block, with the plain size that the block decoder
    // needs. The block copies the bytes, so x can be freed at once.
    BlockPtr b = storedBlock(LZMA, std::string(reinterpret_cast<char*>(x), n), int(plain.size()));
    free(x);
    ASSERT_EQ(cram_uncompress_block(b.get()), 0);
    EXPECT_EQ(contents(b.get()), plain);
}

// Compresses copies of data as consecutive blocks of one data series.
struct Series {
    Series(int level, uint32_t mask) : level(level), mask(mask) {}
    // Each call makes a new block but passes the same trials record, so the choice of method
    // develops as it does over the blocks of one file.
    int compress(const std::string& data, std::string* verbose = nullptr) {
        BlockPtr b = blockOf(data);
        if (verbose) testing::internal::CaptureStderr();
        const int rc = cram_compress_block(fd.get(), b.get(), &trials, mask, level);
        if (verbose) *verbose = testing::internal::GetCapturedStderr();
        // Method and size are noted before the round trip, because decompression sets the method
        // back to RAW.
        method = b->method;
        compSize = b->comp_size;
        if (rc == 0 && b->method != RAW) {
            EXPECT_EQ(cram_uncompress_block(b.get()), 0);
            EXPECT_EQ(contents(b.get()), data);
        }
        return rc;
    }
    BareFd fd{0x300};
    cram_method_trials trials;
    int level;
    uint32_t mask;
    int method = -1;
    int compSize = 0;
};

TEST(CramCompress, TrialCycle) {
    Series s(5, kMethodMaskGzip | kMethodMaskBzip2);
    const std::string data = qualityLike(2000, 3);
    ASSERT_EQ(s.compress(data), 0);
    // A new record starts with two trials, and the first block has used one.
    EXPECT_EQ(s.trials.trials_left, 1);
    EXPECT_EQ(s.trials.methods_in_play, s.mask);
    ASSERT_EQ(s.compress(data), 0);  // second trial, then the decision
    EXPECT_EQ(s.trials.trials_left, 0);
    EXPECT_NE(s.trials.best_method, RAW);
    const int32_t decided = s.trials.best_method;
    const int32_t sizesAfterFirstSeries[2] = {s.trials.sizes[CRAM_TRIAL_GZIP], s.trials.sizes[CRAM_TRIAL_BZIP2]};
    // The decided method serves 49 blocks while the counter runs from 50 down to 1. The block
    // after that would bring it to 0 and starts new trials instead.
    for (int use = 1; use <= 49; use++) {
        ASSERT_EQ(s.compress(data), 0);
        EXPECT_EQ(s.method, decided);
        EXPECT_EQ(s.trials.blocks_to_next_trial, 50 - use);
    }
    // Sizes accumulate only in trials.
    EXPECT_EQ(s.trials.sizes[CRAM_TRIAL_GZIP], sizesAfterFirstSeries[0]);
    // Block 52 opens a series of three trials with halved sizes.
    ASSERT_EQ(s.compress(data), 0);
    // Blocks 1 and 2 were trials and 3 to 51 used the decision, so this is block 52. It is already
    // the first of the three trials, which leaves two, and the counter is back at 50.
    EXPECT_EQ(s.trials.blocks_to_next_trial, 50);
    EXPECT_EQ(s.trials.trials_left, 2);
    size_t gz = 0;
    unsigned char* g = cram_gzip_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &gz, 5,
                                          Z_FILTERED);
    free(g);
    // Halving the old sums before adding the new size lets recent blocks weigh more than old ones.
    // The expected size comes from the same level and strategy as the trial's.
    EXPECT_EQ(s.trials.sizes[CRAM_TRIAL_GZIP], sizesAfterFirstSeries[0] / 2 + int32_t(gz));
    ASSERT_EQ(s.compress(data), 0);
    ASSERT_EQ(s.compress(data), 0);
    EXPECT_EQ(s.trials.trials_left, 0);
    EXPECT_EQ(s.trials.blocks_to_next_trial, 50);
    // The trials themselves do not move the counter; the first block after them does.
    ASSERT_EQ(s.compress(data), 0);
    EXPECT_EQ(s.trials.blocks_to_next_trial, 49);
}

TEST(CramCompress, LargeBlockTrialsDeflateOnASample) {
    // Blocks of 600 kB, past the size from which deflate is tried on a
    // sample: it still wins where only it can compress (a repeated random
    // stretch), rANS where only entropy helps (skewed bytes, no repeats).
    std::mt19937 rng(7);
    std::string stretch(1000, '\0');
    for (char& c : stretch) c = char(rng() & 0xFF);
    // The stretch of 1000 bytes comes back well within deflate's 32 kB window, so nearly all of it
    // becomes back references. Its byte counts are close to even, which leaves rANS little to
    // gain.
    std::string repeated;
    while (repeated.size() < 600000) repeated += stretch;
    std::string skewed(600000, '\0');
    for (char& c : skewed) {
        // Out of 16 draws, 10 give A, 4 give C and one each G and T. That is about 1.42 bits per
        // letter, or some 107 kB for 600 kB, while deflate's whole-bit codes need about 1.5.
        const uint32_t r = rng() % 16;
        c = char(r < 10 ? 'A' : r < 14 ? 'C' : r < 15 ? 'G' : 'T');
    }
    const uint32_t mask = kMethodMaskGzip | kMethodMaskGzipRle | kMethodMaskRans0 | kMethodMaskRans1;
    // RANS0 stands for either order here, because order 1 also leaves the compressor under that
    // code.
    for (const auto& [data, wanted] : {std::pair{repeated, GZIP}, std::pair{skewed, RANS0}}) {
        Series s(5, mask);
        ASSERT_EQ(s.compress(data), 0);  // checks the round trip too
        EXPECT_EQ(s.method, wanted);
        // The limits are 30000 bytes for the repeated data and 300000 for the skewed, loose enough
        // not to depend on the exact output of a codec.
        EXPECT_LT(size_t(s.compSize), data.size() / (wanted == GZIP ? 20 : 2));
        // The sampled deflate attempts still record their (estimated) sizes.
        EXPECT_GT(s.trials.sizes[CRAM_TRIAL_GZIP], 0);
        EXPECT_GT(s.trials.sizes[CRAM_TRIAL_GZIP_RLE], 0);
    }
}

TEST(CramCompress, TiesGoToTheEarlierMethod) {
    // Decisions between equal accumulated sizes (level 9: no scaling); the
    // sizes are preset so that the last trial's outputs make them equal.
    const std::string data = qualityLike(3000, 4);
    auto gzipSize = [&](int level, int strategy) {
        size_t n = 0;
        free(cram_gzip_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(), &n, level,
                                strategy));
        return int32_t(n);
    };
    // At block level 9 the run-length trial still compresses at level 1, while the filtered one
    // uses level 9. The sizes here must follow that or the sums below would not tie.
    const int32_t rle = gzipSize(1, Z_RLE), gz = gzipSize(9, Z_FILTERED);
    const int32_t bz = int32_t(bzip2Stream(data).size());
    struct Case {
        uint32_t mask;
        int first, second;
        int32_t firstOut, secondOut;
        int32_t bestIfTied, bestIfSecondAhead, strategyIfTied;
    };
    const Case cases[] = {
        {kMethodMaskGzip | kMethodMaskBzip2, CRAM_TRIAL_GZIP, CRAM_TRIAL_BZIP2, gz, bz, GZIP, BZIP2, Z_FILTERED},
        {kMethodMaskGzipRle | kMethodMaskGzip, CRAM_TRIAL_GZIP_RLE, CRAM_TRIAL_GZIP, rle, gz, GZIP, GZIP, Z_RLE},
    };
    for (const Case& c : cases) {
        for (int secondAhead : {0, 1}) {
            Series t(9, c.mask);
            t.trials.trials_left = 1;
            // Each sum starts with the other method's output, and the trial adds its own. With
            // outputs of 2000 and 1900 both reach 1000 + 1900 + 2000 = 4900, and secondAhead takes
            // one byte off the second.
            t.trials.sizes[c.first] = 1000 + c.secondOut;
            t.trials.sizes[c.second] = 1000 + c.firstOut - secondAhead;
            ASSERT_EQ(t.compress(data), 0);
            ASSERT_EQ(t.trials.trials_left, 0);
            EXPECT_EQ(t.trials.best_method, secondAhead ? c.bestIfSecondAhead : c.bestIfTied);
            // In the second row both candidates leave as GZIP, so only the strategy shows which of
            // them won.
            EXPECT_EQ(t.trials.gzip_strategy, secondAhead ? Z_FILTERED : c.strategyIfTied);
            // The winner's losses are cleared, the loser's counted.
            EXPECT_EQ(t.trials.losses[secondAhead ? c.first : c.second], secondAhead ? 1 : 0);
        }
    }
}

TEST(CramCompress, MethodLosingByTwentyPercentIsDropped) {
    // On tiny blocks bzip2's overhead makes it far larger than deflate.
    Series s(5, kMethodMaskGzip | kMethodMaskBzip2);
    const std::string data(10, 'I');
    int blocks = 0;
    // blocks is a running total, so runTo(158) after runTo(106) compresses 52 more blocks. One
    // round is 49 uses of the decision and 3 trials, which gives 2 + 52 = 54 for the second
    // decision.
    auto runTo = [&](int n) {
        while (blocks < n) {
            ASSERT_EQ(s.compress(data), 0);
            blocks++;
        }
    };
    // Decisions follow blocks 2, 54, 106 and 158; losses count from the fourth.
    runTo(106);
    EXPECT_EQ(s.trials.losses[CRAM_TRIAL_BZIP2], 3);
    // Three losses alone neither build up an excess nor remove the method, so a short bad stretch
    // costs a method nothing.
    EXPECT_EQ(s.trials.excess[CRAM_TRIAL_BZIP2], 0);
    EXPECT_TRUE(s.trials.methods_in_play & kMethodMaskBzip2);
    runTo(158);
    EXPECT_EQ(s.trials.losses[CRAM_TRIAL_BZIP2], 4);
    EXPECT_GE(s.trials.excess[CRAM_TRIAL_BZIP2], 0.2);
    // Once the excess has reached 0.2 the method's bit is gone from methods_in_play, and with it
    // the method's part in later trials.
    EXPECT_EQ(s.trials.methods_in_play, kMethodMaskGzip);
    EXPECT_EQ(s.trials.losses[CRAM_TRIAL_GZIP], 0);
    // Later trials do not try bzip2 again.
    const int32_t bz = s.trials.sizes[CRAM_TRIAL_BZIP2];
    // Blocks 159 to 207 use the decision, 208 opens the next trials and 209 is the second of them.
    // The sum of bzip2 was halved once at 208 and nothing was added, so it is exactly bz / 2.
    runTo(209);
    EXPECT_EQ(s.trials.sizes[CRAM_TRIAL_BZIP2], bz / 2);
}

TEST(CramCompress, LevelZeroAndEmptyMaskStayRaw) {
    const std::string data = qualityLike(1000, 6);
    // Either condition is enough: level 0 with methods allowed, or level 5 with none.
    for (auto [level, mask] : {std::pair{0, kMethodMaskGzip | kMethodMaskLzma}, std::pair{5, 0u}}) {
        Series s(level, mask);
        ASSERT_EQ(s.compress(data), 0);
        EXPECT_EQ(s.method, RAW);
        EXPECT_EQ(s.compSize, 1000);
        EXPECT_EQ(s.trials.trials_left, 2);  // no trial was run
    }
    // Even at the highest level an empty block stays raw, as any codec's wrapper would make it
    // larger.
    Series empty(9, kMethodMaskGzip);
    ASSERT_EQ(empty.compress(""), 0);
    EXPECT_EQ(empty.method, RAW);
}

TEST(CramCompress, LevelOutsideZeroToNineIsRejected) {
    const std::string data = qualityLike(1000, 7);
    // -1 is zlib's own code for its default level, but it is refused here like any other value
    // outside the range.
    for (int level : {10, 11, -1}) {
        // With and without a trials record the compressor takes different ways to a method, and
        // the level must be checked on both.
        for (bool withTrials : {false, true}) {
            BareFd fd(0x300);
            BlockPtr b = blockOf(data);
            cram_method_trials t;
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_compress_block(fd.get(), b.get(), withTrials ? &t : nullptr,
                                          kMethodMaskGzip | kMethodMaskBzip2, level),
                      -1);
            EXPECT_NE(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(fd->err, kCramErrUsage);
            // The refused block is unchanged and could still be written raw.
            EXPECT_EQ(b->method, RAW);
            EXPECT_EQ(contents(b.get()), data);
        }
    }
}

TEST(CramCompress, InMemoryCodesLeaveAsFileCodes) {
    const std::string data = qualityLike(20000, 8);
    // GZIP_RLE alone: the block says GZIP and inflates as ordinary gzip.
    Series rle(5, kMethodMaskGzipRle);
    std::string verbose;
    rle.fd->verbose = 1;
    ASSERT_EQ(rle.compress(data, &verbose), 0);
    // Run-length deflate is a separate method only while choosing; its output is ordinary gzip, so
    // both the block and the message say GZIP.
    EXPECT_EQ(rle.method, GZIP);
    EXPECT_EQ(verbose, "Compressed block ID 7 from 20000 to " + std::to_string(rle.compSize) + " by method GZIP\n");

    // rANS order 1 alone: named RANS1 in the verbose line, 4 in the file.
    Series r1(5, kMethodMaskRans1);
    r1.fd->verbose = 1;
    // The block is made here and not by Series::compress, which would decompress it again before
    // it could be written.
    BlockPtr b = blockOf(data);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cram_compress_block(r1.fd.get(), b.get(), &r1.trials, r1.mask, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Compressed block ID 7 from 20000 to " + std::to_string(b->comp_size) + " by method RANS1\n");
    EXPECT_EQ(b->method, RANS0);
    ASSERT_EQ(cram_write_block(r1.fd.get(), b.get()), 0);
    const std::string bytes = r1.fd.bytes();
    EXPECT_EQ(bytes[0], char(4));
    // The header is the method byte, the type byte and three ITF8 numbers, of which 20000 takes 3
    // bytes. The byte after it is the first of the rANS stream, which tells the orders apart since
    // the method code does not.
    const size_t header = size_t(2 + cram_itf8_size(7) + cram_itf8_size(b->comp_size) + cram_itf8_size(20000));
    EXPECT_EQ(bytes[header], char(1));  // the stream's own order byte
    BlockPtr back(cram_read_block(r1.fd.get()));
    ASSERT_TRUE(back);
    ASSERT_EQ(cram_uncompress_block(back.get()), 0);
    EXPECT_EQ(contents(back.get()), data);
}

TEST(CramCompress, DecidedMethodFailingIsAnError) {
    Series s(5, kMethodMaskGzip);
    const std::string data = qualityLike(500, 9);
    // These two calls use up the starting trials, so the third goes straight to best_method.
    ASSERT_EQ(s.compress(data), 0);
    ASSERT_EQ(s.compress(data), 0);
    s.trials.best_method = RAW;  // what a decision without candidates leaves
    // The caller gets an error and the compression flag; the block is not quietly left raw.
    EXPECT_EQ(s.compress(data), -1);
    EXPECT_EQ(s.fd->err, kCramErrCompression);
}

}  // namespace
}  // namespace plx
