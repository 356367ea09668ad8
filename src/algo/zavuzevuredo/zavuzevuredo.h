// ZAvuzevuredo: the haplotype-based somatic SNV and indel caller. A tumor
// sample is compared with an optional matched normal: loci where the tumor
// shows alternate evidence the normal does not are active, the active
// regions are re-assembled and every read is scored against the haplotypes.
// This file holds the option block, the algo (set-up, header, output merge)
// and the per-walker engine that frames each shard.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/hapcall/activityprofile.h"
#include "algo/hapcall/positionaldeque.h"
#include "algo/hapcall/regiontasks.h"
#include "algo/hapcall/varmap.h"
#include "algo/somatic/debugloci.h"
#include "algo/somatic/detectionpower.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/tempfile.h"

namespace plx {

class PairHMM;
class thread_coop;

// The option values, copied into every engine.
struct ZAvuzevuredoParam {
    // Filter flag bits.
    enum : uint8_t {
        kNoMapqCap = 1,
        kIgnoreNormalLodLoc = 2,
        kFilterStrContraction = 4,
        kFilterClusteredReadPosition = 8,
        kFilterStrandBias = 16,
    };

    int32_t min_map_qual = 20;  // all three copies of the option
    int32_t fg_min_base_qual = 15;
    int32_t fg_min_depth = 0;
    int32_t fg_min_indel_support = 2;
    double fg_min_indel_ratio = 0.01;
    int32_t fg_min_snp_support = 2;
    double fg_min_snp_ratio = 0.01;
    int32_t fg_min_scaffold_support = 0;
    int32_t fg_max_haplotype = 128;
    bool fg_extend_softclip = true;
    int32_t fg_extend_softclip_thresh = 0;
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    double min_pir_median = 10.0;
    double min_pir_mad = 3.0;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double strand_power_error_rate = double(0.001f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    int32_t strand_power_table_size = 1024;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0.0;
    double normal_contamination_frac = 0.0;
    int32_t contamination_downsample_mode = 1;
    double min_noramlLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    double max_fisher_pv_active = 0.0;
    uint8_t filter_flags = kFilterStrContraction;
    int32_t prune_factor = 2;
    int32_t min_base_qual = 5;
    int32_t min_base_qual2 = 10;
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;
    std::vector<int32_t> kmer_sizes;
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0.0;
    bool clip_by_minbq = false;
    bool per_sample_rank_sums = false;
    bool phasing = true;
    bool ann_entropy = false;

    // The tumor/normal defaults, which the options then override.
    void setDefaults();
    bool flag(uint8_t bit) const { return (filter_flags & bit) != 0; }
};

// "[+]k[,k...][,]": '+' appends to sizes, anything else replaces them; each
// k is read in base 0. False for a piece that is not one positive number or
// a list left empty: assembly starts from the smallest size.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);

// log10 priors of allele counts 0..N into p (N + 1 entries): h / k for
// k >= 1 without input, else the N inputs. Throws std::runtime_error when
// the input has not N values or the priors sum above 1.
void fillLog10Priors(std::vector<double>& p, const std::vector<double>& input, double h);

// The process-wide tables of the tumor/normal likelihoods.
struct TumorNormalTables {
    // 0..3 for A, C, G, T (upper case), 4 for every other byte.
    uint8_t baseCode[256];
    // Per base quality 0..256: log10(1-e), log10((1-e)/2 + e/6), log10(e/3),
    // 1-e, (1-e)/3, e/3, log10(2(1-e)/3).
    double quality[257][7];
    double log10NoMismap;   // log10(1 - 10^-4.5)
    double log10HalfMismap; // log10 of the mean of (1 - 10^-4.5) and 10^-4.5
    double log10Mismap;     // -4.5
};
const TumorNormalTables& tumorNormalTables();

// Read flag bits of a region's clips; from 4 up they are rebuilt per site.
enum : int {
    CLIP_PASS_BASE_FILTER = 1,      // scored by the pair-HMM
    CLIP_INFORMATIVE = 2,           // some haplotype explains it
    CLIP_COVERS_SITE = 4,           // overlaps the current site
    CLIP_KEPT = 8,                  // kept by contamination downsampling
    CLIP_ALLELE_PASS_OVERLAP = 0x40,  // used for calling at the site
    CLIP_ANNOTATE = 0x80,           // used for annotation at the site
};

// How a region's reads spread over its haplotypes.
struct AreaInfo {
    int32_t total = 0;          // scored reads of the selected samples
    int32_t uninformative = 0;  // of these, without CLIP_INFORMATIVE
    int32_t topTwo = 0;         // on the two best-supported haplotypes
    int32_t haplotypes = 0;
    int32_t phased = 0;
    double entropy = 0;         // natural logarithm
};

// Haplotype indexes by score, best first; equal scores keep index order, so
// that the area statistics do not depend on the sort.
std::vector<int32_t> haplotypeOrder(const std::vector<const Haplotype*>& haplotypes);

// The area statistics of the clips of the selected samples (tumor: reads of
// tumorIndex; normal: all others) over nHaps haplotypes, order holding the
// haplotype indexes best first. False, info untouched, when no read counts.
// A read whose likelihoods are all minus infinity has no best haplotype and
// counts as uninformative.
bool calcAreaInfo(size_t nHaps, const std::vector<int32_t>& order,
                  const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                  const std::vector<int>& readFlags, int32_t tumorIndex, bool tumor, bool normal,
                  AreaInfo& info);

// Which of two overlapping mates counts at locus: every clip with
// CLIP_KEPT gets CLIP_ALLELE_PASS_OVERLAP, then of a pair that both cover
// the locus one loses it (tumor mates that disagree both do). likelihoods
// has `columns` values per clip; links holds each clip's mate index or -1
// and ends with both mates of a pair pointing at each other.
void removeOverlappingMates(Locus locus, const std::vector<ReadClip>& clips,
                            const std::vector<double>& likelihoods, int columns,
                            int32_t tumorIndex, std::vector<int>& links, std::vector<int>& flags);

// The per-allele evidence of one site over the clips with
// CLIP_ALLELE_PASS_OVERLAP (L: `columns` log10 likelihoods per clip, REF
// first): tumor reads supporting each allele (mapping quality not 0) and
// normal ones, the tumor allele fractions, and the log10 likelihoods of the
// tumor under REF (0) and each ALT at its fraction, and of the normal under
// REF and a het of each ALT. TLOD of k is tumor[k] - tumor[0], NLOD
// normal[0] - normal[k].
struct SiteLikelihoods {
    std::vector<int> tumorCounts, normalCounts;
    std::vector<double> fraction, tumor, normal;
};
void somaticSiteLikelihoods(const std::vector<ReadClip>& clips, const std::vector<int>& flags,
                            const std::vector<int>& links, const std::vector<double>& L,
                            int columns, int32_t tumorIndex, SiteLikelihoods& out);

// min(total - largest, total - 2 x second largest) of counts (two or more).
int contaminationScore(std::vector<int> counts, int total);

// Removes a fraction of one sample's eligible reads (flags with the bits of
// mask) at a site, from the alleles whose removal leaves the counts least
// like a mixture; the reads that stay get CLIP_KEPT. alleles lists (text,
// allele index) pairs; likelihoods has alleles.size() values per clip. The
// reads removed depend only on the counts, the fraction and the clip order.
void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& flags, int mask,
                             bool tumor, int32_t tumorIndex, double fraction, int32_t mode,
                             const std::vector<double>& likelihoods,
                             const std::vector<std::pair<std::string, int>>& alleles);

// The tandem repeat of an indel: unit and the REF and ALT unit counts
// (both non-zero when it is a repeat). ref and alt begin with their anchor
// base; following holds the reference after the anchor.
struct TandemRepeat {
    int32_t unitLength = 0;
    std::string unit;
    int32_t refUnits = 0, altUnits = 0;
};
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* following,
                          int32_t followingLength);

