// Whole-genome coverage metrics: options and report, the per-window counting
// of the engines, the merge of shard counts and the summary with its seeded
// heterozygous-SNP sensitivity.
#include "algo/metrics/wgsmetrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "algo/metrics/flagoptions.h"
#include "algo/metrics/metricsreads.h"
#include "algo/metrics/readmetrics.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

using namespace metricsreads;

TemplateAlgoBuilder<WgsMetricsAlgo> wgsMetricsBuilder("WgsMetricsAlgo", "Metrics");

// The cap's row name ends in a blank; users write --coverage_cap, which
// getopt_long takes as its unambiguous abbreviation.
constexpr char kCoverageCapRow[] = "coverage_cap ";

// The all-null row ends the table, as OptionTable::addOptions stops at the first row without a
// name. No row has a short letter, so getopt_long returns 0 for each of them and the parser finds
// the row by its long-option index.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {kCoverageCapRow, 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0,
     "Count unpaired reads, and paired reads with one end unmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity sampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// Option ranges: qualities are bytes; the cap sizes two histograms and the
// report; the sample size only costs time.
constexpr int64_t kMaxQuality = 255;
// Both depth histograms hold cap + 1 bins and the report prints one line for each, so the limit
// allows at most 1000001 lines.
constexpr int64_t kMaxCoverageCap = 1000000;

// Reads of the window whose sequence holds fewer bases than the CIGAR claims
// (a record without SEQ) have no bases past the stored ones.
int32_t storedBases(const Read& read, const AlignmentBlockIter& it) {
    // A block of 50 bases at query offset 100 in a read storing 120 gives 20. A block that begins
    // past the stored bases would give a negative count, which becomes 0 so that the callers'
    // loops do nothing.
    return std::max(0, std::min(it.refEnd - it.refBegin, read.length - it.queryBegin));
}

// Growing here lets a shard start with empty histograms and still take any byte quality or depth.
// Bins between the old end and the new one start at 0.
inline void bump(std::vector<uint64_t>& histogram, size_t bin) {
    if (bin >= histogram.size()) histogram.resize(bin + 1, 0);
    ++histogram[bin];
}

// Reference positions covered by the read's alignment-match blocks.
int64_t alignedLength(const Read& read) {
    int64_t length = 0;
    AlignmentBlockIter it;
    // Negative positions become 0 before the conversion to Locus. The range is the read's own
    // extent rather than a window, so the sum covers the whole alignment.
    read.beginBlocks(it, Locus(std::max(read.pos, 0)), Locus(std::max(read.end, 0)), kBlockMatch);
    while (read.nextBlock(it)) length += it.refEnd - it.refBegin;
    return length;
}

uint64_t total(const std::vector<uint64_t>& histogram) {
    uint64_t sum = 0;
    for (uint64_t count : histogram) sum += count;
    return sum;
}

// One step of the 48-bit linear congruential generator; the top bits.
inline uint64_t nextBits(uint64_t& state, int bits) {
    // The product may wrap modulo 2^64, which leaves its low 48 bits intact, and the mask keeps
    // just those. The result comes from the top because the low bits of such a generator repeat
    // after short periods.
    state = (state * 0x5DEECE66DULL + 0xBULL) & ((uint64_t(1) << 48) - 1);
    return state >> (48 - bits);
}

// A uniform double in [0, 1) from 53 bits of two steps.
inline double nextUniform(uint64_t& state) {
    // Two statements fix the order of the steps; inside one expression it would be unspecified and
    // the seeded results could differ between builds. The 26 high and 27 low bits form an integer
    // of at most 2^53 - 1, so the scaled value stays below 1.
    const uint64_t high = nextBits(state, 26);
    const uint64_t low = nextBits(state, 27);
    return double((high << 27) + low) * 0x1.0p-53;
}

// Writes five significant digits and a tab, so 0.123456 becomes 0.12346. The tab follows the last
// column too, matching the header row, which also ends in one.
void appendMetric(std::string& line, double value) {
    // The sign of 0 / 0 depends on the processor; print one NaN everywhere.
    if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
    char text[64];
    std::snprintf(text, sizeof text, "%.5g\t", value);
    line += text;
}

}  // namespace

// --- statistics ---

void WgsMetricsAlgo::Stats::clear() {
    *this = Stats{};
}

