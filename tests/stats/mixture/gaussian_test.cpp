/*
 * Checks the Gaussian components of a mixture model: their random start, both log10 densities, the
 * repair of broken covariances, the maximisation step and the text dump. A density is evaluated in
 * two stages, with a precompute call that fills the cached constant and inverse, followed by
 * evaluateDatumLog10 for each point. The maximisation step also has a fixed order: reset,
 * per-chunk sums, reduceMean, per-chunk scatter, finishCovariance. Reference values come from
 * numpy and scipy run as a child process, or from arithmetic written out in the tests.
 */
#include "stats/mixture/gaussian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "stats/javarandom.h"
#include "stats/mixture/datum.h"
#include "support/testsupport.h"

namespace plx {

namespace {

Datum datumAt(std::vector<double> x) {
    Datum d;
    d.x = std::move(x);
    return d;
}

TEST(MultivariateGaussian, RandomStartDrawsInOrder) {
    // Fixes the exact start for seed 0. The mean takes its values from the generator in index
    // order, so any additional draw before or between them would change these numbers.
    JavaUtil::Random random(0);
    MultivariateGaussian g(3);
    g.initRandomMu(random);
    EXPECT_EQ(g.mu, (std::vector<double>{1.8477422990132562, -2.075708674628113, 1.099339402800866}));

    // The lower triangle column by column, downward: a double then a sign bit
    // per entry.
    for (int dim : {1, 4}) {
        // Two generators with the same seed: one is consumed by the component, the other repeats
        // the expected draws by hand.
        JavaUtil::Random drawn(47382911);
        JavaUtil::Random replay(47382911);
        MultivariateGaussian s(dim);
        s.initRandomSigma(drawn);
        std::vector<std::vector<double>> r(dim, std::vector<double>(dim, 0.0));
        for (int i = 0; i < dim; ++i) {
            for (int j = i; j < dim; ++j) {
                // Magnitudes lie in [0.55, 1.8), so no diagonal entry of the triangle can be zero,
                // and its product with its transpose is positive definite.
                double v = replay.nextDouble() * 1.25 + 0.55;
                if (replay.next(1) != 0) v = -v;
                r[j][i] = v;
            }
        }
        // Equal states prove that initRandomSigma made exactly these draws, so whatever draws next
        // from the generator is not shifted.
        EXPECT_EQ(drawn.seed, replay.seed);
        for (int i = 0; i < dim; ++i) {
            EXPECT_GT(s.sigma(i, i), 0.0);
            for (int j = 0; j < dim; ++j) {
                double expected = 0.0;
                // Sigma is the triangle times its transpose; the zeros above the diagonal drop out
                // of the sum.
                for (int k = 0; k < dim; ++k) expected += r[i][k] * r[j][k];
                EXPECT_DOUBLE_EQ(s.sigma(i, j), expected) << i << "," << j;
                // Symmetry has to be exact to the last bit, not merely close.
                EXPECT_EQ(s.sigma(i, j), s.sigma(j, i));
            }
        }
    }
    EXPECT_DOUBLE_EQ(g.distanceSquared(datumAt({0.0, 0.0, 0.0})),
                     g.mu[0] * g.mu[0] + g.mu[1] * g.mu[1] + g.mu[2] * g.mu[2]);
}

// The plain and the variational log10 densities of a random component
// against scipy's multivariate normal and digamma.
TEST(BayesianMultivariateGaussian, DensitiesMatchScipy) {
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import scipy' 2>/dev/null") == 0,
                      "/usr/bin/python3 with scipy is missing");
    const int dim = 4;
    JavaUtil::Random random(91);
    // The arguments after the dimension are hp_a, hp_b and hp_lambda. The Python script repeats
    // them as a, b and lam, so a change here must be made there too.
    BayesianMultivariateGaussian g(dim, 37.5, 12.25, 9.0);
    g.initRandomMu(random);
    g.initRandomSigma(random);
    std::vector<Datum> points;
    for (int p = 0; p < 6; ++p) {
        std::vector<double> x(dim);
        for (double& v : x) v = random.nextGaussian() * 2.0;
        points.push_back(datumAt(x));
    }
    // Equals 39.5, the lamsum constant in the script. It stands for the sum of hp_lambda over a
    // whole mixture, of which this component holds 9.
    const double sumHpLambda = 9.0 + 30.5;
    std::ostringstream in;
    // Seventeen significant digits let a double survive the trip through text unchanged, so both
    // sides work on the same numbers.
    in.precision(17);
    for (double v : g.mu) in << v << " ";
    in << "\n";
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < dim; ++j) in << g.sigma(i, j) << (j + 1 < dim ? " " : "\n");
    for (const Datum& d : points)
        for (int j = 0; j < dim; ++j) in << d.x[j] << (j + 1 < dim ? " " : "\n");
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("in.txt"), in.str());
    // The variational form uses hp_a times the inverse covariance as its precision and replaces
    // the plain constant with digamma terms. Both results are divided by ln 10, because the C++
    // side works in log10.
    testsupport::writeFile(dir.file("density.py"), R"(
import sys
import numpy as np
from scipy.stats import multivariate_normal
from scipy.special import digamma
rows = [[float(v) for v in line.split()] for line in open(sys.argv[1]) if line.strip()]
mu = np.array(rows[0]); D = len(mu)
sigma = np.array(rows[1:1 + D]); points = np.array(rows[1 + D:])
a, b, lam, lamsum = 37.5, 12.25, 9.0, 39.5
ln10 = np.log(10.0)
sign, logdet = np.linalg.slogdet(sigma)
denom = (digamma(lam) - digamma(lamsum)
         + 0.5 * (D * np.log(2.0) + sum(digamma((a - j) / 2.0) for j in range(D)) - logdet)
         - D / (2.0 * b)) / ln10
precision = a * np.linalg.inv(sigma)
for x in points:
    d = x - mu
    print(repr(multivariate_normal(mu, sigma).logpdf(x) / ln10),
          repr(-0.5 * d @ precision @ d / ln10 + denom))
)");
    std::istringstream out(testsupport::checkedCapture("/usr/bin/python3 " + dir.file("density.py") +
                                                       " " + dir.file("in.txt")));
    std::vector<double> plain, variational;
    // evaluateDatumLog10 uses what the latest precompute call left behind, so the variational
    // values must be collected before precomputeForEvaluation replaces that state.
    g.precomputeDenominatorVB(sumHpLambda);
    for (const Datum& d : points) variational.push_back(g.evaluateDatumLog10(d));
    g.precomputeForEvaluation();
    for (const Datum& d : points) plain.push_back(g.evaluateDatumLog10(d));
    for (size_t p = 0; p < points.size(); ++p) {
        double expectedPlain = 0, expectedVariational = 0;
        ASSERT_TRUE(out >> expectedPlain >> expectedVariational);
        // Relative for large values and absolute near zero, where a purely relative bound would be
        // too strict.
        EXPECT_NEAR(plain[p], expectedPlain, 1e-10 * std::max(1.0, std::fabs(expectedPlain)));
        EXPECT_NEAR(variational[p], expectedVariational,
                    1e-10 * std::max(1.0, std::fabs(expectedVariational)));
    }
}

