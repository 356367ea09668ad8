// Variational-Bayes training and scoring of the mixture model. Chunk tasks
// write only their own data, slots and generators; every reduction runs in
// the calling thread in chunk order.
#include "stats/mixture/gaussianmixture.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

#include "base/coop.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "stats/javarandom.h"

namespace plx {

namespace {

constexpr double kMixtureHalfLog10E = -0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// (N - 1) / P + 1 with truncating division: no data make one empty chunk,
// except with chunks of one.
int64_t chunkCount(size_t n, int partsize) { return (int64_t(n) - 1) / partsize + 1; }

// fn(chunk, start, end) for every chunk, as pool tasks awaited in chunk order
// or inline without a pool.
template <class Fn>
void forEachChunk(thread_coop* pool, size_t n, int partsize, Fn&& fn) {
    // With n = 1000 and partsize = 300 there are 999 / 300 + 1 = 4 chunks, the last covering 900
    // to 1000. The split depends on n and partsize, not on the pool, so sums reduced in chunk
    // order come out the same with or without threads.
    const int64_t chunks = chunkCount(n, partsize);
    auto bounds = [&](int64_t c) {
        const int64_t start = c * partsize;
        return std::make_pair(int(start), int(std::min<int64_t>(start + partsize, int64_t(n))));
    };
    if (!pool) {
        for (int64_t c = 0; c < chunks; ++c) {
            const auto [start, end] = bounds(c);
            fn(int(c), start, end);
        }
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(size_t(std::max<int64_t>(chunks, 0)));
    try {
        for (int64_t c = 0; c < chunks; ++c) {
            const auto range = bounds(c);
            // c and the range are copied into the task because they change with the loop; fn is
            // held by reference, so this function must not be left while a task can still run.
            futures.push_back(pool->submit([&fn, c, range] { fn(int(c), range.first, range.second); }));
        }
    } catch (...) {
        // The queued tasks refer to fn: let them finish before unwinding.
        try {
            // A further exception from the wait is dropped so that the one from submission is
            // passed on.
            pool->waitAll(futures.begin(), futures.end());
        } catch (...) {
        }
        throw;
    }
    pool->waitAll(futures.begin(), futures.end());
}

// The sum of 10^v[k] as 10^m x sum: m is the first largest v.
struct ScaledSum {
    double m;
    double sum;
};

// Scaling by the largest exponent avoids underflow: for -400 and -401, 10^v is 0 in a double, yet
// m = -400 and sum = 1.1 give -399.959. A NaN in v reaches sum through pow. An empty range gives
// sum 0, hence -infinity in log10SumLog10.
ScaledSum sumLog10(const double* v, int n) {
    if (n == 0) return {0.0, 0.0};
    double m = v[0];
    for (int k = 1; k < n; ++k)
        if (v[k] > m) m = v[k];
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += std::pow(10.0, v[k] - m);
    return {m, sum};
}

double log10SumLog10(const double* v, int n) {
    const ScaledSum s = sumLog10(v, n);
    return std::log10(s.sum) + s.m;
}

// First pass of the maximisation: adds r * x and r to this chunk's slots, which reduceMean later
// joins. A task touches no slot but chunkIndex, so no lock is needed.
void accumMuChunk(const std::vector<Datum*>& data,
                  const std::vector<std::vector<double>>& responsibilities,
                  std::vector<BayesianMultivariateGaussian*>& gaussians, int start, int end,
                  int chunkIndex) {
    static ProfileCounter* const counter = getProfileCounter("accumMu_compute");
    ProfileTimer timer(counter);
    const size_t numGaussians = gaussians.size();
    std::vector<double> sums(numGaussians, 0.0);
    for (int i = start; i < end; ++i) {
        const double* x = data[i]->x.data();
        for (size_t k = 0; k < numGaussians; ++k) {
            const double r = responsibilities[k][i];
            sums[k] += r;
            double* mu = gaussians[k]->partialMu[chunkIndex].data();
            const int dim = gaussians[k]->dim;
            for (int j = 0; j < dim; ++j) mu[j] += x[j] * r;
        }
    }
    for (size_t k = 0; k < numGaussians; ++k) gaussians[k]->partialSum[chunkIndex] += sums[k];
}

// Second pass: adds r * (x - mu)(x - mu)-transposed. mu must already be the unshrunk mean from
// reduceMean; concurrent tasks read it but do not change it.
void accumSigmaChunk(const std::vector<Datum*>& data,
                     const std::vector<std::vector<double>>& responsibilities,
                     std::vector<BayesianMultivariateGaussian*>& gaussians, int start, int end,
                     int chunkIndex) {
    static ProfileCounter* const counter = getProfileCounter("accumSigma_compute");
    ProfileTimer timer(counter);
    const size_t numGaussians = gaussians.size();
    if (numGaussians == 0) return;
    const int dim = gaussians[0]->dim;
    std::vector<double> d(static_cast<size_t>(dim));
    // The slots were zeroed by resetAccumulators: summing into them is
    // summing into a fresh matrix.
    for (int i = start; i < end; ++i) {
        const double* x = data[i]->x.data();
        for (size_t k = 0; k < numGaussians; ++k) {
            const double r = responsibilities[k][i];
            const double* mu = gaussians[k]->mu.data();
            for (int j = 0; j < dim; ++j) d[j] = x[j] - mu[j];
            DenseMatrix& s = gaussians[k]->partialSigma[chunkIndex];
            for (int j = 0; j < dim; ++j) {
                const double a = d[j] * r;
                double* row = &s(j, 0);
                // The product is symmetric, so the upper triangle is enough; finishCovariance
                // mirrors it.
                for (int l = j; l < dim; ++l) row[l] += a * d[l];
            }
        }
    }
}

// Flags take precedence when present: after evaluateDatumMarginalized has put drawn numbers into
// x, the flag still marks the annotation as missing.
bool isMissing(const Datum& datum, int j) {
    return datum.missing.empty() ? std::isnan(datum.x[j]) : bool(datum.missing[j]);
}

}  // namespace

GaussianMixtureModel::GaussianMixtureModel(int numGaussians, int numAnnotations,
                                           const MixtureParam& param, JavaUtil::Random* random)
    : numGaussians(numGaussians), param(param), empiricalMu(size_t(numAnnotations), 0.0),
      empiricalSigma(numAnnotations, numAnnotations),
      mixtureWeightLog10(size_t(numGaussians), std::log10(1.0 / numGaussians)),
      responsibilities(size_t(numGaussians)), random(random) {
    // chunkCount divides by partsize, so zero must be stopped here.
    if (param.partsize < 1)
        PLX_THROW(std::invalid_argument, "Mixture model: partsize must be at least 1, not %d\n",
                  param.partsize);
    // At least one pass is needed because EStep sizes the responsibilities that evaluateModelParam
    // reads.
    if (param.max_iter < 1)
        PLX_THROW(std::invalid_argument, "Mixture model: max_iter must be at least 1, not %d\n",
                  param.max_iter);
    // A diagonal prior of 0.005 that finishCovariance adds to each component's sigma during
    // training; evaluateModelParam passes a zero matrix instead.
    for (int i = 0; i < numAnnotations; ++i) empiricalSigma(i, i) = 1.0 / 200.0;
    for (int k = 0; k < numGaussians; ++k) {
        ownedGaussians.push_back(std::make_unique<BayesianMultivariateGaussian>(
            numAnnotations, param.prior_counts, param.shrinkage, param.dirichlet));
        // The raw pointers stay valid when ownedGaussians grows, because the objects live on the
        // heap and just their owners move. The k-means steps compare these addresses.
        gaussians.push_back(ownedGaussians.back().get());
    }
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

// Alternates EStep and maximizeGaussians from a random start until the mixture weights settle,
// then refits without priors. EStep comes first in each pass since the maximisation consumes its
// responsibilities; the first one works on the random sigma and the constructor's hyperparameters.
void GaussianMixtureModel::train(std::vector<Datum*>& data) {
    {
        static ProfileCounter* const counter = getProfileCounter("VBEM::initRandomModel");
        ProfileTimer timer(counter);
        initRandomModel(data, param.kmeans_iter);
    }
    if (param.debug) {
        std::fprintf(stderr, "Model after random init\n");
        print(stderr);
    }
    for (int i = 0; i < param.max_iter; ++i) {
        {
            static ProfileCounter* const counter = getProfileCounter("VBEM::EStep");
            ProfileTimer timer(counter);
            EStep(data);
        }
        {
            static ProfileCounter* const counter = getProfileCounter("VBEM::MStep");
            ProfileTimer timer(counter);
            maximizeGaussians(data, responsibilities, gaussians, empiricalMu, empiricalSigma, pool,
                              param.shrinkage, param.dirichlet, param.prior_counts, param.partsize,
                              false);
        }
        const double delta = normalizeMixtureWeights();
        if (param.debug) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // delta is the summed absolute change of the log10 weights. With min_iter = 10 the
        // earliest stop is after i = 9, the tenth pass; max_iter ends the loop even without
        // convergence.
        if (i >= param.min_iter - 1 && delta < param.prob_tol) break;
    }
    {
        static ProfileCounter* const counter = getProfileCounter("VBEM::evaluateModelParam");
        ProfileTimer timer(counter);
        evaluateModelParam(data);
    }
    if (param.debug) {
        std::fprintf(stderr, "Model after EM\n");
        print(stderr);
    }
}

// The generator is consumed in a fixed order: the means, then redraws for empty clusters, then the
// sigmas. Moving a step changes the result for a given seed.
void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int kmeansIterations) {
    for (auto* g : gaussians) g->initRandomMu(*random);
    for (int i = 0; i < kmeansIterations; ++i) {
        assignNearest(data);
        updateMeans(data);
    }
    for (auto* g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->initRandomSigma(*random);
    }
}

void GaussianMixtureModel::assignNearest(std::vector<Datum*>& data) {
    forEachChunk(pool, data.size(), param.partsize,
                 [&](int, int start, int end) { assignNearestChunk(data, start, end); });
}

// The strict comparison gives a tie to the lower index. A datum whose distances are NaN gets a
// null nearestGaussian, and updateMeansChunk then counts it nowhere.
void GaussianMixtureModel::assignNearestChunk(std::vector<Datum*>& data, int start, int end) {
    for (int i = start; i < end; ++i) {
        Datum& datum = *data[i];
        double best = DBL_MAX;
        MultivariateGaussian* nearest = nullptr;
        for (auto* g : gaussians) {
            const double d = g->distanceSquared(datum);
            if (d < best) {
                best = d;
                nearest = g;
            }
        }
        datum.nearestGaussian = nearest;
    }
}

// The old means can be cleared first because assignNearest has already stored the assignments.
// Sums and counts are kept per chunk and added in chunk order, so rounding does not depend on
// thread timing.
void GaussianMixtureModel::updateMeans(std::vector<Datum*>& data) {
    const int dim = int(empiricalMu.size());
    for (auto* g : gaussians) g->mu.assign(size_t(dim), 0.0);
    const int64_t chunks = chunkCount(data.size(), param.partsize);
    std::vector<std::vector<std::vector<double>>> sums(
        size_t(std::max<int64_t>(chunks, 0)),
        std::vector<std::vector<double>>(size_t(numGaussians), std::vector<double>(size_t(dim), 0.0)));
    std::vector<std::vector<int>> counts(size_t(std::max<int64_t>(chunks, 0)),
                                         std::vector<int>(size_t(numGaussians), 0));
    forEachChunk(pool, data.size(), param.partsize, [&](int c, int start, int end) {
        updateMeansChunk(data, start, end, sums[c], counts[c]);
    });
    std::vector<int64_t> totals(size_t(numGaussians), 0);
    for (size_t c = 0; c < sums.size(); ++c) {
        for (int k = 0; k < numGaussians; ++k) {
            std::vector<double>& mu = gaussians[k]->mu;
            for (int j = 0; j < dim; ++j) mu[j] += sums[c][k][j];
            totals[k] += counts[c][k];
        }
    }
    for (int k = 0; k < numGaussians; ++k) {
        if (totals[k] != 0) {
            for (double& m : gaussians[k]->mu) m /= double(totals[k]);
        } else {
            // An empty cluster has no mean and gets a new random one; this runs in the calling
            // thread, so the model's generator is not shared with tasks.
            gaussians[k]->initRandomMu(*random);
        }
    }
}

void GaussianMixtureModel::updateMeansChunk(std::vector<Datum*>& data, int start, int end,
                                            std::vector<std::vector<double>>& sums,
                                            std::vector<int>& counts) {
    for (int i = start; i < end; ++i) {
        const Datum& datum = *data[i];
        for (int k = 0; k < numGaussians; ++k) {
            if (datum.nearestGaussian != gaussians[k]) continue;
            ++counts[k];
            std::vector<double>& sum = sums[k];
            for (size_t j = 0; j < sum.size(); ++j) sum[j] += datum.x[j];
        }
    }
}

// Prepares the components and sizes the responsibilities before the tasks start, because the tasks
// read the former and write element i of the latter without locks. The hp_lambda sum must be
// complete before the first precomputeDenominatorVB, which sets a component's weight against that
// total.
void GaussianMixtureModel::EStep(const std::vector<Datum*>& data) {
    double sumHpLambda = 0.0;
    for (auto* g : gaussians) sumHpLambda += g->hp_lambda;
    for (int k = 0; k < numGaussians; ++k) {
        gaussians[k]->precomputeDenominatorVB(sumHpLambda);
        responsibilities[k].resize(data.size(), 0.0);
    }
    forEachChunk(pool, data.size(), param.partsize,
                 [&](int, int start, int end) { EStepChunk(data, start, end); });
}

// Turns log densities into shares that sum to 1 for a datum: l = -3 and -4 give p = 1 and 0.1, so
// the shares are 0.909 and 0.091. mixtureWeightLog10 is not added, as the variational constant
// already holds the expected log weight.
void GaussianMixtureModel::EStepChunk(const std::vector<Datum*>& data, int start, int end) {
    static ProfileCounter* const counter = getProfileCounter("EStep_compute");
    ProfileTimer timer(counter);
    if (numGaussians == 0) return;
    std::vector<double> l(static_cast<size_t>(numGaussians));
    std::vector<double> p(static_cast<size_t>(numGaussians));
    for (int i = start; i < end; ++i) {
        const Datum& datum = *data[i];
        for (int k = 0; k < numGaussians; ++k) l[k] = gaussians[k]->evaluateDatumLog10(datum);
        double m = l[0];
        for (int k = 1; k < numGaussians; ++k)
            if (l[k] > m) m = l[k];
        double s = 0.0;
        for (int k = 0; k < numGaussians; ++k) {
            p[k] = std::pow(10.0, l[k] - m);
            s += p[k];
        }
        for (int k = 0; k < numGaussians; ++k) responsibilities[k][i] = p[k] / s;
    }
}

// Two passes over the data are required: the scatter is taken around means that exist only once
// reduceMean has joined the chunks. Resets and reductions run between the waits, so no task sees a
// half-updated component.
void maximizeGaussians(const std::vector<Datum*>& data,
                       const std::vector<std::vector<double>>& responsibilities,
                       std::vector<BayesianMultivariateGaussian*>& gaussians,
                       const std::vector<double>& empiricalMu, const DenseMatrix& empiricalSigma,
                       thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                       int chunkSize, bool final) {
    const int chunks = int(chunkCount(data.size(), chunkSize));
    for (auto* g : gaussians) g->resetAccumulators(chunks, final);
    forEachChunk(pool, data.size(), chunkSize, [&](int c, int start, int end) {
        accumMuChunk(data, responsibilities, gaussians, start, end, c);
    });
    for (auto* g : gaussians) g->reduceMean(chunks, empiricalMu, shrinkage);
    forEachChunk(pool, data.size(), chunkSize, [&](int c, int start, int end) {
        accumSigmaChunk(data, responsibilities, gaussians, start, end, c);
    });
    for (auto* g : gaussians)
        g->finishCovariance(chunks, empiricalMu, empiricalSigma, final, shrinkage, dirichlet,
                            priorCounts);
}

// Sets the weights to probSum over the total and returns the summed change. From two equal
// weights, probSum 75 and 25 give -0.125 and -0.602, a delta of 0.477. A zero probSum would make
// delta infinite; the 1e-10 training seed and the floor in makePositiveDefinite keep it positive.
double GaussianMixtureModel::normalizeMixtureWeights() {
    if (numGaussians == 0) return 0.0;
    double total = 0.0;
    for (auto* g : gaussians) total += g->probSum;
    std::vector<double> w(static_cast<size_t>(numGaussians));
    for (int k = 0; k < numGaussians; ++k) w[k] = std::log10(gaussians[k]->probSum / total);
    double m = w[0];
    for (int k = 1; k < numGaussians; ++k)
        if (w[k] > m) m = w[k];
    std::vector<double> p(static_cast<size_t>(numGaussians));
    double s = 0.0;
    for (int k = 0; k < numGaussians; ++k) {
        p[k] = std::pow(10.0, w[k] - m);
        s += p[k];
    }
    double delta = 0.0;
    for (int k = 0; k < numGaussians; ++k) {
        w[k] = std::log10(p[k] / s);
        delta += std::fabs(mixtureWeightLog10[k] - w[k]);
        mixtureWeightLog10[k] = w[k];
    }
    return delta;
}

// With zero shrinkage the mean is not pulled towards the prior and the wishart term is zero, so a
// component becomes the plain weighted mean and covariance under the last EStep's
// responsibilities.
void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data) {
    const int dim = int(empiricalMu.size());
    const std::vector<double> zeroMu(size_t(dim), 0.0);
    const DenseMatrix zeroSigma(dim, dim);
    maximizeGaussians(data, responsibilities, gaussians, zeroMu, zeroSigma, pool, 0.0, 0.0, 0.0,
                      param.partsize, true);
    // Has to precede the weight update: it lifts a zero probSum to 1e-20, whose logarithm is
    // finite.
    for (auto* g : gaussians) g->makePositiveDefinite(0.0001);
    normalizeMixtureWeights();
}

// Belongs after training: EStep leaves the variational constant and scaled inverse in the same
// fields, and these calls replace them with those of the plain normal density.
void GaussianMixtureModel::precomputeForEvaluation() {
    for (auto* g : gaussians) g->precomputeForEvaluation();
    readyForEvaluation = true;
}

// A call with contrastive false stores this model's log likelihood in lod; a later call on the
// other model with contrastive true combines its own value with that and with prior.
void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool contrastive) {
    static ProfileCounter* const counter = getProfileCounter("VBEM::evaluateData");
    ProfileTimer timer(counter);
    if (!readyForEvaluation) precomputeForEvaluation();
    if (param.debug) std::fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
    // One generator serves the chunks one after another in the calling thread, so the draws follow
    // data order and do not vary with partsize.
    if (param.consistent) {
        forEachChunk(nullptr, data.size(), param.partsize, [&](int, int start, int end) {
            evaluateDataChunk(data, start, end, contrastive, random);
        });
        return;
    }
    // One generator per chunk, seeded from one draw hashed with the chunk
    // index, so that the draws do not depend on which thread runs a chunk.
    const int32_t o = int32_t(uint32_t(uint64_t(random->nextLong())));
    const uint32_t base = uint32_t(o >> 2) + (uint32_t(o) << 6) + 0x9E3779B9u;
    const int64_t chunks = chunkCount(data.size(), param.partsize);
    std::vector<JavaUtil::Random> generators(size_t(std::max<int64_t>(chunks, 0)));
    for (int64_t c = 0; c < chunks; ++c)
        generators[c].setSeed(int64_t(int32_t((base + uint32_t(c)) ^ uint32_t(o))));
    forEachChunk(pool, data.size(), param.partsize, [&](int c, int start, int end) {
        evaluateDataChunk(data, start, end, contrastive, &generators[c]);
    });
}

