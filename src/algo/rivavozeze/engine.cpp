// The Rivavozeze engine's walk over a shard: per-position activity from the
// pileup, active regions cut from the activity profile, one assembly task
// per region (assembled on the pool) and the tasks called in list order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/hapcall/activity.h"
#include "algo/hapcall/readlikelihoods.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/coop.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed and duplicate reads and those of mapping
// quality 255 take no part in the activity.
constexpr uint32_t kActivityReadMask = 0x40704;
// The activity lags the read window by this much, and tasks are padded by it.
constexpr Locus kLag = 100;

}  // namespace

// Each engine copies the option block as its base class, so its code reads options as plain
// members, while the pair-HMM and base table stay owned by the algo, which must outlive the
// engine. The haplotype BAM writer is copied per engine, since each engine writes a file of its
// own for its shard.
Rivavozeze::Engine::Engine(AlgoContext* context, Rivavozeze* algo)
    : VariantCallAlgo::Engine(context, algo),
      Rivavozeze::Param(algo->param),
      rivavozeze(algo),
      dialect(&algo->callerDialect()),
      pairHMM(algo->pairHMM.get()),
      baseTable(algo->baseTable.get()) {
    profile.setSpread(dialect->wideActivitySpread);
    sampleLikelihoods.resize(header->samples.size());
    alleleBytes.reserve(1024);
    bamOutput = algo->bamOutput;
    if (algo->hapBamWriter) hapBamWriter = std::make_unique<HapBamWriter>(*algo->hapBamWriter);
}

Rivavozeze::Engine::~Engine() {
    // After a failure tasks may still have jobs on the pool that use them.
    for (const auto& task : tasks) {
        // It uses wait and not get, since get would rethrow a job's exception out of a destructor.
        // A future already consumed by get, or never set, is not valid and must not be waited for.
        if (task->job.valid()) task->job.wait();
    }
}

// Sets up the state that must not carry over between shards: the activity profile, the two
// position queues, the previous-region markers and the shard's BAM file. It also widens the span
// to walk beyond the shard, so that activity near the borders is complete and a run that crosses
// the shard's end can be followed.
void Rivavozeze::Engine::beginRegion() {
    VariantCallAlgo::Engine::beginRegion();
    const Shard& shard = context->shard;
    profile.reset(shard.interval ? shard.interval->start : shard.start);
    const Locus x = std::max<Locus>(profile.maxExtension(), 100);
    const Locus contigLength = context->contig ? context->contig->length : shard.end;
    start = start < x ? 0 : start - x;
    // The sum is made in 64 bits so that it cannot wrap before it is cut to the contig. With an
    // end of 10000, a maxRegionSize of 300 and an x of 100 it gives 10700.
    end = Locus(std::min<uint64_t>(uint64_t(end) + 2 * uint64_t(maxRegionSize) + x, contigLength));
    // Equal markers mean that there is no run to continue, and they make the first gap begin at
    // the shard's start.
    prevRegionStart = prevRegionEnd = shard.start;
    depthDeque.reset(start, resampleReadLen);
    activityDeque.reset(start);
    if (hapBamWriter) {
        shardBamPath = tempfile(bamOutput, 4);
        hapBamWriter->open(shardBamPath);
    }
}

// Handles reads for a window from the traversal by tracking the activity 100 bases behind it, then
// cuts and calls whatever regions are complete. For a shard 1000 to 2000 with start 850, the
// window 1000 to 1500 tracks 850 to 900 as a lead-in and then 900 to 1400; the window that ends at
// 2000 also tracks from 1900 to the widened end, as no later window would.
void Rivavozeze::Engine::processReads(uint32_t from, uint32_t to) {
    const Shard& shard = context->shard;
    const Locus d = from > kLag ? from - kLag : 0;
    if (from == shard.start && start < d) trackActivity(start, d);
    const Locus e = to > kLag ? to - kLag : 0;
    trackActivity(d, e);
    if (to == shard.end && e < end) trackActivity(e, end);
    processRegions(false);
}

