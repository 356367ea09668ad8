// Base quality distribution ("QualDistribution"): the number of bases at
// each quality value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/metricsreads.h"
#include "algo/metrics/readmetrics.h"

namespace plx {

// An accumulator gets this builder's address as its settings, so a builder has to outlive the
// accumulators made from it. ReadMetricsAlgo keeps both in parallel lists and drops the
// accumulators first in done.
class QualityDistributionMetricBuilder : public ReadMetricsFactory {
  public:
    QualityDistributionMetricBuilder(bool alignedReadsOnly, bool pfReadsOnly, bool includeNoCalls,
                                     bool originalQualities)
        : alignedReadsOnly(alignedReadsOnly),
          pfReadsOnly(pfReadsOnly),
          includeNoCalls(includeNoCalls),
          originalQualities(originalQualities) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
    bool includeNoCalls;
    // Reserved: the accumulator skips every read.
    bool originalQualities;
};

class QualityDistributionMetric : public ReadMetrics {
  public:
    explicit QualityDistributionMetric(const QualityDistributionMetricBuilder* flags)
        : flags_(flags) {}

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Nothing is derived before output, so the merged counts stay as they are when done calls
    // this.
    void finalize() override {}
    // ReadMetricsAlgo::done throws unless getTitles and getLines each give exactly this many
    // entries, so a second table means changing all three.
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return reads_; }

  private:
    // Only the address is stored: the builder is neither copied nor owned here.
    const QualityDistributionMetricBuilder* flags_;
    // The braces zero every bin. Without them a new accumulator would start from indeterminate
    // counts.
    std::array<int64_t, metricsreads::kQualityBins> histogram_{};
    int64_t reads_ = 0;
};

class QualDistribution : public ReadMetricsAlgo {
  public:
    QualDistribution(AlgoContext* context, int argc, char** argv);
    ~QualDistribution() override;
};

}  // namespace plx