// A NaN score clears converged, and other chunks stop at their next datum. The lod values may then
// be a mix of old and new, so converged has to be checked before they are used.
void GaussianMixtureModel::evaluateDataChunk(std::vector<Datum*>& data, int start, int end,
                                             bool contrastive, JavaUtil::Random* generator) {
    // The one field that tasks share for writing; only its fall to false
    // matters.
    std::atomic_ref<bool> ok(converged);
    std::vector<double> scratch(static_cast<size_t>(numGaussians));
    for (int i = start; i < end; ++i) {
        if (!ok.load(std::memory_order_relaxed)) return;
        Datum& datum = *data[i];
        const double v = evaluateDatum(datum, generator, scratch.data());
        if (std::isnan(v)) {
            ok.store(false, std::memory_order_relaxed);
            return;
        }
        if (!contrastive) {
            datum.lod = v;
        } else if (std::fabs(datum.lod) > DBL_MAX) {
            // An infinite lod cannot form a log-odds; the datum gets a random value between one
            // and two times min_accept_lod instead.
            datum.lod = param.min_accept_lod * (generator->nextDouble() + 1.0);
        } else {
            // With prior = -2, a good likelihood of -3 and a bad one of -5, the log-odds are (-2 +
            // 5) - 3 = 0.
            datum.lod = (datum.prior - v) + datum.lod;
        }
    }
}