// Computes activity for one stretch and appends it to the profile and both queues. Stretches have
// to arrive in order and without holes, as processReads delivers them.
void Rivavozeze::Engine::trackActivity(Locus from, Locus to) {
    if (from >= to) return;
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const calcCounter = getProfileCounter("calc");
    static ProfileCounter* const activeCounter = getProfileCounter("active");
    static ProfileCounter* const trackerCounter = getProfileCounter("tracker");
    const Shard& shard = context->shard;

    resetRefConfidence(to - from);
    int n = 0;
    {
        ProfileTimer timer(fetchRefCounter);
        refBuffer.resize(to - from);
        n = context->reference->fetch(shard.contig, from, to, refBuffer.data());
    }
    if (n < 1) return;
    refStart = from;
    refEnd = from + Locus(n);
    // The fetch can return fewer bases than asked for, so everything below runs to the end of what
    // was really read.
    const Locus e = refEnd;

    std::list<Read*> reads;
    {
        ProfileTimer timer(fetchCounter);
        if (context->reads) context->reads->getReads(from, e, kActivityReadMask, reads);
    }
    if (!reads.empty()) {
        ProfileTimer timer(calcCounter);
        pileupLikelihoods(from, e, refBuffer.data(), reads);
    }

    // Only the traversal intervals count: clear what lies outside them.
    if (shard.interval) {
        std::vector<Interval> inside;
        splitByIntervals(shard.ordinal, shard.interval - shard.ordinal,
                         Interval{shard.contig, from, e}, e - from, inside);
        Locus p = from;
        for (const Interval& piece : inside) {
            // For a stretch 1000 to 1100 with one piece 1020 to 1050, this clears 1000 to 1019 and
            // the loop after it clears 1050 to 1099. The cleared values also go into depthDeque,
            // so such positions add no depth to a region.
            for (; p < piece.start; ++p) pile.evidence[p - from] = 0;
            p = std::max(p, piece.end);
        }
        for (; p < e; ++p) pile.evidence[p - from] = 0;
    }

    // The pile's clip arrays double as the output buffers for activity and spread, so their clip
    // values must not be read after calcActivity has run.
    double* activity = pile.clipMeanLength.data();
    int32_t* spread = pile.clipCount.data();
    if (!reads.empty()) {
        ProfileTimer timer(activeCounter);
        calcActivity(from, e, activity, spread);
    }

    if (givenAlleles) {
        // The records are fetched from start and not from the stretch's own beginning, because
        // createTask later asks the same cache for regions that lie behind this stretch.
        givenAlleles->fetch(start, e);
        std::vector<const VCFRecordView*> records;
        givenAlleles->getOverlapping(from, e, records);
        for (const VCFRecordView* record : records) {
            if (record->pos < from || record->pos >= e || !givenRecordPasses(*record)) continue;
            // This comes after calcActivity so that it overrides the computed value: a given site
            // is fully active even where the reads show nothing.
            activity[record->pos - from] = 1.0;
            spread[record->pos - from] = 0;
        }
    }

    ProfileTimer timer(trackerCounter);
    profile.add(from, e, activity, spread);
    depthDeque.assign(from, e, pile.evidence.data());
    activityDeque.assign(from, e, activity);
}

void Rivavozeze::Engine::pileupLikelihoods(Locus from, Locus to, const char* reference,
                                           const std::list<Read*>& reads) {
    const PileupSettings settings{ploidy, minBaseQual, minMapQual};
    accumulatePileup(from, to, reference, reads, sampleLikelihoods.size(), settings, *baseTable,
                     pile);
}

void Rivavozeze::Engine::calcActivity(Locus from, Locus to, double* activity, int32_t* spread) {
    // The any-alternative site in variant mode, with the thresholds capped.
    const ActivityQual qualOf = [this](const std::vector<GenotypeLikelihoods>& records,
                                       double& qual) {
        activityAlleles.assign(1, nonRefAllele);
        // The caps only ever lower a threshold: a callConf of 30 becomes 4 here, while one of 2
        // stays 2. A site too weak for a record can thus still make its region active.
        return calcQual(activityAlleles, records, qual, kEmitVariant, true,
                        std::min(callConf, 4.0), std::min(emitConf, 4.0));
    };
    pileupActivity(from, to, ploidy, qualOf, pile, sampleLikelihoods, activity, spread);
}

