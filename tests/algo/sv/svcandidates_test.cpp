// The default-mode candidate scans: adjacent pairs, junction seeds, the
// second stage (with and without a pool), insertion pairing, and the
// breakend and insertion calls or read-pair intervals made of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "algo/sv/clusterpairs.h"
#include "algo/sv/intervals.h"
#include "algo/sv/qualscore.h"
#include "algo/sv/resolve.h"
#include "algo/sv/svlines.h"
#include "base/coop.h"

namespace plx {
namespace {

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bases with every
// library; a distribution object would not promise that. Tests use different seeds where they need
// unrelated sequences.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// The derived fields keep the numbers easy to follow: the mean mapping quality is 60, and depth
// minus support equals support, which is why the calls below show AD 6,6 for the default support
// of 6. That default lies above the minimum of 3 which the scans are given. The bases are not set
// here; tests that compare sequences call packPointBases afterwards.
PointMtStruct point(char side, uint32_t pos, uint32_t support = 6) {
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.support = support;
    p.mapqSum = 60 * support;
    p.depth = 2 * support;
    return p;
}

// Covers the limits of the pair test: an 'R' point 10 bases after the 'L' point still pairs, 11 is
// too far, an 'R' point before it does not count, and two 'L' points never pair.
TEST(CandidateScans, AdjacentOppositePairs) {
    std::vector<PMUGroup> groups;
    struct Row {
        uint32_t posA, posB;
        char sideB;
        bool pair;
    } rows[] = {{100, 110, 'R', true}, {100, 111, 'R', false}, {110, 100, 'R', false},
                {100, 105, 'L', false}};
    for (const Row& r : rows) {
        std::vector<PointMtStruct> v{point('L', r.posA), point(r.sideB, r.posB)};
        EXPECT_EQ(isAdjacentOppositePair(v, 0, groups), r.pair) << r.posA << " " << r.posB;
        // Index 1 is the last point and has no successor, so the answer must be false.
        EXPECT_FALSE(isAdjacentOppositePair(v, 1, groups));
    }
    // A dead group member breaks the pair.
    groups.push_back(PMUGroup{false, {}});
    // The distance of 5 and the sides would pass, so only the group entry marked false can make
    // the result false. The first point keeps its default group, meaning none.
    std::vector<PointMtStruct> v{point('L', 100), point('R', 105)};
    v[1].group = 0;
    EXPECT_FALSE(isAdjacentOppositePair(v, 0, groups));
}

// A junction seed is a window of packed bases laid across the border between the left and right
// parts, so equal seeds hint at the same junction.
TEST(CandidateScans, JunctionSeeds) {
    PackedSeqArena arena;
    PointMap points;
    auto& v = points["chr1"];
    const std::string s = randomBases(40, 1);
    v.push_back(point('L', 100));
    packPointBases(v.back(), s.substr(0, 9), s.substr(9, 30), arena);  // leftLen 9
    v.push_back(point('L', 200));
    packPointBases(v.back(), s.substr(0, 10), s.substr(10, 10), arena);
    v.push_back(point('L', 300, 3));  // support not above 3: start set, not seeded
    packPointBases(v.back(), s.substr(0, 10), s.substr(10, 10), arena);
    EXPECT_EQ(junctionSeedLength(8), 8u);
    // A length of 40 is halved to 20, while 8 above stays 8.
    EXPECT_EQ(junctionSeedLength(40), 20u);
    const JunctionSeeds seeds = setJunctionSeeds(points, 8, 8, 3);
    EXPECT_EQ(v[0].junctionSeedStart, -1);
    // With 10 left bases and a seed of 8, the start is 10 - 8 / 2 = 6: the window covers offsets 6
    // to 13, four bases on each side of the border.
    EXPECT_EQ(v[1].junctionSeedStart, 6);
    EXPECT_EQ(v[2].junctionSeedStart, 6);
    ASSERT_EQ(seeds.seeded.at("chr1").size(), 1u);
    // The seeded lists hold pointers into the point vectors, so a vector must not grow once its
    // points have been seeded.
    EXPECT_EQ(seeds.seeded.at("chr1")[0], &v[1]);
    // Eight bases of two bits each fill 16 bits, hence the mask 0xFFFF.
    const uint64_t want = extractPackedKmer(v[1].bases, 6, 8, 0xFFFF);
    EXPECT_EQ(v[1].junctionSeed, want);
    EXPECT_EQ(v[2].junctionSeed, 0u);
}

// chr1 holds A, an L point anchored at the start of x with y's end clipped;
// chr2 an unrelated point, then B, an R point anchored at y's end with x's
// start clipped, and a second copy of B: reads through y|x show both.
struct TwoContigs {
    // The points' packed bases are taken from this arena; declared first, it is destroyed after
    // the points.
    PackedSeqArena arena;
    PointMap points;
    std::map<std::string, int32_t> ids{{"chr1", 0}, {"chr2", 1}};
    std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 100000}};
    std::vector<PMUGroup> groups;
    // Each point has 40 bases on both sides of its junction. An 'R' point is packed as the reverse
    // complement of its anchor followed by its clip, so A and both copies of B describe the one
    // sequence y|x from opposite strands, while the point made of z matches nothing.
    TwoContigs() {
        const std::string x = randomBases(80, 2), y = randomBases(80, 3), z = randomBases(80, 4);
        auto& c1 = points["chr1"];
        c1.push_back(point('L', 5000));
        packPointBases(c1.back(), y.substr(40), x.substr(0, 40), arena);
        auto& c2 = points["chr2"];
        c2.push_back(point('R', 3000));
        packPointBases(c2.back(), z.substr(0, 40), z.substr(40), arena);
        for (uint32_t pos : {7001u, 9001u}) {
            c2.push_back(point('R', pos));
            packPointBases(c2.back(), x.substr(0, 40), y.substr(40), arena);
        }
    }
};

