// The AVX-512 path of the haplotype-major AVX float engine, taken at run time
// where the processor and the operating system support AVX-512 F/BW/VL.
//
// Cells run along anti-diagonals of strips of 16 columns: lane l holds one
// column of the strip, and at step t every lane is one row further down
// than the lane on its right, so all 16 cells of a step are independent and
// the values stay in registers from step to step (the left neighbour comes
// from a one-lane shift). What is stored is pairhmm_strip.h's.
//
// Forward cells use the scalar engine's operations in its order (mul and add
// only, never fused), so they equal the scalar cells bit for bit. Backward
// cells fuse multiply-adds, within the rounding the engines may differ by.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")  // clang: -ffp-contract=off on every file
// GCC's own _mm512_alignr_epi32 reads an undefined vector it made on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>

#include "algo/pairhmm/pairhmm_strip.h"
#include "base/cpuid.h"

#define PLX_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace plx {

namespace pairhmm_detail {

namespace {

constexpr int kLanes = kStripColumns;
using Mask = __mmask16;

// Lanes whose cell lies on rows 1..n: lanes lo..hi.
inline Mask laneRange(int lo, int hi) {
    lo = std::max(lo, 0);
    hi = std::min(hi, kLanes - 1);
    if (lo > hi) return 0;
    return Mask((0xFFFFu >> (kLanes - 1 - hi)) & (0xFFFFu << lo));
}

PLX_WIDE_TARGET inline __m512 shiftDown(__m512 v, float edge) {
    // lane l takes lane l+1; lane 15 takes the edge value.
    return _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(_mm512_set1_ps(edge)), _mm512_castps_si512(v), 1));
}

PLX_WIDE_TARGET inline __m512 shiftUp(__m512 v, float edge) {
    // lane l takes lane l-1; lane 0 takes the edge value.
    return _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(v), _mm512_castps_si512(_mm512_set1_ps(edge)), 15));
}

// Lanes whose read byte matches the haplotype byte (equal, or either 'N').
PLX_WIDE_TARGET inline Mask matchLanes(__m128i readBytes, __m128i hapBytes, Mask hapN) {
    const __m128i n = _mm_set1_epi8('N');
    return Mask(_mm_cmpeq_epi8_mask(readBytes, hapBytes) | _mm_cmpeq_epi8_mask(readBytes, n) |
                hapN);
}

