// Depth of coverage: at every reference position of the traversal the bases
// of each read group are counted; read groups are added up into partitions
// (by sample, library, ...) for the per-locus table, and depth histograms per
// partition, per interval and per gene give the report files written at the
// end of the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/optiontable.h"
#include "base/tempfile.h"
#include "readdata/regions/interval.h"

namespace plx {

class Read;
class RefSeq;
struct AlignmentBlockIter;

// Partition attributes, in bit order.
enum : int32_t {
    kPartitionSample = 1,
    kPartitionReadGroup = 2,
    kPartitionLibrary = 4,
    kPartitionPlatform = 8,
    kPartitionCenter = 16,
};
constexpr int kPartitionKinds = 5;

// Bounds of the depth histograms, shared read-only by all of them. Bin i
// (i < n - 1) holds depths in [bounds[i], bounds[i+1]); the last bin holds
// depths >= high.
struct DepthBins {
    int32_t low = 1;
    int32_t high = 500;
    int32_t binCount = 499;
    bool logScale = true;
    std::vector<int32_t> bounds;  // ascending
    std::vector<int16_t> lookup;  // depth d in [0, high] -> its bin

    // Fills bounds and lookup from low, high, binCount and logScale; throws
    // std::invalid_argument "<algo>: ..." for values that give no ascending
    // bounds or no lookup.
    void build(const std::string& algo);
    int32_t bin(int64_t depth) const {
        if (depth < 0) return 0;
        if (depth < high) return lookup[depth];
        return static_cast<int32_t>(bounds.size()) - 1;
    }
};

struct DepthHistogram {
    std::vector<int64_t> counts;  // one per bin; empty until first use
    int64_t loci = 0;
    const DepthBins* bins = nullptr;

    // Points at bins with zeroed counts when still empty, then counts one
    // depth.
    void add(const DepthBins& depthBins, int64_t depth) {
        if (counts.empty()) {
            bins = &depthBins;
            counts.assign(depthBins.bounds.size(), 0);
        }
        ++counts[depthBins.bin(depth)];
        ++loci;
    }
    // Adds other's counts and loci (a copy when this one is empty).
    void merge(const DepthHistogram& other);
};

struct PartitionCoverage : DepthHistogram {
    int64_t totalDepth = 0;
};

// One read group's indexes into the attribute value lists, in bit order;
// -1 where its header record lacks the attribute.
struct ReadGroupKey {
    int32_t index[kPartitionKinds] = {-1, -1, -1, -1, -1};
};

struct PartitionKey {
    const ReadGroupKey* key = nullptr;
    int32_t type = 0;  // partition mask

    // Compares the attributes selected by this key's mask, in bit order.
    bool operator<(const PartitionKey& other) const {
        for (int k = 0; k < kPartitionKinds; ++k) {
            if (!(type & (1 << k))) continue;
            if (key->index[k] != other.key->index[k]) return key->index[k] < other.key->index[k];
        }
        return false;
    }
};

using PartitionMap = std::map<int32_t, std::map<PartitionKey, PartitionCoverage>>;
using RankMap = std::map<int32_t, std::vector<DepthHistogram>>;

struct CoverageAccumulator {
    int64_t loci = 0;
    int64_t totalDepth = 0;
    PartitionMap partitions;
    // Element j of a type: per position, the (j+1)-th largest partition depth.
    RankMap ranks;

    void merge(const CoverageAccumulator& other);
    void clear() { *this = CoverageAccumulator(); }
};

struct GeneCoverage : CoverageAccumulator {
    const char* gene = nullptr;
};

// Counters of one position for one read group or partition: depth, then the
// bases in "ACGTND" order.
struct LocusCounts {
    int32_t count[7] = {0, 0, 0, 0, 0, 0, 0};
};

// Slot of a base letter in LocusCounts minus one: A C G T N D (either case),
// anything else N.
int baseCode(uint8_t base);

// The statistics of one histogram as the reports print them.
namespace coverage_stats {
// Upper bound of the bin holding quantile q: "1" for a histogram that never
// received a depth, ">high" past the last bound.
std::string granularQuantile(const DepthHistogram& histogram, const DepthBins& bins, double q);
// Percentage of loci at or above threshold (from the lower bound of its bin).
double percentAbove(const DepthHistogram& histogram, const DepthBins& bins, int32_t threshold);
// Lower bound of the bin holding the median.
int32_t intervalMedian(const DepthHistogram& histogram, const DepthBins& bins);
}  // namespace coverage_stats

class CoverageMetrics : public Algo {
  public:
    class Result : public Algo::Result {
      public:
        std::string shardFile;  // empty when no per-locus lines were written
        CoverageAccumulator stats;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, CoverageMetrics* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // Counting of one step [stepStart, stepEnd) into counts_.
        void countSingleReads(std::list<Read*>& reads, Locus stepStart, Locus stepEnd);
        void countOverlappingPairs(std::list<Read*>& pairs, Locus stepStart, Locus stepEnd);
        void countReadBases(const Read& read, const AlignmentBlockIter& block, Locus stepStart,
                            Locus from, Locus to, std::vector<LocusCounts>& counts);
        void countAgreeingMateBases(const Read& a, const Read& b, const AlignmentBlockIter& blockA,
                                    const AlignmentBlockIter& blockB, Locus stepStart, Locus from,
                                    Locus to, std::vector<LocusCounts>& countsA,
                                    std::vector<LocusCounts>& countsB);

