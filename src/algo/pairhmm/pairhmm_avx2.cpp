// The AVX2 path of the haplotype-major AVX float engine, taken at run time
// where the processor has AVX2 and FMA but not AVX-512: the AVX-512 path's
// anti-diagonal strips of 16 columns, each step's 16 lanes held in two
// 8-lane vectors (lo: lanes 0-7, hi: lanes 8-15). One vector per step would
// leave the core waiting on the deletion recurrence, which runs through a
// lane shift, a product and a sum every step; two give it independent work.
// Strips of at most 8 columns take one.
//
// Every lane computes what the AVX-512 path's lane computes, with the same
// operations (forward: mul and add in the scalar engine's order; backward:
// the same fused multiply-adds), so the two paths give identical values.
// Steps where every lane lies inside the read skip the masking.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")  // clang: -ffp-contract=off on every file
#endif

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

// A step's lanes: 16 in two vectors (lo: lanes 0-7, hi: lanes 8-15), or 8
// in one for strips of at most 8 columns, whose other 8 lanes would hold
// only cells that are never stored or read.
template <int NL>
struct Lanes;
template <>
struct Lanes<16> {
    __m256 lo, hi;
};
template <>
struct Lanes<8> {
    __m256 lo;
};

template <int NL>
PLX_AVX2_INLINE Lanes<NL> splat(float v) {
    const __m256 s = _mm256_set1_ps(v);
    if constexpr (NL == 16) {
        return {s, s};
    } else {
        return {s};
    }
}
template <int NL>
PLX_AVX2_INLINE Lanes<NL> loadLanes(const float* p) {
    if constexpr (NL == 16) {
        return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
    } else {
        return {_mm256_loadu_ps(p)};
    }
}
// Lanes outside the mask read as 0 and touch no memory.
template <int NL>
PLX_AVX2_INLINE Lanes<NL> loadLanes(const float* p, Lanes<NL> mask) {
    if constexpr (NL == 16) {
        return {_mm256_maskload_ps(p, _mm256_castps_si256(mask.lo)),
                _mm256_maskload_ps(p + 8, _mm256_castps_si256(mask.hi))};
    } else {
        return {_mm256_maskload_ps(p, _mm256_castps_si256(mask.lo))};
    }
}
template <int NL>
PLX_AVX2_INLINE Lanes<NL> add(Lanes<NL> a, Lanes<NL> b) {
    if constexpr (NL == 16) {
        return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)};
    } else {
        return {_mm256_add_ps(a.lo, b.lo)};
    }
}
template <int NL>
PLX_AVX2_INLINE Lanes<NL> mul(Lanes<NL> a, Lanes<NL> b) {
    if constexpr (NL == 16) {
        return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)};
    } else {
        return {_mm256_mul_ps(a.lo, b.lo)};
    }
}
template <int NL>
PLX_AVX2_INLINE Lanes<NL> fmadd(Lanes<NL> a, Lanes<NL> b, Lanes<NL> c) {
    if constexpr (NL == 16) {
        return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
    } else {
        return {_mm256_fmadd_ps(a.lo, b.lo, c.lo)};
    }
}
// a where the mask is set, else b.
template <int NL>
PLX_AVX2_INLINE Lanes<NL> select(Lanes<NL> mask, Lanes<NL> a, Lanes<NL> b) {
    if constexpr (NL == 16) {
        return {_mm256_blendv_ps(b.lo, a.lo, mask.lo), _mm256_blendv_ps(b.hi, a.hi, mask.hi)};
    } else {
        return {_mm256_blendv_ps(b.lo, a.lo, mask.lo)};
    }
}
template <int NL>
PLX_AVX2_INLINE Lanes<NL> both(Lanes<NL> a, Lanes<NL> b) {
    if constexpr (NL == 16) {
        return {_mm256_and_ps(a.lo, b.lo), _mm256_and_ps(a.hi, b.hi)};
    } else {
        return {_mm256_and_ps(a.lo, b.lo)};
    }
}

// Lanes l whose row first + l lies in [lo, hi].
template <int NL>
PLX_AVX2_INLINE Lanes<NL> rowsWithin(int first, int lo, int hi) {
    const __m256i row =
        _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i below = _mm256_set1_epi32(lo - 1), above = _mm256_set1_epi32(hi + 1);
    const __m256 loMask = _mm256_castsi256_ps(
        _mm256_and_si256(_mm256_cmpgt_epi32(row, below), _mm256_cmpgt_epi32(above, row)));
    if constexpr (NL == 16) {
        const __m256i row8 = _mm256_add_epi32(row, _mm256_set1_epi32(8));
        return {loMask, _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpgt_epi32(row8, below),
                                                             _mm256_cmpgt_epi32(above, row8)))};
    } else {
        return {loMask};
    }
}

