// The training model: turns pairs of a truth VCF and an input VCF into
// feature rows per variant class, each labelled 1 when the truth VCF holds
// the same variant. Each walker engine collects into its own clone; the
// shards' rows are merged into the algo's model in shard order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/variantmodel.h"
#include "algo/varmodel/varexpr.h"

namespace plx {

class VCFCache;
class VCFHeader;

// One opened VCF of a pair; the algo owns cache and header.
struct TrainingSource {
    VCFCache* cache = nullptr;
    const VCFHeader* header = nullptr;
    int truth = 0;  // 1: a truth VCF
};

// The rows of one variant class; row k belongs with label k.
struct ClassSamples {
    std::deque<std::vector<double>> rows;
    std::deque<int> labels;
};

class TNModelTrain : public VariantModel {
  public:
    class Result : public VariantModel::Result {
      public:
        Result() : classes(kVariantClassCount) {}
        std::vector<ClassSamples> classes;
    };

    // sources: pair i at 2i (truth) and 2i+1 (input); must outlive the
    // model. Expression compilation errors propagate.
    TNModelTrain(const std::vector<TrainingSource>* sources,
                 const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures);

    std::unique_ptr<VariantModel> clone() override;
    // A truth record joins its pair's truth memory; an input record adds a
    // row to its class, labelled against that memory.
    void addSourceRecord(int source, const VCFRecordView* view) override;
    void scoreRecord(const VCFRecordView*, VCFRecord*) override {}
    // Empties the rows; the truth memory stays.
    void resetShard() override;
    std::unique_ptr<VariantModel::Result> takeResult() override;
    // Appends copies of the result's rows; null adds nothing.
    void mergeResult(const VariantModel::Result* result) override;
    std::string summary() override { return {}; }

    const ClassSamples& samples(int variantClass) const {
        return rows_.classes[size_t(variantClass)];
    }

  private:
    // A truth record that may still overlap the pair's next input records.
    struct TruthRecord {
        std::string chrom;
        uint32_t start = 0;
        uint32_t end = 0;
        std::string ref;
        std::string alt;
    };
    // The records of one pair's truth VCF that reach past the latest
    // position seen, on the latest contig; slots are reused.
    struct TruthMemory {
        std::vector<TruthRecord> records;
        size_t live = 0;
        // Drops records of another contig and those ending at or before pos.
        void forgetBefore(const char* chrom, uint32_t pos);
    };
    // Per pair: the SNP and the INDEL expressions of its input VCF.
    using Expressions = std::vector<std::unique_ptr<VariantExpression>>;

    TNModelTrain(const std::vector<TrainingSource>* sources,
                 std::shared_ptr<const Expressions> expressions);

    const std::vector<TrainingSource>* sources_;
    std::shared_ptr<const Expressions> expressions_;
    std::vector<TruthMemory> truth_;
    Result rows_;
    VariantExpression::Scratch scratch_;
};

}  // namespace plx
