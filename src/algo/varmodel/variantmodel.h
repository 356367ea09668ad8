// The scheme both model algos drive their model through: the algo owns one
// model, each walker engine a clone; a clone collects or scores the records
// of a shard and hands its result to the merger, which merges the results
// into the algo's model in shard order. TNModelApply is the applying model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/tnmodel.h"

namespace plx {

class VCFRecord;
struct VCFRecordView;

class VariantModel {
  public:
    class Result {
      public:
        virtual ~Result() = default;
        virtual int64_t memoryEstimate() const { return 1024; }
    };

    virtual ~VariantModel() = default;
    // A model for one walker engine, sharing this one's heavy parts.
    virtual std::unique_ptr<VariantModel> clone() = 0;
    virtual void addSourceRecord(int source, const VCFRecordView* view) = 0;
    virtual void scoreRecord(const VCFRecordView* view, VCFRecord* out) = 0;
    // Forgets the current shard's result.
    virtual void resetShard() {}
    // The current shard's result; null when there is none.
    virtual std::unique_ptr<Result> takeResult() { return nullptr; }
    virtual void mergeResult(const Result* result) = 0;
    virtual std::string summary() = 0;
};

class TNModelApply : public VariantModel {
  public:
    class Result : public VariantModel::Result {
      public:
        int32_t positives = 0;  // records not rejected
        int32_t total = 0;      // records scored
        float rate = 0;         // positives / total after merging
    };

    // Creates the model and loads it from the file; errors propagate.
    TNModelApply(const std::vector<ModelSource>* sources, const std::string& modelPath);
    // A clone's form: the model is shared.
    TNModelApply(const std::vector<ModelSource>* sources, const TNModel* model);

    std::unique_ptr<VariantModel> clone() override;
    void addSourceRecord(int, const VCFRecordView*) override {}
    void scoreRecord(const VCFRecordView* view, VCFRecord* out) override;
    void resetShard() override;
    std::unique_ptr<VariantModel::Result> takeResult() override;
    void mergeResult(const VariantModel::Result* result) override;
    std::string summary() override;

    const Result& counts() const { return counts_; }

  private:
    const std::vector<ModelSource>* sources_;
    std::unique_ptr<TNModel> owned_;  // null in a clone
    const TNModel* model_;
    Result counts_;
    TNModel::Scratch scratch_;
};

}  // namespace plx
