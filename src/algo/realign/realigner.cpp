// The algo "Realigner" and its engine: per shard a read window reaching past
// both ends, targets found step by step, finished targets cleaned, and every
// read handed in order to the mate fixer, which writes the shard's own.
#include "algo/realign/realigner.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "algo/optiontable.h"
#include "algo/realign/realignbase.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Parses the options, decides from the read groups which reads may be realigned, and walks each
// shard in steps. beginRegion has to run before the first processReads of a shard, because it sets
// the window and clears what the previous shard left. A step finds new targets, fetches reads into
// stepReads and passes them on from the front, either unchanged through emitReadsUpTo or around a
// target through separateReadsToClean and outputCleanedReads. Steps share start, targetFrontier,
// pendingTargets and the last emitted read, so they must come in rising order.
const OptionSpec kLeadingOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec kTrailingOptions[] = {
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The window margin grows with it; beyond this it only wastes memory.
constexpr int64_t kMaxMateFixInsertSize = 100000000;
constexpr int32_t kRealignMaxMove = 200;
constexpr int32_t kMaxBufferedRecords = 150000;
// A target with this many reads is written as it is.
constexpr size_t kMaxTargetReads = 20000;
// Inclusive for both signs: a read with insert size 3000 or -3000 may still be cleaned, one with
// 3001 may not.
constexpr int32_t kMaxCleanInsertSize = 3000;

TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner", "Realigner");

// The comparison is exact and case-sensitive, so "IonTorrent" does not count as a flow-based
// platform.
bool isFlowPlatform(const std::string& platform) {
    return platform == "454" || platform == "LS454" || platform == "IONTORRENT";
}

// The range is half-open: a shard from 1000 to 2000 holds 1000 and 1999 but not 2000. Widening to
// 64 bits keeps signed and unsigned loci from being compared directly.
bool insideShard(const Shard& shard, int64_t locus) {
    return locus >= int64_t(shard.start) && locus < int64_t(shard.end);
}

}  // namespace

Realigner::Realigner(AlgoContext* context, int argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
    programCommandLine = segmentCommandLine(context, argc, argv);

    OptionTable options({kLeadingOptions, outputOptions(), kTrailingOptions});
    // When help is printed the constructor ends here, so the object has no output path, intervals
    // or known sites.
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.bam")) return;

    OptionBindings bindings(name);
    bindOutputOptions(bindings, true);
    bindings
        .on("known_sites",
            [&](const char* value) {
                knownSitesPaths.emplace_back(value);
                if (!checkVcfContigs(context->reference, value, false)) {
                    throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + value +
                                                             " are not compatible with reference");
                }
            })
        // 0 or less: the serial search.
        .integer("chunk_size", chunkSize, INT32_MIN, INT32_MAX)
        .text("interval_list", intervalListPath)
        .integer("max_isize_for_matefix", maxIsizeForMatefix, 0, kMaxMateFixInsertSize);
    options.parse(argc, argv, bindings);

    // optind is where getopt stopped, so the output path can be read only after options.parse.
    const char* output = outputArgument(argc, argv, optind);
    requireReferenceAndReads();
    // An empty path would make a run that writes nothing and says so nowhere.
    if (output[0] == '\0') PLX_THROW(std::invalid_argument, "%s: empty output file name", name);
    outputPath = output;
    supportedModes |= int32_t(1) << kModeSharded;

    if (!intervalListPath.empty()) {
        IntervalList list;
        if (!list.load(intervalListPath.c_str(), referenceContigs())) {
            throwUntranslated<std::runtime_error>(name + ": Failed to load interval list " +
                                                  intervalListPath);
        }
        list.merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> contigIndex;
        context->reference->getContigs(contigs, contigIndex);
        if (!list.checkContigs(contigs, false)) {
            throwUntranslated<std::runtime_error>(
                name + ": the contig lists in target list and reference file are not matched");
        }
        // The contig pointers set below point into the key strings of targetIntervals, so its keys
        // must stay in place for as long as the intervals are used.
        list.toShardMap(targetIntervals);
        // The list goes away: the intervals name their contig by the map's key.
        for (auto& [contig, intervals] : targetIntervals)
            for (Interval& interval : intervals) interval.contig = contig.c_str();
        hasIntervalList = true;
    }

    for (const std::string& path : knownSitesPaths)
        knownSites.push_back(std::make_unique<VCFCache>(path.c_str()));

    // loadDebugLevel comes first in the condition so that the mask is read whether or not
    // intervals were given. Its result tells whether dbglevel is set, not whether it is non-zero:
    // a setting of 0 also lets intervals through.
    if (!realign::loadDebugLevel() && context->intervals)
        throwUntranslated<std::invalid_argument>(name + ": interval is not supported");

    // Reads of flow-based platforms are never realigned. Without any read
    // group there is no such platform to go by: every read is cleaned.
    const std::vector<ReadGroupInfo>& groups = context->reads->mergedHeader->readGroups;
    // Stays true only if each group has a flow-based platform. With groups LS454 and ILLUMINA it
    // ends false and checkReadPlatform true, so separateReadsToClean decides read by read. With
    // LS454 alone both end true and no read is cleaned. A group without PL clears it as well.
    skipAllReads = !groups.empty();
    checkReadPlatform = false;
    for (const ReadGroupInfo& group : groups) {
        if (group.tags.find("PL") == group.tags.end()) {
            skipAllReads = false;
        } else if (isFlowPlatform(group.platform)) {
            checkReadPlatform = true;
        } else {
            skipAllReads = false;
        }
    }
}

