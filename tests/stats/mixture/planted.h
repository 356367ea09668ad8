// Planted mixture data for the model tests: points drawn with the
// recalibration's own generator around known means.
#pragma once

#include <memory>
#include <vector>

#include "stats/javarandom.h"
#include "stats/mixture/datum.h"

namespace plx::planted {

struct Cluster {
    double weight;
    std::vector<double> mean;
    std::vector<double> sd;
    // Lower-triangular and row-major, for correlated coordinates: when given,
    // a point is mean + factor z instead of mean + sd z.
    std::vector<double> factor = {};
};

struct Data {
    std::vector<std::unique_ptr<Datum>> owned;
    std::vector<Datum*> data;

    Datum* add(std::vector<double> x) {
        owned.push_back(std::make_unique<Datum>());
        owned.back()->x = std::move(x);
        data.push_back(owned.back().get());
        return owned.back().get();
    }
};

// n points; each picks its cluster by a uniform draw against the weights.
inline Data draw(const std::vector<Cluster>& clusters, int n, int64_t seed) {
    JavaUtil::Random random(seed);
    Data out;
    for (int i = 0; i < n; ++i) {
        double u = random.nextDouble();
        size_t c = 0;
        while (c + 1 < clusters.size() && u >= clusters[c].weight) u -= clusters[c++].weight;
        const Cluster& cluster = clusters[c];
        const size_t dim = cluster.mean.size();
        std::vector<double> z(dim), x(cluster.mean);
        for (double& v : z) v = random.nextGaussian();
        for (size_t j = 0; j < dim; ++j) {
            if (cluster.factor.empty()) {
                x[j] += cluster.sd[j] * z[j];
            } else {
                for (size_t k = 0; k <= j; ++k) x[j] += cluster.factor[j * dim + k] * z[k];
            }
        }
        out.add(std::move(x));
    }
    return out;
}

}  // namespace plx::planted
