// What the scalar and vectorised engines share: per-position values, the
// split of a compute call and the combination at the split column. Included
// only by the engine sources.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/pairhmm/pairhmm_engine.h"
#include "stats/log10math.h"

namespace plx {

namespace pairhmm_detail {

template <typename T>
const Log10TableRefs<T>& tables();
template <>
inline const Log10TableRefs<double>& tables<double>() {
    return log10TableRefs();
}
template <>
inline const Log10TableRefs<float>& tables<float>() {
    return log10TableRefsf();
}

// Only the upper-case 'N' matches everything.
inline bool basesMatch(char a, char b) {
    return a == b || a == 'N' || b == 'N';
}

// The six transitions and two priors of one read position.
template <typename T>
struct PositionValues {
    T mm, im, mx, xx, my, yy, pm, px;
};

// What a read position's values are looked up in: the Phred tables of one
// precision, and the base priors of every quality taken from them once.
template <typename T>
struct PositionTables {
    static constexpr int kQuals = 128;
    const T* eps;       // 10^(-q/10)
    const T* qualPair;  // no-error probability of a gap-open pair, at hi(hi+1)/2 + lo
    T pm[kQuals];       // 1 - eps
    T px[kQuals];       // eps / 3

    PositionTables() {
        const Log10TableRefs<T>& t = tables<T>();
        eps = t.phredErrorProb.data();
        qualPair = t.qualPairNoErrorProb.data();
        for (int q = 0; q < kQuals; ++q) {
            pm[q] = T(1) - eps[q];
            px[q] = eps[q] / T(3);
        }
    }

    T gapOpenPair(uint8_t insGOP, uint8_t delGOP) const {
        const int hi = std::max(insGOP, delGOP), lo = std::min(insGOP, delGOP);
        return qualPair[size_t(hi) * (hi + 1) / 2 + lo];
    }
};

template <typename T>
const PositionTables<T>& positionTables() {
    static const PositionTables<T> t;
    return t;
}

template <typename T>
PositionValues<T> positionValues(uint8_t baseQual, uint8_t insGOP, uint8_t delGOP, uint8_t gcp) {
    const PositionTables<T>& t = positionTables<T>();
    PositionValues<T> v;
    v.mm = t.gapOpenPair(insGOP, delGOP);
    v.im = T(1) - t.eps[gcp];
    v.mx = t.eps[insGOP];
    v.xx = t.eps[gcp];
    v.my = t.eps[delGOP];
    v.yy = t.eps[gcp];
    v.pm = t.pm[baseQual];
    v.px = t.px[baseQual];
    return v;
}

// Reuse against the previous haplotype and the split column; updates the
// engine's reuse state.
template <typename E>
Split splitFor(E& eng, int L, const char* h) {
    Split sp{0, 0, 0, 0};
    if (eng.prevHap_) {
        const char* p = eng.prevHap_;
        const int maxB = std::min(L, eng.forwardValid_);
        while (sp.b < maxB && h[sp.b] == p[sp.b]) ++sp.b;
        const int maxS = std::min(L, eng.backwardValid_);
        while (sp.s < maxS && h[L - 1 - sp.s] == p[eng.prevLen_ - 1 - sp.s]) ++sp.s;
    }
    if (sp.b + sp.s < L) {
        sp.f = sp.b + (L - sp.b - sp.s + 1) / 2;
        sp.e = L - sp.f;
        eng.backwardValid_ = sp.e;
    } else {
        sp.f = sp.b;
        sp.e = L - sp.b;
        eng.backwardValid_ = sp.s;
    }
    eng.prevHap_ = h;
    eng.prevLen_ = L;
    eng.forwardValid_ = sp.f;
    return sp;
}

// The accessors the combination needs, per layout.
template <typename T>
struct HRCells {
    EngineHR<T>& eng;
    int n;
    T fm(int i, int j) const { return *eng.fmAt(i, j); }
    T fy(int i, int j) const { return *eng.fyAt(i, j); }
    T fxN(int j) const { return eng.fx_[j]; }
    T bm(int i, int c) const { return *eng.bmAt(i, c); }
    T by(int i, int c) const { return *eng.byAt(i, c); }
    double y0Match() const { return double(*eng.fyAt(0, 0)); }
    double y0Deletion() const { return double(*eng.fyAt(0, 0)); }
};

template <typename T>
struct RHCells {
    EngineRH<T>& eng;
    int n;
    T fm(int i, int j) const { return eng.fm_[eng.fwd(i, j)]; }
    T fy(int i, int j) const { return eng.fy_[eng.fwd(i, j)]; }
    T fxN(int j) const { return eng.fx_[j]; }
    T bm(int i, int c) const { return eng.bm_[eng.bwd(n, i, c)]; }
    T by(int i, int c) const { return eng.by_[eng.bwd(n, i, c)]; }
    double y0Match() const { return double(eng.bm_[0]); }
    double y0Deletion() const { return double(eng.fy_[0]); }
};

// Sum over the three disjoint path sets at split column f, in a fixed
// order; then the debug lines and the scaled log10.
template <typename T, typename Cells>
double combine(const Cells& g, int L, int H, const Split& sp, bool debug) {
    const int n = g.n, f = sp.f, e = sp.e;
    double sum = 0;
    for (int j = 1; j <= f; ++j) sum += double(T(g.fm(n, j) + g.fxN(j - 1)));
    const double y0m = g.y0Match(), y0d = g.y0Deletion();
    // The products of a block of rows first, where their divisions
    // vectorise; then the sum adds them row by row in the same order.
    constexpr int kBlock = 64;
    double match[kBlock], deletion[kBlock];
    for (int top = n - 1; top >= 1; top -= kBlock) {
        const int rows = std::min(kBlock, top);
        for (int b = 0; b < rows; ++b) {
            match[b] = (double(g.bm(top - b, e)) / y0m) * double(g.fm(top - b, f));
            deletion[b] = (double(g.by(top - b, e)) / y0d) * double(g.fy(top - b, f));
        }
        for (int b = 0; b < rows; ++b) sum = (match[b] + sum) + deletion[b];
    }
    for (int c = 1; c <= e; ++c) sum += double(g.by(0, c));
    if (debug) {
        for (int j = 1; j <= f; ++j) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", n, j - 1, double(g.fxN(j - 1)));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", n, j, double(g.fm(n, j)));
        }
        for (int i = n - 1; i >= 1; --i) {
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, f, double(g.fm(i, f)),
                         n - i, e, double(g.bm(i, e)));
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, f, double(g.fy(i, f)),
                         n - i, e, double(g.by(i, e)));
        }
        for (int c = 1; c <= e; ++c)
            std::fprintf(stderr, "by[%d,%d] = %f\n", n, c, double(g.by(0, c)));
        std::fprintf(stderr, "sum = %f\n", sum);
    }
    return std::log10(sum / L * H) - double(Scale<T>::log10Value);
}