// Writes one line per candidate, so that the results of two runs can be compared as plain strings,
// the order within each list included.
std::string candidates(const BreakendCandidateMap& m) {
    std::string out;
    for (const auto& [contig, byIndex] : m)
        for (const auto& [i, list] : byIndex)
            for (const auto& c : list)
                out += contig + ":" + std::to_string(i) + " " + std::to_string(c->posA) + "-" +
                       std::to_string(c->posB) + " shift " + std::to_string(c->shift) + "\n";
    return out;
}

// Seeds are computed anew on each call, so one fixture can be run several times. They are always
// set with a minimum support of 3; minSupport limits only the second stage. The stage keeps
// pointers to the local seeds and output, which therefore have to live until runSecondStage
// returns.
std::string runStage(TwoContigs& t, thread_coop* pool, int32_t minSupport, uint64_t* pairs = nullptr) {
    JunctionSeeds seeds = setJunctionSeeds(t.points, 40, 20, 3);
    BreakendCandidateMap out;
    SecondStage stage;
    stage.seeded = &seeds.seeded;
    stage.groups = &t.groups;
    stage.contigIds = &t.ids;
    stage.minSupport = minSupport;
    stage.totalPairs = seeds.totalPairs;
    stage.out = &out;
    runSecondStage(stage, pool);
    if (pairs) *pairs = stage.donePairs;
    return candidates(out);
}

TEST(CandidateScans, SecondStage) {
    TwoContigs t;
    uint64_t pairs = 0;
    // A matches the first copy of B: the walk stops there, and the rest of
    // chr2 is counted; B's copies are 2000 apart and match each other's
    // reverse complement only as R with R: no candidate among them.
    const std::string once = runStage(t, nullptr, 3, &pairs);
    // B is an 'R' point at 7001 and its candidate position is one less, 7000; the 'L' point A
    // keeps 5000.
    EXPECT_EQ(once, "chr1:0 5000-7000 shift 0\n");
    // Four points in scan order: the first faces three others, the second two and the third one,
    // six pairs in all. Stopping early at a match must not lower this count.
    EXPECT_EQ(pairs, 3u + 2 + 1);
    thread_coop pool;
    pool.addThread([] {});
    pool.addThread([] {});
    // Work shared among threads has to give the same text as the run in place.
    EXPECT_EQ(runStage(t, &pool, 3), once);
    pool.shutdown();
    // Support equal to the minimum: no search.
    EXPECT_EQ(runStage(t, nullptr, 6, &pairs), "");
    EXPECT_EQ(pairs, 0u);
    // Too close on one contig.
    TwoContigs near;
    // Giving both names the number 0 puts all points on one contig, so the distance now matters:
    // the copies of B lie just 100 and 120 bases from A at 5000, and the matching bases no longer
    // suffice.
    near.ids["chr2"] = 0;
    near.points["chr2"][1].pos = 5100;
    near.points["chr2"][2].pos = 5120;
    EXPECT_EQ(runStage(near, nullptr, 3), "");
}

