// Histogram: adding values and other histograms of the same binning.
#include "algo/dedup/histogram.h"

#include "base/check.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace plx {

// The value is capped first, then the counts grow just far enough to hold its bin.
void Histogram::add(double x) {
    const double v = std::min(x, upper_);
    const double slot = std::ceil((v - min_) / binsize_);
    // With min 1 and binsize 1, 3.5 gives ceil(2.5) = 3, the bin for 4. A value at or below min
    // gives a slot of 0 or less and stays in bin 0.
    const size_t bin = slot > 0 ? size_t(slot) : 0;
    if (bin >= counts_.size()) counts_.resize(bin + 1, 0);
    ++counts_[bin];
}

Histogram& Histogram::operator+=(const Histogram& a) {
    if (!(a.min_ == min_ && a.binsize_ == binsize_))
        plxAssertFail("a.min == min && a.binsize == binsize", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    if (a.counts_.size() > counts_.size()) counts_.resize(a.counts_.size(), 0);
    for (size_t j = 0; j < a.counts_.size(); ++j) counts_[j] += a.counts_[j];
    return *this;
}

int64_t Histogram::total() const {
    // The 64-bit start value makes the sum 64-bit, though each bin is 32-bit.
    return std::accumulate(counts_.begin(), counts_.end(), int64_t(0));
}

}  // namespace plx
