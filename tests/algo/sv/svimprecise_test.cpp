// The imprecise-call pieces of the SV detection run: breakpoint coverage
// files, the adjacent-pair rule of the scans, inversion end matching and the
// facing clip pairs of deletions and duplications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/bpcoverage.h"
#include "algo/sv/dupdel.h"
#include "algo/sv/inversion.h"
#include "algo/sv/synscan.h"
#include "svtestsupport.h"

namespace plx {
namespace {

using svtest::writeCoverage;

// What a candidate check writes into: an evidence text at path, the
// junctions, the realignment lists and the record count.
struct CandidateSink {
    CandidateSink(const std::string& path, std::vector<PMUGroup>& groups, PointMap& map,
                  std::vector<std::string> coveragePrefixes = {})
        : prefixes(std::move(coveragePrefixes)),
          state{&out,      &junctions, &groups,   &map,      &count, &caches, &prefixes,
                &lists[0], &lists[1],  &lists[2], &lists[3], 150,    1000000} {
        out.create(path);
    }
    CandidateSink(const CandidateSink&) = delete;
    CandidateSink& operator=(const CandidateSink&) = delete;

    SVText out;
    std::vector<ReportedJunction> junctions;
    std::vector<CoverageFileCache> caches;
    std::vector<std::string> prefixes;
    std::vector<SVRealignRecord> lists[4];
    uint32_t count = 0;
    CandidateState state;  // over the members above
};

class Imprecise : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/svimpreciseXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    PointMtStruct point(char side, uint32_t pos, const std::string& alt, const std::string& ref,
                        uint32_t support = 4, uint32_t mapq = 60) {
        PointMtStruct p;
        p.side = side;
        p.pos = pos;
        p.endPos = pos + 1;
        p.support = support;
        p.mapqSum = mapq * support;
        packPointBases(p, alt, ref, arena);
        return p;
    }

    std::string random(size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    }

