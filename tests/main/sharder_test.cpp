#include "main/sharder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "main/driveroptions.h"
#include "main/progress.h"

namespace plx {

namespace {

Shard entry(const char* contig, uint32_t start, uint32_t end, int32_t ordinal) {
    Shard s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    s.ordinal = ordinal;
    return s;
}

DriverOptions settings(uint32_t shardSize, int32_t threads = 1) {
    DriverOptions o;
    o.shardSize = shardSize;
    o.threads = threads;
    return o;
}

struct Cut {
    std::string contig;
    uint32_t start, end;
    int32_t seq;
    bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << c.contig << ":" << c.start << "-" << c.end << "#" << c.seq;
}

// Hand-ins here print no progress lines.
const bool quiet = (progressLevel = 0, true);

// Every shard in the order walker 0 gets them, with nothing else running.
std::vector<Shard> drain(Sharder& sharder) {
    std::vector<Shard> out;
    Shard s;
    while (sharder.getShard(&s, 0)) out.push_back(s);
    return out;
}

std::vector<Cut> cuts(const std::vector<Shard>& shards) {
    std::vector<Cut> out;
    for (const Shard& s : shards) out.push_back({s.contig, s.start, s.end, s.seq});
    return out;
}

// Hands the shards in, in the given order, collecting after each hand-in;
// returns the seqs of the results the merger got, in the order it got them.
// Shards of seqs with isNull true hand in a null result; nullsCollected
// counts those the merger got.
std::vector<int32_t> mergeOrder(
    Sharder& sharder, const std::vector<Shard>& handIns,
    bool (*isNull)(int32_t) = [](int32_t) { return false; }, int* nullsCollected = nullptr) {
    std::vector<int32_t> merged;
    for (const Shard& s : handIns) {
        ShardResults results;
        results.push_back(isNull(s.seq) ? nullptr : std::make_unique<Algo::Result>());
        sharder.handIn(s, std::move(results), ShardCounters{});
        std::vector<std::pair<Shard, ShardResults>> batch;
        {
            // Only what is mergeable now: collect would wait for more.
            std::lock_guard<std::mutex> lock(sharder.mutex);
            if (sharder.results.empty() || !sharder.isMergeable(sharder.results.begin()->first))
                continue;
        }
        EXPECT_TRUE(sharder.collect(batch));
        int64_t bytes = 0;
        for (auto& [shard, r] : batch) {
            if (!r[0]) {
                if (nullsCollected) ++*nullsCollected;
                continue;
            }
            merged.push_back(shard.seq);
            bytes += r[0]->memoryEstimate();
        }
        sharder.merged(bytes);
    }
    return merged;
}

TEST(Sharder, CutsTrailingUnmappedEntriesFirstAndMergesThemLast) {
    Sharder sharder({entry("chr1", 0, 2500000, 0), entry("NO_COOR", 0, 0, 1)}, settings(1000000));
    const std::vector<Shard> shards = drain(sharder);
    EXPECT_EQ(cuts(shards), (std::vector<Cut>{{"NO_COOR", 0, 0, 0},
                                              {"chr1", 0, 1000000, 1},
                                              {"chr1", 1000000, 2000000, 2},
                                              {"chr1", 2000000, 2500000, 3}}));
    EXPECT_EQ(sharder.totalBases, 2500000);

    // Handed in in cutting order: the unmapped shard waits for chr1.
    EXPECT_EQ(mergeOrder(sharder, shards), (std::vector<int32_t>{1, 2, 3, 0}));
    // Everything handed in and merged: the merger would end now.
    EXPECT_EQ(sharder.frontierEntry, -1);
    EXPECT_TRUE(sharder.allCut());
    EXPECT_TRUE(sharder.results.empty());
    EXPECT_EQ(sharder.queuedBytes, 0);
}

TEST(Sharder, MergesInGenomeOrderWhateverTheHandInOrder) {
    // Two intervals of one contig, a shard-map split of another, unmapped.
    const std::vector<Shard> entries = {entry("chr1", 0, 2500, 0),   entry("chr1", 4000, 4100, 1),
                                        entry("chr2", 100, 1100, 2), entry("chr2", 3000, 3500, 2),
                                        entry("chr3", 7, 7, 3),      entry("NO_COOR", 0, 0, 4),
                                        entry("NO_COOR", 0, 0, 5)};
    std::vector<int32_t> expected;
    {
        Sharder sharder(entries, settings(1000));
        for (const Shard& s : drain(sharder)) expected.push_back(s.seq);
        // Cutting order is merge order except for the unmapped shards, which
        // come first and are merged last.
        std::rotate(expected.begin(), expected.begin() + 2, expected.end());
    }
    ASSERT_EQ(expected.size(), 9u);

    std::mt19937 random(11);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Sharder sharder(entries, settings(1000));
        std::vector<Shard> shards = drain(sharder);
        std::shuffle(shards.begin(), shards.end(), random);
        EXPECT_EQ(mergeOrder(sharder, shards), expected);
        EXPECT_EQ(sharder.frontierEntry, -1);
    }
}

// A shard with nothing to merge that the frontier waits for never reaches
// the merger; one handed in early waits in the map like any other. The
// merge order of the others and the end of the run stay the same.
TEST(Sharder, ShardsWithNothingToMergeLeaveTheOrderAlone) {
    const std::vector<Shard> entries = {entry("chr1", 0, 5500, 0), entry("chr2", 100, 3100, 1),
                                        entry("chr3", 7, 7, 2), entry("NO_COOR", 0, 0, 3)};
    const auto isNull = [](int32_t seq) { return seq % 3 == 2; };
    std::vector<int32_t> expected;
    {
        Sharder sharder(entries, settings(1000));
        for (const Shard& s : drain(sharder)) {
            if (!isNull(s.seq)) expected.push_back(s.seq);
        }
        std::rotate(expected.begin(), expected.begin() + 1, expected.end());
    }
    ASSERT_EQ(expected, (std::vector<int32_t>{1, 3, 4, 6, 7, 9, 10, 0}));

    std::mt19937 random(5);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Sharder sharder(entries, settings(1000));
        std::vector<Shard> shards = drain(sharder);
        if (round > 0) std::shuffle(shards.begin(), shards.end(), random);
        int nulls = 0;
        EXPECT_EQ(mergeOrder(sharder, shards, isNull, &nulls), expected);
        // In cutting order every shard is the frontier's when handed in.
        if (round == 0) {
            EXPECT_EQ(nulls, 0);
        }
        EXPECT_EQ(sharder.frontierEntry, -1);
        EXPECT_TRUE(sharder.results.empty());
        // The merger would end now rather than wait.
        std::vector<std::pair<Shard, ShardResults>> batch;
        EXPECT_FALSE(sharder.collect(batch));
    }
}

