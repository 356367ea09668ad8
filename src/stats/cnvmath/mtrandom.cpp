/*
 * Serves random numbers from a block of 624 words: a congruential recurrence fills it from the
 * seed, a draw that finds it used up twists it into the next block, and tempering scrambles each
 * word on its way out.
 */
#include "stats/cnvmath/mtrandom.h"

#include <bit>

namespace plx {

MTRandom::MTRandom(int seed) : storedSeed(seed) { fill(); }

void MTRandom::seed(int seed) {
    if (seed != -1) storedSeed = seed;
    fill();
}

void MTRandom::fill() {
    uint32_t x = 69069u * static_cast<uint32_t>(storedSeed) + 1u;
    // The first 50 values of the recurrence are dropped.
    for (int i = 1; i <= 674; ++i) {
        x = 69069u * x + 1u;
        if (i > 50) state[i - 51] = x;
    }
}

void MTRandom::regenerate() {
    constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu;
    for (int i = 0; i < kStateWords - 1; ++i) {
        const uint32_t y = (state[i] & kUpper) | (state[i + 1] & kLower);
        // Works in place: from i = 227 on the index wraps to words this pass has already renewed,
        // so the order must stay ascending.
        state[i] = state[(i + 397) % kStateWords] ^ (y >> 1) ^ twist[y & 1u];
    }
    const uint32_t y = (state[kStateWords - 1] & kUpper) | (state[0] & kLower);
    state[kStateWords - 1] = state[396] ^ (y >> 1) ^ twist[y & 1u];
}

uint32_t MTRandom::nextWord() {
    uint32_t y;
    if (index == kStateWords) {
        regenerate();
        y = state[0];
        index = 1;
    } else {
        y = state[index++];
    }
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

double MTRandom::next() {
    const double r = nextWord() * (1.0 / 4294967296.0);
    // A zero word would give 0; a tiny positive double keeps the interval open.
    if (r <= 0) return std::bit_cast<double>(uint64_t{0x3DE00000000FFFFFull});
    return r;
}

}  // namespace plx
