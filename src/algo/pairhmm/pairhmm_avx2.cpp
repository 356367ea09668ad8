// The AVX2 path of the haplotype-major AVX float engine, taken at run time
// where the processor has AVX2 and FMA but not AVX-512: the AVX-512 path's
// anti-diagonal strips of 16 columns, each step's 16 lanes held in two
// 8-lane vectors (lo: lanes 0-7, hi: lanes 8-15). One vector per step would
// leave the core waiting on the deletion recurrence, which runs through a
// lane shift, a product and a sum every step; two give it independent work.
//
// Every lane computes what the AVX-512 path's lane computes, with the same
// operations (forward: mul and add in the scalar engine's order; backward:
// the same fused multiply-adds), so the two paths give identical values.
// Steps where every lane lies inside the read skip the masking.
#pragma GCC optimize("fp-contract=off")

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "algo/pairhmm/pairhmm_strip.h"
#include "base/cpuid.h"

#define PLX_AVX2_TARGET __attribute__((target("avx2,fma")))
#define PLX_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace plx {

namespace pairhmm_detail {

namespace {

constexpr int kLanes = kStripColumns;

struct Lanes {
    __m256 lo, hi;
};

PLX_AVX2_INLINE Lanes splat(float v) {
    const __m256 s = _mm256_set1_ps(v);
    return {s, s};
}
PLX_AVX2_INLINE Lanes loadLanes(const float* p) {
    return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
}
// Lanes outside the mask read as 0 and touch no memory.
PLX_AVX2_INLINE Lanes loadLanes(const float* p, Lanes mask) {
    return {_mm256_maskload_ps(p, _mm256_castps_si256(mask.lo)),
            _mm256_maskload_ps(p + 8, _mm256_castps_si256(mask.hi))};
}
PLX_AVX2_INLINE Lanes add(Lanes a, Lanes b) {
    return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)};
}
PLX_AVX2_INLINE Lanes mul(Lanes a, Lanes b) {
    return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)};
}
PLX_AVX2_INLINE Lanes fmadd(Lanes a, Lanes b, Lanes c) {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
// a where the mask is set, else b.
PLX_AVX2_INLINE Lanes select(Lanes mask, Lanes a, Lanes b) {
    return {_mm256_blendv_ps(b.lo, a.lo, mask.lo), _mm256_blendv_ps(b.hi, a.hi, mask.hi)};
}
PLX_AVX2_INLINE Lanes both(Lanes a, Lanes b) {
    return {_mm256_and_ps(a.lo, b.lo), _mm256_and_ps(a.hi, b.hi)};
}

// Lanes l whose row first + l lies in [lo, hi].
PLX_AVX2_INLINE Lanes rowsWithin(int first, int lo, int hi) {
    const __m256i row =
        _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i row8 = _mm256_add_epi32(row, _mm256_set1_epi32(8));
    const __m256i below = _mm256_set1_epi32(lo - 1), above = _mm256_set1_epi32(hi + 1);
    return {_mm256_castsi256_ps(
                _mm256_and_si256(_mm256_cmpgt_epi32(row, below), _mm256_cmpgt_epi32(above, row))),
            _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpgt_epi32(row8, below),
                                                 _mm256_cmpgt_epi32(above, row8)))};
}

// Lane l takes lane l+1; lane 15 takes lane 0 of e.
PLX_AVX2_INLINE Lanes shiftDown(Lanes v, __m256 e) {
    const __m256 loNext = _mm256_permute2f128_ps(v.lo, v.hi, 0x21);
    const __m256 hiNext = _mm256_permute2f128_ps(v.hi, e, 0x21);
    return {_mm256_castsi256_ps(
                _mm256_alignr_epi8(_mm256_castps_si256(loNext), _mm256_castps_si256(v.lo), 4)),
            _mm256_castsi256_ps(
                _mm256_alignr_epi8(_mm256_castps_si256(hiNext), _mm256_castps_si256(v.hi), 4))};
}

// Lane l takes lane l-1; lane 0 takes lane 7 of e.
PLX_AVX2_INLINE Lanes shiftUp(Lanes v, __m256 e) {
    const __m256 loPrev = _mm256_permute2f128_ps(e, v.lo, 0x21);
    const __m256 hiPrev = _mm256_permute2f128_ps(v.lo, v.hi, 0x21);
    return {_mm256_castsi256_ps(
                _mm256_alignr_epi8(_mm256_castps_si256(v.lo), _mm256_castps_si256(loPrev), 12)),
            _mm256_castsi256_ps(
                _mm256_alignr_epi8(_mm256_castps_si256(v.hi), _mm256_castps_si256(hiPrev), 12))};
}

