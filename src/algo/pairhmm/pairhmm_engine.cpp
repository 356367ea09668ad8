// The scalar engines.
#include <algorithm>
#include <cstring>

#include "algo/pairhmm/pairhmm_engine_impl.h"

namespace plx {

namespace pairhmm_detail {

// value multiplies every starting probability so long products stay above float underflow. Float
// tops out near 3.4e38, which leaves a factor of about 256 above this value. Both precisions use
// the same scale; log10Value, about 36.12, is its counterpart for results in log space.
template <>
const float Scale<float>::value = 1.329227995784916e36f;
template <>
const float Scale<float>::log10Value = std::log10(Scale<float>::value);
template <>
const double Scale<double>::value = 1.329227995784916e36;
template <>
const double Scale<double>::log10Value = std::log10(Scale<double>::value);

// Carves one allocation into six grids of (R_+1)*(H_+1) cells, then perPosition arrays of R_
// cells, and returns the first cell after pm_ and px_ for the caller's own arrays. With lengths 3
// and 4 and perPosition 8, a grid has 20 cells and the total is 144: pm_ starts at 120, px_ at 123
// and the returned pointer at 126. perPosition has to count pm_ and px_ too.
template <typename T>
T* EngineGrids<T>::layoutGrids(int maxReadLen, int maxHapLen, int scratchBytes, int perPosition) {
    R_ = maxReadLen;
    H_ = maxHapLen;
    this->scratch_.resize(size_t(scratchBytes));
    const size_t grid = size_t(R_ + 1) * (H_ + 1);
    const size_t cells = 6 * grid + size_t(perPosition) * size_t(R_);
    // Grown only: a smaller region after a larger one must not cost zeroing
    // the tail again when the next large one comes (every cell a compute
    // reads is written first).
    storage_.resize(std::max(storage_.size(), cells * sizeof(T) + 15));
    // Rounds up to a multiple of 16, so 0x1009 becomes 0x1010. At most 15 bytes are skipped, which
    // the extra 15 in the size covers. Only the first grid is sure to start on such a boundary.
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage_.data());
    T* p = reinterpret_cast<T*>((start + 15) & ~uintptr_t(15));
    fm_ = p;
    fx_ = p + grid;
    fy_ = p + 2 * grid;
    bm_ = p + 3 * grid;
    bx_ = p + 4 * grid;
    by_ = p + 5 * grid;
    pm_ = p + 6 * grid;
    px_ = pm_ + R_;
    // The cells may have moved or changed stride, so results tied to an earlier haplotype no
    // longer apply.
    prevHap_ = nullptr;
    return px_ + R_;
}

// The member definitions live in this source file, so both precisions are instantiated here for
// other files to link against.
template class EngineGrids<float>;
template class EngineGrids<double>;

}  // namespace pairhmm_detail

using pairhmm_detail::basesMatch;
using pairhmm_detail::Scale;

// --- EngineHR ---

template <typename T>
void EngineHR<T>::resize(int maxReadLen, int maxHapLen, int scratchBytes) {
    // pm, px, then mm, im, mx, xx, my, yy.
    mm_ = this->layoutGrids(maxReadLen, maxHapLen, scratchBytes, 8);
    im_ = mm_ + R_;
    mx_ = mm_ + 2 * R_;
    xx_ = mm_ + 3 * R_;
    my_ = mm_ + 4 * R_;
    yy_ = mm_ + 5 * R_;
    // Divides by the maximum haplotype length, not the current one, so these borders hold for any
    // haplotype that fits. The column kernels write neither row 0 nor column 0 of the forward
    // grids, so setting them once per resize is enough.
    const T start = Scale<T>::value / T(H_);
    for (int j = 0; j <= H_; ++j) {
        *fmAt(0, j) = 0;
        fx_[size_t(j) * (R_ + 1)] = 0;
        *fyAt(0, j) = start;
    }
    for (int i = 1; i <= R_; ++i) *fmAt(i, 0) = fx_[i] = *fyAt(i, 0) = 0;
    endRow_ = -1;
    columnZeroSet_ = false;
}

// Prepares the backward borders for a new read. Column 0 is zeroed again because writeEndRow also
// writes there: a 5-base read leaves bm(5,0) at the end value, and an 8-base read needs 0 in that
// cell. Only rows 0 to n-1 are cleared, so an end row at n survives.
template <typename T>
void EngineHR<T>::startRead(int readLen) {
    const size_t n = size_t(readLen);
    std::fill_n(bmAt(0, 0), n, T(0));
    std::fill_n(bx_, n, T(0));
    std::fill_n(byAt(0, 0), n, T(0));
    prevHap_ = nullptr;
    columnZeroSet_ = false;
    // Backward columns for n bases write rows 0 to n-1. An end row at the same length stays intact
    // and can be reused, while a longer read would overwrite it.
    if (endRow_ != readLen) endRow_ = -1;
}

