// The combined modeller of a merged segment list: copy-ratio and allelic-
// fraction chains, their posterior summaries per segment, the merging of
// alike neighbours and the output files (prefix.seg, prefix.af.param,
// prefix.cr.param). Failures throw std::invalid_argument / std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/tncnv/acnvsegment.h"
#include "algo/tncnv/allelicfraction.h"
#include "algo/tncnv/copyratio.h"
#include "algo/tncnv/posterior.h"
#include "stats/javarandom.h"

namespace plx {

class ACNVModeller {
  public:
    ACNVModeller(std::vector<ACNVSegment> segments, AllelicFraction* model, int32_t copyRatioSamples,
                 int32_t copyRatioBurnIn, int32_t alleleFractionSamples,
                 int32_t alleleFractionBurnIn);
    virtual ~ACNVModeller() = default;

    // Both chains afresh from the current segments, then the summaries.
    void fit();
    // Joins neighbours of one contig whose copy ratios and allele fractions
    // are alike; no refit.
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // The three output files, staged for the run's commit (base/tempfile.h).
    void writeOutputs(const std::string& prefix, const std::string& sampleName) const;

    std::vector<ACNVSegment> segments;
    AllelicFraction* model;
    Lcg48Random random{0};
    int32_t copyRatioSamples, copyRatioBurnIn, alleleFractionSamples, alleleFractionBurnIn;
    std::vector<PosteriorSummary> copyRatioSummaries;
    std::vector<PosteriorSummary> alleleFractionSummaries;
    CopyRatioModeller copyRatio;
    AllelicFractionModeller alleleFraction;
};

}  // namespace plx