// Lane l of v.
PLX_AVX2_INLINE float lane(Lanes v, int l) {
    const __m256 half = l < 8 ? v.lo : v.hi;
    if ((l & 7) == 0) return _mm256_cvtss_f32(half);
    return _mm256_cvtss_f32(_mm256_permutevar8x32_ps(half, _mm256_set1_epi32(l & 7)));
}

// The prior of each lane: pm where its read byte matches its haplotype byte
// (equal, or either 'N'), else px. hapN holds 0xFF where the haplotype byte
// is 'N'.
PLX_AVX2_INLINE Lanes prior(__m128i readBytes, __m128i hapBytes, __m128i hapN, Lanes pm, Lanes px) {
    const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(readBytes, hapBytes),
                                                 _mm_cmpeq_epi8(readBytes, _mm_set1_epi8('N'))),
                                    hapN);
    const Lanes mask{_mm256_castsi256_ps(_mm256_cvtepi8_epi32(eq)),
                     _mm256_castsi256_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(eq, 8)))};
    return select(mask, pm, px);
}

// The haplotype bytes of a strip, lane l taking h[at(l)] for the strip's
// width lanes and 0 elsewhere.
template <typename At>
inline __m128i stripBytes(int lo, int hi, At at, const char* h) {
    alignas(16) char bytes[kLanes] = {};
    for (int l = lo; l <= hi; ++l) bytes[l] = h[at(l)];
    __m128i v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Runs step<edge>(t) for t = 1..steps: steps 16..last with edge false,
// the others (where some lane lies outside the read) with edge true.
template <typename Step>
PLX_AVX2_INLINE void runSteps(int steps, int last, Step& s) {
    int t = 1;
    for (; t <= steps && t < kLanes; ++t) s.template step<true>(t);
    for (; t <= last; ++t) s.template step<false>(t);
    for (; t <= steps; ++t) s.template step<true>(t);
}

// Forward columns [a, z] (at most 16): lane l is column a + 15 - l, at step
// t on row t - 15 + l, as on the AVX-512 path.
struct ForwardStrip {
    int n, zLane, a;
    const char* r;
    const float *fmLeft, *fyLeft, *fxLeft;
    float *fmEnd, *fyEnd, *fxEnd, *fmRowN, *fxRowN;
    size_t column;
    __m128i hapBytes, hapN;
    // Locals, since the stores may alias anything, the engine included.
    const float *pm, *px, *mmA, *imA, *mxA, *xxA, *myA, *yyA;
    Lanes startV;
    // Step t - 1's cells. AVX2's sixteen vector registers hold no more
    // state than this: the left neighbours of step t + 1 are used only in
    // fm's inner term, formed at step t, and fx + fy is shifted as one sum
    // (the same sums as after the shift).
    Lanes m, x, y, inner;
    // Byte l: read byte t - 16 + l, 0 outside the read.
    __m128i readBytes;

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int k0 = t - kLanes;  // read position of lane 0
        const int edgeRow = Edge ? std::min(t, n) : t;
        const Lanes mLeftNow = shiftDown(m, _mm256_broadcast_ss(fmLeft + edgeRow));
        const Lanes yLeftNow = shiftDown(y, _mm256_broadcast_ss(fyLeft + edgeRow));
        const Lanes xyLeftNow =
            shiftDown(add(x, y), _mm256_add_ps(_mm256_broadcast_ss(fxLeft + edgeRow),
                                               _mm256_broadcast_ss(fyLeft + edgeRow)));
        if constexpr (Edge) {
            readBytes =
                _mm_alignr_epi8(_mm_cvtsi32_si128(t <= n ? uint8_t(r[t - 1]) : 0), readBytes, 1);
        } else {
            readBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + k0));
        }
        Lanes rows{}, e, mx, xx, my, yy, mmNext, imNext;
        if constexpr (Edge) {
            rows = rowsWithin(t - kLanes + 1, 1, n);
            const Lanes rowsNext = rowsWithin(t - kLanes + 2, 1, n);
            e = prior(readBytes, hapBytes, hapN, loadLanes(pm + k0, rows),
                      loadLanes(px + k0, rows));
            mx = loadLanes(mxA + k0, rows);
            xx = loadLanes(xxA + k0, rows);
            my = loadLanes(myA + k0, rows);
            yy = loadLanes(yyA + k0, rows);
            mmNext = loadLanes(mmA + k0 + 1, rowsNext);
            imNext = loadLanes(imA + k0 + 1, rowsNext);
        } else {
            e = prior(readBytes, hapBytes, hapN, loadLanes(pm + k0), loadLanes(px + k0));
            mx = loadLanes(mxA + k0);
            xx = loadLanes(xxA + k0);
            my = loadLanes(myA + k0);
            yy = loadLanes(yyA + k0);
            mmNext = loadLanes(mmA + k0 + 1);
            imNext = loadLanes(imA + k0 + 1);
        }
        // The scalar engine's expressions: e * (fm * mm + (fx + fy) * im),
        // fm * mx + fx * xx and fm * my + fy * yy.
        Lanes mNew = mul(e, inner);
        Lanes xNew = add(mul(m, mx), mul(x, xx));
        Lanes yNew = add(mul(mLeftNow, my), mul(yLeftNow, yy));
        inner = add(mul(mLeftNow, mmNext), mul(xyLeftNow, imNext));
        if constexpr (Edge) {
            // Rows 0 and below hold the edge row's values; rows past n are
            // never read.
            mNew = both(rows, mNew);
            xNew = both(rows, xNew);
            yNew = select(rows, yNew, startV);
        }
        m = mNew;
        x = xNew;
        y = yNew;
        // Column z's cell of this step is on row t - 15 + zLane.
        const int at = t - kLanes + 1 + zLane;
        if (!Edge || (at >= 1 && at <= n)) {
            fmEnd[at] = lane(m, zLane);
            fyEnd[at] = lane(y, zLane);
            fxEnd[at] = lane(x, zLane);
        }
        // Row n: lane n + 15 - t, column a + t - n.
        const int nLane = n + kLanes - 1 - t;
        if (Edge && nLane < kLanes && nLane >= zLane) {
            const int j = a + kLanes - 1 - nLane;
            fmRowN[size_t(j) * column] = lane(m, nLane);
            fxRowN[j] = lane(x, nLane);
        }
    }
};

