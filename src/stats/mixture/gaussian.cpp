// Components of the mixture model: densities in log10, the variational
// normalising term and the maximisation step's per-component work.
#include "stats/mixture/gaussian.h"

#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <string>

#include "base/strformat.h"
#include "stats/javarandom.h"
#include "stats/mixture/datum.h"

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace plx {

namespace {

constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// This is -0.5 * log10(e); times the quadratic form q it gives log10 of exp(-q/2), so q = 4
// contributes about -0.8686.
constexpr double kMinusHalfLog10E = -0.21714724095162588;
// Log-determinants of a covariance whose Cholesky factorisation fails: the
// logarithms of the smallest normal double.
constexpr double kLog10DetFloor = -307.6526555685888;
constexpr double kLnDetFloor = -708.3964185322641;

// Status of dpotrf_ on a copy of m; the factor is left in copy.
int cholesky(const DenseMatrix& m, std::vector<double>& copy) {
    const int n = m.rows();
    // The factorisation overwrites its input, so it works on a copy and m stays intact. LAPACK's
    // lower triangle is the upper triangle of this row-major storage and the other one is not
    // read, so m must be symmetric.
    copy.assign(m.data(), m.data() + size_t(n) * size_t(n));
    int info = 0;
    const char uplo = 'L';
    if (n > 0) dpotrf_(&uplo, &n, copy.data(), &n, &info);
    return info;
}

// With m = L L-transposed, the determinant is the squared product of L's diagonal, so its
// logarithm is twice the sum of the diagonal logarithms: diag(4, 9) has the factor entries 2 and 3
// and yields log 36. Summing logarithms avoids overflow or underflow of the product.
double logDeterminant(const DenseMatrix& m, bool base10) {
    std::vector<double> factor;
    const int info = cholesky(m, factor);
    if (info != 0) {
        std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        return base10 ? kLog10DetFloor : kLnDetFloor;
    }
    const int n = m.rows();
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = factor[size_t(i) * size_t(n) + size_t(i)];
        sum += base10 ? std::log10(d) : std::log(d);
    }
    return 2.0 * sum;
}

// "%5.6f" elements separated by tabs.
void appendRow(std::string& line, const double* values, int n) {
    for (int i = 0; i < n; ++i) {
        if (i) line += '\t';
        appendf(line, "%5.6f", values[i]);
    }
}

}  // namespace

MultivariateGaussian::MultivariateGaussian(int dim)
    : dim(dim), mu(size_t(dim), 0.0), sigma(dim, dim), sigmaInverse(dim, dim),
      sigmaInverseRows(size_t(dim), nullptr) {}

void MultivariateGaussian::initRandomMu(JavaUtil::Random& random) {
    for (int i = 0; i < dim; ++i) mu[i] = random.nextDouble() * 8.0 - 4.0;
}

// R has diagonal entries between 0.55 and 1.8 in magnitude, never zero, so the product is
// symmetric positive definite. The value is drawn before its sign bit; changing the draw order
// changes the model a given seed produces.
void MultivariateGaussian::initRandomSigma(JavaUtil::Random& random) {
    DenseMatrix r(dim, dim);
    for (int i = 0; i < dim; ++i) {
        for (int j = i; j < dim; ++j) {
            double v = random.nextDouble() * 1.25 + 0.55;
            if (random.next(1) != 0) v = -v;
            r(j, i) = v;
        }
    }
    for (int i = 0; i < dim; ++i) {
        for (int j = 0; j < dim; ++j) {
            double sum = 0.0;
            for (int k = 0; k < dim; ++k) sum += r(i, k) * r(j, k);
            sigma(i, j) = sum;
        }
    }
}

double MultivariateGaussian::distanceSquared(const Datum& datum) const {
    double sum = 0.0;
    for (int i = 0; i < dim; ++i) {
        const double d = mu[i] - datum.x[i];
        sum += d * d;
    }
    return sum;
}

void MultivariateGaussian::precomputeInverse() {
    if (dim == 0) return;
    const int n = dim;
    DenseMatrix copy = sigma;
    std::vector<int> pivots(static_cast<size_t>(n));
    const int lwork = n * n;
    std::vector<double> work(static_cast<size_t>(lwork));
    int info = 0;
    dgetrf_(&n, &n, copy.data(), &n, pivots.data(), &info);
    dgetri_(&n, copy.data(), &n, pivots.data(), work.data(), &lwork, &info);
    // Moving the copy in replaces the storage of sigmaInverse, so the pointers in sigmaInverseRows
    // are stale until refreshInverseRows runs; both precompute methods call it right afterwards.
    sigmaInverse = std::move(copy);
}