// The doubles a python3 script with numpy and scipy writes to argv[2] after
// reading `in` from argv[1] (both raw native-endian doubles).
std::vector<double> throughPython(const std::string& script, const std::vector<double>& in) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("script.py"), script);
    // The length is passed explicitly because raw doubles contain zero bytes, at which a plain C
    // string would end.
    testsupport::writeFile(dir.file("in"), std::string(reinterpret_cast<const char*>(in.data()),
                                                       in.size() * sizeof(double)));
    // gtest's fatal assertions need a void function, so a failed run is only recorded here.
    // Callers therefore check the number of values before they index into them.
    EXPECT_EQ(testsupport::run("/usr/bin/python3 " + dir.file("script.py") + " " + dir.file("in") +
                               " " + dir.file("out")),
              0);
    const std::string out = testsupport::readFile(dir.file("out"));
    std::vector<double> values(out.size() / sizeof(double));
    // Copying the bytes avoids reading doubles through a char buffer that may not be aligned for
    // them.
    std::memcpy(values.data(), out.data(), values.size() * sizeof(double));
    return values;
}

#define REQUIRE_SCIPY()                                                                        \
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import scipy' 2>/dev/null") == 0, \
                      "/usr/bin/python3 with scipy is missing")

// The LU inverse and both Cholesky log-determinants of random positive
// definite matrices against numpy; matrices that are not positive definite
// get the floors and name the first failing minor.
TEST(BayesianMultivariateGaussian, InverseAndLogDeterminantsMatchNumpy) {
    REQUIRE_SCIPY();
    std::vector<std::vector<double>> matrices;  // row-major, square
    JavaUtil::Random random(20261215);
    for (int dim = 1; dim <= 6; ++dim) {
        for (int m = 0; m < 3; ++m) {
            std::vector<double> r(size_t(dim * dim)), a(size_t(dim * dim));
            for (double& v : r) v = random.nextGaussian();
            // Spreads the matrices over scales from 0.01 to 100, so the determinants vary widely
            // in size.
            const double scale = std::pow(10.0, random.nextDouble() * 4.0 - 2.0);
            for (int i = 0; i < dim; ++i)
                for (int j = 0; j < dim; ++j) {
                    // The 0.1 on the diagonal keeps every eigenvalue at or above 0.1 * scale, up
                    // to rounding, so these 18 matrices are positive definite and not close to
                    // singular.
                    double sum = i == j ? 0.1 : 0.0;
                    for (int k = 0; k < dim; ++k) sum += r[i * dim + k] * r[j * dim + k];
                    a[i * dim + j] = scale * sum;
                }
            matrices.push_back(a);
        }
    }
    // Three matrices that fail at different points: minor 1 here, minor 2 in the next (2 * -1 - 1
    // = -3), and minor 4 in the last, whose lower block has 2 * 1 - 1.9 * 1.9 = -1.61.
    matrices.push_back({-2.5});
    matrices.push_back({2.0, 1.0, 0.0, 1.0, -1.0, 0.5, 0.0, 0.5, 3.0});
    matrices.push_back(
        {4.0, 1.0, 0.0, 0.0, 1.0, 3.0, 0.0, 0.0, 0.0, 0.0, 2.0, 1.9, 0.0, 0.0, 1.9, 1.0});
    std::vector<double> in;
    for (const auto& a : matrices) {
        // Each matrix is preceded by its dimension, which tells the script how many values to
        // read.
        in.push_back(std::sqrt(double(a.size())));
        in.insert(in.end(), a.begin(), a.end());
    }
    // Per matrix: the inverse, the natural and base-10 log-determinants
    // (the floors when not positive definite), the failing minor (0: none)
    // and the sum of digamma((27 - j) / 2) over j < D.
    const std::vector<double> expected = throughPython(R"(
import sys
import numpy as np
from scipy.special import digamma
x = np.fromfile(sys.argv[1]); out = []; at = 0
tiny = np.finfo(np.float64).tiny
while at < len(x):
    d = int(x[at]); a = x[at + 1:at + 1 + d * d].reshape(d, d); at += 1 + d * d
    minor = 0
    for k in range(1, d + 1):
        try:
            np.linalg.cholesky(a[:k, :k])
        except np.linalg.LinAlgError:
            minor = k
            break
    sign, ln = np.linalg.slogdet(a)
    logs = [ln, ln / np.log(10.0)] if minor == 0 else [np.log(tiny), np.log10(tiny)]
    out += list(np.linalg.inv(a).ravel()) + logs + [minor, sum(digamma((27.0 - j) / 2.0) for j in range(d))]
np.array(out, dtype=np.float64).tofile(sys.argv[2])
)",
                                                       in);
    // Position in the flat result, where each matrix takes D * D values for the inverse and four
    // more numbers.
    size_t at = 0;
    for (size_t m = 0; m < matrices.size(); ++m) {
        const int dim = int(std::lround(std::sqrt(double(matrices[m].size()))));
        ASSERT_LE(at + size_t(dim * dim) + 4, expected.size()) << "python wrote too little";
        // hp_b 0.5 and sumHpLambda = hp_lambda leave the log-determinant as
        // the one unknown of the variational constant.
        BayesianMultivariateGaussian g(dim, 27.0, 0.5, 3.0);
        // The matrices are symmetric, so it makes no difference whether sigma stores rows or
        // columns first.
        std::copy(matrices[m].begin(), matrices[m].end(), g.sigma.data());
        const double* inverse = &expected[at];
        const double ln = expected[at + dim * dim], log10 = expected[at + dim * dim + 1];
        const int minor = int(expected[at + dim * dim + 2]);
        const double digammaSum = expected[at + dim * dim + 3];
        at += size_t(dim * dim) + 4;
        // A failing matrix must produce exactly this line and a good one no output at all. The
        // info number is the order of the first leading minor that is not positive.
        const std::string failure =
            minor ? "Cholesky factorization failed (info = " + std::to_string(minor) + ")\n" : "";

        testing::internal::CaptureStderr();
        g.precomputeForEvaluation();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), failure) << m;
        // Errors are measured against the largest element of the inverse, since small elements may
        // carry rounding errors of that size.
        double largest = 0.0;
        for (int e = 0; e < dim * dim; ++e) largest = std::max(largest, std::fabs(inverse[e]));
        for (int e = 0; e < dim * dim; ++e)
            EXPECT_NEAR(g.sigmaInverse.data()[e], inverse[e], 1e-10 * largest)
                << m << " element " << e;
        // Solves the plain constant -D/2 * log10(2 pi) - 1/2 * log10(det) for the determinant;
        // 0.798... is log10(2 pi).
        const double ours10 = -2.0 * g.cachedDenomLog10 - dim * 0.798179868358115;
        EXPECT_NEAR(ours10, log10, 1e-10 * std::fabs(log10)) << m;

        testing::internal::CaptureStderr();
        // Passing the component's own hp_lambda as the sum makes the two Dirichlet digamma terms
        // cancel.
        g.precomputeDenominatorVB(g.hp_lambda);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), failure) << m;
        // The constant times ln 10 is half of (D * ln 2 + digamma sum - ln det), minus D / (2 *
        // 0.5) = D. Adding D back and solving for ln det gives this expression.
        const double oursLn = dim * 0.6931471805599453 + digammaSum -
                              2.0 * (g.cachedDenomLog10 * 2.302585092994046 + dim);
        EXPECT_NEAR(oursLn, ln, 1e-10 * std::fabs(ln)) << m;
    }
    // Nothing may be left over, otherwise the script and this loop disagree on the record layout.
    EXPECT_EQ(at, expected.size());
}

