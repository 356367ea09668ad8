// The ZAvuzevuredo region pipeline: active regions cut from the profile and
// split along the traversal intervals, each piece's reads, clips and depth,
// its assembly into candidate haplotypes and the trim to their variants; the
// region calculation then scores, realigns and calls the reads
// (somatic.cpp).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/assembler/localassembler.h"
#include "algo/hapcall/assemblystages.h"
#include "algo/hapcall/readlikelihoods.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/vcall/genotype.h"
#include "algo/zavuzevuredo/region.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "base/check.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// popRegion takes both bounds when it cuts the profile, and processRegions passes the upper one
// again to splitByIntervals, so one limit governs both steps.
constexpr uint32_t kMinRegionSize = 50;
constexpr uint32_t kMaxRegionSize = 300;
// Margin added on each side of a piece for its reference, reads and clips: a piece 1000-1200 works
// on 900-1300. processRegions holds back the same distance in pendingStart_, so the two uses must
// change together.
constexpr Locus kRegionPadding = 100;
// Unmapped, secondary, QC-failed, duplicate and mapping quality 255.
constexpr uint32_t kRegionReadMask = 0x40704;

// Region lines of the tumor/normal callers.
const Logger& regionLogger() {
    // Built on first use and then shared; the language makes this initialisation safe when several
    // threads arrive at once.
    static const Logger logger("Vide2Vavo");
    return logger;
}

// The read-threading assembly of a region with the settings this caller
// fixes: the multi-k-mer assembler at the smallest k-mer size only, else
// the read-threading one over every size.
std::unique_ptr<GRAPH::ReadSequenceList> assembleLocally(const ZAvuzevuredoParam& param,
                                                         int32_t debug,
                                                         const std::vector<ReadClip>& clips,
                                                         const Haplotype& ref,
                                                         const std::vector<const Haplotype*>& given,
                                                         FILE* trace, AssemblyResultSet& result) {
    const std::vector<int32_t>& kmerSizes = param.kmer_sizes;
    // min_element on an empty list returns the end iterator, which must not be dereferenced.
    PLX_ASSERT(!kmerSizes.empty());
    const int32_t minKmer = *std::min_element(kmerSizes.begin(), kmerSizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    // The mode is tested as a bit mask here, so bit 8 selects this branch whatever other bits are
    // set.
    if (param.assemble_mode & 8) {
        auto mk = std::make_unique<MultiKmerAssembler>();
        mk->minKmerSize = mk->maxKmerSize = minKmer;
        mk->minDp = 10;
        mk->longIndelLimit = 100;
        mk->maxHaplotypes = 128;
        mk->maxNonPathVertices = 500;
        mk->nocallQualThreshold = 0.0;
        mk->cleanNocallBase = false;
        mk->alignFlag = false;
        mk->minBaseQual = param.min_base_qual2;
        // Static, so the reference handed to addReads stays valid after this call returns.
        static const std::vector<double> noLocusValues;
        list = mk->addReads(clips, ref, given, trace, minKmer, noLocusValues);
        assembler = std::move(mk);
    } else {
        auto hc = std::make_unique<HCLocalAssembler>();
        hc->maxPathsPerGraph = 128;
        hc->minDanglingLength = 0;
        // Only a pointer to the caller's list is stored, so param has to outlive the assembler,
        // which is gone when this function returns.
        hc->kmerSizes = &kmerSizes;
        hc->minBaseQual = param.min_base_qual2;
        list = hc->addReads(clips, ref, given, trace, minKmer);
        assembler = std::move(hc);
    }
    // Settings common to both assemblers, made through the base class; they must be in place
    // before assemble runs.
    assembler->pruneFactor = param.prune_factor;
    assembler->debugFlags = debug & 4;
    assembler->sharedWorkspace = &threadAlignmentWorkspace();
    assembler->assemble(list.get(), ref, &result);
    // The assembler is destroyed here but the read list lives on, because the caller still needs
    // it for traceLocalAssembly.
    return list;
}

}  // namespace

// Takes the shared choice and replaces featureWhenFew alone. The mode is compared as a whole, not
// by bit: 4 gives true, while 12, which also contains bit 4, gives false. assembleRegion consults
// the flag once the local assembler has had its turn.
AssemblerChoice zavuAssemblers(int32_t mode, bool hasGiven, int32_t depth, int32_t resampleDepth) {
    AssemblerChoice choice = chooseAssemblers(mode, hasGiven, depth, resampleDepth);
    // Only the plain mode 4 falls back on the feature graph, given alleles
    // or not.
    choice.featureWhenFew = mode == 4;
    return choice;
}

