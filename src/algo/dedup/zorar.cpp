// Zorar: options, the duplicate decisions and writing of each window, the
// metrics and the duplicate-name output.
#include "algo/dedup/zorar.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/dedup/readnamefilter.h"
#include "algo/dedup/readnameset.h"
#include "algo/optiontable.h"
#include "algo/redact.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/tempfile.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Rows after the output options of ReadWriterAlgo; only those with help
// text are listed.
const OptionSpec kOptions[] = {
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {nullptr, 0, 0, nullptr},
};

// Stands in for any --readahead of 0 or less. The readbehind default is derived from it, so
// changing it moves both margins: 600 gives a readbehind of 1200.
constexpr int32_t kDefaultReadahead = 600;
// The SAM flag bit for a PCR or optical duplicate.
constexpr uint16_t kFlagDuplicate = 0x400;

TemplateAlgoBuilder<Zorar> zorarBuilder("Zorar", "Zorar");

// The length test must come first: with a string shorter than the suffix, s.size() - n would wrap
// around to a huge offset. For "a.db" and ".db" the compare starts at 4 - 3 = 1.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string joined(const std::vector<std::string>& paths, const char* separator) {
    std::string text;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) text += separator;
        text += paths[i];
    }
    return text;
}

// Both sides are widened to int64_t because pos is signed: compared as uint32_t, a position of -1
// would turn into 4294967295. The window is half-open, so a read starting at end is left to the
// next window. A read that starts before start but reaches past it belongs here only if its
// position is at least lower.
bool owned(const Read* read, uint32_t lower, uint32_t start, uint32_t end) {
    return int64_t(read->pos) >= int64_t(lower) && int64_t(read->pos) < int64_t(end) &&
           int64_t(start) < int64_t(read->end);
}

// The read as a record in scratch, or in lent when the read lends its own
// data; only the core is changed afterwards, never the data.
BamRecord* recordOf(Read* read, BamRecord* scratch, BamRecord* lent) {
    // Callers pass the same scratch for every read, so the returned pointer is good only until the
    // next call, and the record has to be written before then. The lent record must live as long
    // as the result is used.
    if (read->lendBam(lent)) return lent;
    read->toBam(scratch);
    return scratch;
}

// The library table: LB of every merged read group (or ""), numbered by
// first appearance, and one last entry for reads without a read group.
void buildLibraries(Zorar& zorar, const MergedBamHeader& header) {
    auto libraryNamed = [&zorar](const std::string& library) {
        // The current size is offered as the new number and ignored when the name is already
        // there, so numbers stay dense and match positions in libraryNames. Read groups with LB A,
        // B, A get 0, 1, 0.
        const auto [it, added] =
            zorar.libraryIndex.emplace(library, int32_t(zorar.libraryNames.size()));
        if (added) zorar.libraryNames.push_back(library);
        return it->second;
    };
    for (const ReadGroupInfo& group : header.readGroups)
        zorar.libraryOfReadGroup.push_back(libraryNamed(group.library));
    // Reads without a read group go with the read groups without LB; when
    // there is none, that library exists for them alone.
    zorar.implicitLibrary = zorar.libraryIndex.find("") == zorar.libraryIndex.end();
    // Must follow the test above, since this call itself adds the empty name. With two read groups
    // both of library A the table becomes 0, 0, 1 and implicitLibrary is true; with libraries A
    // and "" it becomes 0, 1, 1 and implicitLibrary is false.
    zorar.libraryOfReadGroup.push_back(libraryNamed(""));
}

void openNameFilter(Zorar& zorar) {
    auto filter = std::make_unique<ReadNameFilter>();
    // The paths go in as a list: no character of a path can change which
    // files are opened.
    bool opened = false;
    // A false return and a runtime_error end in the same invalid_argument below; the exception's
    // own text is printed here first, as the later message names just the paths.
    try {
        opened = filter->addNameFiles(zorar.dupReadNamePaths, /*exclude=*/true);
    } catch (const std::runtime_error& e) {
        PLX_PRINT_ERROR("%s\n", e.what());
    }
    if (!opened) {
        throwUntranslated<std::invalid_argument>(zorar.name + ": Cannot open files " +
                                                 joined(zorar.dupReadNamePaths, "|"));
    }
    zorar.nameFilters.push_back(std::move(filter));
}

