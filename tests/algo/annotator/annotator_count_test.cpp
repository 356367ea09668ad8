#include "algo/annotator/annotator_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace plx {

namespace {

using Values = std::vector<std::string>;

const Allele kActiveC{"C", 1, 0};
const Allele kActiveG{"G", 1, 0};
const Allele kInactive{"", 0, 0};

// One site: samples given by their called diploid genotype over the full
// allele list, certain unless their likelihoods are set by hand.
struct Site {
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    AlleleCountResult alleleCounts;
    AnnotationContext ctx;
    VCFRecord record;

    explicit Site(std::vector<Allele> candidates) : alts(std::move(candidates)) {
        static const Allele ref{"A", 1, 0};
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.likelihoods = &gls;
        ctx.alleleCounts = &alleleCounts;
        ctx.alleleTypeMask = alleleTypeMask(ref, alts);
    }
    size_t alleles() const { return alts.size() + 1; }
    // Genotype l/k called with log10 likelihood 0, every other at -10;
    // those holding an inactive allele as likely as the call, so that using
    // them shows.
    void addCall(size_t l, size_t k, int n = 1) {
        for (int i = 0; i < n; ++i) {
            GenotypeLikelihoods g;
            g.ploidy = 2;
            for (size_t b = 0; b < alleles(); ++b)
                for (size_t a = 0; a <= b; ++a) {
                    const bool inactive =
                        (a > 0 && alts[a - 1].length == 0) || (b > 0 && alts[b - 1].length == 0);
                    g.gl.push_back(inactive || (a == std::min(l, k) && b == std::max(l, k)) ? 0
                                                                                            : -10);
                }
            addSample(std::move(g), {l, k});
        }
    }
    void addSample(GenotypeLikelihoods g, const std::vector<size_t>& called) {
        std::vector<int> counts(alleles(), 0);
        for (size_t a : called) ++counts[a];
        gls.push_back(std::move(g));
        ctx.calledGenotypes.push_back(counts);
    }
    void addNoCall() {
        gls.push_back(GenotypeLikelihoods{0, 2, {}});
        ctx.calledGenotypes.emplace_back();
    }
    const Values& info(const char* key) const { return record.getInfo(key); }
};

std::unique_ptr<Annotator> makeAnnotator(const char* anyName, std::set<std::string> names) {
    std::unique_ptr<Annotator> a = findInfoAnnotator(anyName)->create(false);
    a->infoNames = std::move(names);
    return a;
}

TEST(AlleleCountAnnotatorTest, CountsAndFrequenciesOfActiveAlts) {
    auto a = makeAnnotator("AN", {"AN", "AC", "AF", "MLEAC", "MLEAF"});
    {
        Site site({kActiveC});
        site.addCall(0, 1);
        site.addCall(1, 1);
        site.addNoCall();
        site.alleleCounts.mleAlleleCounts = {2};
        a->annotate(site.record, site.ctx);
        EXPECT_EQ(site.info("AN"), Values{"4"});
        EXPECT_EQ(site.info("AC"), Values{"3"});
        EXPECT_EQ(site.info("AF"), Values{"0.750"});
        EXPECT_EQ(site.info("MLEAC"), Values{"2"});
        EXPECT_EQ(site.info("MLEAF"), Values{"0.500"});
    }
    {
        // The inactive ALT is skipped; the MLE counts are indexed by ALT
        // candidate; a haploid sample adds 1 to AN.
        Site site({kActiveC, kInactive, kActiveG});
        site.addCall(0, 3);
        site.addCall(1, 3);
        GenotypeLikelihoods haploid{0, 1, {0, -5, -5, -5}};
        site.addSample(haploid, {3});
        site.alleleCounts.mleAlleleCounts = {1, 7, 3};
        a->annotate(site.record, site.ctx);
        EXPECT_EQ(site.info("AN"), Values{"5"});
        EXPECT_EQ(site.info("AC"), (Values{"1", "3"}));
        EXPECT_EQ(site.info("AF"), (Values{"0.200", "0.600"}));
        EXPECT_EQ(site.info("MLEAC"), (Values{"1", "3"}));
        EXPECT_EQ(site.info("MLEAF"), (Values{"0.200", "0.600"}));
    }
    {
        // Every sample a no-call: AN 0, nothing written.
        Site site({kActiveC});
        site.addNoCall();
        site.alleleCounts.mleAlleleCounts = {0};
        a->annotate(site.record, site.ctx);
        EXPECT_TRUE(site.record.info.empty());
    }
    {
        // Only the requested names.
        auto only = makeAnnotator("AN", {"AF"});
        Site site({kActiveC});
        site.addCall(0, 1);
        site.alleleCounts.mleAlleleCounts = {1};
        only->annotate(site.record, site.ctx);
        EXPECT_EQ(site.info("AF"), Values{"0.500"});
        EXPECT_EQ(site.record.info.size(), 1u);
    }
}

TEST(GQStatAnnotatorTest, NoCallsAndGQStatistics) {
    auto a = makeAnnotator("NCC", {"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"});
    Site site({kActiveC});
    site.addCall(0, 1);
    site.addNoCall();
    site.addNoCall();
    site.ctx.gqMean = 35.5;
    a->annotate(site.record, site.ctx);
    EXPECT_EQ(site.info("NCC"), Values{"2"});
    EXPECT_EQ(site.info("GQ_MEAN"), Values{"35.50"});
    EXPECT_EQ(site.record.info.count("GQ_STDDEV"), 0u);
    EXPECT_EQ(site.record.info.count("CCC"), 0u);

    site.record.clear();
    site.ctx.gqStdDev = std::sqrt(4.5);
    a->annotate(site.record, site.ctx);
    EXPECT_EQ(site.info("GQ_STDDEV"), Values{"2.12"});

    // CCC has a header line when requested, though no value.
    VCFHeader header;
    a->addHeaderLines(header);
    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("CCC", number, type, description));
    EXPECT_STREQ(description, "\"Number of called chromosomes\"");
}