TEST(Sharder, EntriesOfOnlyUnmappedReadsAreCutInOrder) {
    Sharder sharder({entry("NO_COOR", 0, 0, 0), entry("NO_COOR", 0, 0, 1)}, settings(1000));
    EXPECT_EQ(sharder.frontierSeq, 0);
    const std::vector<Shard> shards = drain(sharder);
    EXPECT_EQ(cuts(shards), (std::vector<Cut>{{"NO_COOR", 0, 0, 0}, {"NO_COOR", 0, 0, 1}}));
    EXPECT_EQ(mergeOrder(sharder, {shards[1], shards[0]}), (std::vector<int32_t>{0, 1}));
}

TEST(Sharder, WithoutEntriesNothingIsCutAndTheMergerEndsAtOnce) {
    Sharder sharder({}, settings(1000, 4));
    Shard s;
    for (int walker = 0; walker < 4; ++walker) EXPECT_FALSE(sharder.getShard(&s, walker));
    std::vector<std::pair<Shard, ShardResults>> batch;
    EXPECT_FALSE(sharder.collect(batch));
}

TEST(Sharder, EveryEntryYieldsAShardAndShardsEndAtTheEntryEnd) {
    // The last entry ends near 2^32: cutting must not wrap around.
    Sharder sharder({entry("a", 5, 5, 0), entry("b", 0, 1, 1), entry("c", 10, 30, 2),
                     entry("d", 4294967000u, 4294967295u, 3)},
                    settings(10));
    std::vector<Cut> got = cuts(drain(sharder));
    ASSERT_EQ(got.size(), 34u);
    got.resize(4);
    EXPECT_EQ(got, (std::vector<Cut>{
                       {"a", 5, 5, 0}, {"b", 0, 1, 1}, {"c", 10, 20, 2}, {"c", 20, 30, 3}}));

    Sharder huge({entry("d", 4294967000u, 4294967295u, 0)}, settings(4000000000u));
    EXPECT_EQ(cuts(drain(huge)), (std::vector<Cut>{{"d", 4294967000u, 4294967295u, 0}}));
}