// Forward columns [a, z] (at most 16): lane l is column a + 15 - l, at step
// t on row t - 15 + l. Columns past z (lanes below 16 - (z - a + 1)) are
// computed but never stored or read.
PLX_WIDE_TARGET void forwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int a,
                                  int z) {
    const int width = z - a + 1, zLane = kLanes - width;
    const float start = Scale<float>::value / float(g.H_);
    const float* fmLeft = g.fmAt(0, a - 1);
    const float* fyLeft = g.fyAt(0, a - 1);
    const float* fxLeft = g.bx_ + size_t(a - 1) * (g.R_ + 1);  // fx columns live in bx_
    float* fmEnd = g.fmAt(0, z);
    float* fyEnd = g.fyAt(0, z);
    float* fxEnd = g.bx_ + size_t(z) * (g.R_ + 1);
    fxEnd[0] = 0;
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i hapBytes =
        _mm_shuffle_epi8(_mm_maskz_loadu_epi8(Mask((1u << width) - 1), h + a - 1), reverse);
    const Mask hapN = _mm_cmpeq_epi8_mask(hapBytes, _mm_set1_epi8('N'));
    // Locals, since the vector stores may alias anything, the engine included.
    const float *pm = g.pm_, *px = g.px_, *mmA = g.mm_, *imA = g.im_, *mxA = g.mx_, *xxA = g.xx_,
                *myA = g.my_, *yyA = g.yy_;
    float* const fmRowN = g.fmAt(n, 0);
    float* const fxRowN = g.fx_;
    const size_t column = size_t(g.R_) + 1;
    const __m512 zero = _mm512_setzero_ps(), startV = _mm512_set1_ps(start);
    // Step t - 1's cells and the left neighbours shifted in at step t - 1.
    __m512 m = zero, x = zero, y = startV;
    __m512 mLeft = zero, xLeft = zero, yLeft = startV;
    const int steps = n + width - 1;
    for (int t = 1; t <= steps; ++t) {
        const Mask rows = laneRange(kLanes - t, n + kLanes - 1 - t);
        const int k0 = t - kLanes;  // read position of lane 0
        const int edgeRow = std::min(t, n);
        const __m512 mLeftNow = shiftDown(m, fmLeft[edgeRow]);
        const __m512 yLeftNow = shiftDown(y, fyLeft[edgeRow]);
        const __m512 xLeftNow = shiftDown(x, fxLeft[edgeRow]);
        const __m128i readBytes = _mm_maskz_loadu_epi8(rows, r + k0);
        const __m512 e = _mm512_mask_blend_ps(matchLanes(readBytes, hapBytes, hapN),
                                              _mm512_maskz_loadu_ps(rows, px + k0),
                                              _mm512_maskz_loadu_ps(rows, pm + k0));
        const __m512 mm = _mm512_maskz_loadu_ps(rows, mmA + k0);
        const __m512 im = _mm512_maskz_loadu_ps(rows, imA + k0);
        const __m512 mx = _mm512_maskz_loadu_ps(rows, mxA + k0);
        const __m512 xx = _mm512_maskz_loadu_ps(rows, xxA + k0);
        const __m512 my = _mm512_maskz_loadu_ps(rows, myA + k0);
        const __m512 yy = _mm512_maskz_loadu_ps(rows, yyA + k0);
        // The scalar engine's expressions: e * (fm * mm + (fx + fy) * im),
        // fm * mx + fx * xx and fm * my + fy * yy.
        const __m512 inner =
            _mm512_add_ps(_mm512_mul_ps(mLeft, mm), _mm512_mul_ps(_mm512_add_ps(xLeft, yLeft), im));
        const __m512 mNew = _mm512_maskz_mul_ps(rows, e, inner);
        const __m512 xNew = _mm512_maskz_add_ps(rows, _mm512_mul_ps(m, mx), _mm512_mul_ps(x, xx));
        const __m512 yNew = _mm512_mask_add_ps(startV, rows, _mm512_mul_ps(mLeftNow, my),
                                               _mm512_mul_ps(yLeftNow, yy));
        m = mNew;
        x = xNew;
        y = yNew;
        mLeft = mLeftNow;
        xLeft = xLeftNow;
        yLeft = yLeftNow;
        // Column z's cell of this step is on row t - 15 + zLane.
        const Mask endLane = Mask(rows & (1u << zLane));
        const int at = t - kLanes + 1;
        _mm512_mask_storeu_ps(fmEnd + at, endLane, m);
        _mm512_mask_storeu_ps(fyEnd + at, endLane, y);
        _mm512_mask_storeu_ps(fxEnd + at, endLane, x);
        // Row n: lane n + 15 - t, column a + t - n.
        const int nLane = n + kLanes - 1 - t;
        if (nLane < kLanes && nLane >= zLane) {
            const int j = a + kLanes - 1 - nLane;
            const Mask one = Mask(1u << nLane);
            _mm512_mask_storeu_ps(fmRowN + size_t(j) * column - nLane, one, m);
            _mm512_mask_storeu_ps(fxRowN + j - nLane, one, x);
        }
    }
}

