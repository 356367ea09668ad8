// Joining the copy-number and SNP segmentations into one list of merged
// segments: every boundary of either becomes a boundary, then pieces without
// evidence of their own and narrow pieces are folded into the neighbour they
// resemble most (allele fractions, then copy ratios, then distance).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "algo/tncnv/acnvsegment.h"
#include "algo/tncnv/allelicfraction.h"

namespace plx {

// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

// The merged list (not yet trimmed). Ties of the split weights are decided by
// the model's generator.
std::vector<ACNVSegment> mergeSnpAndCopyRatioSegments(AllelicFraction& model,
                                                      const std::vector<SegmentRun>& copyNumber,
                                                      const std::vector<SegmentRun>& snp,
                                                      int debugLevel);

// Folds every segment with fewer than minTargets targets into a neighbour of
// its contig.
std::vector<ACNVSegment> mergeSmallSegments(AllelicFraction& model, std::vector<ACNVSegment> list,
                                            int32_t minTargets, int debugLevel);

// Weights (left, right) of the neighbours of middle; (-1, -1) from a rule
// that has no opinion.
using SplitWeights = std::pair<double, double>;
SplitWeights splitProportions(const AllelicFraction& model, const ACNVSegment& left,
                              const ACNVSegment& middle, const ACNVSegment& right);
SplitWeights splitByAlleleFraction(const AllelicFraction& model, const ACNVSegment& left,
                                   const ACNVSegment& middle, const ACNVSegment& right);
SplitWeights splitByCopyRatio(const ACNVSegment& left, const ACNVSegment& middle,
                              const ACNVSegment& right);
SplitWeights hodgesLehmannSplit(std::vector<double> left, std::vector<double> middle,
                                std::vector<double> right);
// Median of all x - y.
double medianOfDifferences(const std::vector<double>& x, const std::vector<double>& y);
// Two-sample Kolmogorov-Smirnov statistic; sorts both samples.
double ksStatistic(std::vector<double> x, std::vector<double> y);

}  // namespace plx
