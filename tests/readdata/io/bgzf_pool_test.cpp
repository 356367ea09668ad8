#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bam_fixtures.h"
#include "base/coop.h"
#include "readdata/io/bgzfhandle.h"

namespace plx {

using namespace bamtest;

namespace {

constexpr int kPayload = BGZFHandle::kBlockPayload;

// Text that deflate shrinks unevenly, so that blocks finish out of order.
std::string text(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string t;
    while (t.size() < bytes) {
        if (rng() % 3 == 0) {
            t.append(200 + rng() % 2000, char('a' + rng() % 4));
        } else {
            for (int i = 0; i < 300; ++i) t += char(' ' + rng() % 90);
        }
    }
    t.resize(bytes);
    return t;
}

struct Written {
    std::thread::id writer = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, int64_t>> blocks;
    bool offThread = false;
    static void record(void* user, uint64_t index, int64_t offset) {
        auto* w = static_cast<Written*>(user);
        if (std::this_thread::get_id() != w->writer) w->offThread = true;
        w->blocks.push_back({index, offset});
    }
};

void writeInPieces(BGZFHandle& out, const std::string& data, size_t from = 0,
                   size_t to = std::string::npos) {
    to = std::min(to, data.size());
    std::mt19937 rng{unsigned(from)};
    while (from < to) {
        const size_t piece = std::min<size_t>(to - from, 1 + rng() % 90000);
        ASSERT_EQ(out.write(data.data() + from, piece), ssize_t(piece));
        from += piece;
    }
}

std::string inlineFile(const TempDir& dir, const std::string& data, const char* mode = "w") {
    BGZFHandle out;
    EXPECT_EQ(out.reopen(dir.file("inline.gz").c_str(), mode), 0);
    writeInPieces(out, data);
    EXPECT_EQ(out.close(), 0);
    return readFile(dir.file("inline.gz"));
}

TEST(BGZFPool, SameBytesAsInlineAndOneCallbackPerBlock) {
    TempDir dir;
    const std::string data = text(20 * kPayload + 100, 1);
    for (const char* mode : {"w", "w1"}) {
        SCOPED_TRACE(mode);
        Pool pool(4);
        Written written;
        BGZFHandle out;
        ASSERT_EQ(out.reopen(dir.file("pooled.gz").c_str(), mode), 0);
        ASSERT_EQ(out.setThreadPool(&pool.coop, Written::record, &written), 0);
        writeInPieces(out, data);
        ASSERT_EQ(out.close(), 0);

        const std::string pooled = readFile(dir.file("pooled.gz"));
        EXPECT_EQ(pooled, inlineFile(dir, data, mode));
        const std::vector<int64_t> addresses = blockAddresses(pooled);
        ASSERT_EQ(addresses.size(), 22u);  // and the end-of-file block
        ASSERT_EQ(written.blocks.size(), 21u);
        for (uint64_t i = 0; i < 21; ++i) {
            EXPECT_EQ(written.blocks[i], std::make_pair(i, addresses[i]));
        }
        EXPECT_FALSE(written.offThread);
    }
}

TEST(BGZFPool, PendingOffsetsResolveToRecordPositions) {
    TempDir dir;
    Pool pool(3);
    Written written;
    BGZFHandle out;
    ASSERT_EQ(out.reopen(dir.file("records.gz").c_str(), "w"), 0);
    ASSERT_EQ(out.setThreadPool(&pool.coop, Written::record, &written), 0);
    EXPECT_EQ(out.pendingOffset(), 0);
    const std::string lead = text(70000, 2);
    ASSERT_EQ(out.write(lead.data(), lead.size()), 70000);
    EXPECT_EQ(out.pendingOffset(), -(65536 + 4720));
    ASSERT_EQ(out.write(lead.data(), 65250 - 4720), 65250 - 4720);
    ASSERT_EQ(out.flushIfFull(100), 0);  // the record would straddle: next block
    EXPECT_EQ(out.pendingOffset(), -(2 << 16));

    // Records that fit in a block never straddle two.
    std::mt19937 rng(3);
    std::vector<std::pair<int64_t, std::string>> records;
    for (int i = 0; i < 400; ++i) {
        std::string record = text(1 + rng() % 4000, unsigned(i));
        ASSERT_EQ(out.flushIfFull(record.size()), 0);
        records.push_back({out.pendingOffset(), record});
        ASSERT_EQ(out.write(record.data(), record.size()), ssize_t(record.size()));
    }
    ASSERT_EQ(out.close(), 0);

    BGZFHandle in;
    ASSERT_EQ(in.reopen(dir.file("records.gz").c_str(), "r"), 0);
    for (const auto& [pending, record] : records) {
        const uint64_t index = uint64_t(-pending) >> 16;
        const int64_t within = (-pending) & 0xffff;
        ASSERT_LT(index, written.blocks.size());
        ASSERT_LT(within, kPayload);
        ASSERT_EQ(in.seek(written.blocks[index].second << 16 | within, SEEK_SET), 0);
        std::string back(record.size(), '\0');
        ASSERT_EQ(in.read(back.data(), back.size()), ssize_t(back.size()));
        ASSERT_EQ(back, record);
    }
}

TEST(BGZFPool, RemovingThePoolWritesWhatIsPendingAndGoesInline) {
    TempDir dir;
    const std::string data = text(9 * kPayload, 4);
    Pool pool(4);
    Written written;
    BGZFHandle out;
    ASSERT_EQ(out.reopen(dir.file("switch.gz").c_str(), "w"), 0);
    ASSERT_EQ(out.setThreadPool(&pool.coop, Written::record, &written), 0);
    writeInPieces(out, data, 0, 5 * kPayload + 1234);
    ASSERT_EQ(out.setThreadPool(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(written.blocks.size(), 5u);  // the partial block stays
    EXPECT_EQ(out.pendingOffset(), -(5 << 16 | 1234));
    const int64_t sixth = out.virtualOffset();  // inline again: tell is true
    writeInPieces(out, data, 5 * kPayload + 1234);
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(written.blocks.size(), 5u);

    const std::string file = readFile(dir.file("switch.gz"));
    EXPECT_EQ(file, inlineFile(dir, data));
    const std::vector<int64_t> addresses = blockAddresses(file);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(written.blocks[i], std::make_pair(i, addresses[i]));
    EXPECT_EQ(sixth, addresses[5] << 16 | 1234);
}

TEST(BGZFPool, ReadersIgnoreAPool) {
    TempDir dir;
    const std::string data = text(3 * kPayload, 5);
    inlineFile(dir, data);
    Pool pool(2);
    Written written;
    BGZFHandle in;
    ASSERT_EQ(in.reopen(dir.file("inline.gz").c_str(), "r"), 0);
    EXPECT_EQ(in.setThreadPool(&pool.coop, Written::record, &written), 0);
    std::string back(data.size() + 1, '\0');
    EXPECT_EQ(in.read(back.data(), back.size()), ssize_t(data.size()));
    back.resize(data.size());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(written.blocks.empty());
}

// A pool without threads gives no Blocks: compression stays on the
// writing thread, and positions still arrive through the callback.
TEST(BGZFPool, PoolWithoutThreadsStillReportsBlocks) {
    TempDir dir;
    const std::string data = text(4 * kPayload + 10, 6);
    Pool pool(0);
    Written written;
    BGZFHandle out;
    ASSERT_EQ(out.reopen(dir.file("none.gz").c_str(), "w"), 0);
    ASSERT_EQ(out.setThreadPool(&pool.coop, Written::record, &written), 0);
    writeInPieces(out, data);
    ASSERT_EQ(out.close(), 0);
    const std::string file = readFile(dir.file("none.gz"));
    EXPECT_EQ(file, inlineFile(dir, data));
    const std::vector<int64_t> addresses = blockAddresses(file);
    ASSERT_EQ(written.blocks.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(written.blocks[i], std::make_pair(i, addresses[i]));
}

TEST(BGZFPool, WritersOnManyThreadsShareOnePool) {
    TempDir dir;
    Pool pool(4);
    const int kWriters = 3;
    std::vector<std::string> data;
    for (int w = 0; w < kWriters; ++w) data.push_back(text(6 * kPayload + 77 * w, 10 + w));
    std::vector<Written> written(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            written[w].writer = std::this_thread::get_id();
            BGZFHandle out;
            ASSERT_EQ(out.reopen(dir.file("s" + std::to_string(w) + ".gz").c_str(), "w"), 0);
            ASSERT_EQ(out.setThreadPool(&pool.coop, Written::record, &written[w]), 0);
            writeInPieces(out, data[w]);
            ASSERT_EQ(out.close(), 0);
        });
    }
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(readFile(dir.file("s" + std::to_string(w) + ".gz")), inlineFile(dir, data[w]));
        EXPECT_EQ(written[w].blocks.size(), (data[w].size() + kPayload - 1) / kPayload);
        EXPECT_FALSE(written[w].offThread);
    }
}

TEST(BGZFPool, WriteFailuresReachTheCaller) {
    const std::string data = text(12 * kPayload, 7);
    Pool pool(2);
    {
        BGZFHandle out;
        ASSERT_EQ(out.reopen("/dev/full", "w"), 0);
        ASSERT_EQ(out.setThreadPool(&pool.coop, nullptr, nullptr), 0);
        // The inner buffer takes the first blocks; a later one fails.
        ssize_t result = 0;
        for (size_t at = 0; at < data.size() && result >= 0; at += kPayload) {
            result = out.write(data.data() + at, kPayload);
        }
        const int closed = out.close();
        EXPECT_TRUE(result < 0 || closed < 0);
        EXPECT_EQ(out.error(), BGZFHandle::kIOError);
        EXPECT_STREQ(out.strerror(), "No space left on device");
    }
    {
        // Destroyed without close while blocks are in flight.
        BGZFHandle out;
        ASSERT_EQ(out.reopen("/dev/full", "w"), 0);
        ASSERT_EQ(out.setThreadPool(&pool.coop, nullptr, nullptr), 0);
        out.write(data.data(), data.size());
    }
}

}  // namespace

}  // namespace plx
