/*
 * Writes score lines for each shard into a temporary file and feeds those files to one sorter,
 * which owns the final output. The constructor checks the options and the output path and builds
 * the sorter; init() then passes it the temporary directory. Each engine runs beginRegion(),
 * processReads() for successive steps and endRegion(), whose result carries only the file's path.
 * processResult() copies that file into the sorter and deletes it. Only done() closes the sorter;
 * destruction before that discards its output.
 */
#include "algo/dedup/locuscollector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfsort.h"

namespace plx {

namespace {

// Only fun has help text; the others are accepted but not listed.
const OptionSpec kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr int32_t kDefaultReadahead = 600;
constexpr int kSorterGroups = 256;

TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector", "Zorar");

// Whether the output can be created, without touching an existing one: the
// sorter writes it under a hidden name and renames it at the end.
int outputCreatable(const std::string& path) {
    // Opened without O_CREAT or O_TRUNC, so a missing path is an error and existing content stays
    // as it is.
    if (writesInPlace(path.c_str())) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    const std::string part = createPartFile(path);
    if (part.empty()) return errno;
    removeCreated(part);
    return 0;
}

}  // namespace

LocusCollector::LocusCollector(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    if (context->intervals)
        throwUntranslated<std::invalid_argument>("LocusCollector: interval not supported.");
    OptionTable options({kOptions});
    // Help mode leaves here with sorter still null, which is why init(), done() and the destructor
    // all test it.
    if (printHelp(options, kDriverReads, "--fun score_info [algo_options] score.txt[.gz]")) return;

    OptionBindings bindings(name);
    bindings.integer("readahead", readahead, INT32_MIN, INT32_MAX)
        .integer("readbehind", readbehind, INT32_MIN, INT32_MAX)
        .on("fun",
            [this](const char* value) {
                if (std::strcmp(value, "score_info") == 0) {
                    function = 0;
                } else if (std::strcmp(value, "fixmate") == 0) {
                    function = 1;
                } else {
                    throwUntranslated<std::invalid_argument>("LocusCollector: unknown function " +
                                                             std::string(value));
                }
            })
        .integer("pair_start_dist_thr", params.pairStartDistThr, INT32_MIN, INT32_MAX)
        .integer("score_info_reduce", params.scoreInfoReduce, INT32_MIN, INT32_MAX)
        .on("fixmate", [this](const char*) { includeAll |= 1; })
        // The sorter needs room for at least one line per chunk.
        .integer("block_size", blockSize, 1, INT32_MAX);
    options.parse(argc, argv, bindings);
    // Set after parsing, so the bit depends on the final value of fun and adds to the one the
    // fixmate option may have set: both together give 3.
    if (function == 1) includeAll |= 2;
    const char* output = outputArgument(argc, argv, optind);
    requireReads();
    outputPath = output;
    // An empty path is reported as ENOENT without probing the file system.
    if (const int err = outputPath.empty() ? ENOENT : outputCreatable(outputPath)) {
        throwUntranslated<std::invalid_argument>("LocusCollector: cannot open file " + outputPath +
                                                 ", " + std::strerror(err));
    }
    if (readahead <= 0) readahead = kDefaultReadahead;
    // Runs after readahead has its final value: the default 600 gives 1200. Past INT32_MAX / 2 the
    // doubling would overflow, so it stops at INT32_MAX. Both distances are positive from here on,
    // which the engine's casts to uint32_t rely on.
    if (readbehind <= 0) readbehind = readahead <= INT32_MAX / 2 ? 2 * readahead : INT32_MAX;

    sorter = std::make_unique<VcfSorter>(name, context->reads->mergedHeader->contigs, outputPath,
                                         blockSize, kSorterGroups);
    sorter->pool = context->pool;
    supportedModes |= int32_t(1) << kModeSharded;
}

void LocusCollector::init() {
    Algo::init();
    if (sorter) sorter->tmpDir = context->tempDir;
}

// Without done() the run did not complete: no score file may look complete,
// nor replace a file of that name.
LocusCollector::~LocusCollector() {
    if (sorter) sorter->discard();
}

void LocusCollector::done() {
    if (!sorter) return;
    // If close() throws, sorter is still set and the destructor discards the output; after reset()
    // there is nothing left to discard.
    sorter->close();
    sorter.reset();
}

void LocusCollector::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    // result keeps ownership, so lines stays valid until this method returns.
    auto* lines = dynamic_cast<Result*>(result.get());
    if (!lines) PLX_THROW(std::logic_error, "%s: a shard result that is not a score-file result", name);
    FILE* in = std::fopen(lines->path.c_str(), "r");
    if (!in) {
        throwUntranslated<std::invalid_argument>("LocusCollector: cannot open file " + lines->path +
                                                 ", " + std::strerror(errno));
    }
    try {
        sorter->addStream(in);
    } catch (...) {
        // The stream and the shard's file are released on failure too, before the sorter's
        // exception goes on to the caller.
        std::fclose(in);
        removeCreated(lines->path);
        throw;
    }
    std::fclose(in);
    removeCreated(lines->path);
}

