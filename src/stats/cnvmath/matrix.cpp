/*
 * Provides dense matrix arithmetic over two storage layouts and a singular value decomposition
 * through LAPACK. The shared operations go through get and set, so operands of either layout can
 * be mixed, at the cost of an index check per element. SvdMatrix works on plain column-major
 * arrays instead: compute has to succeed first, and pseudoInverse and lowRank then build on the
 * factors it stored.
 */
#include "stats/cnvmath/matrix.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "stats/cnvmath/orderstats.h"

extern "C" {
// The Fortran interface takes every argument by pointer and expects arrays in column-major order.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info);
}

namespace plx {

namespace {

[[noreturn]] void throwDimension() {
    PLX_THROW(std::invalid_argument, "Invalid matrix dimension.");
}

}  // namespace

void Matrix::checkIndex(int row, int col) const {
    if (row < 0 || col < 0 || row >= rows || col >= cols)
        PLX_THROW(std::invalid_argument, "Row/Column index exceeds the matrix dimension.");
}

std::vector<double> Matrix::rowMajorArray() const {
    // The cast comes before the multiplication because rows * cols can exceed an int: 50000 by
    // 50000 is 2.5 billion.
    std::vector<double> out(static_cast<size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out[static_cast<size_t>(i) * cols + j] = get(i, j);
    return out;
}

std::vector<double> Matrix::columnMajorArray() const {
    std::vector<double> out(static_cast<size_t>(rows) * cols);
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) out[static_cast<size_t>(j) * rows + i] = get(i, j);
    return out;
}

// product must already have the right shape, for example 2x4 for 2x3 times 3x4. It must not be one
// of the operands, since its cells are written while the operands are still being read.
void Matrix::multiply(const Matrix& b, Matrix& product) const {
    if (rows != product.rows || cols != b.rows || b.cols != product.cols) throwDimension();
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < b.cols; ++j) {
            double sum = 0;
            for (int l = 0; l < cols; ++l) sum += get(i, l) * b.get(l, j);
            product.set(i, j, sum);
        }
    }
}

// Each cell is read before it is written, so difference may be one of the operands. The shape is
// not adjusted but has to match.
void Matrix::subtract(const Matrix& a, Matrix& difference) const {
    if (rows != a.rows || cols != a.cols || rows != difference.rows || cols != difference.cols)
        throwDimension();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) difference.set(i, j, get(i, j) - a.get(i, j));
}

void Matrix::add(const Matrix& a, Matrix& sum) const {
    if (rows != a.rows || cols != a.cols || rows != sum.rows || cols != sum.cols) throwDimension();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) sum.set(i, j, a.get(i, j) + get(i, j));
}

// Writes tab-separated rows with %g, which keeps six significant digits. rowLabels is either empty
// or has an entry for each row; an empty label leaves out its column in that row.
void Matrix::writeText(const char* path, const std::string& header,
                       const std::vector<std::string>& rowLabels) const {
    FILE* out = fopenForWriting(path, "w");
    if (!out) PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", path, std::strerror(errno));
    if (!header.empty()) std::fprintf(out, "%s\n", header.c_str());
    for (int i = 0; i < rows; ++i) {
        if (!rowLabels.empty() && !rowLabels[i].empty()) std::fprintf(out, "%s\t", rowLabels[i].c_str());
        for (int j = 0; j < cols; ++j) std::fprintf(out, j + 1 < cols ? "%g\t" : "%g", get(i, j));
        std::fputc('\n', out);
    }
    // Buffered output may reach the disk only on closing, so a full disk can first show up here.
    if (std::fclose(out) != 0)
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", "CNV", path, std::strerror(errno));
}

RowMajorMatrix::RowMajorMatrix(int rows, int cols, std::vector<double> values)
    : Matrix(rows, cols), data(std::move(values)) {
    // Pads missing values with 0 and cuts off surplus ones, so the index arithmetic in get and set
    // stays within data.
    data.resize(static_cast<size_t>(rows) * cols);
}

double RowMajorMatrix::get(int row, int col) const {
    checkIndex(row, col);
    return data[static_cast<size_t>(row) * cols + col];
}

void RowMajorMatrix::set(int row, int col, double value) {
    checkIndex(row, col);
    data[static_cast<size_t>(row) * cols + col] = value;
}

// The columns of this matrix are the rows of the result, so its column-major array is already the
// row-major one: 1 2 3 / 4 5 6 becomes 1, 4, 2, 5, 3, 6 read as 3x2.
RowMajorMatrix RowMajorMatrix::transpose() const {
    return RowMajorMatrix(cols, rows, columnMajorArray());
}

