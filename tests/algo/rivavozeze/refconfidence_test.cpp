#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algo/rivavozeze/enginefixture.h"
#include "algo/rivavozeze/rivavozeze.h"

namespace plx {
namespace {

using testsupport::EngineFixture;
using testsupport::NamedRead;

// Reads over the fixture's reference, their clips given by hand.
struct Stretch {
    explicit Stretch(EngineFixture& f) : f(f) {}

    // A read at pos with the CIGAR, its bases the reference's where they
    // align (soft clips: as if aligned on), inserted bases "G".
    ReadClip& add(Locus pos, const std::string& cigar, int32_t qbeg, int32_t qend, Locus rbeg,
                  Locus rend) {
        std::string bases;
        Locus ref = pos;
        std::vector<uint32_t> ops;
        testsupport::parseCigarText(cigar, ops);
        if (!ops.empty() && (ops[0] & 0xf) == 4) ref -= ops[0] >> 4;
        for (uint32_t e : ops) {
            const uint32_t op = e & 0xf, n = e >> 4;
            if (op == 1) bases += std::string(n, 'G');
            if (op == 0 || op == 4) bases += f.reference.substr(ref, n);
            if (op != 1) ref += n;
        }
        reads.push_back(std::make_unique<NamedRead>(int32_t(pos), cigar, bases));
        reads.back()->mapq = 60;
        ReadClip clip;
        clip.read = reads.back().get();
        clip.qbeg = qbeg;
        clip.qend = qend;
        clip.rbeg = rbeg;
        clip.rend = rend;
        clips.push_back(clip);
        return clips.back();
    }

    // Positions [100, 200) from the clips over [from, to).
    void accumulate(Locus from, Locus to) {
        f.engine->resetRefConfidence(100);
        f.engine->accumulateRefConfidence(from, to, 100, 300, clips);
    }
    int32_t depth(Locus x) const { return f.engine->confidenceDepths()[x - 100]; }
    int32_t informative(Locus x) const { return f.engine->pile.clipCount[x - 100]; }
    std::vector<double> row(Locus x) const {
        const double* r = f.engine->confidenceRow(0, x - 100);
        return {r[0], r[1], r[2]};
    }
    // The positions of [100, 200) with depth.
    std::vector<Locus> covered() const {
        std::vector<Locus> out;
        for (Locus x = 100; x < 200; ++x)
            if (depth(x) > 0) out.push_back(x);
        return out;
    }

