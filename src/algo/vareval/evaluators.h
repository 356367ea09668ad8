// The eight evaluation modules of VariantEvaluator, in report order:
// CompOverlap, CountVariants, IndelLengthHistogram, IndelSummary,
// MultiallelicSummary, TiTvVariantEvaluator, ValidationReport and
// VariantSummary.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/vareval/vareval.h"

namespace plx {

using EvaluatorList = std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>;

// The modules that print it read processedLoci after the last merge.
EvaluatorList makeEvaluators(const uint64_t* processedLoci);

// The three summary modules.
std::unique_ptr<VariantEvaluator::Evaluator> makeIndelSummary();
std::unique_ptr<VariantEvaluator::Evaluator> makeMultiallelicSummary(const uint64_t* processedLoci);
std::unique_ptr<VariantEvaluator::Evaluator> makeVariantSummary(const uint64_t* processedLoci);

}  // namespace plx
