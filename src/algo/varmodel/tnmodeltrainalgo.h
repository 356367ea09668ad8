// The TNModelTrain algo: labels the records of input VCFs against truth
// VCFs during the traversal, then trains one random forest per variant
// class, chooses each class's probability cutoff on held-out rows and writes
// a sealed model file that TNModelApply opens.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varmodel/foresttrain.h"
#include "algo/varmodel/tnmodeltrain.h"
#include "base/tempfile.h"

namespace plx {

class ForestScorer;
class VCFCache;
class VCFHeader;
struct VCFRecordView;

class TNModelTrainAlgo : public Algo {
  public:
    struct ClassForest {
        std::string yaml;  // the forest under "my_model"
        std::unique_ptr<ForestScorer> scorer;
        float cutoff = 0;
        std::string modelType;  // "RF" once trained
    };

    class Result : public Algo::Result {
      public:
        std::unique_ptr<VariantModel::Result> rows;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, TNModelTrainAlgo* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        struct Tagged {
            const VCFRecordView* view;
            int source;
        };
        TNModelTrainAlgo* owner_;
        std::vector<std::unique_ptr<VCFCache>> truth_;
        std::vector<std::unique_ptr<VCFCache>> input_;
        std::unique_ptr<VariantModel> model_;
        std::vector<const VCFRecordView*> views_;
        std::vector<Tagged> tagged_;
    };

    TNModelTrainAlgo(AlgoContext* context, int argc, char** argv);
    ~TNModelTrainAlgo() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override { return 2 * truthPaths.size(); }

    // Trains class c's forest and chooses its cutoff.
    void trainClass(int c);
    // One performance value per cutoff for the rows, in cutoff order.
    void evaluateCutoffs(const ClassForest& forest, const FeatureMatrix& data,
                         const std::vector<int>& rows, const std::vector<float>& cutoffs,
                         std::vector<float>* performance);
    void saveModel();

    const TNModelTrain& model() const { return *model_; }
    const ClassForest& forest(int c) const { return forests_[size_t(c)]; }
    const std::vector<int>& seeds() const { return treeSeeds_; }

    std::string paramPath;
    std::vector<std::string> truthPaths;
    std::vector<std::string> inputPaths;
    std::string modelPath;
    std::string tuningPath;
    bool tuning = false;
    std::vector<std::string> snpFeatures;
    std::vector<std::string> indelFeatures;
    ForestParams params;
    int32_t seed = 2046;

  private:
    void readParameterFile();
    std::ostream& report() { return tuningText_; }

    std::vector<std::unique_ptr<VCFCache>> truthCaches_;
    std::vector<std::unique_ptr<VCFCache>> inputCaches_;
    std::vector<std::unique_ptr<VCFHeader>> headers_;
    std::vector<TrainingSource> sources_;
    std::unique_ptr<TNModelTrain> model_;
    std::vector<ClassForest> forests_;
    std::vector<int> treeSeeds_;
    // The tuning report, written when training is done; without a report
    // the stream is failed and drops what it is given.
    std::ostringstream tuningText_;
    // Both outputs, opened at set-up under hidden names.
    PartOutput tuningOut_;
    PartOutput modelOut_;
    int progress_ = 0;
    int nextMark_ = 0;
    std::mutex progressMutex_;
};

}  // namespace plx
