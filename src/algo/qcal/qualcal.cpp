/*
 * Collects base quality calibration counts from reads, or works on earlier results by merging
 * partial count files or plotting finished tables; the options and the context's mode decide
 * which. The constructor parses the options, checks the combination and registers read groups in
 * the shared recalCounts. When counting, an engine fills its own copy of those counts step by step
 * and destroyEngine adds its cells to the shared ones under a mutex. done writes the output, so
 * engines must be destroyed before it runs or their counts are absent from the file.
 */
#include "algo/qcal/qualcal.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/optiontable.h"
#include "algo/qcal/partialtable.h"
#include "algo/qcal/plotfile.h"
#include "algo/qcal/tablefile.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

const OptionSpec kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"cycle_val_max", 1, 0, "maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-failed and duplicate reads, mapping quality 0 and 255.
constexpr uint32_t kReadMask = 0xC0704;

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal", "QualCal");

// A tag's value, or null when the read-group line lacks it.
const char* tagOf(const ReadGroupInfo& group, const char* tag) {
    const auto it = group.tags.find(tag);
    // The pointer refers to the string inside the group's tag map, so it is valid only while that
    // entry exists.
    return it == group.tags.end() ? nullptr : it->second.c_str();
}

}  // namespace

QualCal::QualCal(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    // A bit mask with one bit per mode, at the position given by the mode constant. The sharded
    // and non-traversal bits are added once the output argument has been accepted.
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kOptions});
    // Returning here leaves outputPath empty, which done and outputs take as the sign that there
    // is nothing to write.
    if (helpRequested()) {
        std::fprintf(stderr,
                     "Usage for %s (calibration mode):\n"
                     "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] output.txt\n"
                     "or in plot mode,\n"
                     "  driver --algo %s --plot [plot_options] plot.txt\n\n",
                     name.c_str(), name.c_str(), name.c_str());
        std::fprintf(stderr, "Options for %s:\n", name.c_str());
        options.printUsage(stderr, nullptr);
        return;
    }

    bool merge = false, plot = false;
    std::string before, after, qcal;
    OptionBindings bindings(name);
    bindings
        .on("known_sites",
            [&](const char* value) {
                // The contigs are checked while the options are parsed, so an incompatible file
                // stops the run before any reader is opened. Repeated options add up in
                // knownSitesPaths.
                if (!checkVcfContigs(context->reference, value, false)) {
                    throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + value +
                                                             " are not compatible with reference");
                }
                knownSitesPaths.emplace_back(value);
            })
        .flag("merge", merge)
        .flag("plot", plot)
        // The cycle range is -m..m: keep 2m + 2 within int32.
        .on("cycle_val_max",
            [&](const char* value) {
                // The upper limit is 1073741822; twice that plus 2 is 2147483646, one below
                // INT32_MAX. The value is set before engines copy recalCounts, so they all count
                // with the same range.
                recalCounts.setMaxCycle(
                    integerOption(name, "cycle_val_max", value, 1, INT32_MAX / 2 - 1));
            })
        .text("before", before)
        .text("after", after)
        .text("qcal", qcal);
    options.parse(argc, argv, bindings);

    const char* output = outputArgument(argc, argv, optind, merge);
    // An empty path would make a run that writes nothing and says so nowhere.
    if (output[0] == '\0') PLX_THROW(std::invalid_argument, "%s: empty output file name", name);
    outputPath = output;
    supportedModes |= int32_t(1) << kModeSharded | int32_t(1) << kModeNonTraversal;

    if (context->mode == kModeNonTraversal) {
        if (!merge && !plot) {
            throwUntranslated<std::invalid_argument>(
                "QualCal: --merge or --plot option is expected, or missing input reference and "
                "bam files");
        }
        if (merge) {
            if (plot) {
                throwUntranslated<std::invalid_argument>(
                    "QualCal: --merge and --plot options are mutally exclusive");
            }
            // The output name stands at optind and the partial files follow it, so at least two
            // arguments must remain. For "out a b" three remain, and a and b are merged in that
            // order.
            if (argc - optind < 2)
                throwUntranslated<std::invalid_argument>("QualCal: no partial files for merge");
            mergePartials.assign(argv + optind + 1, argv + argc);
            // The merge is done here in the constructor, while recalCounts still holds no cells as
            // mergePartialFiles requires; done then only writes the result.
            mergePartialFiles(recalCounts, mergePartials);
            return;
        }
        // This order is the order of the tables in the plot file. The labels are printed in its
        // last column and are also compared in inputs, so the two places must agree.
        if (!before.empty()) plotInputs.emplace_back(before, "Before");
        if (!after.empty()) plotInputs.emplace_back(after, "After");
        if (!qcal.empty()) plotInputs.emplace_back(qcal, "QCal");
        // done tells a plot run from the others by plotInputs not being empty; without this check,
        // a plot run with no tables would write a calibration table.
        if (plotInputs.empty())
            throwUntranslated<std::invalid_argument>("QualCal: no input for plot");
        return;
    }

    if (merge) {
        throwUntranslated<std::invalid_argument>(
            "QualCal: --merge must not have input reference or bam files");
    }
    if (plot) {
        throwUntranslated<std::invalid_argument>(
            "QualCal: --plot must not have input reference or bam files");
    }
    // Must come before the header is read, since context->reads is dereferenced below.
    requireReferenceAndReads();

    const MergedBamHeader& header = *context->reads->mergedHeader;
    // Inputs that share a read group (one BAM split by contig, the outputs
    // of a scatter) each list it; it is one read group all the same.
    std::set<std::string> seen;
    for (const ReadGroupInfo& group : header.readGroups) {
        // The first listing of an id decides its PU and PL; later ones are skipped even if their
        // tags differ.
        if (!seen.insert(group.id).second) continue;
        const char* pl = tagOf(group, "PL");
        if (pl) {
            // This form registers the group in recalCounts. It has to happen before engines are
            // created, as they copy the counts and only look groups up.
            recalCounts.getRGId(group.id.c_str(), tagOf(group, "PU"), pl);
        } else {
            std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n",
                         name.c_str(), group.id.c_str());
        }
    }
    // Without a read group to count, a run would write an empty table and
    // look successful.
    if (header.readGroups.empty())
        throwUntranslated<std::invalid_argument>(name + ": No read group in input bam files");
    if (recalCounts.groups.empty()) {
        throwUntranslated<std::invalid_argument>(
            name + ": No read group in input bam files has platform information (PL)");
    }
    if (knownSitesPaths.empty()) {
        std::fprintf(stderr,
                     "%s: Missing VCF file of known polymorphic sites, this may lead to "
                     "inaccurate results\n",
                     name.c_str());
    }
    // Opened once here; engines make their own copies of these readers.
    for (const std::string& path : knownSitesPaths)
        knownSitesReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
}

