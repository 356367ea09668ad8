// GC bias metrics: reference windows of 100 bases and the reads starting in
// them, binned by the windows' GC percentage, per accumulation category; a
// detail file (one row per category and bin) and a summary file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

namespace plx {

struct ReadGroupInfo;

extern const std::string kLevelAllReads;   // "ALL_READS"
extern const std::string kLevelSample;     // "SAMPLE"
extern const std::string kLevelLibrary;    // "LIBRARY"
extern const std::string kLevelReadGroup;  // "READ_GROUP"

struct AccumulationCategory {
    std::string level;
    bool uniqueOnly = false;  // duplicates excluded
    std::string value;        // "All Reads", or the sample, library or read group
};

// The categories in report order: all reads, then samples, libraries and
// read groups (platform unit, else ID) of groups, in header order, each
// followed by its duplicate-free twin when alsoIgnoreDuplicates is set.
std::vector<AccumulationCategory> buildCategories(const std::vector<ReadGroupInfo>& groups,
                                                  const std::set<std::string>& levels,
                                                  bool alsoIgnoreDuplicates);
// Whether a read of group (null: none) belongs to the category.
bool categoryMatches(const AccumulationCategory& category, const ReadGroupInfo* group);

struct GCBiasSettings {
    int32_t windowSize = 100;
    bool bisulfite = false;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumulationLevels{kLevelAllReads};
    const std::vector<AccumulationCategory>* categories = nullptr;

    // The category indices of the reads of each read group (by its index
    // in the merged header), and of reads without a group; fixed by
    // indexReadGroups so that reads are matched without string compares.
    std::vector<std::vector<int32_t>> categoriesOfGroup;
    std::vector<int32_t> categoriesWithoutGroup;
    const void* indexedHeader = nullptr;

    void indexReadGroups(const std::vector<ReadGroupInfo>& groups);
};

inline constexpr int kGcBins = 101;

struct GCBiasDetailRow {
    int32_t gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int32_t meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

struct GCBiasCounts {
    std::array<int64_t, kGcBins> windows{};
    std::array<int64_t, kGcBins> readStarts{};
    std::array<int64_t, kGcBins> bases{};
    std::array<int64_t, kGcBins> errors{};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    std::vector<GCBiasDetailRow> rows;
    double atDropout = 0, gcDropout = 0;
    std::array<double, 5> gcNc{};  // bins 0-19, 20-39, 40-59, 60-79, 80-100
};

// The GC bins of the windows starting at offset, offset + 1, ...; -1 for an
// excluded window (more than 4 N, or passing the contig end).
struct GCWindowTable {
    const int32_t* bins = nullptr;
    size_t size = 0;
    Locus offset = 0;

    int32_t binAt(int64_t windowStart) const {
        if (windowStart < int64_t(offset) || windowStart - int64_t(offset) >= int64_t(size)) return -1;
        return bins[windowStart - int64_t(offset)];
    }
};

class GCBiasMetric : public ReadMetrics {
  public:
    explicit GCBiasMetric(const GCBiasSettings* settings);

    // Reads are counted by the engine through countRead.
    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int getTypeCount() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return 0; }
    void getSummaryTitle(std::string& title) const;
    void getSummaryLines(std::vector<std::string>& lines) const;

    // Counts one read into every category it belongs to; reference holds
    // the bases from refStart on.
    void countRead(Read& read, const std::string& reference, Locus refStart,
                   const GCWindowTable& table);
    // WINDOWS[bin] += windows[bin] for every category.
    void addWindows(const std::array<int64_t, kGcBins>& windows);

    const std::vector<GCBiasCounts>& counts() const { return counts_; }
    bool finalized(size_t category) const { return finalized_[category] != 0; }

  private:
    const GCBiasSettings* settings_;
    std::vector<GCBiasCounts> counts_;
    std::vector<int32_t> finalized_;
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
  public:
    explicit GCBiasMetricMetricBuilder(GCBiasSettings settings) : settings_(std::move(settings)) {}
    std::unique_ptr<ReadMetrics> create() const override;
    const GCBiasSettings& settings() const { return settings_; }

  private:
    GCBiasSettings settings_;
};

// Inserted and deleted bases plus mismatching aligned bases of read against
// reference (its first character at refStart).
int countMismatchesWithInsDel(const Read* read, const std::string& reference, Locus refStart,
                              bool bisulfite);

class GCBias : public ReadMetricsAlgo {
  public:
    class Engine : public ReadMetricsAlgo::Engine {
      public:
        Engine(AlgoContext* context, GCBias* algo);

        void beginRegion() override;
        void processReadList(std::list<Read*>& reads, Locus refStart, Locus stepEnd,
                             Locus refEnd) override;

      private:
        struct WindowState {
            int32_t nCount = 0;
            int32_t gcCount = 0;
            char firstBase = 0;
            bool restart = true;
        };

        // Fills the table for [from, to); windows passing the fetched bases
        // are excluded.
        void computeWindows(Locus from, Locus to, Locus refStart);

        int32_t windowSize_;
        std::vector<int32_t> table_;
        Locus tableOffset_ = 0;
        WindowState state_;
        bool firstCall_ = true;
        // Windows of the current step, handed to every category at its end.
        std::array<int64_t, kGcBins> windows_{};
    };

    GCBias(AlgoContext* context, int argc, char** argv);
    ~GCBias() override;

    void done() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;

    std::string summaryPath;
    FILE* summary = nullptr;
    std::vector<AccumulationCategory> categories;
};

}  // namespace plx
