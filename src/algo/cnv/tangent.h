// Tangent normalisation: each sample's centred log2 coverage minus its
// projection on the panel's eigen-samples; the suspicious-sample test of the
// panel build and the text outputs of a normalisation.
#pragma once

#include <memory>
#include <vector>

#include "algo/cnv/outputfiles.h"
#include "algo/cnv/panel.h"

namespace plx {

struct TangentResult {
    std::unique_ptr<RowMajorMatrix> tangentNormalized;  // T x S
    std::unique_ptr<RowMajorMatrix> betaHats;           // R x S
    std::unique_ptr<TargetWeightMatrix> input;          // a copy of the normalised matrix
    std::unique_ptr<TargetWeightMatrix> preTangent;     // T x S

    // "<prefix>.tn.tsv", and at a non-zero debug level ".betaHats.txt" and
    // ".preTangent.txt"; through outputs when given, else in place.
    void write(const char* prefix, CnvOutputs* outputs = nullptr) const;
};

// input's rows are the panel's targets in the order of its log-normal matrix.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& input, const PanelOfNormals& panel);

// Names of the samples whose tangent-normalised coverage drifts along a contig.
std::vector<const char*> findSuspiciousSamples(const TangentResult& result);

// A file name of at most 254 characters.
std::string cnvFileName(const char* prefix, const char* suffix);

}  // namespace plx
