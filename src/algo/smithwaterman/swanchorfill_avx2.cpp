// The anchored fills with AVX2: eight 32-bit lanes per step, the row kernel
// of swanchorfill_simd.h. A shift across the two 128-bit halves pairs them
// with one lane permute and aligns the bytes; a row's last columns are
// masked loads and stores.
#include <immintrin.h>

#include <cstdint>

#include "algo/smithwaterman/swkernels.h"

#define SW_TARGET __attribute__((target("avx2")))

namespace plx::swkernel {

namespace {

struct Lanes {
    using V = __m256i;
    using M = __m256i;  // all ones in the lanes that hold
    static constexpr int32_t kWidth = 8;

    SW_TARGET static V set1(int32_t x) { return _mm256_set1_epi32(x); }
    SW_TARGET static V iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
    SW_TARGET static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    SW_TARGET static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    SW_TARGET static V mullo(V a, V b) { return _mm256_mullo_epi32(a, b); }
    SW_TARGET static V max(V a, V b) { return _mm256_max_epi32(a, b); }
    SW_TARGET static V bitOr(V a, V b) { return _mm256_or_si256(a, b); }
    SW_TARGET static M eq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
    SW_TARGET static M gt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
    SW_TARGET static M ge(V a, V b) { return _mm256_cmpeq_epi32(_mm256_max_epi32(a, b), a); }
    // m ? a : b per lane
    SW_TARGET static V select(M m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
    SW_TARGET static V bits(M m, int32_t x) { return _mm256_and_si256(m, set1(x)); }
    // Lanes moved up by k, the low k lanes from the top k of before.
    template <int k>
    SW_TARGET static V shift(V v, V before) {
        const V pair = _mm256_permute2x128_si256(before, v, 0x21);  // before's high, v's low half
        if constexpr (k == 4)
            return pair;
        else
            return _mm256_alignr_epi8(v, pair, 16 - 4 * k);
    }
    SW_TARGET static V lastLane(V v) { return _mm256_permutevar8x32_epi32(v, set1(7)); }
    SW_TARGET static V load(const int32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    SW_TARGET static void store(int32_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    SW_TARGET static M first(int32_t count) { return _mm256_cmpgt_epi32(set1(count), iota()); }
    SW_TARGET static V loadN(const int32_t* p, int32_t count) {
        return _mm256_maskload_epi32(p, first(count));
    }
    SW_TARGET static void storeN(int32_t* p, V v, int32_t count) {
        _mm256_maskstore_epi32(p, first(count), v);
    }
    // kWidth bytes from p, zero-extended, in order or reversed.
    SW_TARGET static V bytes(const char* p) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    SW_TARGET static V reversedBytes(const char* p) {
        return _mm256_permutevar8x32_epi32(bytes(p), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
};

}  // namespace

}  // namespace plx::swkernel

#include "algo/smithwaterman/swanchorfill_simd.h"

namespace plx::swkernel {

SW_TARGET void fillAnchorForwardAVX2(const SWAnchorMatrices& mx, const char* R, int32_t n,
                                     const char* A, int32_t from, int32_t to,
                                     const SWParameters& p) {
    anchorForward(mx, R, n, A, from, to, p);
}

SW_TARGET void fillAnchorBackwardAVX2(const SWAnchorMatrices& mx, const char* R, int32_t n,
                                      const char* A, int32_t m, int32_t from, int32_t to,
                                      const SWParameters& p) {
    anchorBackward(mx, R, n, A, m, from, to, p);
}

}  // namespace plx::swkernel
