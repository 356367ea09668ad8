// The per-base step of the Genotyper pileup: one table row added into a
// pileup row. Inline, as it runs once per aligned base.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace plx {

// dst += row over rowLength doubles; both 16-byte aligned, rowLength even.
inline void addLikelihoodRow(double* dst, const double* row, int32_t rowLength) {
    if (rowLength == 10) {
        // The diploid row: five fixed pairs.
        _mm_store_pd(dst + 0, _mm_add_pd(_mm_load_pd(dst + 0), _mm_load_pd(row + 0)));
        _mm_store_pd(dst + 2, _mm_add_pd(_mm_load_pd(dst + 2), _mm_load_pd(row + 2)));
        _mm_store_pd(dst + 4, _mm_add_pd(_mm_load_pd(dst + 4), _mm_load_pd(row + 4)));
        _mm_store_pd(dst + 6, _mm_add_pd(_mm_load_pd(dst + 6), _mm_load_pd(row + 6)));
        _mm_store_pd(dst + 8, _mm_add_pd(_mm_load_pd(dst + 8), _mm_load_pd(row + 8)));
        return;
    }
    for (int32_t k = 0; k + 1 < rowLength; k += 2)
        _mm_store_pd(dst + k, _mm_add_pd(_mm_load_pd(dst + k), _mm_load_pd(row + k)));
}

}  // namespace plx
