// The vectorised pair-HMM kernels, written once over a vector-operations
// type. Included by one source per instruction set, after it defines
// PLX_PHMM_TARGET (its target attribute) and its operations types; every
// function here has internal linkage, so no code built for one instruction
// set can be picked for another.
//
// Forward kernels keep the scalar engine's expressions and order of
// operations, so forward cells equal the scalar ones bit for bit. Backward
// kernels group (bm x transition) x prior, which differs in the last places.
#pragma once

#include <array>
#include <cstring>
#include <utility>

#include "algo/pairhmm/pairhmm_engine.h"

namespace plx {

namespace {

// Without short-circuit branches: the one-by-one cells pick their prior
// by a select, since a mispredicted base comparison costs more than a cell.
inline bool laneBasesMatch(char a, char b) {
    return (a == b) | (a == 'N') | (b == 'N');
}

// The prior of one cell: pm[k] on a match, else px[k].
template <typename T>
inline T cellPrior(char a, char b, const T* pm, const T* px, int k) {
    const T* p = laneBasesMatch(a, b) ? pm : px;
    return p[k];
}

// Byte l of the result is 0xFF when lane base l matches the fixed base
// (equal, or either is 'N'); with reversed, the W bases at p belong to
// lanes W-1..0.
template <int W>
PLX_PHMM_TARGET inline __m128i laneMatchBytes(const char* p, char fixed, bool reversed) {
    __m128i bytes;
    if constexpr (W == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        bytes = _mm_cvtsi32_si128(v);
    } else if constexpr (W == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        bytes = _mm_cvtsi32_si128(int(v));
    } else {
        uint64_t v;
        std::memcpy(&v, p, 8);
        bytes = _mm_cvtsi64_si128((long long)v);
    }
    __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(fixed)),
                              _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
    if (fixed == 'N') eq = _mm_set1_epi8(-1);
    if (reversed) {
        alignas(16) static constexpr char kReverse[4][16] = {
            {}, {1, 0}, {3, 2, 1, 0}, {7, 6, 5, 4, 3, 2, 1, 0}};
        constexpr int row = W == 2 ? 1 : W == 4 ? 2 : 3;
        eq = _mm_shuffle_epi8(eq, _mm_load_si128(reinterpret_cast<const __m128i*>(kReverse[row])));
    }
    return eq;
}

struct SSEFloat {
    using T = float;
    using V = __m128;
    static constexpr int W = 4;
    PLX_PHMM_TARGET static V load(const T* p) { return _mm_loadu_ps(p); }
    PLX_PHMM_TARGET static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    PLX_PHMM_TARGET static V set1(T v) { return _mm_set1_ps(v); }
    PLX_PHMM_TARGET static V fromLanes(const T* a) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
    PLX_PHMM_TARGET static V add(V a, V b) { return _mm_add_ps(a, b); }
    PLX_PHMM_TARGET static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    PLX_PHMM_TARGET static V prior(V pm, V px, const char* p, char fixed, bool reversed) {
        const __m128i eq = laneMatchBytes<W>(p, fixed, reversed);
        return _mm_blendv_ps(px, pm, _mm_castsi128_ps(_mm_cvtepi8_epi32(eq)));
    }
};

struct SSEDouble {
    using T = double;
    using V = __m128d;
    static constexpr int W = 2;
    PLX_PHMM_TARGET static V load(const T* p) { return _mm_loadu_pd(p); }
    PLX_PHMM_TARGET static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    PLX_PHMM_TARGET static V set1(T v) { return _mm_set1_pd(v); }
    PLX_PHMM_TARGET static V fromLanes(const T* a) { return _mm_setr_pd(a[0], a[1]); }
    PLX_PHMM_TARGET static V add(V a, V b) { return _mm_add_pd(a, b); }
    PLX_PHMM_TARGET static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    PLX_PHMM_TARGET static V prior(V pm, V px, const char* p, char fixed, bool reversed) {
        const __m128i eq = laneMatchBytes<W>(p, fixed, reversed);
        return _mm_blendv_pd(px, pm, _mm_castsi128_pd(_mm_cvtepi8_epi64(eq)));
    }
};

#ifdef PLX_PHMM_AVX
// The compiler rewrites a 256-bit blend on an integer-born mask as a lane
// compare, which AVX (without AVX2) lacks, and then picks lane by lane with
// branches; the instruction is therefore issued directly.
PLX_PHMM_TARGET inline __m256 blendLanes(__m256 px, __m256 pm, __m256 mask) {
    __m256 out;
    asm("vblendvps %3, %2, %1, %0" : "=x"(out) : "x"(px), "x"(pm), "x"(mask));
    return out;
}
PLX_PHMM_TARGET inline __m256d blendLanes(__m256d px, __m256d pm, __m256d mask) {
    __m256d out;
    asm("vblendvpd %3, %2, %1, %0" : "=x"(out) : "x"(px), "x"(pm), "x"(mask));
    return out;
}

struct AVXFloat {
    using T = float;
    using V = __m256;
    static constexpr int W = 8;
    PLX_PHMM_TARGET static V load(const T* p) { return _mm256_loadu_ps(p); }
    PLX_PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    PLX_PHMM_TARGET static V set1(T v) { return _mm256_set1_ps(v); }
    PLX_PHMM_TARGET static V fromLanes(const T* a) {
        return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    PLX_PHMM_TARGET static V add(V a, V b) { return _mm256_add_ps(a, b); }
    PLX_PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    PLX_PHMM_TARGET static V prior(V pm, V px, const char* p, char fixed, bool reversed) {
        const __m128i eq = laneMatchBytes<W>(p, fixed, reversed);
        const __m128i lo = _mm_cvtepi8_epi32(eq);
        const __m128i hi = _mm_cvtepi8_epi32(_mm_srli_si128(eq, 4));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return blendLanes(px, pm, _mm256_castsi256_ps(m));
    }
};

struct AVXDouble {
    using T = double;
    using V = __m256d;
    static constexpr int W = 4;
    PLX_PHMM_TARGET static V load(const T* p) { return _mm256_loadu_pd(p); }
    PLX_PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    PLX_PHMM_TARGET static V set1(T v) { return _mm256_set1_pd(v); }
    PLX_PHMM_TARGET static V fromLanes(const T* a) {
        return _mm256_setr_pd(a[0], a[1], a[2], a[3]);
    }
    PLX_PHMM_TARGET static V add(V a, V b) { return _mm256_add_pd(a, b); }
    PLX_PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    PLX_PHMM_TARGET static V prior(V pm, V px, const char* p, char fixed, bool reversed) {
        const __m128i eq = laneMatchBytes<W>(p, fixed, reversed);
        const __m128i lo = _mm_cvtepi8_epi64(eq);
        const __m128i hi = _mm_cvtepi8_epi64(_mm_srli_si128(eq, 2));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return blendLanes(px, pm, _mm256_castsi256_pd(m));
    }
};
#endif

// The per-position values of a haplotype-major engine.
template <typename T>
struct HRValues {
    const T *mm, *im, *mx, *xx, *my, *yy, *pm, *px;
    explicit HRValues(const EngineHR<T>& g)
        : mm(g.mm_), im(g.im_), mx(g.mx_), xx(g.xx_), my(g.my_), yy(g.yy_), pm(g.pm_), px(g.px_) {}
};

// One haplotype-major forward column j in progress: the insertion value of
// column j - 1 is carried down it.
template <typename T>
struct HRForward {
    const T* __restrict fmPrev;
    const T* __restrict fyPrev;
    T* __restrict fm;
    T* __restrict fy;
    char hb;
    T fx;  // fx(k, j-1)
    HRForward(EngineHR<T>& g, const char* h, int j)
        : fmPrev(g.fmAt(0, j - 1)),
          fyPrev(g.fyAt(0, j - 1)),
          fm(g.fmAt(0, j)),
          fy(g.fyAt(0, j)),
          hb(h[j - 1]),
          fx(0) {}
};

// Read positions k0..k0+W-1 of a forward column; only the insertion
// recurrence runs lane by lane, in registers.
template <class Ops>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrForwardBlock(
    const HRValues<typename Ops::T>& p, HRForward<typename Ops::T>& c, const char* r, int k0) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    constexpr int W = Ops::W;
    const V fmPrevK = Ops::load(c.fmPrev + k0);
    T prod[W], carried[W];
    Ops::store(prod, Ops::mul(fmPrevK, Ops::load(p.mx + k0)));
    T fx = c.fx;
#pragma GCC unroll 8
    for (int l = 0; l < W; ++l) {
        carried[l] = fx;
        fx = fx * p.xx[k0 + l] + prod[l];
    }
    c.fx = fx;
    const V e = Ops::prior(Ops::load(p.pm + k0), Ops::load(p.px + k0), r + k0, c.hb, false);
    const V inner = Ops::add(Ops::mul(fmPrevK, Ops::load(p.mm + k0)),
                             Ops::mul(Ops::add(Ops::fromLanes(carried), Ops::load(c.fyPrev + k0)),
                                      Ops::load(p.im + k0)));
    Ops::store(c.fm + k0 + 1, Ops::mul(e, inner));
    Ops::store(c.fy + k0 + 1,
               Ops::add(Ops::mul(Ops::load(c.fmPrev + k0 + 1), Ops::load(p.my + k0)),
                        Ops::mul(Ops::load(c.fyPrev + k0 + 1), Ops::load(p.yy + k0))));
}

// The read positions past the last block, one by one; ends the column.
template <typename T>
PLX_PHMM_TARGET inline void hrForwardRest(EngineHR<T>& g, const HRValues<T>& p, HRForward<T>& c,
                                          const char* r, int from, int n, int j) {
    T fx = c.fx;
    for (int k = from; k < n; ++k) {
        const T e = cellPrior(r[k], c.hb, p.pm, p.px, k);
        c.fm[k + 1] = e * (c.fmPrev[k] * p.mm[k] + (fx + c.fyPrev[k]) * p.im[k]);
        fx = c.fmPrev[k] * p.mx[k] + fx * p.xx[k];
        c.fy[k + 1] = c.fmPrev[k + 1] * p.my[k] + c.fyPrev[k + 1] * p.yy[k];
    }
    g.fx_[j - 1] = fx;
}

// Block b of a forward column when the column has one.
template <class Ops>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrForwardStep(
    const HRValues<typename Ops::T>& p, HRForward<typename Ops::T>& c, const char* r, int b,
    int blocks) {
    if (b >= 0 && b < blocks) hrForwardBlock<Ops>(p, c, r, b * Ops::W);
}

// C neighbouring forward columns j..j+C-1 run block by block together, each
// trailing the one before by a block: C insertion chains (the only serial
// work) are in flight at once, and what a column loads of its left
// neighbour was stored a step earlier, no longer in flight.
template <class Ops, size_t... M>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrForwardGroup(
    EngineHR<typename Ops::T>& g, const HRValues<typename Ops::T>& p, int n, const char* r,
    const char* h, int j, std::index_sequence<M...>) {
    using T = typename Ops::T;
    constexpr int W = Ops::W, C = int(sizeof...(M));
    std::array<HRForward<T>, C> col{HRForward<T>(g, h, j + int(M))...};
    const int blocks = n / W;
    for (int step = 0; step < blocks + C - 1; ++step)
        (hrForwardStep<Ops>(p, col[M], r, step - int(M), blocks), ...);
    (hrForwardRest(g, p, col[M], r, blocks * W, n, j + int(M)), ...);
}

constexpr int kColumnsInFlight = 4;

// Haplotype-major forward columns [from, to], kColumnsInFlight at a time.
template <class Ops>
PLX_PHMM_TARGET void hrForwardColumns(EngineHR<typename Ops::T>& g, int n, const char* r,
                                      const char* h, int, int from, int to) {
    using T = typename Ops::T;
    const HRValues<T> p(g);
    int j = from;
    for (; j + kColumnsInFlight - 1 <= to; j += kColumnsInFlight)
        hrForwardGroup<Ops>(g, p, n, r, h, j, std::make_index_sequence<kColumnsInFlight>());
    switch (to - j + 1) {
        case 3:
            hrForwardGroup<Ops>(g, p, n, r, h, j, std::make_index_sequence<3>());
            break;
        case 2:
            hrForwardGroup<Ops>(g, p, n, r, h, j, std::make_index_sequence<2>());
            break;
        case 1:
            hrForwardGroup<Ops>(g, p, n, r, h, j, std::make_index_sequence<1>());
            break;
        default:
            break;
    }
}

// One haplotype-major backward suffix column c in progress: the backward
// insertion value is carried up it from the end row.
template <typename T>
struct HRBackward {
    const T* __restrict bmPrev;
    const T* __restrict byPrev;
    T* __restrict bm;
    T* __restrict by;
    char hb;
    T bx;  // bx(i+1, j)
    HRBackward(EngineHR<T>& g, const char* h, int L, int c)
        : bmPrev(g.bmAt(0, c - 1)),
          byPrev(g.byAt(0, c - 1)),
          bm(g.bmAt(0, c)),
          by(g.byAt(0, c)),
          hb(h[L - c]),
          bx(pairhmm_detail::Scale<T>::value / T(g.H_)) {}
};

// Cells i0..i0+W-1 of a backward column, products grouped as
// (bm x transition) x prior.
template <class Ops>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrBackwardBlock(
    const HRValues<typename Ops::T>& p, HRBackward<typename Ops::T>& c, const char* r, int i0) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    constexpr int W = Ops::W;
    const V bmNext = Ops::load(c.bmPrev + i0 + 1);
    const V e = Ops::prior(Ops::load(p.pm + i0), Ops::load(p.px + i0), r + i0, c.hb, false);
    const V q = Ops::mul(Ops::mul(bmNext, Ops::load(p.im + i0)), e);
    T qs[W], below[W];
    Ops::store(qs, q);
    T bx = c.bx;
#pragma GCC unroll 8
    for (int l = W - 1; l >= 0; --l) {
        below[l] = bx;
        bx = bx * p.xx[i0 + l] + qs[l];
    }
    c.bx = bx;
    const V byRight = Ops::load(c.byPrev + i0);
    const V deletion = Ops::mul(byRight, Ops::load(p.my + i0 - 1));
    const V match = Ops::mul(Ops::mul(bmNext, Ops::load(p.mm + i0)), e);
    Ops::store(
        c.bm + i0,
        Ops::add(match, Ops::add(Ops::mul(Ops::fromLanes(below), Ops::load(p.mx + i0)), deletion)));
    Ops::store(c.by + i0, Ops::add(q, Ops::mul(byRight, Ops::load(p.yy + i0 - 1))));
}

