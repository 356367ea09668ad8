// The Rivavozeze: the haplotype-based germline small-variant caller. Each
// walker's engine computes a per-position activity from pileup likelihoods,
// cuts active regions out of the activity profile, assembles each region into
// candidate haplotypes as a job on the task pool, and calls the regions in
// genome order on its own thread: pair-HMM likelihoods of every read against
// every haplotype, genotypes, annotations, phasing, and in gVCF mode the
// reference blocks between the calls. Option errors are invalid-argument
// exceptions "<algo name>: <what>"; broken invariants are assertions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/featureassembler/featureparams.h"
#include "algo/hapcall/activityprofile.h"
#include "algo/hapcall/assemblystages.h"
#include "algo/hapcall/genotyping.h"
#include "algo/hapcall/pileup.h"
#include "algo/hapcall/positionaldeque.h"
#include "algo/hapcall/varmap.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class HapBamWriter;
class Logger;
class PairHMM;

// The assembly histograms collected with output_assemble_metric: haplotypes
// assembled per region, share of read sequences no haplotype contains,
// haplotypes called per region, share of reads no haplotype models well.
struct AssemblyMetrics {
    std::vector<int64_t> orgHcnt = std::vector<int64_t>(129);
    std::vector<int64_t> unmatchedReadRatio = std::vector<int64_t>(101);
    std::vector<int64_t> hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> poorReadRatio = std::vector<int64_t>(101);

    // Bin by bin.
    void add(const AssemblyMetrics& other);
    // The four histograms with their totals, as output_assemble_metric shows.
    void print(FILE* out) const;
};

// The dbgloc list of one algo: intervals (or "*") with one debug level.
class DebugLocations {
  public:
    // "contig[:start-end][,...][#level]", each piece read among contigs as
    // --interval reads it; pieces that do not read are skipped, ambiguous
    // ones after saying which two contigs they name. Level 1 unless given.
    void parse(const char* text, const ContigLengths& contigs);
    // The level when some entry is "*" or overlaps region; else 0.
    int32_t levelFor(const Interval& region) const;

  private:
    struct Entry {
        std::string contig;
        Locus start = 0;
        Locus end = 0;
    };
    std::vector<Entry> entries_;
    int32_t level_ = 0;
};

// What sets one caller built on this machinery apart from another: its own
// logger, dbgloc list and locks, its option table, and the few steps that
// differ. The Rivavozeze and the Brevalt each hand theirs to the shared code.
struct CallerDialect {
    const Logger* logger;
    DebugLocations* debugLocations;
    // Held while a region in the dbgloc list writes its debug text.
    std::mutex* debugMutex;
    // Guards the engines' assembly histograms that pool jobs add to.
    std::mutex* metricsMutex;
    // Fills the caller's option table.
    void (*addOptions)(OptionTable& options);
    // min_base_qual also sets the assembly's minimum base quality.
    bool assemblyQualFollowsMinBaseQual;
    // Phasing in every emit mode with the graph phaser; otherwise in gVCF
    // mode only, pairwise.
    bool graphPhasing;
    // The activity's soft-clip spread reaches up to the profile's
    // maxExtension; otherwise it stops at 50.
    bool wideActivitySpread;
    // Region trimming widens the cut by the haplotypes' deletions.
    bool widenByDeletions;
    // Debug regions report assembled indels longer than 100 bases.
    bool warnLongIndels;
};

// "name=value,..." into out (a later name replaces an earlier one); false
// for a piece without '=', without a value, or whose value is not a number.
bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);

// The largest number of alternate alleles whose genotype count for ploidy
// stays within one million (1412 for diploids).
int32_t deriveMaxAltAlleles(int32_t ploidy);

