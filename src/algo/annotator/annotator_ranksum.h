// Rank-sum annotations: how reads supporting an ALT allele differ from REF
// reads in base quality, mapping quality, position in the read and clipped
// length, as Wilcoxon rank-sum Z scores, plus the mean distance of the site
// from the read ends and the mean base quality around the site in ALT reads.
#pragma once

#include <memory>
#include <vector>

#include "algo/vcall/annotator.h"

namespace plx {

// Z score of the alt values against the ref values (ties at mid-rank); NaN
// when either list is empty. direction: sign of the continuity correction,
// 0 or null for the sign of the observed deviation.
double rankSumZ(const int* direction, const std::vector<int>& alt, const std::vector<int>& ref);

// BaseQRankSum, ClippingRankSum, MQRankSum, ReadPosRankSum, ReadPosEndDist,
// NBQ and the allele-specific AS_* (plain) / AS_RAW_* (gVCF) forms.
class RankSumAnnotator : public Annotator {
  public:
    RankSumAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    // Swaps the allele-specific names for the form this mode writes.
    void addHeaderLines(VCFHeader& header) override;

    // AS_RAW_* keys merge as per-allele histograms, the rest as medians.
    static std::unique_ptr<Annotator::RawData> createRawData(const char* key);

    // -1: the continuity correction always adds one to the doubled
    // deviation, whatever its sign, as the values users compare against do.
    int direction = -1;
};

}  // namespace plx