// Cells z..0 of a backward column one by one.
template <typename T>
PLX_PHMM_TARGET inline void hrBackwardRest(const HRValues<T>& p, HRBackward<T>& c, const char* r,
                                           int z) {
    T bx = c.bx;
    for (int i = z; i >= 1; --i) {
        const T e = cellPrior(r[i], c.hb, p.pm, p.px, i);
        const T t = e * c.bmPrev[i + 1];
        c.bm[i] = (t * p.mm[i] + bx * p.mx[i]) + c.byPrev[i] * p.my[i - 1];
        c.by[i] = c.byPrev[i] * p.yy[i - 1] + t * p.im[i];
        bx = t * p.im[i] + bx * p.xx[i];
    }
    const T e = cellPrior(r[0], c.hb, p.pm, p.px, 0);
    const T t = e * c.bmPrev[1];
    c.bm[0] = t * p.mm[0] + bx * p.mx[0];
    c.by[0] = t * p.im[0];
}

// Block b (from the bottom) of a backward column when the column has one.
template <class Ops>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrBackwardStep(
    const HRValues<typename Ops::T>& p, HRBackward<typename Ops::T>& c, const char* r, int n, int b,
    int blocks) {
    if (b >= 0 && b < blocks) hrBackwardBlock<Ops>(p, c, r, n - Ops::W * (b + 1));
}