// The vector after v: lane 0 of next in its lane 7, its lanes 1-7 below.
PLX_AVX2_INLINE __m256 takeNext(__m256 v, __m256 next) {
    const __m256 upper = _mm256_permute2f128_ps(v, next, 0x21);
    return _mm256_castsi256_ps(
        _mm256_alignr_epi8(_mm256_castps_si256(upper), _mm256_castps_si256(v), 4));
}
// The vector before v: lane 7 of prev in its lane 0, its lanes 0-6 above.
PLX_AVX2_INLINE __m256 takePrevious(__m256 v, __m256 prev) {
    const __m256 lower = _mm256_permute2f128_ps(prev, v, 0x21);
    return _mm256_castsi256_ps(
        _mm256_alignr_epi8(_mm256_castps_si256(v), _mm256_castps_si256(lower), 12));
}

// Lane l takes lane l+1; the last lane takes lane 0 of e.
template <int NL>
PLX_AVX2_INLINE Lanes<NL> shiftDown(Lanes<NL> v, __m256 e) {
    if constexpr (NL == 16) {
        return {takeNext(v.lo, v.hi), takeNext(v.hi, e)};
    } else {
        return {takeNext(v.lo, e)};
    }
}

// Lane l takes lane l-1; lane 0 takes lane 7 of e.
template <int NL>
PLX_AVX2_INLINE Lanes<NL> shiftUp(Lanes<NL> v, __m256 e) {
    if constexpr (NL == 16) {
        return {takePrevious(v.lo, e), takePrevious(v.hi, v.lo)};
    } else {
        return {takePrevious(v.lo, e)};
    }
}

// Lane l of v.
template <int NL>
PLX_AVX2_INLINE float lane(Lanes<NL> v, int l) {
    __m256 half = v.lo;
    if constexpr (NL == 16) {
        if (l >= 8) half = v.hi;
    }
    if ((l & 7) == 0) return _mm256_cvtss_f32(half);
    return _mm256_cvtss_f32(_mm256_permutevar8x32_ps(half, _mm256_set1_epi32(l & 7)));
}

// The prior of each lane: pm where its read byte (byte l of readBytes)
// matches its haplotype byte (equal, or either 'N'), else px. hapN holds 0xFF
// where the haplotype byte is 'N'.
template <int NL>
PLX_AVX2_INLINE Lanes<NL> prior(__m128i readBytes, __m128i hapBytes, __m128i hapN, Lanes<NL> pm,
                                Lanes<NL> px) {
    const __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(readBytes, hapBytes),
                                                 _mm_cmpeq_epi8(readBytes, _mm_set1_epi8('N'))),
                                    hapN);
    Lanes<NL> mask;
    mask.lo = _mm256_castsi256_ps(_mm256_cvtepi8_epi32(eq));
    if constexpr (NL == 16)
        mask.hi = _mm256_castsi256_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(eq, 8)));
    return select(mask, pm, px);
}