// The names go to a part, staged in done: an earlier file under the name
// stays as it was until the run's commit. The store is LMDB's single file
// without a lock file (StringMdbSet), so that the part is all there is.
void openDuplicateNameOutput(Zorar& zorar) {
    const std::string& path = zorar.duplicateNamePath;
    // For a path written in place duplicateNamePart stays empty, and that emptiness later tells
    // done and the destructor that there is nothing to stage or remove.
    if (!writesInPlace(path.c_str())) {
        zorar.duplicateNamePart = createPartFile(path);
        if (zorar.duplicateNamePart.empty())
            throwUntranslated<std::runtime_error>("Zorar: cannot open file " + path + ", " +
                                                  std::strerror(errno));
    }
    const std::string& written = zorar.duplicateNamePart.empty() ? path : zorar.duplicateNamePart;
    // The suffix is tested on the requested path, not on the part, whose name need not keep it.
    // Exactly one of the store and the text handle is opened, and processResult picks its way of
    // writing by which one is set.
    if (endsWith(path, ".db")) {
        zorar.duplicateNameStore = std::make_unique<StringMdbSet>(written, "w");
        return;
    }
    zorar.duplicateNameText = openIOHandle(written.c_str(), "w");
    if (!zorar.duplicateNameText)
        throwUntranslated<std::runtime_error>("Zorar: cannot open file " + path + ", " +
                                              std::strerror(errno));
}

// The unplaced reads the inputs hold as their indexes tell, which only a
// job given --shard NO_COOR traverses: the partial file records them, so
// that a merge of jobs that all left them out is refused. Paths are shown
// without credentials.
std::vector<HeldUnplacedReads> unplacedReadsOfInputs(const ReadCache& reads) {
    std::vector<HeldUnplacedReads> held;
    for (const ReadCache::InputUnplacedReads& input : reads.unplacedReads()) {
        const std::string path = redactCommandLine(input.path);
        // A known count of 0 adds no entry, a known positive count is capped at INT64_MAX to fit
        // the signed field, and -1 stands for reads that exist in unknown number. An input whose
        // index tells nothing is left out, just like one with none.
        switch (input.reads.told) {
            case UnplacedReads::Told::kCount:
                if (input.reads.count > 0)
                    held.push_back(
                        {path, int64_t(std::min<uint64_t>(input.reads.count, INT64_MAX))});
                break;
            case UnplacedReads::Told::kSome:
                held.push_back({path, -1});
                break;
            case UnplacedReads::Told::kNothing:
                break;
        }
    }
    return held;
}

// How many libraries the final metrics and the report show: the library
// added for reads without a read group is left out when it counted nothing
// (its counters, if any, are 0). A merge sees it as a last unnamed library
// that counted nothing.
size_t reportedLibraries(const Zorar& zorar) {
    // The last library can be dropped only if it is unnamed and the totals line up with the names;
    // in all other cases every entry is shown.
    size_t n = zorar.totals.size();
    if (n == 0 || n != zorar.libraryNames.size() || !zorar.libraryNames.back().empty()) return n;
    // Outside a merge, an unnamed last library that also belongs to a read group without LB stays
    // in the report even when its counters are all 0.
    if (!zorar.merge && !zorar.implicitLibrary) return n;
    const auto& counts = zorar.totals.back().counts();
    const bool counted =
        std::any_of(counts.begin(), counts.end(), [](const auto& c) { return c.second != 0; });
    // With libraries A, B and "" where the last one counted nothing, this gives 2, and done cuts
    // totals, names and histograms to that length.
    return counted ? n : n - 1;
}

}  // namespace

