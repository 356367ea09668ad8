// Insert-size histograms per pair orientation, their statistics and the
// InsertSizeMetricAlgo report.
#include "algo/metrics/insertsize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "algo/metrics/metricsreads.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// Counts read pairs by absolute template length, one histogram per orientation, and turns them
// into two report sections. handleRead fills the histograms and merge adds those of another
// accumulator; finalize then totals them, picks the orientations with enough pairs and runs
// computeStats, which also cuts the long tail off each picked histogram. getTitles and getLines
// read what finalize left and choose orientations by the same reported test, so columns and rows
// line up. All merging therefore has to be done before finalize.
TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeBuilder("InsertSizeMetricAlgo", "Metrics");

// Indexed by Orientation, like kCountColumns, so the order has to follow the enum.
constexpr const char* kOrientationNames[3] = {"FR", "TANDEM", "RF"};
constexpr const char* kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count",
                                          "\tAll_Reads.rf_count"};
// Must ascend and be as long as widths: computeStats stops once the last fraction is reached,
// which is right only if the smaller ones were reached before it.
constexpr double kWidthFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

// The values at the lower and upper middle ranks of a histogram of n > 0
// entries (the same value twice for odd n).
template <typename Map>
std::pair<typename Map::key_type, typename Map::key_type> middleValues(const Map& hist, int64_t n) {
    // Ranks count from 1: n = 4 gives ranks 2 and 3, n = 5 gives rank 3 twice. The counts in hist
    // must add up to n, or a rank may not be reached and its value stays zero.
    const int64_t upperRank = n / 2 + 1;
    const int64_t lowerRank = n % 2 ? upperRank : n / 2;
    typename Map::key_type low{}, high{};
    int64_t running = 0;
    bool lowSet = false;
    for (const auto& [value, count] : hist) {
        running += count;
        if (!lowSet && running >= lowerRank) {
            low = value;
            lowSet = true;
        }
        if (running >= upperRank) {
            high = value;
            break;
        }
    }
    return {low, high};
}

// Needs a non-empty hist whose counts add up to pairs. Minimum, maximum, median, deviation and
// widths describe all pairs, while mean and standard deviation are taken after the tail is erased
// from hist, so the order of the steps matters.
void computeStats(InsertSizeMetric::Histogram& hist, int64_t pairs, double deviations,
                  InsertSizeStats& s) {
    s.pairs = pairs;
    s.minimum = hist.begin()->first;
    s.maximum = hist.rbegin()->first;

    const auto [low, high] = middleValues(hist, pairs);
    s.median = (double(low) + double(high)) * 0.5;

    // Distances from the median become keys of a second histogram, so the same rank walk finds
    // their middle. For {100: 1, 200: 2, 300: 1} the median is 200, the distances are {0: 2, 100:
    // 2}, and the middle ones, 0 and 100, average to 50.
    std::map<double, int64_t> deviationHist;
    for (const auto& [value, count] : hist) deviationHist[std::fabs(value - s.median)] += count;
    const auto [lowDev, highDev] = middleValues(deviationHist, pairs);
    // Each middle deviation is truncated before averaging: 0.5 and 0.5 give 0.
    s.medianAbsoluteDeviation = (std::trunc(lowDev) + std::trunc(highDev)) * 0.5;

    // Widths grow symmetrically around the truncated median. Only distances
    // at which a value exists change the running share, so the walk jumps
    // from one such distance to the next.
    const int64_t c = int64_t(s.median);
    // Zero marks a width not yet set; a real one is 2k + 1 and so at least 1.
    s.widths.fill(0);
    // up starts at the first value not below c and down at the value just before it, so the two
    // walk apart and count no value twice.
    auto up = hist.lower_bound(int32_t(c));
    auto down = std::make_reverse_iterator(up);
    int64_t covered = 0;
    int64_t k = 0;
    if (up != hist.end() && up->first == c) covered += (up++)->second;
    for (;;) {
        const double share = double(covered) / double(pairs);
        // One jump can satisfy several fractions. For {100: 1, 200: 2, 300: 1} the share at k = 0
        // is 0.5, so 10 to 50 percent get width 1; at k = 100 it is 1, and the rest get 201.
        for (size_t w = 0; w < s.widths.size(); ++w)
            if (s.widths[w] == 0 && share >= kWidthFractions[w]) s.widths[w] = 2 * k + 1;
        if (s.widths.back() != 0) break;
        // INT64_MAX stands for a side that has run out, so the minimum picks the other one.
        const int64_t downK = down != hist.rend() ? c - down->first : INT64_MAX;
        const int64_t upK = up != hist.end() ? up->first - c : INT64_MAX;
        k = std::min(downK, upK);
        if (k == INT64_MAX) break;
        // Both tests are needed: values at c - k and c + k enter the window together.
        if (downK == k) covered += (down++)->second;
        if (upK == k) covered += (up++)->second;
    }

    // Median 200 and deviation 50 with a factor of 10 give a limit of 700: size 700 stays, 701
    // goes. Capping at INT32_MAX keeps the cast in range. The smallest size is not above the
    // truncated median, so with a factor of zero or more hist keeps an entry and the mean has a
    // divisor.
    const double limit = std::trunc(s.median + deviations * s.medianAbsoluteDeviation);
    for (auto it = hist.upper_bound(int32_t(std::min(limit, double(INT32_MAX)))); it != hist.end();)
        it = hist.erase(it);

    double n = 0, sum = 0;
    for (const auto& [value, count] : hist) {
        n += double(count);
        sum += double(value) * double(count);
    }
    s.mean = sum / n;
    double squares = 0;
    for (const auto& [value, count] : hist)
        squares += double(count) * (value - s.mean) * (value - s.mean);
    // One pair has no spread: a plain NaN, whatever sign the hardware's 0/0
    // would carry.
    s.standardDeviation =
        n > 1 ? std::sqrt(squares / (n - 1)) : std::numeric_limits<double>::quiet_NaN();
}