// All four points get the same bases, so position, side and support alone decide what pairs. The
// first two points form a candidate; the pair at 2000 fails because its 'L' point has support 3.
TEST(CandidateScans, InsertionPairing) {
    PackedSeqArena arena;
    PointMap points;
    const std::string s = randomBases(60, 5);
    auto& v = points["chr1"];
    v.push_back(point('R', 1000));
    v.push_back(point('L', 1005));
    v.push_back(point('R', 2000));
    v.push_back(point('L', 2004, 3));  // support not above 3
    for (PointMtStruct& p : v) packPointBases(p, s.substr(0, 25), s.substr(25), arena);
    std::vector<PMUGroup> groups;
    InsertionCandidateMap out;
    pairInsertions(points, groups, {{"chr1", 0}}, 3, out);
    ASSERT_EQ(out["chr1"].size(), 1u);
    // The candidate is filed under index 0, that of the earlier point of the pair.
    const BNDIndex& c = out["chr1"][0][0];
    EXPECT_EQ(c.pointA, &v[1]);  // the 'L' point, though second
    EXPECT_EQ(c.pointB, &v[0]);
    EXPECT_EQ(c.posA, 1000u);    // min(L pos - 1, R pos)
}

// Bundles the two-contig points with everything the interval step needs. The settings point at
// members of the same object, so it must not be copied or moved.
struct Calls {
    TwoContigs t;
    QualScore score = QualScore::standard();
    CallPositionMaps callMaps;
    SVText text;
    std::string path;
    IntervalSettings s;
    explicit Calls(int pairendMode) {
        char tmpl[] = "/tmp/svcallsXXXXXX";
        close(mkstemp(tmpl));
        // mkstemp is used just to get an unused name. The file has to go again because
        // SVText::create throws when the path already exists.
        std::remove(tmpl);
        path = tmpl;
        text.create(path);
        text.writeHeader(false, "T", "N");
        // Mode 0 makes the interval step write calls at once; mode 1 makes it return intervals for
        // a later read pass and write nothing.
        s.pairendMode = pairendMode;
        s.score = &score;
        s.callMaps = &callMaps;
        s.out = &text;
        s.groups = &t.groups;
        s.contigs = &t.contigs;
    }
    ~Calls() { std::remove(path.c_str()); }
    // Closing comes first so that buffered text reaches the file before it is read back. Call this
    // when all writing is done.
    std::string lines() {
        text.close();
        std::string out;
        std::FILE* f = std::fopen(path.c_str(), "r");
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f))
            if (buf[0] != '#') out += buf;
        std::fclose(f);
        return out;
    }
};

