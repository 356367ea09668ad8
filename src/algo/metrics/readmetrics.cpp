/*
 * Shows reads to per-shard accumulators, adds these into run totals and prints the totals as
 * tables. addFactory stores a factory beside the total it made, and each engine makes its own
 * accumulators from the same factories, so index i means the same metric on both sides. In an
 * engine beginRegion comes first, then processReads or processNoCoor, which both lead to
 * processReadList, and endRegion hands the accumulators over. mergeResult adds them up, and done
 * finalizes, prints and closes the report. Accumulators may point at their factory's settings, so
 * factories have to outlive them.
 */
#include "algo/metrics/readmetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/redact.h"
#include "base/errorformat.h"
#include "base/system.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// The null test comes first because strcmp needs a real string; a shard without a contig name is
// not the NO_COOR one.
bool isNoCoor(const Shard& shard) {
    return shard.contig && std::strcmp(shard.contig, "NO_COOR") == 0;
}

}  // namespace

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* context, std::string name)
    : Algo(context, std::move(name)) {
    // supportedModes is a bit set indexed by mode number, hence the shift.
    supportedModes = int32_t(1) << kModeTraversal;
}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    // A report an algo opened itself; those of reportParts are closed, and
    // their parts removed, with it.
    if (output && !reportParts.count(output)) std::fclose(output);
}

// argv[0] is the algo's name, so it follows "--algo" directly. Arguments are joined by single
// blanks without quoting.
std::string ReadMetricsAlgo::headerLine(const AlgoContext& context, int argc, char** argv) {
    std::string algoPart;
    for (int i = 0; i < argc; ++i) {
        if (i) algoPart += ' ';
        algoPart += argv[i];
    }
    return headerLine(context, algoPart);
}

// Redaction runs over the joined text, so it covers the driver's arguments as well as the algo's
// own.
std::string ReadMetricsAlgo::headerLine(const AlgoContext& context, const std::string& algoPart) {
    return "#PlenarixCommandLine: " + redactCommandLine(context.commandLine + " --algo " + algoPart);
}

void ReadMetricsAlgo::requireOutputAndInputs(int argc, char** argv, int first) const {
    outputArgument(argc, argv, first);
    requireReferenceAndReads();
}

FILE* ReadMetricsAlgo::openReport(const std::string& path, const std::string& errorPrefix) {
    // Reports are made while the algo is built, before the driver has seen
    // every output: the final name is only taken when the report is complete.
    PartOutput report;
    if (!report.open(path)) {
        throwUntranslated<std::invalid_argument>(errorPrefix + "cannot open file " + path + ", " +
                                                 std::strerror(errno));
    }
    // The stream is taken before the move, since report gives up its contents to the map. The
    // stream is also the key by which closeReport and the destructor find the entry.
    FILE* file = report.file();
    reportParts.emplace(file, std::move(report));
    return file;
}

bool ReadMetricsAlgo::openPlainReport(int argc, char** argv, const char* usage) {
    // Answered before the argument checks, so that help needs no output path or inputs.
    if (helpRequested()) {
        std::fprintf(stderr, usage, name.c_str(), name.c_str());
        return false;
    }
    requireOutputAndInputs(argc, argv, 1);
    outputPath = argv[1];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", headerLine(*context, argc, argv).c_str());
    return true;
}

void ReadMetricsAlgo::closeReport(FILE*& file, const std::string& path) {
    int err = 0;
    if (const auto found = reportParts.find(file); found != reportParts.end()) {
        // The error code is kept before the erase, which destroys the entry that found points to.
        err = found->second.close();
        reportParts.erase(found);
        // Cleared before a failure is thrown below; otherwise the destructor would no longer find
        // the stream in reportParts and would close it again.
        file = nullptr;
    } else {
        err = closeWrittenStream(file);
    }
    if (err != 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, path,
                  std::strerror(err));
    }
}

// The total is created first because the move leaves factory null. Both lists grow together and so
// keep the same indices.
void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
    metrics.push_back(factory->create());
    factories.push_back(std::move(factory));
}

std::vector<std::string> ReadMetricsAlgo::outputs() const {
    // The path is empty when the set-up stopped early, as in help mode.
    if (outputPath.empty()) return {};
    return {outputPath};
}

std::unique_ptr<Algo::Engine> ReadMetricsAlgo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void ReadMetricsAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    mergeResult(std::move(result));
}

void ReadMetricsAlgo::mergeResult(std::unique_ptr<Algo::Result> result) {
    auto& shardResult = dynamic_cast<Result&>(*result);
    // The loop below pairs the two lists by index, so a shorter result would be read past its end.
    if (shardResult.metrics.size() != metrics.size())
        PLX_THROW(std::logic_error, "%s: a shard result of another metrics algo", name);
    for (size_t i = 0; i < metrics.size(); ++i) metrics[i]->merge(*shardResult.metrics[i]);
}