Realigner::~Realigner() = default;

std::vector<AlgoInput> Realigner::inputs() const {
    std::vector<AlgoInput> files;
    for (const std::string& path : knownSitesPaths) files.push_back({"--known_sites file", path});
    if (!intervalListPath.empty()) files.push_back({"--interval_list file", intervalListPath});
    return files;
}

std::unique_ptr<Algo::Engine> Realigner::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// The mate fixer's callback captures this engine's address and writes through it, so the engine
// must not be moved or copied once built.
Realigner::Engine::Engine(AlgoContext* context, Realigner* algo)
    : ReadWriterAlgo::Engine(context, algo),
      mateFixer(
          context, [this](BamRecord* record) { write(record); }, algo->maxIsizeForMatefix,
          kRealignMaxMove, kMaxBufferedRecords) {
    writer = algo->newShardWriter(context);
    // Each engine gets its own copies, because setContig and fetch are later called on them for
    // this engine's shard and step.
    for (const auto& cache : algo->knownSites) knownSites.push_back(std::make_unique<VCFCache>(*cache));
    for (const auto& cache : knownSites) {
        // scan and cleaning keep plain pointers to the caches that knownSites owns, so that
        // vector's elements must outlive their use.
        scan.knownSites.push_back(cache.get());
        cleaning.knownSites.push_back(cache.get());
    }
    scan.hasIntervalList = algo->hasIntervalList;
    cleaning.reference = context->reference;
    cleaning.pool = context->pool;
    cleaning.chunkSize = algo->chunkSize;
    cleaning.maxInsertSize = algo->maxIsizeForMatefix;
}

Realigner::Engine::~Engine() = default;

void Realigner::Engine::beginRegion() {
    ReadWriterAlgo::Engine::beginRegion();
    const Shard& shard = context->shard;
    pendingTargets.clear();
    stepReads.clear();
    lastEmitted = nullptr;
    lastEmittedPos = -1;
    mateFixer.setTrace((realign::dbglevel & realign::kDbgMateFix) ? stderr : nullptr);
    // This shard has no contig coordinates, so the window, the known sites and the scan are left
    // alone and only the mate fixer is reset.
    if (std::strcmp(shard.contig, "NO_COOR") == 0) {
        mateFixer.reset(0);
        return;
    }

    // With a maximum insert size of 3000 the margin is 3500, so a shard from 10000 to 20000 gets
    // the window 6500 to 23500, and one starting at 2000 gets a window from 0. The arithmetic is
    // in 64 bits because an unsigned 32-bit subtraction would wrap near the contig start. A shard
    // interval limits the right side only.
    const int64_t margin = int64_t(realigner()->maxIsizeForMatefix) + 500;
    start = int64_t(shard.start) < margin ? 0 : Locus(int64_t(shard.start) - margin);
    // Loci below the frontier have been searched for targets. It starts at the window's left edge,
    // not the shard's, so targets in the margin are found too.
    targetFrontier = start;
    int64_t windowEnd = int64_t(shard.end) + margin;
    if (shard.interval) windowEnd = std::min<int64_t>(windowEnd, shard.interval->end);
    end = Locus(std::min<int64_t>(windowEnd, UINT32_MAX));

    for (const auto& cache : knownSites) cache->setContig(shard.contig);
    mateFixer.reset(int32_t(start));

    scan.contig = shard.contig;
    scan.shardStart = shard.start;
    scan.shardEnd = shard.end;
    scan.reads = context->reads;
    scan.intervalIndex = 0;
    // Null while hasIntervalList is true means that a list was given but has nothing on this
    // contig, which differs from having no list at all.
    scan.contigIntervals = nullptr;
    if (scan.hasIntervalList) {
        const auto& map = realigner()->targetIntervals;
        auto found = map.find(shard.contig);
        if (found != map.end()) scan.contigIntervals = &found->second;
    }
    cleaning.contig = shard.contig;
}

