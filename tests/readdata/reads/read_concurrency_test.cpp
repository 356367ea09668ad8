// Threads that share a read ask for its bases at once, as a region's jobs and
// the walker's scan do: each must see the record's bases, never the bytes a
// recycled buffer held before. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/reads/read.h"
#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

RecordPtr recordOf(const std::string& bases) {
    const uint32_t op = uint32_t(bases.size()) << 4;  // all M
    const std::vector<uint8_t> quals(bases.size(), 30);
    RecordPtr r = newRecord();
    EXPECT_EQ(bam_record_set(r.get(), "r", 1, 0, 0, 100, 100 + int32_t(bases.size()), 60, 1, &op,
                             -1, -1, 0, int(bases.size()), bases.c_str(), quals.data(), 0, nullptr),
              0);
    return r;
}

TEST(ReadConcurrency, SharedReadDecodesOnceForAllThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    std::vector<RecordPtr> records;
    for (int k = 0; k < 8; ++k) {
        std::string text(size_t(100 + 7 * k), 'A');
        for (char& c : text) c = "ACGT"[rng() % 4];
        records.push_back(recordOf(text));
        texts.push_back(std::move(text));
    }
    // Each round the read holds a longer record first, so that the room the
    // next one's bases decode into holds stale bytes.
    const RecordPtr longer = recordOf(std::string(400, 'N'));

    BAMRead read(longer.get(), nullptr, false, 0);
    int current = 0;
    std::atomic<int> wrong{0};
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // the read is ready
                const std::string& want = texts[size_t(current)];
                const char* bases = read.bases();
                if (!bases || std::memcmp(bases, want.data(), want.size()) != 0) ++wrong;
                sync.arrive_and_wait();  // done with it
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        current = round % int(records.size());
        read.reset(longer.get(), nullptr, false, 0);
        read.reset(records[size_t(current)].get(), nullptr, false, 0);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace plx
