#include "algo/pairhmm/pairhmm_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Records what a model hands to the engine.
class RecordingEngine : public PairHMM::Engine {
  public:
    struct Position {
        int k;
        uint8_t q, ins, del, gcp;
    };
    void resize(int, int, int scratchBytes) override { scratch_.resize(size_t(scratchBytes)); }
    void setReadPosition(int, int k, uint8_t q, uint8_t ins, uint8_t del, uint8_t gcp) override {
        positions.push_back({k, q, ins, del, gcp});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
    std::vector<Position> positions;
};

// A read with optional BI/BD strings (null: the shared default).
class TestRead : public Read {
  public:
    TestRead(std::string bases, uint8_t q, const char* bi = nullptr, const char* bd = nullptr)
        : text(std::move(bases)), qualsData(text.size(), q), bi(bi), bd(bd) {
        name = "read1";
        bases_ = text.data();
        quals_ = qualsData.data();
        length = int32_t(text.size());
        mapq = 60;
    }
    const char* insertionQuals() override { return bi ? bi : Read::insertionQuals(); }
    const char* deletionQuals() override { return bd ? bd : Read::deletionQuals(); }

    std::string text;
    std::vector<uint8_t> qualsData;
    const char *bi, *bd;
};

ReadClip clipOf(Read& r, int qbeg = 0, int qend = -1) {
    ReadClip c;
    c.read = &r;
    c.qbeg = qbeg;
    c.qend = qend < 0 ? r.length : qend;
    c.rbeg = 9;
    c.rend = 9 + (c.qend - c.qbeg);
    return c;
}

RecordingEngine prepared(const PairHMM::Model& model, const ReadClip& clip, bool debug = false) {
    RecordingEngine e;
    e.resize(0, 0, clip.qend - clip.qbeg);
    model.prepareRead(clip, e, debug);
    return e;
}

std::string captureStderr(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(PairHMMModelTest, Tables) {
    const IndelModel indel(45, 10);
    EXPECT_EQ(indel.homopolymerGOP, (std::vector<uint8_t>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39,
                                                          38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));
    const IndelModel low(20, 10);
    EXPECT_EQ(low.homopolymerGOP[3], 20);
    EXPECT_EQ(low.homopolymerGOP[4], 30);
    struct {
        int model;
        std::vector<uint8_t> caps;
    } const pcr[] = {
        {0, {}},
        {1, {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
        {2, {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17}},
        {3, {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}},
    };
    for (const auto& c : pcr) EXPECT_EQ(HaploModel(c.model).pcrCaps, c.caps) << c.model;
}

TEST(PairHMMModelTest, ParameterChecksAndMessages) {
    struct {
        double value;
        bool ok;
        int stored;
        const char* message;
    } const cases[] = {
        {45.0000000001, true, 45, ""},
        {45.1, false, 40, "PairHMM param indelGOP value 45.100000 is not an integer\n"},
        {300, false, 40, "PairHMM param indelGOP value 300.000000 is out of range\n"},
        {-0.4, false, 40, "PairHMM param indelGOP value -0.400000 is not an integer\n"},
        {255.4, false, 40, "PairHMM param indelGOP value 255.400000 is not an integer\n"},
        {-1, false, 40, "PairHMM param indelGOP value -1.000000 is out of range\n"},
    };
    for (const auto& c : cases) {
        IndelModel m(40, 10);
        bool ok = false;
        const std::string err = captureStderr([&] { ok = m.setParams({{"indelGOP", c.value}}); });
        EXPECT_EQ(ok, c.ok) << c.value;
        EXPECT_EQ(m.indelGOP, c.stored) << c.value;
        EXPECT_EQ(err, c.message);
    }
    // A refusal does not stop later names; unknown names are ignored.
    HaploModel h(1);
    bool ok = true;
    const std::string err = captureStderr([&] {
        ok = h.setParams({{"constantGCP", 1.5},
                          {"log10MismapRate", -INFINITY},
                          {"mapQualCap", 20},
                          {"pcrErrorRate", 3},
                          {"unknown", 1}});
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err,
              "PairHMM param constantGCP value 1.500000 is not an integer\n"
              "PairHMM param log10MismapRate value -inf is out of range\n");
    EXPECT_EQ(h.constantGCP, 10);
    EXPECT_EQ(h.log10MismapRate, -4.5);
    EXPECT_EQ(h.mapQualCap, 20);
    EXPECT_EQ(h.pcrCaps, HaploModel(3).pcrCaps);
    EXPECT_TRUE(h.setParams({{"pcrErrorRate", 0}}));
    EXPECT_TRUE(h.pcrCaps.empty());
}

TEST(PairHMMModelTest, IndelModelGapOpens) {
    const IndelModel m(45, 10);
    // Without BI/BD: gap-opens from homopolymer runs.
    TestRead aaac("AAAC", 30);
    const RecordingEngine e = prepared(m, clipOf(aaac));
    ASSERT_EQ(e.positions.size(), 4u);
    for (const auto& p : e.positions) {
        EXPECT_EQ(p.ins, 45);
        EXPECT_EQ(p.del, 45);
        EXPECT_EQ(p.gcp, 10);
        EXPECT_EQ(p.q, 30);
    }
    TestRead longRun(std::string(22, 'A'), 30);
    for (const auto& p : prepared(m, clipOf(longRun)).positions) EXPECT_EQ(p.ins, 30);
    TestRead runs(std::string(5, 'C') + "G", 30);
    const auto built = prepared(m, clipOf(runs)).positions;
    EXPECT_EQ(built[0].ins, 43);
    EXPECT_EQ(built[5].ins, 45);
    // With both tags: the tags from the clip's start, masked to 7 bits.
    TestRead tagged("ACGT", 200, "!+5?", "?5+!");
    const auto fromTags = prepared(m, clipOf(tagged, 1, 3), false).positions;
    ASSERT_EQ(fromTags.size(), 2u);
    EXPECT_EQ(fromTags[0].ins, 10);
    EXPECT_EQ(fromTags[0].del, 20);
    EXPECT_EQ(fromTags[1].ins, 20);
    EXPECT_EQ(fromTags[0].q, 200 & 127);
    // Debug line: name, span, bases, qualities, the strings used.
    TestRead dbg("AAC", 30);
    const std::string line = captureStderr([&] { prepared(m, clipOf(dbg), true); });
    EXPECT_EQ(line, "read1\t10-12\tAAC\t???\tNNN\tNNN\n");
}

TEST(PairHMMModelTest, HaploModelCapsAndFloors) {
    // Tandem repeat CA after position 0: F = 2, B = 0, cap table[2].
    HaploModel conservative(3);
    TestRead repeat("ACACACG", 40, "ZZZZZZZ", "ZZZZZZZ");
    const auto p = prepared(conservative, clipOf(repeat)).positions;
    EXPECT_EQ(p[0].ins, 40);
    EXPECT_EQ(p[0].del, 40);
    // The last position is never capped.
    EXPECT_EQ(p[6].ins, 'Z' - 33);
    // A homopolymer on both sides of position 3 of AAAAAAAA: B counts too.
    HaploModel hostile(1);
    TestRead homo(std::string(8, 'A'), 40, "ZZZZZZZZ", "ZZZZZZZZ");
    const auto h = prepared(hostile, clipOf(homo)).positions;
    EXPECT_EQ(h[3].ins, hostile.pcrCaps[8]);  // 4 after (F), 4 ending at 3 (B)
    // A unit of three: CAG twice more after position 0; at 3 once more
    // after and once before; none at 6 (too short) or 9.
    TestRead triplet("ACAGCAGCAGT", 40, "ZZZZZZZZZZZ", "ZZZZZZZZZZZ");
    const auto t = prepared(hostile, clipOf(triplet)).positions;
    EXPECT_EQ(t[0].ins, hostile.pcrCaps[3]);
    EXPECT_EQ(t[3].del, hostile.pcrCaps[3]);
    EXPECT_EQ(t[6].ins, hostile.pcrCaps[1]);
    EXPECT_EQ(t[9].ins, hostile.pcrCaps[1]);
    EXPECT_NE(hostile.pcrCaps[1], hostile.pcrCaps[3]);
    // Model 0: no caps, gap-opens floored at 6; missing tags give 45.
    HaploModel none(0);
    TestRead low("ACACACG", 40, "#######", "#######");
    for (const auto& q : prepared(none, clipOf(low)).positions) EXPECT_EQ(q.ins, 6);
    TestRead untagged("ACACACG", 40);
    for (const auto& q : prepared(none, clipOf(untagged)).positions) EXPECT_EQ(q.del, 45);
    // Mapping quality 0 without a cap turns every base quality into 6;
    // below baseQualThresh as well.
    TestRead mq0("ACGT", 40);
    mq0.mapq = 0;
    for (const auto& q : prepared(none, clipOf(mq0)).positions) EXPECT_EQ(q.q, 6);
    TestRead lowQ("ACGT", 17);
    for (const auto& q : prepared(none, clipOf(lowQ)).positions) EXPECT_EQ(q.q, 6);
    TestRead capped("ACGT", 50);
    capped.mapq = 40;
    for (const auto& q : prepared(none, clipOf(capped)).positions) {
        EXPECT_EQ(q.q, 40);
        EXPECT_EQ(q.gcp, 10);
    }
}

// The repeat count of position k, straight from its definition: copies of
// the shortest unit (at most 8 bases) that the bases after k repeat twice,
// forward from k + 1 and backward ending at k; without one, the run of the
// base after k that ends at k, plus one.
int referenceRepeatCount(const std::string& b, int k) {
    const std::string s = b.substr(size_t(k) + 1);
    const int rest = int(s.size());
    for (int u = 1; u <= std::min(8, rest / 2); ++u) {
        const std::string unit = s.substr(0, size_t(u));
        if (s.compare(size_t(u), size_t(u), unit) != 0) continue;
        int copies = 0;
        for (int p = 0; p + u <= rest && s.compare(size_t(p), size_t(u), unit) == 0; p += u)
            ++copies;
        for (int p = k + 1 - u; p >= 0 && b.compare(size_t(p), size_t(u), unit) == 0; p -= u)
            ++copies;
        return copies;
    }
    int run = 0;
    for (int p = k; p >= 0 && b[size_t(p)] == s[0]; --p) ++run;
    return 1 + run;
}

// Every position of reads long and short, random and built of tandem
// repeats of units up to 9 bases, gets the cap of its repeat count; a cap
// table of 30 + count shows the count itself. Some repeats run for hundreds
// of bases, and a clip inside the read counts only the clipped bases.
TEST(PairHMMModelTest, RepeatCountsAlongReads) {
    HaploModel m(1);
    m.pcrCaps.resize(21);
    for (int c = 0; c <= 20; ++c) m.pcrCaps[size_t(c)] = uint8_t(30 + c);
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> len(2, 90), longLen(150, 600), unitLen(1, 9), copies(1, 25),
        longCopies(20, 80), coin(0, 3);
    for (int trial = 0; trial < 600; ++trial) {
        std::string bases;
        const int kind = trial % 4;
        const int n = kind == 3 ? longLen(rng) : len(rng);
        while (int(bases.size()) < n) {
            if (kind == 0) {
                bases += "ACGT"[coin(rng)];
            } else if (kind == 1) {
                bases += "AC"[coin(rng) & 1];
            } else {
                std::string unit;
                for (int u = unitLen(rng); u > 0; --u) unit += "ACGT"[coin(rng)];
                for (int c = kind == 3 ? longCopies(rng) : copies(rng); c > 0; --c) bases += unit;
            }
        }
        const std::string tags(bases.size(), 'Z');
        TestRead read(bases, 40, tags.c_str(), tags.c_str());
        const int size = int(bases.size());
        const bool clip = coin(rng) & 1;
        const int qbeg = clip ? std::uniform_int_distribution<int>(0, size / 4)(rng) : 0;
        const int qend = clip ? std::uniform_int_distribution<int>(qbeg + 2, size)(rng) : size;
        const std::string clipped = bases.substr(size_t(qbeg), size_t(qend - qbeg));
        const auto p = prepared(m, clipOf(read, qbeg, qend)).positions;
        ASSERT_EQ(p.size(), clipped.size());
        for (int k = 0; k + 1 < int(clipped.size()); ++k) {
            const int expected = 30 + std::min(referenceRepeatCount(clipped, k), 20);
            ASSERT_EQ(p[size_t(k)].ins, expected) << clipped << " at " << k;
            ASSERT_EQ(p[size_t(k)].del, expected) << clipped << " at " << k;
        }
        EXPECT_EQ(p.back().ins, 'Z' - 33);
    }
}

// A read longer than the default indel text never reads past it.
TEST(PairHMMModelTest, LongReadWithoutIndelTags) {
    const int n = 3 << 20;
    TestRead big(std::string(size_t(n), 'A'), 30);
    // The shared text only covers what the caller asked for so far.
    big.bi = big.bd = defaultIndelQuals(1);
    HaploModel none(0);
    std::set<int> gaps;
    for (const auto& q : prepared(none, clipOf(big)).positions) {
        gaps.insert(q.ins);
        gaps.insert(q.del);
    }
    EXPECT_EQ(gaps, (std::set<int>{45}));
}

TEST(PairHMMModelTest, HaploModelFinishRead) {
    HaploModel m(0);
    TestRead r(std::string(60, 'A'), 30);
    const ReadClip clip = clipOf(r);  // 60 bases: threshold -8
    struct {
        std::vector<double> row;
        int ref;
        std::vector<double> expected;
        bool poor;
    } const cases[] = {
        {{-1, -10, -3}, -1, {-1, -5.5, -3}, false},
        {{-20, -1, -3}, 0, {-5.5, -1, -3}, false},
        // Only the reference: nothing raised, marked when below threshold.
        {{-9}, 0, {-9}, true},
        {{-7}, 0, {-7}, false},
        // Best non-reference below the threshold but the reference above.
        {{-2, -20}, 0, {-2, -20}, false},
        {{-20, -9}, 0, {-13.5, -9}, true},
    };
    for (const auto& c : cases) {
        std::vector<double> row = c.row;
        m.finishRead(clip, row.data(), int(row.size()), c.ref);
        if (c.poor) {
            EXPECT_TRUE(std::isnan(row[0]));
            row[0] = c.expected[0];
        }
        EXPECT_EQ(row, c.expected);
    }
    m.filterPoorlyModeledRead = 0;
    std::vector<double> row{-9};
    m.finishRead(clip, row.data(), 1, 0);
    EXPECT_EQ(row[0], -9);
}

TEST(PairHMMModelTest, TumorNormalSplitsParametersAndReads) {
    TumorNormalModel m(1, 2);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    EXPECT_TRUE(m.setParams({{"tumor:mapQualCap", 0}}));
    EXPECT_EQ(m.tumor.mapQualCap, 0);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    // Prefixed names override the plain one, except that a plain
    // pcrErrorRate sorts after "normal:pcrErrorRate".
    EXPECT_TRUE(m.setParams({{"constantGCP", 12},
                             {"normal:constantGCP", 14},
                             {"tumor:constantGCP", 16},
                             {"normal:pcrErrorRate", 3},
                             {"pcrErrorRate", 2}}));
    EXPECT_EQ(m.normal.constantGCP, 14);
    EXPECT_EQ(m.tumor.constantGCP, 16);
    EXPECT_EQ(m.normal.pcrErrorRate, 2);
    // A tumor refusal leaves the normal side untouched.
    captureStderr([&] {
        EXPECT_FALSE(m.setParams({{"baseQualThresh", 999}, {"normal:mapQualCap", 5}}));
    });
    EXPECT_EQ(m.normal.mapQualCap, 60);

    ReadGroupInfo normalGroup, tumorGroup;
    normalGroup.sampleIndex = 2;
    tumorGroup.sampleIndex = 0;
    TestRead nr("ACGT", 50), tr("ACGT", 50);
    nr.readGroup = &normalGroup;
    tr.readGroup = &tumorGroup;
    nr.mapq = tr.mapq = 70;
    EXPECT_EQ(prepared(m, clipOf(nr)).positions[0].q, 50);  // capped at 60
    EXPECT_EQ(prepared(m, clipOf(tr)).positions[0].q, 50);  // own mapq 70
    m.normal.mapQualCap = 30;
    EXPECT_EQ(prepared(m, clipOf(nr)).positions[0].q, 30);
    EXPECT_EQ(prepared(m, clipOf(tr)).positions[0].q, 50);
}

}  // namespace

}  // namespace plx