// Marks the clips that the pair-HMM scores: a clip that keeps at most 29
// read bases, and a tumor clip (a read not of normalIndex) below minMapQual
// or with a flag word in exclusionMask, gets NaN in its row's first cell;
// every other clip gets CLIP_PASS_BASE_FILTER in its status. Returns the
// number kept.
size_t markReadsForLikelihood(const std::vector<ReadClip>& clips, int32_t normalIndex,
                              int32_t minMapQual, uint32_t exclusionMask, size_t nHaps,
                              std::vector<int>& clipStatus, std::vector<double>& likelihoods);

// The debug listing of a region's scoring: with bit 16 of flags the reads
// that take part, with bit 8 the matrix size and its split into jobs.
struct PairHmmTrace {
    FILE* out = nullptr;
    const Interval* region = nullptr;
    int32_t flags = 0;
    int32_t normalIndex = -1;
};

// The likelihoods of every clip against every haplotype (clips x haps,
// read-major) after markReadsForLikelihood, in jobs of about chunkCells
// cells on the pool when the matrix is larger. Returns the number of jobs.
// Without screenTumor tumor reads are kept whatever their mapping quality
// and mate.
size_t tumorNormalLikelihoods(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                              const std::vector<Allele>& haplotypes, int32_t normalIndex,
                              int32_t minMapQual, int64_t chunkCells, thread_coop* pool,
                              int debugIndex, std::vector<int>& clipStatus,
                              std::vector<double>& likelihoods, const PairHmmTrace* trace = nullptr,
                              bool screenTumor = true);

