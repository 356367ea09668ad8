// The Rivavozeze engine's task list: the gVCF gap task of a quiet shard, the
// order in which tasks are called, how many assembled tasks may wait, and a
// failed assembly job ending the walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/rivavozeze/enginefixture.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/coop.h"
#include "readdata/vcf/gvcf.h"

namespace plx {
namespace {

using testsupport::EngineFixture;
using testsupport::TestEngine;
using testsupport::WrittenRecord;

// What beginRegion leaves for a shard, without opening another shard VCF.
void beginShard(EngineFixture& f, Locus start, Locus end) {
    f.engineContext.shard = Shard{"chr1", start, end, 0, 0, &f.interval};
    TestEngine& e = *f.engine;
    e.profile.reset(f.interval.start);
    e.start = 0;
    e.end = f.interval.end;
    e.prevRegionStart = e.prevRegionEnd = start;
    e.depthDeque.reset(0, e.resampleReadLen);
    e.activityDeque.reset(0);
}

// The engine's reference blocks so far as [start, end) pairs in order: the
// shard's first block (held back for the output writer), the ones written
// and the one being built. Fails on a written record that is no block.
std::vector<std::pair<Locus, Locus>> blocks(const TestEngine& e) {
    std::vector<std::pair<Locus, Locus>> out;
    const GQBlock& first = e.firstBlock();
    if (first.start != UINT32_MAX && first.start < first.end)
        out.emplace_back(first.start, first.end);
    for (const WrittenRecord& w : e.written) {
        EXPECT_EQ(w.alts, std::vector<std::string>{"<NON_REF>"}) << "at " << w.pos;
        out.emplace_back(w.pos, Locus(std::stoul(w.end.empty() ? "0" : w.end)));
    }
    const GQBlock& building = e.block();
    if (building.start < building.end) out.emplace_back(building.start, building.end);
    return out;
}

// Whether the blocks follow each other without gap or overlap over
// [from, to).
::testing::AssertionResult tile(const std::vector<std::pair<Locus, Locus>>& b, Locus from,
                                Locus to) {
    Locus at = from;
    for (const auto& [s, e] : b) {
        if (s != at || e <= s)
            return ::testing::AssertionFailure() << "block " << s << "-" << e << " at " << at;
        at = e;
    }
    if (at != to) return ::testing::AssertionFailure() << "blocks end at " << at << ", not " << to;
    return ::testing::AssertionSuccess();
}

// A shard without any activity, walked in two windows and flushed as
// endRegion does: in gVCF mode its reference blocks cover the shard exactly
// (not past its end, though the traversal interval goes on); otherwise
// nothing is written.
TEST(EngineTaskList, QuietShardGetsGapBlocksUpToItsEnd) {
    for (const char* mode : {"gvcf", "variant"}) {
        SCOPED_TRACE(mode);
        EngineFixture f(mode);
        beginShard(f, 100, 200);
        TestEngine& e = *f.engine;
        e.processReads(100, 150);
        e.processReads(150, 200);
        e.profile.closeAt(f.interval.end);
        e.processRegions(true);
        EXPECT_TRUE(e.tasks.empty());
        if (std::string(mode) == "gvcf") {
            EXPECT_TRUE(tile(blocks(e), 100, 200));
            EXPECT_EQ(e.prevRegionEnd, 200u);
        } else {
            EXPECT_TRUE(blocks(e).empty());
            EXPECT_EQ(e.prevRegionEnd, 100u);
        }
    }
}

// The active regions of the ordering tests, in genome order.
const Interval kRegions[] = {{"chr1", 20, 40},   {"chr1", 60, 80},   {"chr1", 100, 120},
                             {"chr1", 140, 160}, {"chr1", 180, 200}, {"chr1", 220, 240}};

// Two pool threads kept busy in their start functions until released: the
// assembly jobs stay queued until the walker itself runs them.
struct HeldPool {
    explicit HeldPool(EngineFixture& f) : f(f) {
        for (int i = 0; i < 2; ++i) pool.addThread([held = held] { held.wait(); });
        f.engineContext.pool = &pool;
    }
    ~HeldPool() {
        release.set_value();
        pool.shutdown();
        f.engineContext.pool = nullptr;
    }

    EngineFixture& f;
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    thread_coop pool;
};

std::vector<Locus> pendingStarts(const TestEngine& e) {
    std::vector<Locus> out;
    for (const auto& task : e.tasks) out.push_back(task->active.start);
    return out;
}

// Tasks are called oldest first, and only once their job is done: an
// unfinished oldest job holds back the tasks behind it, even those with
// nothing to wait for. Past the backlog limit (assemble_qlen, else twice
// the pool threads) the walker runs the jobs itself; a flush calls all.
TEST(EngineTaskList, CallsInOrderWithinTheBacklog) {
    struct Case {
        const char* what;
        int32_t assembleQlen;
        size_t withJobs;          // the first ones get a pool job
        std::vector<Locus> left;  // pending after processRegions(false)
        Locus calledTo;           // where the blocks written then end
    } cases[] = {
        {"unfinished oldest holds back the rest", 10, 1, {20, 60, 100, 140, 180, 220}, 0},
        {"assemble_qlen bounds the backlog", 2, 6, {180, 220}, 160},
        {"twice the pool threads by default", -1, 6, {100, 140, 180, 220}, 80},
        {"no jobs, nothing waits", 10, 0, {}, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineFixture f("gvcf");
        beginShard(f, 0, 400);
        TestEngine& e = *f.engine;
        HeldPool held(f);
        e.assembleQlen = c.assembleQlen;
        for (size_t k = 0; k < std::size(kRegions); ++k) {
            f.engineContext.pool = k < c.withJobs ? &held.pool : nullptr;
            e.createTask(kRegions[k]);
            ASSERT_EQ(e.tasks.back()->job.valid(), k < c.withJobs);
        }
        f.engineContext.pool = &held.pool;

        e.processRegions(false);
        EXPECT_EQ(pendingStarts(e), c.left);
        // Called in genome order from the shard start; the reads before the
        // last called region's end, less the padding, are no longer needed.
        EXPECT_TRUE(tile(blocks(e), 0, c.calledTo));
        EXPECT_EQ(e.start, c.calledTo > 100 ? c.calledTo - 100 : 0);

        e.processRegions(true);
        EXPECT_TRUE(e.tasks.empty());
        EXPECT_TRUE(tile(blocks(e), 0, 240));
    }
}

// A failure stored in a task's job ends the walk with that failure, in the
// walker's thread.
TEST(EngineTaskList, FailedJobIsRethrown) {
    EngineFixture f("gvcf");
    beginShard(f, 0, 400);
    TestEngine& e = *f.engine;
    e.createTask(kRegions[0]);
    ASSERT_EQ(e.tasks.size(), 1u);
    std::promise<void> failed;
    failed.set_exception(std::make_exception_ptr(std::runtime_error("assembly failed")));
    e.tasks.front()->job = failed.get_future();
    EXPECT_THROW(
        {
            try {
                e.processRegions(true);
            } catch (const std::runtime_error& x) {
                EXPECT_STREQ(x.what(), "assembly failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(e.written.empty());
    e.tasks.clear();
}

}  // namespace
}  // namespace plx
