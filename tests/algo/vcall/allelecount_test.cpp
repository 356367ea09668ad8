/*
 * Checks the allele count solvers for one ALT and the models for several ALTs built around them.
 * Expected values come from small hand-made likelihoods, from a direct sum over all genotype
 * combinations, or from running two implementations on the same data. The helpers at the top build
 * priors and samples; a solver or model then fills an AlleleCountResult, which some tests reuse to
 * show that old contents do not leak through. Values are log10 throughout, and a prior vector
 * needs one entry for each allele count from 0 to the number of chromosomes counted.
 */
#include "algo/vcall/AlleleCount.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stats/log10math.h"

namespace plx {

namespace {

// Log10 priors of AC = 0..numChr for heterozygosity h.
std::vector<double> priors(int numChr, double h = 0.001) {
    std::vector<double> p(size_t(numChr) + 1);
    double s = 0;
    for (int i = 1; i <= numChr; ++i) {
        p[size_t(i)] = std::log10(h / i);
        s += h / i;
    }
    // AC = 0 gets what the other counts leave. For two chromosomes and h = 0.001 they take 0.001 +
    // 0.0005, so p[0] is log10(0.9985). The sum must stay below 1 for the logarithm to exist.
    p[0] = std::log10(1 - s);
    return p;
}

// Does not compare ploidy with the number of likelihoods, which lets tests build a sample with
// none at all or with a wrong count.
GenotypeLikelihoods sample(int ploidy, std::vector<double> gl) {
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.gl = std::move(gl);
    return g;
}

using Solver = void (*)(const std::vector<GenotypeLikelihoods>&, const std::vector<double>&,
                        AlleleCountResult&, bool);

struct NamedSolver {
    const char* name;
    Solver solve;
};
// The order matters: the comparison with the direct sum takes entry 0 for every case and entry 1
// only for purely diploid ones.
const NamedSolver kDiploidSolvers[] = {{"any ploidy", biallelic_omniploid_compute},
                                       {"diploid", biallelic_diploid_compute}};

TEST(BiallelicSolverTest, OneDiploidSample) {
    const std::vector<double> p = priors(2);
    for (const NamedSolver& s : kDiploidSolvers) {
        SCOPED_TRACE(s.name);
        AlleleCountResult r;
        r.mleAlleleCounts = {7, 7};  // left from an earlier site
        s.solve({sample(2, {0, -5, -10})}, p, r, true);
        EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{0}));
        EXPECT_EQ(r.log10PAlleleAbsent, (std::vector<double>{0.0}));
        EXPECT_NEAR(r.log10PosteriorAC0, 0.0, 1e-6);
        // The likelihood of any ALT copy is about 10^-5 and its prior is 0.0015, or 10^-2.82,
        // which puts the posterior near -7.8.
        EXPECT_LT(r.log10PosteriorACgt0, -7);
        // The two likelihoods are normalised against each other, so as plain probabilities they
        // add up to 1.
        EXPECT_NEAR(std::pow(10, r.log10LikelihoodAC0) + std::pow(10, r.log10LikelihoodACgt0), 1,
                    1e-9);
        EXPECT_DOUBLE_EQ(r.log10PriorAC0, p[0]);
        EXPECT_NEAR(r.log10PriorACgt0, std::log10(0.001 + 0.0005), 1e-12);

        s.solve({sample(2, {-10, 0, -10})}, p, r, true);
        EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{1}));
        // Not the posterior, which would be near -7.2 here, but a fixed value: the solver reports
        // 0 when the best count is 0, as above, and -1000000 when the best count is 1.
        EXPECT_EQ(r.log10PAlleleAbsent, (std::vector<double>{-1000000.0}));
        EXPECT_GT(r.log10PosteriorACgt0, -1e-3);
    }
}

