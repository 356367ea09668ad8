// The Genotyper algo: its options, the objects it builds once for the run
// (indel pair-HMM, SNP lookup tables) and its registration.
#include "algo/genotyper/genotyper.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/optiontable.h"
#include "algo/pairhmm/pairhmm.h"
#include "base/errorformat.h"
#include "readdata/reference/fahandle.h"

namespace plx {

namespace {

const OptionSpec kVarTypeRow[] = {
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kQualityRows[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {nullptr, 0, 0, nullptr},
};

// The indel gap model: gap open 45, gap continuation 10.
constexpr int kIndelGapOpen = 45;
constexpr int kIndelGapContinuation = 10;

}  // namespace

static TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "Genotyper");

Genotyper::Genotyper(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argc, argv) {
    OptionTable options({kAnnotationRows, kVarTypeRow, kConfidenceRows, kEmitModeRow, kQualityRows,
                         kGivenRow, kMergeRow});
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.vcf[.gz]")) return;

    std::vector<std::string> annotations;
    std::string givenPath;
    bool merge = false;
    OptionBindings bindings(name);
    bindCallingOptions(bindings, annotations, givenPath, merge, 3);
    bindings
        .on("var_type",
            [&](const char* value) {
                if (!strcasecmp(value, "SNP")) {
                    param_.varType = 1;
                } else if (!strcasecmp(value, "INDEL")) {
                    param_.varType = 2;
                } else if (!strcasecmp(value, "BOTH") || !strcasecmp(value, "ALL")) {
                    param_.varType = 3;
                } else {
                    bindings.fail(std::string(": unknown variant type ") + value);
                }
            })
        .bounded("min_base_qual", param_.minBaseQual, 0, 255)
        // The tables' size check in initLookup bounds it from above.
        .bounded("ploidy", param_.ploidy, 1, INT32_MAX);
    options.parse(argc, argv, bindings);
    if (takeOutputOrMerge(argc, argv, optind, merge, false)) return;

    requireReferenceAndReads();

    if (!givenPath.empty()) openGivenAlleles(givenPath);

    if (!annotations.empty()) setAnnotations(annotations);

    pairHmm_ = std::make_unique<PairHMM>(kIndelGapOpen, kIndelGapContinuation);
    param_.pairHmm = pairHmm_.get();

    try {
        initLookup(lookup_, param_);
    } catch (const std::invalid_argument& e) {
        // The size refusal names the ploidy; like every option error it
        // starts with the algo name.
        const char* text = e.what();
        if (std::strncmp(text, name.c_str(), name.size()) == 0) throw;
        bindings.fail(text);
    }
}

Genotyper::~Genotyper() = default;

std::unique_ptr<Algo::Engine> Genotyper::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

}  // namespace plx