TEST(CandidateIntervals, BreakendCallsWithoutReadPairs) {
    Calls calls(0);
    BreakendCandidateMap m;
    auto& c1 = calls.t.points["chr1"];
    auto& c2 = calls.t.points["chr2"];
    // Expects an 'L' point a and an 'R' point b, as only b's position is reduced by one. The map
    // key is the number of entries so far, so candidates are handled in the order they are added,
    // and that decides which of two sharing a point is written.
    auto add = [&](PointMtStruct& a, PointMtStruct& b, uint32_t contigB) {
        auto c = std::make_unique<BNDIndex>();
        c->pointA = &a, c->pointB = &b;
        c->contigA = 0, c->contigB = contigB;
        c->posA = a.pos, c->posB = b.pos - 1;
        c->matchFwd = c->matchBwd = 20;
        m["chr1"][uint32_t(m["chr1"].size())].push_back(std::move(c));
    };
    add(c1[0], c2[1], 1);
    add(c1[0], c2[2], 1);  // shares A: skipped
    Locus span = 0;
    generateBreakendIntervals(m, calls.s, span);
    // 32 + mapq 60 (11) + rightLen 40 (2) + match 20 (14) + support 6 (0.2).
    EXPECT_EQ(calls.lines(),
              "chr1\t5000\t.\tA\t]chr2:7000]" + std::string(1, pointOwnBase(c1[0], 40)) + "\t59\tPASS\t"
              "SVTYPE=BND;SOMATIC\tGT:AD\t./.:6,6\t./.:.,.\n"
              "chr2\t7000\t.\t" + std::string(1, pointOwnBase(c2[1], 40)) + "\t" +
              std::string(1, pointOwnBase(c2[1], 40)) + "[chr1:5000[\t59\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:6,6\t./.:.,.\n");
    // Writing a call marks both of its points dead, which is what makes the second candidate,
    // sharing A, drop out. Its other point was never used and stays alive.
    EXPECT_FALSE(c1[0].alive);
    EXPECT_FALSE(c2[1].alive);
    EXPECT_TRUE(c2[2].alive);
    // Map 0 records written 'L' positions and map 1 'R' positions, by contig.
    EXPECT_EQ(calls.callMaps[0]["chr1"][5000], 1u);
    EXPECT_EQ(calls.callMaps[1]["chr2"][7000], 1u);
}

TEST(CandidateIntervals, ReadPairIntervals) {
    Calls calls(1);
    auto& c1 = calls.t.points["chr1"];
    auto& c2 = calls.t.points["chr2"];
    c1[0].pos = 15;                      // L at 15: [0, 514]
    c2[1].pos = 451;                     // R at 450: [0, 469]
    BreakendCandidateMap m;
    auto c = std::make_unique<BNDIndex>();
    c->pointA = &c1[0], c->pointB = &c2[1], c->contigA = 0, c->contigB = 1;
    // Ownership moves into the map on the next line; the raw pointer stays valid while the map
    // holds the candidate, and the filed interval refers to it.
    BNDIndex* raw = c.get();
    m["chr1"][0].push_back(std::move(c));
    Locus span = 0;
    IntervalGroups g = generateBreakendIntervals(m, calls.s, span);
    ASSERT_EQ(g.size(), 3u);
    // The keys are kind of candidate, direction, contig number and lower bound. Here the lower
    // bound would fall below zero and is held at 0.
    const auto& filed = g[0][0].at(0).at(0);
    ASSERT_EQ(filed.size(), 1u);
    // The candidate's posA and posB were left unset, so the bounds come from the points: 15 + 499
    // = 514.
    EXPECT_EQ(filed[0].upBound, 514u);
    EXPECT_EQ(filed[0].mateLoBound, 0u);
    EXPECT_EQ(filed[0].mateUpBound, 470u);  // R point's breakpoint 450 + 20
    EXPECT_EQ(filed[0].candidate, raw);
    // The span ends as the length of the wider interval, 514 against 470 for the mate.
    EXPECT_EQ(span, 514u);
    // Insertions: each candidate filed once per side, nothing written.
    InsertionCandidateMap ins;
    BNDIndex r;
    r.pointA = &c2[1], r.pointB = &c2[2], r.contigA = 1, r.posA = 2000;
    ins["chr2"][1].push_back(r);
    generateInsertionIntervals(ins, calls.s, g, span);
    // The key is 1400, from the candidate's posA of 2000; the points themselves lie at 451 and
    // 9001. As both are 'R' points, both sides land in direction 1 instead of one in each.
    EXPECT_EQ(g[2][1].at(1).at(2000 - 600).size(), 2u);  // both R points
    EXPECT_EQ(calls.lines(), "");
    EXPECT_TRUE(c1[0].alive);
}


// Points on one contig and the resolution phases that need no read pass.
struct Resolution {
    PackedSeqArena arena;
    std::vector<PointMtStruct> points;
    std::vector<PMUGroup> groups;
    std::vector<Contig> contigs{{"chr1", 0, 1000000}};
    QualScore score = QualScore::standard();
    CallPositionMaps callMaps;
    BreakendCandidateMap breakends;
    InsertionCandidateMap insertions;
    SVText text;
    std::string path;
    ClusterPairsInputs in;