class Rivavozeze : public VariantCallAlgo {
  public:
    // The option block; engines copy it.
    struct Param {
        int32_t pruneFactor = 2;
        int32_t minBaseQual = 10;
        int32_t minMapQual = 20;
        int32_t maxAltAlleles = 0;  // 0: derived from the ploidy
        int32_t ploidy = 2;
        int32_t phasing = -1;  // -1 automatic, 0 off, > 0 on
        int32_t phmmChunkSize = 12800;
        int32_t pcrIndelModel = 3;  // NONE, HOSTILE, AGGRESSIVE, CONSERVATIVE
        std::string phmmParam;
        // Over (extended flags << 16 | SAM flag) of the reads region calling
        // scores; 65536: bad mate.
        uint32_t readExclusionMask = 65536;
        uint32_t readClipFlags = kClipOverhang;  // trim_soft_clip adds kClipAligned
        int32_t assembleQlen = -1;  // < 0: twice the pool threads; 0: on the walker
        int32_t refconfMargin = 20;
        std::vector<int32_t> kmerSizes{10, 25};
        double kmerMissingRate = 1e-9;
        int32_t assembleMode = 1;
        int32_t resampleDepth = 10000;
        int32_t resampleReadLen = 100;  // also the depth window
        int32_t maxRegionSize = 300;
        bool outputAssembleMetric = false;
        bool cleanNocallBase = false;
        int32_t expectDcovMK = 1000;
        int32_t assemblyMinBaseQual = 10;
        FeatureGraphParams featureGraph;
    };

    // One candidate allele at a position of a region, and the region's
    // candidates by position.
    using VarMapEntry = ::plx::VarMapEntry;
    using VarMap = ::plx::VarMap;
    enum : int32_t {
        kSNPEntry = VarMapEntry::kSNPEntry,
        kIndelEntry = VarMapEntry::kIndelEntry,
        kBreakendBefore = VarMapEntry::kBreakendBefore,
        kBreakendAfter = VarMapEntry::kBreakendAfter
    };

    // One shard's calls, haplotype BAM and histograms.
    class Result : public Algo::Result {
      public:
        std::unique_ptr<Algo::Result> calls;  // the VariantCallAlgo::Result
        std::string hapBamPath;               // empty without bam_output
        AssemblyMetrics metrics;
    };

    class AssemblyTask;
    class Engine;

    Rivavozeze(AlgoContext* context, int argc, char** argv);
    ~Rivavozeze() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;

    // The debug level dbgloc gives region.
    static int32_t debugLevelFor(const Interval& region);
    // Guards the engines' assembly histograms that pool jobs add to.
    static std::mutex metricsMutex;
    // Held while a region in the dbgloc list writes its debug text.
    static std::mutex debugMutex;
    static DebugLocations debugLocations;
    static const CallerDialect dialect;
    // Row segments of the callers' option tables, each ended by a row
    // without a name.
    static const OptionSpec kAssemblyRows[];
    static const OptionSpec kModelRows[];
    static const OptionSpec kGraphRows[];
    static const OptionSpec kTuningRows[];
    static void addOptions(OptionTable& options);

    const CallerDialect& callerDialect() const { return *dialect_; }

    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<BaseLikelihoodTable> baseTable;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics metrics;

  protected:
    // A caller of this machinery with its own dialect and option defaults.
    Rivavozeze(AlgoContext* context, int argc, char** argv, const CallerDialect& dialect,
               const Param& defaults);

  private:
    const CallerDialect* dialect_;
};

// One active region on its way from the engine that cut it to region
// calling. Between submission and the moment the engine takes its job's
// outcome only the job touches it.
class Rivavozeze::AssemblyTask {
  public:
    AssemblyTask(const Param* param, AssemblyMetrics* metrics,
                 const CallerDialect* dialect = &Rivavozeze::dialect)
        : param(param), metrics(metrics), dialect(dialect) {}
    AssemblyTask(const AssemblyTask&) = delete;
    AssemblyTask& operator=(const AssemblyTask&) = delete;
    ~AssemblyTask();

    // Builds the haplotypes for calling and the trimmed regions: local
    // and/or feature assembly, then trimming to the variants. The pool job.
    void assemble();
    // The assembly histograms of one local assembly.
    void addAssemblyMetrics(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result);

    enum : int32_t { kNew = 0, kAssembled = 1, kCalled = 2 };
    int32_t state = kNew;
    std::future<void> job;  // invalid when assembled on the walker
    Interval gap;           // [previous region end, region start)
    Interval active;
    Interval padded;  // active +- 100, within the contig
    Interval trimmed;
    Interval trimmedPadded;
    std::vector<char> refBases;  // of padded
    std::list<Read*> reads;      // the read cache's
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;  // for calling
    std::vector<double> activity;                        // of padded, negated
    VarMap given;
    // The bases the given alleles point at (a deque keeps them in place).
    std::deque<std::string> givenBases;
    int32_t depth = 0;
    int32_t gvcf = 0;
    const Param* param;
    AssemblyMetrics* metrics;
    const CallerDialect* dialect;
};

