/*
 * Runs the execute phase. Each walker thread takes shards from the scheduler, slides a window of
 * reads along them for its engines, and hands in one result per engine. A merger thread collects
 * those results in order and passes them to the algos. An engine is created once per walker and
 * reused for each shard through beginRegion, processReads or processNoCoor, and endRegion. The
 * wrappers at the end turn an escaping exception into the end of the run, and progress lines share
 * one mutex and a stop flag.
 */
#include "main/walker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/coop.h"
#include "base/errorformat.h"
#include "base/inputrefused.h"
#include "base/profile.h"
#include "base/system.h"
#include "main/driveroptions.h"
#include "main/progress.h"
#include "main/runend.h"
#include "main/sharder.h"

namespace plx {

int32_t progressLevel = 1;

namespace {

std::mutex outputMutex;
bool progressStopped = false;  // under outputMutex

// Unmapped reads are handed to the engines in batches of at most this many.
constexpr int kNoCoorBatch = 100000;

// Only std::exception and its subclasses are caught here; anything else thrown by body passes
// through.
template <class F>
void runOrDie(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        endRunAfterFailure(e.what(), 255);
    }
}

}  // namespace

// The mutex is held over the whole loop because write may accept only part of the line, and
// another walker's text could otherwise land between the parts.
void writeProgressLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (progressStopped) return;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) return;  // a failed progress line is not worth a failed run
        done += size_t(n);
    }
}

// Waits for a line being written to finish; once this returns, writeProgressLine writes nothing
// more.
void stopProgressLines() {
    std::lock_guard<std::mutex> lock(outputMutex);
    progressStopped = true;
}

