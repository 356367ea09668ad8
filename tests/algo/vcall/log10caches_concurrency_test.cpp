#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "stats/log10math.h"

namespace plx {

namespace {

// The tables one thread would have built: log10 i and its running sum.
template <typename T>
void expectGrownTables(const Log10Tables<T>& tables, size_t n) {
    ASSERT_GE(tables.log10Values.size(), n);
    ASSERT_EQ(tables.log10Values.size(), tables.log10Factorials.size());
    EXPECT_TRUE(std::isinf(tables.log10Values[0]));
    T factorial = 0;
    for (size_t i = 1; i < tables.log10Values.size(); ++i) {
        const T value = static_cast<T>(std::log10(static_cast<double>(i)));
        factorial += value;
        ASSERT_EQ(tables.log10Values[i], value) << i;
        ASSERT_EQ(tables.log10Factorials[i], factorial) << i;
    }
}

// Init tasks of several algos grow the shared tables at once, to different
// sizes and in both precisions.
TEST(Log10CachesConcurrencyTest, ConcurrentGrowthMatchesOneThread) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ready] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int step = 1; step <= 20; ++step) {
                const int n = 1000 * step + 997 * t;
                growLog10Caches(n);
                growLog10Cachesf(n / 2);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const int largest = 1000 * 20 + 997 * (kThreads - 1);
    expectGrownTables(log10math_detail::doubleTables(), size_t(largest));
    expectGrownTables(log10math_detail::floatTables(), size_t(largest / 2));
    EXPECT_EQ(log10math_detail::doubleTables().log10Values.size(), size_t(largest));
    // The factorials are right, not merely consistent.
    const double expected = std::lgamma(double(largest)) / std::log(10.0);
    EXPECT_NEAR(log10Factorial(largest - 1), expected, expected * 1e-9);
}

}  // namespace

}  // namespace plx
