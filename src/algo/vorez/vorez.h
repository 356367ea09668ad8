// VOrez: the pileup somatic SNV caller. A tumor sample is compared with an
// optional matched normal position by position; three stages narrow the
// positions (allele-fraction gate on base counts, initial tumor LOD, full
// pileup scoring). Outputs: one VCF, a call-stats table and five wiggle
// coverage tracks, each written per shard and joined in genome order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/somatic/debugloci.h"
#include "algo/somatic/detectionpower.h"
#include "algo/vorez/vorezmodel.h"
#include "base/tempfile.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

class Read;

// Output slots, in this fixed order.
enum VOrezSlot : int {
    kCallStatsSlot = 0,
    kVcfSlot = 1,
    kStdCovSlot = 2,
    kQ20CovSlot = 3,
    kPowerSlot = 4,
    kTumorDepthSlot = 5,
    kNormalDepthSlot = 6,
    kSlots = 7,
};

// Where the joined wiggle tracks stop: a shard that starts right there needs
// no new block line.
struct WiggleCursor {
    std::string contig;
    int32_t next = 0;
    bool first = true;
    // True when a "fixedStep" line must start the shard's values.
    bool continues(const std::string& shardContig, int32_t position);
};

// Per-position state of one step.
struct VOrezLocus {
    int64_t position = 0;
    int32_t debugLevel = 0;
    char refBase = 'N';
    uint64_t tumorCounts[4] = {};
    const char* dbsnpId = nullptr;
    const VCFRecordView* panel = nullptr;
    uint64_t normalDepth = 0;
    uint64_t tumorDepth = 0;
    uint64_t tumorQ20 = 0;
    uint64_t normalQ20 = 0;
    double alleleFrac[4] = {};
    double initLod[4] = {};
    int32_t alleleStatus[4] = {};
    uint32_t flags = 0;

    enum : uint32_t { kDbsnp = 1, kCosmic = 2, kPanel = 4, kCovered = 8, kTouched = 16 };
    bool germlineRisk() const { return (flags & (kDbsnp | kCosmic)) == kDbsnp; }
};

// Failure reasons in bit order.
inline constexpr int kFailureReasons = 12;
extern const char* const kFailureNames[kFailureReasons];
extern const char* const kFailureDescriptions[kFailureReasons];

struct VOrezAllele {
    int32_t status = 0;
    uint32_t failures = 0;
    double tumorF = 0;
    double initTLod = 0;
    double tLodFstar = 0;
    double tumorLodMargin = 0;
    double contaminantLod = 0;
    uint64_t finalTumorDepth = 0, tAltCount = 0, tRefCount = 0, tAltSum = 0, tRefSum = 0;
    double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
    uint8_t tRefMaxMapq = 0, tAltMaxMapq = 0;
    char altLetter = 'N';
    double forwardFraction = 0, tLodFstarForward = 0, reverseFraction = 0, tLodFstarReverse = 0;
    double powerPositiveArtifact = 0, powerNegativeArtifact = 0;
    uint64_t strandBias[4] = {};
    uint64_t nAltCount = 0, nRefCount = 0, nAltSum = 0, nRefSum = 0;
    double normalF = 0;
    double initNLod = 0;
    double normalLodMargin = 0;
    int32_t normalBestGenotype = 0;
};

struct VOrezCandidate {
    VOrezLocus locus;
    int32_t tumorDeletions = 0, tumorInsertions = 0;
    uint64_t tumorDepth = 0, normalDepth = 0;
    uint64_t tumorQ20 = 0, normalQ20 = 0;
    // Per pileup, tumor 0 and normal 1.
    uint64_t keptWithBase[2] = {}, qualityPassing[2] = {}, qualityPassingMapq0[2] = {},
             noisyFinalBasic[2] = {};
    VOrezAllele alleles[4];
    uint64_t totalReads = 0, mapQ0Reads = 0;
    double normalPower = 0, normalPowerNsp = 0, normalPowerWsp = 0, tumorPower = 0, power = 0;
    uint64_t tumorHqCount = 0, tumorHqBase[4] = {}, tumorHqSum[4] = {};
    uint64_t normalCount = 0, normalBase[4] = {}, normalSum[4] = {};
    bool covered = false;
};