// L(k) straight from its definition: every combination of per-sample ALT
// copies, weighted by the ways to place them, over the ways to place k.
std::vector<double> bruteForceL(const std::vector<GenotypeLikelihoods>& gls) {
    int numChr = 0;
    for (const auto& g : gls) numChr += g.ploidy;
    std::vector<double> sum(size_t(numChr) + 1, 0.0);
    // ALT copies in each sample, counted like the digits of an odometer: digit j runs from 0 to
    // the ploidy of sample j. Each digit also indexes gl, so every sample needs ploidy + 1
    // likelihoods.
    std::vector<int> m(gls.size(), 0);
    for (;;) {
        int k = 0;
        double w = 1;
        for (size_t j = 0; j < gls.size(); ++j) {
            k += m[j];
            // A sample's likelihood counts once for each way to choose which of its chromosomes
            // carry the ALT, so a diploid het counts twice.
            w *= std::pow(10.0, gls[j].gl[size_t(m[j])]) *
                 std::pow(10.0, log10BinomialCoefficient(gls[j].ploidy, m[j]));
        }
        sum[size_t(k)] += w;
        // Advance the odometer: full digits go back to 0 and the next one goes up. Two diploid
        // samples run (0,0), (1,0), (2,0), (0,1) and so on through nine combinations; when all
        // digits are full, the sum is complete.
        size_t j = 0;
        while (j < gls.size() && m[j] == gls[j].ploidy) m[j++] = 0;
        if (j == gls.size()) break;
        ++m[j];
    }
    // Dividing by the ways to place k copies undoes the weighting. A single sample {-10, 0, -10}
    // sums to 2 at k = 1, and 2 / C(2,1) gives L(1) = 0.
    std::vector<double> L(sum.size());
    for (int k = 0; k <= numChr; ++k)
        L[size_t(k)] = std::log10(sum[size_t(k)]) - log10BinomialCoefficient(numChr, k);
    return L;
}

TEST(BiallelicSolverTest, UninformativeSamples) {
    const std::vector<double> p = priors(4);
    // All equal, absent, and nearly equal likelihoods. With skipping on, all three drop out, so
    // nothing speaks for an ALT and the result is exactly AC = 0.
    std::vector<GenotypeLikelihoods> flat = {sample(2, {0, 0, 0}), sample(2, {}),
                                             sample(2, {-0.05, 0, -0.04})};
    for (const NamedSolver& s : kDiploidSolvers) {
        SCOPED_TRACE(s.name);
        AlleleCountResult r;
        s.solve(flat, p, r, true);
        EXPECT_EQ(r.log10LikelihoodAC0, 0.0);
        EXPECT_NEAR(r.log10LikelihoodACgt0, -1000000.0, 1e-6);
        EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{0}));
        EXPECT_EQ(r.log10PAlleleAbsent, (std::vector<double>{0.0}));
    }
    // Without skipping, the diploid solver counts the flat samples: four
    // chromosomes, for which the priors must suffice.
    AlleleCountResult r;
    biallelic_diploid_compute(flat, p, r, false);
    // The sample without likelihoods stays out even when skipping is off, so only the other two
    // enter the expected sum.
    std::vector<double> L = bruteForceL({flat[0], flat[2]});
    double l1 = log10SumLog10(L, 1);
    EXPECT_NEAR(r.log10LikelihoodAC0, L[0] - log10SumLog10(std::vector<double>{L[0], l1}, 0), 1e-3);
    // priors(3) holds four entries, one short of the five that counts 0..4 need.
    EXPECT_DEATH(biallelic_diploid_compute(flat, priors(3), r, false),
                 "log10Priors.size\\(\\) >= numChr\\+1");
}