// One clip of a debug listing: "R<index>\t<N|T>\t<name>\t<start+1>\t<mapq>\t
// <flag word>\t" and the kept bases, then with quals a tab and the kept
// qualities + 33.
void dumpReadClip(FILE* out, int index, const Read& read, Locus refStart, int32_t qbeg,
                  int32_t qend, const uint8_t* quals, int32_t normalIndex);

// Whether a dbSNP record (dbsnp may be null) and a record of some COSMIC
// file start at pos; such a site is at germline risk only without COSMIC.
struct KnownSiteHits {
    bool dbsnp = false, cosmic = false;
    bool germlineRisk() const { return dbsnp && !cosmic; }
};
KnownSiteHits knownSiteHits(VCFCache* dbsnp, const std::vector<std::unique_ptr<VCFCache>>& cosmic,
                            Locus pos);

// The ID and INFO flag DB of the first dbSNP record at pos whose REF is
// record's REF and one of whose ALTs is its first ALT; symbolic texts
// ("<NON_REF>") match the symbolic alleles they name.
void annotateKnownSite(VCFCache& dbsnp, Locus pos, VCFRecord& record);

class ZAvuzevuredo : public VariantCallAlgo {
  public:
    using Param = ZAvuzevuredoParam;

    class Result : public Algo::Result {
      public:
        std::string areaPath;
        std::unique_ptr<Algo::Result> calls;
    };

