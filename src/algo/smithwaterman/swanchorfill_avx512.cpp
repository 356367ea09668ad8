// The anchored fills with AVX-512: sixteen 32-bit lanes per step, the row
// kernel of swanchorfill_simd.h. A lane shift is one lane alignment; a
// row's last columns are masked loads and stores.
#if defined(__GNUC__) && !defined(__clang__)
// GCC's own _mm512 set and permute helpers read undefined vectors on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

#include "algo/smithwaterman/swkernels.h"

#define SW_TARGET __attribute__((target("avx512f")))

namespace plx::swkernel {

namespace {

struct Lanes {
    using V = __m512i;
    using M = __mmask16;
    static constexpr int32_t kWidth = 16;

    SW_TARGET static V set1(int32_t x) { return _mm512_set1_epi32(x); }
    SW_TARGET static V iota() {
        return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
    SW_TARGET static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    SW_TARGET static V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
    SW_TARGET static V mullo(V a, V b) { return _mm512_mullo_epi32(a, b); }
    SW_TARGET static V max(V a, V b) { return _mm512_max_epi32(a, b); }
    SW_TARGET static V bitOr(V a, V b) { return _mm512_or_si512(a, b); }
    SW_TARGET static M eq(V a, V b) { return _mm512_cmpeq_epi32_mask(a, b); }
    SW_TARGET static M gt(V a, V b) { return _mm512_cmpgt_epi32_mask(a, b); }
    SW_TARGET static M ge(V a, V b) { return _mm512_cmpge_epi32_mask(a, b); }
    // m ? a : b per lane
    SW_TARGET static V select(M m, V a, V b) { return _mm512_mask_blend_epi32(m, b, a); }
    SW_TARGET static V bits(M m, int32_t x) { return _mm512_maskz_mov_epi32(m, set1(x)); }
    // Lanes moved up by k, the low k lanes from the top k of before.
    template <int k>
    SW_TARGET static V shift(V v, V before) {
        return _mm512_alignr_epi32(v, before, 16 - k);
    }
    SW_TARGET static V lastLane(V v) { return _mm512_permutexvar_epi32(set1(15), v); }
    SW_TARGET static V load(const int32_t* p) { return _mm512_loadu_si512(p); }
    SW_TARGET static void store(int32_t* p, V v) { _mm512_storeu_si512(p, v); }
    SW_TARGET static __mmask16 first(int32_t count) { return __mmask16((1u << count) - 1); }
    SW_TARGET static V loadN(const int32_t* p, int32_t count) {
        return _mm512_maskz_loadu_epi32(first(count), p);
    }
    SW_TARGET static void storeN(int32_t* p, V v, int32_t count) {
        _mm512_mask_storeu_epi32(p, first(count), v);
    }
    // kWidth bytes from p, zero-extended, in order or reversed.
    SW_TARGET static V bytes(const char* p) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    SW_TARGET static V reversedBytes(const char* p) {
        return _mm512_permutexvar_epi32(
            _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), bytes(p));
    }
};

}  // namespace

}  // namespace plx::swkernel

#include "algo/smithwaterman/swanchorfill_simd.h"

namespace plx::swkernel {

SW_TARGET void fillAnchorForwardAVX512(const SWAnchorMatrices& mx, const char* R, int32_t n,
                                       const char* A, int32_t from, int32_t to,
                                       const SWParameters& p) {
    anchorForward(mx, R, n, A, from, to, p);
}

SW_TARGET void fillAnchorBackwardAVX512(const SWAnchorMatrices& mx, const char* R, int32_t n,
                                        const char* A, int32_t m, int32_t from, int32_t to,
                                        const SWParameters& p) {
    anchorBackward(mx, R, n, A, m, from, to, p);
}

}  // namespace plx::swkernel
