// Posterior summaries of the TNcnv modellers.
#include "algo/tncnv/posterior.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/errorformat.h"
#include "stats/cnvmath/orderstats.h"
#include "stats/density.h"

namespace plx {

// Boils a list of samples down to a mode, an interval and nine percentiles, and compares or joins
// two such summaries. summarizePosterior builds a summary and calls deciles, which works on a copy
// because percentile gets a mutable pointer. A NaN center marks a summary without a usable mode,
// and isSimilar and combineSummaries both check for it before any arithmetic.
std::array<double, 9> deciles(const std::vector<double>& samples) {
    if (samples.empty()) {
        PLX_THROW(std::invalid_argument, "Cannot get percentile for zero-length dataset.");
    }
    std::vector<double> copy = samples;
    std::array<double, 9> out{};
    for (int i = 0; i < 9; ++i) {
        out[i] = percentile(copy.data(), int(copy.size()), true, 10.0 * (i + 1));
    }
    return out;
}

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha) {
    if (samples.empty()) {
        PLX_THROW(std::invalid_argument, "Cannot get posterior for zero-length dataset.");
    }
    // Written as a negation so that a NaN alpha is rejected too.
    if (!(alpha > 0 && alpha < 1)) PLX_THROW(std::invalid_argument, "Alpha should be within 0 and 1.");
    PosteriorSummary s;
    s.center = kdeMode(samples);
    if (std::isnan(s.center)) {
        s.lower = s.upper = NAN;
    } else {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        // Each window spans k + 1 sorted samples: 50 samples at alpha 0.05 give k = 47, so j runs
        // from 0 to 2. If k comes out as n, the loop does not run and the full range stays.
        const size_t k = size_t(std::floor(double(n) * (1 - alpha)));
        s.lower = sorted.front();
        s.upper = sorted.back();
        double width = s.upper - s.lower;
        for (size_t j = 0; j + k < n; ++j) {
            if (sorted[j + k] - sorted[j] < width) {
                s.lower = sorted[j];
                s.upper = sorted[j + k];
                width = s.upper - s.lower;
            }
        }
    }
    s.deciles = deciles(samples);
    return s;
}

bool isSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double threshold) {
    // A summary without a mode counts as similar to anything; combineSummaries then returns the
    // other one.
    if (std::isnan(a.center) || std::isnan(b.center)) return true;
    const double distance = std::fabs(a.center - b.center);
    return threshold * (a.upper - a.lower) > distance || distance < threshold * (b.upper - b.lower);
}

PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b) {
    if (std::isnan(a.center) && !std::isnan(b.center)) return b;
    if (std::isnan(b.center)) return a;
    const double sa = (a.upper - a.lower) / 2;
    const double sb = (b.upper - b.lower) / 2;
    // The narrower interval weighs more. Centers 1 and 2 with half-widths 0.2 and 0.4 weigh 25 and
    // 6.25, so the variance is 0.032 and the center 1.2.
    const double variance = 1 / (1 / (sa * sa) + 1 / (sb * sb));
    PosteriorSummary c = a;
    c.center = (a.center / (sa * sa) + b.center / (sb * sb)) * variance;
    c.lower = c.center - std::sqrt(variance);
    c.upper = c.center + std::sqrt(variance);
    return c;
}

}  // namespace plx
