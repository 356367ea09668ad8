/*
 * Normalizes a target-by-sample matrix against a panel of normals and looks for samples that still
 * deviate afterwards. Values become log2 ratios centred per sample; their projection onto the
 * reduced panel is then subtracted. The result object keeps the input, the centred matrix, the
 * projection coefficients and the normalized matrix together. findSuspiciousSamples and write both
 * work from that object, so tangentNormalize has to run first.
 */
#include "algo/cnv/tangent.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/errorformat.h"
#include "stats/cnvmath/debuglevel.h"
#include "stats/cnvmath/orderstats.h"

namespace plx {

namespace {

// Used for ratios below 1e-9 and for NaN, which fails the comparison too, so a zero never turns
// into minus infinity.
constexpr double kLog2Floor = -29.897352853986263;  // log2(1e-9)

// One label per target, its four tab-separated parts matching the first four header columns in
// write. The name is appended outside the fixed buffer, so its length is not limited by it.
std::vector<std::string> rowLabels(const TargetWeightMatrix& m) {
    std::vector<std::string> labels;
    char buffer[64];
    for (const IntervalEntry* t : m.targets) {
        std::snprintf(buffer, sizeof buffer, "\t%u\t%u\t", static_cast<unsigned>(t->start + 1),
                      static_cast<unsigned>(t->end));
        labels.push_back(t->contig + std::string(buffer) + t->name);
    }
    return labels;
}

}  // namespace

// The cut is made at the end: a prefix of 250 characters keeps only ".tn." of ".tn.tsv".
std::string cnvFileName(const char* prefix, const char* suffix) {
    std::string name = std::string(prefix) + suffix;
    if (name.size() > 254) name.resize(254);
    return name;
}

std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& input, const PanelOfNormals& panel) {
    auto m = input.clone();
    // Taken before the loop, because the loop overwrites the values the means come from.
    const std::vector<double> means = m->columnMeans();
    for (int i = 0; i < m->rows; ++i) {
        for (int j = 0; j < m->cols; ++j) {
            const double r = m->rowData[i][j] / means[j];
            m->rowData[i][j] = r >= 1e-9 ? std::log2(r) : kLog2Floor;
        }
    }
    // rowData was changed directly, so both flags are cleared before medians are asked for, and
    // again after the centring.
    m->rowMediansValid = m->columnMediansValid = false;
    const std::vector<double> medians = m->columnMedians();
    for (auto& row : m->rowData)
        for (int j = 0; j < m->cols; ++j) row[j] -= medians[j];
    m->rowMediansValid = m->columnMediansValid = false;

    // Floored entries count as 0 in the projection, so they do not dominate the coefficients.
    // Centring has moved them by the column median, hence the margin of 1: with a median of 0.5 a
    // floored entry is about -30.4, below the limit of about -28.9. The zeros go into z, not into
    // m's rows.
    RowMajorMatrix z(m->rows, m->cols, m->rowMajorArray());
    for (double& v : z.data)
        if (v <= kLog2Floor + 1) v = 0;
    auto result = std::make_unique<TangentResult>();
    result->betaHats = std::make_unique<RowMajorMatrix>(panel.numEigenSamples, m->cols);
    panel.reducedPonPinv->multiply(z, *result->betaHats);
    auto p = std::make_unique<RowMajorMatrix>(panel.numTargets, m->cols);
    panel.reducedPon->multiply(*result->betaHats, *p);
    // p is both operand and destination: the projection is replaced by the normalized values.
    m->subtract(*p, *p);
    result->tangentNormalized = std::move(p);
    result->input = input.clone();
    result->preTangent = std::move(m);
    return result;
}

// Splits the targets into contig runs and compares each remaining candidate's quarters of a run
// with the median over all samples. The returned names are the pointers held in result.input, not
// copies, so their storage must outlive the list.
std::vector<const char*> findSuspiciousSamples(const TangentResult& result) {
    const TargetWeightMatrix& in = *result.input;
    const RowMajorMatrix& tn = *result.tangentNormalized;
    if (tn.cols != in.cols)
        PLX_THROW(std::invalid_argument,
                  "The number of targets in the input tangent normalization result does not match the number of "
                  "samples");
    const int samples = in.cols;
    std::vector<int> candidates(samples);
    for (int j = 0; j < samples; ++j) candidates[j] = j;
    std::vector<const char*> flagged;
    const int rows = static_cast<int>(in.targets.size());
    std::vector<double> all, part, column;
    int runStart = 0;
    for (int i = 0; i < rows; ++i) {
        // The list's last target closes the open run and belongs to it,
        // whatever its contig.
        const bool last = i + 1 == rows;
        const bool closes = last || (i + 2 < rows && std::string(in.targets[i + 1]->contig) != in.targets[i]->contig);
        if (!closes) continue;
        const int s = runStart, length = i + 1 - runStart;
        runStart = i + 1;
        // With fewer than four targets a quarter would be empty. runStart has already moved on, so
        // the next run still starts correctly.
        if (length <= 3) continue;
        all.clear();
        for (int r = s; r < s + length; ++r)
            for (int j = 0; j < samples; ++j) all.push_back(std::exp2(tn.data[static_cast<size_t>(r) * samples + j]));
        // Medians are compared as plain ratios, hence exp2. This one includes samples flagged
        // earlier, so the reference does not depend on who was flagged.
        const double m0 = median(all);
        const int q = length / 4;
        for (size_t c = 0; c < candidates.size();) {
            const int j = candidates[c];
            column.clear();
            for (int r = s; r < s + length; ++r) column.push_back(std::exp2(tn.data[static_cast<size_t>(r) * samples + j]));
            bool suspicious = false;
            for (int p = 0; p < 4 && !suspicious; ++p) {
                // For 10 targets q is 2 and the quarters start at 0, 2, 5 and 7, leaving offsets 4
                // and 9 out. The last quarter cannot run past the end.
                const int from = p * length / 4;
                part.assign(column.begin() + from, column.begin() + from + q);
                const double diff = median(part) - m0;
                // Deviations in either direction count: a quarter median of 0.85 against 1.0 gives
                // -0.15 and flags the sample.
                if (std::fabs(diff) >= 0.12) {
                    std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                                 j, in.sampleNames[j], in.targets[s]->contig, diff, 0.12);
                    suspicious = true;
                }
            }
            if (suspicious) {
                flagged.push_back(in.sampleNames[j]);
                // Removal means a sample is reported once at most. c stays, since the next
                // candidate has moved into its place.
                candidates.erase(candidates.begin() + c);
            } else {
                ++c;
            }
        }
    }
    return flagged;
}

void TangentResult::write(const char* prefix, CnvOutputs* outputs) const {
    const std::vector<std::string> labels = rowLabels(*input);
    const std::string header =
        std::string("contig\tstart\tstop\tname\t") + (input->cols > 0 && input->sampleNames[0] ? input->sampleNames[0] : "");
    tangentNormalized->writeText(cnvOutputPath(cnvFileName(prefix, ".tn.tsv"), outputs).c_str(), header, labels);
    if (!cnvDebugLevel) return;
    // The rows here belong to eigen samples rather than targets, so the target labels and header
    // do not apply.
    betaHats->writeText(cnvOutputPath(cnvFileName(prefix, ".betaHats.txt"), outputs).c_str(), "", {});
    preTangent->writeText(cnvOutputPath(cnvFileName(prefix, ".preTangent.txt"), outputs).c_str(), header, labels);
}

}  // namespace plx
