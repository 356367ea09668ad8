// Hybrid-selection metrics: every read classified against a bait and a target
// interval list (on, near or off bait; usable bases per target position and
// why the others were excluded), summed into one row of capture statistics
// and a target coverage histogram.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/regions/interval.h"

namespace plx {

struct HsMetricSettings {
    int32_t nearBaitDistance = 250;
    int32_t minMappingQuality = 20;
    int32_t minBaseQuality = 20;
    bool clipOverlappingReads = true;
    // Last bin of the coverage histogram.
    int32_t coverageCap = 200;
};

// Facts of the two interval lists, computed once.
struct BaitSetInfo {
    std::string baitSetName;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // Per contig of the targets, one GC fraction per target in target order.
    std::map<std::string, std::vector<double>> gcMap;
};

// The merged targets and baits as the accumulators walk them: per contig of
// the reads (merged contig index) its sorted disjoint targets and baits, and
// an ordinal per target that follows the report's order (contigs by name,
// targets by position), by which every accumulator keys its depths.
struct HsTargetLayout {
    struct ContigIntervals {
        const std::vector<IntervalEntry>* targets = nullptr;
        const std::vector<IntervalEntry>* baits = nullptr;
        uint32_t firstTarget = 0;  // ordinal of targets->front()
    };
    // Contig name -> sorted, disjoint intervals.
    const std::map<std::string, std::vector<IntervalEntry>>* targetMap = nullptr;
    const std::map<std::string, std::vector<IntervalEntry>>* baitMap = nullptr;
    std::vector<ContigIntervals> byContig;  // by merged contig index
    // The targets in ordinal order, with their GC fraction.
    std::vector<const IntervalEntry*> targets;
    std::vector<double> targetGc;

    // Indexes the maps for reads named by contigNames (merged order).
    void build(const std::map<std::string, std::vector<IntervalEntry>>& targetIntervals,
               const std::map<std::string, std::vector<IntervalEntry>>& baitIntervals,
               const std::vector<std::string>& contigNames, const BaitSetInfo& info);
};

// The counting and target part of a capture accumulator.
class TargetMetric : public ReadMetrics {
  public:
    TargetMetric(const HsMetricSettings* settings, const BaitSetInfo* info,
                 const HsTargetLayout* layout);

    void handleRead(BAMRead& read, const std::string& reference, Locus refStart) override;
    void handleReadWithMate(BAMRead& read, const BAMRead* mate, const std::string& reference,
                            Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;

    // Bases of read from its mate's position on, counted by the read whose
    // mate starts at or after it (the first of pair when both start alike
    // counts none).
    static int64_t countOverlappingBases(const Read& read);

    const HsMetricSettings* settings;
    const BaitSetInfo* info;
    const HsTargetLayout* layout;

    int64_t totalReads = 0;
    int64_t pfReads = 0;
    int64_t pfBases = 0;
    int64_t pfUniqueReads = 0;
    int64_t selectedPairs = 0;
    int64_t selectedUniquePairs = 0;
    int64_t pfUqReadsAligned = 0;

    int64_t pfUqBasesAligned = 0;
    int64_t onBaitBases = 0;
    int64_t nearBaitBases = 0;
    int64_t offBaitBases = 0;
    int64_t onTargetBases = 0;
    int64_t pairedOnTargetBases = 0;
    int64_t pfBasesAligned = 0;

    // Excluded-base tallies; fractions of PF_BASES_ALIGNED after finalize.
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;

    // Target ordinal -> depth per target base, made on the target's first
    // counted base.
    std::map<uint32_t, std::vector<uint32_t>> coverage;
    // Counted bases by quality, every quality a byte holds.
    std::vector<int64_t> baseQualityHistogram;
    // Target bases by min(depth, cap); filled by finalize.
    std::vector<int64_t> coverageHistogram;

    double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0;
    double pctSelectedBases = 0, pctOffBait = 0, onBaitVsSelected = 0;
    double meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0;
    double zeroCvgTargetsPct = 0, fold80BasePenalty = 0;
    // 1X, 2X, 10X, 20X, 30X, 40X, 50X, 100X.
    double pctTargetBases[8] = {};
    double atDropout = 0, gcDropout = 0;

  private:
    struct Block {
        int32_t refBegin, refEnd, queryBegin;
    };
    // Appends to out the intervals of v overlapping [a, b) once widened by
    // w, moving cursor past those behind every later read.
    static void searchIntervals(const std::vector<IntervalEntry>& v, int64_t a, int64_t b,
                                int64_t w, int32_t& cursor,
                                std::vector<const IntervalEntry*>& out);
    void countTargetBases(BAMRead& read, const HsTargetLayout::ContigIntervals& contig,
                          int64_t usableEnd, bool pairedMateMapped);

    int32_t targetCursor_ = 0;
    int32_t baitCursor_ = 0;
    int32_t cursorContig_ = -1;
    // Reused per read.
    std::vector<Block> blocks_;
    std::vector<const IntervalEntry*> targetHits_;
    std::vector<const IntervalEntry*> baitHits_;
    std::vector<uint8_t> noQualities_;
};

class HsMetric : public TargetMetric {
  public:
    using TargetMetric::TargetMetric;

    void reset() override;
    void finalize() override;
    int getTypeCount() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getLines(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    // Distinct pairs of a library from n pairs of which c are unique.
    static int64_t estimateHsLibrarySize(int64_t n, int64_t c);
    // Sequencing needed (relative to now) for coverage level n, or -1.
    double computeHsPenalty(int64_t librarySize, int n) const;

    double baitDesignEfficiency = 0;
    double pctUsableBasesOnBait = 0;
    double pctUsableBasesOnTarget = 0;
    int64_t hsLibrarySize = 0;
    // 10X, 20X, 30X, 40X, 50X, 100X.
    double hsPenalty[6] = {};
};

class HsMetricBuilder : public ReadMetricsFactory {
  public:
    HsMetricBuilder(HsMetricSettings settings, std::unique_ptr<IntervalList> targets,
                    std::unique_ptr<IntervalList> baits, std::unique_ptr<BaitSetInfo> info,
                    const std::vector<std::string>& contigNames);
    std::unique_ptr<ReadMetrics> create() const override;

    const HsMetricSettings& settings() const { return settings_; }
    const BaitSetInfo& info() const { return *info_; }

  private:
    HsMetricSettings settings_;
    std::unique_ptr<IntervalList> targets_;
    std::unique_ptr<IntervalList> baits_;
    std::unique_ptr<BaitSetInfo> info_;
    HsTargetLayout layout_;
};

class HsMetricAlgo : public ReadMetricsAlgo {
  public:
    HsMetricAlgo(AlgoContext* context, int argc, char** argv);

    std::vector<AlgoInput> inputs() const override;

    // The baits path without directory and extension.
    static std::string baitSetName(const std::string& path);

  private:
    std::string targetsPath, baitsPath;
};

}  // namespace plx
