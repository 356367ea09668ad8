/*
 * Copies the reads of a run into a BAM or CRAM output file, shard by shard. Options settle the
 * path, format and writer settings; init then builds the output header and opens the parallel
 * writer, which must happen before an engine writes a record. An engine fetches the reads of a
 * window, writes those that start in it to a temporary shard file opened at the first record, and
 * hands that file over in endRegion. processResult passes it to the parallel writer for merging,
 * and done closes the output. Without an output path there is no writer, and records are dropped.
 */
#include "algo/readwriteralgo.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/redact.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/settings.h"
#include "readdata/writers/readwriterfactory.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/headerbuilder.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Decimal only: an unset variable gives 0, and so does text that does not start with a number,
// while "0x400" stops at the x and also gives 0.
int32_t readFlagMaskFromEnvironment() {
    const char* value = settingValue(Setting::kRWSimuFilter);
    return value ? int32_t(std::strtol(value, nullptr, 10)) : 0;
}

// The row with a null name ends the list.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

// Modes are bits, so supportedModes can hold several at once.
constexpr int32_t kTraversal = int32_t(1) << kModeTraversal;
constexpr int32_t kSharded = int32_t(1) << kModeSharded;

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder("ReadWriter", "ReadWriter");

}  // namespace

// Evaluated once during static initialization and shared by all engines; it is handed to both
// fetch calls as their flag mask.
const int32_t ReadWriterAlgo::flagMask = readFlagMaskFromEnvironment();

// The contents must be released first, while the struct that points to them still exists.
void ReadWriterAlgo::FreeHeader::operator()(BamHeader* header) const {
    bam_header_clear(header);
    std::free(header);
}

// Leaves outputPath empty, so unless it is set later init opens no writer and only traversal is
// supported.
ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, std::string name)
    : Algo(context, std::move(name)) {
    supportedModes = kTraversal;
}

ReadWriterAlgo::ReadWriterAlgo(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = kTraversal;
    programCommandLine = segmentCommandLine(context, argc, argv);
    OptionTable options;
    options.addOptions(outputOptions());

    // A help request ends construction here, with no output path set and without the sharded mode.
    if (printHelp(options, kDriverReads, "[algo_options] output.bam")) return;

    OptionBindings bindings(name);
    bindOutputOptions(bindings, false);
    options.parse(argc, argv, bindings);
    // Must follow parse: optind then points at the first argument that is not an option.
    const char* output = outputArgument(argc, argv, optind);
    requireReads();
    // An empty path would make a run that writes nothing and says so nowhere.
    if (output[0] == '\0') PLX_THROW(std::invalid_argument, "%s: empty output file name", name);
    outputPath = output;
    // Sharded runs are supported only once there is an output to write.
    supportedModes = kTraversal | kSharded;
}

ReadWriterAlgo::~ReadWriterAlgo() = default;

// Settles all that can be refused (a "-" path, missing reads, a .sam name, an unknown format)
// before the output is opened.
void ReadWriterAlgo::init() {
    Algo::init();
    if (outputPath.empty()) return;
    if (outputPath == "-") {
        throwUntranslated<std::invalid_argument>(name +
                                                 ": Don't support using \"-\" as output file name");
    }
    requireReads();
    // Only BAM and CRAM are written: a .sam name would hold BAM bytes.
    if (outputPath.size() >= 4 &&
        strcasecmp(outputPath.c_str() + outputPath.size() - 4, ".sam") == 0) {
        PLX_THROW(std::invalid_argument, "%s: SAM output is not supported: %s\n", name, outputPath);
    }

    BamHeaderBuilder builder;
    builder.inputHeader = context->reads->mergedHeader;
    // The @PG record outlives the run: no credential of a URL goes into it.
    addProgramRecord(builder, "plenarix-" + name, redactCommandLine(programCommandLine), "");
    outputHeader.reset(buildBamHeader(builder));

    // The format is accepted in either case but stored in lower case. Without the option the file
    // name decides, and only a lower-case ".cram" ending selects CRAM.
    if (!outputFormat.empty()) {
        if (strcasecmp(outputFormat.c_str(), "bam") == 0) {
            outputFormat = "bam";
        } else if (strcasecmp(outputFormat.c_str(), "cram") == 0) {
            outputFormat = "cram";
        } else {
            throwUntranslated<std::invalid_argument>(name + ": Invalid output_format " +
                                                     outputFormat);
        }
    } else {
        outputFormat = endsWith(outputPath, ".cram") ? "cram" : "bam";
    }

    writer = newParallelReadWriter(outputPath, context->reference, writeOptions, outputFormat,
                                   context->tempDir);
    writer->open(outputHeader.get());
}

void ReadWriterAlgo::done() {
    outputHeader.reset();
    if (writer) {
        writer->close();
        writer.reset();
    }
}

// Takes over a shard's result. Without a writer the result is simply freed on return.
void ReadWriterAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!writer) return;
    auto* shardResult = dynamic_cast<ReadWriterAlgo::Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a read-writer result", name);
    }
    // Released only after the cast has succeeded, so a result of the wrong type is still freed by
    // its unique_ptr when this throws. The same object then passes to the writer under its other
    // base type.
    result.release();
    writer->mergeShard(std::unique_ptr<ParallelReadWriter::Result>(shardResult));
}

const OptionSpec* ReadWriterAlgo::outputOptions() {
    return kOptions;
}

