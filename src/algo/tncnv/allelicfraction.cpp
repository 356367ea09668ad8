// Likelihoods, estimates, maximum-likelihood fit and slice sampling of the
// allelic-fraction model.
#include "algo/tncnv/allelicfraction.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "base/errorformat.h"
#include "stats/density.h"
#include "stats/slicesampler.h"

namespace plx {

// Adds the likelihoods of two cases, reference minor and alternate minor, without a prior weight
// of one half. With alt 3, ref 1, lambda 1 and f 0.25 they are 27/256 and 3/256, so the result is
// log(30/256), about -2.14.
double siteLogLikelihood(int32_t alt, int32_t ref, double lambda, double f) {
    const double n = double(alt) + double(ref);
    const double refMinor =
        ref * std::log(lambda * f) + alt * std::log(1 - f) - n * std::log(1 - f + lambda * f);
    const double altMinor =
        alt * std::log(f) + ref * std::log(lambda * (1 - f)) - n * std::log(lambda * (1 - f) + f);
    // The larger term is factored out so that the exponent below is at most 0: exp cannot
    // overflow, and a far smaller case simply adds nothing.
    const double hi = std::max(refMinor, altMinor);
    const double lo = std::min(refMinor, altMinor);
    return hi + std::log(1 + std::exp(lo - hi));
}

namespace {
// The bias-integrated likelihood with alpha log beta - lgamma(alpha) given:
// constant over a whole likelihood evaluation.
double integratedLogLikelihood(int32_t alt, int32_t ref, double shape, double rate,
                               double gammaConstant, double p) {
    // As a function of the bias x, the integrand is x^(shape + ref - 1) * exp(-rate * x) / (q * x
    // + p)^n times constants. It is replaced by a gamma kernel with the same peak and the same
    // curvature there, whose integral is known.
    const double n = double(alt) + double(ref);
    const double q = 1 - p;
    const double kappa = (alt - shape + 1) * q + rate * p;
    // Setting the derivative of the log integrand to zero gives rate * q * x^2 + kappa * x - p *
    // (shape + ref - 1) = 0, and this is its positive root. It needs p strictly between 0 and 1
    // and shape + ref above 1.
    const double mode =
        (std::sqrt(kappa * kappa + 4 * rate * p * q * (shape + ref - 1)) - kappa) / (2 * rate * q);
    const double rho = q / (q * mode + p);
    // Second derivative of the log integrand at the mode, negative at a peak. The matching kernel
    // then has shape 1 - tau * mode^2 and rate -tau * mode.
    const double tau = n * rho * rho - (shape + ref - 1) / (mode * mode);
    const double shape2 = 1 - tau * mode * mode;
    // The terms in mode are the integrand divided by the matched kernel at the peak; the last two,
    // lgamma(shape2) - shape2 * log(-tau * mode), are the log of the kernel's integral.
    return gammaConstant + alt * std::log(p) + ref * std::log(q) +
           (shape + ref - shape2) * std::log(mode) + (-tau * mode - rate) * mode -
           n * std::log(q * mode + p) + std::lgamma(shape2) - shape2 * std::log(-tau * mode);
}
}  // namespace

double biasIntegratedLogLikelihood(int32_t alt, int32_t ref, double shape, double rate, double p) {
    return integratedLogLikelihood(alt, ref, shape, rate,
                                   shape * std::log(rate) - std::lgamma(shape), p);
}

void AllelicFraction::orderSites() {
    contigsInInputOrder.clear();
    std::vector<size_t> firstIndex;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < inputSites.size(); ++i) {
        const std::string& contig = inputSites[i].contig;
        // Only the first site of each run gets past this test, so contigsInInputOrder and
        // firstIndex grow together and share one index.
        if (i > 0 && contig == inputSites[i - 1].contig) continue;
        // A contig in several runs would have its first run taken once per
        // run: its sites must come together.
        if (!seen.insert(contig).second) {
            PLX_THROW(std::runtime_error,
                      "Tumor het sites: the sites of contig %s are not in one run", contig);
        }
        contigsInInputOrder.push_back(contig);
        firstIndex.push_back(i);
    }
    contigsInNameOrder = contigsInInputOrder;
    // Plain string order, not numeric: a contig named 10 sorts before one named 2. Site indexes
    // and segment ranges all refer to this order.
    std::sort(contigsInNameOrder.begin(), contigsInNameOrder.end());
    orderedSites.clear();
    orderedSites.reserve(inputSites.size());
    for (const std::string& contig : contigsInNameOrder) {
        const size_t k = size_t(std::find(contigsInInputOrder.begin(), contigsInInputOrder.end(),
                                          contig) -
                                contigsInInputOrder.begin());
        for (size_t i = firstIndex[k]; i < inputSites.size() && inputSites[i].contig == contig; ++i) {
            orderedSites.push_back(inputSites[i]);
        }
    }
}