TEST(BiallelicSolverTest, MatchesDirectSumOverGenotypeCombinations) {
    struct Case {
        const char* name;
        std::vector<GenotypeLikelihoods> gls;
        bool diploid;
    };
    const Case cases[] = {
        {"diploid trio",
         {sample(2, {0, -1.3, -4}), sample(2, {-2, 0, -2.5}), sample(2, {-1, -0.5, -0.7})},
         true},
        {"mixed ploidy",
         {sample(1, {-1, 0}), sample(3, {-2, -0.4, 0, -1.5}), sample(2, {-0.3, 0, -2}),
          sample(4, {-3, -1, 0, -0.2, -2})},
         false},
        {"uncertain", {sample(2, {-0.2, -0.1, -0.4}), sample(2, {-0.3, 0, -0.6})}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> L = bruteForceL(c.gls);
        int numChr = int(L.size()) - 1;
        std::vector<double> p = priors(numChr);
        double l0 = L[0], l1 = log10SumLog10(L, 1);
        double norm = log10SumLog10(std::vector<double>{l0, l1}, 0);
        // max_element returns the first maximum, so a tie goes to the lower count. Only the
        // likelihood decides here; the prior plays no part.
        int mle = int(std::max_element(L.begin(), L.end()) - L.begin());
        std::vector<NamedSolver> solvers = {kDiploidSolvers[0]};
        if (c.diploid) solvers.push_back(kDiploidSolvers[1]);
        for (const NamedSolver& s : solvers) {
            SCOPED_TRACE(s.name);
            AlleleCountResult r;
            // Skipping is on, yet the expected values count every sample, so even the weak
            // likelihoods of the "uncertain" case must not be taken for uninformative.
            s.solve(c.gls, p, r, true);
            // The table-based sums are accurate to about 1e-4 per step.
            EXPECT_NEAR(r.log10LikelihoodAC0, l0 - norm, 2e-3);
            EXPECT_NEAR(r.log10LikelihoodACgt0, l1 - norm, 2e-3);
            EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{mle}));
            // The posterior of AC > 0 multiplies the summed likelihood by the summed prior. It is
            // not a sum of likelihood times prior for each count, which would give another number.
            double post0 = l0 + p[0], post1 = l1 + log10SumLog10(p, 1);
            double pnorm = log10SumLog10(std::vector<double>{post0, post1}, 0);
            EXPECT_NEAR(r.log10PosteriorAC0, post0 - pnorm, 2e-3);
            EXPECT_NEAR(r.log10PosteriorACgt0, post1 - pnorm, 2e-3);
        }
    }
}

TEST(BiallelicSolverTest, ManyConfidentSamplesSolversAgree) {
    // Forty confident hom-ref samples: L falls far below its best at AC = 1
    // and the walk over counts ends there.
    std::vector<GenotypeLikelihoods> gls(40, sample(2, {0, -8, -16}));
    // Forty diploid samples make 80 chromosomes.
    std::vector<double> p = priors(80);
    AlleleCountResult r;
    biallelic_diploid_compute(gls, p, r, true);
    AlleleCountResult r2;
    biallelic_omniploid_compute(gls, p, r2, true);
    EXPECT_EQ(r.mleAlleleCounts[0], 0);
    EXPECT_EQ(r2.mleAlleleCounts[0], 0);
    EXPECT_NEAR(r.log10LikelihoodACgt0, r2.log10LikelihoodACgt0, 1e-3);
    // One ALT copy can sit on any of 80 chromosomes at 10^-8 each, and dividing by C(80,1) = 80
    // leaves L(1) = -8. Higher counts add next to nothing.
    EXPECT_LT(r.log10LikelihoodACgt0, -6);
}

TEST(BiallelicSolverTest, PreconditionsAreFatal) {
    AlleleCountResult r;
    // A triploid sample has four possible ALT counts, but only three likelihoods are given.
    EXPECT_DEATH(biallelic_omniploid_compute({sample(3, {0, -1, -2})}, priors(3), r, true),
                 "gl.size\\(\\) == ploidy\\+1");
    // Zero ALTs runs into the check for exactly one; two or more are accepted, as the tests below
    // show.
    EXPECT_DEATH(BiAllelicACModel::compute(0, {}, priors(2), r), "alts == 1");
    EXPECT_DEATH(BiAllelicDiploidACModel::compute(0, {}, priors(2), r), "alts == 1");
}

TEST(ACModelTest, SingleAltIsTheBiallelicSolver) {
    // One informative, one flat and one empty sample, so that the choice to skip or count flat
    // samples changes the result.
    std::vector<GenotypeLikelihoods> gls = {sample(2, {-4, 0, -3}), sample(2, {0, 0, 0}),
                                            sample(2, {})};
    std::vector<double> p = priors(6);
    AlleleCountResult model, direct;
    BiAllelicDiploidACModel::compute(1, gls, p, model);
    // The diploid model matches its solver with skipping on, while the any-ploidy model below
    // matches with it off. Exact equality holds because both sides do the same arithmetic.
    biallelic_diploid_compute(gls, p, direct, true);
    EXPECT_EQ(model.log10PosteriorAC0, direct.log10PosteriorAC0);
    EXPECT_EQ(model.mleAlleleCounts, direct.mleAlleleCounts);
    BiAllelicACModel::compute(1, gls, p, model);
    biallelic_omniploid_compute(gls, p, direct, false);
    EXPECT_EQ(model.log10PosteriorAC0, direct.log10PosteriorAC0);
    EXPECT_EQ(model.log10PAlleleAbsent, direct.log10PAlleleAbsent);
}

