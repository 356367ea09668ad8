/*
 * Checks the mixture model's training, scoring, culprit search, repair of empty components and
 * text dump. Training is compared with the planted parameters and with scikit-learn, through files
 * exchanged with a Python script. The scoring tests skip training: FixedModel writes means,
 * covariances and weights straight into a model, and closed formulas or a replayed random
 * generator supply the expected scores. Scores travel in each datum's lod field, which a later
 * evaluation overwrites, so the tests copy or preset it before the next call.
 */
#include "stats/mixture/gaussianmixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/coop.h"
#include "planted.h"
#include "stats/javarandom.h"
#include "stats/mixture/gaussian.h"
#include "support/testsupport.h"

namespace plx {

namespace {

const std::vector<planted::Cluster> kTwoClusters = {
    {0.3, {-2.0, 1.0, 0.0}, {0.5, 0.4, 0.6}},
    {0.7, {2.0, -1.0, 1.0}, {0.7, 0.5, 0.3}},
};

// The components by ascending first mean coordinate.
std::vector<const BayesianMultivariateGaussian*> byFirstMean(const GaussianMixtureModel& model,
                                                             std::vector<double>* weights) {
    // Indices are sorted rather than the component pointers, because the weights sit in a separate
    // vector with the same numbering and must follow the same order. The returned pointers are
    // borrowed from the model and must not outlive it.
    std::vector<int> order(model.gaussians.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = int(k);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return model.gaussians[a]->mu[0] < model.gaussians[b]->mu[0]; });
    std::vector<const BayesianMultivariateGaussian*> out;
    weights->clear();
    for (int k : order) {
        out.push_back(model.gaussians[k]);
        // Weights are stored as log10, so a stored -1 comes out as 0.1.
        weights->push_back(std::pow(10.0, model.mixtureWeightLog10[k]));
    }
    return out;
}

// Three well separated, correlated clusters in four dimensions.
const std::vector<planted::Cluster> kThreeClusters = {
    {0.2,
     {-5.0, 1.0, 0.0, 2.0},
     {},
     {0.6, 0, 0, 0, 0.3, 0.5, 0, 0, 0, -0.2, 0.7, 0, 0.1, 0, 0.2, 0.4}},
    {0.5,
     {0.0, -1.0, 1.0, 0.0},
     {},
     {1.0, 0, 0, 0, -0.4, 0.6, 0, 0, 0.2, 0.1, 0.5, 0, 0, 0.3, -0.2, 0.8}},
    {0.3,
     {5.0, 0.0, -1.0, -2.0},
     {},
     {0.8, 0, 0, 0, 0, 0.4, 0, 0, 0.3, 0.3, 0.9, 0, -0.2, 0, 0.1, 0.3}},
};

// Weights within 0.01, means within 0.05 and covariances within 5% of the
// diagonal scale, components in ascending order of the first mean.
void expectSameFit(const std::vector<const BayesianMultivariateGaussian*>& components,
                   const std::vector<double>& weights, const std::vector<double>& expectedWeights,
                   const std::vector<std::vector<double>>& expectedMeans,
                   const std::vector<std::vector<double>>& expectedSigmas, const char* what) {
    // Components and expected values are matched by position, so both sides must already be sorted
    // by first mean, and the expected vectors need at least as many entries as there are
    // components.
    for (size_t c = 0; c < components.size(); ++c) {
        const int dim = components[c]->dim;
        EXPECT_NEAR(weights[c], expectedWeights[c], 0.01) << what << " " << c;
        for (int i = 0; i < dim; ++i) {
            EXPECT_NEAR(components[c]->mu[i], expectedMeans[c][i], 0.05)
                << what << " " << c << "," << i;
            for (int j = 0; j < dim; ++j) {
                // Scaling by both diagonals leaves a usable tolerance where the expected
                // covariance is zero. In the first planted cluster the variances of coordinates 0
                // and 2 are 0.36 and 0.53 and their covariance is 0, so the allowed error is 0.05
                // * sqrt(0.36 * 0.53), about 0.022.
                const double scale =
                    std::sqrt(expectedSigmas[c][i * dim + i] * expectedSigmas[c][j * dim + j]);
                EXPECT_NEAR(components[c]->sigma(i, j), expectedSigmas[c][i * dim + j],
                            0.05 * scale)
                    << what << " " << c << "," << i << "," << j;
            }
        }
    }
}

// Trained on 200k points of three planted clusters with two threads, the
// model finds them and agrees with scikit-learn's variational mixture under
// the same priors; every datum's score is the mixture density that scipy
// computes from the fitted parameters.
TEST(GaussianMixtureModel, TrainingMatchesScikitLearn) {
    const int dim = 4, k = 3, n = 200000;
    planted::Data points = planted::draw(kThreeClusters, n, 20261215);
    JavaUtil::Random random(47382911);
    thread_coop pool;
    for (int t = 0; t < 2; ++t) pool.addThread([] {});
    GaussianMixtureModel model(k, dim, MixtureParam(), &random);
    // The model holds a plain pointer, so the pool has to outlive its use; declared earlier, it is
    // also destroyed later than the model.
    model.pool = &pool;
    model.train(points.data);
    std::vector<double> weights;
    const auto components = byFirstMean(model, &weights);
    std::vector<double> plantedWeights;
    std::vector<std::vector<double>> plantedMeans, plantedSigmas;
    // The planted covariance is the factor times its transpose, so entry (i, j) is the dot product
    // of rows i and j. In the first cluster, rows 0.6 and 0.3, 0.5 give 0.36 for (0, 0), 0.18 for
    // (0, 1) and 0.34 for (1, 1). The clusters are listed with first means -5, 0 and 5, which is
    // already the order that byFirstMean returns.
    for (const planted::Cluster& c : kThreeClusters) {
        plantedWeights.push_back(c.weight);
        plantedMeans.push_back(c.mean);
        std::vector<double> sigma(dim * dim, 0.0);
        for (int i = 0; i < dim; ++i)
            for (int j = 0; j < dim; ++j)
                for (int l = 0; l < dim; ++l)
                    sigma[i * dim + j] += c.factor[i * dim + l] * c.factor[j * dim + l];
        plantedSigmas.push_back(sigma);
    }
    expectSameFit(components, weights, plantedWeights, plantedMeans, plantedSigmas, "planted");

    // The comparison with the planted values has already run here, so it does not depend on Python
    // being installed.
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import sklearn' 2>/dev/null") == 0,
                      "/usr/bin/python3 with sklearn is missing");
    model.evaluateData(points.data, false);
    ASSERT_TRUE(model.converged);
    testsupport::TempDir dir;
    std::vector<double> x, fitted;
    x.reserve(size_t(n) * dim);
    for (const Datum* d : points.data) x.insert(x.end(), d->x.begin(), d->x.end());
    // Each component becomes one record of 1 + 4 + 16 = 21 doubles: log10 weight, mean,
    // covariance. The script reshapes the file to that width, so both sides must change together.
    // The model's own component order will do, since the density is a sum over components, and a
    // symmetric covariance reads the same by rows or by columns.
    for (int c = 0; c < k; ++c) {
        const BayesianMultivariateGaussian& g = *model.gaussians[c];
        fitted.push_back(model.mixtureWeightLog10[c]);
        fitted.insert(fitted.end(), g.mu.begin(), g.mu.end());
        fitted.insert(fitted.end(), g.sigma.data(), g.sigma.data() + dim * dim);
    }
    // Writes the raw bytes of the doubles with no header, which is what np.fromfile reads by
    // default as float64.
    auto write = [&](const std::string& name, const std::vector<double>& values) {
        testsupport::writeFile(dir.file(name),
                               std::string(reinterpret_cast<const char*>(values.data()),
                                           values.size() * sizeof(double)));
    };
    write("points", x);
    write("fitted", fitted);
    // sklearn's fit, components by their first mean: weight, mean,
    // covariance; then log10 of our fitted mixture's density at every point.
    testsupport::writeFile(dir.file("fit.py"), R"(
import sys
import numpy as np
from scipy.special import logsumexp
from scipy.stats import multivariate_normal
from sklearn.mixture import BayesianGaussianMixture
points, fitted, sk, lod = sys.argv[1:5]
d, k = int(sys.argv[5]), int(sys.argv[6])
x = np.fromfile(points).reshape(-1, d)
m = BayesianGaussianMixture(n_components=k, covariance_type='full',
                            weight_concentration_prior_type='dirichlet_distribution',
                            weight_concentration_prior=0.001, mean_precision_prior=1.0,
                            mean_prior=np.zeros(d), degrees_of_freedom_prior=20.0,
                            covariance_prior=np.eye(d) / 200.0, max_iter=1000, tol=1e-6,
                            random_state=0).fit(x)
if not m.converged_:
    sys.exit('sklearn did not converge')
order = np.argsort(m.means_[:, 0])
np.concatenate([m.weights_[order], m.means_[order].ravel(),
                m.covariances_[order].ravel()]).astype(np.float64).tofile(sk)
f = np.fromfile(fitted).reshape(k, 1 + d + d * d)
log = np.array([f[c, 0] * np.log(10.0) +
                multivariate_normal(f[c, 1:1 + d], f[c, 1 + d:].reshape(d, d)).logpdf(x)
                for c in range(k)])
(logsumexp(log, axis=0) / np.log(10.0)).astype(np.float64).tofile(lod)
)");
    // The arguments must keep the order in which the script unpacks sys.argv. A fit that does not
    // converge leaves through sys.exit with a message, which gives a nonzero status and fails this
    // assertion before any result file is read.
    ASSERT_EQ(
        testsupport::run("/usr/bin/python3 " + dir.file("fit.py") + " " + dir.file("points") + " " +
                         dir.file("fitted") + " " + dir.file("sk") + " " + dir.file("lod") + " " +
                         std::to_string(dim) + " " + std::to_string(k)),
        0);
    auto read = [&](const std::string& name) {
        const std::string bytes = testsupport::readFile(dir.file(name));
        std::vector<double> values(bytes.size() / sizeof(double));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
        return values;
    };
    const std::vector<double> sk = read("sk");
    // Guards the iterator arithmetic below, which would run past the end of a short file. For k =
    // 3 and dim = 4 the file holds 3 * 21 = 63 doubles.
    ASSERT_EQ(sk.size(), size_t(k * (1 + dim + dim * dim)));
    std::vector<double> skWeights(sk.begin(), sk.begin() + k);
    std::vector<std::vector<double>> skMeans, skSigmas;
    for (int c = 0; c < k; ++c) {
        // Unlike the fitted file, this one is grouped by kind: 3 weights, then 12 mean values,
        // then 48 covariance values. For c = 1 the mean starts at 3 + 4 = 7 and the covariance at
        // 3 + 12 + 16 = 31.
        const auto mean = sk.begin() + k + c * dim;
        skMeans.emplace_back(mean, mean + dim);
        const auto sigma = sk.begin() + k + k * dim + c * dim * dim;
        skSigmas.emplace_back(sigma, sigma + dim * dim);
    }
    expectSameFit(components, weights, skWeights, skMeans, skSigmas, "sklearn");