void MultivariateGaussian::refreshInverseRows() {
    sigmaInverseRows.resize(size_t(dim));
    for (int i = 0; i < dim; ++i) sigmaInverseRows[i] = sigmaInverse.row(i);
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int dim, double hp_a, double hp_b,
                                                           double hp_lambda)
    : MultivariateGaussian(dim), hp_a(hp_a), hp_b(hp_b), hp_lambda(hp_lambda), wishart(dim, dim),
      scatter(dim, dim) {}

// Overwrites the inverse and constant left by precomputeDenominatorVB. sigma must be a covariance
// by now, already divided by probSum. For dim = 2 and an identity sigma the constant is -0.798, so
// the density at the mean is 1/(2 pi), about 0.159.
void BayesianMultivariateGaussian::precomputeForEvaluation() {
    precomputeInverse();
    refreshInverseRows();
    const double logDet = logDeterminant(sigma, true);
    cachedDenomLog10 = (0.5 * double(-dim)) * kLog10TwoPi - 0.5 * logDet;
}

// sumHpLambda is the sum of hp_lambda over the components. During training sigma holds an
// undivided scatter plus prior terms, so its inverse times hp_a serves as the expected precision
// in the quadratic form.
void BayesianMultivariateGaussian::precomputeDenominatorVB(double sumHpLambda) {
    precomputeInverse();
    const size_t n = size_t(dim) * size_t(dim);
    double* inverse = sigmaInverse.data();
    for (size_t i = 0; i < n; ++i) inverse[i] *= hp_a;
    refreshInverseRows();
    double digammaSum = 0.0;
    // These arguments stay positive only while hp_a > dim - 1; digamma has poles at zero and the
    // negative integers.
    for (int j = 0; j < dim; ++j) digammaSum += boost::math::digamma((hp_a - j) * 0.5);
    const double logDet = logDeterminant(sigma, false);
    const double lambda = (dim * kLn2 + (digammaSum - logDet)) * 0.5;
    cachedDenomLog10 = (((boost::math::digamma(hp_lambda) - boost::math::digamma(sumHpLambda)) +
                         lambda) +
                        double(-dim) / (hp_b + hp_b)) /
                       kLn10;
}

// Sums (x - mu)-transposed * inverse * (x - mu) row by row and adds the prepared constant. x must
// hold at least dim values; a NaN among them makes the result NaN.
double BayesianMultivariateGaussian::evaluateDatumLog10(const Datum& datum) const {
    const double* x = datum.x.data();
    const double* m = mu.data();
    double q = 0.0;
    constexpr int kStack = 64;
    if (dim <= kStack) {
        double d[kStack];
        for (int j = 0; j < dim; ++j) d[j] = x[j] - m[j];
        for (int i = 0; i < dim; ++i) {
            const double* row = sigmaInverseRows[i];
            double t = 0.0;
            for (int j = 0; j < dim; ++j) t += row[j] * d[j];
            q += t * d[i];
        }
    } else {
        // The same sums, the differences taken again where they are needed.
        for (int i = 0; i < dim; ++i) {
            const double* row = sigmaInverseRows[i];
            double t = 0.0;
            for (int j = 0; j < dim; ++j) t += row[j] * (x[j] - m[j]);
            q += t * (x[i] - m[i]);
        }
    }
    return q * kMinusHalfLog10E + cachedDenomLog10;
}

// Must run before the chunk tasks: it sizes the slots they index and clears mu, sigma and scatter,
// to which later steps add. The training seed of 1e-10 keeps reduceMean from dividing by zero for
// a component without responsibility; the final pass starts at 0, so probSum is the plain sum.
void BayesianMultivariateGaussian::resetAccumulators(int chunks, bool final) {
    probSum = final ? 0.0 : 1e-10;
    mu.assign(size_t(dim), 0.0);
    sigma.setZero();
    wishart.setZero();
    scatter.setZero();
    partialSum.assign(size_t(chunks), 0.0);
    partialMu.resize(size_t(chunks));
    for (auto& v : partialMu) v.assign(size_t(dim), 0.0);
    partialSigma.resize(size_t(chunks));
    for (auto& m : partialSigma) {
        if (m.rows() != dim || m.cols() != dim)
            m.assignZero(dim, dim);
        else
            m.setZero();
    }
}