double GaussianMixtureModel::evaluateDatum(Datum& datum, JavaUtil::Random* generator) {
    std::vector<double> scratch(static_cast<size_t>(numGaussians));
    return evaluateDatum(datum, generator, scratch.data());
}

double GaussianMixtureModel::evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* generator) {
    std::vector<double> scratch(static_cast<size_t>(numGaussians));
    return evaluateDatumMarginalized(datum, generator, scratch.data());
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& datum, int annotation) const {
    std::vector<double> scratch(static_cast<size_t>(numGaussians));
    return evaluateDatumInOneDimension(datum, annotation, scratch.data());
}

double GaussianMixtureModel::logLikelihood(const Datum& datum, double* v) const {
    for (int k = 0; k < numGaussians; ++k)
        v[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateDatumLog10(datum);
    return log10SumLog10(v, numGaussians);
}

// One set flag is enough for the sampling path. With an empty missing vector the loop does not
// run, and a NaN in x carries through to the result.
double GaussianMixtureModel::evaluateDatum(Datum& datum, JavaUtil::Random* generator,
                                           double* scratch) const {
    for (bool flag : datum.missing)
        if (flag) return evaluateDatumMarginalized(datum, generator, scratch);
    return logLikelihood(datum, scratch);
}

// Estimates the likelihood by averaging over standard normal draws for the missing annotations.
// The average is taken on the linear scale and converted to log10 at the end. x keeps the last
// draws, and the flags must cover every annotation. Without a draw the result is 0 / 0, NaN.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* generator,
                                                       double* scratch) const {
    const int dim = int(datum.x.size());
    double sum = 0.0;
    int64_t draws = 0;
    auto likelihood = [&] {
        for (int k = 0; k < numGaussians; ++k)
            scratch[k] = mixtureWeightLog10[k] + gaussians[k]->evaluateDatumLog10(datum);
        const ScaledSum s = sumLog10(scratch, numGaussians);
        return std::pow(10.0, s.m) * s.sum;
    };
    // Mode 0 redraws one missing annotation at a time while the others keep their current values;
    // otherwise they are redrawn together. With 2 missing and iter_for_marginal = 10 both ways
    // take 20 draws.
    if (param.iter_for_marginal_mode == 0) {
        for (int j = 0; j < dim; ++j) {
            if (!datum.missing[j]) continue;
            for (int n = 0; n < param.iter_for_marginal; ++n) {
                datum.x[j] = generator->nextGaussian();
                sum += likelihood();
                ++draws;
            }
        }
    } else {
        int missing = 0;
        for (int j = 0; j < dim; ++j) missing += datum.missing[j] ? 1 : 0;
        const int64_t total = int64_t(param.iter_for_marginal) * missing;
        for (int64_t n = 0; n < total; ++n) {
            for (int j = 0; j < dim; ++j)
                if (datum.missing[j]) datum.x[j] = generator->nextGaussian();
            sum += likelihood();
            ++draws;
        }
    }
    return std::log10(sum / double(draws));
}