PLX_AVX2_TARGET void forwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int a,
                                  int z) {
    const int width = z - a + 1;
    ForwardStrip s;
    s.n = n;
    s.zLane = kLanes - width;
    s.a = a;
    s.r = r;
    s.fmLeft = g.fmAt(0, a - 1);
    s.fyLeft = g.fyAt(0, a - 1);
    s.fxLeft = g.bx_ + size_t(a - 1) * (g.R_ + 1);  // fx columns live in bx_
    s.fmEnd = g.fmAt(0, z);
    s.fyEnd = g.fyAt(0, z);
    s.fxEnd = g.bx_ + size_t(z) * (g.R_ + 1);
    s.fxEnd[0] = 0;
    s.fmRowN = g.fmAt(n, 0);
    s.fxRowN = g.fx_;
    s.column = size_t(g.R_) + 1;
    s.hapBytes = stripBytes(
        s.zLane, kLanes - 1, [&](int l) { return a + kLanes - 2 - l; }, h);
    s.hapN = _mm_cmpeq_epi8(s.hapBytes, _mm_set1_epi8('N'));
    s.pm = g.pm_;
    s.px = g.px_;
    s.mmA = g.mm_;
    s.imA = g.im_;
    s.mxA = g.mx_;
    s.xxA = g.xx_;
    s.myA = g.my_;
    s.yyA = g.yy_;
    s.startV = splat(Scale<float>::value / float(g.H_));
    const Lanes zero = splat(0);
    s.m = zero;
    s.x = zero;
    s.y = s.startV;
    // Step 1's inner term, from row 0's fm = 0 and fx + fy = S/H.
    const Lanes rows = rowsWithin(2 - kLanes, 1, n);
    s.inner = add(mul(zero, loadLanes(s.mmA + 1 - kLanes, rows)),
                  mul(s.startV, loadLanes(s.imA + 1 - kLanes, rows)));
    s.readBytes = _mm_setzero_si128();
    // Steps 16..n-1 have every lane of this step and the next on rows 1..n.
    runSteps(n + width - 1, n - 1, s);
}

