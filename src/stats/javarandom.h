// The 48-bit linear congruential generator of java.util.Random (drand48's
// recurrence): every random draw of the recalibration comes from one, so a
// seed gives the same numbers on every machine.
#pragma once

#include <cstdint>

namespace plx::JavaUtil {

class Random {
public:
    explicit Random(int64_t s = 0) { setSeed(s); }

    void setSeed(int64_t s);
    int32_t next(int bits);  // 1 <= bits <= 32
    double nextDouble();     // [0, 1)
    bool nextBoolean() { return next(1) != 0; }
    int64_t nextLong();
    double nextGaussian();

    int64_t seed = 0;  // the state, in [0, 2^48)
    bool hasSpareGaussian = false;
    double spareGaussian = 0.0;
};

}  // namespace plx::JavaUtil

namespace plx {
// The copy-number models know the same generator by this name.
using Lcg48Random = JavaUtil::Random;
}  // namespace plx