// One lock for the whole process, held by finishRegion while a debugged region prints, so that
// regions finished on different threads do not mix their lines.
std::mutex& zavuDebugMutex() {
    static std::mutex mutex;
    return mutex;
}

// Drains the regions that the profile has ready, cuts each along the intervals and queues the
// pieces in order, then lets finishRegions call what is due. The order matters, since
// processRegion decides ownership from the piece before.
void ZAvuzevuredo::Engine::processRegions() {
    static ProfileCounter* const regionCounter = getProfileCounter("region");
    ProfileTimer timer(regionCounter);
    const Shard& shard = context->shard;
    std::vector<Interval> pieces;
    Locus regionStart = 0, regionEnd = 0;
    while (profile_.popRegion(regionStart, regionEnd, kMinRegionSize, kMaxRegionSize)) {
        // The region is still popped, so a shard without an interval empties its profile and calls
        // nothing.
        if (!shard.interval) continue;
        pieces.clear();
        // Stepping back by ordinal turns the shard's own interval pointer into the start of the
        // array: with ordinal 3 it moves back three elements. The split can then look at
        // neighbouring intervals as well.
        splitByIntervals(shard.ordinal, shard.interval - shard.ordinal,
                         Interval{shard.contig, regionStart, regionEnd}, kMaxRegionSize, pieces);
        for (const Interval& piece : pieces) processRegion(piece);
    }
    // Reads from here on may still belong to a region.
    pendingStart_ = regionEnd > kRegionPadding ? regionEnd - kRegionPadding : 0;
    quietFrom_ = regionEnd;
    finishRegions(false);
}

// The backlog is 8 tasks per pool thread, so 32 with 4 threads; on a flush, or without a pool, it
// is 0. Each finished task goes through finishRegion.
void ZAvuzevuredo::Engine::finishRegions(bool flush) {
    thread_coop* const pool = context->pool;
    const size_t backlog = flush || !pool ? 0 : 8 * pool->threadCount();
    regionTasks_.finish(backlog, pool, [this](RegionData& region) { finishRegion(region); });
}

