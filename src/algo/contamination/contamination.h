// ContaminationAssessment: the share of a sample's reads that come from
// another individual. At population sites where the sample's genotype VCF
// says it is homozygous for the population's minor allele, every read base
// showing the other allele is evidence of a foreign individual, weighted by
// how common that allele is. Engines turn each site into a log-likelihood
// curve over a grid of contamination fractions; done() sums the curves per
// category and writes the estimate with its 95% interval. Option errors
// throw std::invalid_argument, run failures std::runtime_error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/tempfile.h"

namespace plx {

class Read;
class VCFCache;
struct VCFRecordView;

// The alleles and frequency of one population in a population VCF's INFO,
// as in "CEU={A=0.2,G=0.8}": the minor allele is the rarer one.
struct PopulationFrequency {
    char major = 0;
    char minor = 0;
    double minorFrequency = 0;  // at most 0.5
};
// False when the INFO text holds no usable entry for population.
bool parsePopulationFrequency(const char* info, const char* population, PopulationFrequency* out);
// Whether the sample column index (0 when negative) of the TAB-separated
// sample columns has GT exactly "1/1" under the FORMAT keys.
bool isHomAltGenotype(const char* format, const char* samples, int32_t index);

// The sorted event positions of [start, end) and, for every position of
// [start, end], how many events lie before it: two lookups tell whether a
// range holds an event.
class SparseEvents {
  public:
    // Throws std::out_of_range for an event outside [start, end].
    void build(uint32_t start, uint32_t end, const std::vector<int32_t>& events);
    // Throws std::out_of_range for p outside [start, end].
    uint64_t getEventCntBefore(int64_t p) const;

    std::vector<uint64_t> counts;
    std::vector<int32_t> positions;
    uint32_t start = 0;
    uint32_t end = 0;
};

// One read base at a site.
struct ContaminationObservation {
    const Read* read = nullptr;
    uint8_t slot = 4;  // 0-3 for A, C, G, T; 4 anything else
    uint8_t quality = 0;
    bool usable = false;     // base and mapping quality high enough
    int32_t category = -1;   // the read's category; -1 none
};

// One site of one category: the log-likelihood (natural) of its counted
// bases for every contamination bin.
struct ContaminationSite {
    const char* contig = nullptr;  // the shard's contig name, not copied
    int32_t position = 0;          // 0-based
    std::vector<double> logLikelihood;
    int64_t minorCount = 0;  // bases of the sample's own allele
    int64_t majorCount = 0;  // bases of the other population allele
    int64_t otherCount = 0;
    double populationFit = 0;  // only traced
    double p = 0;              // P(the major allele's share > 1/2)
};

using ContaminationSites = std::vector<std::unique_ptr<ContaminationSite>>;

// The number of contamination bins for a step of precision percent; bin k
// stands for the fraction 1 - k/bins.
int32_t contaminationBins(double precision);

// The error probability 10^(-q/10) of base quality q, and the slot of a
// base letter (upper case ACGT 0-3, anything else 4).
double baseErrorProbability(uint8_t quality);
uint8_t baseSlot(char base);

// The log-likelihood terms of one site, computed once per (allele kind,
// base quality) and reused for every base of that kind and quality: a site
// sees few distinct qualities but thousands of bases.
class SiteLikelihoodTerms {
  public:
    // A new site of minor-allele frequency J over bins bins.
    void reset(double minorFrequency, int32_t bins);
    // The terms of every bin for a base of the minor (sample's) allele, or
    // of the major allele.
    const double* minorTerms(uint8_t quality);
    const double* majorTerms(uint8_t quality);

  private:
    const double* terms(int kind, uint8_t quality);