class VOrez : public Algo {
  public:
    struct Settings {
        std::string dbsnp;
        std::string normalSample;
        std::string tumorSample;
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        bool detectPon = false;
        bool outOnlyPass = false;
        float minInitTumorLod = 4.0f;
        float minTumorLod = 6.3f;
        float contaminationFrac = 0.02f;
        float minCellMutationFrac = 0;
        double minNormalLod = double(2.2f);
        float minStrandBiasLod = 2.0f;
        float minStrandBiasPower = 0.9f;
        float minDbsnpNormalLod = 5.5f;
        float minNormalAlleleFrac = 0;
        float minTumorAlleleFrac = 0.005f;
        int32_t minBaseQual = 5;
        int32_t maxIndel = 3;
        float maxReadClipFrac = 0.3f;
        float maxMapq0Frac = 0.5f;
        double minPirMedian = 10;
        double minPirMad = 3;
        uint8_t maxAltMapq = 20;
        int32_t maxNormalAltCnt = 2;
        int32_t maxNormalAltQsum = 20;
        double maxNormalAltFrac = 0.03;
        double powerAlleleFrac = double(0.3f);
        bool outAllLocus = false;
        bool outAllAllele = false;
        bool verboseWiggle = false;
        bool moreInfoInVcf = false;
        bool merge = false;
        bool mergeText = false;
    };

    struct Result : public Algo::Result, public VCFWriter::Result {
        std::string tempPaths[kSlots];
        std::string firstContig;
        int32_t firstPosition = 0;
        std::string lastContig;
        int32_t nextPosition = 0;
        bool noCoverage = true;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, VOrez* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        struct Span {
            int32_t begin, end;  // the read's walk window, clipped to the step
        };
        bool isTumor(const Read& read) const;
        Span windowOf(const Read& read) const;
        void countBase(VOrezLocus& locus, bool tumor, int base, int qual);
        void countSingleReads(const std::list<Read*>& singles);
        void countOverlappingPairs(const std::list<Read*>& pairs);
        void selectAlleleCandidates();
        void addInitLodBase(VOrezLocus& locus, int base, int qual);
        void accumulateInitLodSingle(const std::list<Read*>& singles);
        void accumulateInitLodPairs(const std::list<Read*>& pairs);
        void selectInitLodCandidates();
        void buildPileups(const std::list<Read*>& reads);
        bool isNoisyRead(const Read& read);
        void markIndelNeighbourhood(const Read& read);
        void evaluateCandidates();
        void zorarOverlappingMates(std::vector<vorez::PileupEntry>& pileup, int ref, bool preferNonRef);
        void writeWiggleValues(const VOrezLocus& locus);
        void computePowers(VOrezCandidate& c) const;
        void emitCandidate(const VOrezCandidate& c, const VOrezAllele& allele);
        void writeVcfRecord(const VOrezCandidate& c, const VOrezAllele& allele);
        void buildContext(int64_t position, char out[8]) const;
        int32_t debugLevelAt(int64_t position) const;
        // One mate's base, quality and deletion at each step position it covers.
        void recordMate(const Read& read, int slot, bool withDeletions, bool onlyCandidates);

        VOrez* owner_;
        const Settings& s_;
        std::unique_ptr<VCFCache> dbsnp_;
        std::vector<std::unique_ptr<VCFCache>> cosmic_;
        std::vector<std::unique_ptr<VCFCache>> pon_;
        std::unique_ptr<VCFWriter> writer_;
        std::string tempPaths_[kSlots];
        std::FILE* temp_[kSlots] = {};

