// The second stage on the pool: many points, each task matching against the
// later ones, give the candidates of the run in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "algo/sv/breakendscan.h"
#include "base/coop.h"

namespace plx {
namespace {

// Draws advance the caller's generator, so the order of calls decides the bases. The standard
// fixes the output of std::mt19937 for a seed, which makes the strings the same on each run.
std::string randomBases(size_t n, std::mt19937& rng) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Runs the stage in place when pool is null, else on the pool, and writes one text line per
// candidate in the order the stage left them. A plain string comparison then also catches a
// changed order within a list.
std::string run(PointMap& points, const std::map<std::string, int32_t>& ids, thread_coop* pool) {
    // Both runs share the points, so the flag is set again to give each the same start, whatever
    // the run before left in it.
    for (auto& [name, list] : points)
        for (PointMtStruct& p : list) p.alive = true;
    JunctionSeeds seeds = setJunctionSeeds(points, 40, 20, 3);
    std::vector<PMUGroup> groups;
    BreakendCandidateMap out;
    SecondStage stage;
    // The stage holds bare pointers to locals of this function; seeds, groups and out must all
    // outlive the runSecondStage call.
    stage.seeded = &seeds.seeded;
    stage.groups = &groups;
    stage.contigIds = &ids;
    stage.minSupport = 3;
    stage.totalPairs = seeds.totalPairs;
    stage.out = &out;
    runSecondStage(stage, pool);
    std::string text;
    for (const auto& [contig, byIndex] : out)
        for (const auto& [i, list] : byIndex)
            for (const auto& c : list)
                text += contig + ":" + std::to_string(i) + " " + std::to_string(c->posA) + "-" +
                        std::to_string(c->posB) + "\n";
    EXPECT_EQ(stage.donePairs, seeds.totalPairs);
    return text;
}

TEST(SecondStage, PoolGivesTheCandidatesInPlace) {
    // 150 junctions y|x: an 'L' point on chr1 and an 'R' point on chr2 each.
    std::mt19937 rng(11);
    PackedSeqArena arena;
    PointMap points;
    auto& c1 = points["chr1"];
    auto& c2 = points["chr2"];
    for (uint32_t i = 0; i < 150; ++i) {
        const std::string x = randomBases(80, rng), y = randomBases(80, rng);
        PointMtStruct a, b;
        a.side = 'L', b.side = 'R';
        a.pos = 1000 + 500 * i, b.pos = 2000 + 500 * i;
        // Six supports stay above the minSupport of 3, and 360 is 6 x 60.
        a.support = b.support = 6;
        a.mapqSum = b.mapqSum = 360;
        // The chr1 point packs y before x and the chr2 point the same two halves swapped, so the
        // points of one i share their 40-base pieces while other junctions have random ones.
        packPointBases(a, y.substr(40), x.substr(0, 40), arena);
        packPointBases(b, x.substr(0, 40), y.substr(40), arena);
        c1.push_back(a);
        c2.push_back(b);
    }
    const std::map<std::string, int32_t> ids{{"chr1", 0}, {"chr2", 1}};
    testing::internal::CaptureStderr();
    const std::string inPlace = run(points, ids, nullptr);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.addThread([] {});
    const std::string pooled = run(points, ids, &pool);
    pool.shutdown();
    testing::internal::GetCapturedStderr();
    // Equality alone would also hold for two empty results; the count shows that each junction
    // gave a candidate.
    EXPECT_EQ(std::count(inPlace.begin(), inPlace.end(), '\n'), 150);
    EXPECT_EQ(pooled, inPlace);
}

}  // namespace
}  // namespace plx
