// Mean base quality by sequencing cycle ("MeanQualityByCycle"): per cycle
// the mean quality of the reads' bases, second-of-pair cycles numbered after
// those of the other reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
  public:
    MeanQualityByCycleMetricBuilder(bool alignedReadsOnly, bool pfReadsOnly, bool originalQualities)
        : alignedReadsOnly(alignedReadsOnly),
          pfReadsOnly(pfReadsOnly),
          originalQualities(originalQualities) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
    // Reserved: the accumulator counts reads and adds no qualities.
    bool originalQualities;
};

class MeanQualityByCycleMetric : public ReadMetrics {
  public:
    explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder* flags)
        : flags_(flags) {}

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return reads_; }

  private:
    void lengthen(size_t length);

    const MeanQualityByCycleMetricBuilder* flags_;
    // By cycle index; all four as long as the longest read counted.
    std::vector<double> sums_;
    std::vector<double> secondSums_;
    std::vector<int64_t> counts_;
    std::vector<int64_t> secondCounts_;
    int64_t reads_ = 0;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
  public:
    MeanQualityByCycle(AlgoContext* context, int argc, char** argv);
    ~MeanQualityByCycle() override;
};

}  // namespace plx
