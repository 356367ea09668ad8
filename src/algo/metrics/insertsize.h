// Insert-size metrics: pairs counted by |template length| into FR, TANDEM and
// RF histograms; each orientation above 5% of all pairs reported with its
// median, deviation, widths and trimmed mean, followed by the histograms.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

struct InsertSizeStats {
    int64_t pairs = 0;
    int32_t maximum = 0;
    int32_t minimum = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    // Widths around the median holding 10, 20, ..., 90 and 99 percent.
    std::array<int64_t, 10> widths{};
};

class InsertSizeMetric : public ReadMetrics {
  public:
    enum Orientation { kFR = 0, kTandem = 1, kRF = 2 };
    using Histogram = std::map<int32_t, int64_t>;

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Trims the reported histograms: run once.
    void finalize() override;
    int getTypeCount() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalPairs; }

    // Whether finalize gave orientation o a row: more than the minimum
    // fraction of all pairs.
    bool reported(int o) const;

    std::array<Histogram, 3> histograms;
    std::array<int64_t, 3> pairCounts{};
    int64_t totalPairs = 0;
    std::array<InsertSizeStats, 3> stats{};
    double deviations = 10.0;
    double minimumFraction = 0.05;
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
  public:
    std::unique_ptr<ReadMetrics> create() const override;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
  public:
    InsertSizeMetricAlgo(AlgoContext* context, int argc, char** argv);
};

}  // namespace plx
