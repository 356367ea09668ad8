// TNModelApply: scores records with the shared TNModel and counts how many
// pass, per shard and merged.
#include "algo/varmodel/variantmodel.h"

#include <cstdio>

#include "readdata/vcf/vcfrecord.h"

namespace plx {

// The declaration order of the members matters: owned_ comes before model_, so model_ can take its
// pointer here.
TNModelApply::TNModelApply(const std::vector<ModelSource>* sources, const std::string& modelPath)
    : sources_(sources), owned_(std::make_unique<TNModel>(sources)), model_(owned_.get()) {
    // Fills the object that model_ already points to.
    owned_->load(modelPath);
}

TNModelApply::TNModelApply(const std::vector<ModelSource>* sources, const TNModel* model)
    : sources_(sources), model_(model) {}

// A clone holds only the raw pointer, so the object owning the TNModel must outlive its clones.
// Counts and scratch space are separate in each clone.
std::unique_ptr<VariantModel> TNModelApply::clone() {
    return std::make_unique<TNModelApply>(sources_, model_);
}

void TNModelApply::scoreRecord(const VCFRecordView* view, VCFRecord* out) {
    model_->predict(*view, *out, scratch_);
    // Tested after predict, which is given the record to fill.
    if (!out->hasFilter("MLrejected")) ++counts_.positives;
    ++counts_.total;
}

void TNModelApply::resetShard() {
    counts_.positives = 0;
    counts_.total = 0;
    counts_.rate = 0;
}

std::unique_ptr<VariantModel::Result> TNModelApply::takeResult() {
    auto result = std::make_unique<Result>();
    result->positives = counts_.positives;
    result->total = counts_.total;
    result->rate = counts_.rate;
    return result;
}

void TNModelApply::mergeResult(const VariantModel::Result* result) {
    const auto* r = dynamic_cast<const Result*>(result);
    // Also catches null, which a model without a result hands over.
    if (!r) return;
    counts_.positives += r->positives;
    counts_.total += r->total;
    // Taken from the summed counts, not by averaging shard rates: 9 of 10 and 0 of 90 give 0.09,
    // not 0.45.
    counts_.rate = float(double(counts_.positives) / double(counts_.total));
}

std::string TNModelApply::summary() {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Total predicted positive cases: %d, out of total %d records. The rate is %f",
                  counts_.positives, counts_.total, double(counts_.rate));
    return text;
}

}  // namespace plx