// Both sides must still hold raw counts: once summarize has run, the exclusion and threshold
// members are fractions and adding to them means nothing. The counters are whole numbers, exact in
// a double up to 2^53, so within that range the order of merging does not change the sums.
void WgsMetricsAlgo::Stats::add(const Stats& other) {
    territory += other.territory;
    excMapq += other.excMapq;
    excDupe += other.excDupe;
    excUnpaired += other.excUnpaired;
    excBaseq += other.excBaseq;
    excOverlap += other.excOverlap;
    excCapped += other.excCapped;
    for (size_t t = 0; t < atLeast.size(); ++t) atLeast[t] += other.atLeast[t];
    auto addBins = [](std::vector<uint64_t>& to, const std::vector<uint64_t>& from) {
        // The target only grows. A shard whose deepest position was 40 adds to the low bins and
        // leaves the run's preset bins above them in place.
        if (to.size() < from.size()) to.resize(from.size(), 0);
        for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
    };
    addBins(baseQualHist, other.baseQualHist);
    addBins(unfilteredDepthHist, other.unfilteredDepthHist);
    addBins(highQualityDepthHist, other.highQualityDepthHist);
}

// Works from the depth histogram to mean, deviation, median and MAD, then turns the exclusion
// counters into shares of all bases and the threshold counters into shares of the territory, and
// last samples the sensitivity. It overwrites the counters it divides, so a second call would
// divide them again.
void WgsMetricsAlgo::Stats::summarize(const Param& param) {
    // Without territory the raw exclusion counts stay, as nothing divides.
    if (territory == 0) return;
    const auto& depth = highQualityDepthHist;
    // Equals the territory, because count adds one depth bin for each known reference base, depth
    // 0 included. It is therefore above 0 here.
    const uint64_t positions = total(depth);
    double weighted = 0;
    uint64_t bases = 0;
    for (size_t d = 0; d < depth.size(); ++d) {
        weighted += double(int64_t(d) * int64_t(depth[d]));
        bases += uint64_t(d) * depth[d];
    }
    meanCoverage = weighted / double(positions);
    // Depths 0, 1, 1 and 2 have mean 4 / 4 = 1 and squared distances adding up to 2, so the
    // deviation is sqrt(2 / 3), about 0.816.
    double squares = 0;
    for (size_t d = 0; d < depth.size(); ++d) {
        squares += double(depth[d]) * (double(d) - meanCoverage) * (double(d) - meanCoverage);
    }
    // One position gives 0 / 0: the sample deviation is undefined.
    sdCoverage = std::sqrt(squares / (double(positions) - 1));

    std::vector<std::pair<double, uint64_t>> bins(depth.size());
    for (size_t d = 0; d < depth.size(); ++d) bins[d] = {double(d), depth[d]};
    medianCoverage = histogramMedian(bins);
    // The map joins depths at equal distance on either side of the median and keeps the keys
    // ascending, as histogramMedian requires. With median 10, depths 8 and 12 both count under key
    // 2.
    std::map<double, uint64_t> deviations;
    for (size_t d = 0; d < depth.size(); ++d) deviations[std::fabs(double(d) - medianCoverage)] += depth[d];
    madCoverage = histogramMedian({deviations.begin(), deviations.end()}, true);

    // Taken before the loop below divides the counters. With 900 bases kept and 100 excluded, 60
    // of them duplicates, the total share is 0.1 and the duplicate share 0.06. If no base was seen
    // at all the divisor is 0 and the shares become NaN.
    const double excluded = excMapq + excDupe + excUnpaired + excBaseq + excOverlap + excCapped;
    const double all = double(bases) + excluded;
    excTotal = excluded / all;
    for (double* share : {&excMapq, &excDupe, &excUnpaired, &excBaseq, &excOverlap, &excCapped})
        *share /= all;
    // These are shares of known reference positions, while the exclusions above are shares of
    // bases.
    for (double& share : atLeast) share /= double(territory);

    const uint64_t qualities = total(baseQualHist);
    const uint64_t depths = total(unfilteredDepthHist);
    // Both distributions need a nonzero sum to be normalized. Otherwise the sensitivity and its Q
    // value keep their initial 0.
    if (qualities > 0 && depths > 0) {
        std::vector<double> quality(baseQualHist.size());
        for (size_t q = 0; q < quality.size(); ++q) quality[q] = double(baseQualHist[q]) / double(qualities);
        std::vector<double> unfiltered(unfilteredDepthHist.size());
        for (size_t d = 0; d < unfiltered.size(); ++d)
            unfiltered[d] = double(unfilteredDepthHist[d]) / double(depths);
        hetSnpSensitivity = theoreticalHetSensitivity(unfiltered, quality, param.sample_size, 3.0);
        // Phred scale of the missed share: a sensitivity of 0.95 misses 0.05, giving 13.01,
        // rounded to 13. A sensitivity of exactly 1 gives infinity.
        hetSnpQ = std::round(-10.0 * std::log10(1.0 - hetSnpSensitivity));
    }
}