// Options are parsed into local settings first, then the mode is fixed, then files are opened
// according to it. The settings become params only at the very end, so params stays null after a
// help request or a failure. A traversing run loads its score or name files here; a merge adds up
// its partial files right here, without any engine.
Zorar::Zorar(AlgoContext* context, int argc, char** argv) : ReadWriterAlgo(context, argv[0]) {
    // The metrics file keeps the command line: no credentials in it.
    commandLine = redactCommandLine(segmentCommandLine(context, argc, argv));
    programCommandLine = commandLine;

    OptionTable options({outputOptions(), kOptions});
    if (printHelp(options, kDriverReads,
                  "--score_info score.txt[.gz] [algo_options] output.bam"))
        return;

    ZorarParams settings;
    settings.readbehind = 0;  // 0 or less: twice the readahead in effect
    bool fixmateFunction = false;
    bool outputDupReadName = false;
    std::vector<std::string> scoreInfoPaths;
    OptionBindings bindings(name);
    bindOutputOptions(bindings, true);
    bindings.integer("clip", settings.clip, INT32_MIN, INT32_MAX)
        .on("fun",
            [&](const char* value) {
                // Only a local choice is recorded here; the mode is settled after parsing, when it
                // is known whether name files were given too.
                if (std::strcmp(value, "zorar") == 0) {
                    fixmateFunction = false;
                } else if (std::strcmp(value, "fixmate") == 0) {
                    fixmateFunction = true;
                } else {
                    throwUntranslated<std::invalid_argument>("Zorar: unknown function " +
                                                             std::string(value));
                }
            })
        .flag("merge", merge)
        .text("metrics", metricsPath)
        .integer("optical_dup_pix_dist", opticalDupPixDist, INT32_MIN, INT32_MAX)
        .integer("pair_start_dist_thr", settings.pairStartDistThr, INT32_MIN, INT32_MAX)
        .integer("readahead", settings.readahead, INT32_MIN, INT32_MAX)
        .integer("readbehind", settings.readbehind, INT32_MIN, INT32_MAX)
        .flag("optical_dup_histogram", opticalDupHistogram)
        .flag("rmdup", rmdup)
        .on("fixmate", [this](const char*) { fixmate = 1; })
        .flag("fixisize", fixisize)
        .list("score_info", scoreInfoPaths)
        .flag("output_dup_read_name", outputDupReadName)
        .list("dup_read_name", dupReadNamePaths);
    options.parse(argc, argv, bindings);
    // The fixmate function sets the mode and the fixmate switch, while --fixmate alone leaves the
    // mode at marking, where the corrections are applied along with the duplicate flags.
    if (fixmateFunction) {
        fixmate = 1;
        mode = kZorarFixMate;
    }
    // Comes after the --fun choice, so name files win over --fun fixmate. The two checks below
    // rely on the final mode.
    if (!dupReadNamePaths.empty()) mode = kZorarByName;
    // Names instead of reads: a mode that writes reads would have no writer.
    if (outputDupReadName && mode == kZorarFixMate) {
        PLX_THROW(std::invalid_argument,
                  "%s: --output_dup_read_name cannot be combined with --fun fixmate", name);
    }
    if (outputDupReadName && mode == kZorarByName) {
        PLX_THROW(std::invalid_argument,
                  "%s: --output_dup_read_name cannot be combined with --dup_read_name", name);
    }
    // Readahead has to be settled before readbehind, which is derived from it.
    if (settings.readahead <= 0) settings.readahead = kDefaultReadahead;
    // Doubling is done only up to INT32_MAX / 2, that is 1073741823, which gives 2147483646; a
    // larger readahead would overflow, so readbehind is then pinned to INT32_MAX.
    if (settings.readbehind <= 0)
        settings.readbehind =
            settings.readahead <= INT32_MAX / 2 ? 2 * settings.readahead : INT32_MAX;
    // Equal-score ties by name, so that the listed names do not depend on
    // the window order.
    settings.nameTieBreak = outputDupReadName ? 1 : 0;

    const char* output = outputArgument(argc, argv, optind, merge);
    // An empty path would make a run that writes nothing and says so nowhere.
    if (output[0] == '\0') PLX_THROW(std::invalid_argument, "%s: empty output file name", name);
    // Just one of the two paths is filled. From here on a non-empty duplicateNamePath is the sign
    // that names are wanted instead of reads, and the engines test exactly that.
    if (outputDupReadName) {
        duplicateNamePath = output;
    } else {
        outputPath = output;
    }
    supportedModes |= int32_t(1) << kModeSharded | int32_t(1) << kModeNonTraversal;

    if (context->mode != kModeNonTraversal) {
        if (merge)
            throwUntranslated<std::invalid_argument>(
                "Zorar: --merge must not have input reference or bam files");
        requireReads();
        // The libraries must be numbered before the histograms and totals below, and before any
        // engine is made, because all of them are sized by libraryNames.
        buildLibraries(*this, *context->reads->mergedHeader);
        if (context->mode == kModeSharded && context->takesUnplacedReads)
            heldUnplaced = unplacedReadsOfInputs(*context->reads);
        // In read-name mode no score readers are opened and the histograms stay empty; the engines
        // take over both conditions.
        if (mode == kZorarByName) {
            if (!scoreInfoPaths.empty()) {
                throwUntranslated<std::invalid_argument>(
                    name + ": --score_info and --dup_read_name are exclusive\n");
            }
            openNameFilter(*this);
        } else {
            if (scoreInfoPaths.empty())
                throwUntranslated<std::invalid_argument>("Zorar: missing score_info file");
            for (const std::string& path : scoreInfoPaths)
                scoreReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
            // Without a metrics file the distance given on the command line is replaced by -1, and
            // markDup receives that value.
            if (metricsPath.empty()) opticalDupPixDist = -1;
            histograms.assign(libraryNames.size(), Histogram::opticalDuplicates());
            if (!duplicateNamePath.empty()) {
                // Created now: first checked against what the run reads.
                checkOutputsNow();
                openDuplicateNameOutput(*this);
            }
        }
        // One entry per library, the same size as each engine's counters, so that shard results
        // can be added entry by entry.
        totals.resize(libraryNames.size());
    } else if (merge) {
        // In a merge the first positional argument is the merged metrics file, so it replaces any
        // --metrics value, and no reads or names are written. For "out.txt p1 p2" the metrics go
        // to out.txt and the partials are p1 and p2.
        metricsPath = argv[optind];
        outputPath.clear();
        duplicateNamePath.clear();
        // The output path and at least one partial file are needed, hence two positional
        // arguments.
        if (argc - optind < 2)
            throwUntranslated<std::invalid_argument>("Zorar: no partial files for merge");
        mergePartials.assign(argv + optind + 1, argv + argc);
        // Called during construction, so Zorar's own mergeMetrics runs even if a derived class
        // overrides it. The totals are then complete, and done writes them like those of any other
        // run.
        mergeMetrics(argc - optind - 1, argv + optind + 1);
    }
    // Engines reach these settings through the algo on every region and step, so they may work
    // only between this point and the reset in done.
    params = std::make_unique<ZorarParams>(settings);
}

