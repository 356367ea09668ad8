// The 32-bit Mersenne twister of the copy-number segmentation, seeded by a
// linear congruential fill so that its permutations are the same on every
// platform. Reseeding refills the state but keeps the read position.
#pragma once

#include <cstdint>

namespace plx {

class MTRandom {
public:
    static constexpr int kStateWords = 624;

    explicit MTRandom(int seed = 25);

    // -1 reuses the stored seed. The index is kept.
    void seed(int seed);
    // A double in (0, 1).
    double next();
    // The next tempered output word.
    uint32_t nextWord();

    uint32_t twist[2] = {0, 0x9908b0dfu};
    uint32_t state[kStateWords];
    int index = kStateWords;
    int storedSeed = 0;

private:
    void fill();
    void regenerate();
};

}  // namespace plx