TEST(ACModelTest, RoundToPLUnits) {
    // The best value is not the first, so the test tells scaling by the maximum from scaling by
    // element 0.
    std::vector<double> v = {-3.04, -1.0, -1.26, -1.05};
    roundToPLUnits(v);
    // Relative to -1.0: 2.04 -> 2.0, 0, 0.26 -> 0.3, 0.05 -> 0.1 (half away).
    const double expected[] = {-2.0, 0.0, -0.3, -0.1};
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], expected[i], 1e-9) << i;
}

// Diploid likelihoods over REF and three ALTs (ten genotypes) with one
// genotype at 0 and every other one at -bad.
std::vector<double> diploidGL(int j, int k, double bad = 20) {
    std::vector<double> gl(10, -bad);
    // Genotype j/k with j <= k has index k(k+1)/2 + j: 0/1 is 1 and 3/3 is 9, the last of the ten.
    gl[size_t(k * (k + 1) / 2 + j)] = 0;
    return gl;
}

TEST(ACModelTest, ThreeAltsRankedByPosterior) {
    // ALT 1 het in one sample, ALT 3 homozygous in two, ALT 2 absent.
    std::vector<GenotypeLikelihoods> gls = {sample(2, diploidGL(0, 1)), sample(2, diploidGL(3, 3)),
                                            sample(2, diploidGL(3, 3)), sample(2, diploidGL(0, 0)),
                                            sample(2, {})};
    // Four samples carry likelihoods, which makes eight chromosomes; the empty fifth adds none.
    std::vector<double> p = priors(8);
    double p1 = log10SumLog10(p, 1);
    struct Model {
        const char* name;
        void (*compute)(int, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&,
                        AlleleCountResult&);
    };
    const Model models[] = {{"diploid", BiAllelicDiploidACModel::compute},
                            {"any ploidy", BiAllelicACModel::compute}};
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        AlleleCountResult r;
        m.compute(3, gls, p, r);
        // Counts are listed in ALT order, not in rank order: one copy from the het sample, none,
        // and four from the two homozygous samples.
        EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{1, 0, 4}));
        ASSERT_EQ(r.log10PAlleleAbsent.size(), 3u);
        // ALT 3 ranks first and ALT 1 second, each with overwhelming
        // evidence; ALT 2, ranked last with prior 3p, stays absent. Its
        // posterior of presence is its prior scaled by the likelihood ratio.
        EXPECT_LT(r.log10PAlleleAbsent[2], -20);
        EXPECT_LT(r.log10PAlleleAbsent[0], -10);
        EXPECT_LT(r.log10PAlleleAbsent[2], r.log10PAlleleAbsent[0]);
        EXPECT_NEAR(r.log10PAlleleAbsent[1], 0, 1e-6);
        EXPECT_GT(r.log10PAlleleAbsent[1], -1e-3);
        // The site values come from REF against all ALTs: certainly variant.
        EXPECT_LT(r.log10PosteriorAC0, -20);
        EXPECT_NEAR(r.log10PosteriorACgt0, 0, 1e-9);
        // The site prior carries no rank factor: it is the plain sum over AC = 1..8,
        // log10(0.002718), or about -2.57.
        EXPECT_NEAR(r.log10PriorACgt0, p1, 1e-12);
    }
}