Zorar::~Zorar() {
    // A run that did not get to done leaves no names behind.
    duplicateNameText.reset();
    // Both handles are closed before the part is removed. After a successful done the part's name
    // is empty, so the staged file is not touched here.
    duplicateNameStore.reset();
    if (!duplicateNamePart.empty()) removeCreated(duplicateNamePart);
}

// The base class finishes first, then the metrics are written, and the duplicate names are closed
// and staged last. A throw on the way leaves duplicateNamePart set, so the destructor still
// removes the part.
void Zorar::done() {
    ReadWriterAlgo::done();
    if (mode != kZorarByName) {
        const size_t shown = reportedLibraries(*this);
        const std::vector<LibraryCounters> shownTotals(totals.begin(),
                                                       totals.begin() + ptrdiff_t(shown));
        // The lengths are capped separately because names and histograms may be shorter than the
        // totals; after a merge, for one, the histograms are empty, and an end iterator beyond
        // them would be invalid.
        const std::vector<std::string> shownNames(
            libraryNames.begin(),
            libraryNames.begin() + ptrdiff_t(std::min(shown, libraryNames.size())));
        std::vector<Histogram> shownHistograms(
            histograms.begin(), histograms.begin() + ptrdiff_t(std::min(shown, histograms.size())));
        printZorarCounters(stderr, shownTotals, shownNames,
                           histograms.empty() ? nullptr : &shownHistograms, opticalDupHistogram);
        if (!metricsPath.empty()) {
            // A partial file gets the full totals, including a last library that counted nothing,
            // so that the libraries are not trimmed before the merge; the trimming is left to the
            // final file.
            if (context->mode == kZorarPartialRunMode) {
                writeZorarMetrics(totals, libraryNames, metricsPath, context->mode, commandLine,
                                  context->shardRecord.get(), heldUnplaced);
            } else {
                writeZorarMetrics(shownTotals, shownNames, metricsPath, context->mode, commandLine);
            }
        }
    }
    // inputs() takes the score file paths from these readers, so it no longer lists them after
    // this point.
    scoreReaders.clear();
    if (duplicateNameText) {
        // Moved into a local so that the handle is released on leaving the block, also when the
        // throw below is taken. The result of close is checked as well as error(), since buffered
        // output may fail only when it is flushed.
        std::unique_ptr<IOHandle> text = std::move(duplicateNameText);
        if (text->error() || text->close() != 0) {
            throwUntranslated<std::runtime_error>("Zorar: Failed to write to file " +
                                                  duplicateNamePath + ", " + text->strerror());
        }
    }
    // Closed before it is staged: the store's file is complete only then.
    duplicateNameStore.reset();
    if (!duplicateNamePart.empty()) {
        std::string failedPart, failedPath;
        if (const int err = stageIntoPlace(duplicateNamePart, duplicateNamePath, "", "",
                                           &failedPart, &failedPath)) {
            throwUntranslated<std::runtime_error>("Zorar: Failed to write to file " +
                                                  duplicateNamePath + ", " + std::strerror(err));
        }
        // Forgetting the name hands the file over: otherwise the destructor would still treat it
        // as a leftover to remove.
        duplicateNamePart.clear();
    }
    params.reset();
}

