#include "algo/tncnv/segmentmerge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

// Targets of 100 bases every 1000 on chr1 and chr2, a signal, het sites in
// some targets, and the model that owns the sites.
struct SegmentmergeFixture {
    std::vector<IntervalEntry> store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> signal;
    AllelicFraction model;

    SegmentmergeFixture() {
        for (const char* contig : {"chr1", "chr2"}) {
            for (uint32_t i = 0; i < 10; ++i) {
                IntervalEntry t;
                t.contig = contig;
                t.start = i * 1000;
                t.end = i * 1000 + 100;
                t.name = std::string(contig) + "_" + std::to_string(i);
                store.push_back(t);
            }
        }
        for (const IntervalEntry& t : store) targets.push_back(&t);
        signal.assign(targets.size(), 0.0);
    }
    // Sites at the given chr1 target indexes (position 50 inside each).
    void sites(const std::vector<uint32_t>& targetIndexes, const char* contig = "chr1") {
        for (uint32_t i : targetIndexes) model.inputSites.push_back({contig, i * 1000 + 50, 10, 10});
        model.orderSites();
        model.prepare();
    }
    SegmentRun cn(const char* contig, int32_t first, int32_t end) {
        return {contig, first, end, &targets, signal.data()};
    }
    SegmentRun snp(const char* contig, int32_t first, int32_t end) {
        return {contig, first, end, &model.siteTargets, nullptr};
    }
};

TEST(ACNVSegment, BuildMergeTrim) {
    SegmentmergeFixture fx;
    fx.sites({2, 3});
    const SegmentRun cn = fx.cn("chr1", 0, 5);
    const SegmentRun snp = fx.snp("chr1", 0, 2);
    // [120, 180) lies between targets 0 and 1: no target.
    const ACNVSegment gap("chr1", 120, 180, &cn, &snp);
    EXPECT_EQ(gap.firstTarget, -1);
    EXPECT_EQ(gap.numTargets, 0);
    EXPECT_EQ(gap.numSnps, 0);
    ACNVSegment copy = gap;
    copy.trim();
    EXPECT_EQ(copy.start, 120u);
    EXPECT_EQ(copy.end, 180u);

    const ACNVSegment right("chr1", 150, 3100, &cn, &snp);
    EXPECT_EQ(right.firstTarget, 1);
    EXPECT_EQ(right.endTarget, 4);
    EXPECT_EQ(right.firstSnp, 0);
    EXPECT_EQ(right.endSnp, 2);
    ACNVSegment m = mergeSegments(gap, right);
    EXPECT_EQ(m.start, 120u);
    EXPECT_EQ(m.end, 3100u);
    EXPECT_EQ(m.length, 2980);
    EXPECT_EQ(m.firstTarget, 1);
    EXPECT_EQ(m.numTargets, 3);
    // Trimmed to its targets (1000 to 3100) widened by its sites; length kept.
    m.trim();
    EXPECT_EQ(m.start, 1000u);
    EXPECT_EQ(m.end, 3100u);
    EXPECT_EQ(m.length, 2980);
    const ACNVSegment sitesOnly("chr1", 2000, 4000, nullptr, &snp);
    ACNVSegment t = sitesOnly;
    t.trim();
    EXPECT_EQ(t.start, 2050u);
    EXPECT_EQ(t.end, 3051u);

    const SegmentRun other = fx.cn("chr2", 10, 12);
    const ACNVSegment elsewhere("chr2", 0, 2000, &other, nullptr);
    EXPECT_EQ(testsupport::errorOf([&] { mergeSegments(m, elsewhere); }),
              "Error: Cannot merge two segements on two contigs.");
}

struct Span {
    uint32_t start, end;
    int32_t targets, sites;
    bool operator==(const Span&) const = default;
};
std::vector<Span> spans(std::vector<ACNVSegment> list) {
    std::vector<Span> out;
    for (ACNVSegment& s : list) {
        s.trim();
        out.push_back({s.start, s.end, s.numTargets, s.numSnps});
    }
    return out;
}
std::ostream& operator<<(std::ostream& o, const Span& s) {
    return o << "[" << s.start << "," << s.end << " t" << s.targets << " s" << s.sites << "]";
}