        std::string firstContig_, lastContig_;
        int32_t firstPosition_ = 0, nextWiggle_ = 0;
        bool noCoverage_ = true;
        Locus windowEnd_ = 0;  // the shard's end clipped to the contig

        int32_t stepStart_ = 0, stepEnd_ = 0;
        std::vector<const VCFRecordView*> events_[3];
        int64_t refStart_ = 0;
        std::vector<char> ref_;
        std::vector<VOrezLocus> loci_;
        std::vector<int32_t> status_;
        std::vector<int32_t> prefix1_, prefix2_;
        // Mate scratch: per step position, per mate: base (4 none), quality, deletion.
        std::vector<uint8_t> mateBase_[2], mateQual_[2], mateDel_[2];
        std::vector<std::vector<vorez::PileupEntry>> tumorPileups_, normalPileups_;
        std::vector<uint8_t> indelMarks_;
        std::vector<uint32_t> mateOrder_;
        std::vector<int64_t> forwardOffsets_, reverseOffsets_;
        std::vector<double> madScratch_;
        std::string line_;
    };

    VOrez(AlgoContext* context, int argc, char** argv);
    ~VOrez() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& stats) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    const Settings& settings() const { return s_; }

  private:
    friend class Engine;
    void parseOptions(int argc, char** argv);
    void checkSamples();
    // The dbSNP, COSMIC and panel VCFs against the reference's contigs.
    void checkSideInputs() const;
    void mergePartialFiles(const std::vector<std::string>& partials);
    // The call-stats partial files, checked (this algo's, none twice, sorted,
    // no overlap) and in genome order.
    std::vector<std::string> orderCallStatsPartials(const std::vector<std::string>& partials);
    void writeCallStatsHeader(std::FILE* out);
    void buildVcfHeader();

    Settings s_;
    double contamination_ = 0;  // f_c
    int32_t tumorIndex_ = -1, normalIndex_ = -1;
    std::string outputPaths_[kSlots];
    std::vector<std::string> mergePartials_;
    // The text outputs, under hidden names until done.
    PartOutput outputs_[kSlots];
    WiggleCursor cursor_;
    std::unique_ptr<vorez::QualityTables> tables_;
    TumorPowerTable tumorPower_;
    StrandPowerTable strandPower_;
    NormalPowerTable normalPower_, dbsnpNormalPower_;
    std::unique_ptr<vorez::VarAlleleDiploidModelWithCache> hetModel_, contaminationModel_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    VCFHeader header_;
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
    DebugLoci debug_;
};

// The VCF's tumor and normal sum of panel alternate counts: every value of
// the INFO key AC, summed; 0 without it.
int32_t observedInNormalsCount(const VCFRecordView* panel);

// Which mate of an overlapping pair speaks for a position: 0 neither, 1 the
// first, 2 the second. Bases are 0..3, 4 for none; equal bases take the
// better quality, different ones neither or, preferring non-reference bases,
// the one that differs from ref; a lone base loses to a deletion in the other
// mate unless it is non-reference and preferred.
int overlapMateChoice(int b1, int q1, bool del1, int b2, int q2, bool del2, int ref,
                      bool preferNonRef);

// The seven-letter call-stats context of position: three reference bases
// either side and 'x' for the position; '-' before the contig, 'N' outside
// the window.
void referenceContext(int64_t position, int64_t windowStart, const std::vector<char>& window,
                      char out[8]);

// A read's trace line: name, flag, contig, position, mapping quality, CIGAR,
// mate, insert size, bases and qualities.
void dumpRead(std::FILE* out, const Read& read, const char* contig);

// One call-stats line; nothing for a null stream.
void writeCallStatsLine(std::FILE* out, const char* contig, const char* context,
                        const VOrez::Settings& s, double contaminationFrac,
                        const VOrezCandidate& c, const VOrezAllele& allele);

}  // namespace plx
