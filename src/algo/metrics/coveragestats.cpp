// Depth histograms of the coverage metrics: the shared bins, merging the
// histograms of shards, intervals and genes, and the statistics the reports
// print from them.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "base/errorformat.h"

namespace plx {

namespace {

// The lookup holds one int16 bin per depth up to high: the bin indexes must
// fit int16, and high bounds the table's size.
constexpr int64_t kMaxBins = int64_t(std::numeric_limits<int16_t>::max()) + 1;
// At this limit the lookup takes about 200 MB, two bytes for each depth from 0 to high.
constexpr int32_t kMaxHistogramHigh = 100000000;

}  // namespace

// May rewrite low and binCount, so both can differ from the given settings afterwards. The checks
// come in this order because later ones rely on earlier ones: with low at least 0 and high above
// it, high - low is positive and can't overflow.
void DepthBins::build(const std::string& algo) {
    if (low < 0) {
        PLX_THROW(std::invalid_argument, "%s: histogram_low %d is negative\n", algo, low);
    }
    if (high <= low) {
        PLX_THROW(std::invalid_argument, "%s: histogram_high %d is not above histogram_low %d\n", algo,
                  high, low);
    }
    if (high > kMaxHistogramHigh) {
        PLX_THROW(std::invalid_argument, "%s: histogram_high %d is above %d\n", algo, high,
                  kMaxHistogramHigh);
    }
    if (binCount < 1) {
        PLX_THROW(std::invalid_argument, "%s: histogram_bin_count %d is below 1\n", algo, binCount);
    }
    bounds.clear();
    if (logScale) {
        // Bound 0 is pushed separately below, so a low of 0 would give it twice. The change
        // precedes the next check on purpose: low 0 with high 1 leaves no depth in between and
        // throws there.
        if (low == 0) low = 1;
        // Every inner bound is at least one above the one before, so more bins
        // than depths between low and high cannot ascend to high.
        if (int64_t(binCount) > int64_t(high) - low) {
            PLX_THROW(std::invalid_argument,
                      "%s: histogram_bin_count %d is above %d, the depths from histogram_low %d to "
                      "histogram_high %d on a log scale\n",
                      algo, binCount, high - low, low, high);
        }
        // The bounds are 0, low, binCount - 1 inner ones and high, which makes binCount + 2.
        if (int64_t(binCount) + 2 > kMaxBins) {
            PLX_THROW(std::invalid_argument, "%s: histogram_bin_count %d gives more than %d bins\n",
                      algo, binCount, int(kMaxBins));
        }
        bounds.reserve(size_t(binCount) + 2);
        bounds.push_back(0);
        bounds.push_back(low);
        // Inner bounds grow by equal factors in their distance from low. For low 1, high 101 and 4
        // bins the step is 0.5, and the bounds are 0, 1, 2, 4, 11, 101.
        const double step = std::log10(double(high - low)) / binCount;
        for (int32_t i = 1; i < binCount; ++i) {
            int64_t b = low + int64_t(std::trunc(std::pow(10.0, (i - 1) * step)));
            // Near low the powers differ by less than one and truncate to equal values, so the
            // bound is pushed up by one. With the defaults this happens all the way, and each
            // depth from 0 to 499 has its own bin.
            if (b < int64_t(bounds.back()) + 1) b = int64_t(bounds.back()) + 1;
            bounds.push_back(int32_t(b < high ? b : high));
        }
        bounds.push_back(high);
    } else {
        double step = double(high - low) / binCount;
        // Depths are whole numbers, so bins narrower than one would repeat bounds: low 0, high 10
        // and 20 bins become 10 bins of width 1.
        if (step < 1.0) {
            binCount = high - low;
            step = 1.0;
        }
        if (int64_t(binCount) + 1 + (low > 0) > kMaxBins) {
            PLX_THROW(std::invalid_argument, "%s: histogram_bin_count %d gives more than %d bins\n",
                      algo, binCount, int(kMaxBins));
        }
        bounds.reserve(size_t(binCount) + 2);
        if (low > 0) bounds.push_back(0);
        // Runs through binCount itself, so the last bound is high. Low 0, high 10 and 4 bins have
        // step 2.5 and, with ties rounded to even, give 0, 2, 5, 8, 10.
        for (int32_t i = 0; i <= binCount; ++i) {
            bounds.push_back(low + int32_t(std::nearbyint(i * step)));
        }
    }
    // The lookup below needs bounds rising strictly from 0 to high.
    for (size_t i = 1; i < bounds.size(); ++i) {
        if (bounds[i] <= bounds[i - 1]) {
            PLX_THROW(std::invalid_argument,
                      "%s: histogram bounds %d and %d do not ascend (histogram_low %d, "
                      "histogram_high %d, histogram_bin_count %d)\n",
                      algo, bounds[i - 1], bounds[i], low, high, binCount);
        }
    }
    if (bounds.front() != 0 || bounds.back() != high) {
        PLX_THROW(std::invalid_argument, "%s: histogram bounds do not run from 0 to histogram_high %d\n",
                  algo, high);
    }

    lookup.clear();
    lookup.reserve(size_t(high) + 1);
    // Repeats each bin index once per depth it covers, so the position in the table is the depth.
    // Bounds 0, 1, 2, 4 give 0, 1, 2, 2 and then 3 for depth 4 from the line after the loop.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        lookup.insert(lookup.end(), size_t(bounds[i + 1] - bounds[i]), int16_t(i));
    }
    lookup.push_back(int16_t(bounds.size() - 1));
}

