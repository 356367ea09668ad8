/*
 * Cuts the genome's entries into shards for the walkers and puts their results back into entry
 * order for the merger. A walker calls getShard, which refills its queue through nextShard or
 * steals from another queue, then handIn with the results. The merger loops over collect and
 * reports the bytes it is finished with through merged. A frontier, held as an entry and a seq,
 * marks the first shard not yet handed in, and what lies before it may be merged. Cutting, queues,
 * results and frontier change under one mutex, with one condition variable for blocked walkers and
 * one for the merger.
 */
#include "main/sharder.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/system.h"
#include "main/driveroptions.h"
#include "main/progress.h"

namespace plx {

namespace {

bool isNoCoor(const char* contig) {
    return std::strcmp(contig, "NO_COOR") == 0;
}

}  // namespace

// There is at least one queue even for zero walkers, so a call with walker -1 can refill queue 0.
ShardScheduler::ShardScheduler(int32_t walkers, int32_t groupBases, int32_t groupContigs,
                               int32_t interPolicy, int32_t intraPolicy)
    : queues(size_t(walkers > 0 ? walkers : 1)),
      walkerCount(walkers),
      groupBases(groupBases),
      groupContigs(groupContigs),
      interPolicy(interPolicy),
      intraPolicy(intraPolicy) {}

// Fills an empty queue with consecutive shards until one limit is met. The limits are tested after
// the push, so a batch holds at least one shard and may overshoot groupBases. With 1000000 bases
// and 10 contigs, ten contigs of 5000 bases make one batch of 50000 bases, ended by the contig
// count.
bool ShardScheduler::refill(std::deque<Shard>& queue) {
    queue.clear();
    Shard shard;
    int64_t earlierSpan = 0;  // bases of the batch's finished contigs
    int32_t contigs = 0;
    uint32_t contigFirst = 0;
    while (nextShard(&shard)) {
        if (queue.empty() || std::strcmp(queue.back().contig, shard.contig) != 0) {
            if (!queue.empty()) earlierSpan += int64_t(queue.back().end) - contigFirst;
            contigFirst = shard.start;
            ++contigs;
        }
        queue.push_back(shard);
        // The span runs from the contig's first shard in this batch, so gaps between entries of
        // one contig count as bases too.
        const int64_t span = earlierSpan + int64_t(shard.end) - contigFirst;
        if (span >= groupBases || contigs >= groupContigs || isNoCoor(shard.contig)) break;
    }
    return !queue.empty();
}

bool ShardScheduler::getShard(Shard* out, int walker) {
    std::lock_guard<std::mutex> lock(mutex);
    PLX_ASSERT(walker < int(queues.size()));
    size_t own = 0;
    if (walker >= 0) {
        own = size_t(walker);
    } else {
        // A negative walker has no queue of its own and takes the lowest seq at the front of any
        // queue. With all queues empty, own stays 0 and that queue is refilled.
        bool found = false;
        for (size_t i = 0; i < queues.size(); ++i) {
            if (queues[i].empty()) continue;
            if (!found || queues[i].front().seq < queues[own].front().seq) own = i;
            found = true;
        }
    }
    std::deque<Shard>& queue = queues[own];
    if (!queue.empty() || refill(queue)) {
        *out = queue.front();
        queue.pop_front();
        return true;
    }

    // Everything is cut: steal from another queue.
    std::deque<Shard>* victim = nullptr;
    if (interPolicy == kStealRandomQueue) {
        std::vector<std::deque<Shard>*> candidates;
        for (auto& q : queues) {
            if (!q.empty()) candidates.push_back(&q);
        }
        if (!candidates.empty())
            victim = candidates[size_t(nrand48(randomState)) % candidates.size()];
    } else {
        for (auto& q : queues) {
            if (q.empty()) continue;
            // The comparisons are strict, so among queues of equal length the first one is the
            // victim.
            if (!victim || (interPolicy == kStealLeast ? q.size() < victim->size()
                                                       : q.size() > victim->size())) {
                victim = &q;
            }
        }
    }
    if (!victim) return false;
    if (intraPolicy == kStealFirst) {
        *out = victim->front();
        victim->pop_front();
    } else if (intraPolicy == kStealLast) {
        *out = victim->back();
        victim->pop_back();
    } else {
        const size_t at = size_t(nrand48(randomState)) % victim->size();
        *out = (*victim)[at];
        victim->erase(victim->begin() + std::ptrdiff_t(at));
    }
    return true;
}

Sharder::Sharder(const std::vector<Shard>& entries, const DriverOptions& options)
    : ShardScheduler(options.threads, options.groupRefLen, options.groupChrNum, options.interPolicy,
                     options.intraPolicy),
      entries(entries),
      shardSize(options.shardSize),
      capacity(options.schedulerCapacity),
      capacityLowMark(int32_t(double(options.schedulerCapacity) * 0.8)),
      memoryCapacity(options.schedulerMemoryCapacity),
      memoryLowMark(int64_t(double(options.schedulerMemoryCapacity) * 0.8)),
      seqRanges(entries.size(), {0, -1}),
      running(options.threads),
      startTime(getWallTime()) {
    // A shard size of 0 would never move the cutting forward.
    PLX_ASSERT(shardSize > 0);
    const int32_t count = int32_t(entries.size());
    if (count > 0) {
        // Afterwards k is the number of entries before the trailing NO_COOR ones. With 25 contigs
        // and one NO_COOR entry, k is 25 and cutting starts at entry 25; with nothing but NO_COOR
        // entries k is 0 and the plain order is kept.
        int32_t k = count;
        while (k > 0 && isNoCoor(entries[size_t(k) - 1].contig)) --k;
        if (k > 0 && k < count) {
            // Unmapped reads after coordinate entries: cut them first so that
            // their long batches start early; they are merged last.
            currentEntry = k;
            pendingCoordinates = k;
            // No shard has seq -1, so until nextShard sets the real value, results are stored
            // without moving the frontier and handIn blocks no walker.
            frontierSeq = -1;
        } else {
            currentEntry = 0;
            pendingCoordinates = 0;
            frontierSeq = 0;
        }
        groupEnd = count;
        openEntry = currentEntry;
        position = entries[size_t(currentEntry)].start;
        frontierEntry = 0;
    }
    for (const Shard& e : entries) {
        if (e.start < e.end) totalBases += int64_t(e.end - e.start);
    }
}

// When the other walkers are blocked in handIn, the last one running must take the oldest queued
// shard, whichever queue holds it, because the frontier waits for the old ones.
bool Sharder::getShard(Shard* out, int walker) {
    return ShardScheduler::getShard(out, running.load() <= 1 ? -1 : walker);
}

// Runs under the mutex taken in getShard. An entry of 0 to 2500000 with shard size 1000000 gives
// shards ending at 1000000, 2000000 and 2500000; one ending at exactly 2000000 gives two, with no
// empty third.
bool Sharder::nextShard(Shard* out) {
    if (currentEntry < 0) return false;
    const Shard& entry = entries[size_t(currentEntry)];
    *out = entry;
    out->start = position;
    out->seq = nextSeq++;
    shardEntry.push_back(currentEntry);
    // 64 bits: a shard may end beyond 2^32 before it is clipped.
    const uint64_t next = uint64_t(position) + shardSize;
    if (next < entry.end) {
        out->end = uint32_t(next);
        position = uint32_t(next);
        return true;
    }
    out->end = entry.end;
    ++currentEntry;
    if (currentEntry < groupEnd) {
        position = entries[size_t(currentEntry)].start;
        if (currentEntry != openEntry) {
            // Ranges are half-open. Closing one entry and opening the next in the same step lets
            // stepFrontier find the next entry's first seq as soon as it sees the end of this one.
            seqRanges[size_t(openEntry)].second = nextSeq;
            openEntry = currentEntry;
            seqRanges[size_t(openEntry)].first = nextSeq;
        }
        return true;
    }
    seqRanges[size_t(openEntry)].second = nextSeq;
    if (pendingCoordinates > 0) {
        // The trailing "NO_COOR" entries are cut; now the coordinate ones.
        groupEnd = pendingCoordinates;
        pendingCoordinates = 0;
        currentEntry = 0;
        position = entries[0].start;
        openEntry = 0;
        seqRanges[0].first = nextSeq;
        frontierEntry = 0;
        frontierSeq = nextSeq;
        return true;
    }
    currentEntry = -1;
    mergerWake.notify_one();
    return true;
}

bool Sharder::isMergeable(const Shard& shard) const {
    if (frontierEntry < 0) return true;
    const int32_t e = entryOf(shard);
    return e < frontierEntry || (e == frontierEntry && shard.seq < frontierSeq);
}

// An entry still being cut has -1 as its range end, which frontierSeq cannot equal, so the
// frontier stays in that entry until its last shard is known.
void Sharder::stepFrontier() {
    ++frontierSeq;
    if (frontierSeq != seqRanges[size_t(frontierEntry)].second) return;
    ++frontierEntry;
    if (frontierEntry >= int32_t(entries.size())) {
        frontierEntry = -1;
    } else {
        frontierSeq = seqRanges[size_t(frontierEntry)].first;
    }
}

// Expects node to be the frontier shard's own result, then steps over stored successors up to the
// first gap. Within one entry, with 4, 5 and 7 stored, handing in 3 moves the frontier to 6.
void Sharder::advanceFrontier(ResultMap::iterator node) {
    stepFrontier();
    for (auto it = std::next(node); it != results.end() && frontierEntry >= 0; ++it) {
        const int32_t e = entryOf(it->first);
        if (e < frontierEntry || (e == frontierEntry && it->first.seq < frontierSeq)) continue;
        if (e > frontierEntry || it->first.seq > frontierSeq) break;
        stepFrontier();
    }
    mergerWake.notify_one();
}

void Sharder::passFrontier() {
    stepFrontier();
    if (frontierEntry < 0) {
        mergerWake.notify_one();
        return;
    }
    // Ordinal and seq are enough of a key to look up the new frontier shard among the stored
    // results.
    Shard next;
    next.ordinal = entries[size_t(frontierEntry)].ordinal;
    next.seq = frontierSeq;
    const auto stored = results.find(next);
    if (stored != results.end()) advanceFrontier(stored);
}

void Sharder::reportProgress(const Shard& shard) {
    const int64_t total = totalBases;
    const int old = total > 0 ? int(basesDone * 100 / total) / 5 : 20;
    if (shard.start < shard.end) basesDone += int64_t(shard.end - shard.start);
    const int percent = total > 0 ? int(basesDone * 100 / total) : 100;
    // Prints only when a 5% step is crossed: going from 4% to 6% prints, from 6% to 9% does not.
    // Past this point percent is at least 5, so the division below cannot be by zero. A total of 0
    // gives 20 on both sides and prints nothing.
    if (old >= percent / 5) return;
    const double elapsed = getWallTime() - startTime;
    const double remaining = (100 - percent) * elapsed / percent;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, "
                  "user %.1fs, sys %.1fs, output queue size %d\n",
                  percent, shard.contig, int(shard.start + 1), elapsed, remaining,
                  int(getPeakRss() >> 20), double(totals.user) / 1e6, double(totals.sys) / 1e6,
                  int(results.size()));
    writeProgressLine(line);
}