double histogramMedian(const std::vector<std::pair<double, uint64_t>>& bins, bool truncateKeys) {
    uint64_t count = 0;
    for (const auto& bin : bins) count += bin.second;
    if (count == 0) return 0;
    // A single observation returns its key as it is, before any truncation.
    if (count == 1) {
        for (const auto& bin : bins) {
            if (bin.second) return bin.first;
        }
    }
    // Ranks count from 1. Five observations use rank 3 twice; four use ranks 2 and 3.
    const uint64_t lowRank = count % 2 ? count / 2 + 1 : count / 2;
    const uint64_t highRank = count / 2 + 1;
    double low = 0, high = 0;
    bool haveLow = false;
    uint64_t running = 0;
    // An empty bin leaves the running count unchanged, so it can't be the first to reach a rank.
    // The flag keeps low at the first key that reached its rank while the walk goes on to the high
    // one.
    for (const auto& [key, n] : bins) {
        running += n;
        if (!haveLow && running >= lowRank) {
            low = key;
            haveLow = true;
        }
        if (running >= highRank) {
            high = key;
            break;
        }
    }
    if (truncateKeys) {
        low = std::trunc(low);
        high = std::trunc(high);
    }
    // Keys 3 and 4 give 3.5. For deviations from a median that ends in a half, keys 0.5 and 1.5
    // count as 0 and 1 and give 0.5.
    return double(int64_t(low) + int64_t(high)) * 0.5;
}

// Each attempt picks an index uniformly and accepts it with a probability equal to its weight, so
// accepted indexes follow the weights. An attempt uses two uniforms, or four generator steps, and
// their order is part of the reproducible sequence. The attempt limit ends the loop when all
// weights are 0.
size_t drawWeightedIndex(const std::vector<double>& weights, uint64_t& state) {
    if (weights.empty()) return 0;
    const double size = double(weights.size());
    for (int attempt = 0; attempt < 600; ++attempt) {
        // The minimum guards the index against a product that rounds up to the size itself.
        const size_t i = std::min(size_t(size * nextUniform(state)), weights.size() - 1);
        if (nextUniform(state) < weights[i]) return i;
    }
    return 0;
}