    // Absolute on log10 densities, which lie between about -1 and -40.
    const std::vector<double> lod = read("lod");
    ASSERT_EQ(lod.size(), size_t(n));
    int misses = 0;
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        const double error = std::fabs(points.data[i]->lod - lod[i]);
        // The negated comparison also counts a NaN difference as a miss, which error > 1e-9 would
        // let through. Such a miss does not show in worst, because std::max keeps its first
        // argument when the second is NaN.
        if (!(error <= 1e-9)) ++misses;
        worst = std::max(worst, error);
    }
    EXPECT_EQ(misses, 0) << "largest difference " << worst;
}

// A model with fixed components, ready for scoring.
struct FixedModel {
    // Declared ahead of the model, which is given its address, so that the generator is destroyed
    // after it.
    JavaUtil::Random random{5};
    MixtureParam param;
    std::unique_ptr<GaussianMixtureModel> model;

    FixedModel(const std::vector<std::vector<double>>& means, const std::vector<double>& variances,
               const std::vector<double>& weights) {
        model = std::make_unique<GaussianMixtureModel>(int(means.size()), int(means[0].size()),
                                                       param, &random);
        build(means, variances, weights);
    }
    void build(const std::vector<std::vector<double>>& means, const std::vector<double>& variances,
               const std::vector<double>& weights) {
        for (size_t k = 0; k < means.size(); ++k) {
            BayesianMultivariateGaussian& g = *model->gaussians[k];
            g.mu = means[k];
            for (int i = 0; i < g.dim; ++i) g.sigma(i, i) = variances[k];
            // Gives the first two coordinates a correlation of 0.3, so a scorer that ignored
            // off-diagonal entries would be noticed. It also means that the means need at least
            // two coordinates.
            g.sigma(0, 1) = g.sigma(1, 0) = 0.3 * variances[k];
            model->mixtureWeightLog10[k] = std::log10(weights[k]);
        }
    }
};