// C neighbouring backward suffix columns c..c+C-1: blocks of W cells from
// the bottom of each column, each column trailing the one before by a
// block as in the forward columns; then cells z..0 one by one.
template <class Ops, size_t... M>
PLX_PHMM_TARGET inline __attribute__((always_inline)) void hrBackwardGroup(
    EngineHR<typename Ops::T>& g, const HRValues<typename Ops::T>& p, int n, const char* r,
    const char* h, int L, int c, std::index_sequence<M...>) {
    using T = typename Ops::T;
    constexpr int W = Ops::W, C = int(sizeof...(M));
    std::array<HRBackward<T>, C> col{HRBackward<T>(g, h, L, c + int(M))...};
    const int z = (n - 1) % W;
    const int blocks = (n - 1 - z) / W;
    for (int step = 0; step < blocks + C - 1; ++step)
        (hrBackwardStep<Ops>(p, col[M], r, n, step - int(M), blocks), ...);
    (hrBackwardRest(p, col[M], r, z), ...);
}

// Haplotype-major backward suffix columns [from, to], kColumnsInFlight at a
// time.
template <class Ops>
PLX_PHMM_TARGET void hrBackwardColumns(EngineHR<typename Ops::T>& g, int n, const char* r,
                                       const char* h, int L, int from, int to) {
    using T = typename Ops::T;
    const HRValues<T> p(g);
    int c = from;
    for (; c + kColumnsInFlight - 1 <= to; c += kColumnsInFlight)
        hrBackwardGroup<Ops>(g, p, n, r, h, L, c, std::make_index_sequence<kColumnsInFlight>());
    switch (to - c + 1) {
        case 3:
            hrBackwardGroup<Ops>(g, p, n, r, h, L, c, std::make_index_sequence<3>());
            break;
        case 2:
            hrBackwardGroup<Ops>(g, p, n, r, h, L, c, std::make_index_sequence<2>());
            break;
        case 1:
            hrBackwardGroup<Ops>(g, p, n, r, h, L, c, std::make_index_sequence<1>());
            break;
        default:
            break;
    }
}

