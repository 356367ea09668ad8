// Variant-call metrics: every record of a call set is classified (allele
// class, genotype of each sample, allele depths, FILTER, presence in a dbSNP
// file) and counted once for the whole call set and once per carrier sample;
// done writes a summary report and a per-sample detail report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo.h"
#include "base/tempfile.h"

namespace plx {

class VCFCache;
struct VCFRecordView;

// Bits of an allele classification, OR-ed over a record's ALT entries.
enum AlleleClass : int32_t {
    kAlleleSnp = 1,
    kAlleleIndel = 2,
    kAlleleMnp = 4,
    kAlleleOther = 8,
};

enum GenotypeClass : int8_t {
    kNoCall = 0,
    kHomRef = 1,
    kHomVar = 2,
    kHet = 3,
};

// The counts of the call set or of one carrier sample; finalize derives the
// report values once all counts are in.
struct VariantCallCounts {
    int64_t totalSnps = 0;
    int64_t numInDbSnp = 0;
    int64_t filteredSnps = 0;
    int64_t totalIndels = 0;
    int64_t filteredIndels = 0;
    int64_t numInDbSnpIndels = 0;
    // Added and printed as doubles, as the reports show them.
    double totalMultiallelicSnps = 0;
    double numInDbSnpMultiallelic = 0;
    double totalComplexIndels = 0;
    double numInDbSnpComplexIndels = 0;
    int64_t numSingletons = 0;

    // Derived by finalize.
    int64_t novelSnps = 0;
    float pctDbSnp = 0;
    double dbSnpTiTv = 0;
    double novelTiTv = 0;
    int64_t novelIndels = 0;
    float pctDbSnpIndels = 0;
    double dbSnpInsDelRatio = 0;
    double novelInsDelRatio = 0;
    double snpReferenceBias = 0;

    int64_t refAlleleDepth = 0;
    int64_t altAlleleDepth = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t dbSnpDeletions = 0;
    int64_t dbSnpInsertions = 0;
    int64_t dbSnpTransitions = 0;
    int64_t dbSnpTransversions = 0;

    // Adds other's counts, not its derived values.
    void merge(const VariantCallCounts& other);
    void finalize();
    // The twenty summary columns, each followed by a tab.
    std::string formatSummaryRow() const;
};

struct SampleCallCounts : VariantCallCounts {
    double hetHomVarRatio = 0;  // derived
    int64_t hetCount = 0;
    int64_t homVarCount = 0;

    void merge(const SampleCallCounts& other);
    void finalize();
    // The sample name, HET_HOMVAR_RATIO and the twenty summary columns, each
    // followed by a tab.
    std::string formatDetailRow(const std::string& sample) const;
};

// The allele classes of a record's ALT entries, OR-ed; the entries (views
// into the record) are left in alts.
int32_t classifyAlleles(const VCFRecordView& record, std::vector<std::string_view>& alts);

// One class per sample column; a line without sample columns gives one
// NoCall. Only the first two allele numbers count.
void parseGenotypes(const VCFRecordView& record, std::vector<GenotypeClass>& out);

// One list of allele depths per sample column (the AD values); empty lists
// for every column when FORMAT has no AD key.
void parseAlleleDepths(const VCFRecordView& record, std::vector<std::vector<int32_t>>& out);

// Counts records into the call-set and per-sample counts; its work lists are
// reused record after record.
class VariantCallCounter {
  public:
    // sampleCount: the samples the VCF header names. file: named in errors.
    VariantCallCounter(size_t sampleCount, std::string file);

    // Zeroes every count.
    void reset();
    // Counts one record. A record with more sample columns than the header
    // names samples throws std::runtime_error naming the file and record.
    void handleRecord(const VCFRecordView& record, bool inDbSnpSnp, bool inDbSnpIndel);

    VariantCallCounts summary;
    std::vector<SampleCallCounts> samples;

  private:
    // Applies add to the summary and to every carrier's counts.
    template <class Add>
    void forCarriers(Add add);

    std::string file_;
    std::vector<std::string_view> alts_;
    std::vector<GenotypeClass> genotypes_;
    std::vector<std::vector<int32_t>> depths_;
};

class CollectVCMetrics : public Algo {
  public:
    class Result : public Algo::Result {
      public:
        // A call set of many samples holds a sizeable list per shard.
        int64_t memoryEstimate() const override {
            return int64_t(sizeof(Result) + samples.size() * sizeof(SampleCallCounts));
        }

        VariantCallCounts summary;
        std::vector<SampleCallCounts> samples;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, CollectVCMetrics* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        // A dbSNP record of the step window: its span and allele class.
        struct KnownSite {
            uint32_t pos;
            uint32_t end;
            int32_t alleleClass;
        };

        std::unique_ptr<VCFCache> vcf_;
        std::unique_ptr<VCFCache> dbsnp_;
        VariantCallCounter counter_;
        std::vector<const VCFRecordView*> records_;
        std::vector<const VCFRecordView*> known_;
        std::vector<KnownSite> sites_;
        std::vector<uint32_t> coveringEnds_;  // ends of known indels begun before the record
        std::vector<std::string_view> alts_;
    };

    CollectVCMetrics(AlgoContext* context, int argc, char** argv);
    // Closes the reports if done did not (a failed run), silently.
    ~CollectVCMetrics() override;

    // The mode check, then one zeroed entry per sample.
    void init() override;
    // Writes and closes both reports; a failed write or close throws the
    // "Failed to close file" error.
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    const std::vector<std::string>& sampleNames() const { return sampleNames_; }

  private:
    void closeReport(PartOutput& file) const;

    std::string vcfPath_;
    std::string dbsnpPath_;
    std::string prefix_;
    VariantCallCounts summary_;
    std::unique_ptr<VCFCache> vcf_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<SampleCallCounts> samples_;
    std::vector<std::string> sampleNames_;
    std::string summaryPath_;
    std::string detailPath_;
    PartOutput summaryFile_;
    PartOutput detailFile_;
};

}  // namespace plx
