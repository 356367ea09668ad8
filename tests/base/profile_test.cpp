#include "base/profile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace plx {

namespace {

TEST(ProfileReport, LineArithmetic) {
    struct Case {
        uint64_t calls, user, sys, wall;
        const char* expected;
    } cases[] = {
        {3, 0, 0, 4500000, "c: 3 calls 0.000 user 0.000 sys 4.500 real\n"},
        {1, 999, 1000000, 1999999, "c: 1 calls 0.000 user 1.000 sys 1.999 real\n"},
        {0, 61001000, 0, 0, "c: 0 calls 61.001 user 0.000 sys 0.000 real\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, formatProfileLine("c", c.calls, c.user, c.sys, c.wall));
    }
    EXPECT_EQ("overall: 2097152 mem 0.000 user 0.000 sys 0.002 real\n",
              formatOverallLine(2048 * 1024, 0, 0, 2000));
}

TEST(ProfileTimer, ChargesOncePerScopeAndSharesCountersByName) {
    ProfileCounter* a = getProfileCounter("test.shared");
    ProfileCounter* b = getProfileCounter("test.shared");
    ASSERT_EQ(a, b);
    {
        ProfileTimer t(a);
        t.stop();
        t.stop();  // stopping twice charges once
    }
    { ProfileTimer t(b); }
    { ProfileTimer t(nullptr); }  // measures nothing
    EXPECT_EQ(2u, a->totals().calls);
}

TEST(ProfileReport, ListsCountersInNameOrderAndKeepsThemWithoutReset) {
    ProfileCounter* z = getProfileCounter("test.order.z");
    ProfileCounter* y = getProfileCounter("test.order.y");
    z->add(0, 0, 1500000);
    y->add(0, 0, 0);
    std::ostringstream first;
    reportProfile(first, false);
    std::string text = first.str();
    size_t posY = text.find("test.order.y: 1 calls");
    size_t posZ = text.find("test.order.z: 1 calls 0.000 user 0.000 sys 1.500 real\n");
    ASSERT_NE(std::string::npos, posY) << text;
    ASSERT_NE(std::string::npos, posZ) << text;
    EXPECT_LT(posY, posZ);
    EXPECT_NE(std::string::npos, text.find("\noverall: "));
    EXPECT_EQ(1u, z->totals().calls);  // not reset
}

// Known times come back as they were given; sampled wall times count for
// every scope they stand for; CPU time is the wall time times the CPU share
// of the scopes measured in full, split by their tick times.
TEST(ProfileCounter, EstimatesFromMeasuredAndSampledScopes) {
    ProfileCounter known;
    known.add(3000, 1000, 5000);
    known.add(3000, 1000, 5000);
    const ProfileTotals k = known.totals();
    EXPECT_EQ(k.calls, 2u);
    EXPECT_EQ(k.user, 6000u);
    EXPECT_EQ(k.sys, 2000u);
    EXPECT_EQ(k.wall, 10000u);

    ProfileCounter sampled;
    const auto scope = [](ProfileScope::Kind kind, int64_t wallUs, int64_t cpuUs, int64_t tickUser,
                          int64_t tickSys) {
        ProfileScope s;
        s.kind = kind;
        s.wallNs = wallUs * 1000;
        s.cpuNs = cpuUs * 1000;
        s.tickUserUs = tickUser;
        s.tickSysUs = tickSys;
        return s;
    };
    for (int i = 0; i < 1000; ++i) sampled.add(scope(ProfileScope::kCounted, 0, 0, 0, 0));
    // Drawn with probability (1 - 1/16) / 64: 15 ms of them stand for 1024 ms.
    sampled.add(scope(ProfileScope::kWall, 15000, 0, 0, 0));
    // Slow, as measured scopes are: only their CPU share (a half) counts, and
    // their ticks split it three to one.
    sampled.add(scope(ProfileScope::kSampledFull, 40000, 20000, 3000, 1000));
    const ProfileTotals t = sampled.totals();
    EXPECT_EQ(t.calls, 1002u);
    EXPECT_EQ(t.wall, 1024000u);
    EXPECT_EQ(t.user, 384000u);
    EXPECT_EQ(t.sys, 128000u);

    // Without a tick in its measured scopes the CPU time is all user.
    ProfileCounter tickless;
    tickless.add(scope(ProfileScope::kExact, 100, 80, 0, 0));
    EXPECT_EQ(tickless.totals().user, 80u);
    EXPECT_EQ(tickless.totals().sys, 0u);
}

// Past its exact calls a counter samples: every scope is still counted, and
// the CPU time never exceeds the wall time.
TEST(ProfileTimer, SampledScopesAreAllCounted) {
    ProfileCounter* c = getProfileCounter("test.sampled");
    const uint64_t scopes = ProfileTimer::kExactCalls + 64 * 1024;
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < scopes; ++i) {
        ProfileTimer t(c);
        sink = sink + i;
    }
    const ProfileTotals t = c->totals();
    EXPECT_EQ(t.calls, scopes);
    EXPECT_LE(t.user + t.sys, t.wall + 1);
}

TEST(ProfileTimer, ConcurrentTimersAddUp) {
    ProfileCounter* c = getProfileCounter("test.concurrent");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([c] {
            for (int j = 0; j < 500; ++j) {
                ProfileTimer t(getProfileCounter("test.concurrent"));
                ProfileTimer u(c);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8000u, c->totals().calls);
}

// Counts of things add up exactly, also from threads past the own slots,
// and charge no time.
TEST(ProfileCounter, CountsAddUpAcrossThreadsWithoutTime) {
    ProfileCounter* c = getProfileCounter("test.counted");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ProfileCounter::kSlots + 4; ++i) {
        threads.emplace_back([c] {
            for (int j = 0; j < 1000; ++j) c->count(3);
        });
    }
    for (auto& t : threads) t.join();
    const ProfileTotals t = c->totals();
    EXPECT_EQ(t.calls, 3000u * (ProfileCounter::kSlots + 4));
    EXPECT_EQ(t.user + t.sys + t.wall, 0u);
}

}  // namespace

}  // namespace plx