// Fills row n of bm, which hrBackwardColumn reads as bmPrev[n] but doesn't write. It must
// therefore be in place before the first backward column of a read.
template <typename T>
void EngineHR<T>::writeEndRow(int n) {
    if (endRow_ == n) return;
    const T end = Scale<T>::value / T(H_);
    // The row's cells lie a column apart, mostly on separate cache lines.
    // Stores to lines not in cache drain one after another; asking for all
    // the lines first lets their fetches overlap.
    for (int c = 0; c <= H_; ++c) __builtin_prefetch(bmAt(n, c), 1);
    for (int c = 0; c <= H_; ++c) *bmAt(n, c) = end;
    endRow_ = n;
}

// Sets one position at a time, so gcp may differ between positions, unlike in setReadPositions.
// Position 0 marks a new read: that is where the earlier haplotype and an end row of another
// length are dropped.
template <typename T>
void EngineHR<T>::setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP,
                                  uint8_t delGOP, uint8_t gcp) {
    const auto v = pairhmm_detail::positionValues<T>(baseQual, insGOP, delGOP, gcp);
    mm_[k] = v.mm;
    im_[k] = v.im;
    mx_[k] = v.mx;
    xx_[k] = v.xx;
    my_[k] = v.my;
    yy_[k] = v.yy;
    pm_[k] = v.pm;
    px_[k] = v.px;
    if (k == 0) {
        prevHap_ = nullptr;
        if (endRow_ != readLen) endRow_ = -1;
    }
    columnZeroSet_ = false;
    *bmAt(k, 0) = bx_[k] = *byAt(k, 0) = 0;
}

template <typename T>
void EngineHR<T>::setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                                   const uint8_t* delGOPs, uint8_t gcp) {
    // An empty read returns before any state changes, so the values of the preceding read stay in
    // place.
    if (readLen <= 0) return;
    const pairhmm_detail::PositionTables<T>& t = pairhmm_detail::positionTables<T>();
    const size_t n = size_t(readLen);
    // Constant along the read: the gap continuations.
    std::fill_n(im_, n, T(1) - t.eps[gcp]);
    std::fill_n(xx_, n, t.eps[gcp]);
    std::fill_n(yy_, n, t.eps[gcp]);
    // Locals: the stores may alias anything the engine holds.
    T *mm = mm_, *mx = mx_, *my = my_, *pm = pm_, *px = px_;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t q = baseQuals[k], ins = insGOPs[k], del = delGOPs[k];
        mm[k] = t.gapOpenPair(ins, del);
        mx[k] = t.eps[ins];
        my[k] = t.eps[del];
        pm[k] = t.pm[q];
        px[k] = t.px[q];
    }
    startRead(readLen);
}

namespace {

// Fills column j for rows 1 to n from column j-1 alone, so columns must run in ascending order. fx
// needs no grid: its column j-1 is rebuilt on the way down from the fm cells of that column.
template <typename T>
void hrForwardColumn(EngineHR<T>& g, int n, const char* r, const char* h, int j) {
    const T* fmPrev = g.fmAt(0, j - 1);
    const T* fyPrev = g.fyAt(0, j - 1);
    T* fm = g.fmAt(0, j);
    T* fy = g.fyAt(0, j);
    const char hb = h[j - 1];
    T fx = 0;  // fx(k, j-1), carried down the previous column
    for (int k = 0; k < n; ++k) {
        const T e = basesMatch(r[k], hb) ? g.pm_[k] : g.px_[k];
        fm[k + 1] = e * (fmPrev[k] * g.mm_[k] + (fx + fyPrev[k]) * g.im_[k]);
        // Must follow the fm line, which needs fx at row k; from here on it holds row k+1.
        fx = fmPrev[k] * g.mx_[k] + fx * g.xx_[k];
        fy[k + 1] = fmPrev[k + 1] * g.my_[k] + fyPrev[k + 1] * g.yy_[k];
    }
    // Keeps just the last row, fx(n, j-1), at one cell per column. EngineRH leaves its fx_ in the
    // same arrangement.
    g.fx_[j - 1] = fx;
}

// Column c counts haplotype bases from the end: with L = 5, c = 1 compares h[4] and c = 5 compares
// h[0]. Haplotypes with a common ending therefore share their first backward columns, whatever
// their lengths. Rows run upwards because both bm(i+1) and bx(i+1) feed row i.
template <typename T>
void hrBackwardColumn(EngineHR<T>& g, int n, const char* r, const char* h, int L, int c) {
    const T* bmPrev = g.bmAt(0, c - 1);
    const T* byPrev = g.byAt(0, c - 1);
    T* bm = g.bmAt(0, c);
    T* by = g.byAt(0, c);
    const char hb = h[L - c];
    T bx = Scale<T>::value / T(g.H_);  // bx(i+1, j), carried up the column
    for (int i = n - 1; i >= 1; --i) {
        const T e = basesMatch(r[i], hb) ? g.pm_[i] : g.px_[i];
        const T t = e * bmPrev[i + 1];
        // my_ and yy_ are taken at i-1 because the forward step into row k+1 uses index k, so row
        // i belongs to position i-1.
        bm[i] = (t * g.mm_[i] + bx * g.mx_[i]) + byPrev[i] * g.my_[i - 1];
        by[i] = byPrev[i] * g.yy_[i - 1] + t * g.im_[i];
        bx = t * g.im_[i] + bx * g.xx_[i];
    }
    // Row 0 stands apart since it has no position i-1. The forward start value is already present
    // in every column of row 0, so nothing is carried over from by in the previous column. For a
    // one-base read the loop is skipped and bx is still the end value.
    const T e = basesMatch(r[0], hb) ? g.pm_[0] : g.px_[0];
    const T t = e * bmPrev[1];
    bm[0] = t * g.mm_[0] + bx * g.mx_[0];
    by[0] = t * g.im_[0];
}

}  // namespace