// Backward suffix column 0 (the haplotype's end): depends on the read only,
// through its mx and xx at positions 0..n-1, so set once per read.
template <typename T>
void hrSuffixColumnZero(EngineHR<T>& g, int n, const T* mx, const T* xx) {
    if (g.columnZeroSet_) return;
    g.columnZeroSet_ = true;
    T bx = Scale<T>::value / T(g.H_);
    T* bm = g.bmAt(0, 0);
    T* by = g.byAt(0, 0);
    for (int i = n - 1; i >= 0; --i) {
        bm[i] = mx[i] * bx;
        bx = xx[i] * bx;
        by[i] = 0;
    }
}

template <typename T>
void rhSuffixColumnZero(EngineRH<T>& g, int n) {
    T bx = Scale<T>::value / T(g.H_);
    for (int i = n - 1; i >= 0; --i) {
        const T* v = g.trans_ + 6 * size_t(i);
        g.bm_[g.bwd(n, i, 0)] = v[2] * bx;
        bx = v[3] * bx;
        g.by_[g.bwd(n, i, 0)] = 0;
    }
}

}  // namespace pairhmm_detail

template <typename T>
double EngineHR<T>::run(int n, const char* r, int L, const char* h, bool debug, Columns forward,
                        Columns backward) {
    using namespace pairhmm_detail;
    writeEndRow(n);
    const Split sp = splitFor(*this, L, h);
    if (sp.f > sp.b) forward(*this, n, r, h, L, sp.b + 1, sp.f);
    if (sp.s == 0) hrSuffixColumnZero(*this, n, mx_, xx_);
    if (sp.e > sp.s) backward(*this, n, r, h, L, sp.s + 1, sp.e);
    return combine<T>(HRCells<T>{*this, n}, L, H_, sp, debug);
}

template <typename T>
double EngineRH<T>::run(int n, const char* r, int L, const char* h, bool debug, ForwardRow forward,
                        BackwardRow backward) {
    using namespace pairhmm_detail;
    const Split sp = splitFor(*this, L, h);
    if (sp.f > sp.b) {
        for (int i = 1; i <= n; ++i) forward(*this, n, r, h, i, sp.b + 1, sp.f);
    }
    if (sp.s == 0) rhSuffixColumnZero(*this, n);
    if (sp.e > sp.s) {
        for (int i = n - 1; i >= 0; --i) backward(*this, n, r, h, L, i, sp.s + 1, sp.e);
    }
    return combine<T>(RHCells<T>{*this, n}, L, H_, sp, debug);
}

}  // namespace plx