TEST(SegmentMerge, Sweep) {
    {
        // One copy-number segment holding one SNP segment: one piece with all.
        SegmentmergeFixture fx;
        fx.sites({1, 2, 3});
        const auto out = mergeSnpAndCopyRatioSegments(fx.model, {fx.cn("chr1", 0, 10)},
                                                      {fx.snp("chr1", 0, 3)}, 0);
        EXPECT_EQ(spans(out), (std::vector<Span>{{0, 9100, 10, 3}}));
    }
    {
        // Abutting copy-number segments leave no empty piece; the pieces
        // before the first and after the last site join their neighbours.
        SegmentmergeFixture fx;
        fx.sites({2, 3, 6, 7});
        fx.store[5].end = 5000 + 100;
        const auto out = mergeSnpAndCopyRatioSegments(
            fx.model, {fx.cn("chr1", 0, 5), fx.cn("chr1", 5, 10)},
            {fx.snp("chr1", 0, 2), fx.snp("chr1", 2, 4)}, 0);
        EXPECT_EQ(spans(out), (std::vector<Span>{{0, 4100, 5, 2}, {5000, 9100, 5, 2}}));
    }
}

// A piece without sites between two SNP segments is folded into a
// neighbour, unless it is a copy-number segment of its own.
TEST(SegmentMerge, SpuriousMiddles) {
    {
        SegmentmergeFixture fx;
        fx.sites({1, 2, 7, 8});
        const auto out = mergeSnpAndCopyRatioSegments(
            fx.model, {fx.cn("chr1", 0, 10)}, {fx.snp("chr1", 0, 2), fx.snp("chr1", 2, 4)}, 0);
        const std::vector<Span> got = spans(out);
        ASSERT_EQ(got.size(), 2u);
        // Cuts fall at sites inside targets: a cut target counts on both sides.
        EXPECT_EQ(out[0].firstTarget, 0);
        EXPECT_EQ(out[1].endTarget, 10);
        EXPECT_EQ(out[0].endTarget - out[1].firstTarget, 1);
        EXPECT_EQ(got[0].sites, 2);
        EXPECT_EQ(got[1].sites, 2);
    }
    {
        SegmentmergeFixture fx;
        fx.sites({0, 1, 7, 8});
        const auto out = mergeSnpAndCopyRatioSegments(
            fx.model, {fx.cn("chr1", 0, 2), fx.cn("chr1", 2, 7), fx.cn("chr1", 7, 10)},
            {fx.snp("chr1", 0, 2), fx.snp("chr1", 2, 4)}, 0);
        EXPECT_EQ(spans(out),
                  (std::vector<Span>{{0, 1100, 2, 2}, {2000, 6100, 5, 0}, {7000, 9100, 3, 2}}));
    }
}

TEST(SegmentMerge, SmallSegments) {
    SegmentmergeFixture fx;
    fx.sites({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const SegmentRun cn1 = fx.cn("chr1", 0, 10), cn2 = fx.cn("chr2", 10, 20);
    const SegmentRun snp = fx.snp("chr1", 0, 10);
    auto seg = [&](const SegmentRun& cn, uint32_t from, uint32_t to) {
        return ACNVSegment(cn.contig, from * 1000, to * 1000, &cn, &snp);
    };
    // chr1: narrow first (1 target), wide, narrow last; chr2: one narrow segment.
    std::vector<ACNVSegment> list = {seg(cn1, 0, 1), seg(cn1, 1, 9), seg(cn1, 9, 10),
                                     seg(cn2, 0, 2)};
    std::vector<ACNVSegment> out = mergeSmallSegments(fx.model, list, 3, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].numTargets, 10);
    EXPECT_EQ(out[1].contig, "chr2");
    EXPECT_EQ(out[1].numTargets, 2);
    // A first segment still narrow after taking its neighbour in stays on
    // its contig.
    list = {seg(cn2, 0, 1), seg(cn1, 0, 1), seg(cn1, 1, 2), seg(cn1, 2, 10)};
    out = mergeSmallSegments(fx.model, list, 3, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].contig, "chr1");
    EXPECT_EQ(out[1].numTargets, 10);
}

