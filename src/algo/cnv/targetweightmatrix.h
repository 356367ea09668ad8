// The coverage matrix of the copy-number algos: one row per target, one
// column per sample, with the sample names and targets that label it, cached
// row and column medians, the filters of the panel build, and the coverage
// file that carries it between runs and algos.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/regions/interval.h"
#include "stats/cnvmath/matrix.h"

namespace plx {

// Names and targets a matrix read from a file owns; copies of the matrix
// share them.
struct CnvLabels {
    std::deque<std::string> texts;
    std::deque<IntervalEntry> targets;

    const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
};

class TargetWeightMatrix : public Matrix {
public:
    // Zero-filled; both median caches valid.
    TargetWeightMatrix(int rows, int cols);
    explicit TargetWeightMatrix(std::vector<std::vector<double>> rowArrays);
    // Copies the values and computes every median.
    explicit TargetWeightMatrix(const RowMajorMatrix& values);

    // No bounds checks: callers stay inside the matrix.
    double get(int row, int col) const override { return rowData[row][col]; }
    void set(int row, int col, double value) override {
        rowData[row][col] = value;
        rowMediansValid = columnMediansValid = false;
    }
    std::vector<double> rowMajorArray() const override;

    std::unique_ptr<TargetWeightMatrix> clone() const;

    void removeRow(int i);
    void removeColumn(int j);
    void removeSample(const char* name);
    // indices ascending, without repeats.
    void removeRows(const std::vector<int>& indices);
    // Rows by target name in the new order; a name without a row gets zeros.
    void reorderTargets(const std::vector<const IntervalEntry*>& newTargets);
    // other has the same targets.
    void appendSamples(const TargetWeightMatrix& other);

    bool sameTargets(const std::vector<const IntervalEntry*>& list, bool inOrder) const;
    // which: "all", "row" or "column".
    void computeMedians(const char* which);
    std::vector<double> rowMedians();
    std::vector<double> columnMedians();
    std::vector<double> column(int j) const;
    std::vector<double> columnMeans() const;

    // Rounds to four significant digits, drops targets whose median lies
    // below the p-th percentile of the row medians and divides every row by
    // its median: the medians are returned as the target factors.
    std::vector<double> filterLowMedianTargets(double p);
    // The sample and target filters, zero imputation, truncation and the
    // centred log2 normalisation of the panel build.
    void filterAndNormalize(double maxZeroSamplePct, double maxZeroTargetPct,
                            double extremeMedianSamplePct, double truncatePct);

    void writeCoverageFile(const char* path) const;

    std::vector<std::vector<double>> rowData;
    std::vector<double> rowMedianCache;
    std::vector<double> columnMedianCache;
    bool rowMediansValid = false;
    bool columnMediansValid = false;
    std::vector<const char*> sampleNames;
    std::vector<const IntervalEntry*> targets;
    std::shared_ptr<CnvLabels> labels;  // set when the matrix owns its labels
};

// Four significant digits below 1, three decimals from 1 on.
double roundCoverage(double x);

// oneBasedStarts: the ".tn.tsv" files of the tangent normalisation. Throws
// std::invalid_argument for a file that cannot be read, is ill-formed, has
// no target line or a value that is not a finite number, naming the file
// and line.
std::unique_ptr<TargetWeightMatrix> readCoverageFile(const char* path, bool oneBasedStarts);

// "contig\tstart+1\tend\tname" per target.
void writeTargetListText(const char* path, const std::vector<const IntervalEntry*>& targets);
// One "%g" line per value.
void writeDoubleColumn(const char* path, const double* values, int count);

}  // namespace plx
