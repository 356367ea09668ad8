// The activity profile of a traversal interval: per-position probabilities
// that a variant starts there, smoothed with a Gaussian kernel and cut into
// active regions of bounded size at low points of the smoothed signal, and
// the cutting of a region along the traversal intervals. Single-threaded;
// throws nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/hapcall/positionaldeque.h"
#include "base/contig.h"
#include "readdata/regions/interval.h"

namespace plx {

class ActivityProfile {
  public:
    // A position is active when its smoothed value is above this.
    static constexpr double kActiveThreshold = 0.002;

    // Kernel of radius maxRadius, narrowed to the last entry that is at
    // least minKernelValue; none for maxRadius 0.
    ActivityProfile(uint32_t maxRadius, double sigma, double minKernelValue);

    // Normalised Gaussian kernel[0 .. radius]; returns the normalising sum
    // over -radius .. radius.
    double setKernel(uint32_t radius, double sigma);
    const std::vector<double>& kernel() const { return kernel_; }

    // Kernel size + 49, or 50 without a kernel.
    uint32_t maxExtension() const { return kernel_.empty() ? 50 : uint32_t(kernel_.size()) + 49; }

    // Forgets everything; nothing is ever added below start.
    void reset(Locus start);

    // Adds activity[i] of position from + i (positive values only), spread
    // over spread[i] positions either side when that is positive (capped at
    // maxExtension, or 50 with the spread flag cleared), then smoothed.
    void add(Locus from, Locus to, const double* activity, const int32_t* spread);
    // Adds x at pos through the kernel.
    void addSmoothed(Locus pos, double x);

    // The data ends at pos at the latest, and everything is final.
    void closeAt(Locus pos);

    // Cuts the next active region [start, end) of at most maxSize positions
    // from the final part, preferring a cut at a dip at least minSize in.
    // False when none is ready: end tells how far the profile is known to
    // be inactive (start = end = 0 before anything is final).
    bool popRegion(Locus& start, Locus& end, uint32_t minSize, uint32_t maxSize);

    void setSpread(bool spread) { spread_ = spread; }
    Locus readyUntil() const { return readyUntil_; }
    // The smoothed value at pos (0 where nothing was added or it was cut).
    double valueAt(Locus pos) const;

  private:
    uint32_t spreadCap() const { return spread_ ? maxExtension() : 50; }

    // Removes the values below pos for good.
    void takeBelow(Locus pos);

    PositionWindow<double> values_;  // 0 where nothing was added
    std::vector<double> kernel_;
    // Nothing is added below it: the profile start, then raised past what
    // popRegion has consumed.
    Locus floor_ = 0;
    Locus dataEnd_ = 0;
    Locus readyUntil_ = 0;
    bool spread_ = true;
};

// The pieces of region that lie in the traversal entries (entries[index] the
// shard's, the earlier ones of its contig that end after the region start),
// each at most maxLength long.
void splitByIntervals(int32_t index, const Interval* entries, const Interval& region,
                      uint32_t maxLength, std::vector<Interval>& out);

}  // namespace plx
