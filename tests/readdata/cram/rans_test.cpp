// The static rANS codec: round trips of both orders over sizes and byte
// distributions, the exact bytes of small streams, hand-built tables the
// encoder never writes, and corrupt or truncated streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/rans_byte.h"
#include "readdata/cram/rans_static.h"

using namespace plx;

namespace {

using RansBytes = std::vector<unsigned char>;

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

RansBytes compress(const RansBytes& in, int order) {
    unsigned int size = 0;
    Buffer out(rans_compress(in.data(), static_cast<unsigned int>(in.size()), &size, order));
    EXPECT_TRUE(out);
    if (!out) return {};
    return RansBytes(out.get(), out.get() + size);
}

// A null result has ok false.
struct RansDecoded {
    bool ok = false;
    RansBytes bytes;
};

RansDecoded uncompress(const RansBytes& in) {
    unsigned int size = 0;
    Buffer out(rans_uncompress(in.data(), static_cast<unsigned int>(in.size()), &size));
    if (!out) return {};
    return {true, RansBytes(out.get(), out.get() + size)};
}

void put_u32(RansBytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

// A stream from its order, stated size, table bytes and the renormalisation
// bytes, with all four states at the lower bound.
RansBytes stream(unsigned char order, uint32_t n, const RansBytes& table, const RansBytes& renorm = {}) {
    RansBytes b(9);
    b[0] = order;
    put_u32(b, 5, n);
    b.insert(b.end(), table.begin(), table.end());
    for (int j = 0; j < 4; ++j) {
        const size_t at = b.size();
        b.resize(at + 4);
        put_u32(b, at, RANS_BYTE_L);
    }
    b.insert(b.end(), renorm.begin(), renorm.end());
    put_u32(b, 1, static_cast<uint32_t>(b.size() - 9));
    return b;
}

// Illumina-like qualities: mostly 30-40 in runs, some 2s.
RansBytes qualities(size_t n, std::mt19937& rng) {
    RansBytes b(n);
    unsigned char q = '?';
    for (size_t i = 0; i < n; ++i) {
        const unsigned r = rng() % 100;
        if (r < 3) q = '#';
        else if (r < 30) q = static_cast<unsigned char>('!' + 30 + rng() % 11);
        b[i] = q;
    }
    return b;
}

// 64 symbols 10,000 times each and 192 symbols once: raising the singletons
// to 1 overshoots the table sum by more than the top frequency holds.
RansBytes overshooting(std::mt19937& rng, int singletons = 192) {
    RansBytes b;
    for (int s = 0; s < 64; ++s) b.insert(b.end(), 10000, static_cast<unsigned char>(s));
    for (int s = 0; s < singletons; ++s) b.push_back(static_cast<unsigned char>(64 + s));
    std::shuffle(b.begin(), b.end(), rng);
    return b;
}

// Inputs shared by the round trips, made once per run.
struct Corpus {
    std::vector<std::pair<std::string, RansBytes>> inputs;
    Corpus() {
        std::mt19937 rng(25);
        RansBytes random(1 << 20), skewed(1 << 20), all(1 << 20);
        for (auto& b : random) b = static_cast<unsigned char>(rng());
        std::geometric_distribution<int> geo(0.3);
        for (auto& b : skewed) b = static_cast<unsigned char>(std::min(geo(rng), 255));
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7 + i / 256);
        inputs = {{"random", random},
                  {"skewed", skewed},
                  {"all256", all},
                  {"qualities", qualities(1 << 20, rng)},
                  {"overshooting", overshooting(rng)}};
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

TEST(Rans, RoundTripsEverySizeClassInBothOrders) {
    const std::vector<size_t> sizes = {1,    2,    3,    4,     5,      4096,   4097,
                                       4098, 4099, 9999, 65536, 262147, 1 << 20};
    for (const auto& [name, data] : corpus().inputs) {
        for (size_t n : sizes) {
            const RansBytes in(data.begin(), data.begin() + std::min(n, data.size()));
            for (int order : {0, 1}) {
                SCOPED_TRACE(name + " size " + std::to_string(in.size()) + " order " +
                             std::to_string(order));
                const RansBytes packed = compress(in, order);
                ASSERT_GE(packed.size(), 9u);
                EXPECT_EQ(packed[0], in.size() < 4 ? 0 : order);
                const RansDecoded back = uncompress(packed);
                ASSERT_TRUE(back.ok);
                EXPECT_TRUE(back.bytes == in);
            }
        }
    }
}

// Compressed size against the best a 12-bit table can do here: each
// singleton costs 12 bits, and the 64 common symbols share what is left
// equally. A starved top symbol (the old normalisation could leave it at 3 in
// 4096, or below 1) costs over 1% more.
TEST(Rans, NormalisationKeepsTheTopSymbolsNearTheirShare) {
    std::mt19937 rng(7);
    for (int singletons : {60, 120, 126, 192}) {
        SCOPED_TRACE(singletons);
        const RansBytes in = overshooting(rng, singletons);
        const double common = (4095.0 - singletons) / 64;
        const double bits = 64 * 10000 * std::log2(4096 / common) + singletons * 12.0;
        const RansBytes packed = compress(in, 0);
        EXPECT_LT(packed.size(), bits / 8 * 1.002 + 600);
        EXPECT_TRUE(uncompress(packed).bytes == in);
    }
}

TEST(Rans, OneByteGivesTheTwentyNineByteStream) {
    const RansBytes packed = compress({'x'}, 0);
    // State 0 coded 'x' with frequency 4095 from L: L + L / 4095.
    const RansBytes expected = {0,    20,   0,    0,    0,    1,    0,    0,    0,    'x',
                            0x8F, 0xFF, 0,    0x00, 0x08, 0x80, 0x00, 0x00, 0x00, 0x80,
                            0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(packed, expected);
    EXPECT_EQ(compress({'x'}, 1), expected);
    EXPECT_EQ(uncompress(packed).bytes, RansBytes{'x'});
    EXPECT_EQ(compress({1, 2, 3}, 1)[0], 0);
}

TEST(Rans, AllByteValuesWriteOneRun) {
    RansBytes in(256);
    for (int i = 0; i < 256; ++i) in[i] = static_cast<unsigned char>(255 - i);
    const RansBytes packed = compress(in, 0);
    // Symbol 0 absorbs the one unit over 4095 (the lowest byte wins ties).
    RansBytes table = {0, 15, 1, 254};
    table.insert(table.end(), 255, 16);
    table.push_back(0);
    ASSERT_GT(packed.size(), 9 + table.size());
    EXPECT_EQ(RansBytes(packed.begin() + 9, packed.begin() + 9 + table.size()), table);
}

// Tables only other writers make: order 1 stores 4096 as 0 and may sum to
// 4096; order 0 refuses a sum past 4095.
TEST(Rans, TablesOfOtherWriters) {
    // Contexts 0 and 'A' hold 'A' alone at 4096: the states never move.
    const RansBytes full = stream(1, 11, {0, 'A', 0, 0, 'A', 'A', 0, 0, 0});
    EXPECT_EQ(uncompress(full).bytes, RansBytes(11, 'A'));

    // 'A' and 'B' at 2048 each in context 0 (a run byte of 0 after 'B').
    const RansBytes halves = stream(1, 4, {0, 'A', 0x88, 0x00, 'B', 0, 0x88, 0x00, 0, 0}, {0, 0, 0, 0});
    const RansDecoded d = uncompress(halves);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes.size(), 4u);

    EXPECT_EQ(uncompress(stream(0, 3, {'A', 0x8F, 0xFF, 0}, {0, 0, 0})).bytes, RansBytes(3, 'A'));
    EXPECT_FALSE(uncompress(stream(0, 3, {'A', 0x90, 0x00, 0})).ok);
    EXPECT_FALSE(uncompress(stream(0, 3, {'A', 0x88, 0x00, 'B', 0, 0x88, 0x00, 0})).ok);
}

struct Mutation {
    const char* name;
    RansBytes stream;
};

// Streams that must decode to null.
TEST(Rans, MalformedStreamsGiveNull) {
    RansBytes good = compress(corpus().inputs[3].second, 0);
    good.resize(300);  // only the header and table matter below
    const auto with = [](RansBytes b, size_t at, unsigned char v) {
        b[at] = v;
        return b;
    };
    RansBytes oversized = compress({1, 2, 3, 4, 5, 6, 7, 8}, 1);
    put_u32(oversized, 5, 0xFFFFFFFFu);
    RansBytes huge_full = stream(1, 0x80000000u, {0, 'A', 0, 0, 'A', 'A', 0, 0, 0});
    RansBytes low_state = compress({9, 9, 9}, 0);
    std::memset(&low_state[9 + 4], 0, 4);  // state 0, after the 4-byte table

    const std::vector<Mutation> cases = {
        {"empty", {}},
        {"header only", RansBytes(good.begin(), good.begin() + 9)},
        {"order 2", with(compress({1, 2, 3, 4, 5}, 1), 0, 2)},
        {"order 255", with(compress({1, 2, 3, 4, 5}, 1), 0, 255)},
        {"order 1 stream marked order 0", with(compress({1, 2, 3, 4, 5}, 1), 0, 0)},
        {"compressed size one short", with(compress({1, 2, 3}, 0), 1, 19)},
        {"stated size past what the stream can code", oversized},
        {"stated size past a block's limit", huge_full},
        {"state below the lower bound", low_state},
        {"order 0 sum 4096 in two", stream(0, 4, {'A', 0x90, 0x00, 'C', 1, 0})},
        {"order 1 sum over 4096", stream(1, 4, {0, 'A', 0x90, 0x00, 'B', 0, 1, 0, 0})},
        {"frequency 0x7fff", stream(0, 4, {'A', 0xFF, 0xFF, 0})},
        {"symbol repeated", stream(0, 4, {'A', 1, 'C', 1, 'A', 1, 0})},
        {"run past byte 255", stream(0, 4, {0xFD, 1, 0xFE, 3, 1, 1, 1, 1, 0})},
        {"context repeated", stream(1, 4, {0, 'A', 1, 0, 'A', 'A', 1, 0, 'A', 'A', 1, 0, 0})},
        {"context run past 255",
         stream(1, 4, {0xFE, 'A', 1, 0, 0xFF, 5, 'A', 1, 0, 'A', 1, 0, 0})},
        {"table running into the states", stream(0, 4, {'A', 1, 'C', 1})},
        {"renormalisation bytes missing", stream(0, 100, {'A', 1, 'B', 0, 1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(uncompress(c.stream).ok);
    }
}

// Every cut of a small stream (with the size field made to match) and every
// byte flipped: null or the stated size, never a read outside the stream
// (the sanitizer build checks that).
TEST(Rans, CutAndFlippedStreams) {
    std::mt19937 rng(3);
    const RansBytes in = qualities(203, rng);
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        const RansBytes good = compress(in, order);
        for (size_t cut = 0; cut < good.size(); ++cut) {
            RansBytes b(good.begin(), good.begin() + cut);
            EXPECT_FALSE(uncompress(b).ok) << cut;
            if (cut >= 9) {
                put_u32(b, 1, static_cast<uint32_t>(cut - 9));
                EXPECT_FALSE(uncompress(b).ok) << cut;
            }
        }
        for (size_t at = 0; at < good.size(); ++at) {
            for (unsigned char mask : {0x01, 0x80, 0xFF}) {
                RansBytes b = good;
                b[at] ^= mask;
                const RansDecoded d = uncompress(b);
                if (d.ok && at >= 9) {
                    EXPECT_EQ(d.bytes.size(), in.size()) << at;
                }
            }
        }
    }
}

}  // namespace
