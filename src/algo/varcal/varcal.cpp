/*
 * Collects the variant sites for recalibration and drives the run from command line to final
 * outputs. The constructor parses and checks the options and seeds the random generator, then
 * init() opens the VCF readers and parses the resources. An Engine works on its own copies of
 * those readers: it gathers sites step by step, and endRegion() hands them over as a Result.
 * processResult() moves these into the shared data list, on which done() runs prepareAnnotations()
 * and then recalibrate(). In help mode the constructor returns early and outputPath stays empty,
 * which later calls test before doing any work.
 */
#include "algo/varcal/varcal.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/redact.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "stats/javarandom.h"

namespace plx {

namespace {

TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal", "VarCal");

// Used when the random device cannot be read. It fits in 32 bits, so the cast in randomSeed loses
// nothing.
constexpr int64_t kDefaultSeed = 47382911;
// Draws discarded after seeding, so that the first numbers used are those of
// a well-mixed state.
constexpr int kSeedWarmUp = 801;

// The number after the name says whether the option takes a value; only consistent does not. Each
// name needs a handler among the bindings in the constructor, and the null entry ends the table.
const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, nullptr},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0,
     "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot datat output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// For text that does not parse as a value of the option's type, or that names no known choice.
[[noreturn]] void invalidValue(const std::string& algo, const char* option, const char* value) {
    PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", algo, option, value);
}

// For a number that the option's type cannot hold; notInRange is for options that set their own
// bounds.
[[noreturn]] void outOfRange(const std::string& algo, const char* option, const char* value) {
    PLX_THROW(std::invalid_argument, "%s: %s val %s is out of range\n", algo, option, value);
}

[[noreturn]] void notInRange(const std::string& algo, const char* option, const char* value,
                             const std::string& what) {
    PLX_THROW(std::invalid_argument, "%s: %s val %s is %s\n", algo, option, value, what);
}

// The buffer holds 63 characters and snprintf cuts off the rest, so this suits short numbers such
// as the option bounds: 100.0 with "%f" gives 100.000000.
std::string formatNumber(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// Fills value only when all four bytes were read; on failure it returns false and leaves value as
// it was.
static bool readSeed(const char* device, int32_t* value) {
    uint8_t bytes[4] = {};
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(device);
        return false;
    }
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so the loop continues until the buffer is full,
    // the input ends or an error occurs.
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        // A signal interrupted the call before any data arrived; this is not a failure, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) std::perror(device);
            break;
        }
        got += size_t(n);
    }
    ::close(fd);
    // Reached with too few bytes after an early end of input or a read error; a partly filled seed
    // is not used.
    if (got < sizeof bytes) return false;
    std::memcpy(value, bytes, sizeof *value);
    return true;
}

int32_t randomSeed(const char* device) {
    int32_t value = 0;
    if (readSeed(device, &value)) return value;
    // Seed 0 would mean "draw one" again: say which seed the run uses instead.
    std::fprintf(stderr, "VarCal: %s unreadable, using seed %lld\n", device,
                 static_cast<long long>(kDefaultSeed));
    return int32_t(kDefaultSeed);
}

// Counts capacities instead of sizes, because reserved but unused space occupies memory too. The
// 1024 is a flat allowance on top.
int64_t VarCal::Result::memoryEstimate() const {
    int64_t bytes = 1024 + int64_t(siteList.capacity()) * int64_t(sizeof(VariantDatum));
    for (const VariantDatum& site : siteList) {
        bytes += int64_t(site.x.capacity()) * int64_t(sizeof(double));
        // Counts one bit per element, rounded up to whole bytes: a capacity of 10 gives 17 / 8 = 2
        // bytes.
        bytes += int64_t((site.missing.capacity() + 7) / 8);
        // A capacity no larger than that of an empty string means the characters lie inside the
        // string object, which sizeof(VariantDatum) has already counted. Longer strings have a
        // heap block, with one more byte for the terminator.
        if (site.alleles.capacity() > std::string().capacity())
            bytes += int64_t(site.alleles.capacity()) + 1;
    }
    return bytes;
}