template <typename T>
void EngineHR<T>::forwardColumns(EngineHR& g, int n, const char* r, const char* h, int, int from,
                                 int to) {
    for (int j = from; j <= to; ++j) hrForwardColumn(g, n, r, h, j);
}

template <typename T>
void EngineHR<T>::backwardColumns(EngineHR& g, int n, const char* r, const char* h, int L, int from,
                                  int to) {
    for (int c = from; c <= to; ++c) hrBackwardColumn(g, n, r, h, L, c);
}

template <typename T>
double EngineHR<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                            bool debug) {
    return run(readLen, readBases, hapLen, hapBases, debug, &EngineHR::forwardColumns,
               &EngineHR::backwardColumns);
}

// --- EngineRH ---

template <typename T>
void EngineRH<T>::resize(int maxReadLen, int maxHapLen, int scratchBytes) {
    // pm, px, then six transition values per position.
    trans_ = this->layoutGrids(maxReadLen, maxHapLen, scratchBytes, 8);
    // Here grids are stored by row. Row kernels start at column 1 or later, so the zeros in column
    // 0 last until the next resize, and a new read needs no clearing as it does in EngineHR. The
    // first stored row of bm_ gets the same value that backwardRow calls end.
    const T start = Scale<T>::value / T(H_);
    for (int j = 0; j <= H_; ++j) {
        fm_[j] = fx_[j] = 0;
        fy_[j] = start;
        bm_[j] = bx_[j] = start;
        by_[j] = 0;
    }
    for (int i = 1; i <= R_; ++i) {
        const size_t at = size_t(i) * (H_ + 1);
        fm_[at] = fx_[at] = fy_[at] = bm_[at] = bx_[at] = by_[at] = 0;
    }
}

template <typename T>
void EngineRH<T>::setReadPosition(int, int k, uint8_t baseQual, uint8_t insGOP, uint8_t delGOP,
                                  uint8_t gcp) {
    const auto v = pairhmm_detail::positionValues<T>(baseQual, insGOP, delGOP, gcp);
    // The six transitions of a position sit side by side, since a row kernel loads them once and
    // then uses them for the whole row. The order here must match the indices read in forwardRow
    // and backwardRow.
    T* t = trans_ + 6 * size_t(k);
    t[0] = v.mm;
    t[1] = v.im;
    t[2] = v.mx;
    t[3] = v.xx;
    t[4] = v.my;
    t[5] = v.yy;
    pm_[k] = v.pm;
    px_[k] = v.px;
    if (k == 0) prevHap_ = nullptr;
}

template <typename T>
void EngineRH<T>::setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                                   const uint8_t* delGOPs, uint8_t gcp) {
    if (readLen <= 0) return;
    const pairhmm_detail::PositionTables<T>& t = pairhmm_detail::positionTables<T>();
    const T im = T(1) - t.eps[gcp], gc = t.eps[gcp];
    T *trans = trans_, *pm = pm_, *px = px_;
    for (size_t k = 0; k < size_t(readLen); ++k) {
        const uint8_t q = baseQuals[k], ins = insGOPs[k], del = delGOPs[k];
        T* v = trans + 6 * k;
        v[0] = t.gapOpenPair(ins, del);
        v[1] = im;
        v[2] = t.eps[ins];
        v[3] = gc;
        v[4] = t.eps[del];
        v[5] = gc;
        pm[k] = t.pm[q];
        px[k] = t.px[q];
    }
    // Cells computed with the old read's values can't be reused.
    prevHap_ = nullptr;
}

