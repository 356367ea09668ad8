// The writers as the driver runs them: engines on several threads write
// their shards through their own BamWriters, compressing on one shared
// pool, while the merger appends finished shards in order and a background
// thread writes the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

// Engines on threads of their own, compressing on a pool of three; or, as
// in the driver, engines running as tasks of the pool they compress on,
// which then compress each other's blocks while they wait for their own.
void enginesAndMerger(bool enginesOnPool) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 400000}, {"c2", 150000}, {"c3", 300000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 1500, 40, 21);
    // Shards of 50 kbp, and one of the unplaced reads.
    std::vector<std::pair<size_t, size_t>> shards;  // [first, last) of reads
    int64_t key = INT64_MIN;
    for (size_t k = 0; k < reads.size(); ++k) {
        const BamRecord* r = reads[k].get();
        const int64_t next = r->tid < 0 ? INT64_MAX : (int64_t(r->tid) << 32) + r->pos / 50000;
        if (next != key) shards.push_back({k, k});
        shards.back().second = k + 1;
        key = next;
    }

    Pool compression(enginesOnPool ? 4 : 3);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::unique_ptr<ParallelReadWriter::Result>> results(shards.size());
    std::vector<bool> ready(shards.size(), false);
    std::atomic<size_t> nextShard{0};
    const auto engine = [&](int e) {
        BamWriter writer("unused", {}, -1);
        for (size_t s; (s = nextShard.fetch_add(1)) < shards.size();) {
            const std::string path =
                dir.file("e" + std::to_string(e) + "s" + std::to_string(s) + ".bam");
            writer.open(path.c_str(), header.get(), false, true);
            writer.setThreads(&compression.coop);
            for (size_t k = shards[s].first; k < shards[s].second; ++k) {
                writer.write(reads[k].get());
            }
            writer.close();
            auto result = std::make_unique<ParallelReadWriter::Result>();
            result->path = writer.currentPath;
            result->data = std::move(writer.data);
            std::lock_guard<std::mutex> lock(mutex);
            results[s] = std::move(result);
            ready[s] = true;
            done.notify_all();
        }
    };
    std::vector<std::thread> engines;
    std::vector<std::future<void>> engineTasks;
    for (int e = 0; e < 4; ++e) {
        if (enginesOnPool) {
            engineTasks.push_back(compression.coop.submit([&engine, e] { engine(e); }));
        } else {
            engines.emplace_back(engine, e);
        }
    }

    const std::string out = dir.file("out.bam");
    ParallelBamWriter merger(out, {}, -1, dir.path);
    merger.open(header.get());
    for (size_t s = 0; s < shards.size(); ++s) {
        std::unique_ptr<ParallelReadWriter::Result> result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return bool(ready[s]); });
            result = std::move(results[s]);
        }
        merger.mergeShard(std::move(result));
    }
    merger.close();
    for (std::thread& t : engines) t.join();
    for (std::future<void>& t : engineTasks) t.get();
    commitOutputs();

    BamContents back = readBam(out);
    ASSERT_EQ(back.records.size(), reads.size());
    for (size_t k = 0; k < reads.size(); ++k) {
        EXPECT_TRUE(sameRecord(back.records[k].get(), reads[k].get())) << k;
    }
    BamIndex written(out.c_str(), 0);
    written.load(out.c_str());
    BamIndex rebuilt(out.c_str(), 0);
    ASSERT_EQ(rebuilt.build(out.c_str()), 0);
    EXPECT_EQ(written.compare(rebuilt, stderr), 1);
}

TEST(WriterConcurrencyTest, EnginesWriteShardsWhileTheMergerAppends) {
    enginesAndMerger(false);
}

TEST(WriterConcurrencyTest, EnginesOnTheirCompressionPoolWriteShardsWhileTheMergerAppends) {
    enginesAndMerger(true);
}

TEST(WriterConcurrencyTest, BlockingQueueHandsOverEveryItemOnce) {
    constexpr int kProducers = 3;
    constexpr int kItems = 3000;
    std::vector<int> items(kProducers * kItems);
    for (size_t k = 0; k < items.size(); ++k) items[k] = int(k);
    BlockingQueue<int> queue(8);
    std::vector<std::vector<int>> taken(2);
    std::vector<std::thread> consumers;
    for (auto& mine : taken) {
        consumers.emplace_back([&queue, &mine] {
            while (int* item = queue.pop()) mine.push_back(*item);
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int k = 0; k < kItems; ++k)
                EXPECT_TRUE(queue.push(&items[size_t(p * kItems + k)]));
        });
    }
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(queue.push(nullptr));  // closes: the consumers drain and stop
    for (std::thread& t : consumers) t.join();
    EXPECT_FALSE(queue.push(&items[0]));
    EXPECT_EQ(queue.pop(), nullptr);

    std::vector<int> all = taken[0];
    all.insert(all.end(), taken[1].begin(), taken[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, items);
}

}  // namespace

}  // namespace plx
