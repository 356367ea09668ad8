// Base distribution by sequencing cycle ("BaseDistributionByCycle"): per
// cycle and read end the share of A, C, G, T and other letters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
  public:
    BaseDistributionByCycleMetricsBuilder(bool alignedReadsOnly, bool pfReadsOnly)
        : alignedReadsOnly(alignedReadsOnly), pfReadsOnly(pfReadsOnly) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
  public:
    // Letter classes in report order.
    enum Base { kA, kC, kG, kT, kN, kBaseCount };

    explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder* flags)
        : flags_(flags) {}

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount_; }

  private:
    // Per cycle, the letters of one read end; the total is their sum.
    using CycleCounts = std::array<int64_t, kBaseCount>;

    void lengthen(size_t cycles);

    const BaseDistributionByCycleMetricsBuilder* flags_;
    // By read end (0: first or unpaired, 1: second of pair), then cycle; both
    // as long as the longest read counted.
    std::array<std::vector<CycleCounts>, 2> baseCounts_;
    std::array<std::vector<int64_t>, 2> cycleTotals_;
    int64_t readCount_ = 0;
};

class BaseDistributionByCycle : public ReadMetricsAlgo {
  public:
    BaseDistributionByCycle(AlgoContext* context, int argc, char** argv);
    ~BaseDistributionByCycle() override;
};

}  // namespace plx