// The fields must keep the order of the first title in getTitles.
std::string formatInsertSizeRow(int orientation, const InsertSizeStats& s) {
    char row[4096];
    std::snprintf(
        row, sizeof row,
        "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
        s.median, s.medianAbsoluteDeviation, s.minimum, s.maximum, s.mean, s.standardDeviation,
        long(s.pairs), kOrientationNames[orientation], long(s.widths[0]), long(s.widths[1]),
        long(s.widths[2]), long(s.widths[3]), long(s.widths[4]), long(s.widths[5]),
        long(s.widths[6]), long(s.widths[7]), long(s.widths[8]), long(s.widths[9]));
    return row;
}

}  // namespace

void InsertSizeMetric::handleRead(BAMRead& read, const std::string& reference, Locus refStart) {
    (void)reference;
    (void)refStart;
    // Each pair once, through the read that is not the first mate.
    using namespace metricsreads;
    // kQcFail is not in the mask, so pairs that failed quality checks count too.
    constexpr uint16_t kExcluded =
        kUnmapped | kMateUnmapped | kFirstOfPair | kSecondary | kDuplicate | kSupplementary;
    const uint16_t flag = read.record.flag;
    if (!(flag & kPaired) || (flag & kExcluded)) return;
    // Zero also leaves out pairs on two contigs; INT32_MIN has no magnitude
    // in the histogram's key range and is no valid template length.
    const int32_t isize = read.insertSize;
    if (isize == 0 || isize == std::numeric_limits<int32_t>::min()) return;
    const int32_t size = isize < 0 ? -isize : isize;

    const bool reverse = flag & kReverse;
    int orientation;
    if (reverse == bool(flag & kMateReverse)) {
        orientation = kTandem;
    } else if (!reverse) {
        orientation = isize > 0 ? kFR : kRF;
    } else {
        // A reverse read makes an FR pair when its forward mate starts before this read ends. With
        // end 300, a mate at 150 gives FR and one at 300 gives RF.
        orientation = read.matePos < read.end ? kFR : kRF;
    }
    ++histograms[size_t(orientation)][size];
}