// These members are defined here because destroying the reader needs the complete VCFCache type
// from vcfcache.h.
VarCal::Resource::Resource() = default;
VarCal::Resource::~Resource() = default;
// Being noexcept, the move lets a vector of resources grow by moving its elements.
VarCal::Resource::Resource(Resource&&) noexcept = default;
VarCal::Resource& VarCal::Resource::operator=(Resource&&) noexcept = default;

// Options are parsed first, then checked for completeness, and only then are the contigs and the
// random generator set up. Any bad or missing option throws, so a constructed object outside help
// mode has all its required settings.
VarCal::VarCal(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kOptions});
    if (printHelp(options, "-r reference.fasta [driver_options]",
                  "--vcf input.vcf --var_type SNP \\\n"
                  "         --resource resource.vcf --resource_param resource_params \\\n"
                  "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                  "         --tranches_file tranches_file [algo_options] recal.vcf"))
        return;

    commandLine = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    // It goes into the recalibration file's header: no URL credentials there.
    commandLine = "\"" + redactCommandLine(commandLine) + "\"";

    std::set<std::string> ignored;
    std::string pendingResource;
    // This flag, not the path being empty, tells whether a --resource is still waiting for its
    // --resource_param.
    bool resourcePending = false;

    OptionBindings bindings(name);
    // The strict flag is set for the input VCF and clear for the resource files.
    const auto checkContigs = [this](const char* path, bool strict) {
        if (!checkVcfContigs(this->context->reference, path, strict)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + path +
                                                     " are not compatible with reference");
        }
    };
    const auto pairingError = [this] {
        throwUntranslated<std::invalid_argument>(name +
                                                 ": --resource_param need follow --resource");
    };
    // Makes a handler that writes straight into field. The handler keeps a reference, so field
    // must outlive the parsing; the callers pass members of this object.
    const auto integer = [this](const char* option, int32_t& field) {
        return [this, option, &field](const char* value) {
            const int rc = parseInt(value, &field);
            if (rc == EINVAL) invalidValue(name, option, value);
            if (rc == ERANGE) outOfRange(name, option, value);
        };
    };
    // Like integer, but refuses values below 1, so that a negative value in such a field can stand
    // for "not given".
    const auto positive = [this](const char* option, int32_t& field) {
        return [this, option, &field](const char* value) {
            const int rc = parseIntInRange(value, 1, INT32_MAX, &field);
            if (rc == EINVAL) invalidValue(name, option, value);
            if (rc == ERANGE) notInRange(name, option, value, "not an integer >= 1");
        };
    };
    const auto real = [this](const char* option, double& field) {
        return [this, option, &field](const char* value) {
            const int rc = parseDouble(value, &field);
            if (rc == EINVAL) invalidValue(name, option, value);
            if (rc == ERANGE) outOfRange(name, option, value);
        };
    };
    const auto nonNegative = [this](const char* option, double& field) {
        return [this, option, &field](const char* value) {
            const int rc = parseDoubleInRange(value, 0.0, DBL_MAX, &field);
            if (rc == EINVAL) invalidValue(name, option, value);
            if (rc == ERANGE)
                notInRange(name, option, value, "not a double >= " + formatNumber("%f", 0.0));
        };
    };

    // The handlers refer to local variables of this constructor, so parsing has to finish before
    // it returns. The resource pairing relies on their being run in command-line order.
    bindings
        .on("vcf",
            [&](const char* value) {
                inputPath = value;
                checkContigs(value, true);
            })
        .on("var_type",
            [&](const char* value) {
                static const char* const kTypes[] = {"SNP", "INDEL", "BOTH"};
                for (int i = 0; i < 3; ++i) {
                    if (strcasecmp(value, kTypes[i]) == 0) {
                        // SNP becomes 1, INDEL 2 and BOTH 3, the same codes that variantTypeName
                        // uses; as bits, BOTH is SNP and INDEL together.
                        varTypeMask = i + 1;
                        varTypeText = value;
                        return;
                    }
                }
                invalidValue(name, "var_type", value);
            })
        .on("resource",
            [&](const char* value) {
                // A second --resource before the first has received its parameters is an error,
                // not a replacement.
                if (resourcePending) pairingError();
                checkContigs(value, false);
                pendingResource = value;
                resourcePending = true;
            })
        .on("resource_param",
            [&](const char* value) {
                if (!resourcePending) pairingError();
                // Completes the pair and clears the pending state, so a further --resource_param
                // needs a --resource of its own.
                resourceArgs.emplace_back(pendingResource, value);
                pendingResource.clear();
                resourcePending = false;
            })
        .list("aggregate_data", aggregatePaths)
        .on("annotation",
            [&](const char* value) {
                // Names are compared exactly, so two spellings that differ in case count as
                // different annotations.
                for (const std::string& a : annotations) {
                    if (a == value) {
                        throwUntranslated<std::invalid_argument>(name + ": --annotation " + value +
                                                                 " duplicated");
                    }
                }
                annotations.emplace_back(value);
            })
        .on("tranche",
            [&](const char* value) {
                double target = 0;
                // These are the bounds that the Tranche constructor enforces, applied here so that
                // a bad target stops the run before any site is read.
                const int rc = parseDoubleInRange(value, 0.0, 100.0, &target);
                if (rc == EINVAL) invalidValue(name, "tranche", value);
                if (rc == ERANGE) {
                    notInRange(name, "tranche", value,
                               "out of range [" + formatNumber("%f", 0.0) + ", " +
                                   formatNumber("%f", 100.0) + "]");
                }
                targets.push_back(target);
            })
        .on("all_poly",
            [&](const char* value) {
                if (parseBool(value, &all_poly) != 0) invalidValue(name, "all_poly", value);
            })
        .on("ignore_input_filters",
            [&](const char* value) {
                std::vector<std::string> pieces;
                splitString(value, ",", pieces);
                for (std::string& piece : pieces) {
                    // A lone "." is the VCF mark for a missing value, not a filter name, so it is
                    // dropped: "A,.,B" adds only A and B.
                    if (piece != ".") ignored.insert(std::move(piece));
                }
            })
        .on("max_gaussians", positive("max_gaussians", param.max_gaussians))
        .on("max_neg_gaussians", positive("max_neg_gaussians", param.max_neg_gaussians))
        .on("srand",
            [&](const char* value) {
                // Parsed into a local first, so seed changes only when the value is valid.
                int64_t s = 0;
                const int rc = parseLong(value, &s);
                if (rc == EINVAL) invalidValue(name, "srand", value);
                if (rc == ERANGE) outOfRange(name, "srand", value);
                seed = s;
            })
        .on("consistent", [&](const char*) { param.consistent = 1; })
        .on("partsize", positive("partsize", param.partsize))
        .on("shrinkage", real("shrinkage", param.shrinkage))
        .on("dirichlet", real("dirichlet", param.dirichlet))
        .on("prior_counts", real("prior_counts", param.prior_counts))
        .on("max_mq", nonNegative("max_mq", param.max_mq))
        .on("kmeans_iter", integer("kmeans_iter", param.kmeans_iter))
        .on("max_iter", positive("max_iter", param.max_iter))
        .on("min_iter", integer("min_iter", param.min_iter))
        .on("min_training_variants", integer("min_training_variants", param.min_training_variants))
        .on("std_thresh", nonNegative("std_thresh", param.std_thresh))
        .on("prob_tol", nonNegative("prob_tol", param.prob_tol))
        .on("min_accept_lod", real("min_accept_lod", param.min_accept_lod))
        .on("bad_lod_thresh", real("bad_lod_thresh", param.bad_lod_thresh))
        .text("tranches_file", tranchesPath)
        .on("plot_sample_size", integer("plot_sample_size", plot_sample_size))
        .on("plot_simu_steps", positive("plot_simu_steps", plot_simu_steps))
        .text("plot_file", plotPath)
        .on("target_titv", nonNegative("target_titv", target_titv))
        .on("iter_for_marginal", positive("iter_for_marginal", param.iter_for_marginal))
        .on("iter_for_marginal_mode",
            integer("iter_for_marginal_mode", param.iter_for_marginal_mode))
        .on("debug", integer("debug", param.debug));
    options.parse(argc, argv, bindings);

    // Catches a final --resource without parameters, which no later handler could notice.
    if (resourcePending) pairingError();
    // A negative count means the option was not given, since its handler accepts only 1 and up.
    // The default waits until after parsing because --var_type may come later on the command line:
    // INDEL gets 4, SNP and BOTH get 8.
    if (param.max_gaussians < 0) param.max_gaussians = varTypeMask == 2 ? 4 : 8;
    std::fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
    // Relies on optind, which is meaningful only once the options have been parsed.
    outputPath = outputArgument(argc, argv, optind);
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    if (inputPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": missing input vcf file");
    if (resourceArgs.empty()) {
        throwUntranslated<std::invalid_argument>(
            name + ": missing options --resource and --resource_param");
    }
    if (tranchesPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": missing option --tranches_file");
    if (annotations.empty())
        throwUntranslated<std::invalid_argument>(name + ": missing option --annotation");

    context->reference->getContigs(contigs, contigIndex);
    ignoredFilters = std::make_unique<std::set<std::string>>(std::move(ignored));

    // Zero asks for a drawn seed, also when it was given as --srand 0. Any other value makes the
    // generator's start repeatable.
    if (seed == 0) seed = randomSeed();
    random = std::make_unique<JavaUtil::Random>(seed);
    // Advances the generator by hand with the step of java.util.Random: multiply, add, keep the
    // low 48 bits. The arithmetic is unsigned because the product can exceed 64 bits, and signed
    // overflow would be undefined.
    uint64_t state = uint64_t(random->seed);
    for (int i = 0; i < kSeedWarmUp; ++i)
        state = (state * 0x5DEECE66DULL + 0xBULL) & ((1ULL << 48) - 1);
    random->seed = int64_t(state);
}

