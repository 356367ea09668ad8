// The AVX2 path of the haplotype-major AVX float engine, taken at run time
// where the processor has AVX2 and FMA but not AVX-512: the AVX-512 path's
// anti-diagonal strips of 16 columns, each step's 16 lanes held in two
// 8-lane vectors, the even lanes (0, 2, ..., 14) in one and the odd lanes in
// the other. The step's shift by one lane then moves one vector into the
// other's place and shifts only the other, where two contiguous halves
// would shift both across their 128-bit lanes; and the deletion recurrence,
// which runs through that shift every step, crosses lanes every other step.
// The even lanes lie on every other row, so the per-position values are
// loaded from copies split by position parity (ParityRows), padded so that
// cells above and below the read keep their edge values without masks.
// Strips of at most 8 columns take two 4-lane vectors.
//
// Where the read and the strip's haplotype bases are all A, C, G, T or N,
// a lane's match is one variable shift of its read base's code (see
// BaseCodes) by its haplotype base's amount, whose sign bit chooses the
// prior; other bytes are compared as bytes.
//
// Every lane computes what the AVX-512 path's lane computes, with the same
// operations (forward: mul and add in the scalar engine's order; backward:
// the same fused multiply-adds), so the two paths give identical values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")  // clang: -ffp-contract=off on every file
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "algo/pairhmm/pairhmm_strip.h"
#include "base/cpuid.h"

#define PLX_AVX2_TARGET __attribute__((target("avx2,fma")))
#define PLX_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace plx {