    Resolution() {
        // add hands out pointers into this vector and the candidates keep them, so it must never
        // reallocate. A test with more than 64 points needs a larger reserve.
        points.reserve(64);
        char tmpl[] = "/tmp/svresolveXXXXXX";
        close(mkstemp(tmpl));
        std::remove(tmpl);
        path = tmpl;
        text.create(path);
        text.writeHeader(false, "T", "");
        // The inputs point at this object's own members, so it must stay where it was built.
        in.contigs = &contigs;
        in.groups = &groups;
        in.score = &score;
        in.callMaps = &callMaps;
        in.out = &text;
        in.breakends = &breakends;
        in.insertions = &insertions;
    }
    ~Resolution() { std::remove(path.c_str()); }
    // The position also seeds the bases, so points at different places carry unrelated sequences
    // of 30 clipped and 40 anchored bases.
    PointMtStruct* add(char side, uint32_t pos) {
        points.push_back(point(side, pos));
        const std::string s = randomBases(70, pos);
        packPointBases(points.back(), s.substr(0, 30), s.substr(30), arena);
        return &points.back();
    }
    // Passing a reuses an existing point, so that two candidates can compete for it; sideA and
    // posA then set nothing but the candidate's own position. An 'R' position is stored one lower,
    // as the scans do.
    BNDIndex* breakend(char sideA, uint32_t posA, char sideB, uint32_t posB, uint32_t tumorPairs,
                       uint32_t match = 20, PointMtStruct* a = nullptr) {
        auto c = std::make_unique<BNDIndex>();
        c->pointA = a ? a : add(sideA, posA);
        c->pointB = add(sideB, posB);
        c->posA = sideA == 'R' ? posA - 1 : posA;
        c->posB = sideB == 'R' ? posB - 1 : posB;
        c->tumorPairs = tumorPairs;
        c->matchFwd = c->matchBwd = match;
        BNDIndex* raw = c.get();
        breakends["chr1"][uint32_t(breakends["chr1"].size())].push_back(std::move(c));
        return raw;
    }
    // Insertion candidates use the shared fields differently: matchFwd and matchBwd hold the tumor
    // read counts of the two sides and tumorPairs the normal count. The points at pos + 1 and pos
    // + 5 agree with the pairing rule, min(L - 1, R) = pos.
    void insertion(uint32_t pos, uint32_t tumorFwd, uint32_t tumorRev, uint32_t normal = 0) {
        BNDIndex c;
        c.pointA = add('L', pos + 1);
        c.pointB = add('R', pos + 5);
        c.posA = pos;
        c.matchFwd = tumorFwd, c.matchBwd = tumorRev, c.tumorPairs = normal;
        insertions["chr1"][uint32_t(insertions["chr1"].size())].push_back(c);
    }
    // POS and FILTER of each line, in writing order.
    std::vector<std::string> lines() {
        text.close();
        std::vector<std::string> out;
        std::FILE* f = std::fopen(path.c_str(), "r");
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f)) {
            if (buf[0] == '#') continue;
            std::vector<std::string> cols;
            // strtok merges adjacent tabs, so the column numbers used below hold only while no
            // column is empty.
            for (char* t = std::strtok(buf, "\t\n"); t; t = std::strtok(nullptr, "\t\n")) cols.push_back(t);
            out.push_back(cols[1] + " " + cols[6] + (cols[7].find("INS") != std::string::npos ? " INS" : ""));
        }
        std::fclose(f);
        return out;
    }
};

