// The vectorised fill's row kernel with SSE4.1's signed lane maximum.
#include <smmintrin.h>

#include "algo/smithwaterman/swkernels.h"

#define SW_TARGET __attribute__((target("sse4.1")))
#define SW_KERNEL fillVectorRowsSSE41
#define SW_MAX_EPI32 _mm_max_epi32
#include "algo/smithwaterman/swfill_simd.h"