TEST(SegmentMerge, Splits) {
    EXPECT_EQ(ksStatistic({1, 2, 3}, {4, 5, 6}), 1.0);
    EXPECT_EQ(ksStatistic({1, 2, 3}, {3, 2, 1}), 0.0);
    EXPECT_DOUBLE_EQ(ksStatistic({1, 2, 3, 4}, {3, 4, 5, 6}), 0.5);  // scipy ks_2samp
    EXPECT_EQ(medianOfDifferences({1, 2}, {0, 0, 1}), 1.0);

    struct Case {
        std::vector<double> l, m, r;
        SplitWeights expected;
    };
    // dL = median(l - m), dR = median(m - r).
    const Case cases[] = {
        {{1}, {1}, {1}, {0.5, 0.5}},
        {{0}, {1}, {0}, {0, 1}},     // opposite signs, |dR| = |dL|
        {{0}, {1}, {-2}, {1, 0}},    // opposite signs, |dR| > |dL|
        {{2}, {1}, {1.5}, {0, 1}},
        {{0}, {1}, {3}, {2.0 / 3, 1.0 / 3}},  // same sign: |dR|, |dL| over |dL + dR|
        {{0}, {1}, {4}, {0.75, 0.25}},
        {{3}, {2}, {0}, {2.0 / 3, 1.0 / 3}},
    };
    for (const Case& c : cases) {
        const SplitWeights w = hodgesLehmannSplit(c.l, c.m, c.r);
        EXPECT_DOUBLE_EQ(w.first, c.expected.first) << c.l[0] << " " << c.r[0];
        EXPECT_DOUBLE_EQ(w.second, c.expected.second) << c.l[0] << " " << c.r[0];
    }

    // Without sites and with equal signal the distance decides; a middle
    // touching both neighbours gets (0.5, 0.5).
    SegmentmergeFixture fx;
    fx.sites({});
    const SegmentRun cn = fx.cn("chr1", 0, 10);
    const ACNVSegment l("chr1", 0, 1100, &cn, nullptr), m("chr1", 1100, 2100, &cn, nullptr),
        r("chr1", 2100, 10000, &cn, nullptr);
    const SplitWeights w = splitProportions(fx.model, l, m, r);
    EXPECT_DOUBLE_EQ(w.first, 0.5);
    EXPECT_DOUBLE_EQ(w.second, 0.5);
    const ACNVSegment near("chr1", 0, 1000, &cn, nullptr), far("chr1", 3000, 10000, &cn, nullptr);
    const ACNVSegment mid("chr1", 1000, 2100, &cn, nullptr);
    const SplitWeights v = splitProportions(fx.model, near, mid, far);
    EXPECT_GT(v.first, v.second);

    // Counts whose sum leaves 32 bits: alike fractions, an even split.
    SegmentmergeFixture big;
    for (uint32_t i : {1u, 4u, 7u}) big.model.inputSites.push_back({"chr1", i * 1000 + 50, INT32_MAX, INT32_MAX});
    big.model.orderSites();
    big.model.prepare();
    const SegmentRun bigCn = big.cn("chr1", 0, 10), bigSnp = big.snp("chr1", 0, 3);
    const ACNVSegment a("chr1", 0, 3000, &bigCn, &bigSnp), b("chr1", 3000, 6000, &bigCn, &bigSnp),
        c("chr1", 6000, 10000, &bigCn, &bigSnp);
    const SplitWeights even = splitByAlleleFraction(big.model, a, b, c);
    EXPECT_DOUBLE_EQ(even.first, 0.5);
    EXPECT_DOUBLE_EQ(even.second, 0.5);
}

}  // namespace

}  // namespace plx
