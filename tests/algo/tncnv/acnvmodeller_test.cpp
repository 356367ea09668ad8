/*
 * Fits the copy-ratio and allele-fraction models to planted segments, merges the similar ones,
 * fits again and checks the written tables. Segments point at the fixture's runs, and these point
 * at its targets, signal and allelic model, so the fixture has to outlive each modeller. The order
 * matters: fit() fills the summaries that merging compares, and the merged list is fitted again
 * before it is written. A second test covers segments without data and a chain that yields no
 * samples.
 */
#include "algo/tncnv/acnvmodeller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// 30 targets on chr1 (the last 10 gained) and 10 on chr2, two het sites per
// target at fraction near 0.45; four segments of 10 targets.
struct Fixture {
    // The runs below keep addresses of these members, so a copy of the fixture would still point
    // into the one it was copied from.
    std::vector<IntervalEntry> store;
    std::vector<const IntervalEntry*> targets;
    std::vector<double> signal;
    AllelicFraction model;
    SegmentRun cn[2], snp[2];  // per contig

    Fixture() {
        JavaUtil::Random rng(9);
        for (int i = 0; i < 40; ++i) {
            IntervalEntry t;
            t.contig = i < 30 ? "chr1" : "chr2";
            // The index restarts with chr2: target 30 starts at 0 and target 39 at 9000.
            t.start = uint32_t(i % 30) * 1000;
            t.end = t.start + 200;
            store.push_back(t);
            // Targets 20 to 29 are raised by 0.6, six times the noise of 0.1, so that the gain
            // can't be taken for a neutral segment.
            signal.push_back((i >= 20 && i < 30 ? 0.6 : 0.0) + 0.1 * rng.nextGaussian());
            for (uint32_t k : {20u, 120u}) {
                HetSite s{t.contig, t.start + k, 0, 0};
                // Each of the 60 reads is a reference read with probability 0.55, which plants an
                // alternate fraction of 0.45.
                for (int r = 0; r < 60; ++r) {
                    (rng.nextDouble() < 0.55 ? s.refCount : s.altCount)++;
                }
                model.inputSites.push_back(s);
            }
        }
        // Pointers are taken only once store is complete, since a push_back can move its elements.
        for (const IntervalEntry& t : store) targets.push_back(&t);
        model.orderSites();
        model.prepare();
        // Ranges are half-open indexes into the whole list, not per contig. With two sites per
        // target, the 30 and 10 targets become sites 0 to 60 and 60 to 80.
        cn[0] = {"chr1", 0, 30, &targets, signal.data()};
        cn[1] = {"chr2", 30, 40, &targets, signal.data()};
        snp[0] = {"chr1", 0, 60, &model.siteTargets, nullptr};
        snp[1] = {"chr2", 60, 80, &model.siteTargets, nullptr};
    }
    std::vector<ACNVSegment> segments() {
        std::vector<ACNVSegment> out;
        for (int k = 0; k < 4; ++k) {
            const char* contig = k < 3 ? "chr1" : "chr2";
            // k = 3 gives chr2, from 0, and run 3 / 3 = 1; k = 0 to 2 give the three chr1
            // stretches on run 0, with the gain in [20000, 30000).
            const uint32_t from = uint32_t(k % 3) * 10000;
            out.emplace_back(contig, from, from + 10000, &cn[k / 3], &snp[k / 3]);
        }
        return out;
    }
};

