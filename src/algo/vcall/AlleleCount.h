// Posterior of the allele count (ALT copies over all chromosomes of all
// samples) from per-sample genotype likelihoods and log10 priors per count:
// the exact recursion over samples in log10 space, diploid and any-ploidy,
// with several ALT alleles solved as one bi-allelic problem each.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/genotype.h"

namespace plx {

struct AlleleCountResult {
    // The likelihood and posterior pairs are normalised (10^a + 10^b = 1).
    double log10LikelihoodAC0 = 0;
    double log10LikelihoodACgt0 = 0;
    double log10PriorAC0 = 0;
    double log10PriorACgt0 = 0;  // log10 of the sum of all priors after the first
    double log10PosteriorAC0 = 0;
    double log10PosteriorACgt0 = 0;
    std::vector<int32_t> mleAlleleCounts;    // per ALT
    std::vector<double> log10PAlleleAbsent;  // per ALT: log10 posterior of AC = 0
};

// Solvers over two alleles: each gl holds the likelihoods of 0, 1, ...,
// ploidy ALT copies. The any-ploidy solver uses only informative samples
// whatever its flag says; the diploid solver does so when skipUninformative
// is set and otherwise uses every sample with likelihoods.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool skipUninformative);
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative);

// Any ploidy, mixed ploidies allowed. alts counts dropped ALTs too.
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};

// Every sample with likelihoods diploid.
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                        const std::vector<double>& log10Priors, AlleleCountResult& result);
};

// Rounds log10 likelihoods to PL resolution relative to their largest value
// (which becomes 0).
void roundToPLUnits(std::vector<double>& values);

}  // namespace plx
