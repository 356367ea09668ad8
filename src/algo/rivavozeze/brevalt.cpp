// The Brevalt algo: its option table, defaults and dialect, and its
// registration; everything else runs on the Rivavozeze's code.
#include "algo/rivavozeze/brevalt.h"

#include "algo/optiontable.h"
#include "base/logger.h"

namespace plx {

namespace {

const Logger brevaltLogger("Brevalt");

const OptionSpec kVarTypeRow[] = {
    {"var_type", 1, 0,
     "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kChimericRow[] = {
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kBrevaltPhasingRow[] = {
    {"phasing", 1, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kTrimAdaptorRow[] = {
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kAssemblyQualRow[] = {
    {"min_base_qual_asm", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The Rivavozeze's rows with Brevalt's own among them.
void addBrevaltOptions(OptionTable& options) {
    options.addOptions({VariantCallAlgo::kAnnotationRows, kVarTypeRow, VariantCallAlgo::kConfidenceRows,
                        VariantCallAlgo::kEmitModeGVCFRow, kChimericRow, VariantCallAlgo::kGivenRow,
                        Rivavozeze::kAssemblyRows, VariantCallAlgo::kMergeRow, Rivavozeze::kModelRows,
                        kBrevaltPhasingRow, Rivavozeze::kGraphRows, kTrimAdaptorRow, Rivavozeze::kTuningRows,
                        kAssemblyQualRow});
}

}  // namespace

static TemplateAlgoBuilder<Brevalt> brevaltBuilder("Brevalt", "Brevalt");

std::mutex Brevalt::metricsMutex;
std::mutex Brevalt::debugMutex;
DebugLocations Brevalt::debugLocations;
const CallerDialect Brevalt::dialect{
    &brevaltLogger,
    &Brevalt::debugLocations,
    &Brevalt::debugMutex,
    &Brevalt::metricsMutex,
    &addBrevaltOptions,
    /*assemblyQualFollowsMinBaseQual=*/false,
    /*graphPhasing=*/true,
    /*wideActivitySpread=*/false,
    /*widenByDeletions=*/true,
    /*warnLongIndels=*/true,
};

Rivavozeze::Param Brevalt::defaults() {
    Param param;
    // The bad-mate bit joins after parsing, by the chimeric-read rule.
    param.readExclusionMask = 0;
    // Soft-clipped bases stay: breakends are made from them.
    param.readClipFlags = 0;
    param.assembleMode = 8;
    param.assemblyMinBaseQual = 6;
    return param;
}

Brevalt::Brevalt(AlgoContext* context, int argc, char** argv)
    : Rivavozeze(context, argc, argv, dialect, defaults()) {}

int32_t Brevalt::debugLevelFor(const Interval& region) {
    return debugLocations.levelFor(region);
}

}  // namespace plx