VarCal::~VarCal() = default;

// Lists only the paths that were set, so a run without --plot_file reports two outputs and help
// mode reports none.
std::vector<std::string> VarCal::outputs() const {
    std::vector<std::string> paths;
    for (const std::string* path : {&outputPath, &tranchesPath, &plotPath}) {
        if (!path->empty()) paths.push_back(*path);
    }
    return paths;
}

// Pairs each input path with the option it came from. The reference is not among them.
std::vector<AlgoInput> VarCal::inputs() const {
    std::vector<AlgoInput> files;
    if (!inputPath.empty()) files.push_back({"--vcf file", inputPath});
    for (const auto& [path, param] : resourceArgs) files.push_back({"--resource file", path});
    for (const std::string& path : aggregatePaths) files.push_back({"--aggregate_data file", path});
    return files;
}

// Has to agree with the readers that the Engine constructor copies: one for the input and one for
// each aggregate and resource file. One input, one aggregate and two resources make 4.
size_t VarCal::filesPerEngine() const {
    if (outputPath.empty()) return 0;  // help mode
    return 1 + aggregatePaths.size() + resourceArgs.size();
}

// Must run before engines are created, because each engine copies the readers and resources set up
// here.
void VarCal::init() {
    Algo::init();
    if (outputPath.empty()) return;  // help mode
    for (const std::string& path : aggregatePaths)
        aggregateReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const auto& [path, text] : resourceArgs) {
        Resource resource;
        // Fills the resource from its path and its --resource_param text; it is then moved into
        // the list because its reader has a single owner.
        parseResource(resource, path, text);
        resources.push_back(std::move(resource));
    }
    if (!inputPath.empty()) inputReader = std::make_unique<VCFCache>(inputPath.c_str());
}