void Realigner::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* vcfAdvanceCounter = getProfileCounter("vcfadvance");
    static ProfileCounter* createTargetCounter = getProfileCounter("execCreateTarget");
    static ProfileCounter* readFetchCounter = getProfileCounter("readfetch");
    static ProfileCounter* targetAlignCounter = getProfileCounter("execTargetAlign");

    // The last step of a shard covers the rest of the extended window.
    const uint32_t windowEnd = end;
    if (stepEnd == context->shard.end) stepEnd = windowEnd;
    const bool lastStep = stepEnd == windowEnd;

    {
        ProfileTimer timer(vcfAdvanceCounter);
        // Fetched from start rather than stepStart, because a target carried over from the
        // previous step may lie before this step.
        for (const auto& cache : knownSites) cache->fetch(start, stepEnd);
    }
    {
        ProfileTimer timer(createTargetCounter);
        // Searching again below the frontier would create the same targets twice. A target carried
        // over from the previous step is still in pendingTargets when the search runs.
        if (stepEnd > targetFrontier) {
            execCreateTarget(scan, targetFrontier, stepEnd, locusMarks, pendingTargets);
            targetFrontier = stepEnd;
        }
    }

    // Resumes at the last emitted position, not one past it: other reads may share that position,
    // and dropEmitted needs to find the last emitted read itself in the new fetch.
    const uint32_t fetchStart =
        lastEmitted ? std::max<uint32_t>(start, uint32_t(lastEmittedPos)) : start;
    if (realign::dbglevel & realign::kDbgStep)
        std::fprintf(stderr, "s = %d e = %d s_ = %d \n", int(stepStart), int(stepEnd),
                     int(fetchStart));
    {
        ProfileTimer timer(readFetchCounter);
        stepReads.clear();
        if (context->reads) context->reads->getReads(fetchStart, stepEnd, 0, stepReads);
        dropEmitted();
    }

    {
        ProfileTimer timer(targetAlignCounter);
        if (pendingTargets.empty()) {
            emitReadsUpTo(stepEnd);
        } else {
            // Targets before the last one are cleaned in this step. For each, the reads that end
            // by its cleaning start leave first, then its own reads are taken, which keeps
            // stepReads consumed from front to back.
            const TargetEvent last = pendingTargets.back();
            pendingTargets.pop_back();
            for (const TargetEvent& target : pendingTargets) {
                emitReadsUpTo(target.cleaningStart());
                separateReadsToClean(target);
            }
            pendingTargets.clear();
            emitReadsUpTo(last.cleaningStart());
            // The last target waits until the step reaches its farestPos, since reads belonging to
            // it may not be fetched yet. With farestPos 12300, a step ending at 12000 keeps it
            // pending and the next one, ending at 13000, cleans it. The last step has no successor
            // and so cleans it regardless.
            if (lastStep || last.farestPos <= 0 || int64_t(stepEnd) >= int64_t(last.farestPos)) {
                separateReadsToClean(last);
                emitReadsUpTo(stepEnd);
            } else {
                pendingTargets.push_back(last);
                // A realignable target holds back every read from its
                // cleaning start on.
                if (!last.isRealignable()) emitReadsUpTo(stepEnd);
            }
        }
    }

    if (lastStep) {
        // The largest unsigned limit lets out whatever is left in stepReads. This must come before
        // the flush, so that the mate fixer has been given the remaining reads when it empties its
        // buffer.
        emitReadsUpTo(uint32_t(-1));
        mateFixer.flushAtShardEnd();
    }

    // Reads still needed: the pending target's, the last emitted one's and
    // those the mate fixer may still pair.
    const int64_t oldStart = start;
    // Each bound can only pull the new start back, and the old start is the floor. With an old
    // start of 9000, a step end of 12000, a pending cleaning start of 11800, a last emitted
    // position of 11750 and lastMateFixLoc 11600, c goes from 12000 to 11800 to 11750, and the new
    // start is 11600.
    int64_t c = stepEnd;
    if (!pendingTargets.empty() && pendingTargets.back().cleaningStart() > 0 &&
        pendingTargets.back().isRealignable()) {
        c = pendingTargets.back().cleaningStart();
    }
    if (lastEmitted) c = std::max<int64_t>(oldStart, std::min<int64_t>(lastEmittedPos, c));
    const int64_t newStart =
        std::max<int64_t>(oldStart, std::min<int64_t>(mateFixer.lastMateFixLoc, c));

    if (realign::dbglevel & realign::kDbgMemory) {
        std::fprintf(stderr,
                     "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d "
                     "read_cnt=%lu curr_mem=%d peak_mem=%d ",
                     int(stepStart), lastEmittedPos, mateFixer.lastMateFixLoc, int(newStart),
                     static_cast<unsigned long>(stepReads.size()), int(getCurrentRss() >> 20),
                     int(getPeakRss() >> 20));
        if (pendingTargets.empty()) {
            std::fputs("\n", stderr);
        } else {
            std::fprintf(stderr, "remaining ev : %d-%d\n", pendingTargets.back().start + 1,
                         pendingTargets.back().farestPos + 1);
        }
    }
    start = Locus(newStart);
    // Reads held back by a pending target are not lost: the next step fetches them again and
    // dropEmitted cuts off those already taken.
    stepReads.clear();
}

