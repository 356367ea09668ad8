// Per-position values of one contig over a window that slides forward: the
// read depth (answering the smallest mean depth over any w-base window of a
// region) and the activity (copied out for an assembly task). A depth
// window below 1 is refused with std::invalid_argument.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/contig.h"

namespace plx {

// Values of positions base .. base + size() - 1 in one vector; the front is
// dropped by moving an offset and compacted only when the dead part is the
// larger, so sliding allocates nothing in steady state.
template <class T>
class PositionWindow {
  public:
    Locus base() const { return base_; }
    size_t size() const { return values_.size() - head_; }
    T& at(size_t k) { return values_[head_ + k]; }
    const T& at(size_t k) const { return values_[head_ + k]; }

    void clear(Locus base) {
        values_.clear();
        head_ = 0;
        base_ = base;
    }
    // Grows with zeros or shrinks at the back to n values.
    void resize(size_t n) { values_.resize(head_ + n, T{}); }
    // Puts zeros in front so that the values start at pos.
    void extendFront(Locus pos) {
        if (pos >= base_) return;
        const size_t n = base_ - pos;
        if (head_ >= n) {
            head_ -= n;
            std::fill(values_.begin() + std::ptrdiff_t(head_), values_.begin() + std::ptrdiff_t(head_ + n), T{});
        } else {
            values_.insert(values_.begin() + std::ptrdiff_t(head_), n, T{});
        }
        base_ = pos;
    }
    // Drops the values below pos (all when fewer are held); the base
    // becomes pos.
    void dropBelow(Locus pos) {
        if (pos <= base_) return;
        const size_t n = pos - base_;
        if (n >= size()) {
            clear(pos);
            return;
        }
        head_ += n;
        base_ = pos;
        if (head_ > values_.size() / 2) {
            values_.erase(values_.begin(), values_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
    }

  private:
    std::vector<T> values_;
    size_t head_ = 0;
    Locus base_ = 0;
};

// The smallest mean over the w-base windows of a region: the ceiling of
// the mean, and the remainder of that division.
struct WindowMean {
    uint32_t mean = 0;
    uint64_t remainder = 0;
};

// T = uint32_t holds read depths with a window of w bases; T = double holds
// activities, stored negated, and hands the stored values out as they are.
template <class T>
class PositionalDeque {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, double>);

  public:
    // Depth form: values from pos - w/2 on. Throws std::invalid_argument
    // naming resample_read_len when w is below 1.
    void reset(Locus pos, int32_t w)
        requires std::is_same_v<T, uint32_t>;
    // Activity form: values from pos on.
    void reset(Locus pos)
        requires std::is_same_v<T, double>
    {
        values_.clear(pos);
    }

    // Makes the held values end at to (zeros appended, or later ones
    // dropped), then stores values[0 .. to-from) at from .. to-1. Positions
    // below the base are not stored.
    void assign(Locus from, Locus to, const T* values);

    // Drops the values below pos (depth form: below pos - w/2) when that is
    // above the base.
    void advance(Locus pos);

    // The smallest mean of w consecutive held values whose window centre
    // lies in [from, to]; 0 when w or fewer values are held or no window
    // fits.
    WindowMean minWindowMean(Locus from, Locus to) const
        requires std::is_same_v<T, uint32_t>;

    // out := to - from stored values of [from, to), zeros where none is held.
    void copyRange(Locus from, Locus to, std::vector<double>& out) const
        requires std::is_same_v<T, double>;

    Locus base() const { return values_.base(); }
    size_t size() const { return values_.size(); }

  private:
    PositionWindow<T> values_;
    int32_t window_ = 0;  // depth form only
};

extern template class PositionalDeque<uint32_t>;
extern template class PositionalDeque<double>;

}  // namespace plx