namespace pairhmm_detail {

namespace {

// The parity arrays, in this order, each of the two parities `half` floats
// from the one before. my and yy are read at the row above the cell (index
// i - 1 for row i, as the scalar engines do); the two yy copies differ only
// above the read, where the forward cells of row 0 keep their deletion
// value (yy 1) and the backward cells of row 0 have no deletion term (0).
enum ParityArray { kPM, kPX, kMM, kIM, kMX, kXX, kMY, kYYForward, kYYBackward, kParityArrays };
// Positions -kPad..-1 and n..n+kPad-1 are padding: a strip reaches 16 rows
// beyond the read on either side.
constexpr int kPad = 16;
// Bytes before the read in the padded copy of its bases.
constexpr int kBasePad = 16;

float* parityArray(ParityRows& rows, int array) {
    return rows.values.data() + size_t(2 * array) * size_t(rows.half) + kPad / 2;
}

// Position s of one array: s & 1 chooses the parity array, s >> 1 the index.
void setAt(ParityRows& rows, int array, int s, float v) {
    parityArray(rows, array)[(s & 1) * rows.half + (s >> 1)] = v;
}

// Padding of positions [from, to): {pm, px, mm, im, mx, xx, my, yy forward,
// yy backward}. Above the read: every cell's prior 0, so match and
// insertion cells stay 0 and deletion cells keep the value of row 0
// (forward: 0 * my + fy * 1). Below it: the backward cells keep the end
// row's values (bm = bx = bx * 1, by = 0); forward cells there are never
// read.
void pad(ParityRows& rows, int from, int to, const float (&v)[kParityArrays]) {
    for (int s = from; s < to; ++s) {
        for (int a = 0; a < kParityArrays; ++a) setAt(rows, a, s, v[a]);
    }
}
constexpr float kAbove[kParityArrays] = {0, 0, 0, 0, 0, 0, 0, 1, 0};
constexpr float kBelow[kParityArrays] = {0, 0, 0, 0, 1, 1, 0, 0, 0};

}  // namespace

void resizeParityRows(ParityRows& rows, int maxReadLen) {
    rows.half = (maxReadLen + 2 * kPad) / 2 + 2;
    rows.values.assign(size_t(2 * kParityArrays) * size_t(rows.half), 0.0f);
    rows.codes.assign(size_t(2) * size_t(rows.half), 0);
    rows.bases.assign(size_t(maxReadLen + kBasePad + kPad + 16), 0);
    pad(rows, -kPad, 0, kAbove);
    rows.current = false;
}

namespace {

// The read's n positions from the engine's arrays, and the padding below.
void fillParityRows(ParityRows& rows, const EngineHR<float>& g, int n) {
    const float* from[kParityArrays] = {g.pm_, g.px_, g.mm_, g.im_, g.mx_,
                                        g.xx_, g.my_, g.yy_, g.yy_};
    for (int a = 0; a < kParityArrays; ++a) {
        float* even = parityArray(rows, a);
        float* odd = even + rows.half;
        for (int k = 0; k + 1 < n; k += 2) {
            even[k >> 1] = from[a][k];
            odd[k >> 1] = from[a][k + 1];
        }
        if (n & 1) even[n >> 1] = from[a][n - 1];
    }
    pad(rows, n, n + kPad, kBelow);
    rows.current = true;
}

// The operations on half a step's lanes: W lanes (8: __m256 for strips of
// 16 columns, 4: __m128 for strips of at most 8).
template <int W>
struct Ops;

template <>
struct Ops<8> {
    using H = __m256;
    static constexpr int kLanes = 16;
    static PLX_AVX2_INLINE H load(const float* p) { return _mm256_loadu_ps(p); }
    static PLX_AVX2_INLINE H splat(float v) { return _mm256_set1_ps(v); }
    static PLX_AVX2_INLINE H broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static PLX_AVX2_INLINE H add(H a, H b) { return _mm256_add_ps(a, b); }
    static PLX_AVX2_INLINE H mul(H a, H b) { return _mm256_mul_ps(a, b); }
    static PLX_AVX2_INLINE H fmadd(H a, H b, H c) { return _mm256_fmadd_ps(a, b, c); }
    // a where the mask is set, else b.
    static PLX_AVX2_INLINE H select(H mask, H a, H b) { return _mm256_blendv_ps(b, a, mask); }
    // Lane j takes lane j + 1 of v; the last lane takes lane 0 of e.
    static PLX_AVX2_INLINE H takeNext(H v, H e) {
        const H upper = _mm256_permute2f128_ps(v, e, 0x21);
        return _mm256_castsi256_ps(
            _mm256_alignr_epi8(_mm256_castps_si256(upper), _mm256_castps_si256(v), 4));
    }
    // Lane j takes lane j - 1 of v; lane 0 takes the last lane of e.
    static PLX_AVX2_INLINE H takePrevious(H v, H e) {
        const H lower = _mm256_permute2f128_ps(e, v, 0x21);
        return _mm256_castsi256_ps(
            _mm256_alignr_epi8(_mm256_castps_si256(v), _mm256_castps_si256(lower), 12));
    }
    static PLX_AVX2_INLINE float lane(H v, int j) {
        if (j == 0) return _mm256_cvtss_f32(v);
        return _mm256_cvtss_f32(_mm256_permutevar8x32_ps(v, _mm256_set1_epi32(j)));
    }
    // Per-lane byte compares: the 16 bytes at p in both 128-bit lanes.
    using Bytes = __m256i;
    static PLX_AVX2_INLINE Bytes loadBytes(const char* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static PLX_AVX2_INLINE Bytes bytes(__m128i v) { return _mm256_broadcastsi128_si256(v); }
    static PLX_AVX2_INLINE Bytes bytesEqual(Bytes a, Bytes b) { return _mm256_cmpeq_epi8(a, b); }
    static PLX_AVX2_INLINE Bytes either(Bytes a, Bytes b) { return _mm256_or_si256(a, b); }
    static PLX_AVX2_INLINE Bytes splatByte(char c) { return _mm256_set1_epi8(c); }
    // The even (odd) lanes' bytes spread over their lanes' 32 bits.
    static PLX_AVX2_INLINE Bytes spreadEven() {
        return _mm256_setr_epi8(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6, 8, 8, 8, 8, 10, 10,
                                10, 10, 12, 12, 12, 12, 14, 14, 14, 14);
    }
    static PLX_AVX2_INLINE Bytes spreadOdd() {
        return _mm256_setr_epi8(1, 1, 1, 1, 3, 3, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7, 9, 9, 9, 9, 11, 11,
                                11, 11, 13, 13, 13, 13, 15, 15, 15, 15);
    }
    static PLX_AVX2_INLINE H spread(Bytes v, Bytes pattern) {
        return _mm256_castsi256_ps(_mm256_shuffle_epi8(v, pattern));
    }
    using Ints = __m256i;
    static PLX_AVX2_INLINE Ints loadInts(const int32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // Each lane of v shifted left by its lane of by; the sign bits as a mask.
    static PLX_AVX2_INLINE H shiftedSigns(Ints v, Ints by) {
        return _mm256_castsi256_ps(_mm256_sllv_epi32(v, by));
    }
};

template <>
struct Ops<4> {
    using H = __m128;
    static constexpr int kLanes = 8;
    static PLX_AVX2_INLINE H load(const float* p) { return _mm_loadu_ps(p); }
    static PLX_AVX2_INLINE H splat(float v) { return _mm_set1_ps(v); }
    static PLX_AVX2_INLINE H broadcast(const float* p) { return _mm_broadcast_ss(p); }
    static PLX_AVX2_INLINE H add(H a, H b) { return _mm_add_ps(a, b); }
    static PLX_AVX2_INLINE H mul(H a, H b) { return _mm_mul_ps(a, b); }
    static PLX_AVX2_INLINE H fmadd(H a, H b, H c) { return _mm_fmadd_ps(a, b, c); }
    static PLX_AVX2_INLINE H select(H mask, H a, H b) { return _mm_blendv_ps(b, a, mask); }
    static PLX_AVX2_INLINE H takeNext(H v, H e) {
        return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(e), _mm_castps_si128(v), 4));
    }
    static PLX_AVX2_INLINE H takePrevious(H v, H e) {
        return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(v), _mm_castps_si128(e), 12));
    }
    static PLX_AVX2_INLINE float lane(H v, int j) {
        if (j == 0) return _mm_cvtss_f32(v);
        return _mm_cvtss_f32(_mm_permutevar_ps(v, _mm_set1_epi32(j)));
    }
    using Bytes = __m128i;
    static PLX_AVX2_INLINE Bytes loadBytes(const char* p) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
    static PLX_AVX2_INLINE Bytes bytes(__m128i v) { return v; }
    static PLX_AVX2_INLINE Bytes bytesEqual(Bytes a, Bytes b) { return _mm_cmpeq_epi8(a, b); }
    static PLX_AVX2_INLINE Bytes either(Bytes a, Bytes b) { return _mm_or_si128(a, b); }
    static PLX_AVX2_INLINE Bytes splatByte(char c) { return _mm_set1_epi8(c); }
    static PLX_AVX2_INLINE Bytes spreadEven() {
        return _mm_setr_epi8(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6);
    }
    static PLX_AVX2_INLINE Bytes spreadOdd() {
        return _mm_setr_epi8(1, 1, 1, 1, 3, 3, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7);
    }
    static PLX_AVX2_INLINE H spread(Bytes v, Bytes pattern) {
        return _mm_castsi128_ps(_mm_shuffle_epi8(v, pattern));
    }
    using Ints = __m128i;
    static PLX_AVX2_INLINE Ints loadInts(const int32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static PLX_AVX2_INLINE H shiftedSigns(Ints v, Ints by) {
        return _mm_castsi128_ps(_mm_sllv_epi32(v, by));
    }
};

// A step's lanes: the even ones in ev, the odd ones in od, W each.
template <int W>
struct Lanes {
    using H = typename Ops<W>::H;
    H ev, od;
};

template <int W>
PLX_AVX2_INLINE Lanes<W> add(Lanes<W> a, Lanes<W> b) {
    return {Ops<W>::add(a.ev, b.ev), Ops<W>::add(a.od, b.od)};
}
template <int W>
PLX_AVX2_INLINE Lanes<W> mul(Lanes<W> a, Lanes<W> b) {
    return {Ops<W>::mul(a.ev, b.ev), Ops<W>::mul(a.od, b.od)};
}
template <int W>
PLX_AVX2_INLINE Lanes<W> fmadd(Lanes<W> a, Lanes<W> b, Lanes<W> c) {
    return {Ops<W>::fmadd(a.ev, b.ev, c.ev), Ops<W>::fmadd(a.od, b.od, c.od)};
}
template <int W>
PLX_AVX2_INLINE Lanes<W> splat(float v) {
    return {Ops<W>::splat(v), Ops<W>::splat(v)};
}
// Lane p takes lane p + 1; the last lane takes lane 0 of e. Odd lane j is
// even lane j + 1 before: only the odd half crosses lanes.
template <int W>
PLX_AVX2_INLINE Lanes<W> shiftDown(Lanes<W> v, typename Ops<W>::H e) {
    return {v.od, Ops<W>::takeNext(v.ev, e)};
}
// Lane p takes lane p - 1; lane 0 takes the last lane of e.
template <int W>
PLX_AVX2_INLINE Lanes<W> shiftUp(Lanes<W> v, typename Ops<W>::H e) {
    return {Ops<W>::takePrevious(v.od, e), v.ev};
}
template <int W>
PLX_AVX2_INLINE float lane(Lanes<W> v, int p) {
    return Ops<W>::lane(p & 1 ? v.od : v.ev, p >> 1);
}

// Where position s of a parity array lies: s & 1 chooses the array, s >> 1
// the index, so that positions s, s + 2, ... are contiguous.
struct Offsets {
    int half;
    int at(int s) const { return (s & 1) * half + (s >> 1); }
};

// The values of one parity array at the step's rows: even lanes from
// offset ev, odd lanes from offset od.
template <int W>
PLX_AVX2_INLINE Lanes<W> loadLanes(const float* array, int ev, int od) {
    return {Ops<W>::load(array + ev), Ops<W>::load(array + od)};
}

// The parity arrays, the padded bases and the base codes of a read.
struct ReadArrays {
    const float *pm, *px, *mm, *im, *mx, *xx, *my, *yyForward, *yyBackward;
    const char* bases;     // read byte k at bases[k]
    const int32_t* codes;  // code of read byte k at codes + off.at(k)
    Offsets off;
    bool coded;  // every read byte has a code