// Samples sums of base qualities once for all read counts, turns them into the share of sums
// reaching each depth's limit, then weights these shares by the binomial chance of seeing that
// many reads of the other allele and by how common the depth is.
double theoreticalHetSensitivity(const std::vector<double>& depth,
                                 const std::vector<double>& quality, int sampleSize,
                                 double threshold) {
    // Bounds the work and the table below, which at 1001 depths holds 1001 x 1002 counters of 8
    // bytes, about 8 MB.
    const size_t depths = std::min<size_t>(depth.size(), 1001);
    if (depths == 0) return 0;
    double largest = 0;
    for (double q : quality) largest = std::max(largest, q);
    std::vector<double> weights(quality.size(), 0.0);
    if (largest > 0) {
        // Dividing by the largest share keeps the ratios, and so the drawn distribution, but makes
        // the most common quality accepted whenever it is picked, which cuts the number of
        // rejected attempts.
        for (size_t i = 0; i < quality.size(); ++i) weights[i] = quality[i] / largest;
    }

    std::vector<double> limits(depths);
    // With threshold 3 the limit is 30 at depth 0 and about 120.3 at depth 30. The limits ascend
    // with depth, which lets a single bucket number stand for all limits a sum reaches.
    for (size_t n = 0; n < depths; ++n) limits[n] = (double(n) * 0.3010299956639812 + threshold) * 10.0;

    // reach[m * stride + l]: how many of the sampled sums of m qualities
    // reach limit l. A sum's bucket is the number of limits it reaches;
    // sums only grow within a repetition, so the bucket only moves up.
    const size_t stride = depths + 1;
    std::vector<int64_t> reach(depths * stride, 0);
    uint64_t state = 0x5DEECE65EULL;  // 51 scrambled with the multiplier
    for (int r = 0; r < sampleSize; ++r) {
        int64_t sum = 0;
        size_t bucket = 0;
        // The sum is recorded before the next quality is added, so row m holds sums of exactly m
        // qualities and row 0 holds the sum 0. One repetition thus serves every row, instead of
        // sampling each m afresh.
        for (size_t m = 0; m < depths; ++m) {
            while (bucket < depths && !(limits[bucket] > double(sum))) ++bucket;
            ++reach[m * stride + bucket];
            sum += int64_t(drawWeightedIndex(weights, state));
        }
    }
    for (size_t m = 0; m < depths; ++m) {
        int64_t* row = &reach[m * stride];
        // Bucket b reaches limits 0 to b - 1: limit l is reached by buckets
        // above l.
        int64_t above = 0;
        // Runs from the last bucket down to 0, replacing each count by the total above it. With
        // two limits, bucket counts 2, 3, 5 become 8, 5, 0: eight sums reach limit 0 and five
        // reach limit 1.
        for (size_t b = depths + 1; b-- > 0;) {
            const int64_t here = row[b];
            row[b] = above;
            above += here;
        }
    }
    // A sample size of 0 is an accepted option value and yields shares of 0 instead of a division
    // by zero.
    auto share = [&](size_t m, size_t l) {
        return sampleSize > 0 ? double(reach[m * stride + l]) / double(sampleSize) : 0.0;
    };

    // Binomial rows at allele fraction 0.5 by recurrence.
    double result = 0;
    std::vector<double> previous, row;
    // Entry j of row n is C(n, j) / 2^n, built from entry j - 1 of the row before. For n = 4 and j
    // = 2 the factor is 2 / 2 and the earlier entry 3/8, giving 6/16. Both ends are set directly,
    // so the empty previous row is not read at n = 0 or 1.
    for (size_t n = 0; n < depths; ++n) {
        row.assign(n + 1, 0.0);
        row[0] = std::pow(0.5, double(n));
        for (size_t j = 1; j + 1 <= n; ++j) row[j] = ((0.5 * double(n)) / double(j)) * previous[j - 1];
        if (n >= 1) row[n] = row[0];
        // j is the number of reads with the other allele among n, so the share asked for is that
        // of sums of j qualities reaching the limit of depth n. Since j <= n < depths, the lookup
        // stays inside the table.
        for (size_t j = 0; j <= n; ++j) result += (row[j] * depth[n]) * share(j, n);
        std::swap(previous, row);
    }
    return result;
}

// --- counting ---

void WgsMetricsAlgo::WindowCounter::addHighQualityBases(Read& read, const char* ref, Locus start,
                                                        int32_t n, int32_t* depth,
                                                        Stats& stats) const {
    const uint8_t* quals = read.quals();
    const char* bases = read.bases();
    const int32_t minQual = param_.min_base_qual;
    int64_t lowQuality = 0;
    AlignmentBlockIter it;
    read.beginBlocks(it, start, start + Locus(n), kBlockMatch);
    while (read.nextBlock(it)) {
        const int32_t length = storedBases(read, it);
        // The offset indexes both ref and depth, so it relies on the iterator yielding only the
        // part of a block inside the window.
        const int32_t at = it.refBegin - int32_t(start);
        for (int32_t k = 0; k < length; ++k) {
            // Tested before the quality, so a base over an unknown reference position is neither
            // depth nor a base quality exclusion, in line with the territory, which omits such
            // positions.
            if (isNoCall(ref[at + k])) continue;
            const int32_t q = quals[it.queryBegin + k];
            // Qualities 0 to 2 are refused even when min_base_qual is 0.
            if (q <= 2 || q < minQual || bases[it.queryBegin + k] == 'N') {
                ++lowQuality;
            } else {
                ++depth[at + k];
            }
        }
    }
    stats.excBaseq += double(lowQuality);
}