// Decides whether this shard owns the piece, gathers everything the assembly needs into a
// RegionData, and queues it. Pieces must arrive in ascending order, because the ownership test and
// the depth deque both move forward only.
void ZAvuzevuredo::Engine::processRegion(const Interval& piece) {
    const Shard& shard = context->shard;
    // An active run is cut into touching pieces; the shard in which it
    // begins calls all of them, here and past its end (scanning past its
    // window for them, scanPastWindow), and the next shard skips them, so no
    // piece is called twice or lost at a seam.
    const bool continues = prevRegionStart_ < prevRegionEnd_ && prevRegionEnd_ >= piece.start;
    // With a shard 1000-2000, piece 900-1100 starts too early and is skipped, leaving 900 and 1100
    // as the previous run. Piece 1100-1300 touches it, so it is skipped too, although it starts
    // inside the shard.
    if (piece.start < shard.start || (continues && prevRegionStart_ < shard.start)) {
        if (piece.end >= shard.start) {
            // A continuing run keeps its first start; replacing it with this piece's start would
            // lose the evidence that the run began before the shard.
            if (!continues) prevRegionStart_ = piece.start;
            prevRegionEnd_ = std::max(piece.end, shard.start);
        }
        return;
    }
    // With the shard end at 2000, piece 1900-2100 is called and so is the touching 2100-2300, as
    // the remembered start is 1900. A run that starts at 2000 or later is left alone.
    if (piece.start >= shard.end && !(continues && prevRegionStart_ < shard.end)) return;
    // Not updated past the shard end, so later pieces of the same run still see a start inside the
    // shard.
    if (piece.start < shard.end) prevRegionStart_ = piece.start;
    prevRegionEnd_ = piece.end;

    auto task = std::make_unique<RegionData>();
    RegionData& region = *task;
    region.active = piece;
    region.screenTumor = screenTumorReads();
    // Without a known contig the length is set to the padded end, so the clipping below changes
    // nothing.
    const Locus contigLength = context->contig ? context->contig->length : piece.end + kRegionPadding;
    region.padded = Interval{piece.contig, piece.start > kRegionPadding ? piece.start - kRegionPadding : 0,
                             std::min(piece.end + kRegionPadding, contigLength)};
    // The depth is measured before the deque advances to the piece's end; the other order could
    // lose the positions being measured.
    const uint32_t depth = depthDeque_.minWindowMean(piece.start, piece.end).mean;
    depthDeque_.advance(piece.end);
    // Capped before the cast, as a larger unsigned value would turn negative.
    region.depth = int32_t(std::min<uint32_t>(depth, INT32_MAX));

    {
        static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
        ProfileTimer timer(fetchRefCounter);
        region.ref.resize(region.padded.end - region.padded.start);
        const int n = region.ref.empty() ? 0
                                         : context->reference->fetch(piece.contig, region.padded.start,
                                                                     region.padded.end, region.ref.data());
        if (n < 1) return;
        // A short fetch shrinks the bases and the window together: 350 bases for 900-1300 give
        // 900-1250. The reads, clips and given sites below use the corrected end, so this has to
        // come first.
        region.ref.resize(size_t(n));
        region.padded.end = region.padded.start + Locus(n);
    }
    {
        static ProfileCounter* const fetchCounter = getProfileCounter("fetch_region");
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(region.padded.start, region.padded.end, kRegionReadMask,
                                 region.reads);
    }
    {
        static ProfileCounter* const clipCounter = getProfileCounter("clip_region");
        ProfileTimer timer(clipCounter);
        makeReadClips(region.padded.start, region.padded.end, uint8_t(param_.min_base_qual2),
                      region.reads, region.clips, kClipOverhang);
        // Removes clips whose read maps below min_map_qual; a read exactly at the limit stays.
        std::erase_if(region.clips, [this](const ReadClip& clip) {
            return clip.read->mapq < param_.min_map_qual;
        });
    }

    // A record belongs to the piece that holds its start. With pieces 1000-1100 and 1100-1200, a
    // deletion at 1095 reaching into the second is added to the first only. A piece left with no
    // usable record is not called at all.
    if (givenAlleles) {
        givenRecords_.clear();
        givenAlleles->getOverlapping(piece.start, piece.end, givenRecords_);
        for (const VCFRecordView* record : givenRecords_) {
            if (record->pos < piece.start || record->pos >= piece.end || !givenRecordPasses(*record)) {
                continue;
            }
            addGivenSite(*record, region.padded.end, region.givenBases, region.given);
        }
        if (region.given.empty()) return;
    }

    region.debug = algo_->debug_.levelIn(region.padded.contig, region.padded.start, region.padded.end);
    // A region with debug lines is assembled when it is called, so that its
    // lines stay together.
    std::function<void(RegionData&)> job;
    // With debugging on, job stays empty and assembled stays false, which tells finishRegion to do
    // the assembly itself.
    if (region.debug == 0) {
        job = [this](RegionData& r) {
            makeReferenceHaplotype(r.padded, r.ref, r.refHaplotype);
            assembleRegion(r);
            r.assembled = true;
            if (r.haplotypes.empty()) return;
            const Interval& callable = r.callable;
            // The level is looked up again because the trimmed interval can differ from the padded
            // one checked above; a nonzero level skips the early scoring.
            r.scores.debug = algo_->debug_.levelIn(callable.contig, callable.start, callable.end);
            if (r.scores.debug == 0) scoreRegion(r);
        };
    }
    // Ownership of the region passes to the task list, so region must not be used after this call.
    regionTasks_.add(std::move(task), context->pool, std::move(job));
}

// Second half of a region's life: assembles it if the job has not, then calls it unless no
// haplotypes came out.
void ZAvuzevuredo::Engine::finishRegion(RegionData& region) {
    const Interval& piece = region.active;
    // Declared at function level so that, once taken, the lock lasts through calcRegion; regions
    // without debugging never take it.
    std::unique_lock<std::mutex> debugLock;
    if (region.debug > 0) {
        debugLock = std::unique_lock<std::mutex>(zavuDebugMutex());
        // Intervals are 0-based with an open end, so adding 1 to the start alone prints 999-1200
        // as 1000-1200, both ends included.
        std::fprintf(stderr, "@%s:%u-%u ", piece.contig, piece.start + 1, piece.end);
        std::fprintf(stderr, "%s:%u-%u\n", region.padded.contig, region.padded.start + 1,
                     region.padded.end);
        if (region.debug & 2) {
            std::fputs("org reads\n", stderr);
            dumpReadClips(stderr, region.clips);
        }
    }
    if (!region.assembled) {
        makeReferenceHaplotype(region.padded, region.ref, region.refHaplotype);
        assembleRegion(region);
    }
    if (region.haplotypes.empty()) return;
    if (region.debug > 0) {
        std::fprintf(stderr, "#%s:%u-%u\n", region.callable.contig, region.callable.start + 1,
                     region.callable.end);
    }
    static ProfileCounter* const calcCounter = getProfileCounter("calc_region");
    ProfileTimer timer(calcCounter);
    calcRegion(region);
}

