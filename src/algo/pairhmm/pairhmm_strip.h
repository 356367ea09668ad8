// What the anti-diagonal strip kernels of the haplotype-major float engine
// share, whatever their instruction set: strips of 16 columns, which columns
// they keep, and one compute call over them. Included only by the kernels'
// sources.
//
// A strip stores only what is read again: row n, its last column (the next
// strip's left edge) and the split column. Strips end at multiples of 16, so
// every such column is stored and a later haplotype can resume from the
// stored column at or before its prefix.
#pragma once

#include <algorithm>

#include "algo/pairhmm/pairhmm_engine_impl.h"

namespace plx {

namespace pairhmm_detail {

constexpr int kStripColumns = 16;

// True when the column's interior cells were stored: the edge column 0,
// strip ends, and the split column of the previous haplotype.
inline bool stripColumnStored(int col, bool samePrevious, int previous) {
    return col == 0 || col % kStripColumns == 0 || (samePrevious && col == previous);
}

// The strips of columns [from, to], each ending at a multiple of 16 or at to.
template <typename Strip>
inline void forStrips(int from, int to, Strip strip) {
    while (from <= to) {
        const int end = std::min(to, ((from - 1) / kStripColumns + 1) * kStripColumns);
        strip(from, end);
        from = end + 1;
    }
}

// Where a compute call's strips start: after the last stored column at or
// before the reused part, forward and backward.
struct StripStarts {
    Split sp;
    int forward, backward;
};

inline StripStarts stripStarts(EngineHR<float>& g, int L, const char* h) {
    const bool sameRead = g.prevHap_ != nullptr;
    const int previousF = g.forwardValid_, previousE = g.prevLen_ - g.forwardValid_;
    const Split sp = splitFor(g, L, h);
    const int fFrom = stripColumnStored(sp.b, sameRead, previousF)
                          ? sp.b + 1
                          : sp.b / kStripColumns * kStripColumns + 1;
    const int reused = std::min(sp.s, sp.e);
    const int bFrom = stripColumnStored(reused, sameRead, previousE)
                          ? reused + 1
                          : reused / kStripColumns * kStripColumns + 1;
    return {sp, fFrom, bFrom};
}

// One compute call: forward strips forward(a, z) up to the split column,
// backward strips backward(a, z) over the suffix columns, then the scalar
// engine's combination. mx and xx: the read's, wherever the path keeps them.
template <typename Forward, typename Backward>
double stripRun(EngineHR<float>& g, int n, int L, const char* h, bool debug, const float* mx,
                const float* xx, Forward forward, Backward backward) {
    const StripStarts st = stripStarts(g, L, h);
    const Split& sp = st.sp;
    forStrips(st.forward, sp.f, forward);
    if (sp.s == 0) hrSuffixColumnZero(g, n, mx, xx);
    forStrips(st.backward, sp.e, backward);
    return combine<float>(HRCells<float>{g, n}, L, g.H_, sp, debug);
}

// As stripRun, but the last forward strip and the last backward strip,
// which read nothing of each other, run as one call both(fa, fz, ba, bz)
// after all others, so that a kernel can overlap them.
template <typename Forward, typename Backward, typename Both>
double stripRunPairingLast(EngineHR<float>& g, int n, int L, const char* h, bool debug,
                           const float* mx, const float* xx, Forward forward, Backward backward,
                           Both both) {
    const StripStarts st = stripStarts(g, L, h);
    const Split& sp = st.sp;
    // The first column of the last strip of [from, to] (from when at most one).
    auto lastFrom = [](int from, int to) {
        return std::max(from, (to - 1) / kStripColumns * kStripColumns + 1);
    };
    const bool anyF = st.forward <= sp.f, anyB = st.backward <= sp.e;
    const int fLast = anyF ? lastFrom(st.forward, sp.f) : st.forward;
    const int bLast = anyB ? lastFrom(st.backward, sp.e) : st.backward;
    forStrips(st.forward, fLast - 1, forward);
    if (sp.s == 0) hrSuffixColumnZero(g, n, mx, xx);
    forStrips(st.backward, bLast - 1, backward);
    if (anyF && anyB) {
        both(fLast, sp.f, bLast, sp.e);
    } else if (anyF) {
        forward(fLast, sp.f);
    } else if (anyB) {
        backward(bLast, sp.e);
    }
    return combine<float>(HRCells<float>{g, n}, L, g.H_, sp, debug);
}

}  // namespace pairhmm_detail

}  // namespace plx