// Folds one shard's result into the totals of the run, writes its duplicate names and passes any
// written reads on to the base class. The base call takes ownership of the result, so it has to be
// last; everything read through shardResult comes before it.
void Zorar::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult)
        PLX_THROW(std::logic_error, "%s: a shard result that is not a Zorar result", name);
    addShardCounters(totals, shardResult->counters);
    addShardHistograms(histograms, shardResult->histograms);
    // The names come from a set, so they are sorted and unique within one result only. A name with
    // duplicates in two shards is printed once for each.
    if (duplicateNameText) {
        for (const std::string& read : shardResult->duplicateNames)
            duplicateNameText->printf("%s\n", read.c_str());
    }
    if (duplicateNameStore && !shardResult->duplicateNames.empty()) {
        // These pointers refer to the strings inside the result's set, which stays unchanged until
        // addAll has returned.
        std::vector<const char*> names;
        names.reserve(shardResult->duplicateNames.size());
        for (const std::string& read : shardResult->duplicateNames) names.push_back(read.c_str());
        // A name the store refuses would be lost for the later run.
        if (!duplicateNameStore->addAll(names)) {
            PLX_THROW(std::runtime_error, "%s: Failed to store duplicate read names in %s", name,
                      duplicateNamePath);
        }
    }
    // hasShard is false when the engine's base class returned no shard of reads, and then there is
    // nothing to hand on.
    if (shardResult->hasShard && writer) ReadWriterAlgo::processResult(shard, std::move(result));
}

std::unique_ptr<Algo::Engine> Zorar::createEngine(AlgoContext* engineContext) {
    auto engine = std::make_unique<Engine>(engineContext, this);
    engine->writer = newShardWriter(engineContext);
    return engine;
}

std::vector<AlgoInput> Zorar::inputs() const {
    std::vector<AlgoInput> files;
    for (const auto& reader : scoreReaders) files.push_back({"--score_info file", reader->path()});
    for (const std::string& path : dupReadNamePaths) files.push_back({"--dup_read_name file", path});
    for (const std::string& path : mergePartials) files.push_back({"--merge partial file", path});
    return files;
}

// Lists the path the user asked for, not the part the names are written to meanwhile. Paths that
// are not in use are empty and are skipped.
std::vector<std::string> Zorar::outputs() const {
    std::vector<std::string> files = ReadWriterAlgo::outputs();
    for (const std::string* path : {&metricsPath, &duplicateNamePath}) {
        if (!path->empty()) files.push_back(*path);
    }
    return files;
}

void Zorar::mergeMetrics(int count, char** paths) {
    mergeZorarMetrics(std::vector<std::string>(paths, paths + count), totals, libraryNames);
}