// Needs refHaplotype to be made first. Leaves the haplotypes, the callable interval and its padded
// form in the region; callers test the haplotypes for emptiness before going on.
void ZAvuzevuredo::Engine::assembleRegion(RegionData& region) {
    static ProfileCounter* const assembleCounter = getProfileCounter("assemble_region");
    ProfileTimer assembleTimer(assembleCounter);
    const Interval& padded = region.padded;
    FILE* const trace = (region.debug & 4) ? stderr : nullptr;
    const Haplotype& ref = region.refHaplotype;
    if (trace) {
        std::fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1,
                     padded.end);
        std::fputs("refHaplotype : ", stderr);
        ref.dump(stderr, ref, false);
        std::fputs("\n", stderr);
    }
    const AssemblerChoice choice =
        zavuAssemblers(param_.assemble_mode, !region.given.empty(), region.depth, param_.resample_depth);
    if (trace) {
        regionLogger().log(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c",
                     padded.contig, int(padded.start), int(padded.end),
                     static_cast<unsigned long>(region.clips.size()), choice.feature ? 't' : 'f',
                     choice.local ? 't' : 'f');
    }

    AssemblyResultSet result;
    GivenHaplotypes given;
    // The list steers the local assembler only, while the events go to the trimming whichever
    // assembler ran.
    if (!region.given.empty()) buildGivenHaplotypes(region.given, ref, given);
    if (choice.local) {
        const std::unique_ptr<GRAPH::ReadSequenceList> list =
            assembleLocally(param_, region.debug, region.clips, ref, given.list, trace, result);
        if (trace) {
            regionLogger().log(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d",
                         int(result.haplotypes.size()), padded.contig, int(padded.start),
                         int(padded.end));
            traceLocalAssembly(stderr, *list, result, ref);
        }
    }
    // Both assemblers work on the same result, so the count here is what the local one produced,
    // or 0 if it did not run. One haplotype alone offers no alternative to compare, hence the
    // limit of 2.
    if (choice.feature || (choice.featureWhenFew && result.haplotypes.size() < 2)) {
        static ProfileCounter* const fgCounter = getProfileCounter("fg_assemble");
        ProfileTimer timer(fgCounter);
        FeatureGraphParams fg;
        fg.minMapQual = param_.min_map_qual;
        fg.minBaseQual = param_.fg_min_base_qual;
        fg.minDepth = param_.fg_min_depth;
        fg.minIndelSupport = param_.fg_min_indel_support;
        fg.minIndelRatio = param_.fg_min_indel_ratio;
        fg.minSnpSupport = param_.fg_min_snp_support;
        fg.minSnpRatio = param_.fg_min_snp_ratio;
        fg.minScaffoldSupport = param_.fg_min_scaffold_support;
        fg.maxHaplotypes = param_.fg_max_haplotype;
        fg.extendSoftClips = param_.fg_extend_softclip;
        fg.softClipScoreThreshold = param_.fg_extend_softclip_thresh;
        runFeatureAssembly(fg, region.debug, ref, region.clips, result);
        if (trace) {
            regionLogger().log(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
                         int(result.haplotypes.size()), padded.contig, int(padded.start),
                         int(padded.end));
        }
    }
    if (trace) traceAssembledHaplotypes(stderr, result, ref);
    // Stopped by hand, since the timer would otherwise run to the end of the function and count
    // the trimming as assembly.
    assembleTimer.stop();

    // Timed as "trim_region" by the trimming itself.
    const TrimSettings settings{150, algo_->snpMargin_, 25, algo_->extendTrim_, algo_->widenTrim_};
    FILE* const trimTrace = (region.debug & 0x20) ? stderr : nullptr;
    const TrimmedRegion cut = trimToVariants(settings, region.active, ref, result, given.events,
                                             false, trimTrace, region.haplotypes);
    region.callable = cut.trimmed;
    region.extended = cut.padded;
}

}  // namespace plx
