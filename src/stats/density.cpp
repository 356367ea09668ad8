// Kernel density mode and curvature width of the copy-number models.
#include "stats/density.h"

#include <algorithm>
#include <cmath>

#include "stats/brent.h"

namespace plx {

namespace {
constexpr double kLogSqrt2Pi = 0.9189385332046727;
}

double kernelDensity(double x, const std::vector<double>& samples, double bandwidth) {
    // The normalising factor goes into the exponent as a log, so each term needs one exp.
    const double logNorm = kLogSqrt2Pi + std::log(bandwidth);
    double sum = 0;
    for (double s : samples) {
        const double z = (x - s) / bandwidth;
        sum += std::exp(-0.5 * z * z - logNorm);
    }
    return sum / double(samples.size());
}

double kdeMode(const std::vector<double>& samples) {
    const double n = double(samples.size());
    double sum = 0;
    for (double s : samples) sum += s;
    const double mean = sum / n;
    double sumD = 0, sumD2 = 0;
    // Starting from the mean keeps it inside [lo, hi] even when rounding puts it just outside the
    // samples.
    double lo = mean, hi = mean;
    for (double s : samples) {
        const double d = s - mean;
        // sumD would be 0 in exact arithmetic; it carries the rounding error of the mean, which
        // the variance below takes out again.
        sumD += d;
        sumD2 += d * d;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const double sd = std::sqrt((sumD2 - sumD * sumD / n) / (n - 1));
    // A single sample gives sd NaN: its value is the mode.
    if (!(std::fabs(sd) >= 1e-10) || std::isnan(mean)) return mean;
    const double bandwidth = 1.06 * sd * std::pow(n, -0.2);
    const BrentOptimizer optimizer(100, 0.01, 0.01 * (hi - lo));
    return optimizer
        .optimize([&](double x) { return kernelDensity(x, samples, bandwidth); }, false, lo, hi,
                  mean)
        .x;
}

double curvatureWidth(const std::function<double(double)>& f, double x) {
    // At most half of |x|, so both probes keep the sign of x.
    const double h = std::min(0.5 * std::fabs(x), 1e-6);
    const double up = f(x + h);
    const double mid = f(x);
    const double down = f(x - h);
    const double g = (up - 2 * mid + down) / (h * h);
    // A normal log density has second derivative -1 / sd^2, so g = -4 gives a width of 0.5. A NaN
    // g fails the test and takes the fallback too.
    return g < 0 ? std::sqrt(-1 / g) : std::fabs(x) / 10;
}

}  // namespace plx