// Turns the finished part of the profile into tasks, then calls tasks from the front of the list.
// Calling strictly in list order keeps the records sorted, even though assemblies may finish in
// any order. With flush set it leaves no task behind.
void Rivavozeze::Engine::processRegions(bool flush) {
    static ProfileCounter* const regionCounter = getProfileCounter("region");
    ProfileTimer timer(regionCounter);
    const Shard& shard = context->shard;

    std::vector<Interval> pieces;
    Locus regionStart = 0, regionEnd = 0;
    while (profile.popRegion(regionStart, regionEnd, 50, uint32_t(maxRegionSize))) {
        if (!shard.interval) continue;
        pieces.clear();
        splitByIntervals(shard.ordinal, shard.interval - shard.ordinal,
                         Interval{shard.contig, regionStart, regionEnd}, uint32_t(maxRegionSize),
                         pieces);
        for (const Interval& piece : pieces) createTask(piece);
    }
    if (emitMode == kEmitGVCF && prevRegionEnd < regionEnd && prevRegionEnd < shard.end) {
        // Reference blocks up to where the profile is known to be quiet.
        const Locus g = std::min(regionEnd, shard.end);
        auto task = std::make_unique<AssemblyTask>(this, &metrics, dialect);
        task->gap = Interval{shard.contig, prevRegionEnd, g};
        // The active interval is empty, so calcRegion stops after the gap. Its end still lets
        // callOldest move start forward.
        task->active = Interval{shard.contig, regionEnd, regionEnd};
        task->gvcf = 1;
        prevRegionStart = prevRegionEnd = g;
        tasks.push_back(std::move(task));
    }

    const auto callOldest = [&] {
        std::unique_ptr<AssemblyTask> task = std::move(tasks.front());
        tasks.pop_front();
        calcRegion(task.get());
        const Locus end = task->active.end;
        // Keeps 100 bases before the called region within reach for the padding of the next one,
        // and never moves start back. A region that ends at 5000 moves it to 4900.
        start = std::max(start, end > kLag ? end - kLag : 0);
    };
    while (!tasks.empty()) {
        std::future<void>& job = tasks.front()->job;
        if (job.valid()) {
            // A zero wait only asks whether the job is done. The first unfinished task ends the
            // loop, even if later ones are ready, since calling those would break the order.
            if (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            // An exception thrown during assembly comes out here, on the engine's thread.
            job.get();
        }
        callOldest();
    }
    size_t backlog = 0;
    if (!flush) {
        const size_t threads = context->pool ? context->pool->threadCount() : 0;
        // A negative assembleQlen picks two tasks per thread, so 8 threads may leave 16 waiting; a
        // larger backlog is worked off below. A value of 0 leaves none.
        backlog = assembleQlen >= 0 ? size_t(assembleQlen) : 2 * threads;
    }
    while (tasks.size() > backlog) {
        std::future<void>& job = tasks.front()->job;
        if (job.valid()) {
            // Run queued work (other tasks' assembly among it) while waiting.
            context->pool->waitHelping(job);
            job.get();
        }
        callOldest();
    }
}

// Decides whether this shard owns a region and, if so, collects all that its assembly needs, so
// that the job can run on another thread while the engine moves on. The markers must be updated
// even for regions that are skipped, because the next gap starts at prevRegionEnd.
void Rivavozeze::Engine::createTask(const Interval& region) {
    const Shard& shard = context->shard;
    // An active run is cut into touching pieces. The shard in which the run
    // begins calls all of it, so that no piece is called twice or lost at a
    // seam: prevRegionStart stays at the run's first piece while its
    // pieces follow, here and in the next shard, which skips them.
    const bool continues = prevRegionStart < prevRegionEnd && prevRegionEnd >= region.start;
    // For a shard from 1000, the pieces 900 to 1100 and 1100 to 1250 are both skipped: the first
    // begins before the shard, the second continues it. prevRegionEnd is then 1250, so a region at
    // 1400 gets the gap 1250 to 1400.
    if (region.start < shard.start || (continues && prevRegionStart < shard.start)) {
        if (region.end >= shard.start) {
            if (!continues) prevRegionStart = region.start;
            prevRegionEnd = std::max(region.end, shard.start);
        }
        return;
    }
    if (region.start >= shard.end) {
        // Only the continuation of a run begun inside the shard.
        if (!(continues && prevRegionStart < shard.end)) return;
    }

    auto task = std::make_unique<AssemblyTask>(this, &metrics, dialect);
    const Locus contigLength = context->contig ? context->contig->length : region.end + kLag;
    task->gap = Interval{region.contig, prevRegionEnd, region.start};
    task->active = region;
    task->padded = Interval{region.contig, region.start > kLag ? region.start - kLag : 0,
                            std::min(region.end + kLag, contigLength)};
    task->gvcf = emitMode == kEmitGVCF;
    // Pieces beyond the shard's end leave this marker alone, so it stays below shard.end and
    // further touching pieces still count as part of the run. With an end of 2000, the pieces 1900
    // to 2000, 2000 to 2150 and 2150 to 2200 are all called here.
    if (region.start < shard.end) prevRegionStart = region.start;
    prevRegionEnd = region.end;

    // The depth is read before the queue moves on past the region.
    task->depth = int32_t(depthDeque.minWindowMean(region.start, region.end).mean);
    depthDeque.advance(region.end);
    activityDeque.copyRange(task->padded.start, task->padded.end, task->activity);
    // This queue moves only to the start of the padding, because the next region's padding can
    // reach back into this region.
    activityDeque.advance(task->padded.start);

    if (fetchStretch(task->padded, task->reads)) refBuffer.swap(task->refBases);
    {
        static ProfileCounter* const clipCounter = getProfileCounter("clip_region");
        ProfileTimer timer(clipCounter);
        clipRegionReads(task->padded.start, task->padded.end, uint8_t(minBaseQual), task->reads,
                        readClipFlags, task->clips);
    }

    if (givenAlleles) {
        std::vector<const VCFRecordView*> records;
        givenAlleles->getOverlapping(region.start, region.end, records);
        for (const VCFRecordView* record : records) {
            // An overlapping record that begins outside the region is passed over, so that it is
            // used just by the region in which it starts.
            if (record->pos < region.start || record->pos >= region.end ||
                !givenRecordPasses(*record))
                continue;
            addGivenSite(*record, task->padded.end, task->givenBases, task->given);
        }
        if (task->given.empty()) return;
    }

    if (assembleQlen != 0 && context->pool && context->pool->threadCount() >= 2) {
        AssemblyTask* job = task.get();
        // The job gets a bare pointer: the task stays at its address while its owner moves into
        // the list, and it is not destroyed before the job has ended, either by processRegions or
        // by the destructor. Without a job, calcRegion does the assembly.
        task->job = context->pool->submit([job] { job->assemble(); });
    }
    tasks.push_back(std::move(task));
}

// The order matters: closing the profile releases the last regions, the flush calls them, and only
// then can the base class finish its records and the BAM be closed. The metrics are handed over
// last, since tasks hold a pointer to them while they run.
std::unique_ptr<Algo::Result> Rivavozeze::Engine::endRegion() {
    const Shard& shard = context->shard;
    profile.closeAt(shard.interval ? shard.interval->end : shard.end);
    processRegions(true);
    std::unique_ptr<Algo::Result> calls = VariantCallAlgo::Engine::endRegion();
    if (hapBamWriter) hapBamWriter->close();
    auto result = std::make_unique<Result>();
    result->calls = std::move(calls);
    if (hapBamWriter) result->hapBamPath = shardBamPath;
    std::swap(result->metrics, metrics);
    return result;
}

void Rivavozeze::Engine::writeRecord(VCFRecord& record) {
    if (!bufferRecords) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    // A variant record in gVCF mode has its own alleles ahead of the catch-all allele, so testing
    // the first alternative is enough to tell a reference block from it.
    const bool nonRef =
        !record.alts.empty() && record.alts[0].length == nonRefAllele.length &&
        std::memcmp(record.alts[0].bases, nonRefAllele.bases, size_t(nonRefAllele.length)) == 0;
    // With nothing held back, a reference block cannot overtake a record and needs no phasing, so
    // it goes straight out. Once a record is held, later blocks queue behind it to keep the order.
    if (nonRef && recordBuffer.empty()) {
        VariantCallAlgo::Engine::writeRecord(record);
        return;
    }
    recordBuffer.push_back(record);
    // A block's REF points into bases that move on; the reference buffer
    // holds them until the buffer is written.
    if (nonRef && record.pos >= refStart && record.pos < refEnd) {
        // With refStart 900, a block at 1053 gets its REF from entry 153. calcRegion writes the
        // held records before refBuffer is reused for another region.
        recordBuffer.back().ref = Allele{refBuffer.data() + (record.pos - refStart), 1, 0};
    }
}

}  // namespace plx