    ReadArrays(ParityRows& rows, const char* r, int n);
};

// The prior of each lane: pm where its read byte matches its haplotype byte
// (equal, or either 'N'), else px. Read and haplotype bytes in lane order.
template <int W>
struct BytePrior {
    using B = typename Ops<W>::Bytes;
    B hap, hapN, n, even, odd;

    PLX_AVX2_INLINE void init(__m128i hapBytes) {
        hap = Ops<W>::bytes(hapBytes);
        n = Ops<W>::splatByte('N');
        hapN = Ops<W>::bytesEqual(hap, n);
        even = Ops<W>::spreadEven();
        odd = Ops<W>::spreadOdd();
    }
    PLX_AVX2_INLINE Lanes<W> operator()(const ReadArrays& ra, int k0, int, int, Lanes<W> pm,
                                        Lanes<W> px) const;
};

// Base codes: bit 4 and one bit per base (N: all four), 0 for other bytes.
// A lane whose haplotype base has bit b shifts the code left by 31 - b, so
// that its sign bit is set exactly where the read base is that base or N;
// an N in the haplotype shifts by 27, which moves bit 4 there, set for
// every base. Lanes outside the strip shift by 32, which leaves 0.
constexpr int kCodeShiftN = 27, kCodeShiftNone = 32;
struct BaseCodes {
    int32_t read[256] = {};
    int32_t shift[256] = {};
    constexpr BaseCodes() {
        const char bases[] = {'A', 'C', 'G', 'T'};
        for (int b = 0; b < 4; ++b) {
            read[uint8_t(bases[b])] = 0x10 | (1 << b);
            shift[uint8_t(bases[b])] = 31 - b;
        }
        read[uint8_t('N')] = 0x1F;
        shift[uint8_t('N')] = kCodeShiftN;
    }
};
constexpr BaseCodes kBaseCodes;

ReadArrays::ReadArrays(ParityRows& rows, const char* r, int n) {
    pm = parityArray(rows, kPM);
    px = parityArray(rows, kPX);
    mm = parityArray(rows, kMM);
    im = parityArray(rows, kIM);
    mx = parityArray(rows, kMX);
    xx = parityArray(rows, kXX);
    my = parityArray(rows, kMY);
    yyForward = parityArray(rows, kYYForward);
    yyBackward = parityArray(rows, kYYBackward);
    std::memcpy(rows.bases.data() + kBasePad, r, size_t(n));
    bases = rows.bases.data() + kBasePad;
    off = Offsets{rows.half};
    // Codes past the read may be stale: their lanes' priors are 0 either way.
    int32_t* c = rows.codes.data() + kPad / 2;
    int32_t missing = 0;
    for (int k = 0; k < n; ++k) {
        const int32_t code = kBaseCodes.read[uint8_t(r[k])];
        c[off.at(k)] = code;
        missing |= code == 0;
    }
    codes = c;
    coded = !missing;
}

template <int W>
struct CodePrior {
    using I = typename Ops<W>::Ints;
    I shiftEv, shiftOd;