    class Engine : public VariantCallAlgo::Engine {
      public:
        Engine(AlgoContext* context, ZAvuzevuredo* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // The ranges of the active-locus scan for one step [start, end): 100
        // bases behind, with the shard's head and tail.
        struct ScanRanges {
            uint32_t begin[3], end[3];
            int count = 0;
        };
        static ScanRanges scanRanges(uint32_t start, uint32_t end, uint32_t shardStart,
                                     uint32_t shardEnd, uint32_t windowStart, uint32_t windowEnd);

        // Per-locus evidence of one scan step.
        struct LocusStats {
            int32_t tumorRef = 0, tumorAlt = 0;
            double tumorFraction = 0;
            double tumorLog10Ref = 0, tumorLog10Alt = 0, tumorLod = 0;
            double normalLog10Ref = 0, normalLog10Het = 0, normalLod = 0;
            int32_t normalRef = 0, normalAlt = 0;
            uint32_t flags = 0;  // bit 0: normal reads seen; bits 1..16: debug flags
        };
        // Status bits of a locus; 0 is active.
        enum : int32_t {
            kNotACGT = 1,
            kLowFraction = 2,
            kLowTumorLod = 4,
            kNoTumorBase = 8,
            kNormalEvidence = 0x10,
        };

        // The active-locus tests over [first, end) of the shard's contig.
        void findActiveLoci(uint32_t first, uint32_t end);
        // The step's records and status words, valid until the next step.
        const std::vector<LocusStats>& locusStats() const { return stats_; }
        const std::vector<int32_t>& locusStatus() const { return status_; }

        // The regions the profile can release, each piece queued for its
        // assembly and scoring on the pool and called in order.
        void processRegions();
        void processRegion(const Interval& piece);
        // Calls the queued regions whose jobs are done, then waits for the
        // oldest until at most 8 per pool thread are left (none with
        // flush): while a slow region holds up the calls, the queue keeps
        // the pool busy.
        void finishRegions(bool flush);
        // Scans on past the window end while a run of regions this shard
        // owns goes on, so that the run is called whole here.
        void scanPastWindow();
        // Where the reads must reach for regions cut from the profile up to
        // dataEnd: their padding, within the contig.
        Locus readsEnd(Locus dataEnd) const;

      protected:
        struct RegionData;
        // What the region calculation hands the call.
        struct CallInput {
            const VarMap* varMap;
            const std::vector<Allele>* hapAlleles;
            const std::vector<ReadClip>* clips;  // realigned
            std::vector<int>* links;             // mate clip indexes
            std::vector<int>* flags;
            const std::vector<double>* matrix;  // clips x haplotypes
            size_t nHaps;
            int32_t debug;
        };
        void assembleRegion(RegionData& region);
        // The reads' likelihoods against the haplotypes and their
        // realignment (scores.debug set): what a region's job may do past
        // its assembly.
        void scoreRegion(RegionData& region);
        // Assembles the region unless its job did, then calls it.
        void finishRegion(RegionData& region);
        // Scores the region unless its job did, then makes its records.
        void calcRegion(RegionData& region);
        // The records of one trimmed region; a caller variant replaces it.
        virtual void callRegion(RegionData& region, const CallInput& in, const AreaInfo& tumorArea,
                                const AreaInfo& normalArea, int32_t& phased);
        // The bases the reads of the site at p with these entries are judged
        // over: its REF's, or with given alleles those of their left-aligned
        // records (givenSiteSpan).
        RefStretch siteSpan(std::span<const VarMapEntry> entries, Locus p, const SiteAlleles& site,
                            const RegionData& region) const;
        // The allele likelihoods at a site (siteRef: the reference at its
        // position): for each informative read over it a row of the site's
        // columns, REF then each ALT, the best of the haplotypes carrying it;
        // NaN rows for the rest. Reads over `over` (siteSpan) get
        // CLIP_COVERS_SITE. display: the REF bases with column 0, then the
        // ALT bases with their columns, sorted by bases.
        static void siteAlleleLikelihoods(const CallInput& in, const SiteAlleles& site,
                                          RefStretch over, const char* siteRef,
                                          std::vector<double>& L,
                                          std::vector<std::pair<std::string, int>>& display);
        // Whether tumor reads of low mapping quality or with a distant mate
        // are left out of the pair-HMM scoring.
        virtual bool screenTumorReads() const { return true; }
        // AD, QSS and the orientation counts of one sample at site p for
        // allele k of the site's `columns` (L: a row per clip); the sample's
        // ALT quality sum and supporting-read count come back.
        void annotateSampleFields(VCFRecord& record, const std::vector<ReadClip>& clips,
                                  const std::vector<int>& flags, const std::vector<double>& L,
                                  int columns, int k, Locus p, bool tumor, int& altQualSum,
                                  int& altCount) const;
        // The algo's annotators on record, the call of allele k of the
        // site's alternates: they see the annotation reads (CLIP_ANNOTATE)
        // and the called alternate only, through copies that leave the
        // site's likelihoods and alternates as they were for its other
        // alleles.
        void runAnnotators(VCFRecord& record, Locus p, const std::vector<Allele>& alternates, int k,
                           const std::vector<ReadClip>& clips, const std::vector<int>& flags,
                           const std::vector<double>& L);
        bool isGermlineRiskSite(Locus pos, int32_t debugFlags) const;
        void annotateDbsnp(Locus pos, VCFRecord& record) const;
        bool inPanelOfNormals(Locus pos) const;
        const char* sampleKey(bool tumor) const;
        void resetLocusStats(size_t count);
        // traced: some locus of the step has debug flags (locusFlags_).
        void countTumorBases(uint32_t first, uint32_t end, bool traced);
        // The step's records from the tumor counts and debug flags.
        void fillLocusStats(size_t count);
        void selectFractionCandidates(uint32_t first, uint32_t end);
        // traced: loci print the bases they take, so the reads are walked
        // again; else the bases countTumorBases recorded are summed.
        void calcTumorLod(uint32_t first, uint32_t end, bool traced);
        void selectTumorCandidates(uint32_t first, uint32_t end);
        void countNormalBases(uint32_t first, uint32_t end);
        void checkNormalActivity(uint32_t first, uint32_t end);
        bool isTumor(const Read& read) const;
        // The prefix counts differ over the read's clamped window: it
        // covers a locus that is still a candidate.
        bool coversCandidate(const Read& read, uint32_t first, uint32_t end, Locus& from,
                             Locus& to) const;

        ZAvuzevuredo* algo_;
        Param param_;
        std::vector<char> ref_;
        std::list<Read*> reads_;
        std::vector<LocusStats> stats_;
        // The base counts take a small record of their own, so that the walk
        // over every tumor base stays in cache; stats_ is filled from them.
        struct TumorCounts {
            int32_t ref = 0, alt = 0;
        };
        std::vector<TumorCounts> tumorCounts_;
        // Per locus: its debug level << 1, empty when the step has none.
        std::vector<uint32_t> locusFlags_;
        std::vector<int32_t> status_;
        std::vector<uint32_t> fractionList_, activeList_;
        std::vector<int32_t> prefix_;
        std::vector<double> activity_;
        // Per candidate locus: the log10 terms of an alt and a ref base.
        std::vector<std::pair<double, double>> fractionTerms_;
        // The step's counted tumor bases, a run per read in read order: over
        // the read's window [from, to) a bit per locus for a counted base,
        // then as many words with a bit for an alt one. The buffer only grows.
        std::vector<uint64_t> tumorBits_;
        struct TumorEventRun {
            uint32_t word;      // in tumorBits_
            uint32_t from, to;  // locus offsets of the read's window
        };
        std::vector<TumorEventRun> tumorRuns_;
        std::vector<uint8_t> baseCodes_;  // one read's, before packing
        // A bit per locus of the step: still a candidate.
        std::vector<uint64_t> candidateBits_;
        // depth_: tumor bases everywhere and normal bases at candidates.
        std::vector<int32_t> spread_, depth_;
        std::vector<uint8_t> inside_;
        int32_t debugFlags_ = 0;
        std::unique_ptr<VCFCache> snpDb_;
        std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
        uint32_t windowStart_ = 0, windowEnd_ = 0;
        std::string areaPath_;
        std::FILE* area_ = nullptr;
        ActivityProfile profile_{50, 17.0, 1e-5};
        PositionalDeque<uint32_t> depthDeque_;
        std::vector<uint32_t> depthValues_;
        // The last region cut, and where the read window may move to.
        Locus prevRegionStart_ = 0, prevRegionEnd_ = 0;
        Locus pendingStart_ = 0;
        // The profile holds no region below this that has not been cut.
        Locus quietFrom_ = 0;
        std::vector<const VCFRecordView*> givenRecords_;
        // What runAnnotators hands the annotators, reused from record to record.
        std::vector<Allele> annotationAlts_;
        std::vector<double> annotationLikelihoods_;
        // The pieces cut and not yet called, oldest first. Last, so that it
        // is destroyed first: the jobs it waits for use the members above.
        RegionTasks<RegionData> regionTasks_;
    };