// Sorts out whole reads first, then takes the unfiltered depth and qualities, then the
// high-quality depth with same-name reads merged, and caps that depth last. Each step sees only
// what the earlier ones let through, so a base lost to one exclusion is not charged to a later
// one.
void WgsMetricsAlgo::WindowCounter::count(const char* ref, Locus start, int32_t n, Locus boundary,
                                          const std::list<Read*>& reads, Stats& stats) {
    if (n < 1) return;
    const Param& p = param_;
    const int32_t cap = p.coverage_cap;

    // Whole reads excluded, each counted once: in the window its start
    // falls in (or at an interval's first window, from the boundary on).
    passing_.clear();
    for (Read* read : reads) {
        const uint16_t flag = read->flag;
        // The first matching reason takes the read: a duplicate with too low a mapping quality
        // counts under excMapq alone.
        double* excluded;
        if (int32_t(read->mapq) < p.min_map_qual) {
            excluded = &stats.excMapq;
        } else if (flag & kDuplicate) {
            excluded = &stats.excDupe;
        } else if (p.include_unpaired || ((flag & kPaired) && !(flag & kMateUnmapped))) {
            passing_.push_back(read);
            continue;
        } else {
            excluded = &stats.excUnpaired;
        }
        // Adds the whole aligned length, bases beyond this window included, since later windows
        // skip the read.
        if (read->pos >= 0 && Locus(read->pos) >= boundary) *excluded += double(alignedLength(*read));
    }

    // Unfiltered depth, capped while counting: bases past the cap are
    // neither depth nor qualities.
    unfiltered_.assign(size_t(n), 0);
    highQuality_.assign(size_t(n), 0);
    for (Read* read : passing_) {
        const uint8_t* quals = read->quals();
        AlignmentBlockIter it;
        read->beginBlocks(it, start, start + Locus(n), kBlockMatch);
        while (read->nextBlock(it)) {
            const int32_t length = storedBases(*read, it);
            const int32_t at = it.refBegin - int32_t(start);
            for (int32_t k = 0; k < length; ++k) {
                if (isNoCall(ref[at + k])) continue;
                const uint8_t q = quals[it.queryBegin + k];
                // Uses neither min_base_qual nor the merging of same-name reads. At a position
                // already at the cap, the reads that come first in the list have supplied the
                // qualities, so the order of reads affects this histogram.
                if (q <= 2 || unfiltered_[size_t(at + k)] >= cap) continue;
                bump(stats.baseQualHist, q);
                ++unfiltered_[size_t(at + k)];
            }
        }
    }

    // Reads sharing a name within the window form a group, counted once per
    // position; the others are singles.
    const size_t count = passing_.size();
    if (count > 0) {
        static ProfileCounter* const overlaps = getProfileCounter("find_overlaps");
        ProfileTimer timer(overlaps);
        // The keys are views of the reads' own name strings, not copies, so the entries are usable
        // only while this window's reads exist.
        firstByName_.clear();
        nextInGroup_.assign(count, -1);
        lastInGroup_.assign(count, -1);
        groupSize_.assign(count, 0);
        for (size_t i = 0; i < count; ++i) {
            const char* name = passing_[i]->name ? passing_[i]->name : "";
            // Groups are chains of indexes into passing_, with size and tail stored at the first
            // member only. Names a, b, a give sizes 2, 1, 0 and link index 0 to 2. The 0 of a
            // later member makes both loops below skip it, so a group is handled once.
            const auto [entry, added] = firstByName_.emplace(std::string_view(name), int32_t(i));
            const int32_t first = entry->second;
            if (!added) nextInGroup_[size_t(lastInGroup_[size_t(first)])] = int32_t(i);
            lastInGroup_[size_t(first)] = int32_t(i);
            ++groupSize_[size_t(first)];
        }
    }

    int64_t territory = 0;
    for (int32_t x = 0; x < n; ++x) territory += !isNoCall(ref[x]);
    stats.territory += territory;

    int32_t* hq = highQuality_.data();
    for (size_t i = 0; i < count; ++i) {
        if (groupSize_[i] == 1) addHighQualityBases(*passing_[i], ref, start, n, hq, stats);
    }
    // Unlike the other depth buffers this one is not reset for each window. New entries start at 0
    // and the loop below returns every count it finds to 0, so each group begins with a clean
    // buffer.
    if (pairDepth_.size() < size_t(n)) pairDepth_.resize(size_t(n), 0);
    int64_t overlap = 0;
    for (size_t i = 0; i < count; ++i) {
        if (groupSize_[i] < 2) continue;
        // The group's extent limits the scan below to positions its reads can have touched, rather
        // than the whole window for each group.
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (int32_t j = int32_t(i); j >= 0; j = nextInGroup_[size_t(j)]) {
            addHighQualityBases(*passing_[size_t(j)], ref, start, n, pairDepth_.data(), stats);
            lo = std::min<int64_t>(lo, passing_[size_t(j)]->pos);
            hi = std::max<int64_t>(hi, passing_[size_t(j)]->end);
        }
        // Only window positions can hold counts.
        const int64_t from = std::max<int64_t>(lo, start) - int64_t(start);
        const int64_t to = std::min<int64_t>(hi, int64_t(start) + n) - int64_t(start);
        for (int64_t x = from; x < to; ++x) {
            const int32_t c = pairDepth_[size_t(x)];
            // Two mates that both have a good base here give c = 2: one unit of depth and one
            // overlapping base. If one mate's base was of low quality, c is 1 and nothing counts
            // as overlap.
            if (c > 0) {
                overlap += c - 1;
                ++hq[x];
                pairDepth_[size_t(x)] = 0;
            }
        }
    }
    stats.excOverlap += double(overlap);

    int64_t capped = 0;
    std::array<int64_t, kThresholds.size()> reached{};
    for (int32_t x = 0; x < n; ++x) {
        if (isNoCall(ref[x])) continue;
        int32_t d = hq[x];
        // At cap 250 a depth of 260 adds 10 to the capped bases and lands in bin 250, so the depth
        // bins and the excluded bases still add up to all bases.
        if (d > cap) {
            capped += d - cap;
            d = cap;
        }
        bump(stats.highQualityDepthHist, size_t(d));
        // The ascending thresholds let the loop stop at the first one missed: depth 12 raises the
        // counters of 1, 5 and 10. The depth is already capped, so thresholds above the cap stay
        // at 0.
        for (size_t t = 0; t < kThresholds.size() && d >= kThresholds[t]; ++t) ++reached[t];
        bump(stats.unfilteredDepthHist, size_t(std::min(unfiltered_[size_t(x)], cap)));
    }
    stats.excCapped += double(capped);
    for (size_t t = 0; t < kThresholds.size(); ++t) stats.atLeast[t] += double(reached[t]);
}