    EngineFixture& f;
    std::vector<std::unique_ptr<NamedRead>> reads;
    std::vector<ReadClip> clips;
};

std::vector<Locus> range(Locus a, Locus b) {
    std::vector<Locus> out;
    for (Locus x = a; x < b; ++x) out.push_back(x);
    return out;
}

TEST(AccumulateRefConfidence, ThreeReadCasesCoverTheirBases) {
    struct Case {
        const char* name;
        Locus pos;
        const char* cigar;
        int32_t qbeg, qend;
        Locus rbeg, rend;
        Locus from, to;
        std::vector<Locus> covered;
    };
    const Case cases[] = {
        // The stretch lies in the leading soft clip.
        {"in leading clip", 130, "10S40M", 0, 50, 120, 170, 100, 125, range(120, 125)},
        // The stretch lies in the trailing soft clip.
        {"in trailing clip", 140, "40M10S", 0, 50, 140, 190, 185, 200, range(185, 190)},
        // Walked: the leading clip before the aligned start, then the match.
        {"clip then match", 130, "10S40M", 0, 50, 120, 170, 100, 200, range(120, 170)},
        // Walked: deleted positions count once each.
        {"deletion", 110, "20M3D20M", 0, 40, 110, 153, 100, 200, range(110, 153)},
        // The clip, not the read, bounds the bases.
        {"clipped read", 110, "50M", 5, 45, 115, 155, 100, 200, range(115, 155)},
        {"outside", 110, "50M", 0, 50, 110, 160, 160, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f("gvcf");
        Stretch s(f);
        s.add(c.pos, c.cigar, c.qbeg, c.qend, c.rbeg, c.rend);
        s.accumulate(c.from, c.to);
        EXPECT_EQ(s.covered(), c.covered);
    }
}

TEST(AccumulateRefConfidence, DeletionsAndIndelEdgesCountAsMismatches) {
    EngineFixture f("gvcf");
    const double* q30 = (*f.algo->baseTable)[30];
    Stretch s(f);
    s.add(110, "20M3D20M", 0, 40, 110, 153);
    s.add(150, "20M2I20M", 0, 42, 150, 190);
    s.accumulate(100, 200);
    // A deleted position: one quality-30 mismatch, capped at L[0].
    EXPECT_EQ(s.row(131), (std::vector<double>{q30[2], q30[2], q30[2]}));
    EXPECT_EQ(s.depth(131), 1);
    EXPECT_EQ(s.informative(131), 0);
    // Around the insertion the matching bases count as mismatches (capped
    // at L[0]), and the base before it is never informative.
    for (const Locus x : {Locus(169), Locus(170)}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(s.row(x), (std::vector<double>{q30[2], q30[2], q30[2]}));
        EXPECT_EQ(s.depth(x), 1);
    }
    EXPECT_EQ(s.informative(169), 0);
    // A plain match: no mismatch row.
    EXPECT_NE(s.row(160)[2], q30[2]);
}

TEST(AccumulateRefConfidence, LowQualityBasesAddNoDepthButStayInformative) {
    std::vector<int32_t> informative[2];
    for (int low = 0; low < 2; ++low) {
        EngineFixture f("gvcf");
        Stretch s(f);
        s.add(110, "60M", 0, 60, 110, 170);
        static_cast<NamedRead*>(s.clips[0].read)->qualData[5] = low ? 6 : 7;
        s.accumulate(100, 200);
        EXPECT_EQ(s.depth(115), low ? 0 : 1);
        EXPECT_EQ(s.depth(116), 1);
        for (Locus x = 110; x < 170; ++x) informative[low].push_back(s.informative(x));
    }
    EXPECT_EQ(informative[0], informative[1]);
    EXPECT_EQ(informative[0][5], 1);
}

TEST(AccumulateRefConfidence, InformativeReadsCapAtForty) {
    auto rowsWith = [](int n) {
        EngineFixture f("gvcf");
        Stretch s(f);
        for (int i = 0; i < n; ++i) s.add(110, "60M", 0, 60, 110, 170);
        s.accumulate(100, 200);
        EXPECT_EQ(s.informative(115), n);
        return s.row(115);
    };
    // Well past the cap the rows become the indel error row x 40, however
    // many reads are informative beyond that.
    const std::vector<double> fifty = rowsWith(50);
    EXPECT_EQ(rowsWith(45), fifty);
    EngineFixture f("gvcf");
    const double* indel = (*f.algo->baseTable)[256];
    for (size_t e = 0; e < 3; ++e) EXPECT_DOUBLE_EQ(fifty[e], indel[e] * 40);
}

TEST(AccumulateRefConfidence, PloidyOneRowsHoldTwoValues) {
    EngineFixture f("gvcf", {"--ploidy", "1"});
    Stretch s(f);
    s.add(110, "20M3D20M", 0, 40, 110, 153);
    s.accumulate(100, 200);
    const double* q30 = (*f.algo->baseTable)[30];
    // Rows are packed two by two although the block reserves three.
    EXPECT_EQ(f.engine->pile.stride, 3u);
    const double* deleted = f.engine->confidenceRow(0, 131 - 100);
    EXPECT_EQ(deleted - f.engine->confidenceRow(0, 0), 2 * 31);
    EXPECT_EQ(deleted[0], q30[1]);
    EXPECT_EQ(deleted[1], q30[1]);
    EXPECT_EQ(s.depth(131), 1);
}

TEST(CalcInactive, FetchesItsStretchAndWritesBlocks) {
    EngineFixture f("gvcf");
    std::list<Read*> reads;
    ASSERT_TRUE(f.engine->fetchStretch(Interval{"chr1", 50, 120}, reads));
    EXPECT_EQ(f.engine->refStart, 50u);
    EXPECT_EQ(f.engine->refEnd, 120u);
    EXPECT_EQ(std::string(f.engine->refBuffer.begin(), f.engine->refBuffer.end()),
              f.reference.substr(50, 70));
    // No bases: the stretch shows N and gets no reads.
    EXPECT_FALSE(f.engine->fetchStretch(Interval{"chrMissing", 0, 30}, reads));
    EXPECT_EQ(std::string(f.engine->refBuffer.begin(), f.engine->refBuffer.end()),
              std::string(30, 'N'));
    EXPECT_TRUE(reads.empty());

    // The shared BAM has no reads on this contig: blocks of depth 0.
    f.engine->calcInactive(20, 90);
    EXPECT_EQ(f.engine->refStart, 0u);
    EXPECT_EQ(f.engine->refEnd, 190u);
    const bool closed = f.engine->firstBlock().start != UINT32_MAX;
    EXPECT_EQ(closed ? f.engine->firstBlock().start : f.engine->block().start, 20u);
    EXPECT_EQ(f.engine->block().end, 90u);
    EXPECT_EQ(f.engine->block().dp.back(), 0);
}

}  // namespace
}  // namespace plx