// Rebuilds the part of the command line that belongs to this algorithm: a command line of "driver
// -t 4" with the arguments ReadWriter out.bam gives "driver -t 4 --algo ReadWriter out.bam".
std::string ReadWriterAlgo::segmentCommandLine(const AlgoContext* context, int argc, char** argv) {
    std::string line = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    return line;
}

// The handlers keep references to bindings and this object, so both must outlive the parsing.
// Compression and CRAM settings end up in the one writeOptions map.
void ReadWriterAlgo::bindOutputOptions(OptionBindings& bindings, bool checkLevel) {
    bindings
        .on("bam_compression",
            [this, &bindings, checkLevel](const char* value) {
                // The writer takes the levels 0 to 9.
                if (checkLevel) integerOption(bindings.algo, "bam_compression", value, 0, 9);
                writeOptions["bam_compression"] = value;
            })
        .text("output_format", outputFormat)
        .on("cram_write_options", [this](const char* value) {
            parseKeyValueMap(value, ",", "=", writeOptions);
            // Refused while the options are read: before the run starts.
            checkCramWriteOptionValues(writeOptions);
        });
}

// A null writer is a valid result: Engine::write then ignores its records.
std::unique_ptr<ReadWriter> ReadWriterAlgo::newShardWriter(AlgoContext* engineContext) const {
    if (outputPath.empty()) return nullptr;
    return newReadWriter(outputPath, engineContext->reference, writeOptions, outputFormat);
}

std::unique_ptr<Algo::Engine> ReadWriterAlgo::createEngine(AlgoContext* engineContext) {
    auto engine = std::make_unique<Engine>(engineContext, this);
    engine->writer = newShardWriter(engineContext);
    return engine;
}

std::vector<std::string> ReadWriterAlgo::outputs() const {
    if (outputPath.empty() || outputPath == "-") return {};
    return {outputPath};
}

// Reports an index only when the options name its file under "output_index_file", and ties it to
// the main output path.
std::vector<NamedOutput> ReadWriterAlgo::namedOutputs() const {
    const auto named = writeOptions.find("output_index_file");
    if (outputPath.empty() || named == writeOptions.end() || named->second.empty()) return {};
    return {{"index", named->second, outputPath}};
}

void ReadWriterAlgo::collectStats(std::map<std::string, std::vector<std::string>>& stats) {
    if (outputPath.empty()) return;
    stats["output file size"].push_back(std::to_string(getFileSize(outputPath.c_str())));
}

ReadWriterAlgo::Engine::Engine(AlgoContext* context, ReadWriterAlgo* algo)
    : Algo::Engine(context, algo) {}

ReadWriterAlgo::Engine::~Engine() {
    // One record buffer is reused for all converted reads of the engine, so it is freed once,
    // here.
    std::free(record.data);
}

// The fetch may return reads that start before the window; writeReads skips those below from, so
// that a read reaching across two windows is not written twice.
void ReadWriterAlgo::Engine::processReads(uint32_t start, uint32_t end) {
    // Reads ending before the next window are no longer needed.
    this->start = end;
    if (!context->reads) return;

    // A read is written by the window holding its start.
    const int64_t from = readStartLowerBound(context->shard, start);

    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    reads.clear();
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(start, end, uint32_t(flagMask), reads);
    }
    writeReads(reads, from);
}

void ReadWriterAlgo::Engine::processNoCoor() {
    if (!context->reads) return;
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    reads.clear();
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getAllReads(uint32_t(flagMask), reads);
    }
    // The lowest possible bound switches the start filter off, as these reads have no position to
    // compare.
    writeReads(reads, INT64_MIN);
}

void ReadWriterAlgo::Engine::writeReads(const std::list<Read*>& batch, int64_t from) {
    if (batch.empty()) return;
    static ProfileCounter* writeCounter = getProfileCounter("write");
    ProfileTimer timer(writeCounter);
    for (Read* read : batch) {
        if (read->pos < from) continue;
        // A read that lends its own record is written without a copy.
        BamRecord lent;
        if (read->lendBam(&lent)) {
            write(&lent);
        } else {
            read->toBam(&record);
            write(&record);
        }
    }
    // Callers pass this same list as batch, so batch is empty from here on. Only the pointers are
    // dropped.
    reads.clear();
}

// Returns null when the shard wrote no record, since no file was opened. Otherwise the writer is
// closed before its path and data are taken, and stays in place for the next shard.
std::unique_ptr<Algo::Result> ReadWriterAlgo::Engine::endRegion() {
    if (!shardOpen) return nullptr;
    shardOpen = false;
    auto result = std::make_unique<ReadWriterAlgo::Result>();
    writer->close();
    result->path = writer->currentPath;
    result->data = std::move(writer->data);
    return result;
}

// Opens the shard file at the first record, so a shard without records leaves none behind. The
// header belongs to the algorithm and must exist already, which init ensures. Resetting shardOpen
// in endRegion makes the next record start a new file.
void ReadWriterAlgo::Engine::write(BamRecord* record) {
    if (!writer) return;
    if (!shardOpen) {
        const std::string path = tempfile(owner()->outputPath, 0);
        writer->open(path.c_str(), owner()->outputHeader.get(), false, true);
        shardOpen = true;
        if (context->pool) writer->setThreads(context->pool);
    }
    writer->write(record);
}

}  // namespace plx