// Leaves mu as the unshrunk weighted mean, which accumSigmaChunk needs as the centre of the
// scatter; finishCovariance blends in the prior mean later. With shrinkage = 5 and probSum = 15,
// dataWeight is 0.75, priorWeight 0.25 and f 3.75, the factor on the outer product of the mean's
// offset from empiricalMu.
void BayesianMultivariateGaussian::reduceMean(int chunks, const std::vector<double>& empiricalMu,
                                              double shrinkage) {
    for (int c = 0; c < chunks; ++c) {
        probSum += partialSum[c];
        const std::vector<double>& part = partialMu[c];
        for (int i = 0; i < dim; ++i) mu[i] += part[i];
    }
    for (int i = 0; i < dim; ++i) mu[i] /= probSum;
    dataWeight = probSum / (shrinkage + probSum);
    priorWeight = 1.0 - dataWeight;
    const double f = dataWeight * shrinkage;
    for (int i = 0; i < dim; ++i) {
        const double ei = mu[i] - empiricalMu[i];
        for (int j = 0; j < dim; ++j) wishart(i, j) = (f * ei) * (mu[j] - empiricalMu[j]);
    }
}

void BayesianMultivariateGaussian::finishCovariance(int chunks, const std::vector<double>& empiricalMu,
                                                    const DenseMatrix& empiricalSigma, bool final,
                                                    double shrinkage, double dirichlet,
                                                    double priorCounts) {
    const size_t n = size_t(dim) * size_t(dim);
    double* s = scatter.data();
    for (int c = 0; c < chunks; ++c) {
        const double* part = partialSigma[c].data();
        for (size_t e = 0; e < n; ++e) s[e] += part[e];
    }
    // The chunk tasks fill just the entries with column >= row; the rest is mirrored before the
    // sum goes into sigma.
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < i; ++j) scatter(i, j) = scatter(j, i);
    double* g = sigma.data();
    for (size_t e = 0; e < n; ++e) g[e] += s[e];
    const double* prior = empiricalSigma.data();
    for (size_t e = 0; e < n; ++e) g[e] += prior[e];
    const double* w = wishart.data();
    for (size_t e = 0; e < n; ++e) g[e] += w[e];
    for (int i = 0; i < dim; ++i) mu[i] = priorWeight * empiricalMu[i] + dataWeight * mu[i];
    // The final step turns the sum into a covariance. Training keeps it undivided and updates the
    // three hyperparameters, which the next precomputeDenominatorVB reads.
    if (final) {
        for (size_t e = 0; e < n; ++e) g[e] /= probSum;
    } else {
        hp_a = priorCounts + probSum;
        hp_b = shrinkage + probSum;
        hp_lambda = probSum + dirichlet;
    }
}

bool BayesianMultivariateGaussian::makePositiveDefinite(double epsilon) {
    // After a final step with probSum 0, mu and sigma hold NaN from dividing 0 by 0; they are
    // replaced here, and the later logarithm of the weight gets a positive argument.
    if (probSum <= 1e-20) {
        probSum = 1e-20;
        mu.assign(size_t(dim), 0.0);
        sigma.setZero();
        for (int i = 0; i < dim; ++i) sigma(i, i) = epsilon;
    }
    std::vector<double> factor;
    for (int attempt = 0; attempt < dim; ++attempt) {
        const int info = cholesky(sigma, factor);
        if (info == 0) return true;
        if (info < 0) return false;
        // A positive info = k names the leading minor of order k, whose last diagonal entry has
        // index k - 1; info = 2 raises sigma(1, 1).
        sigma(info - 1, info - 1) += epsilon;
    }
    return false;
}

void BayesianMultivariateGaussian::print(FILE* file, const char* prefix) const {
    double det = 1.0;
    if (dim > 0) {
        const int n = dim;
        DenseMatrix copy = sigma;
        std::vector<int> pivots(static_cast<size_t>(n));
        int info = 0;
        dgetrf_(&n, &n, copy.data(), &n, pivots.data(), &info);
        // The determinant is the product of U's diagonal with one sign change per row exchange.
        // LAPACK counts pivots from 1, so pivots[i] equals i + 1 when row i stayed in place.
        for (int i = 0; i < n; ++i) det *= pivots[i] != i + 1 ? -copy(i, i) : copy(i, i);
    }
    std::string line;
    appendf(line,
            "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n",
            prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    std::fputs(line.c_str(), file);
    line = prefix;
    line += "mu = [ ";
    appendRow(line, mu.data(), dim);
    line += " ]\n";
    std::fputs(line.c_str(), file);
    for (int i = 0; i < dim; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        appendRow(line, sigma.row(i), dim);
        line += '\n';
        std::fputs(line.c_str(), file);
    }
}

}  // namespace plx