// The first filter that rejects the read settles it; with no filters every read comes back.
// Callers in read-name mode take null to mean that the read is listed and hence a duplicate.
const Read* Zorar::filterReadName(const Read* read) const {
    for (const auto& filter : nameFilters) {
        // The filters only look the name up; the read is not changed.
        if (!filter->filter(const_cast<Read*>(read))) return nullptr;
    }
    return read;
}

// Each engine makes its own copies of the score readers, since it sets the contig and fetches on
// them for its own shard. Their order is kept, which keeps scoreSources in the order of the files.
Zorar::Engine::Engine(AlgoContext* context, Zorar* algo) : ReadWriterAlgo::Engine(context, algo) {
    for (const auto& reader : algo->scoreReaders)
        scoreReaders.push_back(std::make_unique<VCFCache>(*reader));
    counters.resize(algo->libraryNames.size());
    if (!algo->histograms.empty())
        histograms.assign(algo->libraryNames.size(), Histogram::opticalDuplicates());
}

Zorar::Engine::~Engine() = default;

// Sets the span of reads the shard needs and empties what the previous region left. For shard
// [10000, 20000) with readahead 600 and readbehind 1200 the span is [8800, 20600). The lower end
// stops at 0, and the upper sum is made in 64 bits so that it cannot wrap.
void Zorar::Engine::beginRegion() {
    ReadWriterAlgo::Engine::beginRegion();
    const ZorarParams& params = *zorar()->params;
    const Shard& shard = context->shard;
    const uint32_t behind = uint32_t(params.readbehind);
    start = shard.start > behind ? shard.start - behind : 0;
    end =
        uint32_t(std::min<uint64_t>(uint64_t(shard.end) + uint32_t(params.readahead), UINT32_MAX));
    // endRegion copies the counters and histograms without emptying them, so without this the next
    // shard would report the earlier ones again.
    for (LibraryCounters& library : counters) library.clear();
    for (Histogram& histogram : histograms) histogram.clear();
    duplicateNames.clear();
    for (auto& reader : scoreReaders) reader->setContig(shard.contig);
}

// Fetches reads with a margin on both sides and decides only those whose surroundings are loaded.
// Take shard [10000, 20000), readahead 600, readbehind 1200 and steps of 5000: the first step
// fetches [8800, 15000) and decides [10000, 14400), the second fetches [13800, 20600) and decides
// [14400, 20000). The decided windows join without gap or overlap.
void Zorar::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const advanceCounter = getProfileCounter("vcfadvance");
    static ProfileCounter* const calcCounter = getProfileCounter("calc");
    const ZorarParams& params = *zorar()->params;
    const uint32_t behind = uint32_t(params.readbehind);
    const uint32_t ahead = uint32_t(params.readahead);
    const Shard& shard = context->shard;
    const bool shardEnd = stepEnd == shard.end;
    // The next step fetches from its start less readbehind.
    start = stepEnd > behind ? stepEnd - behind : 0;
    window.clear();
    uint32_t fetchStart = stepStart > behind ? stepStart - behind : 0;
    // Only the last step reads past its end. Earlier steps get their margin by holding back the
    // end of the calc window instead.
    const uint32_t fetchEnd =
        shardEnd ? uint32_t(std::min<uint64_t>(uint64_t(stepEnd) + ahead, UINT32_MAX)) : stepEnd;
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(fetchStart, fetchEnd, 0, window);
    }
    if (!scoreReaders.empty() && !window.empty()) {
        ProfileTimer timer(advanceCounter);
        // Reads overlapping the fetch window may start before it.
        for (const Read* read : window)
            fetchStart = std::min(fetchStart, uint32_t(std::max(read->pos, 0)));
        // Emptied once before the loop, not per reader, because the records of all readers are
        // collected in one list. Each source notes the list's size after its reader: if the first
        // gave 3 records and the second 2, the sources carry 3 and 5.
        scoreRecords.clear();
        scoreSources.clear();
        for (auto& reader : scoreReaders) {
            reader->fetch(fetchStart, fetchEnd);
            reader->getOverlapping(fetchStart, fetchEnd, scoreRecords);
            scoreSources.push_back({scoreRecords.size(), reader->path().c_str()});
        }
        mateInfo.load(scoreRecords, scoreSources);
    }
    ProfileTimer timer(calcCounter);
    // The start is the end the previous step stopped at, stepStart less readahead, but not before
    // the shard. The last step has no successor and decides right up to its end.
    const uint32_t calcStart = std::max(stepStart > ahead ? stepStart - ahead : 0, shard.start);
    const uint32_t calcEnd = shardEnd ? stepEnd : (stepEnd > ahead ? stepEnd - ahead : 0);
    // Steps shorter than readahead decide nothing until the calc window has
    // moved past the shard start; the window of the next step starts there.
    if (calcEnd <= calcStart) return;
    processWindow(calcStart, calcEnd, window);
}

