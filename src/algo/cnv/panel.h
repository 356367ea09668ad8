// The panel of normals of the CNV algo: the normalised and log-normal
// coverage of the normal samples, their decomposition reduced to a few
// eigen-samples with the pseudo-inverses of the projection, one factor and
// one variance per target, and the HDF5 file users keep and share. A loaded
// file is untrusted: its datasets must agree with one another before they
// are read. Load and save failures throw std::invalid_argument (open,
// create) or std::runtime_error, naming the file and the dataset.
#pragma once

#include <memory>
#include <vector>

#include "algo/cnv/outputfiles.h"
#include "algo/cnv/targetweightmatrix.h"
#include "stats/cnvmath/matrix.h"

namespace plx {

class PanelOfNormals {
public:
    // From a decomposition: the arrays are column-major.
    PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples,
                   std::vector<double> logNormalsPinv, std::vector<double> singularValues,
                   std::vector<double> reducedPon, std::vector<double> reducedPonPinv,
                   const std::vector<const IntervalEntry*>& targets);
    // Loads a panel file.
    explicit PanelOfNormals(const char* path);

    void save(const char* path) const;
    // The text files of the panel, named from prefix; through outputs when
    // given, else in place.
    void dump(const char* prefix, CnvOutputs* outputs = nullptr) const;

    int numTargets = 0, numSamples = 0, numSingularValues = 0, numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;   // S x T
    std::vector<double> singularValues;                   // K
    std::unique_ptr<ColumnMajorMatrix> reducedPon;       // T x R
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;   // R x T
    std::vector<double> targetVariances;                  // T, empty until set
    std::vector<const IntervalEntry*> rawTargets;
    std::vector<double> targetFactors;
    const TargetWeightMatrix* fntControlMatrix = nullptr;  // borrowed unless loaded
    const TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;

private:
    std::unique_ptr<TargetWeightMatrix> ownedFnt_, ownedLogNormals_;
    std::shared_ptr<CnvLabels> labels_;
};

// Decomposes the log-normal matrix into a panel; numEigenSamples <= 0
// chooses the rank from the singular values.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& logNormal, int numEigenSamples);

}  // namespace plx