TEST(ShardScheduler, RefillStopsAtTheGroupLimits) {
    struct Case {
        const char* name;
        int32_t groupRefLen, groupChrNum;
        std::vector<size_t> batchSizes;
    };
    // Entries: x [0, 5000) in shards of 1000, y and z of 500 each, and the
    // unmapped reads, which are cut first and always end their batch.
    const std::vector<Case> cases = {
        {"bases", 2500, 10, {3, 3, 1}},   // x0-x2 | x3 x4 y | z
        {"contigs", 1000000, 2, {6, 1}},  // x y | z
        {"no contig limit", 1000000, 0, {1, 1, 1, 1, 1, 1, 1}},
        {"one base", 1, 10, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverOptions o = settings(1000);
        o.groupRefLen = c.groupRefLen;
        o.groupChrNum = c.groupChrNum;
        Sharder sharder({entry("x", 0, 5000, 0), entry("y", 0, 500, 1), entry("z", 0, 500, 2),
                         entry("NO_COOR", 0, 0, 3)},
                        o);
        std::lock_guard<std::mutex> lock(sharder.mutex);
        std::deque<Shard> queue;
        ASSERT_TRUE(sharder.refill(queue));
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_STREQ(queue.front().contig, "NO_COOR");
        std::vector<size_t> sizes;
        while (sharder.refill(queue)) sizes.push_back(queue.size());
        EXPECT_EQ(sizes, c.batchSizes);
    }
}

// A scheduler over hand-filled queues with nothing left to cut.
class QueuesOnly : public ShardScheduler {
  public:
    QueuesOnly(int32_t inter, int32_t intra, const std::vector<std::vector<int32_t>>& seqs)
        : ShardScheduler(int32_t(seqs.size()), 1000000, 10, inter, intra) {
        for (size_t q = 0; q < seqs.size(); ++q) {
            for (int32_t seq : seqs[q]) {
                Shard s = entry("c", uint32_t(seq) * 10, uint32_t(seq) * 10 + 10, 0);
                s.seq = seq;
                queues[q].push_back(s);
            }
        }
    }
    bool nextShard(Shard*) override { return false; }
};

TEST(ShardScheduler, AnEmptyQueueStealsByThePolicies) {
    const std::vector<std::vector<int32_t>> queues = {{}, {1, 2, 3}, {4}, {5, 6}};
    struct Case {
        int32_t inter, intra;
        int32_t stolen;
    };
    const std::vector<Case> cases = {
        {kStealLeast, kStealFirst, 4},
        {kStealLeast, kStealLast, 4},
        {kStealMost, kStealFirst, 1},
        {kStealMost, kStealLast, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inter << "/" << c.intra);
        QueuesOnly scheduler(c.inter, c.intra, queues);
        Shard s;
        ASSERT_TRUE(scheduler.getShard(&s, 0));
        EXPECT_EQ(s.seq, c.stolen);
    }

    // Random choices still take every shard exactly once, then stop.
    QueuesOnly scheduler(kStealRandomQueue, kStealRandomShard, queues);
    std::vector<int32_t> got;
    Shard s;
    while (scheduler.getShard(&s, 0)) got.push_back(s.seq);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Sharder, AWalkerAloneGetsTheLowestQueuedSeq) {
    DriverOptions o = settings(1000, 3);
    o.groupRefLen = 3000;
    Sharder sharder({entry("c", 0, 9000, 0)}, o);
    Shard s;
    // Three walkers running: each refills its own queue with three shards.
    ASSERT_TRUE(sharder.getShard(&s, 2));
    EXPECT_EQ(s.seq, 0);
    ASSERT_TRUE(sharder.getShard(&s, 1));
    EXPECT_EQ(s.seq, 3);
    ASSERT_TRUE(sharder.getShard(&s, 0));
    EXPECT_EQ(s.seq, 6);
    // Walker 0 alone: the queue of walker 2 holds the lowest seq.
    sharder.running = 1;
    ASSERT_TRUE(sharder.getShard(&s, 0));
    EXPECT_EQ(s.seq, 1);
    ASSERT_TRUE(sharder.getShard(&s, 0));
    EXPECT_EQ(s.seq, 2);
    ASSERT_TRUE(sharder.getShard(&s, 0));
    EXPECT_EQ(s.seq, 4);
}

TEST(Sharder, LowMarksAreEightyPercentTruncated) {
    struct Case {
        uint32_t capacity;
        int64_t memory;
        int32_t capacityLow;
        int64_t memoryLow;
    };
    for (const Case& c : std::vector<Case>{
             {1, 1, 0, 0}, {5, 10, 4, 8}, {1000000, int64_t(6) << 30, 800000, 5153960755}}) {
        DriverOptions o = settings(1000);
        o.schedulerCapacity = c.capacity;
        o.schedulerMemoryCapacity = c.memory;
        Sharder sharder({entry("c", 0, 10, 0)}, o);
        EXPECT_EQ(sharder.capacityLowMark, c.capacityLow);
        EXPECT_EQ(sharder.memoryLowMark, c.memoryLow);
    }
}

}  // namespace

}  // namespace plx
