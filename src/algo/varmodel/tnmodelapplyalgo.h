// The TNModelApply algo: scores every record of a tumor/normal call set with
// a sealed random-forest model, writing INFO ML_PROB and "PASS" or
// "MLrejected" shard by shard.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/variantmodel.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

// Scores tumor/normal call records with a random-forest model, region by region. The algo keeps
// the input cache, header, model and writer of the run, and createEngine supplies engines that
// have a cache, writer and model of their own. An engine goes from beginRegion through
// processReads to endRegion; its Result pairs a file path with the model's result, and
// processResult receives it together with the shard.
class VCFCache;
struct VCFRecordView;

class TNModelApplyAlgo : public Algo {
  public:
    class Result : public Algo::Result, public VCFWriter::Result {
      public:
        std::string path;
        std::unique_ptr<VariantModel::Result> model;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, TNModelApplyAlgo* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        // Not owned: the algo has to outlive its engines.
        TNModelApplyAlgo* owner_;
        std::string tempPath_;
        std::unique_ptr<VCFCache> input_;
        std::unique_ptr<VCFWriter> writer_;
        std::unique_ptr<VariantModel> model_;
        // Borrowed pointers; the views must stay valid in whatever holds them for as long as this
        // list is read.
        std::vector<const VCFRecordView*> records_;
        VCFRecord record_;
    };

    TNModelApplyAlgo(AlgoContext* context, int argc, char** argv);
    ~TNModelApplyAlgo() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override { return outputPath.empty() ? 0 : 1; }

    std::string inputPath;
    std::string outputPath;
    std::string modelPath;

  private:
    std::unique_ptr<VCFCache> input_;
    std::unique_ptr<VCFHeader> header_;  // the input's, which the features are bound to
    std::vector<ModelSource> sources_;
    // Declared after header_ and sources_, so it is destroyed before them; keep that order, since
    // the features are bound to the header.
    std::unique_ptr<TNModelApply> model_;
    std::unique_ptr<VCFWriter> writer_;
};

}  // namespace plx