class Rivavozeze::Engine : public VariantCallAlgo::Engine, public Rivavozeze::Param {
  public:
    Engine(AlgoContext* context, Rivavozeze* algo);
    ~Engine() override;

    void beginRegion() override;
    void processReads(uint32_t start, uint32_t end) override;
    std::unique_ptr<Algo::Result> endRegion() override;
    // Holds records back while phasing needs them.
    void writeRecord(VCFRecord& record) override;

    // Traversal and active regions.
    void trackActivity(Locus from, Locus to);
    void pileupLikelihoods(Locus from, Locus to, const char* reference,
                           const std::list<Read*>& reads);
    void calcActivity(Locus from, Locus to, double* activity, int32_t* spread);
    void processRegions(bool flush);
    void createTask(const Interval& region);

    // Region calling: the task form (in task order), then the working form.
    void calcRegion(AssemblyTask* task);
    void calcRegion(const Interval& active, const Interval& trimmed, const Interval& extended,
                    const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                    std::vector<ReadClip>& taskClips, const std::list<Read*>& reads,
                    VarMap& varMap);

    // Reference confidence.
    void resetRefConfidence(size_t n);
    // Reference bases of interval into the reference buffer and its reads
    // into reads; false when the reference has no base there.
    bool fetchStretch(const Interval& interval, std::list<Read*>& reads);
    // Only the bases of [start, end) into the reference buffer (N for all
    // but A, C, G, T); false when the reference has none there.
    bool fetchStretchBases(const char* contig, Locus start, Locus end);
    void accumulateRefConfidence(Locus from, Locus to, Locus base, Locus windowEnd,
                                 const std::vector<ReadClip>& clips);
    void calcInactive(Locus start, Locus end);

  private:
    // The assembly metrics, haplotype BAM and debug dump of a region's
    // reads after realignment.
    void recordRealignment(const Interval& active, const Haplotype& ref,
                           const std::vector<const Haplotype*>& hapList,
                           const std::vector<ReadClip>& clips, const std::vector<int32_t>& best,
                           const std::vector<double>& matrix, int32_t level);
    // Region calling's reference confidence: of the whole active region from
    // the task's clips; around the trimmed part from the task's reads
    // clipped again and inside it from the scored clips; and the blocks of
    // [from, to) within the active region.
    void confidenceOfWholeRegion(const Interval& active, const std::vector<ReadClip>& taskClips);
    void confidenceAroundTrimmed(const Interval& active, const Interval& trimmed,
                                 const Interval& extended, const std::list<Read*>& reads,
                                 std::vector<ReadClip>& taskClips,
                                 const std::vector<ReadClip>& clips);
    void addConfidence(const Interval& active, Locus from, Locus to);

  protected:
    // Sample's reference-confidence row at offset (ploidy + 1 values, packed
    // within the sample's block), and the depths addRefConfidence reads.
    double* confidenceRow(size_t sample, size_t offset);
    const int32_t* confidenceDepths() const;

    Rivavozeze* rivavozeze;  // the algo
    const CallerDialect* dialect;
    ActivityProfile profile{50, 17.0, 1e-5};
    PositionalDeque<uint32_t> depthDeque;
    PositionalDeque<double> activityDeque;
    const PairHMM* pairHMM;
    const BaseLikelihoodTable* baseTable;
    // The pileup of one step window, shared by the activity and the
    // reference confidence.
    PileupBuffers pile;
    std::vector<char> refBuffer;
    Locus refStart = 0;
    Locus refEnd = 0;
    Locus prevRegionStart = 0;
    Locus prevRegionEnd = 0;
    std::vector<Allele> activityAlleles{nonRefAllele};
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    // Region calling's buffers, reused from position to position.
    SiteAlleles positionAlleles;
    std::vector<char> alleleBytes;
    std::vector<double> alleleLikelihoods;
    std::vector<GenotypeLikelihoods> genotypeLikelihoods;
    std::deque<std::unique_ptr<AssemblyTask>> tasks;  // oldest first
    std::string bamOutput;
    std::string shardBamPath;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics metrics;
    bool bufferRecords = false;
    std::vector<VCFRecord> recordBuffer;
};

}  // namespace plx
