// The group checks of a step with more than 100 groups run on the pool and
// give the lines of the checks run in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "support/testreads.h"
#include "svtestsupport.h"

namespace plx {
namespace {

using testsupport::TextRead;
using namespace svtest;

TEST(Evidence, GroupChecksOnThePool) {
    // 120 breakpoints, each in two tumor reads, with a normal read carrying
    // every other one unclipped: more than 100 groups go to the pool, and
    // the lines are those of the checks in place.
    std::string ref;
    uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        ref += "ACGT"[(x >> 16) & 3];
    }
    Samples s;
    std::vector<std::unique_ptr<TextRead>> owned;
    std::list<Read*> reads;
    for (int i = 0; i < 120; ++i) {
        const int32_t at = 200 + 20 * i;
        const std::string clip = ref.substr(size_t(at) + 1000, 20);
        for (int k = 0; k < 2; ++k) {
            owned.push_back(std::make_unique<TextRead>(at, "20S60M", clip + ref.substr(size_t(at), 60)));
            owned.back()->mapq = 60;
            owned.back()->readGroup = &s.tumor;
            reads.push_back(owned.back().get());
        }
        if (i % 2) {
            owned.push_back(std::make_unique<TextRead>(at - 20, "80M", clip + ref.substr(size_t(at), 60)));
            owned.back()->mapq = 60;
            owned.back()->readGroup = &s.normal;
            reads.push_back(owned.back().get());
        }
    }
    const std::string inPlace = dataLines(reads);
    EXPECT_EQ(std::count(inPlace.begin(), inPlace.end(), '\n'), 60);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.addThread([] {});
    EXPECT_EQ(dataLines(reads, {}, &pool), inPlace);
    pool.shutdown();
}

}  // namespace
}  // namespace plx
