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
        std::vector<double> x(clusters[c].mean.size());
        for (size_t j = 0; j < x.size(); ++j)
            x[j] = clusters[c].mean[j] + clusters[c].sd[j] * random.nextGaussian();
        out.add(std::move(x));
    }
    return out;
}

}  // namespace plx::planted
