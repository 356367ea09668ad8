/*
 * Checks the allelic-fraction model from single-site likelihoods up to the sampling chain, against
 * closed values and planted data. Sites enter through inputSites, orderSites() sorts them and
 * prepare() follows; segments are then half-open index ranges over the ordered sites. fit() sets
 * the fractions and the mean bias in the model, and the modeller is initialized from that model
 * and collects one vector of fractions per kept sweep. Fixed seeds make the data and the chains
 * repeatable.
 */
#include "algo/tncnv/allelicfraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/tncnv/posterior.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// Sites of a segment with minor-allele fraction f: either allele is the minor
// one, the reference reads are favoured by a bias around meanBias.
void plantSegment(JavaUtil::Random& rng, const char* contig, uint32_t firstPosition, int sites,
                  double f, double meanBias, std::vector<HetSite>& out) {
    // The bias multiplies the odds of a reference read. With f = 0.3 and bias 1.1 the reference
    // share is 0.33 / 1.03 = 0.32 when it is the minor allele and 0.77 / 1.07 = 0.72 when it is
    // the major one.
    for (int i = 0; i < sites; ++i) {
        // The exponential keeps the bias positive and scatters it around meanBias by about 15
        // percent.
        const double bias = meanBias * std::exp(0.15 * rng.nextGaussian());
        const bool refMinor = rng.nextDouble() < 0.5;
        const double pRef = refMinor ? bias * f / (bias * f + 1 - f)
                                     : bias * (1 - f) / (bias * (1 - f) + f);
        // nextDouble() stays below 1, so the depth runs from 40 to 79.
        const int depth = 40 + int(rng.nextDouble() * 40);
        // Steps of 1000 make 150 sites span 149000 bases. Callers have to space their first
        // positions wider than that, or the segments would interleave once sorted.
        HetSite s{contig, firstPosition + uint32_t(i) * 1000, 0, 0};
        for (int r = 0; r < depth; ++r) (rng.nextDouble() < pRef ? s.refCount : s.altCount)++;
        out.push_back(s);
    }
}

TEST(AllelicFraction, SiteLikelihoods) {
    // Without bias the two phases are mirror images.
    EXPECT_DOUBLE_EQ(siteLogLikelihood(3, 17, 1.0, 0.2), siteLogLikelihood(17, 3, 1.0, 0.2));
    // The closed form tracks the integral over the gamma bias closely.
    struct Case {
        int alt, ref;
        double shape, rate, p;
    };
    const Case cases[] = {{10, 30, 10, 10, 0.3}, {25, 25, 50, 45, 0.5}, {2, 40, 20, 18, 0.1},
                          {40, 3, 5, 4, 0.8}};
    for (const Case& c : cases) {
        double integral = 0;
        const double step = 1e-4;
        // Midpoint rule: starting at half a step keeps lambda above 0, where its logarithm is
        // finite. The gamma means, shape / rate, are at most 1.25, so the part beyond 20 is
        // negligible.
        for (double lambda = step / 2; lambda < 20; lambda += step) {
            // Density and site likelihood are added as logarithms and raised only at the end, so
            // that large powers don't overflow or vanish on the way.
            const double logGamma = c.shape * std::log(c.rate) - std::lgamma(c.shape) +
                                    (c.shape - 1) * std::log(lambda) - c.rate * lambda;
            const double q = 1 - c.p;
            const double logSite = c.alt * std::log(c.p) + c.ref * std::log(q * lambda) -
                                   (c.alt + c.ref) * std::log(c.p + q * lambda);
            integral += std::exp(logGamma + logSite) * step;
        }
        EXPECT_NEAR(biasIntegratedLogLikelihood(c.alt, c.ref, c.shape, c.rate, c.p),
                    std::log(integral), 0.02)
            << c.alt << "/" << c.ref;
    }
}

