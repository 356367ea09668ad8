// The trained variant model as the applying algo uses it: per variant class
// a random forest, a probability cutoff and a feature list, read from a
// sealed model file, scoring records into ML_PROB and a filter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/varexpr.h"

namespace plx {

class VCFRecord;
struct VCFRecordView;

struct FlatForest;

// One class's forest read from its YAML text (under "my_model") and laid
// out for scoring the way TNModel scores.
class ForestScorer {
  public:
    // Throws std::runtime_error naming the class when the text holds no
    // usable classifier.
    ForestScorer(const std::string& yaml, const char* className);
    ~ForestScorer();
    ForestScorer(const ForestScorer&) = delete;
    ForestScorer& operator=(const ForestScorer&) = delete;

    int featureCount() const { return features_; }
    // The share of trees voting for class 1; NaN features go in as missing.
    double probability(const double* row, size_t count, std::vector<float>& sample) const;

  private:
    std::unique_ptr<FlatForest> forest_;
    int features_ = 0;
};

class TNModel {
  public:
    // What one thread reuses across predictions.
    struct Scratch {
        VariantExpression::Scratch expression;
        std::vector<double> row;
        std::vector<float> sample;
    };

    // sources must outlive the model.
    explicit TNModel(const std::vector<ModelSource>* sources);
    ~TNModel();
    TNModel(const TNModel&) = delete;
    TNModel& operator=(const TNModel&) = delete;

    // Reads, opens and builds; failures throw.
    bool load(const std::string& path);
    // Builds from a model description (JSON): parse errors throw the JSON
    // library's exceptions, bad features std::runtime_error.
    void buildFromDescription(const std::string& description);

    // out := the view's record with INFO ML_PROB and "PASS" or "MLrejected".
    void predict(const VCFRecordView& view, VCFRecord& out, Scratch& scratch) const;
    // The class forest's probability that the row is a true call: the share
    // of trees voting for class 1; NaN features go in as missing.
    double probability(int variantClass, const std::vector<double>& row,
                       std::vector<float>& sample) const;
    // The output record of an input line (sample names from the first
    // source).
    void toRecord(const VCFRecordView& view, VCFRecord& out) const;

    float cutoff(int variantClass) const;
    const std::vector<std::string>& features(int variantClass) const;
    const VariantExpression& expression(int source, int variantClass) const {
        return *expressions_[size_t(source * kVariantClassCount + variantClass)];
    }

  private:
    struct ClassModel;

    // The forests, cutoffs and feature lists of a description.
    void readDescription(const std::string& description);
    // Each source's feature expressions per class.
    void compileFeatures();

    const std::vector<ModelSource>* sources_;
    std::vector<std::unique_ptr<VariantExpression>> expressions_;
    std::vector<std::unique_ptr<ClassModel>> classes_;
};

}  // namespace plx