// Read-major forward row i over columns [from, to]: W columns per step; only
// the deletion recurrence runs lane by lane.
template <class Ops>
PLX_PHMM_TARGET void rhForwardRow(EngineRH<typename Ops::T>& g, int, const char* r, const char* h,
                                  int i, int from, int to) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    constexpr int W = Ops::W;
    const int k = i - 1;
    const T* v = g.trans_ + 6 * size_t(k);
    const T mm = v[0], im = v[1], mx = v[2], xx = v[3], my = v[4], yy = v[5];
    const T pm = g.pm_[k], px = g.px_[k];
    const char rb = r[k];
    const T* __restrict fmUp = g.fm_ + g.fwd(i - 1, 0);
    const T* __restrict fyUp = g.fy_ + g.fwd(i - 1, 0);
    T* __restrict fm = g.fm_ + g.fwd(i, 0);
    T* __restrict fy = g.fy_ + g.fwd(i, 0);
    T* __restrict fx = g.fx_;
    const V vmm = Ops::set1(mm), vim = Ops::set1(im), vmx = Ops::set1(mx), vxx = Ops::set1(xx),
            vmy = Ops::set1(my), vpm = Ops::set1(pm), vpx = Ops::set1(px), zero = Ops::set1(0);
    const int z = (to - from + 1) % W;
    int j0 = from;
    T fyLeft = fy[from - 1];
    for (; j0 + W - 1 <= to - z; j0 += W) {
        const V fmDiag = Ops::load(fmUp + j0 - 1);
        const V fxDiag = i == 1 ? zero : Ops::load(fx + j0 - 1);
        const V e = Ops::prior(vpm, vpx, h + j0 - 1, rb, false);
        const V inner = Ops::add(Ops::mul(fmDiag, vmm),
                                 Ops::mul(Ops::add(fxDiag, Ops::load(fyUp + j0 - 1)), vim));
        const V fmNew = Ops::mul(e, inner);
        Ops::store(fm + j0, fmNew);
        Ops::store(fx + j0 - 1, Ops::add(Ops::mul(fmDiag, vmx), Ops::mul(fxDiag, vxx)));
        T prod[W];
        Ops::store(prod, Ops::mul(Ops::load(fm + j0 - 1), vmy));
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) {
            fyLeft = fyLeft * yy + prod[l];
            fy[j0 + l] = fyLeft;
        }
    }
    for (int j = j0; j <= to; ++j) {
        const T fxUp = i == 1 ? T(0) : fx[j - 1];
        const T e = laneBasesMatch(rb, h[j - 1]) ? pm : px;
        fm[j] = e * (fmUp[j - 1] * mm + (fxUp + fyUp[j - 1]) * im);
        fx[j - 1] = fmUp[j - 1] * mx + fxUp * xx;
        fy[j] = fm[j - 1] * my + fy[j - 1] * yy;
    }
}

