// The vectorised fill's row kernel with AVX2: eight 32-bit lanes per step,
// otherwise the recurrence of swfill_simd.h (the insertion states by a
// prefix scan inside the lanes with a carry between steps). A one-lane
// shift across the two 128-bit halves is a lane permute and a blend of the
// gap start into the emptied lanes.
#include <immintrin.h>

#include <algorithm>

#include "algo/smithwaterman/swkernels.h"

#define SW_AVX2 __attribute__((target("avx2")))

namespace plx::swkernel {

SW_AVX2 void fillVectorRowsAVX2(const VectorMatrices& mx, const char* reference, int32_t n,
                                const SWParameters& p, bool gapBoundary) {
    const size_t S = mx.stride;
    const int32_t e = std::max(p.gapOpen, p.gapExtend);
    const __m256i vOpen = _mm256_set1_epi32(p.gapOpen);
    const __m256i vExtend = _mm256_set1_epi32(p.gapExtend);
    const __m256i vE = _mm256_set1_epi32(e);
    const __m256i vE2 = _mm256_set1_epi32(2 * e);
    const __m256i vE4 = _mm256_set1_epi32(4 * e);
    const __m256i vE8 = _mm256_set1_epi32(8 * e);
    const __m256i vSteps = _mm256_setr_epi32(0, e, 2 * e, 3 * e, 4 * e, 5 * e, 6 * e, 7 * e);
    const __m256i vStart = _mm256_set1_epi32(kGapStateStart);
    const __m256i shift1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i shift2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
    const __m256i shift4 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
    const __m256i lane7 = _mm256_set1_epi32(7);
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t* prof = mx.profile + size_t(kProfileRowOfBase[uint8_t(reference[i - 1])]) * S;
        const int32_t* up = mx.H + size_t(i - 1) * S;
        const int32_t* upV = mx.V + size_t(i - 1) * S;
        int32_t* h = mx.H + size_t(i) * S;
        int32_t* v = mx.V + size_t(i) * S;
        int32_t* w = mx.W + size_t(i) * S;
        const __m256i boundary =
            _mm256_set1_epi32(gapBoundary ? p.gapOpen + (i - 1) * p.gapExtend : 0);
        __m256i carry = vStart;  // W of the step's first column
        for (size_t c = 0; c < S; c += 8) {
            const __m256i hUp = _mm256_load_si256(reinterpret_cast<const __m256i*>(up + c));
            const __m256i vUp = _mm256_load_si256(reinterpret_cast<const __m256i*>(upV + c));
            const __m256i vv =
                _mm256_max_epi32(_mm256_add_epi32(hUp, vOpen), _mm256_add_epi32(vUp, vExtend));
            _mm256_store_si256(reinterpret_cast<__m256i*>(v + c), vv);
            const __m256i diag =
                _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + c - 1)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(prof + c)));
            __m256i d = _mm256_max_epi32(diag, vv);
            if (c == 0) d = _mm256_blend_epi32(d, boundary, 0x01);  // column 0 keeps its boundary
            const __m256i a = _mm256_add_epi32(d, vOpen);
            // s[k] = max over l < k of a[l] + (k - 1 - l) * e
            __m256i s = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, shift1), vStart, 0x01);
            s = _mm256_max_epi32(
                s,
                _mm256_add_epi32(
                    _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s, shift1), vStart, 0x01), vE));
            s = _mm256_max_epi32(
                s,
                _mm256_add_epi32(
                    _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s, shift2), vStart, 0x03), vE2));
            s = _mm256_max_epi32(
                s,
                _mm256_add_epi32(
                    _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s, shift4), vStart, 0x0F), vE4));
            const __m256i ww = _mm256_max_epi32(s, _mm256_add_epi32(carry, vSteps));
            _mm256_store_si256(reinterpret_cast<__m256i*>(w + c), ww);
            _mm256_store_si256(reinterpret_cast<__m256i*>(h + c), _mm256_max_epi32(d, ww));
            // W of the next step's first column: from lane 7 of a and s, or
            // the carry extended over eight columns.
            const __m256i next =
                _mm256_permutevar8x32_epi32(_mm256_max_epi32(a, _mm256_add_epi32(s, vE)), lane7);
            carry = _mm256_max_epi32(next, _mm256_add_epi32(carry, vE8));
        }
    }
}

}  // namespace plx::swkernel