// Passing false returns the variance instead, as the square of the deviation.
std::vector<double> RowMajorMatrix::rowStdDev(bool sd) const {
    std::vector<double> out(rows);
    for (int i = 0; i < rows; ++i) {
        const double s = standardDeviation(data.data() + static_cast<size_t>(i) * cols, cols);
        out[i] = sd ? s : s * s;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, std::vector<double> values)
    : Matrix(rows, cols), data(std::move(values)) {
    data.resize(static_cast<size_t>(rows) * cols);
}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& other)
    : Matrix(other.rows, other.cols), data(other.columnMajorArray()) {}

double ColumnMajorMatrix::get(int row, int col) const {
    checkIndex(row, col);
    return data[row + static_cast<size_t>(col) * rows];
}

void ColumnMajorMatrix::set(int row, int col, double value) {
    checkIndex(row, col);
    data[row + static_cast<size_t>(col) * rows] = value;
}

// Stores the thin factors: 'S' requests U as m by k or VT as k by n, and 'N' leaves that factor
// empty. Other job letters return false. Without copyInput the routine overwrites a, so pass false
// only if the input is no longer needed.
bool SvdMatrix::compute(std::vector<double>& a, char jobU, char jobVT, bool copyInput) {
    S.assign(k, 0.0);
    if (jobU == 'S') {
        U.assign(static_cast<size_t>(m) * k, 0.0);
    } else if (jobU == 'N') {
        U.clear();
    } else {
        return false;
    }
    if (jobVT == 'S') {
        VT.assign(static_cast<size_t>(k) * n, 0.0);
    } else if (jobVT == 'N') {
        VT.clear();
    } else {
        return false;
    }
    std::vector<double> copy;
    double* input = a.data();
    if (copyInput) {
        copy = a;
        input = copy.data();
    }
    // LAPACK wants non-null leading dimensions of at least 1 and a valid
    // pointer even for an array it does not touch.
    const int lda = m > 0 ? m : 1, ldu = lda, ldvt = k > 0 ? k : 1;
    double dummy = 0;
    double* u = U.empty() ? &dummy : U.data();
    double* vt = VT.empty() ? &dummy : VT.data();
    double query = 0;
    int lwork = -1, info = 0;
    // With lwork = -1 the routine computes nothing and only reports its preferred workspace size
    // in query; the second call does the work.
    dgesvd_(&jobU, &jobVT, &m, &n, input, &lda, S.data(), u, &ldu, vt, &ldvt, &query, &lwork, &info);
    if (info != 0) return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(lwork > 0 ? lwork : 1);
    dgesvd_(&jobU, &jobVT, &m, &n, input, &lda, S.data(), u, &ldu, vt, &ldvt, work.data(), &lwork,
            &info);
    return info == 0;
}

// Forms V * S^-1 * U^T as an n by m column-major array. Both factors are needed, so compute must
// have run with 'S' for each.
bool SvdMatrix::pseudoInverse() {
    if (U.empty() || VT.empty()) return false;
    pinv.assign(static_cast<size_t>(n) * m, 0.0);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int l = 0; l < k; ++l)
                sum += VT[l + static_cast<size_t>(j) * k] / S[l] * U[i + static_cast<size_t>(l) * m];
            pinv[j + static_cast<size_t>(i) * n] = sum;
        }
    }
    return true;
}

// A count of 1 or more is used directly, capped at the number of values. Otherwise the rank is the
// number of leading values above 0.7 times the mean: 10, 5, 2, 1 has mean 4.5 and limit 3.15, so
// the rank is 2. The values must be in descending order, as LAPACK returns them.
int chooseRank(const std::vector<double>& singularValues, int count) {
    const int k = static_cast<int>(singularValues.size());
    if (count >= 1) return count < k ? count : k;
    double mean = 0;
    for (double s : singularValues) mean += s;
    mean /= k;
    int rank = 0;
    while (rank < k && singularValues[rank] > 0.7 * mean) ++rank;
    return rank;
}

// Keeps the first rank columns of U, each scaled by its singular value, as an m by rank
// column-major array. VT is not needed, so compute may have skipped it.
bool SvdMatrix::lowRank(int count) {
    if (U.empty() || S.empty()) return false;
    rank = chooseRank(S, count);
    lowRankProduct.assign(static_cast<size_t>(m) * rank, 0.0);
    for (int l = 0; l < rank; ++l)
        for (int i = 0; i < m; ++i)
            lowRankProduct[i + static_cast<size_t>(l) * m] = U[i + static_cast<size_t>(l) * m] * S[l];
    return true;
}

}  // namespace plx