void ReadMetricsAlgo::done() {
    for (auto& total : metrics) {
        // This must follow the last merge, because a total may turn its sums into report values in
        // place, as QualityYieldMetrics does.
        total->finalize();
        const size_t n = size_t(total->getTypeCount());
        std::vector<std::string> titles;
        total->getTitles(titles);
        // The loop below indexes titles and lines up to n, so both sizes are checked first.
        if (titles.size() != n) throwUntranslated<std::runtime_error>("titles.size() != nType");
        std::vector<std::vector<std::string>> lines;
        total->getLines(lines);
        if (lines.size() != n) throwUntranslated<std::runtime_error>("lines.size() != nType");
        // Without an open report the totals are still finalized and checked, but not printed.
        if (!output) continue;
        for (size_t t = 0; t < n; ++t) {
            std::fprintf(output, "%s\n", titles[t].c_str());
            for (const std::string& row : lines[t]) std::fprintf(output, "%s\n", row.c_str());
            std::fputc('\n', output);
        }
    }
    closeReport(output, outputPath);
    // Accumulators go before the factories whose settings they may point at.
    metrics.clear();
    factories.clear();
}

ReadMetricsAlgo::Engine::Engine(AlgoContext* context, ReadMetricsAlgo* algo)
    : Algo::Engine(context, algo), factories(&algo->factories) {
    // One factory that wants mates turns pairing on for the engine; accumulators without their own
    // handleReadWithMate ignore the mate.
    for (const auto& factory : *factories) usesMates_ |= factory->usesMates();
}

void ReadMetricsAlgo::Engine::beginRegion() {
    if (context->mode == kModeHelp) return;
    Algo::Engine::beginRegion();
    metrics.clear();
    metrics.reserve(factories->size());
    // Every shard starts from zeroed accumulators in factory order, the order mergeResult relies
    // on.
    for (const auto& factory : *factories) metrics.push_back(factory->create());
}

void ReadMetricsAlgo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;
    const Locus low = readStartLowerBound(context->shard, stepStart);
    reads_.clear();
    context->reads->getReads(stepStart, stepEnd, 0, reads_);

    // Mates are paired over the whole step, before the reads another step
    // owns are dropped.
    if (usesMates_) {
        // Pairing works on a copy, so reads_ keeps its reads and their order whatever happens to
        // the list passed in.
        pairs_.assign(reads_.begin(), reads_.end());
        std::list<Read*> paired;
        moveOverlappingPairs(pairs_, paired);
        // Mates stand next to each other in paired, so the loop takes two entries a turn and needs
        // an even number of them.
        for (auto it = paired.begin(); it != paired.end();) {
            Read* a = *it++;
            Read* b = *it++;
            mates[a] = static_cast<const BAMRead*>(b);
            mates[b] = static_cast<const BAMRead*>(a);
        }
    }

    Locus refEnd = 0;
    for (auto it = reads_.begin(); it != reads_.end();) {
        const Read* read = *it;
        // A read that spans a step border is fetched in more than one step, and its start decides
        // which step counts it: with low at 1000, a read starting at 950 is dropped here. The sign
        // is tested before the cast, which would turn a negative position into a huge one.
        if (read->pos < 0 || Locus(read->pos) < low) {
            it = reads_.erase(it);
            continue;
        }
        // The reference must reach the last kept read's end, which can lie beyond stepEnd.
        refEnd = std::max(refEnd, Locus(std::max(read->end, 0)));
        ++it;
    }
    processReadList(reads_, low, stepEnd, refEnd);
    // The entries point at reads of this step only, and a leftover one could match a later read at
    // the same address.
    mates.clear();
}

void ReadMetricsAlgo::Engine::processNoCoor() {
    reads_.clear();
    context->reads->getAllReads(0, reads_);
    // The span of one base is a placeholder: an empty one would make processReadList return at
    // once. fetchReference reads nothing for this shard, so the accumulators get a single NUL.
    processReadList(reads_, 0, 1, 1);
}

int ReadMetricsAlgo::Engine::fetchReference(Locus from, Locus to) {
    // Filled before the early return, so the string has to - from characters even when no base is
    // stored.
    reference_.assign(to - from, '\0');
    if (!context->reference || !context->shard.contig || isNoCoor(context->shard)) return 0;
    return context->reference->fetch(context->shard.contig, from, to, reference_.data());
}

void ReadMetricsAlgo::Engine::processReadList(std::list<Read*>& reads, Locus refStart,
                                              Locus stepEnd, Locus refEnd) {
    (void)stepEnd;
    if (reads.empty() || refEnd <= refStart) return;
    // At an interval's first step the bound is 0 or the previous interval's
    // end, possibly far before the reads: fetch from the first read only.
    Locus first = refEnd - 1;
    for (const Read* read : reads) first = std::min(first, Locus(std::max(read->pos, 0)));
    // With refStart 0, refEnd 5000 and the first read at 4800, only 4800 to 5000 is fetched. first
    // begins at refEnd - 1, so the span holds at least one base.
    refStart = std::max(refStart, first);
    fetchReference(refStart, refEnd);
    for (Read* read : reads) {
        // The read cache builds every read over its own BAM record.
        auto* bamRead = static_cast<BAMRead*>(read);
        const BAMRead* matePtr = nullptr;
        if (!mates.empty()) {
            const auto mate = mates.find(read);
            if (mate != mates.end()) matePtr = mate->second;
        }
        for (auto& accumulator : metrics)
            accumulator->handleReadWithMate(*bamRead, matePtr, reference_, refStart);
    }
}

std::unique_ptr<Algo::Result> ReadMetricsAlgo::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->metrics = std::move(metrics);
    // A moved-from vector has no promised content; clearing it makes the list certainly empty
    // between shards.
    metrics.clear();
    return result;
}

}  // namespace plx
