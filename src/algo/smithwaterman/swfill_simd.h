// The row kernel of the vectorised fill, four 32-bit lanes per step. Included
// by one .cpp per instruction set, which defines SW_TARGET (a target
// attribute or nothing), SW_KERNEL (the entry's name) and SW_MAX_EPI32.
//
// Per row: deletion states and the diagonal for four columns at once, then
// the insertion states by a prefix scan inside the four lanes with a carry
// between steps. W[c + 1] = max(H[c] + open, W[c] + extend) with
// H[c] = max(D[c], W[c]) (D: the cell before insertions) is rewritten as
// max(D[c] + open, W[c] + max(open, extend)), so the lanes need only D.
#include <emmintrin.h>

#include <algorithm>

namespace plx::swkernel {

SW_TARGET void SW_KERNEL(const VectorMatrices& mx, const char* reference, int32_t n,
                         const SWParameters& p, bool gapBoundary) {
    const size_t S = mx.stride;
    const int32_t e = std::max(p.gapOpen, p.gapExtend);
    const __m128i vOpen = _mm_set1_epi32(p.gapOpen);
    const __m128i vExtend = _mm_set1_epi32(p.gapExtend);
    const __m128i vE = _mm_set1_epi32(e);
    const __m128i vE2 = _mm_set1_epi32(2 * e);
    const __m128i vE4 = _mm_set1_epi32(4 * e);
    const __m128i vSteps = _mm_setr_epi32(0, e, 2 * e, 3 * e);
    const __m128i start0 = _mm_setr_epi32(kGapStateStart, 0, 0, 0);
    const __m128i start01 = _mm_setr_epi32(kGapStateStart, kGapStateStart, 0, 0);
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t* prof = mx.profile + size_t(kProfileRowOfBase[uint8_t(reference[i - 1])]) * S;
        const int32_t* up = mx.H + size_t(i - 1) * S;
        const int32_t* upV = mx.V + size_t(i - 1) * S;
        int32_t* h = mx.H + size_t(i) * S;
        int32_t* v = mx.V + size_t(i) * S;
        int32_t* w = mx.W + size_t(i) * S;
        const int32_t boundary = gapBoundary ? p.gapOpen + (i - 1) * p.gapExtend : 0;
        __m128i carry = _mm_set1_epi32(kGapStateStart);  // W of the step's first column
        for (size_t c = 0; c < S; c += 4) {
            const __m128i hUp = _mm_load_si128(reinterpret_cast<const __m128i*>(up + c));
            const __m128i vUp = _mm_load_si128(reinterpret_cast<const __m128i*>(upV + c));
            const __m128i vv = SW_MAX_EPI32(_mm_add_epi32(hUp, vOpen), _mm_add_epi32(vUp, vExtend));
            _mm_store_si128(reinterpret_cast<__m128i*>(v + c), vv);
            const __m128i diag =
                _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c - 1)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(prof + c)));
            __m128i d = SW_MAX_EPI32(diag, vv);
            if (c == 0)  // column 0 keeps its boundary score
                d = _mm_castps_si128(
                    _mm_move_ss(_mm_castsi128_ps(d), _mm_castsi128_ps(_mm_cvtsi32_si128(boundary))));
            const __m128i a = _mm_add_epi32(d, vOpen);
            // s[k] = max over l < k of a[l] + (k - 1 - l) * e
            __m128i s = _mm_or_si128(_mm_slli_si128(a, 4), start0);
            s = SW_MAX_EPI32(s, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(s, 4), start0), vE));
            s = SW_MAX_EPI32(s, _mm_add_epi32(_mm_or_si128(_mm_slli_si128(s, 8), start01), vE2));
            const __m128i ww = SW_MAX_EPI32(s, _mm_add_epi32(carry, vSteps));
            _mm_store_si128(reinterpret_cast<__m128i*>(w + c), ww);
            _mm_store_si128(reinterpret_cast<__m128i*>(h + c), SW_MAX_EPI32(d, ww));
            // W of the next step's first column: from lane 3 of a and s, or
            // the carry extended over four columns.
            const __m128i next = _mm_shuffle_epi32(SW_MAX_EPI32(a, _mm_add_epi32(s, vE)), 0xFF);
            carry = SW_MAX_EPI32(next, _mm_add_epi32(carry, vE4));
        }
    }
}

}  // namespace plx::swkernel