// Read-major backward row i over suffix columns [from, to]; lane l of a
// block is suffix c0 + l, whose haplotype bases lie in reverse lane order.
template <class Ops>
PLX_PHMM_TARGET void rhBackwardRow(EngineRH<typename Ops::T>& g, int n, const char* r,
                                   const char* h, int L, int i, int from, int to) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    constexpr int W = Ops::W;
    const T* v = g.trans_ + 6 * size_t(i);
    const T mm = v[0], im = v[1], mx = v[2], xx = v[3];
    const T pm = g.pm_[i], px = g.px_[i];
    const char rb = r[i];
    const T* __restrict bmDown = g.bm_ + g.bwd(n, i + 1, 0);
    T* __restrict bm = g.bm_ + g.bwd(n, i, 0);
    T* __restrict by = g.by_ + g.bwd(n, i, 0);
    T* __restrict bx = g.bx_;
    const T end = pairhmm_detail::Scale<T>::value / T(g.H_);
    const bool lastRow = i == n - 1;
    const V vmm = Ops::set1(mm), vim = Ops::set1(im), vmx = Ops::set1(mx), vxx = Ops::set1(xx),
            vpm = Ops::set1(pm), vpx = Ops::set1(px), vend = Ops::set1(end);
    T my = 0, yy = 0;
    if (i >= 1) {
        my = g.trans_[6 * size_t(i - 1) + 4];
        yy = g.trans_[6 * size_t(i - 1) + 5];
    }
    const V vmy = Ops::set1(my);
    const int z = (to - from + 1) % W;
    int c0 = from;
    T byLeft = by[from - 1];
    for (; c0 + W - 1 <= to - z; c0 += W) {
        const V bmDiag = Ops::load(bmDown + c0 - 1);
        const V e = Ops::prior(vpm, vpx, h + (L - c0 - W + 1), rb, true);
        const V q = Ops::mul(Ops::mul(bmDiag, vim), e);
        const V bxDown = lastRow ? vend : Ops::load(bx + c0);
        const V match = Ops::mul(Ops::mul(bmDiag, vmm), e);
        if (i >= 1) {
            T qs[W], left[W];
            Ops::store(qs, q);
#pragma GCC unroll 8
            for (int l = 0; l < W; ++l) {
                left[l] = byLeft;
                byLeft = byLeft * yy + qs[l];
                by[c0 + l] = byLeft;
            }
            const V deletion = Ops::mul(Ops::fromLanes(left), vmy);
            Ops::store(bm + c0, Ops::add(match, Ops::add(Ops::mul(bxDown, vmx), deletion)));
            Ops::store(bx + c0, Ops::add(q, Ops::mul(bxDown, vxx)));
        } else {
            Ops::store(by + c0, q);
            Ops::store(bm + c0, Ops::add(match, Ops::mul(bxDown, vmx)));
        }
    }
    for (int c = c0; c <= to; ++c) {
        const T e = laneBasesMatch(rb, h[L - c]) ? pm : px;
        const T t = e * bmDown[c - 1];
        const T bxBelow = lastRow ? end : bx[c];
        if (i >= 1) {
            bm[c] = (t * mm + bxBelow * mx) + by[c - 1] * my;
            by[c] = by[c - 1] * yy + t * im;
            bx[c] = t * im + bxBelow * xx;
        } else {
            bm[c] = t * mm + bxBelow * mx;
            by[c] = t * im;
        }
    }
}

// Flush-to-zero for the kernels' duration only: the thread's own mode is
// put back afterwards, so other work on the thread keeps gradual underflow.
class FlushToZeroScope {
  public:
    FlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
    ~FlushToZeroScope() { _mm_setcsr(saved_); }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

  private:
    unsigned saved_;
};

}  // namespace

}  // namespace plx