// Backward suffix columns [a, z] (at most 16): lane l is suffix column a + l,
// at step t on row n - t + l (t - l rows above the end row), as on the
// AVX-512 path.
struct BackwardStrip {
    int n, zLane, a;
    const char* r;
    const float *bmLeft, *byLeft;
    float *bmEnd, *byEnd, *byRow0;
    size_t column;
    __m128i hapBytes, hapN;
    // Locals, since the stores may alias anything, the engine included.
    const float *pm, *px, *mmA, *imA, *mxA, *xxA, *myA, *yyA;
    Lanes endV;
    Lanes m, x, y;
    Lanes mDiag;  // bm(i + 1, c - 1) of the step's cells
    // Byte l: read byte n - t + l, 0 outside the read.
    __m128i readBytes;

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int i0 = n - t;  // row of lane 0
        const int edgeRow = Edge ? std::max(i0, 0) : i0;
        const Lanes yLeft = shiftUp(y, _mm256_broadcast_ss(byLeft + edgeRow));
        const Lanes mDiagNext = shiftUp(m, _mm256_broadcast_ss(bmLeft + edgeRow));
        if constexpr (Edge) {
            readBytes = _mm_alignr_epi8(
                readBytes, _mm_slli_si128(_mm_cvtsi32_si128(i0 >= 0 ? uint8_t(r[i0]) : 0), 15), 15);
        } else {
            readBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i0));
        }
        Lanes rows{}, e, mm, im, mx, xx, my, yy;
        if constexpr (Edge) {
            rows = rowsWithin(i0, 0, n - 1);
            // Row 0 has no deletion terms: my and yy read as 0 there.
            const Lanes belowTop = rowsWithin(i0, 1, n - 1);
            e = prior(readBytes, hapBytes, hapN, loadLanes(pm + i0, rows),
                      loadLanes(px + i0, rows));
            mm = loadLanes(mmA + i0, rows);
            im = loadLanes(imA + i0, rows);
            mx = loadLanes(mxA + i0, rows);
            xx = loadLanes(xxA + i0, rows);
            my = loadLanes(myA + i0 - 1, belowTop);
            yy = loadLanes(yyA + i0 - 1, belowTop);
        } else {
            e = prior(readBytes, hapBytes, hapN, loadLanes(pm + i0), loadLanes(px + i0));
            mm = loadLanes(mmA + i0);
            im = loadLanes(imA + i0);
            mx = loadLanes(mxA + i0);
            xx = loadLanes(xxA + i0);
            my = loadLanes(myA + i0 - 1);
            yy = loadLanes(yyA + i0 - 1);
        }
        const Lanes tm = mul(e, mDiag);
        const Lanes q = mul(tm, im);
        Lanes mNew = fmadd(tm, mm, fmadd(x, mx, mul(yLeft, my)));
        Lanes xNew = fmadd(x, xx, q);
        Lanes yNew = fmadd(yLeft, yy, q);
        if constexpr (Edge) {
            mNew = select(rows, mNew, endV);
            xNew = select(rows, xNew, endV);
            yNew = both(rows, yNew);
        }
        m = mNew;
        x = xNew;
        y = yNew;
        mDiag = mDiagNext;
        const int at = i0 + zLane;
        if (!Edge || (at >= 0 && at <= n - 1)) {
            bmEnd[at] = lane(m, zLane);
            byEnd[at] = lane(y, zLane);
        }
        // Row 0: lane t - n, suffix column a + t - n.
        const int topLane = t - n;
        if (Edge && topLane >= 0 && topLane < zLane)
            byRow0[size_t(a + topLane) * column] = lane(y, topLane);
    }
};

PLX_AVX2_TARGET void backwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int L,
                                   int a, int z) {
    const int width = z - a + 1;
    BackwardStrip s;
    s.n = n;
    s.zLane = width - 1;
    s.a = a;
    s.r = r;
    s.bmLeft = g.bmAt(0, a - 1);
    s.byLeft = g.byAt(0, a - 1);
    s.bmEnd = g.bmAt(0, z);
    s.byEnd = g.byAt(0, z);
    s.byRow0 = g.byAt(0, 0);
    s.column = size_t(g.R_) + 1;
    // Lane l compares with h[L - a - l].
    s.hapBytes = stripBytes(
        0, s.zLane, [&](int l) { return L - a - l; }, h);
    s.hapN = _mm_cmpeq_epi8(s.hapBytes, _mm_set1_epi8('N'));
    s.pm = g.pm_;
    s.px = g.px_;
    s.mmA = g.mm_;
    s.imA = g.im_;
    s.mxA = g.mx_;
    s.xxA = g.xx_;
    s.myA = g.my_;
    s.yyA = g.yy_;
    // Cells above the end row read the end row's values: bm = bx = S/H, by = 0.
    s.endV = splat(Scale<float>::value / float(g.H_));
    s.m = s.x = s.mDiag = s.endV;
    s.y = splat(0);
    s.readBytes = _mm_setzero_si128();
    // Steps 16..n-1 have every lane on rows 1..n-1.
    runSteps(n + width - 1, n - 1, s);
}

}  // namespace

bool hrFloatAVX2Usable() {
    static const bool usable = [] {
        const CpuidRegs leaf1 = cpuid(1);
        const uint32_t fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
        if ((leaf1.c & (fma | osxsave | avx)) != (fma | osxsave | avx)) return false;
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The OS saves XMM and YMM state.
        if ((lo & 0x6u) != 0x6u) return false;
        return (cpuid(7).b & (1u << 5)) != 0;  // AVX2
    }();
    return usable;
}

double hrFloatAVX2Run(EngineHR<float>& g, int n, const char* r, int L, const char* h, bool debug) {
    return stripRun(
        g, n, L, h, debug, [&](int a, int z) { forwardStrip(g, n, r, h, a, z); },
        [&](int a, int z) { backwardStrip(g, n, r, h, L, a, z); });
}

}  // namespace pairhmm_detail

}  // namespace plx