std::unique_ptr<Algo::Engine> LocusCollector::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

std::vector<std::string> LocusCollector::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

LocusCollector::Engine::Engine(AlgoContext* context, LocusCollector* algo)
    : Algo::Engine(context, algo), outputPath(algo->outputPath) {}

LocusCollector::Engine::~Engine() {
    // Still open only when endRegion() did not take the file over, as when a step threw.
    if (tempFile) std::fclose(tempFile);
}

void LocusCollector::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const LocusCollector* collector = owner();
    const Shard& shard = context->shard;
    // Unsigned subtraction would wrap near the contig start, so the window stops at 0; the end is
    // summed in 64 bits and capped for the same reason.
    start = shard.start > uint32_t(collector->readbehind) ? shard.start - uint32_t(collector->readbehind) : 0;
    end = uint32_t(std::min<uint64_t>(uint64_t(shard.end) + uint32_t(collector->readahead), UINT32_MAX));
    tempPath = tempfile(outputPath, 0);
    // In the run's temporary directory the name was just created for us;
    // without one it must not exist yet.
    const AlgoContext* run = algo->context ? algo->context : context;
    const bool made = !run->tempDir.empty();
    const int fd = ::open(tempPath.c_str(),
                          O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (made ? O_TRUNC : O_CREAT | O_EXCL), 0600);
    if (fd >= 0 && !made) registerCreated(tempPath);
    tempFile = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!tempFile) {
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throwUntranslated<std::runtime_error>(algo->name + ": cannot open file " + tempPath + ", " +
                                              std::strerror(err));
    }
}

void LocusCollector::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const calcCounter = getProfileCounter("calc");
    const LocusCollector* collector = owner();
    const uint32_t behind = uint32_t(collector->readbehind);
    const uint32_t ahead = uint32_t(collector->readahead);
    const Shard& shard = context->shard;
    const bool shardEnd = stepEnd == shard.end;
    // Older reads may leave the cache.
    start = stepEnd > behind ? stepEnd - behind : 0;
    reads.clear();
    {
        ProfileTimer timer(fetchCounter);
        const uint32_t from = stepStart > behind ? stepStart - behind : 0;
        // Inside the shard the reads end at stepEnd; only the last step reads past it, to give the
        // shard's final positions their readahead.
        const uint32_t to =
            shardEnd ? uint32_t(std::min<uint64_t>(uint64_t(stepEnd) + ahead, UINT32_MAX)) : stepEnd;
        context->reads->getReads(from, to, 0, reads);
    }
    ProfileTimer timer(calcCounter);
    // Lines lag the reads by readahead, so that each position is handled once the reads after it
    // are there. With readahead 600 and readbehind 1200, step 10000 to 11000 inside a shard
    // fetches from 8800 and writes 9400 to 10400; the next step starts writing at 10400, leaving
    // no gap or repeat. The last step writes up to the shard end. A first step shorter than
    // readahead gives high below low, an empty range, and its positions fall to a later step.
    const uint32_t low = std::max(stepStart > ahead ? stepStart - ahead : 0, shard.start);
    const uint32_t high = shardEnd ? stepEnd : (stepEnd > ahead ? stepEnd - ahead : 0);
    collect(low, high, reads);
}

void LocusCollector::Engine::collect(uint32_t low, uint32_t high, const std::list<Read*>& stepReads) {
    const LocusCollector* collector = owner();
    // stepReads reaches beyond low and high on purpose: the extra reads are context, and only the
    // range limits which lines are written. scratch is kept in the engine and passed again at each
    // step.
    writeScoreInfo(*context, low, high, stepReads, collector->params, tempFile, collector->includeAll,
                   &scratch);
}

std::unique_ptr<Algo::Result> LocusCollector::Engine::endRegion() {
    FILE* file = tempFile;
    if (!file) return nullptr;
    // Cleared before closing so that the destructor cannot close the stream a second time if the
    // error below is thrown.
    tempFile = nullptr;
    // Buffered lines may reach the disk only at closing, so a failed write can first show here; no
    // result is returned for such a file.
    if (const int err = closeWrittenStream(file)) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", algo->name, tempPath,
                  std::strerror(err));
    }
    auto result = std::make_unique<Result>();
    result->path = tempPath;
    return result;
}

}  // namespace plx
