// CRC-32 by folding with carry-less multiplication. The data is taken as one
// polynomial, most significant coefficient first and bit-reflected within each
// byte; four 128-bit lanes hold the unreduced remainder of the last 64 bytes,
// and each step multiplies them by x^512 (modulo P) and adds the next 64
// bytes. In a lane, bit i holds the coefficient of x^(127-i), so a lane's low
// 64 bits are its high-degree half.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "base/crc32.h"

namespace plx {

#define PLX_FOLD_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

namespace {

// Powers of x modulo P = x^32 + 0x04C11DB7, bit-reflected into 33 bits (bit j
// holds the coefficient of x^(32-j)): the carry-less product of a lane half
// with one of them is then already aligned as a lane.
constexpr long long kFold4High = 0x154442BD4;  // x^544: moves a high half on by 64 bytes
constexpr long long kFold4Low = 0x1C6E41596;   // x^480: moves a low half on by 64 bytes
constexpr long long kFold1High = 0x1751997D0;  // x^160: moves a high half on by 16 bytes
constexpr long long kFold1Low = 0xCCAA009E;    // x^96
constexpr long long kX64 = 0x163CD6124;        // x^64
// Barrett reduction: floor(x^64 / P) and P, both without their x^32 term.
constexpr long long kBarrettMu = 0x1F7011640;
constexpr long long kBarrettPoly = 0x1DB710640;
// The all-ones preset times x^-512: placed 64 bytes before the data, it
// lands on the first four data bytes.
constexpr int kInitialLane0 = int(0x9DB42487u);

// Entry n (1..15) moves the first n bytes of a block to its end and zeroes
// the others; with its top bits flipped it moves bytes n..15 to the start.
constexpr std::array<std::array<uint8_t, 16>, 16> makeShiftMasks() {
    std::array<std::array<uint8_t, 16>, 16> masks{};
    for (int n = 1; n < 16; ++n) {
        for (int i = 0; i < 16; ++i)
            masks[n][i] = uint8_t(((i + n) & 15) | (i < 16 - n ? 0x80 : 0));
    }
    return masks;
}
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 16> kShiftMasks = makeShiftMasks();

struct Lanes {
    __m128i l[4];
};

// lane * x^(8 * distance), reduced to 96 significant bits.
PLX_FOLD_TARGET inline __m128i fold(__m128i lane, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x10),
                         _mm_clmulepi64_si128(lane, constants, 0x01));
}

// Shifts the 64-byte state on by n (1..15) bytes and appends the n bytes at
// data, read through a copy so that nothing past them is touched.
PLX_FOLD_TARGET void foldPartial(Lanes& s, const unsigned char* data, size_t n, __m128i fold4) {
    alignas(16) unsigned char block[16] = {};
    std::memcpy(block + 16 - n, data, n);
    const __m128i toEnd = _mm_load_si128(reinterpret_cast<const __m128i*>(kShiftMasks[n].data()));
    const __m128i toStart = _mm_xor_si128(toEnd, _mm_set1_epi8(char(0x80)));
    const __m128i out = _mm_shuffle_epi8(s.l[0], toEnd);
    for (int i = 0; i < 3; ++i) {
        s.l[i] =
            _mm_or_si128(_mm_shuffle_epi8(s.l[i], toStart), _mm_shuffle_epi8(s.l[i + 1], toEnd));
    }
    s.l[3] = _mm_or_si128(_mm_shuffle_epi8(s.l[3], toStart),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(block)));
    s.l[3] = _mm_xor_si128(s.l[3], fold(out, fold4));
}

PLX_FOLD_TARGET uint32_t foldCRC32(const unsigned char* data, size_t len) {
    const __m128i fold4 = _mm_set_epi64x(kFold4High, kFold4Low);
    Lanes s = {{_mm_cvtsi32_si128(kInitialLane0), _mm_setzero_si128(), _mm_setzero_si128(),
                _mm_setzero_si128()}};
    const unsigned char* p = data;
    const unsigned char* const end = data + len;

    if (len >= 16) {
        const size_t head = -reinterpret_cast<uintptr_t>(p) & 15;
        if (head != 0) {
            foldPartial(s, p, head, fold4);
            p += head;
        }
        for (; end - p >= 64; p += 64) {
            for (int i = 0; i < 4; ++i) {
                const __m128i in = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
                s.l[i] = _mm_xor_si128(fold(s.l[i], fold4), in);
            }
        }
        // 1 to 3 whole blocks: the lanes move along by as many positions,
        // and those that leave are folded onto the new blocks.
        const int blocks = int((end - p) / 16);
        if (blocks != 0) {
            Lanes next;
            const int kept = 4 - blocks;
            for (int i = 0; i < 4; ++i) {
                if (i < kept) {
                    next.l[i] = s.l[i + blocks];
                } else {
                    const __m128i in =
                        _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16 * (i - kept)));
                    next.l[i] = _mm_xor_si128(fold(s.l[i - kept], fold4), in);
                }
            }
            s = next;
            p += 16 * blocks;
        }
    }
    if (p != end) foldPartial(s, p, size_t(end - p), fold4);

    // Four lanes into one, 16 bytes at a time.
    const __m128i fold1 = _mm_set_epi64x(kFold1High, kFold1Low);
    __m128i r = _mm_xor_si128(fold(s.l[0], fold1), s.l[1]);
    r = _mm_xor_si128(fold(r, fold1), s.l[2]);
    r = _mm_xor_si128(fold(r, fold1), s.l[3]);

    // The register is r * x^32 mod P. First 128 to 96 significant bits (the
    // result is x^32 times them), then 96 to 64 (x^64 times them).
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    r = _mm_xor_si128(_mm_srli_si128(r, 8),
                      _mm_clmulepi64_si128(r, _mm_cvtsi64_si128(kFold1Low), 0x00));
    r = _mm_xor_si128(_mm_srli_si128(r, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(r, low32), _mm_cvtsi64_si128(kX64), 0x00));

    // Barrett: the quotient by P of the 64 significant bits is
    // high32 + floor(high32 * (mu - x^32) / x^32), left in bits 0..31; adding
    // quotient * P leaves the remainder in bits 32..63.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(r, low32), _mm_cvtsi64_si128(kBarrettMu), 0x00);
    q = _mm_and_si128(_mm_xor_si128(q, r), low32);
    r = _mm_xor_si128(r, _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(kBarrettPoly), 0x00));
    return ~uint32_t(_mm_extract_epi32(r, 1));
}

}  // namespace

uint32_t crc32_pclmul_fold(const unsigned char* data, size_t len) {
    return foldCRC32(data, len);
}

}  // namespace plx