// --- engine ---

WgsMetricsAlgo::Engine::Engine(AlgoContext* context, WgsMetricsAlgo* algo)
    : Algo::Engine(context, algo), param_(algo->param()), counter_(param_) {}

// Clears the counts so that endRegion returns this region's alone; otherwise an engine used for
// several regions would add the earlier ones again.
void WgsMetricsAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    stats_.clear();
}

void WgsMetricsAlgo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    // No reads are kept from one window to the next.
    start = stepEnd;
    if (stepEnd <= stepStart) return;
    int fetched;
    {
        static ProfileCounter* const counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        refBases_.resize(stepEnd - stepStart);
        fetched = context->reference->fetch(context->shard.contig, stepStart, stepEnd, refBases_.data());
    }
    if (fetched < 1) return;
    {
        static ProfileCounter* const counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        reads_.clear();
        // The window ends with the bases actually fetched, not at stepEnd, so each offset into
        // refBases_ refers to a base that was filled in. Duplicates are not among the flags,
        // because count has to tally them as an exclusion.
        context->reads->getReads(stepStart, stepStart + Locus(fetched), kUnmapped | kSecondary | kQcFail,
                                 reads_);
    }
    const Locus boundary = readStartLowerBound(context->shard, stepStart);
    counter_.count(refBases_.data(), stepStart, fetched, boundary, reads_, stats_);
}

std::unique_ptr<Algo::Result> WgsMetricsAlgo::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->stats = stats_;
    return result;
}

// --- algo ---