        // Per read group (merged index), one entry per position of the step.
        std::vector<std::vector<LocusCounts>> counts_;

      private:
        struct TypeCounts;

        // The counted positions of the step: per-locus lines and histograms.
        void tallyStep(Locus stepStart, Locus stepEnd);
        // "\t" and the type's average depth at a position of this depth.
        char* putAverage(char* out, TypeCounts& type, int64_t depth);
        // The step counts of the read's read group; null without one.
        std::vector<LocusCounts>* countsOf(const Read& read);
        bool mapQualityPasses(const Read& read) const;
        // Starts the read's block walk over the step, narrowed to the
        // fragment for short inserts; false when nothing is left.
        bool beginWindow(const Read& read, AlignmentBlockIter& it, Locus stepStart,
                         Locus stepEnd) const;

        CoverageMetrics* metrics_;
        std::vector<char> reference_;
        const char* stepReference_ = nullptr;
        std::string shardFile_;
        FILE* shard_ = nullptr;
        CoverageAccumulator stats_;
        std::list<Read*> singles_, pairs_;
        std::string line_;
        std::vector<TypeCounts> types_;  // partition types in order
    };

    CoverageMetrics(AlgoContext* context, int argc, char** argv);
    ~CoverageMetrics() override;

    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    // "sample", "readgroup", ... of the bits of mask joined by "_".
    static std::string partitionTypeName(int32_t mask);
    // The sample value (or "null") first, then "_<label>_<value>" for each
    // further selected attribute.
    std::string partitionValueName(const PartitionKey& key) const;
    // outputPath + "." + partitionTypeName(type) + "_" + suffix.
    std::string reportPath(int32_t type, const char* suffix) const;
    // Adds the mask of a partition option value to types: 0, -1 for an
    // unknown word, -2 for readgroup with another attribute.
    static int parsePartitionOption(const char* value, std::set<int32_t>& types);

    // A complete traversal interval: its interval_summary rows, interval
    // statistics and gene credit.
    void finishInterval(const Interval& interval, const CoverageAccumulator& accumulator);
    void writeSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();

    // Settings.
    int32_t minMapQual = -1;
    int32_t maxMapQual = 2147483647;
    int32_t minBaseQual = -1;
    int32_t maxBaseQual = 127;
    int32_t countType = 0;
    bool omitBaseOutput = false;
    bool printBaseCounts = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool omitSampleStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    bool overlappingTranscriptCountMultiple = false;
    std::vector<int32_t> thresholds;
    std::set<int32_t> partitionTypes;
    DepthBins bins;

    // Attribute value -> index, and index -> value, in bit order.
    std::map<std::string, int32_t> names[kPartitionKinds];
    std::vector<std::string> values[kPartitionKinds];
    // By read group merged index.
    std::vector<ReadGroupKey> readGroupKeys;
    // Per partition type, its distinct partitions in key order (the first
    // read group's key of each); the per-locus columns follow it.
    std::map<int32_t, std::vector<PartitionKey>> partitions;

    // Run and current-interval totals, merger thread only.
    CoverageAccumulator runStats;
    CoverageAccumulator intervalStats;
    bool hasInterval = false;
    std::string intervalContig;  // owned copy of the current interval
    Interval currentInterval;

    std::string outputPath;
    PartOutput outputReport;
    FILE* output = nullptr;  // outputReport's stream
    std::map<int32_t, PartOutput> intervalReports;
    std::map<int32_t, std::vector<DepthHistogram>> intervalHistograms;
    std::unique_ptr<RefSeq> genes;
    std::string geneListPath;
    std::vector<GeneCoverage> geneStats;  // [0] is "UNKNOWN"

  private:
    // The attribute tables, read-group keys, partitions and slots from the
    // merged header.
    void buildReadGroupTables();

    OptionTable options_;
    // Per partition type, by read group merged index: the read group's
    // partition, as an index into partitions[type].
    std::map<int32_t, std::vector<int32_t>> partitionSlots_;
};

}  // namespace plx
