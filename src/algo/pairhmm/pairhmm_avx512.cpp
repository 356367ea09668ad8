// The AVX-512 path of the haplotype-major AVX float engine, taken at run time
// where the processor and the operating system support AVX-512 F/BW/VL.
//
// Cells run along anti-diagonals of strips of 16 columns: lane l holds one
// column of the strip, and at step t every lane is one row further down
// than the lane on its right, so all 16 cells of a step are independent and
// the values stay in registers from step to step (the left neighbour comes
// from a one-lane shift). What is stored is pairhmm_strip.h's.
//
// A step's 16 rows are 16 consecutive read positions, loaded whole from a
// padded copy of the read (PaddedRows) whose values above and below the
// read keep those cells at their edge values, so that no step needs masks.
// Where the read and the strip's haplotype bases are all A, C, G, T or N, a
// lane's match is one bit test of their codes; other bytes are compared as
// bytes.
//
// Strips of at most 8 columns (most last strips of a range and resumed
// ones) run on 8 lanes of 256 bits, whose operations issue on more ports
// than 512-bit ones. A compute call's last forward and last backward
// strips read nothing of each other and run in one loop, so that the
// latency of one's steps hides behind the other's.
//
// Forward cells use the scalar engine's operations in its order (mul and add
// only, never fused), so they equal the scalar cells bit for bit. Backward
// cells fuse multiply-adds, within the rounding the engines may differ by.
// Every lane computes what the AVX2 path's lane computes, with the same
// operations, so the two paths give identical values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")  // clang: -ffp-contract=off on every file
// GCC's own _mm512_alignr_epi32 reads an undefined vector it made on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "algo/pairhmm/pairhmm_strip.h"
#include "base/cpuid.h"

#define PLX_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))
#define PLX_WIDE_INLINE __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

namespace plx {

namespace pairhmm_detail {

namespace {

constexpr int kLanes = kStripColumns;
using Mask = __mmask16;

// The padded arrays, in this order, `stride` floats apart. my and yy are
// read at the row above the cell (index i - 1 for row i, as the scalar
// engines do); the two yy copies differ only above the read, where the
// forward cells of row 0 keep their deletion value (yy 1) and the backward
// cells of row 0 have no deletion term (0).
enum PaddedArray { kPM, kPX, kMM, kIM, kMX, kXX, kMY, kYYForward, kYYBackward, kPaddedArrays };
// Positions -kPad..-1 and n..n+kPad-1 are padding: a strip reaches 16 rows
// beyond the read on either side.
constexpr int kPad = kLanes;
// Padding: {pm, px, mm, im, mx, xx, my, yy forward, yy backward}. Above the
// read every cell's prior is 0, so match and insertion cells stay 0 and
// deletion cells keep the value of row 0 (forward: 0 * my + fy * 1). Below
// it the backward cells keep the end row's values (bm = bx = bx * 1, by =
// 0); forward cells there are never read.
constexpr float kAbove[kPaddedArrays] = {0, 0, 0, 0, 0, 0, 0, 1, 0};
constexpr float kBelow[kPaddedArrays] = {0, 0, 0, 0, 1, 1, 0, 0, 0};

// Match codes: one bit per base and all four for N, so that two bytes match
// (equal, or either 'N') exactly where their codes share a bit; 0 for the
// bytes that are compared as bytes.
struct MatchCodes {
    uint8_t of[256] = {};
    constexpr MatchCodes() {
        of[uint8_t('A')] = 1;
        of[uint8_t('C')] = 2;
        of[uint8_t('G')] = 4;
        of[uint8_t('T')] = 8;
        of[uint8_t('N')] = 0xF;
    }
};
constexpr MatchCodes kMatchCodes;

float* paddedArray(PaddedRows& rows, int array) {
    return rows.values.data() + size_t(array) * size_t(rows.stride) + kPad;
}

void pad(PaddedRows& rows, int from, int to, const float (&v)[kPaddedArrays]) {
    for (int a = 0; a < kPaddedArrays; ++a)
        std::fill(paddedArray(rows, a) + from, paddedArray(rows, a) + to, v[a]);
}

// The read's n positions from the engine's arrays, and the padding below.
void fillPaddedValues(PaddedRows& rows, const EngineHR<float>& g, int n) {
    const float* from[kPaddedArrays] = {g.pm_, g.px_, g.mm_, g.im_, g.mx_,
                                        g.xx_, g.my_, g.yy_, g.yy_};
    for (int a = 0; a < kPaddedArrays; ++a) std::copy(from[a], from[a] + n, paddedArray(rows, a));
    pad(rows, n, n + kPad, kBelow);
    bool constantGap = true;
    for (int k = 1; k < n; ++k) {
        constantGap =
            constantGap && g.im_[k] == g.im_[0] && g.xx_[k] == g.xx_[0] && g.yy_[k] == g.yy_[0];
    }
    rows.constantGap = constantGap;
    rows.length = n;
    rows.valuesCurrent = true;
}

// The read's bases and codes.
void fillPaddedBases(PaddedRows& rows, const char* r, int n) {
    // Bytes past the read may be stale: their lanes' priors are 0 either way.
    std::memcpy(rows.bases.data() + kPad, r, size_t(n));
    uint8_t* codes = rows.codes.data() + kPad;
    bool coded = true;
    for (int k = 0; k < n; ++k) {
        codes[k] = kMatchCodes.of[uint8_t(r[k])];
        coded = coded && codes[k] != 0;
    }
    rows.coded = coded;
    rows.basesCurrent = true;
}

// The padded copy as the kernels read it: position k of each array at
// index k.
struct ReadView {
    const float *pm, *px, *mm, *im, *mx, *xx, *my, *yyForward, *yyBackward;
    const char* bases;
    const uint8_t* codes;
    bool constantGap;