WgsMetricsAlgo::WgsMetricsAlgo(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]), param_(std::make_unique<Param>()) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kOptions});
    if (printHelp(options, kDriverReadsAndReference, "\\\n         wgs_metrics.txt")) return;
    Param& p = *param_;
    // Built before the options are parsed, because getopt_long may reorder argv.
    const std::string header = ReadMetricsAlgo::headerLine(*context, argc, argv);

    OptionBindings bindings(name);
    bindings.whenUnknown(optiontext::kInvalidOptionUnspaced)
        .integer("min_map_qual", p.min_map_qual, 0, kMaxQuality)
        .integer("min_base_qual", p.min_base_qual, 0, kMaxQuality)
        // Below 1 gets the message users know; above the limit the range.
        .on(kCoverageCapRow,
            [&](const char* value) {
                p.coverage_cap =
                    integerOption(name, "coverage_cap", value, INT32_MIN, kMaxCoverageCap);
            })
        .integer("sample_size", p.sample_size, 0, INT32_MAX);
    metricsflags::trueOrFalse(bindings, "include_unpaired", p.include_unpaired);
    metricsflags::trueOrFalse(bindings, "base_qual_histogram", p.base_qual_histogram);
    options.parse(argc, argv, bindings);
    // After parsing, optind is the index of the first argument that is not an option.
    const char* output = outputArgument(argc, argv, optind);
    if (p.coverage_cap < 1)
        throwUntranslated<std::invalid_argument>(name + ": coverage_cap should be a positive number");
    // Comes before the output is opened, so a run without its inputs does not get as far as
    // creating a report.
    requireReferenceAndReads();

    outputPath_ = output;
    if (!output_.open(outputPath_)) {
        throwUntranslated<std::invalid_argument>(name + ": failed to create output file " + outputPath_ +
                                                 ": " + std::strerror(errno));
    }
    std::fprintf(output_.file(), "%s\n", header.c_str());

    // The depth histograms get their full size here because the report prints a line for each bin:
    // cap 250 gives depths 0 to 250 even if none was reached. Shards can't lengthen them, as count
    // limits depths to the cap. The quality histogram still grows for qualities above 126.
    stats_.baseQualHist.assign(127, 0);
    stats_.unfilteredDepthHist.assign(size_t(p.coverage_cap) + 1, 0);
    stats_.highQualityDepthHist.assign(size_t(p.coverage_cap) + 1, 0);
}

// A run that failed before done leaves no part of the report.
WgsMetricsAlgo::~WgsMetricsAlgo() = default;

std::vector<std::string> WgsMetricsAlgo::outputs() const {
    // The path is empty when the constructor returned after printing help.
    if (outputPath_.empty()) return {};
    return {outputPath_};
}

std::unique_ptr<Algo::Engine> WgsMetricsAlgo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void WgsMetricsAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    // The reference cast throws std::bad_cast for a result of another type instead of merging
    // wrong data.
    stats_.add(dynamic_cast<const Result&>(*result).stats);
}

void WgsMetricsAlgo::done() {
    // No report was opened if the constructor only printed help.
    if (!output_.file()) return;
    const Param& p = *param_;
    Stats& s = stats_;
    s.summarize(p);

    std::string text =
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\t"
        "PCT_EXC_DUPE\tPCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\t"
        "PCT_1X\tPCT_5X\tPCT_10X\tPCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\t"
        "PCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\tHET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    text += std::to_string(s.territory) + "\t";
    // The order of these values, then the thresholds, must follow the column names above; nothing
    // checks it. The 14 thresholds match the 14 columns from PCT_1X to PCT_100X.
    for (double value : {s.meanCoverage, s.sdCoverage, s.medianCoverage, s.madCoverage, s.excMapq,
                         s.excDupe, s.excUnpaired, s.excBaseq, s.excOverlap, s.excCapped, s.excTotal})
        appendMetric(text, value);
    for (double share : s.atLeast) appendMetric(text, share);
    appendMetric(text, s.hetSnpSensitivity);
    appendMetric(text, s.hetSnpQ);
    text += "\n\n";
    text += p.base_qual_histogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                  : "coverage\thigh_quality_coverage_count\t\n";
    // Three numbers of up to 20 digits, two tabs and the terminator need 63 bytes, so the offsets
    // taken from snprintf stay within the buffer.
    char line[96];
    for (size_t i = 0; i < s.highQualityDepthHist.size(); ++i) {
        int length = std::snprintf(line, sizeof line, "%zu\t%llu", i,
                                   static_cast<unsigned long long>(s.highQualityDepthHist[i]));
        if (p.base_qual_histogram) {
            // The row number serves as the depth for the second column and as the base quality for
            // the third. Rows past the last quality bin print 0.
            const uint64_t qualities = i < s.baseQualHist.size() ? s.baseQualHist[i] : 0;
            length += std::snprintf(line + length, sizeof line - size_t(length), "\t%llu",
                                    static_cast<unsigned long long>(qualities));
        }
        text.append(line, size_t(length));
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), output_.file());

    // Closed here rather than in the destructor, which must not throw: a
    // report the disk did not take fails the run.
    if (const int err = output_.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, outputPath_,
                  std::strerror(err));
    }
}

}  // namespace plx
