// The per-position depth and activity windows; see positionaldeque.h.
#include "algo/hapcall/positionaldeque.h"

#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

// Keeps depths or activities for a sliding stretch of positions and answers window queries on
// them. A deque is first reset to a start, then assign extends its end and advance drops its
// front. The depth form must be reset before it is queried, since that sets the window width its
// means divide by.
template <class T>
void PositionalDeque<T>::reset(Locus pos, int32_t w)
    requires std::is_same_v<T, uint32_t>
{
    // The window is the divisor of every mean.
    if (w < 1) PLX_THROW(std::invalid_argument, "invalid resample_read_len %d: must be at least 1", w);
    window_ = w;
    const Locus half = Locus(w / 2);
    // Starts half a window early so that a window centred on pos is held in full: pos 1000 with w
    // 25 starts at 988, and positions near the contig start stop at 0.
    values_.clear(pos < half ? 0 : pos - half);
}

template <class T>
void PositionalDeque<T>::assign(Locus from, Locus to, const T* values) {
    const Locus base = values_.base();
    // Positions between the old end and from, if there is a gap, read as zero.
    values_.resize(to > base ? size_t(to - base) : 0);
    for (Locus p = std::max(from, base); p < to; ++p) {
        const T v = values[p - from];
        if constexpr (std::is_same_v<T, double>) {
            // Activities are stored negated, and copyRange hands them out with that sign.
            values_.at(p - base) = -v;
        } else {
            values_.at(p - base) = v;
        }
    }
}

template <class T>
void PositionalDeque<T>::advance(Locus pos) {
    Locus p = pos;
    if constexpr (std::is_same_v<T, uint32_t>) {
        const Locus half = Locus(window_ / 2);
        if (pos < half) return;
        p = pos - half;
    }
    if (p > values_.base()) values_.dropBelow(p);
}

template <class T>
WindowMean PositionalDeque<T>::minWindowMean(Locus from, Locus to) const
    requires std::is_same_v<T, uint32_t>
{
    const uint64_t n = values_.size();
    const uint64_t w = uint64_t(window_);
    const uint64_t h = w / 2;
    const uint64_t base = values_.base();
    if (n <= w) return {0, to};
    // The last window must end within the held values.
    const uint64_t last = std::min<uint64_t>(to, base + n - w + h);
    // With base 100, 10 values and w 4, the usable centres run from 102 to 108.
    const uint64_t first = std::max<uint64_t>(from, base + h);
    if (first >= last) return {0, last};
    // Window of centre c: [c - h, c - h + w), as offsets from the base.
    uint64_t sum = 0;
    const uint64_t start = first - h - base;
    for (uint64_t k = start; k < start + w; ++k) sum += values_.at(size_t(k));
    uint64_t best = sum;
    for (uint64_t k = start + 1; k + h + base <= last; ++k) {
        // Slides by one position: the entering value is added before the leaving one is taken off,
        // so the unsigned sum cannot dip below zero.
        sum += values_.at(size_t(k + w - 1));
        sum -= values_.at(size_t(k - 1));
        best = std::min(best, sum);
    }
    // Rounds up, and the remainder belongs to the raised sum: best 10 with w 4 gives mean 3,
    // remainder 1, while best 8 gives 2 and 3.
    return {uint32_t((w + best - 1) / w), (w + best - 1) % w};
}

template <class T>
void PositionalDeque<T>::copyRange(Locus from, Locus to, std::vector<double>& out) const
    requires std::is_same_v<T, double>
{
    out.assign(from < to ? size_t(to - from) : 0, 0.0);
    const Locus base = values_.base();
    const uint64_t heldEnd = uint64_t(base) + values_.size();
    const uint64_t end = std::min<uint64_t>(to, heldEnd);
    // Positions before the base or past the held end keep the zeros set above.
    for (uint64_t p = std::max(from, base); p < end; ++p) out[size_t(p - from)] = values_.at(size_t(p - base));
}

// The member bodies are visible only here, so each supported T must be instantiated in this place.
template class PositionalDeque<uint32_t>;
template class PositionalDeque<double>;

}  // namespace plx