// Backward suffix columns [a, z] (at most 16): lane l is suffix column a + l,
// at step t on row n - t + l (t - l rows above the end row).
PLX_WIDE_TARGET void backwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int L,
                                   int a, int z) {
    const int width = z - a + 1, zLane = width - 1;
    const float end = Scale<float>::value / float(g.H_);
    const float* bmLeft = g.bmAt(0, a - 1);
    const float* byLeft = g.byAt(0, a - 1);
    float* bmEnd = g.bmAt(0, z);
    float* byEnd = g.byAt(0, z);
    // Lane l compares with h[L - a - l]: the bytes h[L - z .. L - a] reversed.
    const __m128i reverse =
        _mm_sub_epi8(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                     _mm_set1_epi8(char(kLanes - width)));
    const __m128i hapBytes =
        _mm_shuffle_epi8(_mm_maskz_loadu_epi8(Mask((1u << width) - 1), h + L - z), reverse);
    const Mask hapN = _mm_cmpeq_epi8_mask(hapBytes, _mm_set1_epi8('N'));
    // Locals, since the vector stores may alias anything, the engine included.
    const float *pm = g.pm_, *px = g.px_, *mmA = g.mm_, *imA = g.im_, *mxA = g.mx_, *xxA = g.xx_,
                *myA = g.my_, *yyA = g.yy_;
    float* const byRow0 = g.byAt(0, 0);
    const size_t column = size_t(g.R_) + 1;
    const __m512 endV = _mm512_set1_ps(end);
    // Cells above the end row read the end row's values: bm = bx = S/H, by = 0.
    __m512 m = endV, x = endV, y = _mm512_setzero_ps();
    __m512 mDiag = endV;  // bm(i + 1, c - 1) of the step's cells
    const int steps = n + width - 1;
    for (int t = 1; t <= steps; ++t) {
        const Mask rows = laneRange(t - n, t - 1);
        const Mask belowTop = Mask(rows & ~laneRange(t - n, t - n));  // rows >= 1
        const int i0 = n - t;                                         // row of lane 0
        const int edgeRow = std::max(i0, 0);
        const __m512 yLeft = shiftUp(y, byLeft[edgeRow]);
        const __m512 mDiagNext = shiftUp(m, bmLeft[edgeRow]);
        const __m128i readBytes = _mm_maskz_loadu_epi8(rows, r + i0);
        const __m512 e = _mm512_mask_blend_ps(matchLanes(readBytes, hapBytes, hapN),
                                              _mm512_maskz_loadu_ps(rows, px + i0),
                                              _mm512_maskz_loadu_ps(rows, pm + i0));
        const __m512 mm = _mm512_maskz_loadu_ps(rows, mmA + i0);
        const __m512 im = _mm512_maskz_loadu_ps(rows, imA + i0);
        const __m512 mx = _mm512_maskz_loadu_ps(rows, mxA + i0);
        const __m512 xx = _mm512_maskz_loadu_ps(rows, xxA + i0);
        // Row 0 has no deletion terms: my and yy read as 0 there.
        const __m512 my = _mm512_maskz_loadu_ps(belowTop, myA + i0 - 1);
        const __m512 yy = _mm512_maskz_loadu_ps(belowTop, yyA + i0 - 1);
        const __m512 tm = _mm512_mul_ps(e, mDiag);
        const __m512 q = _mm512_mul_ps(tm, im);
        const __m512 mNew =
            _mm512_mask_fmadd_ps(tm, rows, mm, _mm512_fmadd_ps(x, mx, _mm512_mul_ps(yLeft, my)));
        const __m512 xNew = _mm512_mask_fmadd_ps(x, rows, xx, q);
        const __m512 yNew = _mm512_maskz_fmadd_ps(rows, yLeft, yy, q);
        m = _mm512_mask_mov_ps(endV, rows, mNew);
        x = _mm512_mask_mov_ps(endV, rows, xNew);
        y = yNew;
        mDiag = mDiagNext;
        const Mask endLane = Mask(rows & (1u << zLane));
        _mm512_mask_storeu_ps(bmEnd + i0, endLane, m);
        _mm512_mask_storeu_ps(byEnd + i0, endLane, y);
        // Row 0: lane t - n, suffix column a + t - n.
        const int topLane = t - n;
        if (topLane >= 0 && topLane < zLane) {
            _mm512_mask_storeu_ps(byRow0 + size_t(a + topLane) * column - topLane,
                                  Mask(1u << topLane), y);
        }
    }
}

}  // namespace

bool hrFloatWideUsable() {
    static const bool usable = [] {
        const CpuidRegs leaf1 = cpuid(1);
        if (!(leaf1.c & (1u << 27))) return false;  // no XGETBV without OSXSAVE
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The OS saves XMM, YMM, the mask registers and all of ZMM.
        if ((lo & 0xE6u) != 0xE6u) return false;
        const CpuidRegs leaf7 = cpuid(7);
        const uint32_t f = 1u << 16, bw = 1u << 30, vl = 1u << 31;
        return (leaf7.b & (f | bw | vl)) == (f | bw | vl);
    }();
    return usable;
}

double hrFloatWideRun(EngineHR<float>& g, int n, const char* r, int L, const char* h, bool debug) {
    return stripRun(
        g, n, L, h, debug, [&](int a, int z) { forwardStrip(g, n, r, h, a, z); },
        [&](int a, int z) { backwardStrip(g, n, r, h, L, a, z); });
}

}  // namespace pairhmm_detail

}  // namespace plx
