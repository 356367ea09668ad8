// java.util.Random's generator, bit for bit: the state arithmetic runs in
// unsigned 64-bit words so that wrap-around is defined.
#include "stats/javarandom.h"

#include <cmath>
#include <cstring>

namespace plx::JavaUtil {

namespace {
constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kAddend = 0xBULL;
constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;
// The JDK computes the deviates with StrictMath.log, the classic fdlibm
// algorithm; the C library's log may differ in the last bit, and the draws
// must be the same on every machine.
double strictLog(double x) {
    // ln 2 in two parts: the high one ends in zero bits, so k * ln2Hi is exact and ln2Lo adds the
    // rest.
    constexpr double ln2Hi = 6.93147180369123816490e-01;
    constexpr double ln2Lo = 1.90821492927058770002e-10;
    constexpr double two54 = 1.80143985094819840000e+16;
    constexpr double lg1 = 6.666666666666735130e-01;
    constexpr double lg2 = 3.999999999940941908e-01;
    constexpr double lg3 = 2.857142874366239149e-01;
    constexpr double lg4 = 2.222219843214978396e-01;
    constexpr double lg5 = 1.818357216161805012e-01;
    constexpr double lg6 = 1.531383769920937332e-01;
    constexpr double lg7 = 1.479819860511658591e-01;
    auto high = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return int32_t(uint32_t(b >> 32));
    };
    auto low = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return uint32_t(b);
    };
    auto withHigh = [](double v, int32_t h) {
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        b = (uint64_t(uint32_t(h)) << 32) | (b & 0xffffffffULL);
        std::memcpy(&v, &b, sizeof b);
        return v;
    };
    int32_t hx = high(x);
    int32_t k = 0;
    if (hx < 0x00100000) {  // below the smallest normal
        if (((hx & 0x7fffffff) | int32_t(low(x))) == 0) return -two54 / 0.0;
        if (hx < 0) return (x - x) / 0.0;
        // A subnormal is scaled by 2^54 into the normal range, and k takes the 54 back.
        k -= 54;
        x *= two54;
        hx = high(x);
    }
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    // i becomes 0x100000 when the mantissa is at or above about sqrt(2); x is then halved and k
    // raised by one. For 1.5, x becomes 0.75 and k is 1.
    int32_t i = (hx + 0x95f64) & 0x100000;
    x = withHigh(x, hx | (i ^ 0x3ff00000));  // x or x/2, in [sqrt(2)/2, sqrt(2))
    k += i >> 20;
    const double f = x - 1.0;
    const double dk = double(k);
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0.0) return k == 0 ? 0.0 : dk * ln2Hi + dk * ln2Lo;
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        return k == 0 ? f - r : dk * ln2Hi - ((r - dk * ln2Lo) - f);
    }
    // With s = f / (2 + f), log(1 + f) equals log((1 + s) / (1 - s)), whose series has only odd
    // powers of s; r sums its tail.
    const double s = f / (2.0 + f);
    const double z = s * s;
    i = hx - 0x6147a;
    const double w = z * z;
    const int32_t j = 0x6b851 - hx;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    i |= j;
    const double r = t2 + t1;
    // i | j is positive only when neither is negative, that is for mantissas of about 1.38 to
    // 1.42. Both branches evaluate the same formula, grouped differently.
    if (i > 0) {
        const double hfsq = 0.5 * f * f;
        return k == 0 ? f - (hfsq - s * (hfsq + r))
                      : dk * ln2Hi - ((hfsq - (s * (hfsq + r) + dk * ln2Lo)) - f);
    }
    return k == 0 ? f - s * (f - r) : dk * ln2Hi - ((s * (f - r) - dk * ln2Lo) - f);
}

}  // namespace

void Random::setSeed(int64_t s) {
    seed = int64_t((uint64_t(s) ^ kMultiplier) & kMask);
    // A spare from the old sequence must not surface after a reseed.
    hasSpareGaussian = false;
}

int32_t Random::next(int bits) {
    const uint64_t state = (uint64_t(seed) * kMultiplier + kAddend) & kMask;
    seed = int64_t(state);
    // Takes the top bits of the state, since the low bits of such a generator have short periods.
    // With 32 bits the value can be negative.
    return int32_t(uint32_t(state >> (48 - bits)));
}

double Random::nextDouble() {
    // Separate statements fix the order of the draws, which supply the upper 26 and the lower 27
    // bits of a 53-bit integer.
    const int64_t a = next(26);
    const int64_t b = next(27);
    return double((a << 27) + b) * 0x1.0p-53;
}

int64_t Random::nextLong() {
    const int64_t a = next(32);
    const int64_t b = next(32);
    // b is signed, so a negative b borrows one from the upper half: a = 1 and b = -1 give 2^32 -
    // 1.
    return int64_t((uint64_t(a) << 32) + uint64_t(b));
}

double Random::nextGaussian() {
    if (hasSpareGaussian) {
        hasSpareGaussian = false;
        return spareGaussian;
    }
    double u, w, s;
    // The polar method needs a point inside the unit circle, and s = 0 would divide by zero. An
    // accepted point yields two deviates; the second is kept for the next call.
    do {
        u = 2 * nextDouble() - 1;
        w = 2 * nextDouble() - 1;
        s = u * u + w * w;
    } while (s >= 1 || s == 0);
    const double m = std::sqrt(strictLog(s) * (-2.0) / s);
    spareGaussian = w * m;
    hasSpareGaussian = true;
    return u * m;
}

}  // namespace plx::JavaUtil