    // shifts: per lane, in lane order.
    PLX_AVX2_INLINE void init(const int32_t (&shifts)[2 * kStripColumns]) {
        int32_t ev[kStripColumns], od[kStripColumns];
        for (int j = 0; j < kStripColumns; ++j) {
            ev[j] = shifts[2 * j];
            od[j] = shifts[2 * j + 1];
        }
        shiftEv = Ops<W>::loadInts(ev);
        shiftOd = Ops<W>::loadInts(od);
    }
    PLX_AVX2_INLINE Lanes<W> operator()(const ReadArrays& ra, int, int evAt, int odAt,
                                        Lanes<W> pm, Lanes<W> px) const;
};

// The lanes' shifts of a strip: lane l takes the shift of h[at(l)] for lanes
// lo..hi; false where a byte has no code.
template <typename At>
bool stripShifts(int lo, int hi, At at, const char* h, int32_t (&shifts)[2 * kStripColumns]) {
    for (int32_t& v : shifts) v = kCodeShiftNone;
    for (int l = lo; l <= hi; ++l) {
        shifts[l] = kBaseCodes.shift[uint8_t(h[at(l)])];
        if (shifts[l] == 0) return false;
    }
    return true;
}

template <int W>
PLX_AVX2_INLINE Lanes<W> BytePrior<W>::operator()(const ReadArrays& ra, int k0, int, int,
                                                 Lanes<W> pm, Lanes<W> px) const {
    const B r = Ops<W>::loadBytes(ra.bases + k0);
    const B eq = Ops<W>::either(
        Ops<W>::either(Ops<W>::bytesEqual(r, hap), Ops<W>::bytesEqual(r, n)), hapN);
    return {Ops<W>::select(Ops<W>::spread(eq, even), pm.ev, px.ev),
            Ops<W>::select(Ops<W>::spread(eq, odd), pm.od, px.od)};
}

template <int W>
PLX_AVX2_INLINE Lanes<W> CodePrior<W>::operator()(const ReadArrays& ra, int, int evAt, int odAt,
                                                 Lanes<W> pm, Lanes<W> px) const {
    return {Ops<W>::select(Ops<W>::shiftedSigns(Ops<W>::loadInts(ra.codes + evAt), shiftEv), pm.ev,
                           px.ev),
            Ops<W>::select(Ops<W>::shiftedSigns(Ops<W>::loadInts(ra.codes + odAt), shiftOd), pm.od,
                           px.od)};
}

// The haplotype base of lane l: forward strips from column a over NL lanes
// compare with h[a + NL - 2 - l], backward ones with h[L - a - l].
inline auto forwardHapAt(int a, int lanes) {
    return [=](int l) { return a + lanes - 2 - l; };
}
inline auto backwardHapAt(int L, int a) {
    return [=](int l) { return L - a - l; };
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
// Full: a strip of NL columns, whose column z is lane 0.
// Coded: the prior from base codes, else from bytes.
template <int W, bool Full, bool Coded>
struct ForwardStrip {
    using H = typename Ops<W>::H;
    static constexpr int kLanes = Ops<W>::kLanes;
    using V = Lanes<W>;
    int n, zLaneOfStrip, a;
    const float *fmLeft, *fyLeft, *fxLeft;
    float *fmEnd, *fyEnd, *fxEnd, *fmRowN, *fxRowN;
    size_t column;
    ReadArrays ra;
    std::conditional_t<Coded, CodePrior<W>, BytePrior<W>> prior;
    // Step t - 1's cells. The left neighbours of step t + 1 are used only
    // in fm's inner term, formed at step t, and fx + fy is shifted as one
    // sum (the same sums as after the shift).
    V m, x, y, inner;
    // Offsets of the even and odd lanes' read positions (row - 1) at step t.
    int evAt, odAt;

    explicit ForwardStrip(const ReadArrays& arrays) : ra(arrays) {}

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int k0 = t - kLanes;  // read position of lane 0
        // Positions of the next step: the odd lanes' now, the even lanes' + 2.
        const int evNext = odAt, odNext = evAt + 1;
        const int edgeRow = Edge ? std::min(t, n) : t;
        const H yEdge = Ops<W>::broadcast(fyLeft + edgeRow);
        const V mLeftNow = shiftDown(m, Ops<W>::broadcast(fmLeft + edgeRow));
        const V yLeftNow = shiftDown(y, yEdge);
        const V xyLeftNow =
            shiftDown(add(x, y), Ops<W>::add(Ops<W>::broadcast(fxLeft + edgeRow), yEdge));
        const V e = prior(ra, k0, evAt, odAt, loadLanes<W>(ra.pm, evAt, odAt),
                          loadLanes<W>(ra.px, evAt, odAt));
        const V mx = loadLanes<W>(ra.mx, evAt, odAt), xx = loadLanes<W>(ra.xx, evAt, odAt);
        const V my = loadLanes<W>(ra.my, evAt, odAt),
                yy = loadLanes<W>(ra.yyForward, evAt, odAt);
        const V mmNext = loadLanes<W>(ra.mm, evNext, odNext);
        const V imNext = loadLanes<W>(ra.im, evNext, odNext);
        // The scalar engine's expressions: e * (fm * mm + (fx + fy) * im),
        // fm * mx + fx * xx and fm * my + fy * yy. Rows outside the read
        // read padding, which keeps their edge values.
        const V mNew = mul(e, inner);
        const V xNew = add(mul(m, mx), mul(x, xx));
        const V yNew = add(mul(mLeftNow, my), mul(yLeftNow, yy));
        inner = add(mul(mLeftNow, mmNext), mul(xyLeftNow, imNext));
        m = mNew;
        x = xNew;
        y = yNew;
        evAt = evNext;
        odAt = odNext;
        const int zLane = Full ? 0 : zLaneOfStrip;
        // Column z's cell of this step is on row t - NL + 1 + zLane.
        const int at = t - kLanes + 1 + zLane;
        if (!Edge || (at >= 1 && at <= n)) {
            fmEnd[at] = lane(m, zLane);
            fyEnd[at] = lane(y, zLane);
            fxEnd[at] = lane(x, zLane);
        }
        // Row n: lane n + NL - 1 - t, column a + t - n.
        const int nLane = n + kLanes - 1 - t;
        if (Edge && nLane < kLanes && nLane >= zLane) {
            const int j = a + kLanes - 1 - nLane;
            fmRowN[size_t(j) * column] = lane(m, nLane);
            fxRowN[j] = lane(x, nLane);
        }
    }
};

// shifts: the lanes' code shifts when Coded.
template <int W, bool Full, bool Coded>
PLX_AVX2_TARGET void forwardStripOf(EngineHR<float>& g, const ReadArrays& ra, int n, const char* h,
                                    int a, int z, const int32_t (&shifts)[2 * kStripColumns]) {
    constexpr int kLanes = Ops<W>::kLanes;
    using V = Lanes<W>;
    const int width = z - a + 1;
    ForwardStrip<W, Full, Coded> s(ra);
    s.n = n;
    s.zLaneOfStrip = kLanes - width;
    s.a = a;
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
    if constexpr (Coded) {
        s.prior.init(shifts);
    } else {
        s.prior.init(stripBytes(s.zLaneOfStrip, kLanes - 1, forwardHapAt(a, kLanes), h));
    }
    const V startV = splat<W>(Scale<float>::value / float(g.H_));
    const V zero = splat<W>(0);
    s.m = zero;
    s.x = zero;
    s.y = startV;
    // Step 1's inner term, from row 0's fm = 0 and fx + fy = S/H (rows above
    // read padding: 0).
    const int k0 = 1 - kLanes;
    s.inner = add(mul(zero, loadLanes<W>(ra.mm, ra.off.at(k0), ra.off.at(k0 + 1))),
                  mul(startV, loadLanes<W>(ra.im, ra.off.at(k0), ra.off.at(k0 + 1))));
    s.evAt = ra.off.at(k0);
    s.odAt = ra.off.at(k0 + 1);
    // Steps NL..n-1 store no cell outside the read.
    runSteps<kLanes>(n + width - 1, n - 1, s);
}

// Backward suffix columns [a, z] (at most NL): lane l is suffix column
// a + l, at step t on row n - t + l (t - l rows above the end row), as on
// the AVX-512 path.
// Full: a strip of NL columns, whose column z is the last lane.
// Coded: the prior from base codes, else from bytes.
template <int W, bool Full, bool Coded>
struct BackwardStrip {
    using H = typename Ops<W>::H;
    static constexpr int kLanes = Ops<W>::kLanes;
    using V = Lanes<W>;
    int n, zLaneOfStrip, a;
    const float *bmLeft, *byLeft;
    float *bmEnd, *byEnd, *byRow0;
    size_t column;
    ReadArrays ra;
    std::conditional_t<Coded, CodePrior<W>, BytePrior<W>> prior;
    V m, x, y;
    V mDiag;  // bm(i + 1, c - 1) of the step's cells
    // Offsets of the even and odd lanes' rows at step t.
    int evAt, odAt;