    double frequency_ = 0;
    int32_t bins_ = 0;
    std::vector<double> table_;      // [kind][quality][bin]
    std::vector<uint32_t> filled_;   // [kind][quality]: the site stamp when filled
    uint32_t stamp_ = 0;
};

// Adds the terms of the counted observations (category c) to the site's
// log-likelihood, in observation order.
void addSiteLikelihoods(const std::vector<ContaminationObservation>& observations, int32_t category,
                        char minor, char major, SiteLikelihoodTerms& terms, ContaminationSite& site);

// The most likely bin and the 95% interval of bins of summed site
// log-likelihoods; the posterior of every bin when asked for. Throws
// std::runtime_error when the interval cannot be closed.
struct ContaminationInterval {
    size_t best = 0;
    size_t low = 0;   // lowest bin index, the highest contamination
    size_t high = 0;  // highest bin index
    double total = 0; // sum of the likelihoods relative to the best bin
};
ContaminationInterval contaminationInterval(const std::vector<double>& sums,
                                            std::vector<double>* posterior = nullptr);

// Sorts the sites by p, largest first (stable), and returns how many of the
// leading ones are trimmed: those with p >= thresh, at most
// floor(n * fraction).
size_t trimSites(ContaminationSites& sites, double fraction, double thresh);

class ContaminationAssessment : public Algo {
  public:
    enum Type : int32_t { kSample = 0, kReadGroup = 1, kMeta = 2 };

    struct Settings {
        int32_t type = kMeta;
        int32_t minBq = 20;
        int32_t minMapQual = 20;
        double trimFrac = 0.01;
        double trimThresh = 0.95;
        double precision = 0.1;
        int32_t minBasecount = 500;
        std::string population = "CEU";
        int32_t trimInterval = 0;
        int32_t minDepth = 0;
        int32_t minGenotypeDepth = 50;
        double minGenotypeRatio = 0.8;
        double minUgLikelihood = 5.0;
    };

    class Result : public Algo::Result {
      public:
        std::string reportPath;  // the shard's part of the base report; empty without one
        int64_t windowBases = 0;
        int64_t populationSites = 0;
        int64_t homSites = 0;
        int64_t depthSites = 0;
        int64_t usedSites = 0;
        std::vector<ContaminationSites> sites;  // per category
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, ContaminationAssessment* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // The bases of the reads at the window's events.
        void collectObservations(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                 const SparseEvents& events);
        // Counts, the base report rows and one site record per category.
        void siteLikelihoods(const SparseEvents& events);

      private:
        struct PositionRecord {
            char reference = 'N';
            char genotypeAlt = 0;
            char major = 0;
            char minor = 0;
            double minorFrequency = 0;
        };

        // A population record of the window: its position's offset and its
        // alleles.
        struct PopulationAlleles {
            uint32_t offset = 0;
            PopulationFrequency frequency;
        };

        void selectSites(uint32_t start, uint32_t end);
        void choosePopulationAlleles(uint32_t offset, char genotypeAlt);
        void traceObservations(const std::vector<ContaminationObservation>& list,
                               int32_t category) const;

        ContaminationAssessment* owner_;
        const Settings& s_;
        std::unique_ptr<VCFCache> genotypes_;
        std::unique_ptr<VCFCache> population_;
        std::FILE* report_ = nullptr;
        std::string reportPath_;
        std::unique_ptr<Result> result_;
        uint32_t windowStart_ = 0;
        std::vector<char> reference_;
        std::vector<int32_t> flags_;
        std::vector<PositionRecord> records_;
        std::vector<PopulationAlleles> populationAlleles_;  // in file order
        std::vector<int32_t> eventPositions_;
        SparseEvents events_;
        std::vector<std::vector<ContaminationObservation>> observations_;
        std::vector<const VCFRecordView*> vcfRecords_;
        SiteLikelihoodTerms terms_;
        std::string row_;
    };

    ContaminationAssessment(AlgoContext* context, int argc, char** argv);
    ~ContaminationAssessment() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override { return 3; }

    const Settings& settings() const { return s_; }
    const std::vector<std::string>& categories() const { return categories_; }
    // The category of a read; -1 when it has none.
    int32_t categoryOf(const Read& read) const;

  private:
    friend class Engine;
    void parseOptions(int argc, char** argv);
    // Sorts, trims and sums one category's sites and writes its row; false
    // when it has too few bases for an estimate.
    bool estimateCategory(size_t category, std::FILE* out);

    Settings s_;
    std::string populationVcfPath_;
    std::string genotypeVcfPath_;
    int32_t genotypeSample_ = -1;
    std::string outputPath_;
    std::string baseReportPath_;
    std::unique_ptr<VCFCache> population_;
    std::unique_ptr<VCFCache> genotypes_;
    PartOutput baseReport_;
    std::unique_ptr<Result> run_;
    int32_t debug_ = 0;
    int32_t bins_ = 0;
    std::vector<std::string> categories_;
};

}  // namespace plx
