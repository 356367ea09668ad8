// TNcnv: allele-specific copy number of a tumour against its matched normal.
// Engines pile up the bases of both samples at every targeted position and
// keep the positions where the normal is heterozygous; done() writes them as
// het pileup files, segments the tumour's allele fractions, joins those
// segments with the CNV algo's copy-number segments, fits copy ratio and
// minor-allele fraction per segment by MCMC, merges alike neighbours and
// writes prefix.seg, prefix.af.param and prefix.cr.param. Option errors throw
// std::invalid_argument, run failures std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/tncnv/allelicfraction.h"
#include "algo/tncnv/hetsite.h"
#include "readdata/regions/interval.h"

namespace plx {

class Segments;
class TargetWeightMatrix;

class TNcnv : public Algo {
  public:
    struct Settings {
        std::string tumorSample;
        std::string normalSample;
        int32_t minMapQual = 30;
        int32_t minBaseQual = 20;
        HetThresholds het;  // min_raw_reads, pThresh
        bool noMergeNeutral = false;
        int32_t maxSnpIter = 25;
        int32_t minSnpWidth = 3;
        int32_t copyRatioSamples = 100;
        int32_t copyRatioBurnIn = 50;
        int32_t alleleFractionSamples = 200;
        int32_t alleleFractionBurnIn = 100;
        double copyRatioThreshold = 2.0;
        double alleleFractionThreshold = 2.0;
        int32_t segmentMergingIter = 2;
        int32_t resampleAfterIterations = 1;
        int32_t debug = 0;
    };

    class Result : public Algo::Result {
      public:
        std::vector<HetSite> tumorSites;
        std::vector<HetSite> normalSites;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, TNcnv* algo);
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        // Marks the window's targeted positions; false when there is none.
        bool markTargets(const std::vector<IntervalEntry>& targets, uint32_t from, uint32_t to);

        TNcnv* owner_;
        std::vector<char> reference_;
        uint32_t cursor_ = 0;
        std::string cachedContig_;
        // Five counts (A, C, G, T, N) per window position; only targeted
        // positions are used.
        std::vector<int32_t> tumorCounts_;
        std::vector<int32_t> normalCounts_;
        std::vector<uint8_t> targeted_;
        std::unique_ptr<Result> result_;
    };

    TNcnv(AlgoContext* context, int argc, char** argv);
    ~TNcnv() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    void printParameters(std::FILE* f) const;
    const Settings& settings() const { return s_; }

  private:
    friend class Engine;
    void parseOptions(int argc, char** argv);
    // Segments the tumour's allele fractions until the breakpoints repeat.
    void segmentIteratively();
    void segmentSnps();
    // Writes a debug dump through write into a new file of the run's
    // temporary directory; nothing without one.
    void dump(const char* base, const std::function<void(std::FILE*)>& write) const;

    Settings s_;
    std::string outputPrefix_;
    std::string tumorHetPath_;
    std::string cnvPath_;
    std::string tanNormalPath_;
    std::map<std::string, std::vector<IntervalEntry>> targetsByContig_;
    std::vector<const IntervalEntry*> tanNormalTargets_;
    bool noReads_ = false;
    std::vector<HetSite> normalSites_;
    std::vector<HetSite> tumorSites_;
    std::unique_ptr<TargetWeightMatrix> tanNormal_;
    std::vector<double> tumorColumn_;
    std::unique_ptr<Segments> copyNumber_;
    std::unique_ptr<Segments> snpSegments_;
    std::vector<double> snpSignal_;
    AllelicFraction model_;
};

}  // namespace plx
