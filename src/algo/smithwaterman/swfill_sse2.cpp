// The vectorised fill's row kernel at SSE2, the x86-64 baseline (max of
// signed lanes by compare and select).
#include <emmintrin.h>

#include "algo/smithwaterman/swkernels.h"

namespace {
inline __m128i maxEpi32SSE2(__m128i a, __m128i b) {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}
}  // namespace

#define SW_TARGET
#define SW_KERNEL fillVectorRowsSSE2
#define SW_MAX_EPI32 maxEpi32SSE2
#include "algo/smithwaterman/swfill_simd.h"
