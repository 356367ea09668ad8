// Whole-genome coverage metrics: the high-quality depth of every known
// reference base after a fixed chain of exclusions (mapping quality,
// duplicates, unpaired reads, base quality, mate overlap, the coverage cap),
// its histogram, and a theoretical heterozygous-SNP sensitivity sampled from
// the base qualities and the unfiltered depths.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "base/contig.h"
#include "base/tempfile.h"

namespace plx {

class Read;

class WgsMetricsAlgo : public Algo {
  public:
    struct Param {
        int32_t min_map_qual = 20;
        int32_t min_base_qual = 20;
        int32_t coverage_cap = 250;
        bool include_unpaired = false;
        bool base_qual_histogram = false;
        int32_t sample_size = 10000;
    };

    // The depth thresholds of the PCT_<T>X columns, ascending.
    static constexpr std::array<int32_t, 14> kThresholds = {1,  5,  10, 15, 20, 25, 30,
                                                            40, 50, 60, 70, 80, 90, 100};

    // The counts of a shard or of the run, and the values summarize derives
    // from them. Counters are doubles holding whole numbers; summarize turns
    // the exclusion and threshold counters into fractions.
    struct Stats {
        int64_t territory = 0;
        double meanCoverage = 0, sdCoverage = 0, medianCoverage = 0, madCoverage = 0;
        double excMapq = 0, excDupe = 0, excUnpaired = 0, excBaseq = 0, excOverlap = 0,
               excCapped = 0;
        double excTotal = 0;
        std::array<double, kThresholds.size()> atLeast{};
        double hetSnpSensitivity = 0, hetSnpQ = 0;
        // Indexed by base quality and by depth; grown on demand.
        std::vector<uint64_t> baseQualHist;
        std::vector<uint64_t> unfilteredDepthHist;
        std::vector<uint64_t> highQualityDepthHist;

        // Every scalar 0, histograms empty.
        void clear();
        // Adds other's counts (not its derived values), bin by bin.
        void add(const Stats& other);
        // Derives the report values in place; once, after the last add.
        void summarize(const Param& param);
    };

    // Counts step windows into a Stats; its buffers are reused window after
    // window.
    class WindowCounter {
      public:
        explicit WindowCounter(const Param& param) : param_(param) {}

        // Counts the window [start, start + n) whose reference bases are
        // ref. reads: the mapped, primary or supplementary, QC-passing reads
        // overlapping the window, in start order. A read excluded as a whole
        // adds its aligned length only when it starts at or after boundary,
        // so that it is counted in one window only.
        void count(const char* ref, Locus start, int32_t n, Locus boundary,
                   const std::list<Read*>& reads, Stats& stats);

      private:
        // Adds, for every high-quality base of read in the window, one to
        // depth at its offset; low-quality ones go to excBaseq.
        void addHighQualityBases(Read& read, const char* ref, Locus start, int32_t n,
                                 int32_t* depth, Stats& stats) const;

        const Param& param_;
        std::vector<Read*> passing_;
        std::vector<int32_t> unfiltered_;    // capped unfiltered depth per window offset
        std::vector<int32_t> highQuality_;   // per window offset
        std::vector<int32_t> pairDepth_;     // one mate group's, zero between groups
        std::unordered_map<std::string_view, int32_t> firstByName_;
        std::vector<int32_t> nextInGroup_;   // passing index -> next of its name, -1
        std::vector<int32_t> lastInGroup_;
        std::vector<int32_t> groupSize_;
    };

    class Result : public Algo::Result {
      public:
        Stats stats;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, WgsMetricsAlgo* algo);

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        const Stats& stats() const { return stats_; }

      private:
        const Param& param_;
        Stats stats_;
        std::vector<char> refBases_;
        std::list<Read*> reads_;
        WindowCounter counter_;
    };

    WgsMetricsAlgo(AlgoContext* context, int argc, char** argv);
    // Closes the report if done did not (a failed run), silently.
    ~WgsMetricsAlgo() override;

    // Writes the metrics and the histogram and closes the report; a failed
    // write or close throws the "Failed to close file" error.
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;

    const Param& param() const { return *param_; }
    const Stats& stats() const { return stats_; }

  private:
    std::string outputPath_;
    PartOutput output_;
    Stats stats_;
    std::unique_ptr<Param> param_;
};

// The median of a histogram given as (key, count) bins in ascending key
// order: the mean of the keys at the middle ranks, summed as integers
// (truncateKeys truncates them toward zero first). One observation gives its
// key; no observation gives 0.
double histogramMedian(const std::vector<std::pair<double, uint64_t>>& bins,
                       bool truncateKeys = false);

// An index of weights (each in [0, 1], the largest 1) drawn by rejection with
// the 48-bit generator state, which it advances; 0 after 600 rejections.
size_t drawWeightedIndex(const std::vector<double>& weights, uint64_t& state);

// The expected share of heterozygous SNPs detected at the depths of
// depth (a distribution over depth 0, 1, ..., at most 1001 entries used)
// when the summed base qualities of the reads of the other allele, sampled
// sampleSize times from quality (a distribution over quality 0, 1, ...),
// reach (threshold + n log10 2) x 10 at depth n. Seeded: the same inputs give
// the same result.
double theoreticalHetSensitivity(const std::vector<double>& depth,
                                 const std::vector<double>& quality, int sampleSize,
                                 double threshold);

}  // namespace plx