// log10 of sum_k w_k N(x; mu_k, sigma_k) for two-dimensional components.
double mixtureLog10(const GaussianMixtureModel& model, const std::vector<double>& x) {
    double sum = 0.0;
    for (size_t k = 0; k < model.gaussians.size(); ++k) {
        const BayesianMultivariateGaussian& g = *model.gaussians[k];
        // Inverts the 2 x 2 covariance by hand, independently of the model's own matrix code. For
        // variance 2, mean (-1, 2) and the point (0, 0): a = d = 2, b = 0.6, det = 3.64, u = 1, v
        // = -2, so q = (2 + 2.4 + 8) / 3.64, about 3.41. With weight 1 the result is about -1.82.
        const double a = g.sigma(0, 0), b = g.sigma(0, 1), d = g.sigma(1, 1);
        const double det = a * d - b * b;
        const double u = x[0] - g.mu[0], v = x[1] - g.mu[1];
        const double q = (d * u * u - 2 * b * u * v + a * v * v) / det;
        sum += std::pow(10.0, model.mixtureWeightLog10[k]) * std::exp(-0.5 * q) /
               (2 * M_PI * std::sqrt(det));
    }
    return std::log10(sum);
}

TEST(GaussianMixtureModel, EvaluatesLikelihoodAndContrastiveLod) {
    FixedModel good({{0.0, 0.0}, {3.0, 1.0}}, {1.0, 0.5}, {0.25, 0.75});
    FixedModel bad({{-1.0, 2.0}}, {2.0}, {1.0});
    planted::Data points;
    for (double x : {-2.0, 0.0, 0.5, 3.0, 7.0}) points.add({x, 0.5 * x});
    good.model->evaluateData(points.data, false);
    std::vector<double> positive;
    for (Datum* d : points.data) {
        EXPECT_NEAR(d->lod, mixtureLog10(*good.model, d->x), 1e-12);
        // Kept because the bad model's evaluation needs this score as input and then replaces it
        // with the contrast.
        positive.push_back(d->lod);
        d->prior = 1.25;
    }
    // An infinite positive score is replaced by a draw in (2, 1] x min_accept_lod.
    points.data[4]->lod = INFINITY;
    bad.model->evaluateData(points.data, true);
    // The contrast is prior minus bad score plus good score, all in log10. The point (0, 0) scores
    // about -1.379 under the good model and -1.819 under the bad one, which gives 1.25 + 1.819 -
    // 1.379, about 1.69.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(points.data[i]->lod, (1.25 - mixtureLog10(*bad.model, points.data[i]->x)) + positive[i],
                    1e-12);
    EXPECT_GT(points.data[4]->lod, -4000.0);
    EXPECT_LE(points.data[4]->lod, -2000.0);
    EXPECT_TRUE(good.model->converged);
    EXPECT_TRUE(bad.model->converged);
}

