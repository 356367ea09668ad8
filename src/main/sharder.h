// Shard scheduling: the traversal entries are cut into shards of a fixed
// number of bases, dealt to the walkers through one queue per walker with
// work stealing; the shards' results wait in an ordered map until the merger
// can take them in genome order, and walkers are held back while too many
// results wait. One mutex guards everything here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo.h"

namespace plx {

struct DriverOptions;

// The queues and the stealing.
class ShardScheduler {
  public:
    ShardScheduler(int32_t walkers, int32_t groupBases, int32_t groupContigs, int32_t interPolicy,
                   int32_t intraPolicy);
    virtual ~ShardScheduler() = default;
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The next shard for walker: from its own queue, else a fresh batch, else
    // stolen from another queue. Walker -1 takes from the queue whose first
    // shard has the lowest seq. False when no shard is left anywhere.
    virtual bool getShard(Shard* out, int walker);
    // Cuts the next shard; false when everything is cut. Under the mutex.
    virtual bool nextShard(Shard* out) = 0;
    // Empties queue, then fills it with newly cut shards until the batch
    // spans groupBases bases or groupContigs contigs, or ends with a
    // "NO_COOR" shard. Whether the queue got any. Under the mutex.
    virtual bool refill(std::deque<Shard>& queue);

    std::mutex mutex;
    std::vector<std::deque<Shard>> queues;  // one per walker
    unsigned short randomState[3] = {7919, 0, 0};
    int32_t walkerCount;
    int32_t groupBases;
    int32_t groupContigs;
    int32_t interPolicy;  // InterStealPolicy
    int32_t intraPolicy;  // IntraStealPolicy
};

// One result per algo, in command-line order; null entries allowed.
using ShardResults = std::vector<std::unique_ptr<Algo::Result>>;

// Result-map order: by traversal interval, then by seq. This is merge order:
// trailing "NO_COOR" entries have the highest ordinals.
struct ShardMergeOrder {
    bool operator()(const Shard& a, const Shard& b) const {
        return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.seq < b.seq;
    }
};
using ResultMap = std::map<Shard, ShardResults, ShardMergeOrder>;

// What a walker measured over one shard.
struct ShardCounters {
    int64_t user = 0;  // microseconds
    int64_t sys = 0;
    int64_t wall = 0;
    int64_t calls = 0;
    int64_t reads = 0;
};

class Sharder : public ShardScheduler {
  public:
    // Takes the shard size, capacities, group limits, policies and thread
    // count from options.
    Sharder(const std::vector<Shard>& entries, const DriverOptions& options);

    // Walkers alone (one or none running) get the queued shard with the
    // lowest seq, so that the frontier shard is never left waiting.
    bool getShard(Shard* out, int walker) override;
    // Trailing "NO_COOR" entries are cut first, with the lowest seqs; every
    // entry yields at least one shard.
    bool nextShard(Shard* out) override;

    // A walker hands in one shard's results: they go into the result map,
    // the merge frontier moves past them when they were its next shard, and
    // the walker waits while too many results are queued, unless it is the
    // only one running or its shard is not beyond the frontier. Results all
    // null of the frontier's shard are dropped: the frontier moves on alone.
    void handIn(const Shard& shard, ShardResults results, const ShardCounters& counters);

    // The merger's side: moves the leading mergeable results into out, in
    // merge order, waiting until there are some. False once everything is
    // cut, handed in and taken.
    bool collect(std::vector<std::pair<Shard, ShardResults>>& out);
    // After the algos took results holding bytes: wakes the walkers once the
    // map and the byte count are at or below their low marks.
    void merged(int64_t bytes);

    // The rest holds under the mutex.

    // Index of the entry a cut shard belongs to.
    int32_t entryOf(const Shard& shard) const { return shardEntry[size_t(shard.seq)]; }
    bool allCut() const { return currentEntry < 0; }
    bool isMergeable(const Shard& shard) const;

    std::vector<Shard> entries;
    uint32_t shardSize;
    uint32_t capacity;
    int32_t capacityLowMark;
    int64_t totalBases = 0;
    int64_t basesDone = 0;
    int64_t queuedBytes = 0;
    int64_t memoryCapacity;
    int64_t memoryLowMark;

    // Cutting cursor.
    int32_t currentEntry = -1;  // -1: everything is cut
    // Coordinate entries still to cut after the trailing "NO_COOR" ones.
    int32_t pendingCoordinates = 0;
    int32_t groupEnd = 0;  // the entry where the current cutting run stops
    int32_t openEntry = -1;
    int32_t nextSeq = 0;
    uint32_t position = 0;

    // Merge frontier: the first shard in merge order not yet handed in.
    int32_t frontierEntry = -1;  // -1: every shard is handed in
    int32_t frontierSeq = 0;     // -1 while trailing "NO_COOR" shards are cut
    // Per entry: its first seq and the seq after its last (-1 until known).
    std::vector<std::pair<int32_t, int32_t>> seqRanges;
    std::vector<int32_t> shardEntry;  // seq -> entry index

    ResultMap results;
    std::condition_variable mergerWake;
    std::condition_variable walkerWake;
    // Walkers not inside a hand-in; read without the mutex by getShard.
    std::atomic<int32_t> running;
    ShardCounters totals;
    double startTime;

  private:
    void stepFrontier();
    void advanceFrontier(ResultMap::iterator node);
    // Past the frontier's shard, which left nothing to merge.
    void passFrontier();
    void reportProgress(const Shard& shard);
};

}  // namespace plx