// Computes columns from to to of row i, with rows taken in ascending order. The cells at from-1
// must already be filled in this row and the one above, either by the border or by an earlier
// pass.
template <typename T>
void EngineRH<T>::forwardRow(EngineRH& g, int, const char* r, const char* h, int i, int from,
                             int to) {
    const int k = i - 1;
    const T* v = g.trans_ + 6 * size_t(k);
    const T mm = v[0], im = v[1], mx = v[2], xx = v[3], my = v[4], yy = v[5];
    const T pm = g.pm_[k], px = g.px_[k];
    const char rb = r[k];
    const T* fmUp = g.fm_ + g.fwd(i - 1, 0);
    const T* fyUp = g.fy_ + g.fwd(i - 1, 0);
    T* fm = g.fm_ + g.fwd(i, 0);
    T* fy = g.fy_ + g.fwd(i, 0);
    T* fx = g.fx_;  // rolling: fx(i-1, .) in, fx(i, .) out
    for (int j = from; j <= to; ++j) {
        // Row 1 takes 0 instead of reading fx, which may still hold the last row of an earlier
        // pass. This lets a pass begin at any column without clearing the array.
        const T fxUp = i == 1 ? T(0) : fx[j - 1];
        const T e = basesMatch(rb, h[j - 1]) ? pm : px;
        // Reads fxUp before the next line overwrites fx[j-1] with row i. After row n, fx[j-1]
        // holds fx(n, j-1).
        fm[j] = e * (fmUp[j - 1] * mm + (fxUp + fyUp[j - 1]) * im);
        fx[j - 1] = fmUp[j - 1] * mx + fxUp * xx;
        fy[j] = fm[j - 1] * my + fy[j - 1] * yy;
    }
}

// Mirror of forwardRow, with rows taken from n-1 down to 0 and columns counted from the
// haplotype's end.
template <typename T>
void EngineRH<T>::backwardRow(EngineRH& g, int n, const char* r, const char* h, int L, int i,
                              int from, int to) {
    const T* v = g.trans_ + 6 * size_t(i);
    const T mm = v[0], im = v[1], mx = v[2], xx = v[3];
    const T pm = g.pm_[i], px = g.px_[i];
    const char rb = r[i];
    const T* bmDown = g.bm_ + g.bwd(n, i + 1, 0);
    T* bm = g.bm_ + g.bwd(n, i, 0);
    T* by = g.by_ + g.bwd(n, i, 0);
    T* bx = g.bx_;  // rolling: bx(i+1, .) in, bx(i, .) out
    const T end = Scale<T>::value / T(g.H_);
    // On the first row processed, bx holds leftovers, so the end value stands in for row n.
    const bool lastRow = i == n - 1;
    if (i >= 1) {
        const T* w = g.trans_ + 6 * size_t(i - 1);
        const T my = w[4], yy = w[5];
        for (int c = from; c <= to; ++c) {
            const T e = basesMatch(rb, h[L - c]) ? pm : px;
            const T t = e * bmDown[c - 1];
            const T bxDown = lastRow ? end : bx[c];
            bm[c] = (t * mm + bxDown * mx) + by[c - 1] * my;
            by[c] = by[c - 1] * yy + t * im;
            bx[c] = t * im + bxDown * xx;
        }
    } else {
        // Row 0 has no position before it, so the by carry and its transitions drop out. bx isn't
        // stored either, as no further row would read it. With a one-base read this is also the
        // last row, hence the same choice of bxDown.
        for (int c = from; c <= to; ++c) {
            const T e = basesMatch(rb, h[L - c]) ? pm : px;
            const T t = e * bmDown[c - 1];
            const T bxDown = lastRow ? end : bx[c];
            bm[c] = t * mm + bxDown * mx;
            by[c] = t * im;
        }
    }
}

template <typename T>
double EngineRH<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                            bool debug) {
    return run(readLen, readBases, hapLen, hapBases, debug, &EngineRH::forwardRow,
               &EngineRH::backwardRow);
}

// Instantiated after all member definitions above, so each precision of both engines is emitted
// here.
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRH<float>;
template class EngineRH<double>;

}  // namespace plx
