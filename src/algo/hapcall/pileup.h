// The pileup of one window that the activity and the reference confidence
// both fill: the base-quality likelihood rows they add and the per-position
// buffers they add them to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plx {

// log10 likelihood of one observed base given e alternate copies among the
// ploidy's, per base quality: row q (0..255) for a base agreeing with the
// reference (read backwards for one that disagrees), row 256 for the fixed
// indel error, rows 257 + q the same for at least two copies.
class BaseLikelihoodTable {
  public:
    explicit BaseLikelihoodTable(int32_t ploidy);
    BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
    BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

    const double* operator[](size_t row) const { return rows_[row]; }
    int32_t ploidy() const { return ploidy_; }

  private:
    int32_t ploidy_;
    std::vector<double> values_;
    std::array<const double*, 513> rows_{};
};

// The pileup buffers of one window, indexed by offset from its first
// position; they only grow.
struct PileupBuffers {
    // Evidence bit: a disagreeing base or deletion was counted.
    static constexpr uint32_t kDisagrees = 0x80000000u;

    size_t capacity = 0;  // positions
    size_t stride = 0;    // likelihoods per position: max(ploidy, 2) + 1
    std::vector<double> likelihoods;  // per sample, per position, stride values
    // Depth; bit 31: kDisagrees.
    std::vector<uint32_t> evidence;
    // Soft-clip count (then the spread) of the activity; the reference
    // confidence's indel-informative count.
    std::vector<int32_t> clipCount;
    // Mean soft-clip length (then the activity).
    std::vector<double> clipMeanLength;

    // Room for n positions of samples (at least one) at ploidy, the first n
    // cleared; a larger window or another ploidy allocates them anew.
    void reset(size_t n, size_t samples, int32_t ploidy);

    // The activity's row of sample at offset: stride values.
    double* row(size_t sample, size_t offset) {
        return likelihoods.data() + (sample * capacity + offset) * stride;
    }
    // The reference confidence's row: ploidy + 1 values, packed within the
    // sample's block.
    double* confidenceRow(size_t sample, size_t offset, int32_t ploidy) {
        return likelihoods.data() + sample * capacity * stride + offset * size_t(ploidy + 1);
    }
    // The reference confidence's depths: it never sets kDisagrees, so the
    // evidence words are the depths.
    const int32_t* depths() const { return reinterpret_cast<const int32_t*>(evidence.data()); }
};

}  // namespace plx