    explicit ReadView(PaddedRows& rows)
        : pm(paddedArray(rows, kPM)),
          px(paddedArray(rows, kPX)),
          mm(paddedArray(rows, kMM)),
          im(paddedArray(rows, kIM)),
          mx(paddedArray(rows, kMX)),
          xx(paddedArray(rows, kXX)),
          my(paddedArray(rows, kMY)),
          yyForward(paddedArray(rows, kYYForward)),
          yyBackward(paddedArray(rows, kYYBackward)),
          bases(rows.bases.data() + kPad),
          codes(rows.codes.data() + kPad),
          constantGap(rows.constantGap) {}
};

// The two vector widths a strip runs on: 16 lanes, or 8 lanes (AVX-512VL)
// for strips of at most 8 columns, whose 256-bit operations issue on more
// ports. Each lane's operations are the same on both, so are its values.
struct Zmm {
    static constexpr int kLanes = 16;
    using Vec = __m512;
    using Mask = __mmask16;
    static PLX_WIDE_INLINE Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static PLX_WIDE_INLINE Vec set1(float v) { return _mm512_set1_ps(v); }
    static PLX_WIDE_INLINE Vec zero() { return _mm512_setzero_ps(); }
    static PLX_WIDE_INLINE Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static PLX_WIDE_INLINE Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static PLX_WIDE_INLINE Vec fmadd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
    static PLX_WIDE_INLINE Vec blend(Mask m, Vec a, Vec b) { return _mm512_mask_blend_ps(m, a, b); }
    static PLX_WIDE_INLINE void store(float* p, Mask m, Vec v) { _mm512_mask_storeu_ps(p, m, v); }
    static PLX_WIDE_INLINE void storeLane0(float* p, Vec v) {
        _mm_store_ss(p, _mm512_castps512_ps128(v));
    }
    // lane l takes lane l+1; the last lane takes the edge value.
    static PLX_WIDE_INLINE Vec shiftDown(Vec v, const float* edge) {
        return _mm512_castsi512_ps(
            _mm512_alignr_epi32(_mm512_castps_si512(set1(*edge)), _mm512_castps_si512(v), 1));
    }
    // lane l takes lane l-1; lane 0 takes the edge value.
    static PLX_WIDE_INLINE Vec shiftUp(Vec v, const float* edge) {
        return _mm512_castsi512_ps(
            _mm512_alignr_epi32(_mm512_castps_si512(v), _mm512_castps_si512(set1(*edge)), 15));
    }
    static PLX_WIDE_INLINE __m128i loadBytes(const void* p) {
        return _mm_loadu_si128(static_cast<const __m128i*>(p));
    }
};

struct Ymm {
    static constexpr int kLanes = 8;
    using Vec = __m256;
    using Mask = __mmask8;
    static PLX_WIDE_INLINE Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static PLX_WIDE_INLINE Vec set1(float v) { return _mm256_set1_ps(v); }
    static PLX_WIDE_INLINE Vec zero() { return _mm256_setzero_ps(); }
    static PLX_WIDE_INLINE Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static PLX_WIDE_INLINE Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static PLX_WIDE_INLINE Vec fmadd(Vec a, Vec b, Vec c) {
        // The masked form needs only AVX-512VL; all lanes set, it is a plain FMA.
        return _mm256_mask_fmadd_ps(a, Mask(0xFF), b, c);
    }
    static PLX_WIDE_INLINE Vec blend(Mask m, Vec a, Vec b) { return _mm256_mask_blend_ps(m, a, b); }
    static PLX_WIDE_INLINE void store(float* p, Mask m, Vec v) { _mm256_mask_storeu_ps(p, m, v); }
    static PLX_WIDE_INLINE void storeLane0(float* p, Vec v) {
        _mm_store_ss(p, _mm256_castps256_ps128(v));
    }
    static PLX_WIDE_INLINE Vec shiftDown(Vec v, const float* edge) {
        return _mm256_castsi256_ps(
            _mm256_alignr_epi32(_mm256_castps_si256(set1(*edge)), _mm256_castps_si256(v), 1));
    }
    static PLX_WIDE_INLINE Vec shiftUp(Vec v, const float* edge) {
        return _mm256_castsi256_ps(
            _mm256_alignr_epi32(_mm256_castps_si256(v), _mm256_castps_si256(set1(*edge)), 7));
    }
    static PLX_WIDE_INLINE __m128i loadBytes(const void* p) {
        return _mm_loadl_epi64(static_cast<const __m128i*>(p));
    }
};

// The lanes whose read byte at position k + l matches their haplotype byte:
// Coded, by a test of their codes; else by byte compares. Only the low
// V::kLanes bytes of a mask count.
template <typename V, bool Coded>
struct LaneMatch;

template <typename V>
struct LaneMatch<V, true> {
    __m128i hap;
    PLX_WIDE_INLINE explicit LaneMatch(const uint8_t (&bytes)[kLanes]) {
        uint8_t codes[kLanes];
        for (int l = 0; l < kLanes; ++l) codes[l] = kMatchCodes.of[bytes[l]];
        hap = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    }
    PLX_WIDE_INLINE typename V::Mask lanes(const ReadView& rv, int k) const {
        return typename V::Mask(_mm_test_epi8_mask(V::loadBytes(rv.codes + k), hap));
    }
};

template <typename V>
struct LaneMatch<V, false> {
    __m128i hap, n;
    Mask hapN;
    PLX_WIDE_INLINE explicit LaneMatch(const uint8_t (&bytes)[kLanes]) {
        hap = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        n = _mm_set1_epi8('N');
        hapN = _mm_cmpeq_epi8_mask(hap, n);
    }
    PLX_WIDE_INLINE typename V::Mask lanes(const ReadView& rv, int k) const {
        const __m128i r = V::loadBytes(rv.bases + k);
        return typename V::Mask(_mm_cmpeq_epi8_mask(r, hap) | _mm_cmpeq_epi8_mask(r, n) | hapN);
    }
};

// What a forward strip of columns [a, z] reads and writes besides its
// registers.
struct ForwardEdges {
    int n, a, zLane;
    const float *fmLeft, *fyLeft, *fxLeft;
    float *fmEnd, *fyEnd, *fxEnd, *fmRowN, *fxRowN;
    size_t column;
};

// Step t - 1's cells and the left neighbours shifted in at step t - 1.
template <typename V>
struct ForwardCells {
    typename V::Vec m, x, y, mLeft, xLeft, yLeft;
};

// im, xx and yy where the read has one value of each.
template <typename V>
struct GapValues {
    typename V::Vec im, xx, yy;
};

// Forward step t, with W = V::kLanes lanes. Lane l is column a + W - 1 - l,
// at step t on row t - W + 1 + l (read position t - W + l). Edge: some lane
// may lie outside the read. Full: a strip of W columns, whose column z is
// lane 0. ConstantGap: no lane outside the read, and im, xx and yy the same
// at every position, so kept in registers.
template <typename V, bool Full, bool Coded, bool Edge, bool ConstantGap>
PLX_WIDE_INLINE void forwardStep(const ForwardEdges& s, const ReadView& rv,
                                 const LaneMatch<V, Coded>& matching, const GapValues<V>& gaps,
                                 ForwardCells<V>& c, int t) {
    using Vec = typename V::Vec;
    using VMask = typename V::Mask;
    constexpr int W = V::kLanes;
    static_assert(!(Edge && ConstantGap));
    const int zLane = Full ? 0 : s.zLane;
    const int k0 = t - W;  // read position of lane 0
    const int edgeRow = Edge ? std::min(t, s.n) : t;
    const Vec mLeftNow = V::shiftDown(c.m, s.fmLeft + edgeRow);
    const Vec yLeftNow = V::shiftDown(c.y, s.fyLeft + edgeRow);
    const Vec xLeftNow = V::shiftDown(c.x, s.fxLeft + edgeRow);
    const Vec e = V::blend(matching.lanes(rv, k0), V::load(rv.px + k0), V::load(rv.pm + k0));
    // The scalar engine's expressions: e * (fm * mm + (fx + fy) * im),
    // fm * mx + fx * xx and fm * my + fy * yy. Rows outside the read read
    // padding, which keeps their edge values.
    const Vec im = ConstantGap ? gaps.im : V::load(rv.im + k0);
    const Vec xx = ConstantGap ? gaps.xx : V::load(rv.xx + k0);
    const Vec yy = ConstantGap ? gaps.yy : V::load(rv.yyForward + k0);
    const Vec inner =
        V::add(V::mul(c.mLeft, V::load(rv.mm + k0)), V::mul(V::add(c.xLeft, c.yLeft), im));
    const Vec mNew = V::mul(e, inner);
    const Vec xNew = V::add(V::mul(c.m, V::load(rv.mx + k0)), V::mul(c.x, xx));
    const Vec yNew = V::add(V::mul(mLeftNow, V::load(rv.my + k0)), V::mul(yLeftNow, yy));
    c = ForwardCells<V>{mNew, xNew, yNew, mLeftNow, xLeftNow, yLeftNow};
    // Column z's cell of this step is on row at + zLane.
    const int at = t - W + 1;
    if (!Edge || (at + zLane >= 1 && at + zLane <= s.n)) {
        if (Full) {
            V::storeLane0(s.fmEnd + at, c.m);
            V::storeLane0(s.fyEnd + at, c.y);
            V::storeLane0(s.fxEnd + at, c.x);
        } else {
            const VMask endLane = VMask(1u << zLane);
            V::store(s.fmEnd + at, endLane, c.m);
            V::store(s.fyEnd + at, endLane, c.y);
            V::store(s.fxEnd + at, endLane, c.x);
        }
    }
    // Row n: lane n + W - 1 - t, column a + t - n.
    const int nLane = s.n + W - 1 - t;
    if (Edge && nLane < W && nLane >= zLane) {
        const int j = s.a + W - 1 - nLane;
        const VMask one = VMask(1u << nLane);
        V::store(s.fmRowN + size_t(j) * s.column - nLane, one, c.m);
        V::store(s.fxRowN + j - nLane, one, c.x);
    }
}

template <typename V>
PLX_WIDE_INLINE GapValues<V> forwardGaps(const ReadView& rv) {
    return {V::set1(rv.im[0]), V::set1(rv.xx[0]), V::set1(rv.yyForward[0])};
}

// Forward steps [from, to].
template <typename V, bool Full, bool Coded, bool Edge, bool ConstantGap = false>
PLX_WIDE_INLINE void forwardSteps(const ForwardEdges& edges, const ReadView& view,
                                  const LaneMatch<V, Coded>& lanesMatching, ForwardCells<V>& cells,
                                  int from, int to) {
    // Copies, which the vector stores cannot alias: kept in registers.
    const ForwardEdges s = edges;
    const ReadView rv = view;
    const LaneMatch<V, Coded> matching = lanesMatching;
    const GapValues<V> gaps = forwardGaps<V>(rv);
    ForwardCells<V> c = cells;
    for (int t = from; t <= to; ++t)
        forwardStep<V, Full, Coded, Edge, ConstantGap>(s, rv, matching, gaps, c, t);
    cells = c;
}

// A forward strip of columns [a, z] (at most V::kLanes) before its first
// step: its edges and row 0. Columns past z (lanes below V::kLanes -
// (z - a + 1)) are computed but never stored or read.
template <typename V>
PLX_WIDE_INLINE ForwardEdges forwardEdges(EngineHR<float>& g, int n, int a, int z) {
    ForwardEdges s;
    s.n = n;
    s.a = a;
    s.zLane = V::kLanes - (z - a + 1);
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
    return s;
}

template <typename V>
PLX_WIDE_INLINE ForwardCells<V> forwardRowZero(const EngineHR<float>& g) {
    const typename V::Vec zero = V::zero();
    const typename V::Vec startV = V::set1(Scale<float>::value / float(g.H_));
    // Row 0: fm = fx = 0, fy = S/H.
    return ForwardCells<V>{zero, zero, startV, zero, zero, startV};
}

// Forward columns [a, z]; hap: the lanes' haplotype bytes. Steps
// V::kLanes..n-1 have every lane on rows 1..n-1.
template <typename V, bool Full, bool Coded>
PLX_WIDE_TARGET void forwardStripOf(EngineHR<float>& g, const ReadView& rv, int n, int a, int z,
                                    const uint8_t (&hap)[kLanes]) {
    constexpr int W = V::kLanes;
    const ForwardEdges s = forwardEdges<V>(g, n, a, z);
    const LaneMatch<V, Coded> matching(hap);
    ForwardCells<V> c = forwardRowZero<V>(g);
    const int steps = n + (z - a + 1) - 1;
    forwardSteps<V, Full, Coded, true>(s, rv, matching, c, 1, std::min(steps, W - 1));
    if (rv.constantGap) {
        forwardSteps<V, Full, Coded, false, true>(s, rv, matching, c, W, n - 1);
    } else {
        forwardSteps<V, Full, Coded, false>(s, rv, matching, c, W, n - 1);
    }
    forwardSteps<V, Full, Coded, true>(s, rv, matching, c, std::max(W, n), steps);
}

// What a backward strip of suffix columns [a, z] reads and writes besides
// its registers.
struct BackwardEdges {
    int n, a, zLane;
    const float *bmLeft, *byLeft;
    float *bmEnd, *byEnd, *byRow0;
    size_t column;
};

template <typename V>
struct BackwardCells {
    typename V::Vec m, x, y;
    typename V::Vec mDiag;  // bm(i + 1, c - 1) of the step's cells
};

// Backward step t. Lane l is suffix column a + l, at step t on row
// n - t + l (t - l rows above the end row). Edge: some lane may lie outside
// the read. Full: a strip of V::kLanes columns, whose column z is the last
// lane. ConstantGap: as for forward steps.
template <typename V, bool Full, bool Coded, bool Edge, bool ConstantGap>
PLX_WIDE_INLINE void backwardStep(const BackwardEdges& s, const ReadView& rv,
                                  const LaneMatch<V, Coded>& matching, const GapValues<V>& gaps,
                                  BackwardCells<V>& c, int t) {
    using Vec = typename V::Vec;
    using VMask = typename V::Mask;
    static_assert(!(Edge && ConstantGap));
    const int zLane = Full ? V::kLanes - 1 : s.zLane;
    const VMask endLane = VMask(1u << zLane);
    const int i0 = s.n - t;  // row of lane 0
    const int edgeRow = Edge ? std::max(i0, 0) : i0;
    const Vec yLeft = V::shiftUp(c.y, s.byLeft + edgeRow);
    const Vec mDiagNext = V::shiftUp(c.m, s.bmLeft + edgeRow);
    const Vec e = V::blend(matching.lanes(rv, i0), V::load(rv.px + i0), V::load(rv.pm + i0));
    // my and yy of row i - 1; row 0 has no deletion terms.
    const Vec tm = V::mul(e, c.mDiag);
    const Vec q = V::mul(tm, ConstantGap ? gaps.im : V::load(rv.im + i0));
    const Vec mNew =
        V::fmadd(tm, V::load(rv.mm + i0),
                 V::fmadd(c.x, V::load(rv.mx + i0), V::mul(yLeft, V::load(rv.my + i0 - 1))));
    const Vec xNew = V::fmadd(c.x, ConstantGap ? gaps.xx : V::load(rv.xx + i0), q);
    const Vec yNew = V::fmadd(yLeft, ConstantGap ? gaps.yy : V::load(rv.yyBackward + i0 - 1), q);
    c = BackwardCells<V>{mNew, xNew, yNew, mDiagNext};
    if (!Edge || (i0 + zLane >= 0 && i0 + zLane <= s.n - 1)) {
        V::store(s.bmEnd + i0, endLane, c.m);
        V::store(s.byEnd + i0, endLane, c.y);
    }
    // Row 0: lane t - n, suffix column a + t - n.
    const int topLane = t - s.n;
    if (Edge && topLane >= 0 && topLane < zLane) {
        V::store(s.byRow0 + size_t(s.a + topLane) * s.column - topLane, VMask(1u << topLane), c.y);
    }
}

template <typename V>
PLX_WIDE_INLINE GapValues<V> backwardGaps(const ReadView& rv) {
    return {V::set1(rv.im[0]), V::set1(rv.xx[0]), V::set1(rv.yyBackward[0])};
}

// Backward steps [from, to].
template <typename V, bool Full, bool Coded, bool Edge, bool ConstantGap = false>
PLX_WIDE_INLINE void backwardSteps(const BackwardEdges& edges, const ReadView& view,
                                   const LaneMatch<V, Coded>& lanesMatching,
                                   BackwardCells<V>& cells, int from, int to) {
    // Copies, which the vector stores cannot alias: kept in registers.
    const BackwardEdges s = edges;
    const ReadView rv = view;
    const LaneMatch<V, Coded> matching = lanesMatching;
    const GapValues<V> gaps = backwardGaps<V>(rv);
    BackwardCells<V> c = cells;
    for (int t = from; t <= to; ++t)
        backwardStep<V, Full, Coded, Edge, ConstantGap>(s, rv, matching, gaps, c, t);
    cells = c;
}

// A backward strip of suffix columns [a, z] (at most V::kLanes) before its
// first step. Columns past z (lanes above z - a) are computed but never
// stored or read.
template <typename V>
PLX_WIDE_INLINE BackwardEdges backwardEdges(EngineHR<float>& g, int n, int a, int z) {
    BackwardEdges s;
    s.n = n;
    s.a = a;
    s.zLane = z - a;
    s.bmLeft = g.bmAt(0, a - 1);
    s.byLeft = g.byAt(0, a - 1);
    s.bmEnd = g.bmAt(0, z);
    s.byEnd = g.byAt(0, z);
    s.byRow0 = g.byAt(0, 0);
    s.column = size_t(g.R_) + 1;
    return s;
}

template <typename V>
PLX_WIDE_INLINE BackwardCells<V> backwardEndRow(const EngineHR<float>& g) {
    // Cells above the end row read the end row's values: bm = bx = S/H, by = 0.
    const typename V::Vec endV = V::set1(Scale<float>::value / float(g.H_));
    return BackwardCells<V>{endV, endV, V::zero(), endV};
}

// Backward suffix columns [a, z]; hap: the lanes' haplotype bytes. Steps
// V::kLanes..n-1 have every lane on rows 1..n-1.
template <typename V, bool Full, bool Coded>
PLX_WIDE_TARGET void backwardStripOf(EngineHR<float>& g, const ReadView& rv, int n, int a, int z,
                                     const uint8_t (&hap)[kLanes]) {
    constexpr int W = V::kLanes;
    const BackwardEdges s = backwardEdges<V>(g, n, a, z);
    const LaneMatch<V, Coded> matching(hap);
    BackwardCells<V> c = backwardEndRow<V>(g);
    const int steps = n + (z - a + 1) - 1;
    backwardSteps<V, Full, Coded, true>(s, rv, matching, c, 1, std::min(steps, W - 1));
    if (rv.constantGap) {
        backwardSteps<V, Full, Coded, false, true>(s, rv, matching, c, W, n - 1);
    } else {
        backwardSteps<V, Full, Coded, false>(s, rv, matching, c, W, n - 1);
    }
    backwardSteps<V, Full, Coded, true>(s, rv, matching, c, std::max(W, n), steps);
}

// Steps [from, to] of a forward and a backward strip in one loop: their
// chains of dependent operations, each as long as a step's latency, overlap.
template <typename VF, typename VB, bool ConstantGap>
PLX_WIDE_INLINE void pairedSteps(const ForwardEdges& fEdges, const BackwardEdges& bEdges,
                                 const ReadView& view, const LaneMatch<VF, true>& fMatching,
                                 const LaneMatch<VB, true>& bMatching, ForwardCells<VF>& fCells,
                                 BackwardCells<VB>& bCells, int from, int to) {
    const ForwardEdges fs = fEdges;
    const BackwardEdges bs = bEdges;
    const ReadView rv = view;
    const LaneMatch<VF, true> fm = fMatching;
    const LaneMatch<VB, true> bm = bMatching;
    const GapValues<VF> fGaps = forwardGaps<VF>(rv);
    const GapValues<VB> bGaps = backwardGaps<VB>(rv);
    ForwardCells<VF> fc = fCells;
    BackwardCells<VB> bc = bCells;
    for (int t = from; t <= to; ++t) {
        forwardStep<VF, false, true, false, ConstantGap>(fs, rv, fm, fGaps, fc, t);
        backwardStep<VB, false, true, false, ConstantGap>(bs, rv, bm, bGaps, bc, t);
    }
    fCells = fc;
    bCells = bc;
}

// A forward strip of columns [fa, fz] and a backward strip of suffix
// columns [ba, bz], coded, each as its own strip would run them: their
// steps off the read's edges in one loop.
template <typename VF, typename VB>
PLX_WIDE_TARGET void pairedStripsOf(EngineHR<float>& g, const ReadView& rv, int n, int fa, int fz,
                                    const uint8_t (&fHap)[kLanes], int ba, int bz,
                                    const uint8_t (&bHap)[kLanes]) {
    constexpr int WF = VF::kLanes, WB = VB::kLanes;
    const ForwardEdges fs = forwardEdges<VF>(g, n, fa, fz);
    const BackwardEdges bs = backwardEdges<VB>(g, n, ba, bz);
    const LaneMatch<VF, true> fm(fHap);
    const LaneMatch<VB, true> bm(bHap);
    ForwardCells<VF> fc = forwardRowZero<VF>(g);
    BackwardCells<VB> bc = backwardEndRow<VB>(g);
    const int fSteps = n + (fz - fa + 1) - 1, bSteps = n + (bz - ba + 1) - 1;
    forwardSteps<VF, false, true, true>(fs, rv, fm, fc, 1, std::min(fSteps, WF - 1));
    backwardSteps<VB, false, true, true>(bs, rv, bm, bc, 1, std::min(bSteps, WB - 1));
    // Steps both strips have off the edges, after those only one has.
    const int paired = std::max(WF, WB), alone = std::min(n - 1, paired - 1);
    if (rv.constantGap) {
        forwardSteps<VF, false, true, false, true>(fs, rv, fm, fc, WF, alone);
        backwardSteps<VB, false, true, false, true>(bs, rv, bm, bc, WB, alone);
        pairedSteps<VF, VB, true>(fs, bs, rv, fm, bm, fc, bc, paired, n - 1);
    } else {
        forwardSteps<VF, false, true, false>(fs, rv, fm, fc, WF, alone);
        backwardSteps<VB, false, true, false>(bs, rv, bm, bc, WB, alone);
        pairedSteps<VF, VB, false>(fs, bs, rv, fm, bm, fc, bc, paired, n - 1);
    }
    forwardSteps<VF, false, true, true>(fs, rv, fm, fc, std::max(WF, n), fSteps);
    backwardSteps<VB, false, true, true>(bs, rv, bm, bc, std::max(WB, n), bSteps);
}

// A strip's lanes and haplotype bytes: at most 8 columns run on 8 lanes.
// Coded: the read and the strip's haplotype bytes all have codes. Full: as
// wide as its lanes, the stored lane known at compile time.
struct StripLanes {
    int lanes;
    bool coded, full;
    uint8_t hap[kLanes] = {};
};

StripLanes forwardLanes(bool coded, const char* h, int a, int z) {
    const int width = z - a + 1;
    StripLanes sl;
    sl.lanes = width <= Ymm::kLanes ? Ymm::kLanes : Zmm::kLanes;
    sl.full = width == sl.lanes;
    // Lane l compares with h[a + lanes - 2 - l]; lanes past z with 0.
    for (int l = sl.lanes - width; l < sl.lanes; ++l) {
        sl.hap[l] = uint8_t(h[a + sl.lanes - 2 - l]);
        coded = coded && kMatchCodes.of[sl.hap[l]] != 0;
    }
    sl.coded = coded;
    return sl;
}

StripLanes backwardLanes(bool coded, const char* h, int L, int a, int z) {
    const int width = z - a + 1;
    StripLanes sl;
    sl.lanes = width <= Ymm::kLanes ? Ymm::kLanes : Zmm::kLanes;
    sl.full = width == sl.lanes;
    // Lane l compares with h[L - a - l]; lanes past z with 0.
    for (int l = 0; l < width; ++l) {
        sl.hap[l] = uint8_t(h[L - a - l]);
        coded = coded && kMatchCodes.of[sl.hap[l]] != 0;
    }
    sl.coded = coded;
    return sl;
}

template <typename V, template <typename, bool, bool> class Kernel>
void runStrip(const StripLanes& sl, EngineHR<float>& g, const ReadView& rv, int n, int a, int z) {
    if (sl.full) {
        if (sl.coded) {
            Kernel<V, true, true>::run(g, rv, n, a, z, sl.hap);
        } else {
            Kernel<V, true, false>::run(g, rv, n, a, z, sl.hap);
        }
    } else {
        if (sl.coded) {
            Kernel<V, false, true>::run(g, rv, n, a, z, sl.hap);
        } else {
            Kernel<V, false, false>::run(g, rv, n, a, z, sl.hap);
        }
    }
}

template <typename V, bool Full, bool Coded>
struct ForwardKernel {
    static void run(EngineHR<float>& g, const ReadView& rv, int n, int a, int z,
                    const uint8_t (&hap)[kLanes]) {
        forwardStripOf<V, Full, Coded>(g, rv, n, a, z, hap);
    }
};

template <typename V, bool Full, bool Coded>
struct BackwardKernel {
    static void run(EngineHR<float>& g, const ReadView& rv, int n, int a, int z,
                    const uint8_t (&hap)[kLanes]) {
        backwardStripOf<V, Full, Coded>(g, rv, n, a, z, hap);
    }
};

void forwardStrip(const StripLanes& sl, EngineHR<float>& g, const ReadView& rv, int n, int a,
                  int z) {
    if (sl.lanes == Ymm::kLanes) {
        runStrip<Ymm, ForwardKernel>(sl, g, rv, n, a, z);
    } else {
        runStrip<Zmm, ForwardKernel>(sl, g, rv, n, a, z);
    }
}

void backwardStrip(const StripLanes& sl, EngineHR<float>& g, const ReadView& rv, int n, int a,
                   int z) {
    if (sl.lanes == Ymm::kLanes) {
        runStrip<Ymm, BackwardKernel>(sl, g, rv, n, a, z);
    } else {
        runStrip<Zmm, BackwardKernel>(sl, g, rv, n, a, z);
    }
}

// The last forward and backward strips of a compute call: in one loop where
// both are coded (as nearly all are), else one after the other.
void pairedStrips(EngineHR<float>& g, const ReadView& rv, bool coded, int n, const char* h, int L,
                  int fa, int fz, int ba, int bz) {
    const StripLanes f = forwardLanes(coded, h, fa, fz), b = backwardLanes(coded, h, L, ba, bz);
    if (!f.coded || !b.coded) {
        forwardStrip(f, g, rv, n, fa, fz);
        backwardStrip(b, g, rv, n, ba, bz);
    } else if (f.lanes == Ymm::kLanes) {
        if (b.lanes == Ymm::kLanes) {
            pairedStripsOf<Ymm, Ymm>(g, rv, n, fa, fz, f.hap, ba, bz, b.hap);
        } else {
            pairedStripsOf<Ymm, Zmm>(g, rv, n, fa, fz, f.hap, ba, bz, b.hap);
        }
    } else if (b.lanes == Ymm::kLanes) {
        pairedStripsOf<Zmm, Ymm>(g, rv, n, fa, fz, f.hap, ba, bz, b.hap);
    } else {
        pairedStripsOf<Zmm, Zmm>(g, rv, n, fa, fz, f.hap, ba, bz, b.hap);
    }
}

}  // namespace

void resizePaddedRows(PaddedRows& rows, int maxReadLen) {
    rows.stride = maxReadLen + 2 * kPad;
    rows.values.assign(size_t(kPaddedArrays) * size_t(rows.stride), 0.0f);
    rows.bases.assign(size_t(rows.stride), 0);
    rows.codes.assign(size_t(rows.stride), 0);
    pad(rows, -kPad, 0, kAbove);
    rows.valuesCurrent = rows.basesCurrent = false;
}

void setPaddedRows(PaddedRows& rows, int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                   const uint8_t* delGOPs, uint8_t gcp) {
    const PositionTables<float>& t = positionTables<float>();
    const size_t n = size_t(readLen);
    // The gap continuations are the read's one value.
    std::fill_n(paddedArray(rows, kIM), n, 1.0f - t.eps[gcp]);
    for (const int a : {kXX, kYYForward, kYYBackward})
        std::fill_n(paddedArray(rows, a), n, t.eps[gcp]);
    float *pm = paddedArray(rows, kPM), *px = paddedArray(rows, kPX), *mm = paddedArray(rows, kMM),
          *mx = paddedArray(rows, kMX), *my = paddedArray(rows, kMY);
    for (size_t k = 0; k < n; ++k) {
        const uint8_t q = baseQuals[k], ins = insGOPs[k], del = delGOPs[k];
        mm[k] = t.gapOpenPair(ins, del);
        mx[k] = t.eps[ins];
        my[k] = t.eps[del];
        pm[k] = t.pm[q];
        px[k] = t.px[q];
    }
    pad(rows, readLen, readLen + kPad, kBelow);
    rows.constantGap = true;
    rows.length = readLen;
    rows.valuesCurrent = true;
}

void copyPaddedRowsToEngine(const PaddedRows& rows, EngineHR<float>& g) {
    float* to[] = {g.pm_, g.px_, g.mm_, g.im_, g.mx_, g.xx_, g.my_, g.yy_};
    const float* values = rows.values.data() + kPad;
    for (int a = 0; a < kYYBackward; ++a) {
        const float* from = values + size_t(a) * size_t(rows.stride);
        std::copy(from, from + rows.length, to[a]);
    }
}

bool hrFloatWideUsable() {
    const CPUFeatures& f = cpuFeatures();
    return f.avx512f && f.avx512bw && f.avx512vl;
}

double hrFloatWideRun(EngineHR<float>& g, PaddedRows& rows, int n, const char* r, int L,
                      const char* h, bool debug) {
    if (!rows.valuesCurrent) fillPaddedValues(rows, g, n);
    if (!rows.basesCurrent) fillPaddedBases(rows, r, n);
    const ReadView rv(rows);
    const bool coded = rows.coded;
    return stripRunPairingLast(
        g, n, L, h, debug, rv.mx, rv.xx,
        [&](int a, int z) { forwardStrip(forwardLanes(coded, h, a, z), g, rv, n, a, z); },
        [&](int a, int z) { backwardStrip(backwardLanes(coded, h, L, a, z), g, rv, n, a, z); },
        [&](int fa, int fz, int ba, int bz) {
            pairedStrips(g, rv, coded, n, h, L, fa, fz, ba, bz);
        });
}

}  // namespace pairhmm_detail

}  // namespace plx