TEST(ACNVModeller, FitMergeAndWrite) {
    Fixture fx;
    std::vector<ACNVSegment> list = fx.segments();
    // Site ranges index the model's ordered sites: chr1 first.
    ASSERT_EQ(list[3].firstSnp, 60);
    ACNVModeller m(list, &fx.model, 100, 50, 60, 20);
    m.fit();
    ASSERT_EQ(m.copyRatioSummaries.size(), 4u);
    EXPECT_NEAR(m.copyRatioSummaries[2].center, 0.6, 0.1);
    EXPECT_NEAR(m.alleleFractionSummaries[0].center, 0.45, 0.03);
    // The same segment list gives the same summaries.
    const std::vector<PosteriorSummary> first = m.copyRatioSummaries;
    const double fraction = m.alleleFractionSummaries[1].center;
    m.fit();
    // Exact equality on purpose: a fit may not depend on anything an earlier fit left behind, such
    // as an advanced random generator.
    EXPECT_EQ(m.copyRatioSummaries[1].center, first[1].center);
    EXPECT_EQ(m.copyRatioSummaries[1].deciles, first[1].deciles);
    EXPECT_EQ(m.alleleFractionSummaries[1].center, fraction);

    // The two neutral chr1 segments join; the gain and chr2 stay apart.
    m.mergeSimilarSegments(2.0, 2.0);
    ASSERT_EQ(m.segments.size(), 3u);
    // Two segments of 10 targets with two sites each give 20 targets and 40 sites.
    EXPECT_EQ(m.segments[0].numTargets, 20);
    EXPECT_EQ(m.segments[0].numSnps, 40);
    EXPECT_EQ(m.segments[2].contig, "chr2");
    // The merge changed the segments, so the models are fitted to the three that remain before
    // anything is written.
    m.fit();

    testsupport::TempDir dir;
    const std::string prefix = dir.file("out");
    m.writeOutputs(prefix, "T");
    testsupport::commitOutputs();
    const std::vector<std::string> seg = testsupport::lines(testsupport::readFile(prefix + ".seg"));
    // A header and one row for each of the three segments; row 3 is thus the chr2 segment.
    ASSERT_EQ(seg.size(), 4u);
    for (const std::string& line : seg) EXPECT_EQ(testsupport::splitTabs(line).size(), 30u) << line;
    EXPECT_EQ(testsupport::splitTabs(seg[1])[0], "T");
    EXPECT_EQ(testsupport::splitTabs(seg[3])[1], "chr2");
    const std::vector<std::string> af = testsupport::lines(testsupport::readFile(prefix + ".af.param"));
    ASSERT_EQ(af.size(), 4u);
    EXPECT_EQ(af[0].rfind("Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\t", 0), 0u);
    EXPECT_EQ(af[1].rfind("MEAN_BIAS\t", 0), 0u);
    const std::vector<std::string> cr = testsupport::lines(testsupport::readFile(prefix + ".cr.param"));
    ASSERT_EQ(cr.size(), 3u);
    EXPECT_EQ(cr[1].rfind("VARIANCE\t", 0), 0u);
    // A TSV reader sees as many columns in the header as in every row.
    for (const std::vector<std::string>* file : {&af, &cr}) {
        // 13 columns: the name, the mode, two interval bounds and nine deciles.
        for (const std::string& line : *file) EXPECT_EQ(testsupport::splitTabs(line).size(), 13u) << line;
    }

    EXPECT_EQ(testsupport::errorOf([&] { m.writeOutputs(dir.file("no/such/out"), "T"); }),
              "Error: Failed to open file " + dir.file("no/such/out") +
                  ".seg: No such file or directory");
}

TEST(ACNVModeller, EdgeCases) {
    Fixture fx;
    std::vector<ACNVSegment> list = fx.segments();
    // A segment without targets and one without sites: NaN in their columns.
    list.push_back(ACNVSegment("chr2", 50000, 60000, &fx.cn[1], &fx.snp[1]));
    ACNVSegment noSites("chr2", 0, 10000, &fx.cn[1], nullptr);
    // Index 3 now has targets but no sites. Index 4 starts at 50000, far past the last chr2
    // target, which ends at 9200, so it has neither.
    list[3] = noSites;
    ACNVModeller m(list, &fx.model, 20, 10, 20, 10);
    m.fit();
    EXPECT_TRUE(std::isnan(m.copyRatioSummaries[4].center));
    EXPECT_TRUE(std::isnan(m.alleleFractionSummaries[3].center));
    EXPECT_TRUE(std::isnan(m.alleleFractionSummaries[4].upper));
    // Different contigs never merge, however alike (NaN centers are alike).
    m.mergeSimilarSegments(1e9, 1e9);
    // The huge factors join all neighbours on the same contig: three segments on chr1 become one,
    // and so do the two on chr2.
    EXPECT_EQ(m.segments.size(), 2u);

    // The first pair is 1 and 0 here instead of 20 and 10: a chain that keeps no samples has to
    // end in an error, not in empty summaries.
    ACNVModeller none(fx.segments(), &fx.model, 1, 0, 20, 10);
    EXPECT_EQ(testsupport::errorOf([&] { none.fit(); }),
              "Error: Cannot get posterior for zero-length dataset.");
}

}  // namespace

}  // namespace plx
