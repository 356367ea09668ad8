// The components of the recalibration's mixture model: a multivariate normal
// with its random start, and its variational-Bayes form with the per-chunk
// accumulators of the maximisation step. Matrices are dense and row-major;
// LAPACK only ever sees symmetric ones, so either reading is the same matrix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace plx {

namespace JavaUtil { class Random; }
struct Datum;

// A dense row-major matrix of doubles.
class DenseMatrix {
public:
    DenseMatrix() = default;
    DenseMatrix(int rows, int cols) : rows_(rows), cols_(cols), data_(size_t(rows) * size_t(cols)) {}

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    double& operator()(int i, int j) { return data_[size_t(i) * size_t(cols_) + size_t(j)]; }
    double operator()(int i, int j) const { return data_[size_t(i) * size_t(cols_) + size_t(j)]; }
    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }
    const double* row(int i) const { return data_.data() + size_t(i) * size_t(cols_); }
    // Zeroes the elements; the storage is kept when the shape stays.
    void assignZero(int rows, int cols)
    {
        rows_ = rows;
        cols_ = cols;
        data_.assign(size_t(rows) * size_t(cols), 0.0);
    }
    void setZero() { data_.assign(data_.size(), 0.0); }

private:
    int rows_ = 0;
    int cols_ = 0;
    std::vector<double> data_;
};

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int dim);
    virtual ~MultivariateGaussian() = default;
    // sigmaInverseRows points into the object itself.
    MultivariateGaussian(const MultivariateGaussian&) = delete;
    MultivariateGaussian& operator=(const MultivariateGaussian&) = delete;

    // Each coordinate uniform in [-4, 4), in index order.
    void initRandomMu(JavaUtil::Random& random);
    // R x R-transposed for a random lower-triangular R drawn column by column.
    void initRandomSigma(JavaUtil::Random& random);
    double distanceSquared(const Datum& datum) const;
    // LU inverse; the LAPACK statuses are not examined.
    void precomputeInverse();

    int32_t dim;
    std::vector<double> mu;
    DenseMatrix sigma;
    DenseMatrix sigmaInverse;
    std::vector<const double*> sigmaInverseRows;

protected:
    void refreshInverseRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int dim, double hp_a, double hp_b, double hp_lambda);

    // The variational density: expected log weight, log-determinant of the
    // precision and the mean's uncertainty in cachedDenomLog10.
    void precomputeDenominatorVB(double sumHpLambda);
    // The plain normal density.
    void precomputeForEvaluation();
    // Log10 density under the form prepared last, without mixture weight.
    // Only reads the component: safe from many threads.
    double evaluateDatumLog10(const Datum& datum) const;

    // The component's side of a maximisation step over `chunks` data chunks.
    void resetAccumulators(int chunks, bool final);
    void reduceMean(int chunks, const std::vector<double>& empiricalMu, double shrinkage);
    void finishCovariance(int chunks, const std::vector<double>& empiricalMu,
                          const DenseMatrix& empiricalSigma, bool final, double shrinkage,
                          double dirichlet, double priorCounts);
    // Raises diagonal entries until a Cholesky factorisation succeeds (at most
    // dim attempts); an empty component becomes a tiny one at the origin.
    bool makePositiveDefinite(double epsilon);
    void print(FILE* file, const char* prefix) const;

    double probSum = 0.0;
    double hp_a;
    double hp_b;
    double hp_lambda;
    double cachedDenomLog10 = 0.0;
    DenseMatrix wishart;
    DenseMatrix scatter;
    double dataWeight = 0.0;
    double priorWeight = 0.0;
    std::vector<double> partialSum;
    std::vector<std::vector<double>> partialMu;
    std::vector<DenseMatrix> partialSigma;
};

}  // namespace plx