TEST(AllelicFraction, OrderingAndInitialFractions) {
    AllelicFraction m;
    m.inputSites = {{"chr2", 5, 0, 20}, {"chr10", 1, 20, 0}, {"chr10", 9, 10, 10}};
    m.orderSites();
    // The input order is kept apart from the sorted order, where chr10 comes before chr2 because
    // names compare as text.
    EXPECT_EQ(m.contigsInInputOrder, (std::vector<std::string>{"chr2", "chr10"}));
    ASSERT_EQ(m.orderedSites.size(), 3u);
    EXPECT_EQ(m.orderedSites[0].contig, "chr10");
    EXPECT_EQ(m.orderedSites[2].contig, "chr2");
    m.prepare();
    // Indexes into the ordered sites: the first range holds the two chr10 sites, the second the
    // chr2 site, and the third is empty.
    m.segments = {{0, 2}, {2, 3}, {}};
    m.initSegmentFractions();
    // chr2's single site, alt 20 ref 0, mirrors alt 0 ref 20.
    EXPECT_NEAR(m.segmentFractions[1], (1 + 20 * std::pow(0.5, 21)) / 22, 1e-15);
    // Without sites nothing favours either allele, so the fraction is the even 0.5, and the
    // log-likelihood below is an empty sum, 0.
    EXPECT_EQ(m.segmentFractions[2], 0.5);
    EXPECT_EQ(m.segmentLogLikelihood(2, 1, 0.1, 0.01, 0.3), 0);

    // The cache answers at its bias; any other bias recomputes.
    const std::vector<double> cached = m.estimateSiteFractions(1.0);
    EXPECT_EQ(cached, m.cachedEstimates);
    // A planted false value tells a cached answer from a computed one: a bias off by 5e-9 still
    // returns it, one off by 2e-8 does not.
    m.cachedEstimates[0] = 0.123;
    EXPECT_EQ(m.estimateSiteFractions(1.0 + 5e-9)[0], 0.123);
    EXPECT_NE(m.estimateSiteFractions(1.0 + 2e-8)[0], 0.123);

    AllelicFraction split;
    // The sites of chr1 are split by one of chr2; this is refused with the contig named, not
    // repaired by sorting.
    split.inputSites = {{"chr1", 1, 5, 5}, {"chr2", 1, 5, 5}, {"chr1", 9, 5, 5}};
    EXPECT_NE(testsupport::errorOf([&] { split.orderSites(); }).find("contig chr1"),
              std::string::npos);
}

// The fit and the chain recover planted fractions, the bias and no outliers;
// a segment without sites stays NaN in every sample.
TEST(AllelicFraction, RecoversPlantedFractions) {
    JavaUtil::Random rng(11);
    AllelicFraction m;
    plantSegment(rng, "chr1", 100, 150, 0.3, 1.1, m.inputSites);
    plantSegment(rng, "chr1", 500000, 150, 0.05, 1.1, m.inputSites);
    plantSegment(rng, "chr1", 900000, 150, 0.45, 1.1, m.inputSites);
    m.orderSites();
    m.prepare();
    // The planted positions rise along one contig, so sorting keeps the planting order and each
    // segment owns 150 consecutive sites.
    m.segments = {{0, 150}, {150, 300}, {300, 450}, {}};
    m.fit();
    EXPECT_NEAR(m.segmentFractions[0], 0.3, 0.02);
    EXPECT_NEAR(m.segmentFractions[1], 0.05, 0.02);
    EXPECT_NEAR(m.segmentFractions[2], 0.45, 0.02);
    EXPECT_NEAR(m.meanBias, 1.1, 0.05);

    AllelicFractionModeller modeller;
    modeller.initialize(&m);
    Lcg48Random chain(42);
    modeller.run(chain, 60, 20);
    // 60 iterations less the first 20 leave 40 samples.
    ASSERT_EQ(modeller.fractionSamples.size(), 40u);
    const double planted[] = {0.3, 0.05, 0.45};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<double> f;
        // Samples are stored per sweep, so the values of one segment are gathered across the
        // sweeps before they are summarized.
        for (const auto& sweep : modeller.fractionSamples) f.push_back(sweep[i]);
        const PosteriorSummary s = summarizePosterior(f);
        EXPECT_NEAR(s.center, planted[i], 0.02) << i;
        EXPECT_LE(s.lower, s.center);
        EXPECT_GE(s.upper, s.center);
    }
    for (const auto& sweep : modeller.fractionSamples) EXPECT_TRUE(std::isnan(sweep[3]));
    EXPECT_NEAR(summarizePosterior(modeller.meanBiasSamples).center, 1.1, 0.05);
    EXPECT_LT(summarizePosterior(modeller.outlierProbabilitySamples).center, 0.02);

    // The same generator state gives the same chain.
    AllelicFractionModeller again;
    again.initialize(&m);
    // Both chains start from the same model object, so the exact match also requires that the
    // first run left nothing in it that changes a later one.
    Lcg48Random chain2(42);
    again.run(chain2, 60, 20);
    ASSERT_EQ(again.fractionSamples.size(), modeller.fractionSamples.size());
    for (size_t k = 0; k < again.fractionSamples.size(); ++k) {
        // The fourth segment is left out because its samples are NaN, which never equals itself.
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(again.fractionSamples[k][i], modeller.fractionSamples[k][i]);
        }
    }

    AllelicFractionModeller none;
    none.initialize(&m);
    // A single iteration keeps no sample even with 0 to drop.
    none.run(chain2, 1, 0);
    EXPECT_TRUE(none.meanBiasSamples.empty());
}

}  // namespace

}  // namespace plx