std::unique_ptr<Algo::Engine> VarCal::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// Takes over the sites of one finished region. The elements are moved, so their annotation vectors
// and allele strings are not copied, and data keeps the order in which results arrive.
void VarCal::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    auto* sites = dynamic_cast<Result*>(result.get());
    // A result of another type, or none at all, adds nothing.
    if (!sites) return;
    data.insert(data.end(), std::make_move_iterator(sites->siteList.begin()),
                std::make_move_iterator(sites->siteList.end()));
}

// Annotations are prepared on the complete site list before recalibration starts. The generator,
// filters and readers are released only after recalibrate() has returned.
void VarCal::done() {
    if (outputPath.empty()) return;  // help mode
    std::fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
    prepareAnnotations();
    recalibrate();
    random.reset();
    ignoredFilters.reset();
    aggregateReaders.clear();
    resources.clear();
    inputReader.reset();
}

// --- engine ---

VarCal::Engine::Engine(AlgoContext* context, VarCal* algo)
    : Algo::Engine(context, algo), varcal_(algo) {
    // An engine positions its readers on its own contig and fetches its own ranges, so it works on
    // copies and leaves those of the algorithm untouched.
    for (const auto& reader : algo->aggregateReaders)
        aggregateReaders.push_back(std::make_unique<VCFCache>(*reader));
    for (const Resource& r : algo->resources) {
        // Copied field by field because Resource can only be moved. A field added to Resource must
        // be added here too, or engines will see its default value.
        Resource copy;
        copy.known = r.known;
        copy.training = r.training;
        copy.bad = r.bad;
        copy.truth = r.truth;
        copy.consensus = r.consensus;
        copy.prior = r.prior;
        copy.name = r.name;
        copy.reader = std::make_unique<VCFCache>(*r.reader);
        resources.push_back(std::move(copy));
    }
    if (algo->inputReader) inputReader = std::make_unique<VCFCache>(*algo->inputReader);
}