    // What an embedding caller hands the second constructor.
    struct Inputs {
        std::string normalSample;
        std::string tumorSample;
        std::string dbsnp;
        std::string areaInfo;
        std::string output;
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        // Sites to call: with it only they make regions and records.
        std::string givenAlleles;
        std::string commandLine;   // header text; empty: none
    };

    // Option name -> value as given (null without one); a name may repeat
    // (cosmic, pon), its values in command-line order.
    using OptionMap = std::multimap<std::string, const char*>;

    ZAvuzevuredo(AlgoContext* context, int argc, char** argv);
    // For an embedding caller: its parameters as given (no options, no
    // defaults applied), never in merge mode.
    ZAvuzevuredo(AlgoContext* context, const char* name, const Param& param, const Inputs& inputs);
    ~ZAvuzevuredo() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    // The caller's FILTER, INFO and FORMAT lines and sample columns.
    virtual void addHeaderLines();

    // Applies options in key order and then the positional arguments
    // argv[0..argc) (the output, or with merge the output and the partial
    // files). Strict: a name that is no option of this algo fails; else it
    // is skipped.
    void applyOptions(const OptionMap& options, int argc, char** argv, bool strict);

    const Param& param() const { return param_; }
    const VCFHeader& vcfHeader() const { return header; }
    int32_t tumorIndex() const { return tumorIndex_; }
    int32_t normalIndex() const { return normalIndex_; }
    const std::vector<std::string>& cosmicPaths() const { return cosmicPaths_; }
    const std::vector<std::string>& ponPaths() const { return ponPaths_; }
    const DebugLoci& debugLoci() const { return debug_; }
    int32_t snpMargin() const { return snpMargin_; }
    bool extendTrim() const { return extendTrim_; }
    const std::map<int, std::vector<double>>& snpPriorTable() const { return snpPriors; }

  protected:
    friend class Engine;
    void setup();

    Param param_;
    int32_t indelMargin_ = 150, snpMargin_ = 20, maxExtension_ = 25;
    // The two region-trimming switches: keep the cut off indels, widen it
    // by the largest deletion.
    bool extendTrim_ = false;
    bool widenTrim_ = false;
    std::unique_ptr<PairHMM> pairHMM_;
    StrandPowerTable strandPower_;
    std::string tumorSample_, normalSample_;
    int32_t tumorIndex_ = -1, normalIndex_ = -1;
    bool useRealSampleName_ = true;
    std::string snpDbPath_;
    std::vector<std::string> cosmicPaths_, ponPaths_;
    std::unique_ptr<VCFCache> snpDb_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    std::string areaInfoPath_;
    PartOutput areaInfo_;
    DebugLoci debug_;
};

// Whether the normal's evidence at a locus (normal reads seen there) argues
// against a somatic call: a low normal LOD, or enough normal alternate reads
// (and, with a Fisher threshold strictly inside (0, 1), a Fisher p-value of
// the tumor and normal counts at or above it).
bool normalArguesAgainst(const ZAvuzevuredo::Engine::LocusStats& stats, const ZAvuzevuredoParam& p);

}  // namespace plx
