/*
 * Turns a command-line segment into a built algo, and gives algos and their engines shared checks
 * and temporary names. Builders enter one name-to-builder map; createAlgo looks argv[0] up in it,
 * and teardownAlgoBuilders walks it at the end. The checks throw when the run's mode, an input or
 * the output argument does not suit the algo. The rule for which step window owns a read is kept
 * here too, and like the temporary names it works from the shard.
 */
#include "algo/algo.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"

namespace plx {

const char* const modeNames[3] = {"traversal", "sharded traversal", "non-traversal"};

// With intervals 100-200 and 300-400 on one contig, a window starting at 300 gets 200, so it also
// takes a read starting at 250. A later window starting at 350 gets 350 back, and the first
// interval's window at 100 gets 0.
uint32_t readStartLowerBound(const Shard& shard, uint32_t stepStart) {
    if (!shard.interval || stepStart != shard.interval->start) return stepStart;
    if (shard.ordinal > 0) {
        // The traversal intervals are one array indexed by ordinal.
        const Interval& previous = shard.interval[-1];
        // Names are compared by text, since equal contigs need not share a pointer. A different or
        // null contig falls through to 0, as no earlier interval then owns the reads in front.
        if (previous.contig && shard.interval->contig &&
            std::strcmp(previous.contig, shard.interval->contig) == 0)
            return previous.end;
    }
    return 0;
}

void Algo::init() {
    const int32_t m = context ? context->mode : kModeTraversal;
    // The mask keeps the shift count within 0 to 31 for whatever mode arrives. Help mode is 31, so
    // it passes here only after helpRequested has set that bit; otherwise it ends below as an
    // unknown mode.
    if (supportedModes & (int32_t(1) << (m & 31))) return;
    // These texts are part of the interface: thrown as they stand.
    if (m < 0 || m > 2) {
        throwUntranslated<std::runtime_error>("Algo " + name + " unknown mode " +
                                              std::to_string(m));
    }
    throwUntranslated<std::runtime_error>("Algo " + name + " does not support " + modeNames[m] +
                                          " mode");
}

void Algo::checkOutputsNow() const {
    if (context && context->checkOutputs) context->checkOutputs(*this);
}

bool Algo::helpRequested() {
    if (!context || context->mode != kModeHelp) return false;
    // The constructor stops after printing its help, so this bit is what lets a later init accept
    // the algo.
    supportedModes |= int32_t(1u << kModeHelp);
    return true;
}

bool Algo::printHelp(const OptionTable& options, const char* driverPart, const char* algoPart) {
    if (!helpRequested()) return false;
    options.printAlgoHelp(name.c_str(), driverPart, algoPart);
    return true;
}

const char* Algo::outputArgument(int argc, char** argv, int first, bool extraAllowed) const {
    if (first >= argc) throwUntranslated<std::invalid_argument>(name + optiontext::kMissingOutput);
    if (!extraAllowed && argc - first > 1) {
        throwUntranslated<std::invalid_argument>(name + optiontext::kExtraArgument);
    }
    return argv[first];
}

void Algo::requireReferenceAndReads() const {
    // The context itself must not be null here, unlike in init or referenceContigs. The message
    // names both inputs when both are lacking, so the user sees them at once.
    if (!context->reference) {
        throwUntranslated<std::invalid_argument>(
            name + (context->reads ? optiontext::kMissingReference
                                   : optiontext::kMissingReferenceAndBam));
    }
    requireReads();
}

void Algo::requireReads() const {
    if (!context->reads) throwUntranslated<std::invalid_argument>(name + optiontext::kMissingBam);
}

ContigLengths Algo::referenceContigs() const {
    if (!context || !context->reference) return {};
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    context->reference->getContigs(contigs, indexOf);
    return contigLengthsOf(contigs);
}

void Algo::Engine::beginRegion() {
    start = context->shard.start;
    end = context->shard.end;
}

std::string Algo::tempfile(const std::string& tempDir, const std::string& file, int keep) {
    return makeTempFile(tempDir, file, keep);
}

// For "out.vcf.gz", keep 7 and shard 12, head is 3 and the name becomes "out_12.vcf.gz". The name
// must be longer than keep: an equal length is refused too, since nothing would stand before the
// suffix.
std::string Algo::Engine::tempfile(const std::string& file, int keep) const {
    if (keep < 0 || file.size() <= size_t(keep)) {
        PLX_THROW(std::runtime_error, "Cannot make a temporary name for %s keeping %d characters\n",
                  file.c_str(), keep);
    }
    const size_t head = file.size() - size_t(keep);
    const std::string name =
        file.substr(0, head) + "_" + std::to_string(context->shard.seq) + file.substr(head);
    // The run's directory is the owning algo's; a walker's context carries
    // the same one.
    const AlgoContext* runContext = algo && algo->context ? algo->context : context;
    return Algo::tempfile(runContext->tempDir, name, keep);
}

std::map<std::string, AlgoBuilder*>& algoRegistry() {
    // Built on first use, so that it exists before the first registration
    // whatever the order of static initialisation.
    static std::map<std::string, AlgoBuilder*> registry;
    return registry;
}

void registerAlgo(const std::string& name, AlgoBuilder* builder) {
    algoRegistry()[name] = builder;
}

void teardownAlgoBuilders() {
    std::set<AlgoBuilder*> done;
    for (const auto& [name, builder] : algoRegistry()) {
        // One builder may be registered under several names; the set of pointers already seen
        // keeps its teardown from running twice.
        if (done.insert(builder).second) builder->teardown();
    }
}

std::unique_ptr<Algo> createAlgo(AlgoContext* context, int argc, char** argv) {
    auto& registry = algoRegistry();
    // An empty segment has no argv[0] to read, so it is treated as an unknown algo with an empty
    // name.
    auto it = argc > 0 ? registry.find(argv[0]) : registry.end();
    if (it == registry.end()) {
        std::fprintf(stderr, "Unknown algo %s\n", argc > 0 ? argv[0] : "");
        return nullptr;
    }
    return it->second->create(context, argc, argv);
}

}  // namespace plx