void Zorar::Engine::processWindow(uint32_t calcStart, uint32_t calcEnd, std::list<Read*>& reads) {
    // Computed once and given to both the decision and the writing, so that the two work from the
    // same bound when choosing the reads of this window.
    const uint32_t lower = readStartLowerBound(context->shard, calcStart);
    switch (zorar()->mode) {
        case kZorarMark:
            writeMarked(lower, calcStart, calcEnd, reads);
            break;
        case kZorarFixMate:
            writeFixed(lower, calcStart, calcEnd, reads);
            break;
        case kZorarByName:
            writeByName(lower, calcStart, calcEnd, reads);
            break;
    }
}

namespace {

// The corrections of the mate-fix map on the record of an owned read, with
// their counters.
void applyMateFix(const MateFixMap& fixes, const Read* read, bool fixisize, BamRecord* record,
                  LibraryCounters& library) {
    // A read without an entry keeps its flag and insert size, and nothing is counted for it.
    const auto fix = fixes.find(read);
    if (fix == fixes.end()) return;
    // The XOR leaves exactly the bits that differ. Going from 0x63 to 0x43 gives 0x20, mate on the
    // reverse strand, and counts one kRErrors; 0x8 is mate unmapped. The whole flag is replaced,
    // so other bits may change without being counted.
    const uint32_t changed = uint32_t(fix->second.flag ^ record->flag);
    if (changed) {
        record->flag = uint16_t(fix->second.flag);
        if (changed & 0x8) library.add(dupcounter::kUErrors);
        if (changed & 0x20) library.add(dupcounter::kRErrors);
    }
    if (fixisize && fix->second.insertSize != record->isize) {
        record->isize = fix->second.insertSize;
        library.add(dupcounter::kIsizeErrors);
    }
}

}  // namespace

// Works in two passes: markDup first decides over all fetched reads, including neighbours that
// belong to other windows, then the loop counts and writes the owned ones only. Without the
// ownership test, reads in the overlapping margins would be written by more than one step.
void Zorar::Engine::writeMarked(uint32_t lower, uint32_t calcStart, uint32_t calcEnd,
                                std::list<Read*>& reads) {
    static ProfileCounter* const writeCounter = getProfileCounter("write");
    const Zorar& owner = *zorar();
    // Both results describe the reads of one window, so they are emptied before each decision.
    duplicates.clear();
    if (owner.fixmate) mateFixes.clear();
    markDup(*owner.params, *context, mateInfo, lower, calcStart, calcEnd, reads, duplicates,
            owner.libraryOfReadGroup, counters, owner.opticalDupPixDist, histograms,
            owner.fixmate ? &mateFixes : nullptr);
    ProfileTimer timer(writeCounter);
    const bool namesOnly = !owner.duplicateNamePath.empty();
    for (Read* read : reads) {
        if (!owned(read, lower, calcStart, calcEnd)) continue;
        LibraryCounters& library = counters[size_t(libraryOfRead(read, owner.libraryOfReadGroup))];
        const bool duplicate = duplicates.count(read) != 0;
        if (duplicate) {
            // Counted before --rmdup can drop the read, so the metrics include removed duplicates.
            // The flag used is the one from the input, before any mate correction.
            countDuplicateRead(library, read->flag, read->tid, read->mateTid);
            if (namesOnly) duplicateNames.insert(read->name);
            if (owner.rmdup) continue;
        }
        // With name output even the reads that are not duplicates stop here; no record is built.
        if (namesOnly) continue;
        BamRecord lent;
        BamRecord* out = recordOf(read, &record, &lent);
        // The correction has to come before the duplicate bit is set: it assigns the whole flag
        // and would otherwise overwrite that bit.
        if (owner.fixmate) applyMateFix(mateFixes, read, owner.fixisize, out, library);
        // Only ever set: a flag the input carries stays.
        if (duplicate) out->flag |= kFlagDuplicate;
        write(out);
    }
}

