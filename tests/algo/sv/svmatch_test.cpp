// Tables of the SV candidate matcher and scores: the word comparators, the
// partial match around an anchor, the k-mer prefilter, the point-pair test
// and the breakend and insertion scores.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/sv/packedseq.h"
#include "algo/sv/partialmatch.h"
#include "algo/sv/qualscore.h"
#include "algo/sv/svdetect.h"

namespace plx {
namespace {

std::vector<BASE_BIN_TYPE> pack(const std::string& s, size_t offset = 0) {
    std::vector<BASE_BIN_TYPE> w((s.size() + offset + 31) / 32 + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) {
        const uint64_t code = std::string("ACGT").find(s[i]);
        w[(i + offset) / 32] |= code << (2 * ((i + offset) % 32));
    }
    return w;
}

std::string svmatchRandomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }

TEST(PartialMatch, WordComparators) {
    const std::string a = svmatchRandomBases(100, 1);
    for (size_t offset : {0u, 5u, 31u}) {
        const auto w1 = pack(a, offset);
        for (int mismatch : {0, 1, 31, 32, 33, 70, -1}) {
            std::string b = a;
            if (mismatch >= 0) b[size_t(mismatch)] = other(b[size_t(mismatch)]);
            const auto w2 = pack(b);
            for (int from : {0, 3, 30}) {
                const int64_t count = 90 - from;
                const int want = mismatch < from ? int(count) : std::min<int>(mismatch - from, int(count));
                EXPECT_EQ(matchLengthForward(w1.data(), uint32_t(offset), from, w2.data(), from, count), want)
                    << offset << " " << mismatch << " " << from;
                // Backward from base 90 - 1 - from down.
                const int top = 89 - from;
                const int wantBack = mismatch < 0 || mismatch > top ? top + 1 : top - mismatch;
                EXPECT_EQ(matchLengthBackward(w1.data(), uint32_t(offset), top, w2.data(), top, top + 1),
                          wantBack)
                    << offset << " " << mismatch << " " << from;
            }
        }
    }
    EXPECT_EQ(matchLengthForward(nullptr, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(matchLengthBackward(nullptr, 0, 0, nullptr, 0, -3), 0);
}

TEST(PartialMatch, CheckAroundAnchor) {
    const std::string s = svmatchRandomBases(40, 2);
    struct Case {
        const char* what;
        std::vector<int> mismatches;  // in seq2
        int32_t shift;
        uint32_t minTotal;
        bool rejected;
    } cases[] = {
        {"identical", {}, 0, 40, false},
        {"mismatch 5 after the anchor", {25}, 0, 20, true},
        {"mismatch 12 after and 12 before", {32, 8}, 0, 40, true},
        {"same with a small minimum", {32, 8}, 0, 24, false},
        {"start1 beyond len1", {}, 45, 0, true},
        {"overlap below minTotal", {}, 5, 40, true},
    };
    const auto w1 = pack(s);
    for (const Case& c : cases) {
        std::string b = s;
        for (int m : c.mismatches) b[size_t(m)] = other(b[size_t(m)]);
        const auto w2 = pack(b);
        uint32_t start1 = 0, start2 = 0, fwd = 0, bwd = 0;
        int32_t overlap = 0;
        const bool rejected = checkPartialMatch2(w1.data(), 40, 0, w2.data(), 40, c.shift, start1,
                                                 start2, overlap, c.minTotal, 15, 20, 10, fwd, bwd);
        EXPECT_EQ(rejected, c.rejected) << c.what;
        if (std::string(c.what) == "identical") {
            // Recomputed around anchor1 (15) for a whole-overlap match.
            EXPECT_EQ(fwd, 25u);
            EXPECT_EQ(bwd, 15u);
        }
        if (std::string(c.what) == "same with a small minimum") {
            EXPECT_EQ(fwd, 12u);
            EXPECT_EQ(bwd, 12u);  // 11 equal bases back, plus one
        }
    }
}

TEST(PartialMatch, KmerStraddlingAWordIsFound) {
    const std::string s = svmatchRandomBases(64, 3);
    const auto w = pack(s);
    const auto k20 = pack(s.substr(25, 20));
    const uint64_t mask = (uint64_t(1) << 40) - 1;
    EXPECT_EQ(extractPackedKmer(w.data(), 25, 20, mask), k20[0]);
    // A point whose reverse complement holds the k-mer.
    PackedSeqArena arena;
    PointMtStruct a;
    a.side = 'L';
    packPointBases(a, reverseComplementString(s.substr(30)), reverseComplementString(s.substr(0, 30)), arena);
    PointRC rc;
    buildPointRC(a, 20, rc);
    EXPECT_EQ(rc.kmers.size(), 45u);
    EXPECT_TRUE(rc.kmers.count(k20[0]));
}

// Reads through the junction y|x: A is an L point anchored at the start of
// x with y's end clipped, B an R point anchored at the end of y with x's
// start clipped.
struct Junction {
    PackedSeqArena arena;
    PointMtStruct a, b;
    Junction(const std::string& x, const std::string& y, int32_t aPos, int32_t bPos) {
        a.side = 'L';
        a.pos = uint32_t(aPos);
        b.side = 'R';
        b.pos = uint32_t(bPos);
        a.support = b.support = 6;
        a.mapqSum = b.mapqSum = 360;
        packPointBases(a, y.substr(y.size() - 30), x.substr(0, 40), arena);
        packPointBases(b, x.substr(0, 30), y.substr(y.size() - 40), arena);
    }
};

TEST(PartialMatch, PointPair) {
    const std::string x = svmatchRandomBases(60, 4), y = svmatchRandomBases(60, 5);
    std::vector<PMUGroup> groups;
    const PointMatchParams params{150, 2147483647, 40, 10, 60, 20};
    {
        Junction j(x, y, 5000, 9000);
        PointRC rc;
        buildPointRC(j.a, 20, rc);
        for (PointMtStruct* p : {&j.a, &j.b}) {
            p->headSeed = extractPackedKmer(p->bases, 0, 20, (uint64_t(1) << 40) - 1);
        }
        auto c = matchPointPair(j.a, j.b, rc, 0, 0, groups, params);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->shift, 0);
        EXPECT_EQ(c->posA, 5000u);
        EXPECT_EQ(c->posB, 8999u);
        EXPECT_TRUE(c->insertedSeqA.empty());
        // Too close on one contig; fine on two.
        j.b.pos = 5100;
        EXPECT_FALSE(matchPointPair(j.a, j.b, rc, 0, 0, groups, params));
        EXPECT_TRUE(matchPointPair(j.a, j.b, rc, 0, 1, groups, params));
        j.b.alive = false;
        EXPECT_FALSE(matchPointPair(j.a, j.b, rc, 0, 1, groups, params));
    }
    {
        // Unrelated sequences share no k-mer.
        Junction j(x, y, 5000, 9000);
        Junction k(svmatchRandomBases(60, 6), svmatchRandomBases(60, 7), 1, 9000);
        PointRC rc;
        buildPointRC(j.a, 20, rc);
        EXPECT_FALSE(matchPointPair(j.a, k.b, rc, 0, 1, groups, params));
    }
}

TEST(PartialMatch, NegativeShiftMovesAnRPoint) {
    // B's bases equal A's reverse complement with B's breakpoint one base
    // early: the match is at shift -1, moving A's position back by one;
    // at position 1 that leaves no candidate.
    const std::string alt = svmatchRandomBases(30, 8), ref = svmatchRandomBases(40, 9);
    const std::string rcA = ref + alt;  // A is an R point: stored rc(alt) + rc(ref)
    std::vector<PMUGroup> groups;
    const PointMatchParams params{150, 2147483647, 40, 10, 60, 20};
    for (uint32_t pos : {100u, 1u}) {
        PackedSeqArena arena;
        PointMtStruct a, b;
        a.side = 'R', a.pos = pos;
        b.side = 'L', b.pos = 5000;
        packPointBases(a, alt, ref, arena);
        packPointBases(b, rcA.substr(0, 39), rcA.substr(39), arena);
        b.headSeed = extractPackedKmer(b.bases, 0, 20, (uint64_t(1) << 40) - 1);
        PointRC rc;
        buildPointRC(a, 20, rc);
        auto c = matchPointPair(a, b, rc, 0, 1, groups, params);
        if (pos == 1) {
            EXPECT_FALSE(c);
            continue;
        }
        ASSERT_TRUE(c);
        EXPECT_EQ(c->shift, -1);
        EXPECT_EQ(c->posA, 98u);
        EXPECT_EQ(c->posB, 5000u);
    }
}

TEST(QualScoreTable, BreakendTerms) {
    const QualScore q = QualScore::standard();
    PointMtStruct a, b;
    a.support = b.support = 2;
    a.mapqSum = 120, b.mapqSum = 60;  // 60 and 30
    a.rightLen = b.rightLen = 10;
    BNDIndex c;
    c.pointA = &a, c.pointB = &b;
    c.contigA = 0, c.contigB = 1;
    const double t0 = (30 - 6) * 11.0 / 34;
    EXPECT_NEAR(breakendPairScore(c, q, 0, 2147483647, -2147483647, 10), 32 + t0, 1e-9);
    a.mapqSum = 6, b.mapqSum = 6;
    EXPECT_NEAR(breakendPairScore(c, q, 0, 2147483647, -2147483647, 10), 32, 1e-9);
    EXPECT_EQ(qualOf(breakendPairScore(c, q, 0, 2147483647, -2147483647, 10)), 32);
    struct Row {
        uint32_t posA, posB, contigB;
        int32_t shift;
        double want;
    } rows[] = {
        {1000, 1400, 0, 0, 42},   // 400 apart: +10
        {1000, 1800, 0, 0, 36},   // 800 apart: +4
        {1000, 1400, 1, 0, 32},   // other contig
        {1000, 1400, 1, 20, 29},  // shift 20 / 10: -3
    };
    for (const Row& r : rows) {
        c.posA = r.posA, c.posB = r.posB, c.contigB = r.contigB, c.shift = r.shift;
        EXPECT_NEAR(breakendPairScore(c, q, 0, 2147483647, -2147483647, 10), r.want, 1e-9);
    }
    // Normal pairs push it below zero: clamped.
    EXPECT_EQ(breakendPairScore(c, q, 2, 0, -2147483647, 10), 0);
    EXPECT_EQ(qualOf(29.4), 29);
    EXPECT_EQ(qualOf(29.5), 30);
}

TEST(QualScoreTable, InsertionScore) {
    const QualScore q = QualScore::standard();
    const uint64_t zero[2] = {0, 0}, far[2] = {2147483647, 2147483647};
    EXPECT_EQ(insertionScore(q, zero, zero, far, 6, 20, 20, 5, 0), 0);
    // Negative terms alone give 0, never below.
    const uint64_t normal[2] = {2, 2};
    EXPECT_EQ(insertionScore(q, normal, zero, far, 40, 40, 50, 10, 5), 0);
    // The distance term is capped at its high bound.
    const uint64_t tumorMany[2] = {2147483647, 2147483647};
    const double at20 = insertionScore(q, zero, tumorMany, far, 6, 20, 20, 5, 20);
    EXPECT_NEAR(at20, 32 - 3, 1e-9);
    EXPECT_EQ(insertionScore(q, zero, tumorMany, far, 6, 20, 20, 5, 500), at20);
    // A call 60 bases away on both sides gives (600 - 60) / 60 = 9.
    const uint64_t near60[2] = {60, 60};
    EXPECT_NEAR(insertionScore(q, zero, zero, near60, 6, 20, 20, 5, 0), 9, 1e-9);
}

}  // namespace
}  // namespace plx
