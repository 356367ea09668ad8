// SVSolver's breakend search in chunks on the task pool.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "svsolverfixture.h"

namespace plx {
namespace {

using SVSolverPool = SVSolverTest;

// Over 100 breakends the search runs in chunks on the pool and finds what
// the single-thread search finds, in the same order.
TEST_F(SVSolverPool, ChunkedSearchAgrees) {
    std::vector<std::pair<SVSolver::Breakend, SVSolver::Breakend>> pairs;
    for (int k = 0; k < 80; ++k) {
        const std::string h = randomBases(20 + k % 15);
        pairs.emplace_back(breakend("chr1", uint32_t(1000 + 10 * k), "A.", SVSolver::reverseComplement(h)),
                           breakend("chr2", uint32_t(5000 - 10 * k), ".C", h));
    }
    thread_coop pool;
    for (int t = 0; t < 3; ++t) pool.addThread([] {});
    std::vector<std::vector<std::pair<int, int>>> found;
    for (thread_coop* use : {static_cast<thread_coop*>(nullptr), &pool}) {
        context_.pool = use;
        auto s = solver();
        for (const auto& [a, b] : pairs) {
            s->breakends.emplace(a, nullptr);
            s->breakends.emplace(b, nullptr);
        }
        s->solve();
        found.emplace_back();
        for (const SVSolver::Adjacency& a : s->adjacencies) {
            EXPECT_NE(s->breakends.find(*a.b1)->second, nullptr);
            found.back().emplace_back(int(a.b1->pos), int(a.b2->pos));
        }
    }
    context_.pool = nullptr;
    pool.shutdown();
    EXPECT_EQ(found[0].size(), pairs.size());
    EXPECT_EQ(found[0], found[1]);
}

}  // namespace
}  // namespace plx