double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& datum, int annotation,
                                                         double* v) const {
    // NaN tells findCulpritChunk to pass over this annotation.
    if (isMissing(datum, annotation)) return NAN;
    for (int k = 0; k < numGaussians; ++k) {
        const BayesianMultivariateGaussian& g = *gaussians[k];
        const double s = g.sigma(annotation, annotation);
        const double t = (datum.x[annotation] - g.mu[annotation]) / s;
        v[k] = (t * t * kMixtureHalfLog10E - std::log10(kSqrtTwoPi * s)) + mixtureWeightLog10[k];
    }
    return log10SumLog10(v, numGaussians);
}

void GaussianMixtureModel::print(FILE* file) {
    std::fprintf(file, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, int>> order;
    for (int k = 0; k < numGaussians; ++k) order.emplace_back(mixtureWeightLog10[k], k);
    // Sorted ascending and walked backwards, so the heaviest component comes first and, of equal
    // weights, the higher index.
    std::sort(order.begin(), order.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::fprintf(file, "Gaussians[%d]:\n", it->second);
        std::fprintf(file, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[it->second]->print(file, "    ");
    }
}

void findCulpritChunk(std::vector<Datum*>& data, GaussianMixtureModel* good,
                      GaussianMixtureModel* bad, int start, int end) {
    std::vector<double> goodScratch(size_t(good->numGaussians));
    std::vector<double> badScratch(size_t(bad->numGaussians));
    for (int i = start; i < end; ++i) {
        Datum& datum = *data[i];
        datum.culprit = -1;
        double best = DBL_MAX;
        const int dim = int(datum.x.size());
        for (int j = 0; j < dim; ++j) {
            const double g = good->evaluateDatumInOneDimension(datum, j, goodScratch.data());
            const double b = bad->evaluateDatumInOneDimension(datum, j, badScratch.data());
            if (!std::isnan(g) && !std::isnan(b) && g - b < best) {
                best = g - b;
                datum.culprit = j;
            }
        }
    }
}

// The good model's pool and partsize decide the split; the bad model's are not consulted. Both
// models are only read, so the tasks can share them.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    static ProfileCounter* const counter = getProfileCounter("findCulprit");
    ProfileTimer timer(counter);
    forEachChunk(good->pool, data.size(), good->param.partsize,
                 [&](int, int start, int end) { findCulpritChunk(data, good, bad, start, end); });
}

}  // namespace plx
