// The detection power tables; see detectionpower.h.
#include "algo/somatic/detectionpower.h"

#include <algorithm>
#include <cmath>

#include "stats/log10math.h"

namespace plx {

namespace {

// Finds the least alternate count whose log-odds reach a threshold at a depth, then adds up
// binomial probabilities from that count to get a power. The tables do this in init for each depth
// below size, and power falls back to the same computation, with the parameters init saved, for
// other depths. StrandPowerTable stores the count and share instead of a power, because its allele
// fraction arrives with the query.
double binomPmf(int n, int k, double p) {
    return std::pow(10.0, log10BinomialProbability(n, k, std::log10(p)));
}

}  // namespace

std::pair<int, double> findMinAltReads(int n, double error, double contamination, double threshold) {
    double previous = 0;  // LOD(-1)
    for (int i = 0; i <= n; ++i) {
        // At depth 0 this is 0/0, a NaN that fails the threshold test below, so the result is {-1,
        // 0} and the power becomes 0.
        const double m = double(i) / double(n);
        const double llm = (n - i) * std::log10(error * m + (1 - error) * (1 - m)) +
                           i * std::log10((1 - error) * m + (1 - m) * error);
        // The rival model explains at most the contamination; while the observed fraction is no
        // larger than that, both likelihoods agree and the LOD is 0.
        const double g = std::min(contamination, m);
        const double llg = (n - i) * std::log10(error * g + (1 - error) * (1 - g)) +
                           i * std::log10((1 - g) * error + g * (1 - error));
        const double lod = llm - llg;
        // The share is how far the LOD overshoots within its last step: previous 1, lod 3 and
        // threshold 2.5 give 1 - 1.5 / 2 = 0.25.
        if (lod >= threshold) return {i, 1 - (threshold - previous) / (lod - previous)};
        previous = lod;
    }
    return {-1, 0.0};
}

double tumorDetectionPower(int n, int k, double share, double error, double alleleFrac,
                           double smoothing) {
    if (k < 0) return 0;
    // A read shows the alternate base when its allele is read correctly or, weighted by smoothing,
    // when the other allele is misread: error 0.001, alleleFrac 0.1 and smoothing 1 give 0.0999 +
    // 0.0009 = 0.1008.
    const double p = (1 - error) * alleleFrac + smoothing * (1 - alleleFrac) * error;
    double power = 0;
    for (int j = k; j <= n; ++j) power += binomPmf(n, j, p);
    // Counting part of the k - 1 term softens the jumps that a whole-number k would cause between
    // depths.
    if (k > 0) power += binomPmf(n, k - 1, p) * share;
    return power;
}

double normalDetectionPower(int n, double error, double threshold) {
    const double het = n * std::log10(0.5 * error + 0.5 * (1 - error));
    double previous = 0;
    for (int i = 0; i <= n; ++i) {
        const double lod = i * std::log10(1 - error) + (n - i) * std::log10(error) - het;
        if (lod < threshold) {
            previous = lod;
            continue;
        }
        double power = 0;
        // Seeing j reference reads means n - j errors, hence the flipped count.
        for (int j = i; j <= n; ++j) power += binomPmf(n, n - j, error);
        if (i > 0) {
            power += binomPmf(n, n - i + 1, error) * (1 - (threshold - previous) / (lod - previous));
        }
        return power;
    }
    return 0;
}

void TumorPowerTable::init(int size, double error, double contamination, double threshold,
                           double alleleFrac, bool smoothing) {
    error_ = error;
    contamination_ = contamination;
    threshold_ = threshold;
    alleleFrac_ = alleleFrac;
    smoothing_ = smoothing ? 1 : 0;
    powers_.assign(size_t(size), 0.0);
    for (int n = 0; n < size; ++n) {
        const auto [k, share] = findMinAltReads(n, error, contamination, threshold);
        powers_[size_t(n)] = tumorDetectionPower(n, k, share, error, alleleFrac, smoothing_);
    }
}

double TumorPowerTable::power(int n) const {
    if (n >= 0 && size_t(n) < powers_.size()) return powers_[size_t(n)];
    const auto [k, share] = findMinAltReads(n, error_, contamination_, threshold_);
    return tumorDetectionPower(n, k, share, error_, alleleFrac_, smoothing_);
}

void StrandPowerTable::init(int size, double error, double contamination, double threshold,
                            double smoothing) {
    error_ = error;
    contamination_ = contamination;
    threshold_ = threshold;
    smoothing_ = smoothing;
    minAlt_.resize(size_t(size));
    for (int n = 0; n < size; ++n) {
        minAlt_[size_t(n)] = findMinAltReads(n, error, contamination, threshold);
    }
}

double StrandPowerTable::power(int n, double x) const {
    const auto [k, share] = n >= 0 && size_t(n) < minAlt_.size()
                                ? minAlt_[size_t(n)]
                                : findMinAltReads(n, error_, contamination_, threshold_);
    return tumorDetectionPower(n, k, share, error_, x, smoothing_);
}

void NormalPowerTable::init(int size, double error, double threshold) {
    error_ = error;
    threshold_ = threshold;
    powers_.assign(size_t(size), 0.0);
    for (int n = 0; n < size; ++n) powers_[size_t(n)] = normalDetectionPower(n, error, threshold);
}

double NormalPowerTable::power(int n) const {
    if (n >= 0 && size_t(n) < powers_.size()) return powers_[size_t(n)];
    return normalDetectionPower(n, error_, threshold_);
}

}  // namespace plx