QualCal::~QualCal() = default;

// Handles all three kinds of run: a merge leaves plotInputs empty and so takes the same branch as
// counting, but outside sharded mode.
void QualCal::done() {
    if (outputPath.empty()) return;  // help mode
    if (plotInputs.empty()) {
        writeRecalTable(recalCounts, outputPath, context->mode == kModeSharded,
                        context->shardRecord.get());
    } else {
        writePlotFile(outputPath, plotInputs);
    }
}

// The result holds no counts and is dropped; they reach recalCounts through destroyEngine instead.
void QualCal::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    result.reset();
}

std::unique_ptr<Algo::Engine> QualCal::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void QualCal::destroyEngine(std::unique_ptr<Algo::Engine> engine) {
    auto* counting = dynamic_cast<Engine*>(engine.get());
    if (counting) {
        // The lock guards the shared recalCounts when engines end on different threads. The cells
        // are moved out, so the engine must not count after this.
        const std::lock_guard<std::mutex> lock(mutex);
        recalCounts.mergePartialCounts(std::move(counting->recalCounts.cells));
    }
    engine.reset();
}

std::vector<AlgoInput> QualCal::inputs() const {
    std::vector<AlgoInput> files;
    for (const std::string& path : knownSitesPaths) files.push_back({"--known_sites file", path});
    for (const auto& [path, label] : plotInputs) {
        // A label other than "Before" or "After" is reported as the --qcal file, so a new kind of
        // plot input needs its own case here.
        files.push_back({label == "Before" ? "--before file" : label == "After" ? "--after file"
                                                                                : "--qcal file",
                         path});
    }
    for (const std::string& path : mergePartials) files.push_back({"--merge partial file", path});
    return files;
}

std::vector<std::string> QualCal::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

QualCal::Engine::Engine(AlgoContext* context, QualCal* algo)
    : Algo::Engine(context, algo), recalCounts(algo->recalCounts.countingCopy()) {
    if (context->reads && context->reads->mergedHeader) {
        const AlignQualBase& registry = recalCounts;  // the look-up, not the registering form
        // One entry is added per header group, repeats included, unlike in the constructor. This
        // keeps positions in groupMap equal to positions in the header's list.
        for (const ReadGroupInfo& group : context->reads->mergedHeader->readGroups) {
            groupMap.push_back(registry.getRGId(group.id.c_str(), tagOf(group, "PU"),
                                                   tagOf(group, "PL")));
        }
    }
    // Each engine needs its own reader, because setContig and fetch work on the reader's current
    // position in the file's data.
    for (const auto& reader : algo->knownSitesReaders)
        knownSitesReaders.push_back(std::make_unique<VCFCache>(*reader));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    // The fetches in processReads pass positions only, so the contig must be set here before the
    // first step of a region.
    for (auto& reader : knownSitesReaders) reader->setContig(context->shard.contig);
}

