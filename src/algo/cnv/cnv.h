// The CNV algo: counts reads per target and sample, then writes the counts,
// builds a panel of normals from them, or calls one sample's copy number by
// tangent normalisation against a panel and circular binary segmentation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/outputfiles.h"
#include "algo/cnv/panel.h"
#include "readdata/regions/interval.h"

namespace plx {

class CNV : public Algo {
public:
    class Engine;
    // Row index -> per-sample counts of one shard.
    using Counts = std::map<int, std::vector<int>>;
    class Result : public Algo::Result {
    public:
        explicit Result(Counts&& counts) : counts(std::move(counts)) {}
        Counts counts;
    };

    CNV(AlgoContext* context, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    // The counts, then the panel or the segments with the reports beside
    // them; with debug output also the debug and QC files.
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    // The padded, split targets of a contig, or null.
    const std::vector<IntervalEntry>* targetsOfContig(const char* contig) const;

    std::map<std::string, int> targetIndex;
    std::map<std::string, int> sampleIndex;
    size_t numSamples = 0;
    size_t numTargets = 0;
    bool noReadInput = false;

private:
    void parseOptions(int argc, char** argv);
    void printParameters() const;
    void createPanelOfNormals();
    void callCopyNumber(TargetWeightMatrix& t);

    std::string outputPath_;
    std::string coverageOutputPath_;
    std::string targetPath_;
    std::vector<const IntervalEntry*> targetRows_;
    std::map<std::string, std::vector<IntervalEntry>> targetsByContig_;
    std::vector<const char*> sampleNames_;
    std::vector<std::string> sampleNameStore_;
    bool createPon_ = false, createCoverage_ = false, noQc_ = false, dumpPon_ = false;
    std::unique_ptr<PanelOfNormals> panel_;
    std::string ponPath_;
    std::string coverageInputPath_;
    std::unique_ptr<TargetWeightMatrix> coverage_;
    std::unique_ptr<TargetWeightMatrix> filtered_;
    std::unique_ptr<TargetWeightMatrix> loadedCoverage_;
    std::unique_ptr<IntervalList> targetList_;
    CnvOutputs outputs_;

    int32_t padding_ = 250;
    double minMedianTargetPercentile_ = 25, maxZeroSamplePercentile_ = 2, maxZeroTargetPercentile_ = 5;
    double outlierMedianSamplePercentile_ = 2.5, truncatePercentile_ = 0.1;
    int32_t numEigenSamples_ = -1;
    double alpha_ = 0.01, eta_ = 0.05, trim_ = 0.025, undoPrune_ = 0.05;
    int32_t nperm_ = 10000, minTargetPerSegment_ = 2, kmax_ = 25, nmin_ = 200, undoSD_ = 3;
    std::string undoSplits_;
    double outlierCutoff_ = 0.1, neutralThreshold_ = 2;
};

}  // namespace plx