// Searches by address, since several reads can share a position. If A, B and C all start at 1500
// and B was the last taken, A and B are removed and C stays. This relies on the read cache
// returning the same objects in the same order at each fetch.
void Realigner::Engine::dropEmitted() {
    if (!lastEmitted) return;
    auto it = std::find(stepReads.begin(), stepReads.end(), lastEmitted);
    // The last emitted read starts at or after the fetch start and has not
    // left the window since.
    PLX_ASSERT(it != stepReads.end());
    stepReads.erase(stepReads.begin(), std::next(it));
}

// The caller must make sure that stepReads is not empty. The last emitted read is also updated for
// reads that go to cleaning, so the next step does not take them a second time.
Read* Realigner::Engine::takeFront() {
    Read* read = stepReads.front();
    stepReads.pop_front();
    lastEmitted = read;
    lastEmittedPos = read->pos;
    return read;
}

// Stops at the first read that reaches past the limit, even if a shorter one behind it would fit.
// With limit 1000 and reads ending at 990, 1020 and 995, only the first leaves; the third waits
// behind the second so that the order holds.
void Realigner::Engine::emitReadsUpTo(uint32_t limit) {
    while (!stepReads.empty() && uint32_t(stepReads.front()->end) <= limit) {
        Read* read = takeFront();
        auto entry = std::make_unique<MateFixEntry>(*read);
        if (realign::dbglevel & realign::kDbgEmit) {
            std::fputs("emit ", stderr);
            dumpBamRecord(stderr, entry->record, false);
            std::fputs("\n", stderr);
        }
        mateFixer.addRead(std::move(entry), true);
    }
}

// Expects the caller to have emitted the reads before the target's cleaning start. For a target
// that is not realignable it takes nothing, and the reads stay in stepReads for the next
// emitReadsUpTo.
void Realigner::Engine::separateReadsToClean(const TargetEvent& target) {
    static ProfileCounter* separateCounter = getProfileCounter("separateReadsToClean");
    static ProfileCounter* cleanCounter = getProfileCounter("cleanRead");
    static ProfileCounter* memCounter = getProfileCounter("cleanAlignedReadMem");
    if (!target.isRealignable()) return;
    // Windows of neighbouring shards overlap by their margins, so without the shard test the same
    // target could be traced by more than one shard.
    if ((realign::dbglevel & realign::kDbgTarget) && insideShard(context->shard, target.start)) {
        std::fprintf(stderr, "%s:%d", target.contig, target.start + 1);
        if (target.start < target.stop) std::fprintf(stderr, "-%d", target.stop + 1);
        std::fputs("\n", stderr);
    }

    const Realigner& algo = *realigner();
    std::vector<Read*> toClean, notToClean;
    CleanedMap cleaned;
    {
        ProfileTimer timer(separateCounter);
        while (!stepReads.empty() && int64_t(stepReads.front()->pos) <= int64_t(target.stop)) {
            Read* read = takeFront();
            // A read ending exactly at the target's start does not touch it, while the loop above
            // still takes a read starting exactly at its stop. Such an earlier read is kept with
            // the batch so that it is sorted together with reads that may move.
            if (int64_t(read->end) <= int64_t(target.start)) {
                notToClean.push_back(read);
                continue;
            }
            // Flag bits 0x304 are unmapped, secondary and failed quality checks; duplicates and
            // supplementary alignments are not excluded here. A read without a read group passes
            // the platform test.
            const bool qualifies =
                !(read->flag & 0x304) && read->mapq != 0 && read->pos != -1 &&
                !(read->extFlags & badMate) && read->insertSize >= -kMaxCleanInsertSize &&
                read->insertSize <= kMaxCleanInsertSize &&
                !(algo.checkReadPlatform && read->readGroup &&
                  isFlowPlatform(read->readGroup->platform));
            (!algo.skipAllReads && qualifies ? toClean : notToClean).push_back(read);
            // Both lists count towards the limit. cleaned is still empty at this point, so the
            // reads taken so far go out unchanged, and the rest remain in stepReads for the next
            // emit or target.
            if (toClean.size() + notToClean.size() >= kMaxTargetReads) {
                // Too deep to realign: written as it is.
                outputCleanedReads(toClean, notToClean, cleaned);
                return;
            }
        }
    }
    // With nothing to realign, the reads already taken from stepReads must still be handed over,
    // or they would be missing from the output.
    if (toClean.empty()) {
        if (!notToClean.empty()) outputCleanedReads(toClean, notToClean, cleaned);
        return;
    }
    {
        ProfileTimer timer(cleanCounter);
        // Copied anew for each target, because a read emitted since the previous one may have
        // forced a flush and moved this position.
        cleaning.lastFlushedPos = mateFixer.lastFlushedPos;
        cleaning.maxInsertSize = mateFixer.maxInsertSize;
        cleanReads(cleaning, target, toClean, cleaned);
    }
    outputCleanedReads(toClean, notToClean, cleaned);
    {
        ProfileTimer timer(memCounter);
        cleaned.clear();
    }
}