// Missing annotations are integrated out by draws from the chunk's
// generator; the last draw stays in x.
TEST(GaussianMixtureModel, MarginalisesMissingAnnotations) {
    FixedModel fixed({{0.0, 0.0, 1.0}, {2.0, 1.0, -1.0}}, {1.0, 0.5}, {0.4, 0.6});
    GaussianMixtureModel& model = *fixed.model;
    // The test calls evaluateDatum directly, so it has to prepare the components itself; the tests
    // that go through evaluateData make no such call.
    model.precomputeForEvaluation();
    // Returns the plain density, not its log10, because the average over draws is taken on
    // densities. The fresh datum is given no missing flags, so the call needs no generator and
    // gets a null one.
    auto likelihood = [&](const std::vector<double>& x) {
        Datum full;
        full.x = x;
        return std::pow(10.0, model.evaluateDatum(full, nullptr));
    };
    struct Case {
        int mode;
        std::vector<bool> missing;
    };
    for (const Case& c : {Case{0, {false, true, false}}, Case{0, {true, false, true}},
                          Case{1, {true, false, true}}}) {
        Datum datum;
        datum.x = {0.5, 0.25, 1.0};
        datum.missing = c.missing;
        model.param.iter_for_marginal_mode = c.mode;
        // Two generators with the same seed: the model consumes one while the test repeats the
        // draws from the other.
        JavaUtil::Random drawn(99), replay(99);
        const double got = model.evaluateDatum(datum, &drawn);
        std::vector<double> x = {0.5, 0.25, 1.0};
        double sum = 0.0;
        int draws = 0;
        // Mode 0 treats the missing annotations one after another, with 20 draws each. With
        // annotations 0 and 2 missing, the first 20 points still use the supplied 1.0 in x[2], and
        // the next 20 keep the last draw in x[0]. Carrying x across the loops reproduces this.
        if (c.mode == 0) {
            for (int j = 0; j < 3; ++j) {
                if (!c.missing[j]) continue;
                for (int n = 0; n < 20; ++n, ++draws) {
                    x[j] = replay.nextGaussian();
                    sum += likelihood(x);
                }
            }
        } else {
            // Mode 1 redraws all the missing annotations together in each round. Its case has two
            // of them, so 40 rounds take 80 Gaussian values, and the nesting of the loops fixes
            // which value goes to which annotation.
            for (int n = 0; n < 40; ++n, ++draws) {
                for (int j = 0; j < 3; ++j)
                    if (c.missing[j]) x[j] = replay.nextGaussian();
                sum += likelihood(x);
            }
        }
        EXPECT_EQ(draws, c.mode == 0 ? 20 * int(std::count(c.missing.begin(), c.missing.end(), true)) : 40);
        EXPECT_NEAR(got, std::log10(sum / draws), 1e-12) << c.mode;
        EXPECT_EQ(datum.x, x);
        // Equal seeds catch a model that reaches the right average but advances its generator
        // further than the replay.
        EXPECT_EQ(drawn.seed, replay.seed);
    }

    // No draws: 0/0, which stops the evaluation.
    model.param.iter_for_marginal = 0;
    planted::Data points;
    points.add({0.0, 0.0, 0.0});
    points.add({0.0, 0.0, 0.0})->missing = {false, true, false};
    points.add({0.0, 0.0, 0.0});
    // The value 42 marks a datum whose score was not written, so the checks below can tell a
    // skipped datum from a scored one.
    for (Datum* d : points.data) d->lod = 42.0;
    // Splits the three points into the chunks {0, 1} and {2}. The first datum is scored ahead of
    // the failing one in its chunk, while the failing one keeps its marker.
    model.param.partsize = 2;
    model.evaluateData(points.data, false);
    EXPECT_FALSE(model.converged);
    EXPECT_NE(points.data[0]->lod, 42.0);
    EXPECT_EQ(points.data[1]->lod, 42.0);
}

