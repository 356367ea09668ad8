// One point of a Gaussian mixture: the annotation vector of a site with its
// missing flags, its prior and the score the model writes.
#pragma once

#include <cstdint>
#include <vector>

namespace plx {

class MultivariateGaussian;

struct Datum {
    // Phred prior while a shard is collected, log10 prior odds afterwards.
    double prior = 2.0;
    // Log10 likelihood under the good model, then the final log-odds.
    double lod = 0.0;
    // k-means scratch of the model's random start; not owned.
    MultivariateGaussian* nearestGaussian = nullptr;
    // Index of the worst-fitting annotation, -1 when none.
    int32_t culprit = -1;
    std::vector<double> x;
    // Empty: a value is missing exactly when it is NaN.
    std::vector<bool> missing;

    Datum() = default;
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;
    virtual ~Datum() = default;

    // New values 0.0, new flags set (missing).
    virtual void resize(int n)
    {
        x.resize(n, 0.0);
        missing.resize(n, true);
    }
};

}  // namespace plx
