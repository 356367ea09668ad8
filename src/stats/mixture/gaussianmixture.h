// Variational-Bayes Gaussian mixture over the annotation vectors of sites.
// Every loop over the data runs in chunks of `partsize` on the pool (inline
// without one) and reduces in chunk order: the numbers depend on the seed and
// the chunk size, not on the thread count.
#pragma once

#include <cstdio>
#include <vector>

#include "stats/mixture/datum.h"
#include "stats/mixture/mixtureparam.h"

namespace plx {

namespace JavaUtil { class Random; }
class thread_coop;
class BayesianMultivariateGaussian;

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const MixtureParam& param,
                         JavaUtil::Random* random);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    void train(std::vector<Datum*>& data);
    // contrastive false: lod = log10 likelihood; true: lod = prior + lod -
    // log10 likelihood under this model. Draws values for missing annotations.
    void evaluateData(std::vector<Datum*>& data, bool contrastive);
    void print(FILE* file);

    thread_coop* pool = nullptr;  // not owned; null runs every loop inline
    bool converged = true;        // cleared when an evaluation gives NaN

    // (the rest of the members as the model needs them)
};

// Sets every datum's culprit; chunk size and pool are those of `good`.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);

}  // namespace plx