std::set<std::string> inbreedingNames() {
    return {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"};
}

TEST(InbreedingAnnotatorTest, CoefficientsNeedTenDiploidSamples) {
    auto a = makeAnnotator("ExcessHet", inbreedingNames());
    // 5 x 0/0, 2 x 0/1, 3 x 1/1: p = 0.6, F = 1 - 2 / (2 x 10 x 0.24).
    Site ten({kActiveC});
    ten.addCall(0, 0, 5);
    ten.addCall(0, 1, 2);
    ten.addCall(1, 1, 3);
    a->annotate(ten.record, ten.ctx);
    EXPECT_EQ(ten.info("InbreedingCoeff"), Values{"0.5833"});
    EXPECT_EQ(ten.info("AS_InbreedingCoeff"), Values{"0.5833"});
    ASSERT_EQ(ten.info("ExcessHet").size(), 1u);

    Site nine({kActiveC});
    nine.addCall(0, 0, 5);
    nine.addCall(0, 1, 2);
    nine.addCall(1, 1, 2);
    nine.addNoCall();  // not diploid with likelihoods
    a->annotate(nine.record, nine.ctx);
    EXPECT_EQ(nine.record.info.count("InbreedingCoeff"), 0u);
    EXPECT_EQ(nine.record.info.count("AS_InbreedingCoeff"), 0u);
    EXPECT_EQ(nine.info("ExcessHet").size(), 1u);

    // No active ALT, or no diploid sample: nothing.
    Site none({kInactive});
    none.addCall(0, 0, 10);
    a->annotate(none.record, none.ctx);
    EXPECT_TRUE(none.record.info.empty());
    Site haploid({kActiveC});
    haploid.addSample(GenotypeLikelihoods{0, 1, {0, -5}}, {1});
    a->annotate(haploid.record, haploid.ctx);
    EXPECT_TRUE(haploid.record.info.empty());
}

TEST(InbreedingAnnotatorTest, HeterozygoteOfTwoAltsCountsAsAltHomozygote) {
    auto a = makeAnnotator("ExcessHet", inbreedingNames());
    // Full alleles: REF 0, C 1, inactive 2, G 3. Reduced: 0, 1, 2.
    // R = 4, H = 2 (two 0/1), A = 2 (two C/G) + 1 (G/G) + 1 (C/C): p = 0.5,
    // F = 1 - 2 / 5. Masses, D = 20: C hom 2, het 4; G hom 2, het 2.
    Site site({kActiveC, kInactive, kActiveG});
    site.addCall(0, 0, 4);
    site.addCall(0, 1, 2);
    site.addCall(1, 3, 2);
    site.addCall(3, 3, 1);
    site.addCall(1, 1, 1);
    a->annotate(site.record, site.ctx);
    EXPECT_EQ(site.info("InbreedingCoeff"), Values{"0.6000"});
    EXPECT_EQ(site.info("AS_InbreedingCoeff"), (Values{"0.0476", "0.3750"}));
    int counts[3] = {4, 2, 4};
    char want[32];
    std::snprintf(want, sizeof want, "%.4f", -10 * std::log10(excessHetPValue(counts)));
    EXPECT_EQ(site.info("ExcessHet"), Values{want});
}

TEST(InbreedingAnnotatorTest, ExcessHetUsesRoundedProbabilities) {
    auto a = makeAnnotator("ExcessHet", {"ExcessHet"});
    // P(0/0) = 0.4, P(0/1) = 0.6: each sample counts as one heterozygote,
    // so the counts are {0, 2, 0}, p = (0.5 x 1) / 1.5.
    Site site({kActiveC});
    for (int i = 0; i < 2; ++i)
        site.addSample(GenotypeLikelihoods{0, 2, {std::log10(0.4), std::log10(0.6), -30}}, {0, 1});
    a->annotate(site.record, site.ctx);
    EXPECT_EQ(site.info("ExcessHet"), Values{"4.7712"});

    // All REF homozygotes: rare < 2, p 0.5.
    Site flat({kActiveC});
    flat.addCall(0, 0, 10);
    a->annotate(flat.record, flat.ctx);
    EXPECT_EQ(flat.info("ExcessHet"), Values{"3.0103"});
}

// The Levene exact distribution of heterozygote counts, in log space and
// long double: P(h) = 2^h N! rare! common! / (((rare-h)/2)! h! ((common-h)/2)! (2N)!).
double independentExcessHet(long hr, long het, long hc) {
    const long n = hr + het + hc, rare = 2 * std::min(hr, hc) + het, common = 2 * n - rare;
    if (rare < 2) return 0.5;
    auto logP = [&](long h) {
        return h * std::log(2.0L) + std::lgamma((long double)(n + 1)) +
               std::lgamma((long double)(rare + 1)) + std::lgamma((long double)(common + 1)) -
               std::lgamma((long double)((rare - h) / 2 + 1)) - std::lgamma((long double)(h + 1)) -
               std::lgamma((long double)((common - h) / 2 + 1)) -
               std::lgamma((long double)(2 * n + 1));
    };
    long double total = 0, tail = 0;
    for (long h = rare % 2; h <= rare; h += 2) {
        const long double p = std::exp(logP(h));
        total += p;
        if (h == het) tail += p / 2;
        if (h > het) tail += p;
    }
    return double(tail / total);
}

TEST(ExcessHetTest, PValuesAgainstIndependentComputation) {
    struct Case {
        int counts[3];
        double lo, hi;  // where the value must lie
    };
    const Case cases[] = {
        {{10, 0, 0}, 0.5, 0.5},
        {{0, 10, 0}, 0, 0.01},
        {{5, 0, 5}, 0.99, 1},
        {{3, 4, 3}, 0.1, 0.9},
        {{1, 3, 2}, 0, 1},
        {{0, 1, 9}, 0, 1},
        // Large cohorts: rare x common and the step factors exceed 32 bits.
        {{15000, 30000, 20000}, 0.99, 1},
        {{13750, 32500, 18750}, 0, 0.1},
        {{13000, 34000, 18000}, 0, 1e-20},
        {{40000, 60000, 30000}, 0, 1},
        {{0, 50000, 0}, 0, 1e-300},
    };
    for (const Case& c : cases) {
        int counts[3] = {c.counts[0], c.counts[1], c.counts[2]};
        const double p = excessHetPValue(counts);
        const double want = independentExcessHet(c.counts[0], c.counts[1], c.counts[2]);
        EXPECT_NEAR(p, want, 1e-9 * want + 1e-300)
            << c.counts[0] << "," << c.counts[1] << "," << c.counts[2];
        EXPECT_GE(p, c.lo) << c.counts[0] << "," << c.counts[1];
        EXPECT_LE(p, c.hi + 1e-12) << c.counts[0] << "," << c.counts[1];
    }
    // The homozygote counts come back rarer first.
    int counts[3] = {7, 2, 3};
    excessHetPValue(counts);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 2);
    EXPECT_EQ(counts[2], 7);
}

}  // namespace

}  // namespace plx