void AllelicFraction::buildSiteTargets() {
    siteTargetStore_.clear();
    siteTargetStore_.reserve(orderedSites.size());
    // The index only moves forward, which works because orderedSites follows contigsInNameOrder.
    // Contigs that have lost all their sites to dropSites are stepped over.
    size_t contig = 0;
    for (const HetSite& s : orderedSites) {
        while (contigsInNameOrder[contig] != s.contig) ++contig;
        IntervalEntry t;
        t.contig = contigsInNameOrder[contig].c_str();
        t.start = s.position;
        t.end = s.position + 1;
        t.name = s.contig + "_" + std::to_string(s.position);
        siteTargetStore_.push_back(std::move(t));
    }
    siteTargets.clear();
    // Addresses are taken only once the store is complete. A later rebuild invalidates them, so
    // pointers copied from siteTargets must not be kept across dropSites or prepare.
    for (const IntervalEntry& t : siteTargetStore_) siteTargets.push_back(&t);
}

void AllelicFraction::prepare() {
    buildSiteTargets();
    outlierConstants_.clear();
    outlierConstants_.reserve(orderedSites.size());
    for (const HetSite& s : orderedSites) {
        // This is log B(alt + 1, ref + 1), the likelihood of the counts averaged over a uniform
        // allele fraction: an outlier says nothing about f. One read of each allele gives
        // log(1/6).
        outlierConstants_.push_back(std::lgamma(s.altCount + 1.0) + std::lgamma(s.refCount + 1.0) -
                                    std::lgamma(double(s.altCount) + s.refCount + 2.0));
    }
    optimizer = BrentOptimizer(1000, 0.001, 0.001);
    // The cache has to be empty here, or estimateSiteFractions would return the old estimates for
    // the same bias instead of computing new ones. The optimizer is set first because the
    // estimates use it.
    cachedEstimates.clear();
    cachedEstimates = estimateSiteFractions(cacheBias);
    // A fixed seed makes the tie decisions repeat from run to run.
    random.setSeed(42);
}

// Compacts the arrays in place. The indexes must be strictly ascending: a repeated or out-of-order
// index is never matched again, and the ones after it are then ignored. Dropping {1, 3} from five
// sites moves sites 2 and 4 to positions 1 and 2.
void AllelicFraction::dropSites(const std::vector<size_t>& indexes) {
    size_t out = 0, next = 0;
    for (size_t i = 0; i < orderedSites.size(); ++i) {
        if (next < indexes.size() && indexes[next] == i) {
            ++next;
            continue;
        }
        if (out != i) {
            orderedSites[out] = std::move(orderedSites[i]);
            if (i < cachedEstimates.size()) cachedEstimates[out] = cachedEstimates[i];
            if (i < outlierConstants_.size()) outlierConstants_[out] = outlierConstants_[i];
        }
        ++out;
    }
    // These comparisons need the old site count, so orderedSites is resized last. An array that
    // was not filled for the current sites keeps its size.
    if (cachedEstimates.size() == orderedSites.size()) cachedEstimates.resize(out);
    if (outlierConstants_.size() == orderedSites.size()) outlierConstants_.resize(out);
    orderedSites.resize(out);
    buildSiteTargets();
}

double AllelicFraction::segmentLogLikelihood(int32_t segment, double mu, double sigma2, double pi,
                                             double f) const {
    const SiteRange& range = segments[size_t(segment)];
    // An empty segment adds nothing to the total, and f is not read, so a NaN fraction does no
    // harm here.
    if (range.empty()) return 0;
    // Turns mean and variance into gamma parameters: mu 1 and sigma2 0.1 give shape 10 and rate
    // 10.
    const double shape = mu * mu / sigma2;
    const double rate = mu / sigma2;
    const double gammaConstant = shape * std::log(rate) - std::lgamma(shape);
    const double logPi = std::log(pi);
    // Each site is an outlier with probability pi; the rest is split evenly between the alternate
    // allele having fraction f and 1 - f. pi must lie strictly between 0 and 1 for both logs to be
    // finite.
    const double logHalfInlier = std::log((1 - pi) * 0.5);
    double sum = 0;
    for (int32_t i = range.first; i < range.end; ++i) {
        const HetSite& s = orderedSites[size_t(i)];
        const double o = logPi + outlierConstants_[size_t(i)];
        const double a = logHalfInlier +
                         integratedLogLikelihood(s.altCount, s.refCount, shape, rate, gammaConstant, f);
        const double b = logHalfInlier + integratedLogLikelihood(s.altCount, s.refCount, shape, rate,
                                                                 gammaConstant, 1 - f);
        // Scaling by the largest of the three terms keeps at least one exponential at 1, so the
        // log never sees a sum that has underflowed to 0.
        const double m = std::max(o, std::max(a, b));
        sum += m + std::log(std::exp(o - m) + std::exp(a - m) + std::exp(b - m));
    }
    return sum;
}