// Boost's digamma, which the variational constant uses, against scipy's
// over the arguments training meets: (hp_a - j) / 2 with hp_a = 20 plus a
// component's share of the data, the Dirichlet counts from 0.001 up, and a
// fine grid over 0.5 .. 200.
TEST(BayesianMultivariateGaussian, DigammaMatchesScipy) {
    REQUIRE_SCIPY();
    std::vector<double> x;
    for (int i = 0; i <= 39900; ++i) x.push_back(0.5 + i * 0.005);
    // Data shares run from 0 to 10^7 in steps of an eighth of a decade; k = -80 stands for an
    // empty component.
    for (int k = -80; k <= 56; ++k) {
        const double n = k == -80 ? 0.0 : std::pow(10.0, k / 8.0);
        x.push_back(n + 0.001);
        // Covers j from 0 to 15, so the smallest argument for an empty component is (20 - 15) / 2
        // = 2.5.
        for (int j = 0; j < 16; ++j) x.push_back((20.0 + n - j) * 0.5);
    }
    const std::vector<double> expected = throughPython(R"(
import sys
import numpy as np
from scipy.special import digamma
digamma(np.fromfile(sys.argv[1])).astype(np.float64).tofile(sys.argv[2])
)",
                                                       x);
    ASSERT_EQ(expected.size(), x.size());
    int misses = 0;
    double worst = 0.0, worstAt = 0.0;
    std::string listed;
    for (size_t i = 0; i < x.size(); ++i) {
        const double ours = boost::math::digamma(x[i]);
        const double relative = std::fabs(ours - expected[i]) / std::fabs(expected[i]);
        // Written as a negated comparison so that NaN counts as a miss; relative > 1e-14 would let
        // it through. The test for the worst value below does the same.
        if (!(relative <= 1e-14)) {
            // Counts every miss but lists only the first ten, which keeps the failure message
            // readable.
            if (++misses <= 10) listed += " " + std::to_string(x[i]);
            if (!(relative <= worst)) {
                worst = relative;
                worstAt = x[i];
            }
        }
    }
    EXPECT_EQ(misses, 0) << "worst relative error " << worst << " at " << worstAt << "; first at"
                         << listed;
}