TEST(GaussianMixtureModel, NanAnnotationStopsEveryLaterEvaluation) {
    FixedModel fixed({{0.0, 0.0}}, {1.0}, {1.0});
    GaussianMixtureModel& model = *fixed.model;
    // Puts every datum in a chunk of its own.
    model.param.partsize = 1;
    planted::Data points;
    points.add({0.0, 1.0});
    points.add({NAN, 1.0});
    points.add({0.0, 2.0});
    for (Datum* d : points.data) d->lod = 42.0;
    model.evaluateData(points.data, false);
    EXPECT_FALSE(model.converged);
    EXPECT_EQ(points.data[1]->lod, 42.0);
    // The data is now free of NaN, yet the second evaluation must still leave both markers in
    // place: the failure belongs to the model, not to the data. Datum 0 gets its marker again
    // because the first evaluation may have scored it.
    points.data[1]->x[0] = 0.0;
    points.data[0]->lod = 42.0;
    model.evaluateData(points.data, false);
    EXPECT_EQ(points.data[0]->lod, 42.0);
    EXPECT_EQ(points.data[1]->lod, 42.0);
}

// The culprit is the annotation that the bad model explains best against
// the good one; a datum with every annotation missing has none.
TEST(GaussianMixtureModel, FindsThePlantedCulprit) {
    // The two planted sets differ in centre only at index 2, 0 against 5, so that annotation is
    // the expected culprit for points whose third value is near 5.
    planted::Data good = planted::draw({{1.0, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}}, 800, 7);
    planted::Data bad = planted::draw({{1.0, {0.0, 0.0, 5.0}, {1.0, 1.0, 0.5}}}, 300, 8);
    JavaUtil::Random random(3);
    MixtureParam param;
    param.partsize = 100;
    GaussianMixtureModel goodModel(2, 3, param, &random);
    GaussianMixtureModel badModel(1, 3, param, &random);
    goodModel.train(good.data);
    badModel.train(bad.data);
    planted::Data points;
    points.add({0.1, -0.2, 5.2});
    points.add({0.1, 3.5, 5.0})->missing = {false, true, false};
    // Here the values themselves are NaN and no flag is set, whereas the next point has ordinary
    // values with every flag set. Both must end with -1, meaning no culprit.
    points.add({NAN, NAN, NAN});
    points.add({0.0, 0.0, 0.0})->missing = {true, true, true};
    // 7 is neither a valid index for three annotations nor -1, so a datum that findCulprit passed
    // over would fail its check.
    for (Datum* d : points.data) d->culprit = 7;
    findCulprit(points.data, &goodModel, &badModel);
    EXPECT_EQ(points.data[0]->culprit, 2);
    EXPECT_EQ(points.data[1]->culprit, 2);
    EXPECT_EQ(points.data[2]->culprit, -1);
    EXPECT_EQ(points.data[3]->culprit, -1);
}