// Reads the member segmentFractions, which must hold one entry per segment. Whoever changes the
// segments or moves the fractions has to update it before calling this.
double AllelicFraction::logLikelihood(double mu, double sigma2, double pi) const {
    double sum = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        sum += segmentLogLikelihood(int32_t(i), mu, sigma2, pi, segmentFractions[i]);
    }
    return sum;
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) const {
    if (!cachedEstimates.empty() && std::fabs(bias - cacheBias) < 1e-8) return cachedEstimates;
    std::vector<double> estimates;
    estimates.reserve(orderedSites.size());
    for (const HetSite& s : orderedSites) {
        const double r = double(s.altCount) / (double(s.altCount) + s.refCount);
        // Folds the alternate fraction into the minor-allele range for the starting point: alt 30
        // and ref 10 give 0.75, hence 0.25.
        const double start = r < 0.5 ? r : 1 - r;
        estimates.push_back(
            optimizer
                .optimize([&](double f) { return siteLogLikelihood(s.altCount, s.refCount, bias, f); },
                          false, 0, 0.5, start)
                .x);
    }
    return estimates;
}

// Each start value lies inside the interval that its maximizer searches, and fit begins here
// whatever an earlier fit left behind.
void AllelicFraction::resetParameters() {
    cacheBias = 1.0;
    meanBias = 1.0;
    outlierProbability = 0.01;
    biasVariance = 0.1;
}

void AllelicFraction::initSegmentFractions() {
    segmentFractions.clear();
    for (const SiteRange& range : segments) {
        if (range.empty()) {
            segmentFractions.push_back(0.5);
            continue;
        }
        double sum = 0, total = 0;
        for (int32_t i = range.first; i < range.end; ++i) {
            const HetSite& s = orderedSites[size_t(i)];
            // Probability, under a uniform prior, that the alternate fraction is below one half,
            // i.e. that alt is the minor allele. It weights the two counts into an expected minor
            // count.
            const double w = boost::math::ibeta(s.altCount + 1.0, s.refCount + 1.0, 0.5);
            sum += s.altCount * w + s.refCount * (1 - w);
            total += double(s.altCount) + s.refCount;
        }
        // The added 1 and 2 act as one extra read of each allele and keep the start above 0; it
        // cannot exceed 0.5. A single site with alt 0 and ref 1 has w 0.75, an expected minor
        // count of 0.25 and a start of 1.25 / 3, about 0.417.
        segmentFractions.push_back((1 + sum) / (total + 2));
    }
}

// The maximizers return their result without storing it, so the caller decides when a new value
// takes effect.
double AllelicFraction::maximizeMeanBias() const {
    return optimizer
        .optimize([&](double x) { return logLikelihood(x, biasVariance, outlierProbability); }, false,
                  0, 5, meanBias)
        .x;
}

double AllelicFraction::maximizeBiasVariance() const {
    return optimizer
        .optimize([&](double x) { return logLikelihood(meanBias, x, outlierProbability); }, false, 0,
                  1, biasVariance)
        .x;
}

double AllelicFraction::maximizeOutlierProbability() const {
    return optimizer
        .optimize([&](double x) { return logLikelihood(meanBias, biasVariance, x); }, false, 0, 0.1,
                  outlierProbability)
        .x;
}

// With the global parameters fixed, no segment's likelihood depends on another's fraction, so one
// search per segment replaces a joint one.
std::vector<double> AllelicFraction::maximizeSegmentFractions() const {
    std::vector<double> out;
    out.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        out.push_back(optimizer
                          .optimize(
                              [&](double x) {
                                  return segmentLogLikelihood(int32_t(i), meanBias, biasVariance,
                                                              outlierProbability, x);
                              },
                              false, 0, 0.5, segmentFractions[i])
                          .x);
    }
    return out;
}

