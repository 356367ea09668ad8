// Variant quality score recalibration: the engines collect one site per
// qualifying call-set record with its annotations and its resource flags; in
// the done phase a Gaussian mixture of good sites and one of bad sites score
// every site, and the recalibration VCF, the tranches file and the plot file
// are written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/variantdatum.h"
#include "stats/mixture/mixtureparam.h"

namespace plx {

class GaussianMixtureModel;
class VCFCache;
struct VCFRecordView;
namespace JavaUtil {
class Random;
}

// Allele classification of a record: per ALT entry that is neither empty nor
// REF, 1 for a one-base change, 4 for a longer same-length change, 2 for a
// length change; an entry "." and symbolic and breakend entries have no
// type. altCount (may be null) gets the number of comma-separated entries.
int classifyVariant(const char* ref, const char* alts, int16_t* altCount);

// Fills position, lengths, alleles, SNP flags and the annotation values of a site from
// its record; false when a FILTER entry is neither passing nor ignored. The
// site's typeMask and altCount must be set.
bool fillVariantDatum(const VCFRecordView& view, VariantDatum& site,
                      const std::vector<std::string>& annotations,
                      const std::map<std::string, int>& contigIndex,
                      const std::set<std::string>* ignoredFilters);

// For i from 1 up, entry i swaps with entry trunc(nextDouble() * (i + 1)).
void shuffleSites(std::vector<Datum*>& list, JavaUtil::Random& random);

class VarCal : public Algo {
  public:
    using Param = MixtureParam;

    // One training resource.
    struct Resource {
        std::unique_ptr<VCFCache> reader;
        bool known = false;
        bool training = false;
        bool bad = false;
        bool truth = false;
        bool consensus = false;
        double prior = 0.0;  // phred
        std::string name;

        Resource();
        ~Resource();
        Resource(Resource&&) noexcept;
        Resource& operator=(Resource&&) noexcept;
    };

    class Result : public Algo::Result {
      public:
        // The sites with their value and flag vectors: what the merger holds
        // while the result waits.
        int64_t memoryEstimate() const override;
        std::vector<VariantDatum> siteList;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, VarCal* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // Appends the sites of one reader's views that start in [start, end).
        void collectSites(uint32_t start, uint32_t end,
                          const std::vector<const VCFRecordView*>& views,
                          std::vector<VariantDatum>& sites, bool aggre);
        // Sets the resource flags of the sites from index first on.
        void matchResources(uint32_t start, uint32_t end, size_t first);

        std::vector<std::unique_ptr<VCFCache>> aggregateReaders;
        std::vector<Resource> resources;
        std::unique_ptr<VCFCache> inputReader;
        std::vector<const VCFRecordView*> recordViews;
        std::vector<VariantDatum> siteList;

      private:
        VarCal* varcal_;
        std::vector<std::pair<int32_t, uint32_t>> byPosition_;  // (position, index in siteList)
    };

    VarCal(AlgoContext* context, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override;

    // Done phase, in this order.
    // Jitter of near-zero values of some annotations and the logit of MQ.
    void prepareAnnotations();
    void setMissingFlags();
    // Normalises every site's values with the training sites' mean and
    // deviation, marks outliers and reorders the annotations.
    void normalizeData(JavaUtil::Random* random);
    void recalibrate();
    void makeTranches(const std::vector<Datum*>& sites);
    void writeRecalFile(const std::vector<Datum*>& sites);
    void writePlotFile(const std::vector<Datum*>& sample, GaussianMixtureModel& good,
                       GaussianMixtureModel& bad);
    // Normalised values back to input units.
    void denormalize(const std::vector<Datum*>& sites) const;

    int32_t varTypeMask = 1;
    std::string varTypeText = "SNP";
    bool all_poly = false;
    double target_titv = 2.15;
    int32_t plot_sample_size = 1000;
    int32_t plot_simu_steps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plotPath;
    std::string inputPath;
    std::vector<double> targets;
    std::string tranchesPath;
    std::unique_ptr<std::set<std::string>> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resourceArgs;
    std::vector<VariantDatum> data;
    std::vector<double> trainingMean;
    std::vector<double> trainingSd;
    Param param;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    int64_t seed = 47382911;
    std::unique_ptr<JavaUtil::Random> random;
    std::vector<std::unique_ptr<VCFCache>> aggregateReaders;
    std::vector<Resource> resources;
    std::unique_ptr<VCFCache> inputReader;
    std::string commandLine;
};

// Fills a resource from "name,key=value,..." and opens its reader; throws
// std::runtime_error.
void parseResource(VarCal::Resource& resource, const std::string& path, const std::string& param);

// Phred prior to log10 prior odds.
double priorOdds(double phred);

// Four bytes of the device as a signed 32-bit number; when it cannot be
// opened or read, the default seed, said on stderr.
int32_t randomSeed(const char* device = "/dev/urandom");

}  // namespace plx