// Adds bin by bin without comparing bounds, so both histograms must come from the same DepthBins.
// The copy for an empty target also takes over the bins pointer, which has to outlive it.
void DepthHistogram::merge(const DepthHistogram& other) {
    if (counts.empty()) {
        counts = other.counts;
        loci = other.loci;
        bins = other.bins;
        return;
    }
    if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
    for (size_t i = 0; i < other.counts.size(); ++i) counts[i] += other.counts[i];
    loci += other.loci;
}

void CoverageAccumulator::merge(const CoverageAccumulator& other) {
    loci += other.loci;
    totalDepth += other.totalDepth;
    for (const auto& [type, others] : other.partitions) {
        auto& mine = partitions[type];
        for (const auto& [key, coverage] : others) {
            // A partition new to this map starts empty and so becomes a copy. The key keeps
            // pointing at the same ReadGroupKey, which must live as long as this map.
            PartitionCoverage& target = mine.try_emplace(key).first->second;
            target.DepthHistogram::merge(coverage);
            target.totalDepth += coverage.totalDepth;
        }
    }
    for (const auto& [type, others] : other.ranks) {
        auto& mine = ranks[type];
        // Added ranks are empty histograms, which merge() fills by copying.
        if (mine.size() < others.size()) mine.resize(others.size());
        for (size_t j = 0; j < others.size(); ++j) mine[j].merge(others[j]);
    }
}

namespace coverage_stats {

std::string granularQuantile(const DepthHistogram& histogram, const DepthBins& bins, double q) {
    const size_t m = histogram.counts.size();
    if (m == 0) return "1";
    const double wanted = double(histogram.loci) * q;
    size_t k = 1;
    // Walks up to the first bin where the running sum reaches the wanted share. Bounds 0, 1, 2, 4
    // with counts 1, 1, 2, 0 and q 0.5 want 2 of 4 loci, reached in bin 1, so the answer is its
    // upper bound, 2.
    if (wanted > 0) {
        double sum = 0;
        size_t i = 0;
        while (i < m) {
            sum += double(histogram.counts[i]);
            if (sum >= wanted) break;
            ++i;
        }
        k = i + 1;
    }
    char text[16];
    // The last bin has no upper bound, so a quantile that falls in it prints as above high.
    if (k >= m) {
        std::snprintf(text, sizeof text, ">%d", bins.high);
    } else {
        std::snprintf(text, sizeof text, "%d", k < bins.bounds.size() ? bins.bounds[k] : bins.high);
    }
    return text;
}

double percentAbove(const DepthHistogram& histogram, const DepthBins& bins, int32_t threshold) {
    if (histogram.loci == 0) return 1e-12;
    int64_t above = 0;
    // A threshold inside a bin counts the entire bin: with bounds 0, 1, 2, 4, threshold 3 also
    // includes depth 2. Thresholds above high all use the last bin.
    for (size_t i = size_t(bins.bin(threshold)); i < histogram.counts.size(); ++i) {
        above += histogram.counts[i];
    }
    return 100.0 * double(above) / double(histogram.loci) + 1e-12;
}

int32_t intervalMedian(const DepthHistogram& histogram, const DepthBins& bins) {
    const double wanted = double(histogram.loci) * 0.5;
    size_t i = 0;
    // The same walk as in granularQuantile, but returning the lower bound: counts 1, 1, 2, 0 over
    // bounds 0, 1, 2, 4 give 1. Without loci the index stays 0 and the median is 0.
    if (wanted > 0) {
        double sum = 0;
        const size_t m = histogram.counts.size();
        while (i < m) {
            sum += double(histogram.counts[i]);
            if (sum >= wanted) break;
            ++i;
        }
    }
    return i < bins.bounds.size() ? bins.bounds[i] : bins.high;
}

}  // namespace coverage_stats

}  // namespace plx