double AllelicFraction::fit() {
    resetParameters();
    initSegmentFractions();
    double previous = logLikelihood(meanBias, biasVariance, outlierProbability);
    for (int k = 1;; ++k) {
        // All three searches see the previous round's values, because the members are assigned
        // only afterwards. The segment fractions are then fitted to the new values. Storing each
        // result at once would change the path of the fit.
        const double mu = maximizeMeanBias();
        const double sigma2 = maximizeBiasVariance();
        const double pi = maximizeOutlierProbability();
        meanBias = mu;
        biasVariance = sigma2;
        outlierProbability = pi;
        segmentFractions = maximizeSegmentFractions();
        double current = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            current += segmentLogLikelihood(int32_t(i), meanBias, biasVariance, outlierProbability,
                                            segmentFractions[i]);
        }
        // The test starts in the second round, so at least two rounds are run. A returned change
        // of 0.5 or more means that the round limit ended the fit.
        if (k >= 2) {
            const double change = std::fabs(current - previous);
            if (change < 0.5 || k == 50) return change;
        }
        previous = current;
    }
}

// Replaces the model's parameters and fractions by a new fit, which is also the chain's starting
// point. The pointer is kept for run, so the model must outlive the sampling.
void AllelicFractionModeller::initialize(AllelicFraction* m) {
    model = m;
    model->fit();
    meanBias = model->meanBias;
    biasVariance = model->biasVariance;
    outlierProbability = model->outlierProbability;
    segmentFractions = model->segmentFractions;
    meanBiasWidth = curvatureWidth(
        [&](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth = curvatureWidth(
        [&](double x) { return model->logLikelihood(meanBias, x, outlierProbability); },
        biasVariance);
    outlierProbabilityWidth = curvatureWidth(
        [&](double x) { return model->logLikelihood(meanBias, biasVariance, x); },
        outlierProbability);
    // Each segment has its own width, since the number and depth of its sites decide how sharply
    // its likelihood peaks.
    segmentWidths.assign(model->segments.size(), 0);
    for (size_t i = 0; i < segmentWidths.size(); ++i) {
        segmentWidths[i] = curvatureWidth(
            [&](double x) {
                return model->segmentLogLikelihood(int32_t(i), meanBias, biasVariance,
                                                   outlierProbability, x);
            },
            segmentFractions[i]);
    }
    meanBiasSamples.clear();
    biasVarianceSamples.clear();
    outlierProbabilitySamples.clear();
    fractionSamples.clear();
}

// No prior term is added, so the prior is flat within the bounds; the same holds for the other
// samplers. The segment fractions come from the model, not from this object's copy.
double AllelicFractionModeller::sampleMeanBias(Lcg48Random& rng) const {
    return sliceSample(
        rng, [&](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, 0,
        5, meanBias, meanBiasWidth);
}

double AllelicFractionModeller::sampleBiasVariance(Lcg48Random& rng) const {
    return sliceSample(
        rng, [&](double x) { return model->logLikelihood(meanBias, x, outlierProbability); }, 0, 1,
        biasVariance, biasVarianceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(Lcg48Random& rng) const {
    return sliceSample(
        rng, [&](double x) { return model->logLikelihood(meanBias, biasVariance, x); }, 0, 0.1,
        outlierProbability, outlierProbabilityWidth);
}

std::vector<double> AllelicFractionModeller::sampleSegmentFractions(Lcg48Random& rng) const {
    std::vector<double> out(model->segments.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (model->segments[i].empty()) {
            // NaN marks a segment without sites and keeps the result aligned with the segment
            // list. Nothing is drawn from the generator for it.
            out[i] = NAN;
            continue;
        }
        out[i] = sliceSample(
            rng,
            [&](double x) {
                return model->segmentLogLikelihood(int32_t(i), meanBias, biasVariance,
                                                   outlierProbability, x);
            },
            0, 0.5, segmentFractions[i], segmentWidths[i]);
    }
    return out;
}

void AllelicFractionModeller::run(Lcg48Random& rng, int32_t samples, int32_t burnIn) {
    if (samples < 2) return;
    for (int32_t i = 1; i < samples; ++i) {
        // Each draw is stored before the next, so later draws condition on the newest values.
        // Reordering these steps also changes which random numbers each one receives.
        meanBias = sampleMeanBias(rng);
        biasVariance = sampleBiasVariance(rng);
        outlierProbability = sampleOutlierProbability(rng);
        segmentFractions = sampleSegmentFractions(rng);
        // logLikelihood reads the fractions from the model, so without this copy the next sweep's
        // global draws would use stale ones. After the run the model holds the last sweep's
        // fractions but still the fitted global parameters.
        model->segmentFractions = segmentFractions;
        // The sweep index starts at 1: 10 samples with a burn-in of 4 keep sweeps 4 to 9, six in
        // all, while a burn-in of 0 keeps nine.
        if (i >= burnIn) {
            meanBiasSamples.push_back(meanBias);
            biasVarianceSamples.push_back(biasVariance);
            outlierProbabilitySamples.push_back(outlierProbability);
            fractionSamples.push_back(segmentFractions);
        }
    }
}

}  // namespace plx