// A failed factorisation scores as if the determinant were the smallest
// normal double, in both forms.
TEST(BayesianMultivariateGaussian, FailedCholeskyUsesTheFloor) {
    // The bad matrix is diag(1, -1, 1), which fails at the second minor. The tiny one is diag(1,
    // 1, smallest normal double), which factorises and really has the determinant that the floor
    // stands for. Equal constants therefore confirm the floor.
    BayesianMultivariateGaussian bad(3, 20.0, 1.0, 0.001);
    BayesianMultivariateGaussian tiny(3, 20.0, 1.0, 0.001);
    for (int i = 0; i < 3; ++i) bad.sigma(i, i) = tiny.sigma(i, i) = 1.0;
    bad.sigma(1, 1) = -1.0;
    tiny.sigma(2, 2) = 2.2250738585072014e-308;

    testing::internal::CaptureStderr();
    bad.precomputeForEvaluation();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 2)\n");
    // The second term is -1/2 * log10(2.2250738585072014e-308), that is half of 307.65.
    EXPECT_NEAR(bad.cachedDenomLog10, (0.5 * -3) * 0.798179868358115 + 153.8263277842944, 1e-12);
    // The density still uses the inverse, diag(1, -1, 1).
    EXPECT_NEAR(bad.evaluateDatumLog10(datumAt({1.0, 2.0, 0.0})) - bad.cachedDenomLog10,
                (1.0 - 4.0) * -0.21714724095162588, 1e-12);
    testing::internal::CaptureStderr();
    tiny.precomputeForEvaluation();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NEAR(bad.cachedDenomLog10, tiny.cachedDenomLog10, 1e-12);

    testing::internal::CaptureStderr();
    // The same sum goes to both components, so their digamma terms are equal and only the
    // determinant could make the constants differ.
    bad.precomputeDenominatorVB(1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 2)\n");
    tiny.precomputeDenominatorVB(1.0);
    EXPECT_NEAR(bad.cachedDenomLog10, tiny.cachedDenomLog10, 1e-12);
}