TEST(Resolution, Phases) {
    Resolution r;
    // This minimum shows in the insertions, whose sides of 12 reach it and of 3 do not. The
    // breakend at 100000 is written with a single tumor pair.
    r.in.minReadPairSupport = 10;
    // Facing points 200 apart: a normal insert, written without support and
    // not counted.
    BNDIndex* normalInsert = r.breakend('L', 5000, 'R', 4800, 0);
    r.breakend('L', 20000, 'R', 60000, 3);                      // supported, QUAL 37, counted
    r.breakend('L', 0, 'R', 7000, 5, 20, normalInsert->pointA);  // shares a written point
    r.breakend('L', 80000, 'R', 90000, 0);                      // no support, no call near
    r.breakend('L', 59800, 'R', 70000, 0);                      // an 'R' call 199 ahead
    r.breakend('L', 100000, 'R', 150000, 1, 19);                // QUAL 29: q30, not counted
    r.insertion(30000, 12, 12);  // supported both ways
    r.insertion(20100, 3, 12);   // one side short, an 'L' call 100 back
    r.insertion(40000, 3, 12);   // one side short, no call near
    r.insertion(50000, 12, 12, 2);  // normal reads: not resolved, but rescued (no normal test there)
    // The order matters: rescue looks for calls recorded by resolveBreakends, so both resolving
    // phases run before it. The expected lines follow the phases: three breakend pairs, the
    // insertion at 30000, then the rescued breakend and the rescued insertions.
    resolveBreakends(r.in);
    resolveInsertions(r.in);
    rescueBreakends(r.in);
    rescueInsertions(r.in);
    const std::vector<std::string> want = {
        "5000 PASS", "4799 PASS", "20000 PASS", "59999 PASS", "100000 q30", "149999 q30",
        "30000 q30 INS", "59800 PASS", "69999 PASS", "20100 q30 INS", "50000 q30 INS"};
    EXPECT_EQ(r.lines(), want);
    // Only the call from 20000 to 59999 is recorded. The rescued breakend at 59800 is missing from
    // the maps, so it cannot serve as a neighbour that rescues others.
    EXPECT_EQ(r.callMaps[0]["chr1"], (std::map<uint32_t, uint32_t>{{20000, 1}}));
    EXPECT_EQ(r.callMaps[1]["chr1"], (std::map<uint32_t, uint32_t>{{59999, 1}}));
    // Without any recorded calls the distance is the largest 32-bit signed value, which no
    // nearness limit reaches.
    EXPECT_EQ(callDistance(nullptr, 5, true), 2147483647u);
}

TEST(Resolution, SeedIndexOfUnsortedPoints) {
    PackedSeqArena arena;
    PointMap points;
    auto& v = points["chr1"];
    // Loaded out of order: seeding takes them by position.
    for (uint32_t pos : {3000u, 1000u, 1000u, 2000u}) {
        v.push_back(point(pos == 2000 ? 'R' : 'L', pos));
        packPointBases(v.back(), randomBases(30, pos), randomBases(30, pos + 1), arena);
    }
    auto& other = points["chrX"];  // no contig number: not seeded
    other.push_back(point('L', 10));
    packPointBases(other.back(), randomBases(30, 9), randomBases(30, 8), arena);
    std::vector<PointMtStruct*> seeded;
    SeedIndex index;
    // The return value is the seed length in use: 40 is halved to 20, while 16 in the last check
    // stays 16.
    EXPECT_EQ(seedPoints(points, {{"chr1", 0}}, 10, 40, 2, seeded, index), 20u);
    ASSERT_EQ(seeded.size(), 4u);
    EXPECT_EQ(seeded[0]->pos, 1000u);
    EXPECT_EQ(seeded[3]->pos, 3000u);
    // For 'L' points the key is the upper bound of the read interval, position + 499. Each entry
    // gives the first index in the seeded list and a count, so the two points at 1000 share key
    // 1499 as indices 0 and 1. This works only because sorting makes equal positions adjacent.
    const SeedIndexMap& l = index.byDir[0][0];
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l.at(1499).first, 0u);
    EXPECT_EQ(l.at(1499).count, 2u);
    EXPECT_EQ(l.at(3499).first, 3u);
    // An 'R' point counts from one base lower and reaches 20 further: 2000 - 1 + 20 = 2019. It
    // follows the two points at 1000, hence index 2.
    EXPECT_EQ(index.byDir[1][0].at(2019).first, 2u);
    EXPECT_EQ(other[0].headSeed, 0u);
    std::vector<PointMtStruct*> again;
    SeedIndex index16;
    EXPECT_EQ(seedPoints(points, {{"chr1", 0}}, 10, 16, 2, again, index16), 16u);
}

}  // namespace
}  // namespace plx
