// Posterior summaries of MCMC sample lists: mode, 95% highest-density
// interval and deciles; the similarity test and the combination of two
// summaries that similar-segment merging uses. Empty lists throw
// std::invalid_argument.
#pragma once

#include <array>
#include <vector>

namespace plx {

struct PosteriorSummary {
    double center = 0;  // posterior mode
    double lower = 0;   // credible interval
    double upper = 0;
    std::array<double, 9> deciles{};  // 10th, 20th, ..., 90th percentiles
};

// Percentiles 10, 20, ..., 90 of the samples.
std::array<double, 9> deciles(const std::vector<double>& samples);

// Kernel-density mode, shortest interval holding floor(n (1 - alpha)) + 1
// sorted samples (the first of equal widths), deciles.
PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha = 0.05);

// Whether the centers lie within threshold interval widths of either.
bool isSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);

// Inverse-variance combination, taking half an interval as a standard
// deviation; the deciles are left as a's.
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

}  // namespace plx
