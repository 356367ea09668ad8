// Histogram: counts values into bins of fixed width above a fixed minimum and
// grows as larger values arrive. Duplicate marking keeps one per library for
// the optical-duplicate count of each duplicate set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plx {

class Histogram {
  public:
    // Bin j stands for min + j * binsize: bin 0 counts every value up to min,
    // bin j > 0 the values in (min + (j - 1) * binsize, min + j * binsize].
    // Values above upper count as upper.
    Histogram(double binsize, double min, double upper) : binsize_(binsize), min_(min), upper_(upper) {}

    // What duplicate marking uses: bin j counts the whole number j + 1.
    static Histogram opticalDuplicates() { return Histogram(1.0, 1.0, 2147483647.0); }

    void add(double x);
    // Both must share min and binsize; upper stays this histogram's.
    Histogram& operator+=(const Histogram& a);
    // Empties the counts (the binning stays), as at the start of a shard.
    void clear() { counts_.clear(); }

    const std::vector<int32_t>& counts() const { return counts_; }
    double binValue(size_t j) const { return min_ + double(j) * binsize_; }
    // Number of values added.
    int64_t total() const;

    double binsize() const { return binsize_; }
    double min() const { return min_; }
    double upper() const { return upper_; }

  private:
    std::vector<int32_t> counts_;  // grows on demand, never shrinks
    double binsize_;
    double min_;
    double upper_;
};

}  // namespace plx
