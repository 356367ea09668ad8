// TNModelTrain: labelling input records against the truth records of their
// pair and collecting the feature rows.
#include "algo/varmodel/tnmodeltrain.h"

#include <cstring>
#include <utility>

#include "readdata/vcf/vcfcache.h"

namespace plx {

// Turns truth and input records into labelled feature rows per variant class. Sources are numbered
// in pairs, truth even and input odd, so source / 2 names the pair. Records have to arrive in
// position order with a truth record ahead of the input record it should label, because labelling
// looks only at truth records already remembered. Clones share the compiled expressions but gather
// rows and truth memory separately; takeResult moves rows out and mergeResult appends them
// elsewhere.
TNModelTrain::TNModelTrain(const std::vector<TrainingSource>* sources,
                           const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : sources_(sources) {
    auto expressions = std::make_shared<Expressions>();
    for (const TrainingSource& source : *sources) {
        if (source.truth) continue;
        // SNP before INDEL gives pair i the slots 2i and 2i+1, which addSourceRecord computes
        // again: source 3, class 1 of two, reads slot 3 / 2 * 2 + 1 = 3.
        expressions->push_back(std::make_unique<VariantExpression>(*source.header, snpFeatures));
        expressions->push_back(std::make_unique<VariantExpression>(*source.header, indelFeatures));
    }
    expressions_ = std::move(expressions);
    truth_.resize(sources->size() / 2);
}

TNModelTrain::TNModelTrain(const std::vector<TrainingSource>* sources,
                           std::shared_ptr<const Expressions> expressions)
    : sources_(sources), expressions_(std::move(expressions)), truth_(sources->size() / 2) {}

std::unique_ptr<VariantModel> TNModelTrain::clone() {
    return std::unique_ptr<VariantModel>(new TNModelTrain(sources_, expressions_));
}

// Compacts the survivors to the front, in order, by swapping, so dropped records keep their string
// buffers for reuse. With ends 100, 250 and 300 and pos 200, the first is dropped and live becomes
// 2.
void TNModelTrain::TruthMemory::forgetBefore(const char* chrom, uint32_t pos) {
    size_t kept = 0;
    for (size_t i = 0; i < live; ++i) {
        TruthRecord& r = records[i];
        if (r.end <= pos || r.chrom != chrom) continue;
        if (kept != i) std::swap(records[kept], r);
        ++kept;
    }
    live = kept;
}

void TNModelTrain::addSourceRecord(int source, const VCFRecordView* view) {
    TruthMemory& memory = truth_[size_t(source / 2)];
    const char* ref = view->column(VCFRecordView::kRef);
    const char* alt = view->column(VCFRecordView::kAlt);
    // Records come by position within a window and windows move forward, so
    // a truth record ending before this one can match no later input record;
    // a window after a jump is handed every truth record overlapping it.
    memory.forgetBefore(view->chrom(), view->pos);
    if (source % 2 == 0) {
        // A record reaching over a window boundary comes once per window.
        for (size_t i = 0; i < memory.live; ++i) {
            const TruthRecord& r = memory.records[i];
            if (r.start == view->pos && r.end == view->end && r.ref == ref && r.alt == alt) return;
        }
        // Grows only when every slot is live; otherwise the slot after the last live one is
        // overwritten in full.
        if (memory.live == memory.records.size()) memory.records.emplace_back();
        TruthRecord& r = memory.records[memory.live++];
        r.chrom = view->chrom();
        r.start = view->pos;
        r.end = view->end;
        r.ref = ref;
        r.alt = alt;
        return;
    }

    const int c = variantClassIndex(*view);
    ClassSamples& samples = rows_.classes[size_t(c)];
    std::vector<double>& row = samples.rows.emplace_back();
    (*expressions_)[size_t(source / 2 * kVariantClassCount + c)]->evaluator()->evaluate(view, &row,
                                                                                       scratch_);
    int label = 0;
    for (size_t i = 0; i < memory.live && !label; ++i) {
        const TruthRecord& r = memory.records[i];
        // Spans are half-open, so touching records do not overlap. REF and ALT must be equal as
        // text; a different spelling of the same variant stays 0.
        if (view->pos < r.end && r.start < view->end && r.ref == ref && r.alt == alt) {
            label = (*sources_)[size_t(source - 1)].truth;
        }
    }
    samples.labels.push_back(label);
}

void TNModelTrain::resetShard() {
    for (ClassSamples& samples : rows_.classes) {
        samples.rows.clear();
        samples.labels.clear();
    }
}

std::unique_ptr<VariantModel::Result> TNModelTrain::takeResult() {
    auto result = std::make_unique<Result>();
    // The swap moves the rows without copying and leaves the new Result's empty classes here,
    // ready for the next shard.
    std::swap(result->classes, rows_.classes);
    rows_.classes.resize(kVariantClassCount);
    return result;
}

void TNModelTrain::mergeResult(const VariantModel::Result* result) {
    const auto* r = dynamic_cast<const Result*>(result);
    if (!r) return;
    for (size_t c = 0; c < rows_.classes.size() && c < r->classes.size(); ++c) {
        ClassSamples& to = rows_.classes[c];
        const ClassSamples& from = r->classes[c];
        // Rows and labels are appended together, which keeps row k beside label k.
        to.rows.insert(to.rows.end(), from.rows.begin(), from.rows.end());
        to.labels.insert(to.labels.end(), from.labels.begin(), from.labels.end());
    }
}

}  // namespace plx
