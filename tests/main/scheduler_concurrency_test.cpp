// Walkers on the pool and the merger thread over many small shards, with a
// fake algo that records what it is given: every shard is processed once in
// whole steps and merged once, in genome order, also when back-pressure holds
// walkers at a capacity of one result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "base/coop.h"
#include "main/driveroptions.h"
#include "main/progress.h"
#include "main/sharder.h"
#include "main/walker.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// Each configuration cuts a small three-contig reference and a trailing NO_COOR entry into shards,
// and runs one Walker per pool thread beside a merger thread. Two RecordingAlgo objects take part
// at once, one with a result for each shard and one with results for odd seqs only. Their engines
// check and count the steps on the walker threads, and processResult notes the seqs on the merger
// thread. The engines only count errors; the test judges the totals after the walkers and the
// merger have ended, when the plain fields can be read without a lock.
class RecordingAlgo : public Algo {
  public:
    // Carries the seq of the shard it was made for, so that processResult can tell when a result
    // arrives with another shard.
    class SeqResult : public Algo::Result {
      public:
        explicit SeqResult(int32_t seq) : seq(seq) {}
        // More than the one-byte memoryCapacity of some configurations, so there a single result
        // already exceeds the limit.
        int64_t memoryEstimate() const override { return 4096; }
        int32_t seq;
    };

    class Engine : public Algo::Engine {
      public:
        using Algo::Engine::Engine;

        // A good step starts where the last one ended, is not empty and stays within the shard.
        // next moves on even after a bad step, so one gap counts once: if 600 is due and 700-800
        // comes, the following step at 800 is good again.
        void processReads(uint32_t from, uint32_t to) override {
            auto* owner = static_cast<RecordingAlgo*>(algo);
            const Shard& shard = context->shard;
            // Steps tile the shard in order.
            if (from != next || to <= from || to > shard.end) owner->badSteps.fetch_add(1);
            next = to;
            owner->bases.fetch_add(to - from);
        }

        void beginRegion() override {
            Algo::Engine::beginRegion();
            // next still holds the end of the previous region when an engine goes on to another
            // shard, so it has to be reset here.
            next = context->shard.start;
        }

        std::unique_ptr<Algo::Result> endRegion() override {
            const Shard& shard = context->shard;
            // Catches a shard whose steps stopped early. An empty one, such as NO_COOR at [0, 0),
            // needs no step.
            if (next != shard.end && shard.start < shard.end) {
                static_cast<RecordingAlgo*>(algo)->badSteps.fetch_add(1);
            }
            // A null result stands for nothing to merge. The other algo still returns one for the
            // same shard, so the scheduler gets null and real results side by side.
            if (static_cast<RecordingAlgo*>(algo)->oddResultsOnly && shard.seq % 2 == 0) {
                return nullptr;
            }
            return std::make_unique<SeqResult>(shard.seq);
        }

        uint32_t next = 0;
    };

    RecordingAlgo(AlgoContext* context, bool oddResultsOnly)
        : Algo(context, "Recording"), oddResultsOnly(oddResultsOnly) {}

    void processResult(const Shard* shard, std::unique_ptr<Result> result) override {
        auto* r = dynamic_cast<SeqResult*>(result.get());
        // dynamic_cast of null gives null, so a null result that reaches this point counts as a
        // mismatch too. The seq is noted either way, which keeps the order check independent of
        // this one.
        if (!r || r->seq != shard->seq) ++mismatches;
        merged.push_back(shard->seq);
    }

    // Engines get this algo as their owner, so those of different walkers add to the same
    // counters; hence the atomics.
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override {
        return std::make_unique<Engine>(engineContext, this);
    }

    const bool oddResultsOnly;
    std::vector<int32_t> merged;  // merger thread only
    int mismatches = 0;           // merger thread only
    std::atomic<int> badSteps{0};
    std::atomic<uint64_t> bases{0};
};

struct Config {
    int32_t threads;
    uint32_t capacity;
    int64_t memoryCapacity;
    uint32_t shardSize;
    uint32_t step;
    int32_t inter, intra;
};

class SchedulerRun : public testing::TestWithParam<Config> {};

