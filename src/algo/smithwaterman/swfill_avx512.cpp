// The vectorised fill's row kernel with AVX-512: sixteen 32-bit lanes per
// step, otherwise the recurrence of swfill_simd.h. A one-lane shift with the
// gap start in the emptied lanes is one masked lane permute.
#if defined(__GNUC__) && !defined(__clang__)
// GCC's own _mm512 set and permute helpers read undefined vectors on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>

#include "algo/smithwaterman/swkernels.h"

#define SW_AVX512 __attribute__((target("avx512f")))

namespace plx::swkernel {

SW_AVX512 void fillVectorRowsAVX512(const VectorMatrices& mx, const char* reference, int32_t n,
                                    const SWParameters& p, bool gapBoundary) {
    const size_t S = mx.stride;
    const int32_t e = std::max(p.gapOpen, p.gapExtend);
    const __m512i vOpen = _mm512_set1_epi32(p.gapOpen);
    const __m512i vExtend = _mm512_set1_epi32(p.gapExtend);
    const __m512i vE = _mm512_set1_epi32(e);
    const __m512i vE2 = _mm512_set1_epi32(2 * e);
    const __m512i vE4 = _mm512_set1_epi32(4 * e);
    const __m512i vE8 = _mm512_set1_epi32(8 * e);
    const __m512i vE16 = _mm512_set1_epi32(16 * e);
    const __m512i vSteps = _mm512_mullo_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), vE);
    const __m512i vStart = _mm512_set1_epi32(kGapStateStart);
    // Lane k takes lane k - shift; the lanes below shift keep the gap start.
    const __m512i shift1 = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    const __m512i shift2 = _mm512_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
    const __m512i shift4 = _mm512_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
    const __m512i shift8 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i lane15 = _mm512_set1_epi32(15);
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t* prof = mx.profile + size_t(kProfileRowOfBase[uint8_t(reference[i - 1])]) * S;
        const int32_t* up = mx.H + size_t(i - 1) * S;
        const int32_t* upV = mx.V + size_t(i - 1) * S;
        int32_t* h = mx.H + size_t(i) * S;
        int32_t* v = mx.V + size_t(i) * S;
        int32_t* w = mx.W + size_t(i) * S;
        const __m512i boundary =
            _mm512_set1_epi32(gapBoundary ? p.gapOpen + (i - 1) * p.gapExtend : 0);
        __m512i carry = vStart;  // W of the step's first column
        for (size_t c = 0; c < S; c += 16) {
            const __m512i hUp = _mm512_load_si512(up + c);
            const __m512i vUp = _mm512_load_si512(upV + c);
            const __m512i vv =
                _mm512_max_epi32(_mm512_add_epi32(hUp, vOpen), _mm512_add_epi32(vUp, vExtend));
            _mm512_store_si512(v + c, vv);
            const __m512i diag =
                _mm512_add_epi32(_mm512_loadu_si512(up + c - 1), _mm512_load_si512(prof + c));
            __m512i d = _mm512_max_epi32(diag, vv);
            if (c == 0) d = _mm512_mask_blend_epi32(0x0001, d, boundary);  // column 0's boundary
            const __m512i a = _mm512_add_epi32(d, vOpen);
            // s[k] = max over l < k of a[l] + (k - 1 - l) * e
            __m512i s = _mm512_mask_permutexvar_epi32(vStart, 0xFFFE, shift1, a);
            s = _mm512_max_epi32(
                s, _mm512_add_epi32(_mm512_mask_permutexvar_epi32(vStart, 0xFFFE, shift1, s), vE));
            s = _mm512_max_epi32(
                s, _mm512_add_epi32(_mm512_mask_permutexvar_epi32(vStart, 0xFFFC, shift2, s), vE2));
            s = _mm512_max_epi32(
                s, _mm512_add_epi32(_mm512_mask_permutexvar_epi32(vStart, 0xFFF0, shift4, s), vE4));
            s = _mm512_max_epi32(
                s, _mm512_add_epi32(_mm512_mask_permutexvar_epi32(vStart, 0xFF00, shift8, s), vE8));
            const __m512i ww = _mm512_max_epi32(s, _mm512_add_epi32(carry, vSteps));
            _mm512_store_si512(w + c, ww);
            _mm512_store_si512(h + c, _mm512_max_epi32(d, ww));
            // W of the next step's first column: from lane 15 of a and s, or
            // the carry extended over sixteen columns.
            const __m512i next =
                _mm512_permutexvar_epi32(lane15, _mm512_max_epi32(a, _mm512_add_epi32(s, vE)));
            carry = _mm512_max_epi32(next, _mm512_add_epi32(carry, vE16));
        }
    }
}

}  // namespace plx::swkernel
