// Alignment summary metrics ("AlignmentStat"): per read category (unpaired,
// first of pair, second of pair, all paired reads) the counts of reads and
// bases that pass filters, align and align with high quality, error and indel
// rates, pairing, strand balance, chimeras, adapter reads and bad cycles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

// Counts by a small non-negative key, stored densely, with the keys that
// became non-zero since the last clear: clearing and merging cost the keys
// in use, not the span of keys.
class SparseCounts {
  public:
    void add(uint32_t key, int64_t n) {
        if (key >= values_.size()) values_.resize(size_t(key) + 1, 0);
        int64_t& v = values_[key];
        if (v == 0 && n != 0) used_.push_back(key);
        v += n;
    }
    void merge(const SparseCounts& other) {
        for (uint32_t key : other.used_) add(key, other.values_[key]);
    }
    void clear() {
        for (uint32_t key : used_) values_[key] = 0;
        used_.clear();
    }
    // Dense view in key order; keys never added read 0.
    const std::vector<int64_t>& values() const { return values_; }

  private:
    std::vector<int64_t> values_;
    std::vector<uint32_t> used_;
};

// Settings shared by every alignment summary accumulator of a run.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
  public:
    using Kmer = std::array<char, 16>;

    // The 16-mers of every adapter longer than 15 letters that hold at most
    // one 'N', with their reverse complements, distinct.
    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int32_t maxInsertSize);
    std::unique_ptr<ReadMetrics> create() const override;

    std::vector<Kmer> adapterKmers;
    int32_t maxInsertSize;
};

// The counters and report values of one read category.
class AlignmentSummaryMetric : public ReadMetrics {
  public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder* settings)
        : settings_(settings) {}

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return counts_[kTotalReads]; }
    // merge without the type check: the per-read path of the categories.
    void add(const AlignmentSummaryMetric& other);

    // The median of the high-quality mismatch histogram; 0 when empty.
    static double histogramMedian(const std::vector<int64_t>& readsByKey);

  private:
    // A 16-base read start within one difference of an adapter k-mer.
    bool startsWithAdapter(const char* bases, int32_t length) const;
    // mq and sa: the type bytes of the read's MQ and SA fields, or null.
    void countChimera(const BAMRead& read, const uint8_t* mq, const uint8_t* sa);
    void compareWithReference(BAMRead& read, const std::string& reference, Locus refStart);

    const AlignmentSummaryMetricBuilder* settings_;
    // The aux fields of the read being counted: one walk finds every tag.
    std::vector<uint8_t*> auxFields_;

    // Counted per read and added by merge.
    enum Counter {
        kTotalReads,
        kPfReads,
        kPfNoiseReads,
        kPfReadsAligned,
        kPfAlignedBases,
        kPfHqAlignedReads,
        kPfHqAlignedBases,
        kPfHqAlignedQ20Bases,
        kReadsAlignedInPairs,
        kAdapterReads,
        kForwardAlignedReads,
        kChimeraCandidates,
        kChimeras,
        kTotalReadBases,
        kIndelEvents,
        kMismatches,
        kCounters
    };
    std::array<int64_t, kCounters> counts_{};
    // Indexed by 1-based cycle: no-call or mismatching bases there.
    SparseCounts cycleCounts_;
    // Indexed by a high-quality read's mismatch count: reads.
    SparseCounts hqMismatchHistogram_;

    // Derived by finalize.
    struct Derived {
        double pctPfReads = 0;
        double pctPfReadsAligned = 0;
        double pfHqMedianMismatches = 0;
        double pfMismatchRate = 0;
        double pfHqErrorRate = 0;
        double pfIndelRate = 0;
        double meanReadLength = 0;
        double pctReadsAlignedInPairs = 0;
        int64_t badCycles = 0;
        double strandBalance = 0;
        double pctChimeras = 0;
        double pctAdapter = 0;
    } derived_;
};

// One accumulator per read category, UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR
// and PAIR, fed through a scratch accumulator that counts each read once.
template <class Metric, class MetricBuilder>
class MultiCategroyReadMetric : public ReadMetrics {
  public:
    enum Category {
        kUnpairedReads,
        kFirstOfPairReads,
        kSecondOfPairReads,
        kPairReads,
        kCategories
    };

    explicit MultiCategroyReadMetric(const MetricBuilder& builder);

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int getTypeCount() const override { return categories_[0]->getTypeCount(); }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override {
        return categories_[kUnpairedReads]->getReadCount() +
               categories_[kPairReads]->getReadCount();
    }

  private:
    std::vector<std::unique_ptr<Metric>> categories_;
    std::unique_ptr<Metric> scratch_;
};

using MultiCategoryAlignmentSummaryMetric =
    MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
  public:
    MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                               int32_t maxInsertSize)
        : inner(adapters, maxInsertSize) {}
    std::unique_ptr<ReadMetrics> create() const override;

    AlignmentSummaryMetricBuilder inner;
};

class AlignmentStat : public ReadMetricsAlgo {
  public:
    AlignmentStat(AlgoContext* context, int argc, char** argv);
    ~AlignmentStat() override;

    // The six adapters used without --adapter_seq.
    static const std::vector<std::string>& defaultAdapters();
};

}  // namespace plx
