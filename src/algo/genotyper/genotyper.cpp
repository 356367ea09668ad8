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
#include "readdata/reads/fahandle.h"

namespace plx {

namespace {

const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char* const kEmitModes[] = {"variant", "confident", "all"};

// The indel gap model: gap open 45, gap continuation 10.
constexpr int kIndelGapOpen = 45;
constexpr int kIndelGapContinuation = 10;

}  // namespace

static TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "Genotyper");

Genotyper::Genotyper(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argv[0]) {
    setCommandLine(argc, argv);
    OptionTable options;
    options.addOptions(kOptions);

    if (context->mode == kModeHelp) {
        supportedModes |= int32_t(1u << kModeHelp);
        options.printAlgoHelp(argv[0], "-i input.bam -r reference.fasta [driver_options]",
                              "[algo_options] output.vcf[.gz]");
        return;
    }

    auto fail = [this](const std::string& text) {
        throwUntranslated<std::invalid_argument>(name + text);
    };
    std::vector<std::string> annotations;
    std::string givenPath;
    bool merge = false;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == 'd') {
            dbsnpPath = optarg;
            continue;
        }
        if (c != 0) fail(": unknown option");
        const std::string option = options.rows[size_t(index)].name;
        const char* value = optarg;
        if (option == "annotation") {
            appendAnnotationNames(value, annotations);
        } else if (option == "var_type") {
            if (!strcasecmp(value, "SNP")) {
                param_.varType = 1;
            } else if (!strcasecmp(value, "INDEL")) {
                param_.varType = 2;
            } else if (!strcasecmp(value, "BOTH") || !strcasecmp(value, "ALL")) {
                param_.varType = 3;
            } else {
                fail(std::string(": unknown variant type ") + value);
            }
        } else if (option == "call_conf") {
            callConf = std::strtod(value, nullptr);
        } else if (option == "emit_conf") {
            emitConf = std::strtod(value, nullptr);
        } else if (option == "emit_mode") {
            const auto* found = std::find_if(std::begin(kEmitModes), std::end(kEmitModes),
                                             [&](const char* m) { return !strcasecmp(m, value); });
            if (found == std::end(kEmitModes)) fail(std::string(": unknown emit mode ") + value);
            emitMode = int32_t(found - std::begin(kEmitModes));
        } else if (option == "min_base_qual") {
            const long q = std::strtol(value, nullptr, 10);
            if (q < 0 || q > 255) fail(std::string(": invalid min_base_qual ") + value);
            param_.minBaseQual = int32_t(q);
        } else if (option == "ploidy") {
            // The tables' size check in initLookup bounds it from above.
            const long p = std::strtol(value, nullptr, 10);
            if (p < 1 || p > INT32_MAX) fail(std::string(": invalid ploidy ") + value);
            param_.ploidy = int32_t(p);
        } else if (option == "given") {
            givenPath = value;
        } else if (option == "merge") {
            merge = true;
        }
    }
    if (optind >= argc) fail(": missing output file");
    if (!merge && argc - optind > 1) fail(": extra argument after output");
    outputPath = argv[optind];

    if (merge) {
        if (context->mode != kModeNonTraversal) {
            fail(": --merge must not have input reference or bam files");
        }
        if (argc - optind < 2) fail(": no partial files for merge");
        mergePartialFiles(std::vector<std::string>(argv + optind + 1, argv + argc));
        return;
    }

    if (!context->reference && !context->reads) fail(": missing reference and bam input");
    if (!context->reference) fail(": missing reference");
    if (!context->reads) fail(": missing bam input");

    if (!givenPath.empty()) {
        givenAlleles = std::make_unique<VCFCache>(givenPath.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> indexOf;
        context->reference->getContigs(contigs, indexOf);
        if (!givenAlleles->checkContigs(contigs, indexOf, false)) {
            fail(": contigs in vcf " + givenPath + " are not compatible with the reference");
        }
    }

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
        fail(text);
    }
}

Genotyper::~Genotyper() = default;

std::unique_ptr<Algo::Engine> Genotyper::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

}  // namespace plx