// Joins both lists into one sorted batch for the mate fixer. A read in readsToClean that has no
// entry in cleaned was not realigned and goes out as it is.
void Realigner::Engine::outputCleanedReads(const std::vector<Read*>& readsToClean,
                                           const std::vector<Read*>& readsNotToClean,
                                           CleanedMap& cleaned) {
    static ProfileCounter* outputCounter = getProfileCounter("outputCleanedReads");
    ProfileTimer timer(outputCounter);
    const bool traceCleaning = realign::dbglevel & realign::kDbgClean;
    if (traceCleaning) {
        std::fputs("readsNotToClean:\n", stderr);
        for (Read* read : readsNotToClean) {
            MateFixEntry shown(*read);
            dumpBamRecord(stderr, shown.record, false);
            std::fputs("\n", stderr);
        }
        std::fputs("readsToClean:\n", stderr);
        for (Read* read : readsToClean) {
            auto found = cleaned.find(read);
            if (found != cleaned.end()) {
                dumpBamRecord(stderr, found->second->buildRecord(false), false);
            } else {
                MateFixEntry shown(*read);
                dumpBamRecord(stderr, shown.record, false);
            }
            std::fputs("\n", stderr);
        }
        std::fputs("-----\n", stderr);
    }

    std::vector<std::unique_ptr<MateFixEntry>> entries;
    entries.reserve(readsToClean.size() + readsNotToClean.size());
    for (Read* read : readsNotToClean) entries.push_back(std::make_unique<MateFixEntry>(*read));
    for (Read* read : readsToClean) {
        auto found = cleaned.find(read);
        if (found == cleaned.end()) {
            entries.push_back(std::make_unique<MateFixEntry>(*read));
            continue;
        }
        // The fields below must be set before the entry takes the record over, because the sort
        // compares contig, flag and mate contig.
        OwnedBamRecord record(found->second->buildRecord(true));
        // Contigs and flag as the read has them (the merged numbering).
        record->tid = read->tid;
        record->mtid = read->mateTid;
        record->flag = read->flag;
        entries.push_back(std::make_unique<MateFixEntry>(std::move(record)));
    }
    const MateFixEntryOrder order;
    // Sorting is needed because the lists were filled separately and realigning can change a
    // position: a read moved from 1010 to 1004 now belongs before an untouched one at 1006. Being
    // stable, the sort leaves entries that compare equal in the order they were added, reads not
    // to clean first.
    std::stable_sort(entries.begin(), entries.end(),
                     [&order](const auto& a, const auto& b) { return order(a.get(), b.get()); });
    for (auto& entry : entries) {
        if (realign::dbglevel & realign::kDbgEmit) {
            std::fputs("emit ", stderr);
            dumpBamRecord(stderr, entry->record, false);
            std::fputs("\n", stderr);
        }
        // The move leaves the pointer null, so the trace has to come before this call.
        mateFixer.addRead(std::move(entry), false);
    }
}

}  // namespace plx
