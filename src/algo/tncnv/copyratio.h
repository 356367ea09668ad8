// MCMC of the copy-ratio model: a target value of segment i is drawn from
// N(mean_i, variance) with probability 1 - pi, or uniformly over the range of
// all values (an outlier) with probability pi ~ Beta(5, 95).
#pragma once

#include <cstdint>
#include <vector>

#include "stats/javarandom.h"

namespace plx {

class CopyRatioModeller {
  public:
    virtual ~CopyRatioModeller() = default;

    // data: each segment's target values (empty for a segment without
    // targets).
    void initialize(std::vector<std::vector<double>> data);
    // samples - 1 iterations; the iterations from burnIn on are kept.
    void run(Lcg48Random& rng, int32_t samples, int32_t burnIn);

    double segmentMeanLogLikelihood(double mean, uint32_t segment) const;
    double varianceLogLikelihood(double variance) const;

    double sampleVariance(Lcg48Random& rng) const;
    double sampleOutlierProbability(Lcg48Random& rng) const;
    std::vector<double> sampleSegmentMeans(Lcg48Random& rng) const;
    std::vector<std::vector<bool>> sampleOutlierIndicators(Lcg48Random& rng) const;

    std::vector<double> segmentMeans;  // NaN for a segment without data
    std::vector<std::vector<bool>> outlierIndicators;
    double variance = 0;
    double outlierProbability = 0;
    std::vector<std::vector<double>> meanSamples;
    std::vector<std::vector<std::vector<bool>>> indicatorSamples;
    std::vector<double> varianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> data;
    double averageVariance = 0;
    double varianceWidth = 0;
    double minimum = 0;
    double maximum = 0;
    double meanWidth = 0;
    double outlierLogDensity = 0;
    int32_t dataCount = 0;
};

}  // namespace plx
