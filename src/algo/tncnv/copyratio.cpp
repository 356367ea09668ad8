// Copy-ratio chain: variance and means by slice sampling, the outlier
// probability from its conjugate beta, indicators by one draw per value. The
// generator is consumed in that order every iteration.
#include "algo/tncnv/copyratio.h"

#include <boost/math/special_functions/beta.hpp>
#include <cmath>

#include "stats/log10math.h"
#include "stats/slicesampler.h"

namespace plx {

void CopyRatioModeller::initialize(std::vector<std::vector<double>> values) {
    data = std::move(values);
    dataCount = 0;
    segmentMeans.clear();
    outlierIndicators.clear();
    minimum = 2147483647.0;
    maximum = -2147483647.0;
    // A segment with fewer than two values has no sample variance: the
    // average is over the others (a NaN would poison the whole chain).
    double varianceSum = 0;
    int32_t varianceCount = 0;
    for (const std::vector<double>& d : data) {
        dataCount += int32_t(d.size());
        double sum = 0;
        for (double x : d) {
            sum += x;
            minimum = std::min(minimum, x);
            maximum = std::max(maximum, x);
        }
        const double n = double(d.size());
        // An empty segment gets a NaN mean, which keeps the indexes aligned. It is never used in a
        // sum, as the loops over that segment's values do not run.
        const double mean = sum / n;
        segmentMeans.push_back(mean);
        if (d.size() >= 2) {
            double s = 0, s2 = 0;
            for (double x : d) {
                s += x - mean;
                s2 += (x - mean) * (x - mean);
            }
            // s would be 0 in exact arithmetic; subtracting s * s / n removes the rounding error
            // of the mean. Values 1 and 3 give s2 2 and a variance of 2.
            varianceSum += (s2 - s * s / n) / (n - 1);
            ++varianceCount;
        }
        outlierIndicators.emplace_back(d.size(), false);
    }
    averageVariance = varianceSum / varianceCount;
    if (varianceCount == 0) {
        // No segment has two values: the spread of all values around their
        // segments' means is the only estimate left.
        double s2 = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            for (double x : data[i]) s2 += (x - segmentMeans[i]) * (x - segmentMeans[i]);
        }
        averageVariance = s2 / double(dataCount - 1);
    }
    variance = averageVariance;
    varianceWidth = std::sqrt(2 * averageVariance / dataCount) / 10;
    // The standard error of a mean over a segment of average size: 4 segments, 100 values and a
    // variance of 0.04 give sqrt(0.04 / 25) = 0.04.
    meanWidth = std::sqrt(double(data.size()) * averageVariance / dataCount);
    // Outliers are taken as uniform over the observed range, so a range of 4 has density 1/4 and
    // log density -1.386.
    outlierLogDensity = -std::log(maximum - minimum);
    outlierProbability = 0.05;
    meanSamples.clear();
    indicatorSamples.clear();
    varianceSamples.clear();
    outlierProbabilitySamples.clear();
}

// Terms that do not depend on the mean are left out, so results compare only at the same variance
// and indicators. If every value is flagged as an outlier the function is flat, and the mean may
// land anywhere in the observed range.
double CopyRatioModeller::segmentMeanLogLikelihood(double mean, uint32_t segment) const {
    const std::vector<double>& d = data[segment];
    const std::vector<bool>& outlier = outlierIndicators[segment];
    double sum = 0;
    for (size_t j = 0; j < d.size(); ++j) {
        if (!outlier[j]) sum += (d[j] - mean) * (d[j] - mean);
    }
    return d.empty() ? 0 : -sum / (2 * variance);
}

double CopyRatioModeller::varianceLogLikelihood(double v) const {
    // This term must stay, as it depends on the variance being sampled; without it larger
    // variances would always win. Only the constant in 2 pi is dropped.
    const double halfLog = 0.5 * std::log(v);
    double sum = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const double mean = segmentMeans[i];
        for (size_t j = 0; j < data[i].size(); ++j) {
            if (outlierIndicators[i][j]) continue;
            const double d = data[i][j] - mean;
            sum += -(d * d / (2 * v) + halfLog);
        }
    }
    return sum;
}

// The lower bound keeps the variance above 0, where the log and the division are finite.
double CopyRatioModeller::sampleVariance(Lcg48Random& rng) const {
    return sliceSample(
        rng, [&](double v) { return varianceLogLikelihood(v); }, 1e-10, 10, variance,
        varianceWidth);
}

double CopyRatioModeller::sampleOutlierProbability(Lcg48Random& rng) const {
    int32_t outliers = 0;
    for (const std::vector<bool>& bits : outlierIndicators) {
        for (bool b : bits) outliers += b;
    }
    const double u = rng.nextDouble();
    // Inverts the beta distribution function at one uniform draw. The prior is Beta(5, 95), whose
    // mean is the starting value 0.05; 10 outliers among 100 values give Beta(15, 185) with mean
    // 0.075.
    return boost::math::ibeta_inv(5.0 + outliers, double(dataCount) + 95 - outliers, u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(Lcg48Random& rng) const {
    std::vector<double> means(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i].empty()) {
            // NaN again stands for a segment without values, and no random number is used for it.
            means[i] = NAN;
            continue;
        }
        means[i] = sliceSample(
            rng, [&](double m) { return segmentMeanLogLikelihood(m, uint32_t(i)); }, minimum,
            maximum, segmentMeans[i], meanWidth);
    }
    return means;
}

std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(Lcg48Random& rng) const {
    constexpr double kLog10E = 0.4342944819032518;
    const double outlierWeight = std::log10(outlierProbability) + kLog10E * outlierLogDensity;
    // The full normal constant is needed here because the inlier density is weighed against the
    // uniform outlier density. It is in natural logs and is converted to log10 together with the
    // squared term.
    const double inlierConstant =
        std::log(1 - outlierProbability) - 0.5 * std::log(2 * M_PI * variance);
    std::vector<std::vector<bool>> indicators(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        indicators[i].resize(data[i].size());
        const double mean = segmentMeans[i];
        for (size_t j = 0; j < data[i].size(); ++j) {
            const double d = data[i][j] - mean;
            double w[2] = {outlierWeight, kLog10E * (inlierConstant - d * d / (2 * variance))};
            normalizeFromLog10(w, w + 2, false, false);
            // w[0] serves as the outlier probability. With outlier probability 0.05, range 4 and
            // variance 0.04, a value on the mean weighs 0.0125 against 1.895, about 0.007; at
            // distance 1 the inlier weight falls to about 7e-6 and the probability exceeds 0.999.
            indicators[i][j] = w[0] > rng.nextDouble();
        }
    }
    return indicators;
}

void CopyRatioModeller::run(Lcg48Random& rng, int32_t samples, int32_t burnIn) {
    if (samples < 2) return;
    for (int32_t i = 1; i < samples; ++i) {
        // Each result is stored at once, so the indicators are drawn from this iteration's
        // variance, outlier probability and means, while the variance uses the previous
        // iteration's means and indicators.
        variance = sampleVariance(rng);
        outlierProbability = sampleOutlierProbability(rng);
        segmentMeans = sampleSegmentMeans(rng);
        outlierIndicators = sampleOutlierIndicators(rng);
        // The four sample lists grow together, so one index refers to the same iteration in each.
        // Every kept iteration stores a flag for each value, which dominates memory on large
        // inputs.
        if (i >= burnIn) {
            varianceSamples.push_back(variance);
            outlierProbabilitySamples.push_back(outlierProbability);
            meanSamples.push_back(segmentMeans);
            indicatorSamples.push_back(outlierIndicators);
        }
    }
}

}  // namespace plx