void Sharder::handIn(const Shard& shard, ShardResults shardResults, const ShardCounters& counters) {
    std::unique_lock<std::mutex> lock(mutex);
    running.fetch_sub(1);
    for (const auto& r : shardResults) {
        // Counted before the results are moved into the map; merged takes the bytes off again.
        if (r) queuedBytes += r->memoryEstimate();
    }
    totals.user += counters.user;
    totals.sys += counters.sys;
    totals.wall += counters.wall;
    totals.calls += counters.calls;
    totals.reads += counters.reads;
    if (progressLevel != 0) reportProgress(shard);
    const bool atFrontier =
        frontierEntry >= 0 && entryOf(shard) == frontierEntry && shard.seq == frontierSeq;
    const bool nothingToMerge =
        std::all_of(shardResults.begin(), shardResults.end(), [](const auto& r) { return !r; });
    if (atFrontier && nothingToMerge) {
        // The frontier moves on without the merger, which is woken only when
        // that makes stored results mergeable or ends the run.
        passFrontier();
    } else {
        // Empty results ahead of the frontier are stored as well, since advanceFrontier has to
        // find their seq to get past them.
        const auto node = results.emplace(shard, std::move(shardResults)).first;
        if (atFrontier) advanceFrontier(node);
    }
    // The last running walker sees 0 here and goes on, so the walkers cannot all block at once. A
    // shard at or behind the frontier does not wait either, however full the queue is.
    walkerWake.wait(lock, [&] {
        return running.load() == 0 || frontierEntry < 0 || frontierSeq < 0 ||
               shard.seq <= frontierSeq ||
               (results.size() <= capacity && queuedBytes <= memoryCapacity);
    });
    running.fetch_add(1);
}

// Blocks until something can be merged, and returns false once all is cut and the frontier is past
// the last entry. Pass out empty: leftovers would make it return true with nothing new.
bool Sharder::collect(std::vector<std::pair<Shard, ShardResults>>& out) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!results.empty() && isMergeable(results.begin()->first)) {
            auto node = results.extract(results.begin());
            out.emplace_back(node.key(), std::move(node.mapped()));
        }
        if (!out.empty()) return true;
        if (allCut() && frontierEntry < 0) return false;
        mergerWake.wait(lock);
    }
}

void Sharder::merged(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    queuedBytes -= bytes;
    // Walkers block above the full capacity but are woken at 80% of it, for example at 800000 of
    // 1000000 results, so that they don't stop and start around the limit. Both the count and the
    // bytes must be low.
    if (results.size() <= size_t(capacityLowMark) && queuedBytes <= memoryLowMark) {
        walkerWake.notify_all();
    }
}

}  // namespace plx