VarCal::Engine::~Engine() = default;

// Points every reader at the region's contig before processReads fetches from it; the steps pass
// only positions.
void VarCal::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const char* contig = context->shard.contig;
    for (auto& reader : aggregateReaders) reader->setContig(contig);
    for (Resource& r : resources) r.reader->setContig(contig);
    if (inputReader) inputReader->setContig(contig);
}

// Collects the sites of one step, first from the input and then from the aggregate files, and
// matches them with the resources at the end, so that sites of both kinds are covered.
void VarCal::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;  // no reads are kept
    if (!inputReader) return;
    // The counter is looked up once and kept for later calls. The timer runs until the function
    // returns, so it covers collecting and matching as well as fetching.
    static ProfileCounter* const counter = getProfileCounter("fetch_db");
    ProfileTimer timer(counter);
    // Index of the first site this step adds; siteList may already hold sites from earlier steps
    // of the region.
    const size_t first = siteList.size();
    // The list of views is reused from step to step and reader to reader, so it is emptied before
    // each getOverlapping call.
    recordViews.clear();
    inputReader->fetch(stepStart, stepEnd);
    inputReader->getOverlapping(stepStart, stepEnd, recordViews);
    // The last argument tells input sites (false) from aggregate sites (true).
    collectSites(stepStart, stepEnd, recordViews, siteList, false);
    for (auto& reader : aggregateReaders) {
        recordViews.clear();
        reader->fetch(stepStart, stepEnd);
        reader->getOverlapping(stepStart, stepEnd, recordViews);
        collectSites(stepStart, stepEnd, recordViews, siteList, true);
    }
    matchResources(stepStart, stepEnd, first);
}

std::unique_ptr<Algo::Result> VarCal::Engine::endRegion() {
    // Done once per site, after the last step of the region, because the result replaces the prior
    // it was computed from; a second pass would convert it again.
    for (VariantDatum& site : siteList) site.prior = priorOdds(site.prior);
    auto result = std::make_unique<Result>();
    result->siteList = std::move(siteList);
    // A moved-from vector has no guaranteed content, so it is cleared to let the next region start
    // empty.
    siteList.clear();
    return result;
}

}  // namespace plx
