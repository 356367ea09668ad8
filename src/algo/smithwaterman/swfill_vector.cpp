// The vectorised fill's block layout, profile and boundary, and the choice
// of its row kernel.
#include <array>
#include <cstdint>
#include <stdexcept>

#include "algo/smithwaterman/swkernels.h"
#include "base/cpuid.h"
#include "base/errorformat.h"

namespace plx::swkernel {

namespace {

constexpr char kProfileBases[5] = {'A', 'C', 'G', 'T', 'N'};

size_t rowStride(int32_t m) {
    return (size_t(m) + 1 + 3) & ~size_t(3);
}

}  // namespace

size_t vectorBlockEntries(int32_t n, int32_t m) {
    // 4 entries before H, H, V and W of n + 1 rows, five profile rows, and
    // up to 3 entries to reach a 16-byte boundary.
    size_t rows = 0, entries = 0;
    if (n < 0 || m < 0 || __builtin_add_overflow(size_t(n) + 1, size_t(n) + 1, &rows) ||
        __builtin_add_overflow(rows, size_t(n) + 1 + 5, &rows) ||
        __builtin_mul_overflow(rows, rowStride(m), &entries) ||
        __builtin_add_overflow(entries, size_t(4 + 3), &entries) ||
        entries > SIZE_MAX / sizeof(int32_t))
        PLX_THROW(std::invalid_argument,
                  "Smith-Waterman matrices for %d reference and %d alternate bases are too large",
                  n, m);
    return entries;
}

VectorMatrices layoutVectorBlock(int32_t* block, int32_t n, int32_t m) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    int32_t* aligned = block + ((16 - address % 16) % 16) / sizeof(int32_t);
    VectorMatrices mx;
    mx.stride = rowStride(m);
    const size_t matrix = (size_t(n) + 1) * mx.stride;
    mx.H = aligned + 4;
    mx.V = mx.H + matrix;
    mx.W = mx.V + matrix;
    mx.profile = mx.W + matrix;
    return mx;
}

void fillVectorWith(void (*rows)(const VectorMatrices&, const char*, int32_t, const SWParameters&,
                                 bool),
                    const VectorMatrices& mx, const char* reference, int32_t n,
                    const char* alternate, int32_t m, const SWParameters& p,
                    OverhangStrategy strategy) {
    if (n == 0) throwUntranslated<std::runtime_error>("strlen(reference) == 0");
    if (m == 0) throwUntranslated<std::runtime_error>("strlen(alternate) == 0");
    const size_t S = mx.stride;
    for (int32_t r = 0; r < 5; ++r) {
        int32_t* prof = mx.profile + size_t(r) * S;
        prof[0] = 0;
        for (int32_t j = 1; j <= m; ++j)
            prof[j] = alternate[j - 1] == kProfileBases[r] ? p.match : p.mismatch;
        for (size_t j = size_t(m) + 1; j < S; ++j) prof[j] = 0;
    }
    const bool gapBoundary = strategy == GAP_AT_BOTH_ENDS || strategy == GAP_AT_START;
    for (int32_t k = -4; k < 0; ++k) mx.H[k] = 0;
    mx.H[0] = 0;
    for (size_t j = 1; j < S; ++j)
        mx.H[j] = gapBoundary && j <= size_t(m) ? p.gapOpen + int32_t(j - 1) * p.gapExtend : 0;
    for (size_t j = 0; j < S; ++j) {
        mx.V[j] = kGapStateStart;
        mx.W[j] = kGapStateStart;
    }
    rows(mx, reference, n, p, gapBoundary);
}

void fillVectorSSE2(const VectorMatrices& mx, const char* reference, int32_t n,
                    const char* alternate, int32_t m, const SWParameters& p,
                    OverhangStrategy strategy) {
    fillVectorWith(fillVectorRowsSSE2, mx, reference, n, alternate, m, p, strategy);
}

void fillVectorSSE41(const VectorMatrices& mx, const char* reference, int32_t n,
                     const char* alternate, int32_t m, const SWParameters& p,
                     OverhangStrategy strategy) {
    if (!cpuFeatures().sse41)
        throwUntranslated<std::runtime_error>("SSE4.1 instructions are not supported");
    fillVectorWith(fillVectorRowsSSE41, mx, reference, n, alternate, m, p, strategy);
}

void fillVector(const VectorMatrices& mx, const char* reference, int32_t n, const char* alternate,
                int32_t m, const SWParameters& p, OverhangStrategy strategy) {
    static const bool sse41 = cpuFeatures().sse41;
    fillVectorWith(sse41 ? fillVectorRowsSSE41 : fillVectorRowsSSE2, mx, reference, n, alternate,
                   m, p, strategy);
}

}  // namespace plx::swkernel