// The haplotype bytes of a strip, lane l taking h[at(l)] for lanes lo..hi
// and 0 elsewhere.
template <typename At>
inline __m128i stripBytes(int lo, int hi, At at, const char* h) {
    alignas(16) char bytes[16] = {};
    for (int l = lo; l <= hi; ++l) bytes[l] = h[at(l)];
    __m128i v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// The NL read bytes at p, in bytes 0..NL-1.
template <int NL>
PLX_AVX2_INLINE __m128i loadBytes(const char* p) {
    if constexpr (NL == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
}

// Runs step<edge>(t) for t = 1..steps: steps lanes..last with edge false,
// the others (where some lane lies outside the read) with edge true.
template <int NL, typename Step>
PLX_AVX2_INLINE void runSteps(int steps, int last, Step& s) {
    int t = 1;
    for (; t <= steps && t < NL; ++t) s.template step<true>(t);
    for (; t <= last; ++t) s.template step<false>(t);
    for (; t <= steps; ++t) s.template step<true>(t);
}

// Forward columns [a, z] (at most NL): lane l is column a + NL - 1 - l, at
// step t on row t - NL + 1 + l, as on the AVX-512 path (whose NL is 16).
template <int NL>
struct ForwardStrip {
    static constexpr int kLanes = NL;
    using V = Lanes<NL>;
    int n, zLane, a;
    const char* r;
    const float *fmLeft, *fyLeft, *fxLeft;
    float *fmEnd, *fyEnd, *fxEnd, *fmRowN, *fxRowN;
    size_t column;
    __m128i hapBytes, hapN;
    // Locals, since the stores may alias anything, the engine included.
    const float *pm, *px, *mmA, *imA, *mxA, *xxA, *myA, *yyA;
    V startV;
    // Step t - 1's cells. AVX2's sixteen vector registers hold no more
    // state than this: the left neighbours of step t + 1 are used only in
    // fm's inner term, formed at step t, and fx + fy is shifted as one sum
    // (the same sums as after the shift).
    V m, x, y, inner;
    // Byte l: read byte t - 16 + l, 0 outside the read.
    __m128i readBytes;

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int k0 = t - kLanes;  // read position of lane 0
        const int edgeRow = Edge ? std::min(t, n) : t;
        const V mLeftNow = shiftDown(m, _mm256_broadcast_ss(fmLeft + edgeRow));
        const V yLeftNow = shiftDown(y, _mm256_broadcast_ss(fyLeft + edgeRow));
        const V xyLeftNow =
            shiftDown(add(x, y), _mm256_add_ps(_mm256_broadcast_ss(fxLeft + edgeRow),
                                               _mm256_broadcast_ss(fyLeft + edgeRow)));
        if constexpr (Edge) {
            const int next = t <= n ? uint8_t(r[t - 1]) : 0;
            if constexpr (NL == 16) {
                readBytes = _mm_alignr_epi8(_mm_cvtsi32_si128(next), readBytes, 1);
            } else {
                readBytes = _mm_insert_epi8(_mm_srli_si128(readBytes, 1), next, NL - 1);
            }
        } else {
            readBytes = loadBytes<NL>(r + k0);
        }
        V rows{}, e, mx, xx, my, yy, mmNext, imNext;
        if constexpr (Edge) {
            rows = rowsWithin<NL>(t - kLanes + 1, 1, n);
            const V rowsNext = rowsWithin<NL>(t - kLanes + 2, 1, n);
            e = prior(readBytes, hapBytes, hapN, loadLanes<NL>(pm + k0, rows),
                      loadLanes<NL>(px + k0, rows));
            mx = loadLanes<NL>(mxA + k0, rows);
            xx = loadLanes<NL>(xxA + k0, rows);
            my = loadLanes<NL>(myA + k0, rows);
            yy = loadLanes<NL>(yyA + k0, rows);
            mmNext = loadLanes<NL>(mmA + k0 + 1, rowsNext);
            imNext = loadLanes<NL>(imA + k0 + 1, rowsNext);
        } else {
            e = prior(readBytes, hapBytes, hapN, loadLanes<NL>(pm + k0), loadLanes<NL>(px + k0));
            mx = loadLanes<NL>(mxA + k0);
            xx = loadLanes<NL>(xxA + k0);
            my = loadLanes<NL>(myA + k0);
            yy = loadLanes<NL>(yyA + k0);
            mmNext = loadLanes<NL>(mmA + k0 + 1);
            imNext = loadLanes<NL>(imA + k0 + 1);
        }
        // The scalar engine's expressions: e * (fm * mm + (fx + fy) * im),
        // fm * mx + fx * xx and fm * my + fy * yy.
        V mNew = mul(e, inner);
        V xNew = add(mul(m, mx), mul(x, xx));
        V yNew = add(mul(mLeftNow, my), mul(yLeftNow, yy));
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

template <int NL>
PLX_AVX2_TARGET void forwardStripOf(EngineHR<float>& g, int n, const char* r, const char* h, int a,
                                    int z) {
    constexpr int kLanes = NL;
    using V = Lanes<NL>;
    const int width = z - a + 1;
    ForwardStrip<NL> s;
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
    s.startV = splat<NL>(Scale<float>::value / float(g.H_));
    const V zero = splat<NL>(0);
    s.m = zero;
    s.x = zero;
    s.y = s.startV;
    // Step 1's inner term, from row 0's fm = 0 and fx + fy = S/H.
    const V rows = rowsWithin<NL>(2 - kLanes, 1, n);
    s.inner = add(mul(zero, loadLanes<NL>(s.mmA + 1 - kLanes, rows)),
                  mul(s.startV, loadLanes<NL>(s.imA + 1 - kLanes, rows)));
    s.readBytes = _mm_setzero_si128();
    // Steps 16..n-1 have every lane of this step and the next on rows 1..n.
    runSteps<NL>(n + width - 1, n - 1, s);
}

// Backward suffix columns [a, z] (at most NL): lane l is suffix column
// a + l, at step t on row n - t + l (t - l rows above the end row), as on
// the AVX-512 path.
template <int NL>
struct BackwardStrip {
    static constexpr int kLanes = NL;
    using V = Lanes<NL>;
    int n, zLane, a;
    const char* r;
    const float *bmLeft, *byLeft;
    float *bmEnd, *byEnd, *byRow0;
    size_t column;
    __m128i hapBytes, hapN;
    // Locals, since the stores may alias anything, the engine included.
    const float *pm, *px, *mmA, *imA, *mxA, *xxA, *myA, *yyA;
    V endV;
    V m, x, y;
    V mDiag;  // bm(i + 1, c - 1) of the step's cells
    // Byte l: read byte n - t + l, 0 outside the read.
    __m128i readBytes;

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int i0 = n - t;  // row of lane 0
        const int edgeRow = Edge ? std::max(i0, 0) : i0;
        const V yLeft = shiftUp(y, _mm256_broadcast_ss(byLeft + edgeRow));
        const V mDiagNext = shiftUp(m, _mm256_broadcast_ss(bmLeft + edgeRow));
        if constexpr (Edge) {
            readBytes = _mm_alignr_epi8(
                readBytes, _mm_slli_si128(_mm_cvtsi32_si128(i0 >= 0 ? uint8_t(r[i0]) : 0), 15), 15);
        } else {
            readBytes = loadBytes<NL>(r + i0);
        }
        V rows{}, e, mm, im, mx, xx, my, yy;
        if constexpr (Edge) {
            rows = rowsWithin<NL>(i0, 0, n - 1);
            // Row 0 has no deletion terms: my and yy read as 0 there.
            const V belowTop = rowsWithin<NL>(i0, 1, n - 1);
            e = prior(readBytes, hapBytes, hapN, loadLanes<NL>(pm + i0, rows),
                      loadLanes<NL>(px + i0, rows));
            mm = loadLanes<NL>(mmA + i0, rows);
            im = loadLanes<NL>(imA + i0, rows);
            mx = loadLanes<NL>(mxA + i0, rows);
            xx = loadLanes<NL>(xxA + i0, rows);
            my = loadLanes<NL>(myA + i0 - 1, belowTop);
            yy = loadLanes<NL>(yyA + i0 - 1, belowTop);
        } else {
            e = prior(readBytes, hapBytes, hapN, loadLanes<NL>(pm + i0), loadLanes<NL>(px + i0));
            mm = loadLanes<NL>(mmA + i0);
            im = loadLanes<NL>(imA + i0);
            mx = loadLanes<NL>(mxA + i0);
            xx = loadLanes<NL>(xxA + i0);
            my = loadLanes<NL>(myA + i0 - 1);
            yy = loadLanes<NL>(yyA + i0 - 1);
        }
        const V tm = mul(e, mDiag);
        const V q = mul(tm, im);
        V mNew = fmadd(tm, mm, fmadd(x, mx, mul(yLeft, my)));
        V xNew = fmadd(x, xx, q);
        V yNew = fmadd(yLeft, yy, q);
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

template <int NL>
PLX_AVX2_TARGET void backwardStripOf(EngineHR<float>& g, int n, const char* r, const char* h, int L,
                                     int a, int z) {
    const int width = z - a + 1;
    BackwardStrip<NL> s;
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
    s.endV = splat<NL>(Scale<float>::value / float(g.H_));
    s.m = s.x = s.mDiag = s.endV;
    s.y = splat<NL>(0);
    s.readBytes = _mm_setzero_si128();
    // Steps 16..n-1 have every lane on rows 1..n-1.
    runSteps<NL>(n + width - 1, n - 1, s);
}

// Strips of at most 8 columns run on one vector.
void forwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int a, int z) {
    if (z - a < 8) {
        forwardStripOf<8>(g, n, r, h, a, z);
    } else {
        forwardStripOf<16>(g, n, r, h, a, z);
    }
}

void backwardStrip(EngineHR<float>& g, int n, const char* r, const char* h, int L, int a, int z) {
    if (z - a < 8) {
        backwardStripOf<8>(g, n, r, h, L, a, z);
    } else {
        backwardStripOf<16>(g, n, r, h, L, a, z);
    }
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