void QualCal::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    // Reads ending before the next step are no longer needed.
    start = stepEnd;
    if (!context->reads || !context->contig) return;
    const int32_t contigLength = int32_t(context->contig->length);
    const int64_t lower = readStartLowerBound(context->shard, stepStart);

    // Function-local statics: each counter is looked up on the first call and then shared by all
    // engines.
    static ProfileCounter* fetchReadsCounter = getProfileCounter("fetch_reads");
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchVcfCounter = getProfileCounter("fetch_vcf");
    static ProfileCounter* updateCounter = getProfileCounter("update");

    reads.clear();
    {
        ProfileTimer timer(fetchReadsCounter);
        context->reads->getReads(stepStart, stepEnd, kReadMask, reads);
    }

    // Keep the reads this step owns that base alignment quality can take;
    // the windows grow to cover them.
    int32_t windowStart = INT32_MAX, windowEnd = INT32_MIN;
    // The inverted limits let the first kept read set both ends. If no read is kept, the method
    // returns before they are used in arithmetic.
    int32_t refStart = INT32_MAX, refEnd = INT32_MIN;
    int32_t maxOps = 0;
    for (auto it = reads.begin(); it != reads.end();) {
        const Read* read = *it;
        // A read reaching over a step boundary can be fetched by more than one step; the lower
        // bound on its start keeps it from being counted again. With a bound of 1000, a read from
        // 990 to 1090 is dropped here.
        bool keep = read->mapq >= 1 && read->mapq <= 254 && read->pos >= lower;
        if (keep) {
            const ReadSpan span = recalCounts.readSpan(*read, contigLength);
            keep = !span.refGap;
            if (keep) {
                windowStart = std::min(windowStart, read->pos);
                windowEnd = std::max(windowEnd, read->end);
                refStart = std::min(refStart, span.windowStart);
                refEnd = std::max(refEnd, span.windowEnd);
                maxOps = std::max(maxOps, span.opCount);
            }
        }
        it = keep ? std::next(it) : reads.erase(it);
    }
    if (reads.empty()) return;

    // The fetched stretch covers both the reads and the wider reference windows they ask for, so
    // it may begin before windowStart.
    const int32_t fetchStart = std::min(windowStart, refStart);
    const int32_t fetchEnd = std::max(windowEnd, refEnd);
    int fetched;
    {
        ProfileTimer timer(fetchRefCounter);
        refBases.resize(size_t(fetchEnd - fetchStart));
        fetched = context->reference->fetch(context->shard.contig, Locus(fetchStart),
                                            Locus(fetchEnd), refBases.data());
    }
    if (fetched <= 0) return;
    // The fetch may return fewer bases than asked, so the end is cut to what arrived: from 985
    // with 200 bases, a windowEnd of 1200 becomes 1185. From here on refEnd bounds the known
    // sites.
    refEnd = std::min(windowEnd, fetchStart + fetched);

    {
        ProfileTimer timer(fetchVcfCounter);
        knownSites.clear();
        // The search range is one base wider on each side, but does not go below 0.
        const int32_t low = windowStart > 0 ? windowStart - 1 : 0;
        const int32_t high = refEnd + 1;
        for (auto& reader : knownSitesReaders) {
            records.clear();
            reader->fetch(Locus(low), Locus(high));
            reader->getOverlapping(Locus(low), Locus(high), records);
            for (const VCFRecordView* record : records) {
                const int32_t s = int32_t(record->pos), e = int32_t(record->end);
                // Stopping here relies on the records coming in ascending start order.
                if (s >= high) break;
                if (e <= low) continue;
                // Sites are clipped to the range and stored relative to windowStart, so a start
                // can be -1. With windowStart 1000 and refEnd 1150, a record from 990 to 1001
                // becomes -1 to 1.
                const int32_t clippedStart = std::max(s, low), clippedEnd = std::min(e, high);
                if (clippedEnd > clippedStart)
                    knownSites.push_back({clippedStart - windowStart, clippedEnd - windowStart});
            }
        }
    }

    ProfileTimer timer(updateCounter);
    // The fourth argument is the index of windowStart within refBases: 15 when the window starts
    // at 1000 and the fetch at 985.
    recalCounts.countReads(windowStart, refBases.data(), fetched, windowStart - fetchStart,
                           knownSites, reads, maxOps, contigLength, groupMap);
}

std::unique_ptr<Algo::Result> QualCal::Engine::endRegion() {
    // Empty on purpose of the flow above: the counts stay in the engine across regions until
    // destroyEngine collects them.
    return std::make_unique<Result>();
}

}  // namespace plx