TEST_P(SchedulerRun, EveryShardIsProcessedAndMergedOnceInGenomeOrder) {
    const Config& c = GetParam();
    testsupport::TempDir dir;
    // 25013 is no multiple of any shard size used, so c2 ends in a short shard: 13 bases with
    // shards of 500.
    const std::vector<std::pair<std::string, uint32_t>> lengths = {
        {"c1", 40000}, {"c2", 25013}, {"c3", 9000}};
    std::string fasta, fai;
    uint64_t offset = 0;
    for (const auto& [name, length] : lengths) {
        fasta += ">" + name + "\n";
        // Adds the header's ">" and newline to the name. Each sequence is one line, so c1 starts
        // at byte 4 and c2 at 4 + 40001 + 4 = 40009.
        offset += name.size() + 2;
        fai += name + "\t" + std::to_string(length) + "\t" + std::to_string(offset) + "\t" +
               std::to_string(length) + "\t" + std::to_string(length + 1) + "\n";
        fasta += std::string(length, 'A') + "\n";
        offset += length + 1;
    }
    testsupport::writeFile(dir.file("ref.fa"), fasta);
    testsupport::writeFile(dir.file("ref.fa.fai"), fai);

    DriverOptions options;
    options.mode = kModeTraversal;
    options.threads = c.threads;
    options.shardSize = c.shardSize;
    options.step = c.step;
    options.schedulerCapacity = c.capacity;
    options.schedulerMemoryCapacity = c.memoryCapacity;
    // Room for about four shards in a refill.
    options.groupRefLen = 4 * int32_t(c.shardSize);
    options.interPolicy = c.inter;
    options.intraPolicy = c.intra;
    options.reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    options.reference->getContigs(contigs, contigIndex);
    // Taken before the push_back, so the size is the index NO_COOR is about to get: 3 after three
    // contigs.
    contigIndex["NO_COOR"] = int(contigs.size());
    contigs.push_back(Contig{"NO_COOR", 0, 0});
    std::vector<Shard> entries;
    uint64_t totalBases = 0;
    for (size_t i = 0; i < contigs.size(); ++i) {
        Shard e;
        // Points into the string held by contigs, so contigs must not grow or change from here
        // until the scheduler is done.
        e.contig = contigs[i].name.c_str();
        e.end = contigs[i].length;
        e.ordinal = int32_t(i);
        entries.push_back(e);
        totalBases += e.end;
    }

    RecordingAlgo all(nullptr, false);
    RecordingAlgo oddOnly(nullptr, true);
    std::vector<Algo*> algos = {&all, &oddOnly};
    const int32_t saved = progressLevel;
    // The level is global, so it is set before the threads start and restored after they have
    // ended.
    progressLevel = 0;
    {
        Sharder scheduler(entries, options);
        Merger merger;
        merger.scheduler = &scheduler;
        merger.algos = algos;
        thread_coop pool;
        for (int32_t i = 0; i < c.threads; ++i) pool.addThread([] {});
        // The merger has to run beside the walkers: one held at the capacity can go on only when
        // results are taken away.
        std::thread mergerThread(runMerger, &merger);
        // Sized once and never grown, because the submitted tasks keep references to the elements.
        std::vector<Walker> walkers(size_t(c.threads));
        std::vector<std::future<void>> done;
        for (int32_t i = 0; i < c.threads; ++i) {
            Walker& w = walkers[size_t(i)];
            w.scheduler = &scheduler;
            w.contigs = &contigs;
            w.contigIndex = &contigIndex;
            w.options = &options;
            w.algos = algos;
            w.pool = &pool;
            w.index = i;
            done.push_back(pool.submit([&w] { runWalker(&w); }));
        }
        // get() waits for a walker and rethrows what it threw. The merger is joined next, so the
        // checks below see the scheduler at rest.
        for (auto& f : done) f.get();
        mergerThread.join();
        pool.shutdown();

        EXPECT_TRUE(scheduler.results.empty());
        EXPECT_EQ(scheduler.queuedBytes, 0);
        EXPECT_EQ(scheduler.frontierEntry, -1);
        // nextSeq counts the shards cut, so a shard that was cut but never merged would show here.
        EXPECT_EQ(scheduler.nextSeq, int32_t(all.merged.size()));
    }
    progressLevel = saved;

    // The unmapped shard has seq 0 and comes last; the others in seq order.
    const int32_t shards = int32_t(all.merged.size());
    std::vector<int32_t> expected;
    for (int32_t seq = 1; seq < shards; ++seq) expected.push_back(seq);
    expected.push_back(0);
    // With four shards the order is 1, 2, 3, 0. Equality also rules out duplicates and gaps.
    EXPECT_EQ(all.merged, expected);
    std::vector<int32_t> expectedOdd;
    for (int32_t seq : expected) {
        if (seq % 2) expectedOdd.push_back(seq);
    }
    EXPECT_EQ(oddOnly.merged, expectedOdd);
    EXPECT_EQ(all.mismatches + oddOnly.mismatches, 0);
    EXPECT_EQ(all.badSteps.load() + oddOnly.badSteps.load(), 0);
    // The three contigs have 74013 bases together; with no bad steps, this total means each base
    // was processed once.
    EXPECT_EQ(all.bases.load(), totalBases);
    // Guards against too few shards: at size 1000 the bound is 74, and 40 + 26 + 9 shards and the
    // unmapped one make 76.
    EXPECT_GT(shards, int32_t(totalBases / c.shardSize));
}

// The limits are one result, one byte, both, or far more than the shards there are. Step 1000
// exceeds its shard size of 300 and 7 does not divide 1000, so steps must be cut short to stay
// within a shard.
INSTANTIATE_TEST_SUITE_P(
    Capacities, SchedulerRun,
    testing::Values(Config{8, 1, int64_t(6) << 30, 500, 100, kStealRandomQueue, kStealLast},
                    Config{8, 1, 1, 300, 1000, kStealLeast, kStealFirst},
                    Config{4, 3, int64_t(6) << 30, 1000, 7, kStealMost, kStealRandomShard},
                    Config{16, 1000000, int64_t(6) << 30, 250, 250, kStealRandomQueue,
                           kStealRandomShard},
                    Config{1, 1, 1, 700, 100, kStealRandomQueue, kStealLast}));

}  // namespace

}  // namespace plx
