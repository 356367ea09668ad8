// The allelic-fraction model of the tumour's het sites: a segment of minor-
// allele fraction f shows the two alleles as f : 1 - f, distorted by a
// reference bias drawn per site from a gamma distribution (mean mu, variance
// sigma2), with an outlier probability pi. The model gives per-site fraction
// estimates for the SNP segmentation, a maximum-likelihood fit, and the
// objectives that AllelicFractionModeller slice-samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/tncnv/hetsite.h"
#include "readdata/regions/interval.h"
#include "stats/brent.h"
#include "stats/javarandom.h"

namespace plx {

// Half-open range of ordered-site indexes; (-1, -1) when empty.
struct SiteRange {
    int32_t first = -1;
    int32_t end = -1;
    bool empty() const { return first < 0 || end <= first; }
};

// log of the likelihood of a site's counts at reference bias lambda and
// minor-allele fraction f, either allele being the minor one.
double siteLogLikelihood(int32_t alt, int32_t ref, double lambda, double f);

// The same with the bias integrated over Gamma(shape, rate) by a closed form
// matched at the integrand's mode; p is the alternate allele's fraction.
double biasIntegratedLogLikelihood(int32_t alt, int32_t ref, double shape, double rate, double p);

class AllelicFraction {
  public:
    AllelicFraction() = default;
    virtual ~AllelicFraction() = default;
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // Groups the input sites by contig in contig-name order. Throws when a
    // contig's sites do not come in one run.
    void orderSites();
    // Caches the site estimates at bias 1 and resets the optimizer and the
    // tie-break generator.
    void prepare();

    double segmentLogLikelihood(int32_t segment, double mu, double sigma2, double pi,
                                double f) const;
    double logLikelihood(double mu, double sigma2, double pi) const;

    // One estimate per ordered site, maximising siteLogLikelihood over
    // f in [0, 0.5]; the cache when bias is the cache bias.
    std::vector<double> estimateSiteFractions(double bias) const;

    void resetParameters();
    void initSegmentFractions();
    double maximizeMeanBias() const;
    double maximizeBiasVariance() const;
    double maximizeOutlierProbability() const;
    std::vector<double> maximizeSegmentFractions() const;
    // Coordinate ascent until the log-likelihood changes by less than 0.5 (at
    // most 50 rounds); returns the last change.
    double fit();

    // Drops ordered sites (and their cached estimates) by index, ascending;
    // the segment ranges must be set afterwards.
    void dropSites(const std::vector<size_t>& indexes);

    std::vector<HetSite> inputSites;
    std::vector<HetSite> orderedSites;
    std::vector<std::string> contigsInInputOrder;
    std::vector<std::string> contigsInNameOrder;
    // Site ranges of the current SNP segmentation (later: of the merged
    // segments), one per segment.
    std::vector<SiteRange> segments;
    std::vector<double> segmentFractions;
    std::vector<double> cachedEstimates;
    // One single-base target per ordered site, named contig_position.
    std::vector<const IntervalEntry*> siteTargets;
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;

    // Each algo has its own: concurrent TNcnv runs share nothing.
    BrentOptimizer optimizer{1000, 0.001, 0.001};
    Lcg48Random random{0};  // decides the ties of segment merging

  private:
    void buildSiteTargets();

    std::vector<IntervalEntry> siteTargetStore_;
    // lgamma(alt + 1) + lgamma(ref + 1) - lgamma(n + 2) per ordered site.
    std::vector<double> outlierConstants_;
};

// MCMC over the model's global parameters and segment fractions.
class AllelicFractionModeller {
  public:
    virtual ~AllelicFractionModeller() = default;

    // Fits the model and sets the slice widths from the curvature at the fit.
    void initialize(AllelicFraction* model);
    // samples - 1 sweeps; the sweeps from burnIn on are kept.
    void run(Lcg48Random& rng, int32_t samples, int32_t burnIn);

    double sampleMeanBias(Lcg48Random& rng) const;
    double sampleBiasVariance(Lcg48Random& rng) const;
    double sampleOutlierProbability(Lcg48Random& rng) const;
    std::vector<double> sampleSegmentFractions(Lcg48Random& rng) const;

    double meanBias = 0;
    double biasVariance = 0;
    double outlierProbability = 0;
    std::vector<double> segmentFractions;
    std::vector<double> meanBiasSamples;
    std::vector<double> biasVarianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> fractionSamples;
    AllelicFraction* model = nullptr;
    double meanBiasWidth = 0;
    double biasVarianceWidth = 0;
    double outlierProbabilityWidth = 0;
    std::vector<double> segmentWidths;
};

}  // namespace plx
