#include "base/blockcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace plx {

namespace {

// Runs f on a fresh thread, whose caches start empty.
template <class F>
void onNewThread(F f) {
    std::thread t(f);
    t.join();
}

}  // namespace

TEST(BlockCache, AFreedBlockServesTheNextRequestOfItsSizeClassOnly) {
    onNewThread([] {
        EXPECT_EQ(0u, blockcache::cachedBytes());
        void* a = blockcache::allocate(40);
        std::memset(a, 0xab, 40);
        blockcache::deallocate(a, 40);
        EXPECT_EQ(48u, blockcache::cachedBytes());
        // Another class does not take it; the same class (33..48 bytes) does.
        void* b = blockcache::allocate(64);
        EXPECT_NE(a, b);
        void* c = blockcache::allocate(33);
        EXPECT_EQ(a, c);
        EXPECT_EQ(0u, blockcache::cachedBytes());
        blockcache::deallocate(b, 64);
        blockcache::deallocate(c, 33);
        // Large blocks pass through.
        void* big = blockcache::allocate(blockcache::kMaxBlock + 1);
        blockcache::deallocate(big, blockcache::kMaxBlock + 1);
        EXPECT_EQ(112u, blockcache::cachedBytes());
    });
}

TEST(BlockCache, AThreadKeepsAtMostItsLimitAndBlocksMayChangeThreads) {
    std::vector<void*> blocks;
    onNewThread([&] {
        for (size_t n = 0; n <= blockcache::kCachedBytes / blockcache::kMaxBlock; ++n)
            blocks.push_back(blockcache::allocate(blockcache::kMaxBlock));
    });
    onNewThread([&] {
        for (void* block : blocks) blockcache::deallocate(block, blockcache::kMaxBlock);
        EXPECT_EQ(blockcache::kCachedBytes, blockcache::cachedBytes());
        // The thread's end frees what it kept (the leak check of the
        // sanitized build would report it otherwise).
    });
}

TEST(BlockCache, ContainersOverTheAllocatorWork) {
    std::list<std::vector<int, CachedBlockAllocator<int>>,
              CachedBlockAllocator<std::vector<int, CachedBlockAllocator<int>>>>
        lists;
    for (int i = 0; i < 1000; ++i) {
        lists.emplace_back();
        for (int j = 0; j <= i % 200; ++j) lists.back().push_back(i + j);
    }
    long sum = 0;
    for (const auto& v : lists) sum += v.back() - v.front();
    long expected = 0;
    for (int i = 0; i < 1000; ++i) expected += i % 200;
    EXPECT_EQ(expected, sum);
    lists.clear();
    EXPECT_GT(blockcache::cachedBytes(), 0u);
}

}  // namespace plx
