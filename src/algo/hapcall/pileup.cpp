// The base likelihood table and the pileup buffers' sizing.
#include "algo/hapcall/pileup.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "stats/log10math.h"

namespace plx {

// Precomputes the log10 likelihood of a base for each quality and alternate copy count, and sizes
// the buffers in which such values are summed per position. The table is one block of values
// reached through row pointers, so lookups do no arithmetic. The buffers are reused between
// windows and reset must run before each one.
BaseLikelihoodTable::BaseLikelihoodTable(int32_t ploidy) : ploidy_(ploidy) {
    PLX_ASSERT(ploidy > 0);
    const size_t width = size_t(ploidy) + 1;
    // A haploid table also keeps three-entry rows for two copies.
    values_.assign(width * 257 + (ploidy <= 1 ? 768 : 0), 0.0);
    const double log10Of3 = std::log10(3.0);
    const double log10P = std::log10(double(ploidy));
    for (size_t q = 0; q < 256; ++q) {
        double* row = values_.data() + q * width;
        const double error = std::pow(10.0, -double(q) / 10.0);
        const double hit = std::log10(1.0 - error);
        // The error is shared evenly by the three other bases: quality 30 gives log10(0.001 / 3),
        // about -3.477.
        const double miss = -double(q) / 10.0 - log10Of3;
        row[0] = hit;
        row[ploidy] = miss;
        for (int32_t e = 1; e < ploidy; ++e) {
            // Averages over the copies: ((ploidy - e) * hit + e * miss) / ploidy, taken in log10.
            row[e] = approximateLog10SumLog10(std::log10(double(ploidy - e)) + hit,
                                              std::log10(double(e)) + miss) -
                     log10P;
        }
        // Points into values_, which must not be resized from here on.
        rows_[q] = row;
    }
    double* indel = values_.data() + 256 * width;
    // The indel error is not split by three, unlike a base error.
    indel[0] = std::log10(1.0 - std::pow(10.0, -4.5));
    indel[ploidy] = -4.5;
    for (int32_t e = 1; e < ploidy; ++e) {
        indel[e] = approximateLog10SumLog10(std::log10(double(ploidy - e)) + indel[0],
                                            std::log10(double(e)) - 4.5) -
                   log10P;
    }
    rows_[256] = indel;
    for (size_t q = 0; q < 256; ++q) {
        if (ploidy >= 2) {
            // From ploidy 2 on the ordinary rows already cover two copies, so both ranges share
            // storage.
            rows_[257 + q] = rows_[q];
            continue;
        }
        // Haploid rows are two wide, so this block starts at value 514 and row q at 514 + 3q.
        double* row = values_.data() + 257 * width + q * 3;
        const double error = std::pow(10.0, -double(q) / 10.0);
        row[0] = std::log10(1.0 - error);
        row[2] = -double(q) / 10.0 - log10Of3;
        row[1] = approximateLog10SumLog10(row[0], row[2]) - std::log10(2.0);
        rows_[257 + q] = row;
    }
}

void PileupBuffers::reset(size_t n, size_t samples, int32_t ploidy) {
    samples = std::max<size_t>(samples, 1);
    // At least three values per position, so that haploid windows can take the two-copy rows.
    const size_t width = size_t(std::max(ploidy, 2)) + 1;
    if (n > capacity || width != stride || likelihoods.size() < samples * capacity * width) {
        capacity = std::max(n, capacity);
        stride = width;
        // Fresh vectors come zeroed, so this branch needs no clearing.
        std::vector<double>(samples * capacity * width).swap(likelihoods);
        std::vector<uint32_t>(capacity).swap(evidence);
        std::vector<int32_t>(capacity).swap(clipCount);
        std::vector<double>(capacity).swap(clipMeanLength);
        return;
    }
    for (size_t s = 0; s < samples; ++s) {
        // Blocks are spaced by capacity, not n; values past the first n positions may be left from
        // earlier windows.
        double* block = likelihoods.data() + s * capacity * width;
        std::fill(block, block + n * width, 0.0);
    }
    std::fill_n(evidence.begin(), n, 0u);
    std::fill_n(clipCount.begin(), n, 0);
    std::fill_n(clipMeanLength.begin(), n, 0.0);
}

}  // namespace plx