// Corrects mate fields without any duplicate decision, so --rmdup has no effect here and each
// owned read is written.
void Zorar::Engine::writeFixed(uint32_t lower, uint32_t calcStart, uint32_t calcEnd,
                               std::list<Read*>& reads) {
    static ProfileCounter* const writeCounter = getProfileCounter("write");
    const Zorar& owner = *zorar();
    mateFixes.clear();
    fixMate(owner.params->pairStartDistThr, *context, mateInfo, lower, calcStart, calcEnd, reads,
            mateFixes);
    ProfileTimer timer(writeCounter);
    for (Read* read : reads) {
        if (!owned(read, lower, calcStart, calcEnd)) continue;
        LibraryCounters& library = counters[size_t(libraryOfRead(read, owner.libraryOfReadGroup))];
        BamRecord lent;
        BamRecord* out = recordOf(read, &record, &lent);
        applyMateFix(mateFixes, read, owner.fixisize, out, library);
        write(out);
    }
}

// Each read is judged by its name alone, so the neighbours in the window play no part, and no
// library counters are touched.
void Zorar::Engine::writeByName(uint32_t lower, uint32_t calcStart, uint32_t calcEnd,
                                std::list<Read*>& reads) {
    static ProfileCounter* const writeCounter = getProfileCounter("write");
    const Zorar& owner = *zorar();
    ProfileTimer timer(writeCounter);
    for (Read* read : reads) {
        if (!owned(read, lower, calcStart, calcEnd)) continue;
        const bool duplicate = owner.filterReadName(read) == nullptr;
        if (duplicate && owner.rmdup) continue;
        BamRecord lent;
        BamRecord* out = recordOf(read, &record, &lent);
        if (duplicate) out->flag |= kFlagDuplicate;
        write(out);
    }
}

// Handles the reads without a position, which need no window, ownership test or score records.
// Outside read-name mode each one is counted as unmapped for its library and then written
// unchanged, unless only names are wanted.
void Zorar::Engine::processNoCoor() {
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const writeCounter = getProfileCounter("write");
    const Zorar& owner = *zorar();
    window.clear();
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getAllReads(0, window);
    }
    ProfileTimer timer(writeCounter);
    const bool namesOnly = !owner.duplicateNamePath.empty();
    for (Read* read : window) {
        BamRecord lent;
        if (owner.mode == kZorarByName && !owner.filterReadName(read)) {
            // A listed read is marked like a placed one, not lost.
            if (owner.rmdup) continue;
            BamRecord* out = recordOf(read, &record, &lent);
            out->flag |= kFlagDuplicate;
            write(out);
            continue;
        }
        counters[size_t(libraryOfRead(read, owner.libraryOfReadGroup))].add(dupcounter::kUnmapped);
        // The test stands after the counting, so the metrics include these reads even when no
        // reads are written.
        if (namesOnly) continue;
        write(recordOf(read, &record, &lent));
    }
    window.clear();
}

std::unique_ptr<Algo::Result> Zorar::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    std::unique_ptr<Algo::Result> shard = ReadWriterAlgo::Engine::endRegion();
    // The cast gives null when the base class returned nothing, and hasShard then stays false. The
    // path and data are moved into the combined result, which carries reads, counters and names
    // together to processResult.
    if (auto* written = dynamic_cast<ReadWriterAlgo::Result*>(shard.get())) {
        result->path = std::move(written->path);
        result->data = std::move(written->data);
        result->hasShard = true;
    }
    // Copied, not moved: the vectors must keep one entry per library, since the next region clears
    // and indexes them without sizing them again.
    result->counters = counters;
    result->histograms = histograms;
    result->duplicateNames = std::move(duplicateNames);
    // A moved-from set is valid but its content is unspecified, so it is emptied explicitly.
    duplicateNames.clear();
    return result;
}

}  // namespace plx
