// Small dense matrices of doubles for the copy-number algos: two storage
// orders behind one virtual accessor interface, the products of the tangent
// normalisation, a singular value decomposition through LAPACK with the
// pseudo-inverse and the reduced-rank product, and a plain text writer.
// Index and dimension errors throw std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx {

class Matrix {
public:
    Matrix(int rows, int cols) : rows(rows), cols(cols) {}
    virtual ~Matrix() = default;

    virtual double get(int row, int col) const = 0;
    virtual void set(int row, int col, double value) = 0;
    // Copies of the values, row after row / column after column.
    virtual std::vector<double> rowMajorArray() const;
    virtual std::vector<double> columnMajorArray() const;

    // product = this * b; all three exist with their final dimensions.
    void multiply(const Matrix& b, Matrix& product) const;
    // difference = this - a (difference may be a).
    void subtract(const Matrix& a, Matrix& difference) const;
    // sum = a + this.
    void add(const Matrix& a, Matrix& sum) const;

    // Header line when not empty; per row an optional label and a tab, then
    // the values with "%g" separated by tabs. Throws std::runtime_error when
    // the file cannot be opened or closed.
    void writeText(const char* path, const std::string& header,
                   const std::vector<std::string>& rowLabels) const;

    int32_t rows;
    int32_t cols;

protected:
    void checkIndex(int row, int col) const;
};

class RowMajorMatrix : public Matrix {
public:
    // data empty: zero-filled.
    RowMajorMatrix(int rows, int cols, std::vector<double> data = {});

    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<double> rowMajorArray() const override { return data; }

    RowMajorMatrix transpose() const;
    // Per row: its standard deviation (sd) or its sample variance.
    std::vector<double> rowStdDev(bool sd) const;

    std::vector<double> data;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int rows, int cols, std::vector<double> data = {});
    explicit ColumnMajorMatrix(const Matrix& other);

    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<double> columnMajorArray() const override { return data; }

    std::vector<double> data;
};

// The decomposition A = U diag(S) VT of an m x n matrix, every array
// column-major. An array is moved out to hand it to another owner.
class SvdMatrix {
public:
    SvdMatrix(int m, int n) : m(m), n(n), k(m < n ? m : n) {}

    // a: m x n, column-major. jobU / jobVT: 'S' (thin vectors) or 'N' (none);
    // other letters fail. copyInput false lets LAPACK overwrite a.
    bool compute(std::vector<double>& a, char jobU, char jobVT, bool copyInput);
    // pinv (n x m) = V diag(1/S) U^T; every singular value is inverted.
    bool pseudoInverse();
    // U_r diag(S_r) (m x rank): count >= 1 keeps min(count, k); otherwise the
    // leading singular values above 0.7 times their mean.
    bool lowRank(int count);

    int m, n, k;
    int rank = 0;
    std::vector<double> S, U, VT, pinv, lowRankProduct;
};

// Which rank lowRank(count) keeps for these singular values.
int chooseRank(const std::vector<double>& singularValues, int count);

}  // namespace plx