void Walker::run() {
    static ProfileCounter* const advanceCounter = getProfileCounter("advance");
    static ProfileCounter* const noCoorCounter = getProfileCounter("exec_no_coor");

    std::unique_ptr<FAHandle> reference;
    if (options->reference) reference = std::make_unique<FAHandle>(*options->reference);
    std::unique_ptr<ReadCache> reads;
    // Each walker reads through its own clone and its own reference handle, so the positions it
    // moves to are not shared with other walkers.
    if (options->readCache) reads = options->readCache->clone(reference.get());
    if (!reads && !reference) {
        PLX_THROW(std::invalid_argument, "No read input or reference file set");
    }

    AlgoContext context;
    context.mode = options->mode;
    context.reference = reference.get();
    context.reads = reads.get();
    context.intervals = options->intervals.get();
    context.commandLine = options->commandLine;
    context.tempDir = options->tempDir;
    context.pool = pool;
    std::vector<std::unique_ptr<Algo::Engine>> engines;
    engines.reserve(algos.size());
    for (Algo* algo : algos) engines.push_back(algo->createEngine(&context));

    uint64_t readsBefore = reads ? reads->loadedReadCount : 0;
    // One counter over all of this walker's shards, so that its CPU times are
    // sampled like any other; each shard hands in what it added.
    ProfileCounter shardCounter;
    ProfileTotals before;
    // A reference into the context whose address the engines were given: getShard writes the new
    // shard straight into it, so it must not become a local copy.
    Shard& shard = context.shard;
    while (scheduler->getShard(&shard, index)) {
        ProfileTimer shardTimer(&shardCounter);
        const bool noCoor = std::strcmp(shard.contig, "NO_COOR") == 0;
        const double begun = progressLevel > 1 ? getWallTime() : 0.0;

        // A null contig, which is also what a run without reads gets, falls back to the driver's
        // contig table.
        context.contig = reads ? reads->setContig(shard.contig) : nullptr;
        if (!context.contig) {
            auto found = contigIndex->find(shard.contig);
            if (found == contigIndex->end()) {
                PLX_THROW(std::runtime_error, "Unknown contig %s", shard.contig);
            }
            context.contig = &(*contigs)[size_t(found->second)];
        }

        // Both bounds start at the shard's end and widen to what the engines ask for. For shard
        // 1000-2000 with engines asking for 900-2050 and 950-2100, lo becomes 900 and hi 2100.
        uint32_t lo = shard.end;
        uint32_t hi = shard.end;
        for (auto& engine : engines) {
            engine->beginRegion();
            lo = std::min(lo, engine->start);
            hi = std::max(hi, engine->end);
        }

        if (!noCoor) {
            lo = std::max(lo, context.contig->start);
            // How far past the shard the engines need reads.
            const int64_t lookAhead =
                int64_t(std::min(hi, context.contig->length)) - int64_t(shard.end);
            // Set before the first advance. The limit works out as the smaller of hi and the
            // contig's length: with hi 2100 and length 2050, lookAhead is 50 and the limit 2050.
            if (reads) reads->limitFetch(Locus(std::max<int64_t>(int64_t(shard.end) + lookAhead, 0)));
            // A step of 0 would keep the loop from ending, hence at least 1. The 64-bit type keeps
            // pos + step from wrapping near the top of the 32-bit range.
            const uint64_t step = std::max<uint32_t>(options->step, 1);
            // Shard 1000-2500 with step 1000 is processed as 1000-2000 and 2000-2500. With a
            // lookAhead of 50, the reads are advanced to 2050 and then 2550, so engines see reads
            // beyond the window they process.
            for (uint64_t pos = shard.start; pos < shard.end; pos += step) {
                const uint32_t stepEnd = uint32_t(std::min<uint64_t>(pos + step, shard.end));
                {
                    ProfileTimer timer(advanceCounter);
                    const int64_t fetchEnd = int64_t(stepEnd) + lookAhead;
                    if (reads && fetchEnd > int64_t(lo)) reads->advance(lo, uint32_t(fetchEnd));
                }
                // The next window's lower bound is the lowest start an engine still reports after
                // processing, and at most stepEnd. An engine that needs earlier reads again must
                // therefore keep its start back.
                lo = stepEnd;
                for (auto& engine : engines) {
                    engine->processReads(uint32_t(pos), stepEnd);
                    lo = std::min(lo, engine->start);
                }
            }
        } else if (reads) {
            ProfileTimer timer(noCoorCounter);
            // Every engine handles the current batch before the next fill; a count of 0 ends the
            // shard.
            while (reads->fillUnmapped(kNoCoorBatch) > 0) {
                for (auto& engine : engines) engine->processNoCoor();
            }
        }

        ShardResults results;
        results.reserve(engines.size());
        // Null results are kept, because the merger matches results to algos by position.
        for (auto& engine : engines) results.push_back(engine->endRegion());
        // A run that rewrites reads would lose one that a remote input places
        // past the end of a contig it traverses to the end: asked here, from
        // what this traversal has just fetched, rather than before the run.
        if (!noCoor && reads && shard.end >= context.contig->length &&
            reads->refusesReadsPastEnd(reads->curContig())) {
            const auto found =
                reads->firstReadPastEnd(reads->curContig(), ReadCache::Inputs::kRemote);
            if (found) {
                // This throws before handIn, so the results of this shard never reach the merger.
                refuseReadPastEnd(options->inputPaths[found->input], found->name, shard.contig,
                                  found->pos, context.contig->length);
            }
        }
        // Stopped before the totals are read, so that the difference from the previous shard's
        // totals includes this shard's time.
        shardTimer.stop();
        const ProfileTotals now = shardCounter.totals();
        ShardCounters counters;
        counters.user = int64_t(now.user - before.user);
        counters.sys = int64_t(now.sys - before.sys);
        counters.wall = int64_t(now.wall - before.wall);
        counters.calls = int64_t(now.calls - before.calls);
        before = now;
        if (reads) {
            counters.reads = int64_t(reads->loadedReadCount - readsBefore);
            readsBefore = reads->loadedReadCount;
        }

        if (progressLevel > 1) {
            char line[1024];
            const double seconds = getWallTime() - begun;
            const int mem = int(getPeakRss() >> 20);
            if (options->showReadCounts) {
                std::snprintf(line, sizeof line,
                              "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.seq,
                              shard.contig, shard.start, shard.end, seconds, long(counters.reads),
                              mem);
            } else {
                std::snprintf(line, sizeof line, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n",
                              shard.seq, shard.contig, shard.start, shard.end, seconds, mem);
            }
            writeProgressLine(line);
        }

        // This can block while too many results are queued. The counters and the progress line are
        // finished before it, so that wait is not counted as shard time.
        scheduler->handIn(shard, std::move(results), counters);
        // Help with nested work of the other walkers' algos between shards.
        if (pool) pool->runTasks(0);
    }

    // Each engine goes back to the algo that created it, while the reads and reference its context
    // points to still exist.
    for (size_t i = 0; i < engines.size(); ++i) algos[i]->destroyEngine(std::move(engines[i]));
    reads.reset();  // a clone may use the reference copy
    reference.reset();
}

void Merger::operator()() {
    std::vector<std::pair<Shard, ShardResults>> batch;
    while (scheduler->collect(batch)) {
        for (auto& [shard, results] : batch) {
            // Summed before processResult, since the results are moved away there. The scheduler
            // is told the bytes only after the algos have taken them, which is what lets waiting
            // walkers go on.
            int64_t bytes = 0;
            for (const auto& r : results) {
                if (r) bytes += r->memoryEstimate();
            }
            for (size_t i = 0; i < results.size() && i < algos.size(); ++i) {
                if (results[i]) algos[i]->processResult(&shard, std::move(results[i]));
            }
            scheduler->merged(bytes);
        }
        batch.clear();
    }
}

void runAlgoInit(Algo* algo) {
    // An input refused as it is opened is a set-up error, whether the algo
    // opened it while it was built or only now.
    try {
        algo->init();
    } catch (const InputRefused& e) {
        // This handler must stay ahead of the general one, as handlers are tried in order and the
        // first match decides the exit status.
        endRunAfterFailure(e.what(), 1);
    } catch (const std::exception& e) {
        endRunAfterFailure(e.what(), 255);
    }
}

void runAlgoDone(Algo* algo) {
    runOrDie([&] { algo->done(); });
}

void runWalker(Walker* walker) {
    runOrDie([&] { walker->run(); });
}

void runMerger(Merger* merger) {
    runOrDie([&] { (*merger)(); });
}

}  // namespace plx