TEST(BayesianMultivariateGaussian, MakePositiveDefinite) {
    BayesianMultivariateGaussian empty(2, 20.0, 1.0, 0.001);
    // The state of a component that received no data: zero weight and NaN from dividing by it. The
    // repair resets the mean to zero and the covariance to epsilon on the diagonal, and lifts the
    // weight to 1e-20 so that it is no longer zero.
    empty.probSum = 0.0;
    empty.mu = {NAN, NAN};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) empty.sigma(i, j) = NAN;
    EXPECT_TRUE(empty.makePositiveDefinite(0.0001));
    EXPECT_EQ(empty.probSum, 1e-20);
    EXPECT_EQ(empty.mu, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(empty.sigma(0, 0), 0.0001);
    EXPECT_EQ(empty.sigma(1, 1), 0.0001);
    EXPECT_EQ(empty.sigma(0, 1), 0.0);

    // Singular: the second minor gets epsilon once.
    BayesianMultivariateGaussian singular(2, 20.0, 1.0, 0.001);
    // The non-zero weight keeps this component off the path for empty ones.
    singular.probSum = 5.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) singular.sigma(i, j) = 1.0;
    EXPECT_TRUE(singular.makePositiveDefinite(0.0001));
    EXPECT_EQ(singular.sigma(0, 0), 1.0);
    // One addition is enough: the determinant becomes 1 * 1.0001 - 1 = 0.0001, which is positive.
    // The first minor was fine already, so entry (0, 0) stays untouched.
    EXPECT_EQ(singular.sigma(1, 1), 1.0001);

    // Hopeless: D attempts on the first entry, then false.
    BayesianMultivariateGaussian negative(3, 20.0, 1.0, 0.001);
    negative.probSum = 5.0;
    negative.sigma(0, 0) = -1.0;
    negative.sigma(1, 1) = negative.sigma(2, 2) = 1.0;
    EXPECT_FALSE(negative.makePositiveDefinite(0.0001));
    // The additions are spelled out one by one because the comparison is exact and 3 * 0.0001
    // could round differently. The entry keeps the failed attempts and is not restored.
    EXPECT_EQ(negative.sigma(0, 0), -1.0 + 0.0001 + 0.0001 + 0.0001);
}

