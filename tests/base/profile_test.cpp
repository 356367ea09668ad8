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
    EXPECT_EQ(2u, a->calls.load());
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
    EXPECT_EQ(1u, z->calls.load());  // not reset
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
    EXPECT_EQ(8000u, c->calls.load());
}

}  // namespace

}  // namespace plx
