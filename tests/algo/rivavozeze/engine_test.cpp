// The Rivavozeze engine's pieces: the activity spread of the two callers'
// engines; the activity of a pileup and of given sites; tasks at shard edges
// and their jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/rivavozeze/enginefixture.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/coop.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/vcf/vcfindexer.h"

namespace plx {
namespace {

// A soft-clip spread of 80 reaches 80 positions either side in the
// Rivavozeze's profile (its cap is maxExtension, 100) and 50 in the
// Brevalt's; the kernel adds its radius of 50 to both.
TEST(EngineActivity, SoftClipSpreadCapByCaller) {
    for (const auto& [caller, spread] : {std::pair<const char*, Locus>{"Rivavozeze", 80},
                                         std::pair<const char*, Locus>{"Brevalt", 50}}) {
        SCOPED_TRACE(caller);
        testsupport::EngineFixture f("variant", {}, caller);
        ActivityProfile& profile = f.engine->profile;
        profile.reset(0);
        const Locus p = 1000;
        const double activity[] = {1.0};
        const int32_t clipSpread[] = {80};
        profile.add(p, p + 1, activity, clipSpread);
        const Locus reach = spread + 50;
        EXPECT_GT(profile.valueAt(p - reach), 0.0);
        EXPECT_EQ(profile.valueAt(p - reach - 1), 0.0);
        EXPECT_GT(profile.valueAt(p + reach), 0.0);
        EXPECT_EQ(profile.valueAt(p + reach + 1), 0.0);
    }
}

// The profile and deques as the engine's beginRegion leaves them for a
// shard starting at 0.
void resetWalk(testsupport::TestEngine& engine) {
    engine.profile.reset(0);
    engine.depthDeque.reset(0, engine.resampleReadLen);
    engine.activityDeque.reset(0);
}

// Eight reads of 60 bases at 50 over the fixture's reference, the base at
// 80 replaced by alt in every read (none with alt 0): an all-reference
// pileup leaves every position at -0.0 (never positive, so the profile
// ignores it); a homozygous SNP is active at its position only.
TEST(EngineActivity, PileupActivity) {
    for (const char alt : {'\0', 'x'}) {
        SCOPED_TRACE(alt ? "SNP at 80" : "all reference");
        testsupport::EngineFixture f("variant");
        ReadGroupInfo group;
        group.sampleIndex = 0;
        std::string bases = f.reference.substr(50, 60);
        if (alt) bases[30] = bases[30] == 'A' ? 'C' : 'A';
        std::vector<std::unique_ptr<testsupport::TextRead>> owned;
        std::list<Read*> reads;
        for (int i = 0; i < 8; ++i) {
            owned.push_back(std::make_unique<testsupport::TextRead>(50, "60M", bases, 30));
            owned.back()->mapq = 60;
            owned.back()->readGroup = &group;
            reads.push_back(owned.back().get());
        }
        const Locus from = 40, to = 140;
        f.engine->resetRefConfidence(to - from);
        f.engine->pileupLikelihoods(from, to, f.reference.data() + from, reads);
        std::vector<double> activity(to - from, 7.0);
        std::vector<int32_t> spread(to - from, 7);
        f.engine->calcActivity(from, to, activity.data(), spread.data());
        for (Locus p = from; p < to; ++p) {
            const double a = activity[p - from];
            EXPECT_EQ(spread[p - from], 0) << p;
            if (alt && p == 80) {
                EXPECT_GT(a, 0.99) << p;
            } else {
                EXPECT_TRUE(a == 0.0 && std::signbit(a)) << p << " " << a;
            }
        }
    }
}

// Given sites at 100 (PASS) and 150 (LowQual): only the passing one lifts
// the activity to exactly 1 and becomes an allele of the region's task.
TEST(EngineActivity, GivenSitesSkipLowQual) {
    testsupport::TempDir dir;
    const std::string vcf = dir.file("given.vcf");
    testsupport::EngineFixture probe("variant");
    const std::string& ref = probe.reference;
    const auto other = [](char c) { return c == 'A' ? "C" : "A"; };
    testsupport::writeFile(vcf, std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n") +
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                       "chr1\t101\t.\t" + ref[100] + "\t" + other(ref[100]) + "\t50\tPASS\t.\n" +
                       "chr1\t151\t.\t" + ref[150] + "\t" + other(ref[150]) + "\t50\tLowQual\t.\n");
    indexVcfFile(vcf.c_str(), nullptr, nullptr);
    testsupport::EngineFixture f("variant", {"--given", vcf});
    resetWalk(*f.engine);
    f.engine->trackActivity(0, 300);
    // The deque keeps the activity negated.
    std::vector<double> activity;
    f.engine->activityDeque.copyRange(0, 300, activity);
    ASSERT_EQ(activity.size(), 300u);
    EXPECT_EQ(activity[100], -1.0);
    EXPECT_NE(activity[150], -1.0);

    f.engine->createTask(Interval{"chr1", 90, 200});
    ASSERT_EQ(f.engine->tasks.size(), 1u);
    const Rivavozeze::VarMap& given = f.engine->tasks.back()->given;
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given.begin()->first, 100u);
    f.engine->tasks.clear();
}

// The shard [100, 200): which regions become tasks, and where the previous
// region then stands. A run begun inside the shard is called there even
// past its end; one begun before it belongs to the shard before.
TEST(EngineRegions, TasksAtShardEdges) {
    struct Case {
        Locus prevStart, prevEnd;
        Interval region;
        bool taken;
        Locus nextStart, nextEnd;
    } cases[] = {
        {100, 100, {"chr1", 150, 180}, true, 150, 180},
        {100, 100, {"chr1", 50, 100}, false, 50, 100},   // ends at the shard start
        {100, 100, {"chr1", 90, 130}, false, 90, 130},   // begun in the shard before
        {90, 130, {"chr1", 130, 160}, false, 90, 160},   // ... and its next piece
        {150, 200, {"chr1", 200, 250}, true, 150, 250},  // continues a run begun here
        {100, 100, {"chr1", 200, 250}, false, 100, 100}, // starts at the shard end
        {150, 180, {"chr1", 200, 250}, false, 150, 180}, // not touching the run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.region.start) + "-" + std::to_string(c.region.end));
        testsupport::EngineFixture f("variant");
        f.engineContext.shard = Shard{"chr1", 100, 200, 0, 0, &f.interval};
        resetWalk(*f.engine);
        f.engine->prevRegionStart = c.prevStart;
        f.engine->prevRegionEnd = c.prevEnd;
        f.engine->createTask(c.region);
        EXPECT_EQ(f.engine->tasks.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(f.engine->prevRegionStart, c.nextStart);
        EXPECT_EQ(f.engine->prevRegionEnd, c.nextEnd);
        f.engine->tasks.clear();
    }
}

// With two pool threads a task's assembly is a pool job, unless
// assemble_qlen is 0: then it waits for region calling, on the walker.
TEST(EngineRegions, AssembleQlenZeroMakesNoJob) {
    for (const int32_t qlen : {-1, 0}) {
        SCOPED_TRACE(qlen);
        testsupport::EngineFixture f("variant");
        thread_coop pool;
        for (int i = 0; i < 2; ++i) pool.addThread([] {});
        f.engineContext.pool = &pool;
        resetWalk(*f.engine);
        f.engine->assembleQlen = qlen;
        f.engine->createTask(Interval{"chr1", 120, 180});
        ASSERT_EQ(f.engine->tasks.size(), 1u);
        Rivavozeze::AssemblyTask& task = *f.engine->tasks.front();
        ASSERT_EQ(task.job.valid(), qlen != 0);
        if (task.job.valid()) task.job.get();
        EXPECT_EQ(task.state, qlen != 0 ? Rivavozeze::AssemblyTask::kAssembled
                                        : Rivavozeze::AssemblyTask::kNew);
        f.engine->calcRegion(&task);
        EXPECT_EQ(task.state, Rivavozeze::AssemblyTask::kCalled);
        f.engine->tasks.clear();
        f.engineContext.pool = nullptr;
        pool.shutdown();
    }
}

}  // namespace
}  // namespace plx