    explicit BackwardStrip(const ReadArrays& arrays) : ra(arrays) {}

    template <bool Edge>
    PLX_AVX2_INLINE void step(int t) {
        const int i0 = n - t;  // row of lane 0
        // Row i0 - 1: the odd lanes' offset one position back.
        const int evAbove = odAt - 1;
        const int edgeRow = Edge ? std::max(i0, 0) : i0;
        const V yLeft = shiftUp(y, Ops<W>::broadcast(byLeft + edgeRow));
        const V mDiagNext = shiftUp(m, Ops<W>::broadcast(bmLeft + edgeRow));
        const V e = prior(ra, i0, evAt, odAt, loadLanes<W>(ra.pm, evAt, odAt),
                          loadLanes<W>(ra.px, evAt, odAt));
        const V mm = loadLanes<W>(ra.mm, evAt, odAt), im = loadLanes<W>(ra.im, evAt, odAt);
        const V mx = loadLanes<W>(ra.mx, evAt, odAt), xx = loadLanes<W>(ra.xx, evAt, odAt);
        // my and yy of row i - 1; row 0 has no deletion terms.
        const V my = loadLanes<W>(ra.my, evAbove, evAt);
        const V yy = loadLanes<W>(ra.yyBackward, evAbove, evAt);
        const V tm = mul(e, mDiag);
        const V q = mul(tm, im);
        m = fmadd(tm, mm, fmadd(x, mx, mul(yLeft, my)));
        x = fmadd(x, xx, q);
        y = fmadd(yLeft, yy, q);
        mDiag = mDiagNext;
        odAt = evAt;
        evAt = evAbove;
        const int zLane = Full ? kLanes - 1 : zLaneOfStrip;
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

template <int W, bool Full, bool Coded>
PLX_AVX2_TARGET void backwardStripOf(EngineHR<float>& g, const ReadArrays& ra, int n,
                                     const char* h, int L, int a, int z,
                                     const int32_t (&shifts)[2 * kStripColumns]) {
    constexpr int kLanes = Ops<W>::kLanes;
    const int width = z - a + 1;
    BackwardStrip<W, Full, Coded> s(ra);
    s.n = n;
    s.zLaneOfStrip = width - 1;
    s.a = a;
    s.bmLeft = g.bmAt(0, a - 1);
    s.byLeft = g.byAt(0, a - 1);
    s.bmEnd = g.bmAt(0, z);
    s.byEnd = g.byAt(0, z);
    s.byRow0 = g.byAt(0, 0);
    s.column = size_t(g.R_) + 1;
    if constexpr (Coded) {
        s.prior.init(shifts);
    } else {
        s.prior.init(stripBytes(0, s.zLaneOfStrip, backwardHapAt(L, a), h));
    }
    // Cells above the end row read the end row's values: bm = bx = S/H, by = 0.
    const Lanes<W> endV = splat<W>(Scale<float>::value / float(g.H_));
    s.m = s.x = s.mDiag = endV;
    s.y = splat<W>(0);
    // Step 1's rows: n - 1 + l.
    s.evAt = ra.off.at(n - 1);
    s.odAt = ra.off.at(n);
    // Steps NL..n-1 have every lane on rows 1..n-1.
    runSteps<kLanes>(n + width - 1, n - 1, s);
}

// Strips of at most 8 columns run on 4-lane vectors; strips of 16, most of
// them, store a lane known at compile time.
template <int W, bool Full>
void forwardStripOn(EngineHR<float>& g, const ReadArrays& ra, int n, const char* h, int a, int z) {
    constexpr int kLanes = Ops<W>::kLanes;
    int32_t shifts[2 * kStripColumns];
    if (ra.coded && stripShifts(kLanes - (z - a + 1), kLanes - 1, forwardHapAt(a, kLanes), h, shifts)) {
        forwardStripOf<W, Full, true>(g, ra, n, h, a, z, shifts);
    } else {
        forwardStripOf<W, Full, false>(g, ra, n, h, a, z, shifts);
    }
}

void forwardStrip(EngineHR<float>& g, const ReadArrays& ra, int n, const char* h, int a, int z) {
    if (z - a < 8) {
        forwardStripOn<4, false>(g, ra, n, h, a, z);
    } else if (z - a == kStripColumns - 1) {
        forwardStripOn<8, true>(g, ra, n, h, a, z);
    } else {
        forwardStripOn<8, false>(g, ra, n, h, a, z);
    }
}

template <int W, bool Full>
void backwardStripOn(EngineHR<float>& g, const ReadArrays& ra, int n, const char* h, int L, int a,
                     int z) {
    int32_t shifts[2 * kStripColumns];
    if (ra.coded && stripShifts(0, z - a, backwardHapAt(L, a), h, shifts)) {
        backwardStripOf<W, Full, true>(g, ra, n, h, L, a, z, shifts);
    } else {
        backwardStripOf<W, Full, false>(g, ra, n, h, L, a, z, shifts);
    }
}

void backwardStrip(EngineHR<float>& g, const ReadArrays& ra, int n, const char* h, int L, int a,
                   int z) {
    if (z - a < 8) {
        backwardStripOn<4, false>(g, ra, n, h, L, a, z);
    } else if (z - a == kStripColumns - 1) {
        backwardStripOn<8, true>(g, ra, n, h, L, a, z);
    } else {
        backwardStripOn<8, false>(g, ra, n, h, L, a, z);
    }
}

}  // namespace

bool hrFloatAVX2Usable() {
    return cpuFeatures().avx2 && cpuFeatures().fma;
}

double hrFloatAVX2Run(EngineHR<float>& g, ParityRows& rows, int n, const char* r, int L,
                      const char* h, bool debug) {
    if (!rows.current) fillParityRows(rows, g, n);
    const ReadArrays ra(rows, r, n);
    return stripRun(
        g, n, L, h, debug, g.mx_, g.xx_, [&](int a, int z) { forwardStrip(g, ra, n, h, a, z); },
        [&](int a, int z) { backwardStrip(g, ra, n, h, L, a, z); });
}

}  // namespace pairhmm_detail

}  // namespace plx