// Adds the histograms alone, since finalize derives the totals and statistics from them. An
// accumulator of another type makes the cast throw.
void InsertSizeMetric::merge(const ReadMetrics& other) {
    const auto& from = dynamic_cast<const InsertSizeMetric&>(other);
    for (size_t o = 0; o < histograms.size(); ++o)
        for (const auto& [size, count] : from.histograms[o]) histograms[o][size] += count;
}

void InsertSizeMetric::reset() {
    for (auto& hist : histograms) hist.clear();
    pairCounts.fill(0);
    totalPairs = 0;
    stats.fill(InsertSizeStats{});
}

// The threshold is truncated and the comparison strict: of 110 pairs an orientation needs 6, of 10
// pairs a single one is enough, and an empty histogram does not pass at zero.
bool InsertSizeMetric::reported(int o) const {
    const auto threshold = int64_t(double(totalPairs) * minimumFraction);
    return pairCounts[size_t(o)] > threshold;
}

void InsertSizeMetric::finalize() {
    totalPairs = 0;
    for (size_t o = 0; o < histograms.size(); ++o) {
        pairCounts[o] = 0;
        for (const auto& entry : histograms[o]) pairCounts[o] += entry.second;
        totalPairs += pairCounts[o];
    }
    // A second loop, because reported compares against the total over all orientations. pairCounts
    // keeps the counts from before trimming, so reported gives the same answer afterwards.
    for (int o = kFR; o <= kRF; ++o) {
        if (reported(o))
            computeStats(histograms[size_t(o)], pairCounts[size_t(o)], deviations,
                         stats[size_t(o)]);
    }
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\t"
        "MEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\t"
        "WIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\t"
        "WIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\t"
        "WIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT");
    std::string histogramTitle = "insert_size";
    for (int o = kFR; o <= kRF; ++o)
        if (reported(o)) histogramTitle += kCountColumns[o];
    titles.push_back(std::move(histogramTitle));
}

void InsertSizeMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    std::vector<std::string> statsRows;
    std::vector<int> shown;
    for (int o = kFR; o <= kRF; ++o) {
        if (!reported(o)) continue;
        statsRows.push_back(formatInsertSizeRow(o, stats[size_t(o)]));
        shown.push_back(o);
    }

    // The sizes of all shown histograms in increasing order, walked together.
    std::vector<std::string> histogramRows;
    // One cursor per shown histogram, in the column order getTitles uses.
    std::vector<Histogram::const_iterator> at;
    for (int o : shown) at.push_back(histograms[size_t(o)].begin());
    char row[4096];
    for (;;) {
        // Keys are int32_t, so INT64_MAX can only mean that all cursors are at their end.
        int64_t size = INT64_MAX;
        for (size_t i = 0; i < shown.size(); ++i)
            if (at[i] != histograms[size_t(shown[i])].end())
                size = std::min<int64_t>(size, at[i]->first);
        if (size == INT64_MAX) break;
        int n = std::snprintf(row, sizeof row, "%d", int(size));
        for (size_t i = 0; i < shown.size(); ++i) {
            int64_t count = 0;
            // A histogram without this size prints 0 and its cursor waits. FR {100: 3} with RF
            // {100: 1, 150: 2} gives the rows 100, 3, 1 and 150, 0, 2.
            if (at[i] != histograms[size_t(shown[i])].end() && at[i]->first == size)
                count = (at[i]++)->second;
            n += std::snprintf(row + n, sizeof row - size_t(n), "\t%ld", long(count));
        }
        histogramRows.emplace_back(row, size_t(n));
    }
    lines.push_back(std::move(statsRows));
    lines.push_back(std::move(histogramRows));
}

std::unique_ptr<ReadMetrics> InsertSizeMetricBuilder::create() const {
    return std::make_unique<InsertSizeMetric>();
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    // No options: every argument after the name is positional.
    if (!openPlainReport(argc, argv,
                         "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] "
                         "\\\n\t\t  --algo %s is_metrics\n\n"))
        return;
    addFactory(std::make_unique<InsertSizeMetricBuilder>());
}

}  // namespace plx
