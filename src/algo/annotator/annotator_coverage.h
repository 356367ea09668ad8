// Depth and mapping-quality annotations. Plain mode writes the statistics
// (DP, MQ, QD, AS_MQ, AS_QD); gVCF mode writes the mergeable sums of squared
// mapping qualities (RAW_MQ, AS_RAW_MQ), which joint genotyping turns back
// into MQ and AS_MQ when it runs the annotator over merged records.
#pragma once

#include <memory>

#include "algo/vcall/annotator.h"

namespace plx {

// DP, MQ, RAW_MQ, QD, AS_MQ, AS_RAW_MQ, AS_QD, and FORMAT MIN_DP of the
// gVCF reference blocks.
class CoverageAnnotator : public Annotator {
  public:
    CoverageAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}

    static std::unique_ptr<Annotator::RawData> createRawData(const char* key);

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    // gVCF mode asks for the raw forms of the requested statistics, plain
    // mode for the statistics of the requested raw forms.
    void addHeaderLines(VCFHeader& header) override;
};

// MQ0: the number of reads at the site with mapping quality 0.
class MQZeroAnnotator : public Annotator {
  public:
    MQZeroAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}

    static std::unique_ptr<Annotator::RawData> createRawData(const char* key);

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
};

}  // namespace plx
