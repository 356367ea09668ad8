#include "stats/cnvmath/mtrandom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stats/cnvmath/numpy.h"
#include "support/testsupport.h"

namespace plx {
namespace {

TEST(MTRandom, SeedingAndReseedKeepsIndex) {
    MTRandom a(25), b(25);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(a.next(), b.next());

    // A reseed right after construction changes nothing.
    MTRandom fresh(25), reseeded(25);
    reseeded.seed(-1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(fresh.next(), reseeded.next());

    // A reseed mid-stream reads the refilled, not yet regenerated words at
    // the current index.
    MTRandom mid(25);
    for (int i = 0; i < 100; ++i) mid.next();
    mid.seed(-1);
    EXPECT_EQ(mid.index, 100);
    MTRandom raw(25);
    uint32_t y = raw.state[100];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    EXPECT_EQ(mid.nextWord(), y);

    EXPECT_EQ(MTRandom(7).storedSeed, 7);
}

// The same 624 words and index given to numpy's MT19937 yield the same
// output words, also after a reseed in the middle of the stream.
TEST(MTRandom, MatchesNumpyMt19937) {
    REQUIRE_NUMPY();
    testsupport::TempDir dir;
    constexpr int kDraws = 1000000;
    MTRandom gen(25);
    for (int i = 0; i < 333; ++i) gen.next();
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) gen.seed(-1);  // refill, keep the index
        const std::string statePath = dir.file("state.bin");
        FILE* f = std::fopen(statePath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(gen.state, sizeof(uint32_t), MTRandom::kStateWords, f);
        std::fclose(f);
        const std::string script = dir.file("mt.py");
        testsupport::writeFile(script, R"(
import sys, numpy as np
key = np.fromfile(sys.argv[1], dtype=np.uint32)
bg = np.random.MT19937()
bg.state = {'bit_generator': 'MT19937', 'state': {'key': key, 'pos': int(sys.argv[2])}}
bg.random_raw(int(sys.argv[3])).astype(np.uint32).tofile(sys.argv[4])
)");
        const std::string outPath = dir.file("words.bin");
        ASSERT_EQ(testsupport::run(numpyPython + " " + script + " " + statePath + " " +
                                   std::to_string(gen.index) + " " + std::to_string(kDraws) + " " +
                                   outPath),
                  0);
        std::vector<uint32_t> words(kDraws);
        f = std::fopen(outPath.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(words.data(), sizeof(uint32_t), kDraws, f), size_t(kDraws));
        std::fclose(f);
        for (int i = 0; i < kDraws; ++i) {
            const uint32_t w = gen.nextWord();
            ASSERT_EQ(w, words[i]) << "phase " << phase << " draw " << i;
        }
    }
}

TEST(MTRandom, ZeroWordMapsToSmallestDouble) {
    // Find the word 0 by forcing it: a state whose next tempered output is 0.
    MTRandom gen(25);
    gen.index = 5;
    gen.state[5] = 0;
    EXPECT_EQ(gen.next(), 1.1641532185403984e-10);
    const double r = gen.next();
    EXPECT_GT(r, 0);
    EXPECT_LT(r, 1);
}

}  // namespace
}  // namespace plx