    std::string dir;
    PackedSeqArena arena;
    std::mt19937 rng{164};
};

TEST_F(Imprecise, CoverageWindows) {
    const std::string normal = dir + "/n", tumor = dir + "/t";
    std::vector<uint32_t> counts(1000);
    for (size_t k = 0; k < counts.size(); ++k) counts[k] = uint32_t(k + 1);  // position p holds p
    writeCoverage(normal, "chr1", counts, 3);  // a partial entry is never a position
    writeCoverage(tumor, "chr1", std::vector<uint32_t>(1000, 30));
    std::vector<CoverageFileCache> caches;
    const std::vector<std::string> prefixes{normal, tumor};
    auto sum = [](uint32_t from, uint32_t to) { return float((from + to) * (to - from + 1) / 2); };
    const struct {
        uint32_t a, b;
        float mean;
    } cases[] = {
        {100, 200, sum(100, 199) / 100},  // byte offsets 396 to 795
        {200, 100, sum(100, 199) / 100},  // ends in either order
        {950, 1050, sum(950, 1000) / 100},
        {0, 50, sum(1, 49) / 50},
        {1001, 1100, 0},  // beyond the file: no read
        {300, 300, 0},
    };
    for (const auto& c : cases) {
        const std::vector<float> m = meanWindowCoverage(caches, prefixes, c.a, c.b, "chr1");
        ASSERT_EQ(m.size(), 2u);
        EXPECT_FLOAT_EQ(m[0], c.mean) << c.a << "-" << c.b;
    }
    EXPECT_FLOAT_EQ(coverageRatio(coverageAround(caches, prefixes, 500, "chr1")),
                    30.0f / (sum(450, 549) / 100));
    // No normal file: no ratio rather than an infinite one; no tumor file: 0.
    const std::vector<float> noNormal = coverageAround(caches, prefixes, 500, "chr2");
    EXPECT_EQ(noNormal, (std::vector<float>{0, 0}));
    EXPECT_EQ(coverageRatio(noNormal), -1.0f);
    writeCoverage(normal, "chr3", std::vector<uint32_t>(1000, 10));
    EXPECT_EQ(coverageRatio(coverageAround(caches, prefixes, 500, "chr3")), 0.0f);
    // Without prefixes nothing is read.
    std::vector<CoverageFileCache> none;
    EXPECT_TRUE(coverageAround(none, {}, 500, "chr1").empty());
    EXPECT_EQ(coverageRatio({}), -1.0f);
    // Contig names come from input headers: they must not leave the directory.
    for (const char* bad : {"../x", "..", "a/b"})
        EXPECT_THROW(meanWindowCoverage(caches, prefixes, 1, 10, bad), std::runtime_error) << bad;
}

TEST_F(Imprecise, AdjacentOppositePairs) {
    std::vector<PMUGroup> groups;
    const struct {
        uint32_t pos1, pos2;
        char side2;
        bool pair;
    } cases[] = {{100, 110, 'R', true}, {100, 111, 'R', false}, {110, 100, 'R', false},
                 {100, 105, 'L', false}};
    for (const auto& c : cases) {
        std::vector<PointMtStruct> points{point('L', c.pos1, "ACGT", "ACGT"),
                                          point(c.side2, c.pos2, "ACGT", "ACGT")};
        EXPECT_EQ(isAdjacentOppositePair(points, 0, groups), c.pair) << c.pos1 << " " << c.pos2;
        EXPECT_FALSE(isAdjacentOppositePair(points, 1, groups));
        points[1].alive = false;
        EXPECT_FALSE(isAdjacentOppositePair(points, 0, groups));
    }
}

TEST_F(Imprecise, SupportAndOverlapOffset) {
    PointMap map;
    map["chr1"] = {point('L', 10, "A", "C", 3), point('R', 20, "A", "C", 5),
                   point('L', 30, "A", "C", 7)};
    std::vector<PMUGroup> groups(1);
    groups[0].members = {{"chr1", 0}, {"chr1", 1}};
    map["chr1"][0].group = map["chr1"][1].group = 0;
    const std::vector<PointMtStruct>& p = map["chr1"];
    EXPECT_EQ(totalSupport(groups, map, {&p[0], &p[1], &p[2], nullptr}), 15u);
    EXPECT_EQ(totalSupport(groups, map, {&p[1]}), 8u);
    EXPECT_EQ(overlapOffset("ACGTACGT", "GTAC", 3), 1);
    EXPECT_EQ(overlapOffset("ACGTACGT", "TTTT", 3), -1);
    EXPECT_EQ(overlapOffset("ACGT", "A", 0), -1);
}

TEST_F(Imprecise, InversionGapBeyondLimit) {
    std::vector<PMUGroup> groups;
    PointMap map;
    std::vector<PointMtStruct>& points = map["chr1"];
    const std::string s = random(40);
    points = {point('L', 1000, s, s), point('R', 1012, s, s), point('L', 3000, s, s),
              point('R', 3003, s, s)};
    CandidateSink sink(dir + "/inv.txt", groups, map);
    EXPECT_FALSE(checkInversionPair(points, 0, 2, "chr1", "INV", sink.state, false, false, false, 10));
    EXPECT_TRUE(sink.junctions.empty());
    for (const PointMtStruct& q : points) EXPECT_TRUE(q.alive);
    sink.out.close();
}

// An inversion of B = chr1:2000-3000 in A B C. Reads through A|rc(B) give an
// R point at 2000 anchored on A and an L point at 2000 anchored on B's start
// (seen reversed); reads through rc(B)|C an R point at 3001 anchored on B's
// end and an L point at 3001 anchored on C. The ends are trusted unless both
// of their points have a mean MapQ below 5; an untrusted end sends the
// inversion to realignment, as a one-ended (IS) or two-ended (ID) record.
TEST_F(Imprecise, InversionEnds) {
    const std::string a = random(30), bStart = random(30), bEnd = random(30), c = random(30);
    const std::string prefix = dir + "/n", tumor = dir + "/t";
    writeCoverage(prefix, "chr1", std::vector<uint32_t>(4000, 10));
    std::vector<uint32_t> depth(4000, 20);
    std::fill(depth.begin(), depth.begin() + 2500, 5);  // tumor/normal 0.5 at 2000, 2 at 3001
    writeCoverage(tumor, "chr1", depth);
    const std::string first = a + bStart, second = bEnd + c;  // the two realigned sequences
    const struct {
        uint32_t mapq[4];  // L and R point of the first end, then of the second
        int list;          // -1: an INV line; else 0 IS, 1 ID
        int32_t realignEnd;
    } cases[] = {
        {{60, 60, 60, 60}, -1, 0},
        {{60, 2, 60, 60}, -1, 0},  // one point of an end below 5: still trusted
        {{60, 60, 2, 2}, 0, 1},
        {{0, 0, 60, 60}, 0, -1},
        {{0, 0, 0, 0}, 1, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.mapq[0]) + " " + std::to_string(k.mapq[1]) + " " +
                     std::to_string(k.mapq[2]) + " " + std::to_string(k.mapq[3]));
        PointMap map;
        map["chr1"] = {point('L', 2000, reverseComplementString(c), bStart, 4, k.mapq[0]),
                       point('R', 2000, reverseComplementString(bEnd), a, 4, k.mapq[1]),
                       point('L', 3001, reverseComplementString(bStart), c, 4, k.mapq[2]),
                       point('R', 3001, reverseComplementString(a), bEnd, 4, k.mapq[3])};
        std::vector<PointMtStruct>& points = map["chr1"];
        std::vector<PMUGroup> groups;
        CandidateSink sink(dir + "/inv" + std::to_string(k.mapq[0]) + std::to_string(k.mapq[1]) +
                               std::to_string(k.mapq[2]) + ".txt",
                           groups, map, {prefix, tumor});
        sink.out.normalColumn = false;
        SVText& out = sink.out;
        const auto& junctions = sink.junctions;
        const auto& lists = sink.lists;
        const uint32_t& count = sink.count;
        CandidateState& state = sink.state;
        ASSERT_TRUE(checkInversionPair(points, 0, 2, "chr1", "INV", state, false, false, false, 10));
        for (const PointMtStruct& p : points) EXPECT_FALSE(p.alive);
        ASSERT_EQ(junctions.size(), 2u);
        EXPECT_EQ(junctions[0].seq, a + reverseComplementString(bEnd));
        EXPECT_EQ(junctions[0].junction, 30);
        EXPECT_EQ(junctions[1].seq, reverseComplementString(bStart) + c);
        EXPECT_EQ(junctions[1].junction, 30);
        out.close();
        std::FILE* f = std::fopen(out.path.c_str(), "r");
        char line[512] = {};
        const bool wrote = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        EXPECT_EQ(count, k.list < 0 ? 1u : 0u);
        if (k.list < 0) {
            EXPECT_TRUE(wrote);
            EXPECT_EQ(std::string(line).find(std::string("chr1\t2000\t.\t") + bStart[0] + "\t<INV>\t"),
                      0u) << line;
            EXPECT_NE(std::string(line).find(";END=3002\t"), std::string::npos) << line;
            EXPECT_TRUE(lists[0].empty() && lists[1].empty());
            continue;
        }
        EXPECT_FALSE(wrote) << line;
        ASSERT_EQ(lists[k.list].size(), 1u);
        EXPECT_TRUE(lists[1 - k.list].empty());
        const SVRealignRecord& r = lists[k.list][0];
        EXPECT_EQ(r.contig, "chr1");
        EXPECT_EQ(r.support, 16);
        EXPECT_EQ(r.realignEnd, k.realignEnd);
        EXPECT_EQ(r.base, bStart[0]);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.mapq[i], double(k.mapq[i]));
        EXPECT_EQ(r.covA, (std::vector<float>{10, 5}));
        EXPECT_EQ(r.covB, (std::vector<float>{10, 20}));
        EXPECT_EQ(r.junction, 30);
        if (k.realignEnd == 1) {  // the second end goes: its sequence, from m
            EXPECT_EQ(r.seq, second);
            EXPECT_EQ(r.posA, 3001);
            EXPECT_EQ(r.posB, 2000);
            EXPECT_FLOAT_EQ(r.ratioA, 2.0f);
        } else {
            EXPECT_EQ(r.seq, first);
            EXPECT_EQ(r.posA, 2000);
            EXPECT_EQ(r.posB, 3001);
            EXPECT_FLOAT_EQ(r.ratioA, 0.5f);
        }
        if (k.list == 1) {
            EXPECT_EQ(r.seq2, second);
            EXPECT_EQ(r.junction2, 30);
            EXPECT_FLOAT_EQ(r.ratioB, 2.0f);
        } else {
            EXPECT_EQ(r.seq2, "");
        }
    }

    // One base of B's end differing between the two ends' points: no
    // inversion, nothing changed.
    PointMap map;
    std::string other = bEnd;
    other[10] = other[10] == 'A' ? 'C' : 'A';
    map["chr1"] = {point('L', 2000, reverseComplementString(c), bStart),
                   point('R', 2000, reverseComplementString(bEnd), a),
                   point('L', 3001, reverseComplementString(bStart), c),
                   point('R', 3001, reverseComplementString(a), other)};
    std::vector<PMUGroup> groups;
    CandidateSink sink(dir + "/mismatch.txt", groups, map);
    EXPECT_FALSE(
        checkInversionPair(map["chr1"], 0, 2, "chr1", "INV", sink.state, false, false, false, 10));
    EXPECT_TRUE(sink.junctions.empty());
    for (const PointMtStruct& p : map["chr1"]) EXPECT_TRUE(p.alive);
    sink.out.close();
}

