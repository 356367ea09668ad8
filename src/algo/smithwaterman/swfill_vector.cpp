// The vectorised fill's block layout, profile and boundary, and the choice
// of its row kernel.
#include <array>
#include <cstdint>
#include <stdexcept>

#include "algo/smithwaterman/swkernels.h"
#include "base/cpuid.h"
#include "base/errorformat.h"

namespace plx::swkernel {

bool vectorAVX2Usable() {
    return cpuFeatures().avx2;
}

bool vectorAVX512Usable() {
    return cpuFeatures().avx512f;
}

namespace {

// Profile row r is scored against kProfileBases[r], so this order must agree with the row numbers
// in kProfileRowOfBase.
constexpr char kProfileBases[5] = {'A', 'C', 'G', 'T', 'N'};

// Lanes of the widest kernel this processor runs: rows are whole steps of
// it and aligned to its vectors, so every narrower kernel fits them too.
size_t widestLanes() {
    // Fixed at first use, so sizing, layout and fill agree on one width for the life of the
    // process.
    static const size_t lanes = vectorAVX512Usable() ? 16 : vectorAVX2Usable() ? 8 : 4;
    return lanes;
}

size_t rowStride(int32_t m) {
    const size_t lanes = widestLanes();
    // Rounds m + 1 up to whole steps; the mask works because lanes is a power of two. With 8
    // lanes, m = 7 gives 15 & ~7 = 8 and m = 8 gives 16.
    return (size_t(m) + lanes) & ~(lanes - 1);
}

}  // namespace

size_t vectorBlockEntries(int32_t n, int32_t m) {
    // One vector before H, H, V and W of n + 1 rows, five profile rows, and
    // up to a vector less one entry to reach the vectors' alignment.
    size_t rows = 0, entries = 0;
    // The sign tests come first, before n and m are used as size_t. rows ends as 3 * (n + 1) + 5:
    // for n = 10, m = 20 and 16 lanes that is 38 rows of 32 entries, plus 31, so 1247. The last
    // test keeps the byte count within size_t.
    if (n < 0 || m < 0 || __builtin_add_overflow(size_t(n) + 1, size_t(n) + 1, &rows) ||
        __builtin_add_overflow(rows, size_t(n) + 1 + 5, &rows) ||
        __builtin_mul_overflow(rows, rowStride(m), &entries) ||
        __builtin_add_overflow(entries, 2 * widestLanes() - 1, &entries) ||
        entries > SIZE_MAX / sizeof(int32_t))
        PLX_THROW(std::invalid_argument,
                  "Smith-Waterman matrices for %d reference and %d alternate bases are too large",
                  n, m);
    return entries;
}

// The result only points into block, which must outlive it.
VectorMatrices layoutVectorBlock(int32_t* block, int32_t n, int32_t m) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    const size_t alignment = widestLanes() * sizeof(int32_t);
    // Skips to the next vector boundary, or nowhere if already on one: with 64-byte alignment, an
    // address 16 bytes past a boundary skips 48 bytes, which is 12 entries.
    int32_t* aligned = block + ((alignment - address % alignment) % alignment) / sizeof(int32_t);
    VectorMatrices mx;
    mx.stride = rowStride(m);
    const size_t matrix = (size_t(n) + 1) * mx.stride;
    mx.H = aligned + widestLanes();
    mx.V = mx.H + matrix;
    mx.W = mx.V + matrix;
    mx.profile = mx.W + matrix;
    return mx;
}

// Writes what the row kernels take as given: the profile, the vector before H, and row 0 of H, V
// and W. The kernels start at row 1 and are told by gapBoundary how to score column 0.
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
        // Kernels work in whole steps, so the padding columns are read too. They lie right of
        // column m, and gap and diagonal scores move only down and to the right, so padding does
        // not alter columns 1 to m.
        for (size_t j = size_t(m) + 1; j < S; ++j) prof[j] = 0;
    }
    const bool gapBoundary = strategy == GAP_AT_BOTH_ENDS || strategy == GAP_AT_START;
    // The diagonal load for column 0 starts one entry before its row, which for row 0 is H[-1].
    for (int32_t k = -int32_t(widestLanes()); k < 0; ++k) mx.H[k] = 0;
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
    // Tested before the call, since a processor without these instructions would fault inside the
    // kernel.
    if (!cpuFeatures().sse41)
        throwUntranslated<std::runtime_error>("SSE4.1 instructions are not supported");
    fillVectorWith(fillVectorRowsSSE41, mx, reference, n, alternate, m, p, strategy);
}

void fillVectorAVX2(const VectorMatrices& mx, const char* reference, int32_t n,
                    const char* alternate, int32_t m, const SWParameters& p,
                    OverhangStrategy strategy) {
    if (!vectorAVX2Usable())
        throwUntranslated<std::runtime_error>("AVX2 instructions are not supported");
    fillVectorWith(fillVectorRowsAVX2, mx, reference, n, alternate, m, p, strategy);
}

void fillVectorAVX512(const VectorMatrices& mx, const char* reference, int32_t n,
                      const char* alternate, int32_t m, const SWParameters& p,
                      OverhangStrategy strategy) {
    if (!vectorAVX512Usable())
        throwUntranslated<std::runtime_error>("AVX-512 instructions are not supported");
    fillVectorWith(fillVectorRowsAVX512, mx, reference, n, alternate, m, p, strategy);
}

void fillVector(const VectorMatrices& mx, const char* reference, int32_t n, const char* alternate,
                int32_t m, const SWParameters& p, OverhangStrategy strategy) {
    // Tests the widths in the same order as widestLanes, so the chosen kernel's step divides the
    // stride and its aligned loads fit the layout. The choice is made once, on the first call.
    static const auto rows = vectorAVX512Usable()  ? fillVectorRowsAVX512
                             : vectorAVX2Usable()  ? fillVectorRowsAVX2
                             : cpuFeatures().sse41 ? fillVectorRowsSSE41
                                                   : fillVectorRowsSSE2;
    fillVectorWith(rows, mx, reference, n, alternate, m, p, strategy);
}

}  // namespace plx::swkernel
