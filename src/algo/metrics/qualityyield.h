// Quality yield ("QualityYield"): reads, bases, Q20 and Q30 bases and the
// Q20-equivalent yield, over all counted reads and over those passing the
// vendor quality checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
  public:
    QualityYieldMetricsBuilder(bool includeSecondary, bool includeSupplementary)
        : includeSecondary(includeSecondary), includeSupplementary(includeSupplementary) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool includeSecondary;
    bool includeSupplementary;
};

class QualityYieldMetrics : public ReadMetrics {
  public:
    explicit QualityYieldMetrics(const QualityYieldMetricsBuilder* flags) : flags_(flags) {}

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Read length and the two yields from the sums: once, on the run total.
    void finalize() override;
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    int64_t totalReads = 0;
    int64_t pfReads = 0;
    int64_t readLength = 0;
    int64_t totalBases = 0;
    int64_t pfBases = 0;
    int64_t q20Bases = 0;
    int64_t pfQ20Bases = 0;
    int64_t q30Bases = 0;
    int64_t pfQ30Bases = 0;
    // Sums of the qualities; finalize divides them by 20 into the yields.
    int64_t qualitySum = 0;
    int64_t pfQualitySum = 0;

  private:
    const QualityYieldMetricsBuilder* flags_;
};

class QualityYield : public ReadMetricsAlgo {
  public:
    QualityYield(AlgoContext* context, int argc, char** argv);
    ~QualityYield() override;
};

}  // namespace plx