// x clipped on its right at the deletion's start, y on its left at its end;
// y's sequence is moved by `shift` bases, which the check absorbs up to 10.
TEST_F(Imprecise, FacingClipPairs) {
    const std::string junction = random(200);
    const struct {
        int shift;
        uint32_t mapqX, mapqY;
        bool joined;
        int list;  // 0 line, 1 DS, 2 DD
    } cases[] = {
        {0, 60, 60, true, 0},  {10, 60, 60, true, 0}, {11, 60, 60, false, 0},
        {0, 40, 3, true, 1},   {0, 0, 0, true, 2},    {4, 2, 40, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        SCOPED_TRACE(c.mapqY);
        std::vector<PMUGroup> groups;
        PointMap map;
        std::vector<PointMtStruct>& points = map["chr1"];
        const int o = c.shift;
        points = {point('R', 1000, junction.substr(100, 30), junction.substr(60, 40), 4, c.mapqX),
                  point('L', 3000, junction.substr(size_t(80 - o), 20),
                        junction.substr(size_t(100 - o), 40), 4, c.mapqY)};
        CandidateSink sink(dir + "/dd" + std::to_string(o) + "_" + std::to_string(c.mapqX) + ".txt",
                           groups, map);
        sink.out.normalColumn = false;
        SVText& out = sink.out;
        const auto& junctions = sink.junctions;
        const auto& lists = sink.lists;
        const uint32_t& count = sink.count;
        CandidateState& state = sink.state;
        // An 'L' point first is refused at once.
        EXPECT_FALSE(checkFacingClipPair(points[1], points[0], "chr1", "=", state));
        EXPECT_EQ(checkFacingClipPair(points[0], points[1], "chr1", "=", state), c.joined);
        EXPECT_EQ(points[0].alive, !c.joined);
        EXPECT_EQ(points[1].alive, !c.joined);
        EXPECT_EQ(junctions.size(), c.joined ? 1u : 0u);
        EXPECT_EQ(count, c.joined && c.list == 0 ? 1u : 0u);
        if (!c.joined) continue;
        const std::string rX = junction.substr(60, 40), rY = junction.substr(size_t(100 - o), 40);
        EXPECT_EQ(junctions[0].seq, rX + rY);
        EXPECT_EQ(junctions[0].junction, 40);
        if (c.list == 1) {
            ASSERT_EQ(lists[2].size(), 1u);
            const SVRealignRecord& r = lists[2][0];
            const bool xTrusted = c.mapqX >= 5;
            EXPECT_EQ(r.seq, xTrusted ? rY : rX);
            EXPECT_EQ(r.posA, xTrusted ? 1000 : 3000);
            EXPECT_EQ(r.realignEnd, xTrusted ? 1 : -1);
            EXPECT_EQ(r.junction, -o);
        } else if (c.list == 2) {
            ASSERT_EQ(lists[3].size(), 1u);
            EXPECT_EQ(lists[3][0].seq, rX);
            EXPECT_EQ(lists[3][0].seq2, rY);
            EXPECT_EQ(lists[3][0].realignEnd, 1);
        }
        out.close();
        if (c.list == 0) {
            std::FILE* f = std::fopen(out.path.c_str(), "r");
            char line[512] = {};
            ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
            std::fclose(f);
            EXPECT_NE(std::string(line).find("\t<DEL>\t"), std::string::npos) << line;
            EXPECT_EQ(std::string(line).find("chr1\t1000\t"), 0u) << line;
        }
    }
}

}  // namespace
}  // namespace plx