TEST(GaussianMixtureModel, SingleComponentAndEmptyData) {
    planted::Data points = planted::draw(kTwoClusters, 200, 11);
    JavaUtil::Random random(1);
    MixtureParam param;
    GaussianMixtureModel one(1, 3, param, &random);
    one.train(points.data);
    // Exact equality holds because a lone component takes the whole weight, and log10 of 1 is 0.
    // For the same reason its responsibility for each point is exactly 1.
    EXPECT_EQ(one.mixtureWeightLog10[0], 0.0);
    for (double r : one.responsibilities[0]) ASSERT_EQ(r, 1.0);

    // No data: every component ends empty and is repaired.
    for (int partsize : {1, 1000}) {
        param.partsize = partsize;
        planted::Data none;
        GaussianMixtureModel empty(2, 3, param, &random);
        // Keeps what training prints to stderr out of the test log. Each capture must be ended by
        // GetCapturedStderr before the next pass, since GoogleTest allows one stderr capture at a
        // time.
        testing::internal::CaptureStderr();
        empty.train(none.data);
        testing::internal::GetCapturedStderr();
        for (const auto* g : empty.gaussians) {
            // These exact values are what the repair leaves behind. The finite weight checked
            // after the loop shows that an empty component does not end up with log10 of zero,
            // minus infinity.
            EXPECT_EQ(g->probSum, 1e-20);
            EXPECT_EQ(g->sigma(1, 1), 0.0001);
        }
        EXPECT_TRUE(std::isfinite(empty.mixtureWeightLog10[0]));
    }
    param.max_iter = 0;
    // An iteration limit of zero is rejected by the constructor, before any training.
    EXPECT_THROW(GaussianMixtureModel(2, 3, param, &random), std::invalid_argument);
}

TEST(GaussianMixtureModel, DumpListsHeaviestFirst) {
    JavaUtil::Random random(1);
    GaussianMixtureModel model(3, 1, MixtureParam(), &random);
    // Components 0 and 2 tie, so the dump must also settle ties: the expected order is 1, 2, 0,
    // with the higher index first.
    model.mixtureWeightLog10 = {-0.5, -0.1, -0.5};
    testsupport::TempDir dir;
    FILE* f = std::fopen(dir.file("dump").c_str(), "w");
    model.print(f);
    // Closing flushes the buffered output, so it must happen before the file is read back.
    std::fclose(f);
    const std::string text = testsupport::readFile(dir.file("dump"));
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind("GaussianMixtureModel: \nGaussians[1]:\n    mixtureWeightLog10 = -0.100000\n"
                         "    hp_a = 20.000000",
                         0),
              0u);
    const size_t two = text.find("Gaussians[2]:"), zero = text.find("Gaussians[0]:");
    EXPECT_LT(two, zero);
    // Needed beside the order check: if the entry for component 0 were absent, zero would be npos,
    // the largest size_t, and the comparison above would still pass.
    EXPECT_NE(zero, std::string::npos);
}

}  // namespace

}  // namespace plx