// One variational and one final maximisation step by hand: D = 1, data 1
// and 3 in two chunks, every responsibility 1.
TEST(BayesianMultivariateGaussian, MaximisationSteps) {
    BayesianMultivariateGaussian g(1, 20.0, 1.0, 0.001);
    const std::vector<double> empiricalMu{0.5};
    DenseMatrix empiricalSigma(1, 1);
    empiricalSigma(0, 0) = 0.005;
    // Plays the part of the chunk workers. The scatter must be taken after reduceMean, because it
    // is centred on the mean that call stores in mu. The last argument of reduceMean is 1 in a
    // variational step and 0 in the final one.
    auto fill = [&](bool final) {
        g.resetAccumulators(2, final);
        g.partialSum = {1.0, 1.0};
        g.partialMu = {{1.0}, {3.0}};
        g.reduceMean(2, empiricalMu, final ? 0.0 : 1.0);
        for (int c = 0; c < 2; ++c) {
            const double d = (c == 0 ? 1.0 : 3.0) - g.mu[0];
            g.partialSigma[c](0, 0) = d * d;
        }
    };
    fill(false);
    g.finishCovariance(2, empiricalMu, empiricalSigma, false, 1.0, 0.001, 20.0);
    // The variational step adds 1e-10 to the summed weights. The tests for equality are tight
    // enough to notice it.
    const double n = 2.0 + 1e-10;
    const double mean = 4.0 / n;
    // Weight of the data mean against the prior mean, about 2/3 here, so mu moves from 2 to
    // roughly 1/3 * 0.5 + 2/3 * 2 = 1.5.
    const double w = n / (1.0 + n);
    EXPECT_DOUBLE_EQ(g.probSum, n);
    EXPECT_DOUBLE_EQ(g.mu[0], (1.0 - w) * 0.5 + w * mean);
    // About 1 + 1 + 0.005 + 2/3 * 1.5^2 = 3.505. The scatter is centred on the data mean rather
    // than the shrunken one, and this step does not divide by the weight.
    EXPECT_DOUBLE_EQ(g.sigma(0, 0), (1 - mean) * (1 - mean) + (3 - mean) * (3 - mean) + 0.005 +
                                        w * (mean - 0.5) * (mean - 0.5));
    // The three hyperparameters restart from the prior values passed in, each increased by the
    // component's weight.
    EXPECT_DOUBLE_EQ(g.hp_a, 20.0 + n);
    EXPECT_DOUBLE_EQ(g.hp_b, 1.0 + n);
    EXPECT_DOUBLE_EQ(g.hp_lambda, n + 0.001);

    fill(true);
    // With all prior terms at zero this is plain maximum likelihood: mean 4 / 2 = 2 and covariance
    // (1 + 1) / 2 = 1. The exact comparison also shows that no 1e-10 is added in this mode.
    g.finishCovariance(2, {0.0}, DenseMatrix(1, 1), true, 0.0, 0.0, 0.0);
    EXPECT_EQ(g.mu[0], 2.0);
    EXPECT_EQ(g.sigma(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(g.hp_a, 20.0 + n);  // the final step keeps them

    // A component that received nothing: NaN, repaired afterwards.
    g.resetAccumulators(1, true);
    // Zero sums divided by zero weight give NaN in the mean, and the covariance follows.
    // makePositiveDefinite is the step that turns such a component back into usable numbers.
    g.reduceMean(1, {0.0}, 0.0);
    g.finishCovariance(1, {0.0}, DenseMatrix(1, 1), true, 0.0, 0.0, 0.0);
    EXPECT_TRUE(std::isnan(g.mu[0]));
    EXPECT_TRUE(std::isnan(g.sigma(0, 0)));
}

TEST(BayesianMultivariateGaussian, Dump) {
    BayesianMultivariateGaussian g(2, 20.0, 1.0, 0.001);
    g.probSum = 0.5;
    g.mu = {1.5, -2.0};
    // A zero in the first pivot position forces the row swap, which flips the sign: 0 * 1 - 2 * 2
    // = -4.
    g.sigma(0, 0) = 0.0;
    g.sigma(0, 1) = g.sigma(1, 0) = 2.0;
    g.sigma(1, 1) = 1.0;  // det -4: one row swap
    testsupport::TempDir dir;
    FILE* f = std::fopen(dir.file("dump").c_str(), "w");
    g.print(f, "> ");
    std::fclose(f);
    // The prefix opens each line except the later covariance rows, where eight spaces come before
    // it.
    EXPECT_EQ(testsupport::readFile(dir.file("dump")),
              "> hp_a = 20.000000, hp_b = 1.000000, hp_lambda = 0.001000, probSum = 0.500000, "
              "cachedDenomLog10 = 0.000000, det = -4.000000\n"
              "> mu = [ 1.500000\t-2.000000 ]\n"
              "> sigma = 0.000000\t2.000000\n"
              "        > 2.000000\t1.000000\n");
    BayesianMultivariateGaussian one(1, 20.0, 1.0, 0.001);
    // Printed with six decimals, 1e300 takes 301 digits before the point, which would overflow a
    // line buffer of modest size.
    one.sigma(0, 0) = 1e300;  // lines of any length
    f = std::fopen(dir.file("one").c_str(), "w");
    one.print(f, "");
    std::fclose(f);
    const std::string text = testsupport::readFile(dir.file("one"));
    // One line each for the parameters, the mean and the single covariance row; a truncated line
    // would lose its newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("mu = [ 0.000000 ]\n"), std::string::npos);
    // The determinant and the covariance row, 301 digits each, written whole.
    EXPECT_NE(text.find("det = 1000000000000000052504760255204420248704468581108159154915854115511"),
              std::string::npos);
    // The two long numbers alone take 2 * 308 = 616 characters, and the labels and other values
    // bring the total above 650.
    EXPECT_GT(text.size(), 650u);
}

}  // namespace

}  // namespace plx
