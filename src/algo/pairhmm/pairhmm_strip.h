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

// One compute call: forward strips forward(a, z) up to the split column,
// backward strips backward(a, z) over the suffix columns, then the scalar
// engine's combination. mx and xx: the read's, wherever the path keeps them.
template <typename Forward, typename Backward>
double stripRun(EngineHR<float>& g, int n, int L, const char* h, bool debug, const float* mx,
                const float* xx, Forward forward, Backward backward) {
    const bool sameRead = g.prevHap_ != nullptr;
    const int previousF = g.forwardValid_, previousE = g.prevLen_ - g.forwardValid_;
    const Split sp = splitFor(g, L, h);
    // Resume from the last stored column at or before the reused part.
    const int fFrom = stripColumnStored(sp.b, sameRead, previousF)
                          ? sp.b + 1
                          : sp.b / kStripColumns * kStripColumns + 1;
    forStrips(fFrom, sp.f, forward);
    if (sp.s == 0) hrSuffixColumnZero(g, n, mx, xx);
    const int reused = std::min(sp.s, sp.e);
    const int bFrom = stripColumnStored(reused, sameRead, previousE)
                          ? reused + 1
                          : reused / kStripColumns * kStripColumns + 1;
    forStrips(bFrom, sp.e, backward);
    return combine<float>(HRCells<float>{g, n}, L, g.H_, sp, debug);
}

}  // namespace pairhmm_detail

}  // namespace plx
