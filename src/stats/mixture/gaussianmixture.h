// Variational-Bayes Gaussian mixture over the annotation vectors of sites.
// Every loop over the data runs in chunks of `partsize` on the pool (inline
// without one) and reduces in chunk order: the numbers depend on the seed and
// the chunk size, not on the thread count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "stats/mixture/datum.h"
#include "stats/mixture/gaussian.h"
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

    // The steps of training and scoring, in the order train and evaluateData
    // take them.
    void initRandomModel(std::vector<Datum*>& data, int kmeansIterations);
    void assignNearest(std::vector<Datum*>& data);
    void assignNearestChunk(std::vector<Datum*>& data, int start, int end);
    void updateMeans(std::vector<Datum*>& data);
    void updateMeansChunk(std::vector<Datum*>& data, int start, int end,
                          std::vector<std::vector<double>>& sums, std::vector<int>& counts);
    void EStep(const std::vector<Datum*>& data);
    void EStepChunk(const std::vector<Datum*>& data, int start, int end);
    // Returns the summed change of the log10 weights.
    double normalizeMixtureWeights();
    void evaluateModelParam(std::vector<Datum*>& data);
    void precomputeForEvaluation();
    void evaluateDataChunk(std::vector<Datum*>& data, int start, int end, bool contrastive,
                           JavaUtil::Random* random);
    // Log10 likelihood of one datum; missing annotations are integrated out
    // by draws from random, which stay in the datum's x.
    double evaluateDatum(Datum& datum, JavaUtil::Random* random);
    double evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* random);
    // Log10 marginal density of one annotation; NaN when it is missing.
    double evaluateDatumInOneDimension(const Datum& datum, int annotation) const;

    int32_t numGaussians;
    MixtureParam param;
    std::vector<double> empiricalMu;
    DenseMatrix empiricalSigma;
    std::vector<BayesianMultivariateGaussian*> gaussians;  // owned through ownedGaussians
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;  // [component][datum]
    bool readyForEvaluation = false;
    JavaUtil::Random* random;  // not owned

private:
    // The per-datum steps with the caller's scratch of numGaussians doubles,
    // so that chunk loops allocate nothing per datum.
    double evaluateDatum(Datum& datum, JavaUtil::Random* random, double* scratch) const;
    double evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* random, double* scratch) const;
    double logLikelihood(const Datum& datum, double* scratch) const;
    double evaluateDatumInOneDimension(const Datum& datum, int annotation, double* scratch) const;
    friend void findCulpritChunk(std::vector<Datum*>& data, GaussianMixtureModel* good,
                                 GaussianMixtureModel* bad, int start, int end);

    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> ownedGaussians;
};

// One maximisation step of every component from the responsibilities: the
// chunk sums run on the pool (inline without one) and reduce in chunk order.
void maximizeGaussians(const std::vector<Datum*>& data,
                       const std::vector<std::vector<double>>& responsibilities,
                       std::vector<BayesianMultivariateGaussian*>& gaussians,
                       const std::vector<double>& empiricalMu, const DenseMatrix& empiricalSigma,
                       thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                       int chunkSize, bool final);

// Sets every datum's culprit; chunk size and pool are those of `good`.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad);
void findCulpritChunk(std::vector<Datum*>& data, GaussianMixtureModel* good,
                      GaussianMixtureModel* bad, int start, int end);

}  // namespace plx