TEST(ACModelTest, RankDecidesThePriorOfEqualEvidence) {
    // ALTs 1 and 2 carry the same weak evidence; the first in ALT order
    // ranks first (prior p), the other second (prior 2p), so its posterior
    // of absence is higher.
    std::vector<double> gl(6, -3);
    // Entries 2, 4 and 5 (1/1, 1/2 and 2/2) stay at -3, so swapping ALTs 1 and 2 leaves the vector
    // unchanged.
    gl[0] = 0;
    gl[1] = -1;  // 0/1
    gl[3] = -1;  // 0/2
    std::vector<GenotypeLikelihoods> gls = {sample(2, gl)};
    std::vector<double> p = priors(2);
    double p1 = log10SumLog10(p, 1);
    AlleleCountResult r;
    BiAllelicDiploidACModel::compute(2, gls, p, r);
    ASSERT_EQ(r.log10PAlleleAbsent.size(), 2u);
    EXPECT_LT(r.log10PAlleleAbsent[0], r.log10PAlleleAbsent[1]);
    // Both alleles fold to (0, -1, -3) in PL units; only the rank prior
    // differs: present r*p against absent log10(1 - 10^(r*p)).
    AlleleCountResult single;
    biallelic_diploid_compute({sample(2, {0, -1, -3})}, p, single, false);
    for (int rank = 1; rank <= 2; ++rank) {
        // Multiplying the log10 prior by the rank raises the probability to that power: 0.0015 for
        // rank 1 and 0.0015 squared, 2.25e-6, for rank 2. The posteriors of absence come to about
        // -6.6e-5 and -9.9e-8, far enough apart for the 1e-9 tolerance to tell them.
        double present = rank * p1, absent = std::log10(1 - std::pow(10, present));
        double a = absent + single.log10LikelihoodAC0, b = present + single.log10LikelihoodACgt0;
        double expected = a - log10SumLog10(std::vector<double>{a, b}, 0);
        EXPECT_NEAR(r.log10PAlleleAbsent[size_t(rank - 1)], expected, 1e-9) << rank;
    }
}

TEST(ACModelTest, MultiAllelicModelsAgreeOnDiploidData) {
    const std::vector<std::vector<GenotypeLikelihoods>> sites = {
        {sample(2, {-2, 0, -1, -3, -1.5, -4}), sample(2, {0, -1, -3, -0.5, -2, -3}),
         sample(2, {-5, -1, -2, -1, 0, -2})},
        {sample(2, {-0.3, -0.5, -1, -0.4, -0.2, -0.9}), sample(2, {0, -2, -4, -2, -4, -4})},
    };
    for (size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE(i);
        // Enough for the three samples of the first site; the second has four chromosomes, so its
        // priors are longer than needed, which the solvers allow.
        std::vector<double> p = priors(6);
        AlleleCountResult a, b;
        BiAllelicDiploidACModel::compute(2, sites[i], p, a);
        BiAllelicACModel::compute(2, sites[i], p, b);
        // The best counts must be identical, while the log10 values may differ by up to 0.05.
        EXPECT_EQ(a.mleAlleleCounts, b.mleAlleleCounts);
        EXPECT_NEAR(a.log10PosteriorAC0, b.log10PosteriorAC0, 0.05);
        EXPECT_NEAR(a.log10LikelihoodAC0, b.log10LikelihoodAC0, 0.05);
        for (size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(a.log10PAlleleAbsent[k], b.log10PAlleleAbsent[k], 0.05) << k;
    }
}

TEST(ACModelTest, MixedPloidyMultiAllelic) {
    // A haploid sample carrying ALT 2 and a triploid with one copy of ALT 1.
    GenotypeIndex g(2, 3);
    // Three chromosomes over three alleles give ten genotypes. The loop finds the one with two REF
    // copies and one of ALT 1 by its counts, so the test does not depend on the genotype order.
    std::vector<double> tri(10, -12);
    for (; g.index >= 0; g.next())
        if (g.counts == std::vector<int>{2, 1, 0}) tri[size_t(g.index)] = 0;
    std::vector<GenotypeLikelihoods> gls = {sample(1, {-12, -12, 0}), sample(3, tri),
                                            sample(2, {0, 0, 0, 0, 0, 0})};
    // One haploid, one triploid and one diploid sample add up to six chromosomes, counting the
    // flat one.
    std::vector<double> p = priors(6);
    AlleleCountResult r;
    BiAllelicACModel::compute(2, gls, p, r);
    EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{1, 1}));
    EXPECT_LT(r.log10PAlleleAbsent[0], -5);
    EXPECT_LT(r.log10PAlleleAbsent[1], -5);
    EXPECT_LT(r.log10PosteriorAC0, -5);
}

}  // namespace

}  // namespace plx
