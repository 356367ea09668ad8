#include "algo/cnv/panel.h"

#include <H5Cpp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/cnv/tangent.h"
#include "base/errorformat.h"

namespace plx {

namespace {

// Every dataset lies in a group named by its path's first component.
struct DatasetPath {
    const char* group;
    const char* leaf;
    std::string path() const { return std::string(group) + leaf; }
};

const DatasetPath kVersion{"/version", "/values"};
const DatasetPath kNumTargetCols{"/num_target_cols", "/values"};
const DatasetPath kTargets{"/targets", "/block0_values"};
const DatasetPath kRawTargets{"/raw_targets", "/block0_values"};
const DatasetPath kLogNormalsTargets{"/log_normals_targets", "/block0_values"};
const DatasetPath kTargetFactors{"/target_factors", "/values"};
const DatasetPath kTargetVariances{"/target_variances", "/block0_values"};
const DatasetPath kFntControl{"/fnt_control_matrix", "/block0_values"};
const DatasetPath kLogNormals{"/log_normals", "/block0_values"};
const DatasetPath kLogNormalsPinv{"/log_normals_pinv", "/block0_values"};
const DatasetPath kReducedPon{"/reduced_pon", "/block0_values"};
const DatasetPath kReducedPonPinv{"/reduced_pon_pinv", "/block0_values"};
const DatasetPath kTargetNames{"/target_factors", "/index"};
const DatasetPath kRawTargetNames{"/raw_targets", "/index"};
const DatasetPath kPanelTargetNames{"/reduced_pon", "/axis1"};
const DatasetPath kFntSampleNames{"/fnt_control_matrix", "/axis0"};
const DatasetPath kLogNormalsSampleNames{"/log_normals", "/block0_items"};
const DatasetPath kSingularValues{"/log_normals_singular_values", "/block0_values"};

bool exists(H5::H5File& file, const std::string& path) {
    return H5Lexists(file.getId(), path.c_str(), H5P_DEFAULT) > 0;
}

class PonFile {
public:
    explicit PonFile(const char* path, bool create)
        : file(path, create ? H5F_ACC_TRUNC : H5F_ACC_RDONLY) {}

    // Creates the group when missing; false when the dataset exists already.
    bool prepare(const DatasetPath& where) {
        if (!exists(file, where.group)) file.createGroup(where.group);
        return !exists(file, where.path());
    }

    void writeDoubles(const DatasetPath& where, const double* values, size_t count) {
        if (!values || count == 0 || !prepare(where)) return;
        const hsize_t dims[1] = {count};
        H5::DataSpace space(1, dims);
        H5::DataSet set = file.createDataSet(where.path(), H5::PredType::NATIVE_DOUBLE, space);
        set.write(values, H5::PredType::NATIVE_DOUBLE);
    }

    void writeMatrix(const DatasetPath& where, const Matrix* m, bool transposed) {
        if (!m || m->rows == 0 || m->cols == 0 || !prepare(where)) return;
        const hsize_t dims[2] = {static_cast<hsize_t>(transposed ? m->cols : m->rows),
                                 static_cast<hsize_t>(transposed ? m->rows : m->cols)};
        const std::vector<double> data = transposed ? m->columnMajorArray() : m->rowMajorArray();
        H5::DataSpace space(2, dims);
        H5::DataSet set = file.createDataSet(where.path(), H5::PredType::NATIVE_DOUBLE, space);
        set.write(data.data(), H5::PredType::NATIVE_DOUBLE);
    }

    void writeStrings(const DatasetPath& where, const std::vector<std::string>& strings) {
        if (strings.empty() || !prepare(where)) return;
        std::vector<const char*> pointers;
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        const hsize_t dims[1] = {pointers.size()};
        H5::DataSpace space(1, dims);
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        H5::DataSet set = file.createDataSet(where.path(), type, space);
        set.write(pointers.data(), type);
    }

    void writeTargetList(const DatasetPath& where, const std::vector<const IntervalEntry*>& targets) {
        if (targets.empty()) return;
        const double three = 3.0;
        writeDoubles(kNumTargetCols, &three, 1);
        std::vector<std::string> strings;
        for (const IntervalEntry* t : targets) {
            strings.emplace_back(t->contig);
            strings.push_back(std::to_string(static_cast<unsigned>(t->start + 1)));
            strings.push_back(std::to_string(static_cast<unsigned>(t->end)));
        }
        writeStrings(where, strings);
    }

    void writeTargetNames(const DatasetPath& where, const std::vector<const IntervalEntry*>& targets) {
        std::vector<std::string> names;
        for (const IntervalEntry* t : targets) names.push_back(t->name);
        writeStrings(where, names);
    }

    void writeSampleNames(const DatasetPath& where, const std::vector<const char*>& samples) {
        std::vector<std::string> names;
        for (const char* s : samples) names.emplace_back(s ? s : "");
        writeStrings(where, names);
    }

    bool readDoubles(const DatasetPath& where, std::vector<double>& out) {
        if (!exists(file, where.path())) return false;
        H5::DataSet set = file.openDataSet(where.path());
        hsize_t dims[2] = {0, 0};
        H5::DataSpace space = set.getSpace();
        if (space.getSimpleExtentNdims() != 1) return false;
        space.getSimpleExtentDims(dims);
        out.resize(dims[0]);
        if (dims[0] > 0) set.read(out.data(), H5::PredType::NATIVE_DOUBLE);
        return true;
    }

    bool readStrings(const DatasetPath& where, std::vector<std::string>& out) {
        if (!exists(file, where.path())) {
            std::fprintf(stderr, "Dataset at %s is not found.\n", where.path().c_str());
            return false;
        }
        H5::DataSet set = file.openDataSet(where.path());
        H5::DataSpace space = set.getSpace();
        if (space.getSimpleExtentNdims() != 1) return false;
        hsize_t dims[1] = {0};
        space.getSimpleExtentDims(dims);
        std::vector<char*> pointers(dims[0], nullptr);
        H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
        if (dims[0] > 0) set.read(pointers.data(), type);
        out.clear();
        for (char* p : pointers) out.emplace_back(p ? p : "");
        if (dims[0] > 0) H5::DataSet::vlenReclaim(pointers.data(), type, space);
        return true;
    }

    std::unique_ptr<RowMajorMatrix> readMatrix(const DatasetPath& where) {
        if (!exists(file, where.path())) {
            std::fprintf(stderr, "Dataset at %s is not found.\n", where.path().c_str());
            return nullptr;
        }
        H5::DataSet set = file.openDataSet(where.path());
        H5::DataSpace space = set.getSpace();
        if (space.getSimpleExtentNdims() != 2) return nullptr;
        hsize_t dims[2] = {0, 0};
        space.getSimpleExtentDims(dims);
        auto m = std::make_unique<RowMajorMatrix>(static_cast<int>(dims[0]), static_cast<int>(dims[1]));
        if (!m->data.empty()) set.read(m->data.data(), H5::PredType::NATIVE_DOUBLE);
        return m;
    }

    H5::H5File file;
};

[[noreturn]] void loadFailure(const char* message) { PLX_THROW(std::runtime_error, "%s", message); }

// Targets from a list of (contig, 1-based start, end) triples and their names.
std::vector<const IntervalEntry*> makeTargets(const std::vector<std::string>& triples,
                                              const std::vector<std::string>& names, CnvLabels& labels,
                                              const char* what) {
    const size_t count = triples.size() / 3;
    if (names.size() < count)
        PLX_THROW(std::runtime_error, "Panel of Normals input file has %lu %s names for %lu targets.\n",
                  static_cast<unsigned long>(names.size()), what, static_cast<unsigned long>(count));
    std::vector<const IntervalEntry*> out;
    for (size_t i = 0; i < count; ++i) {
        IntervalEntry& t = labels.targets.emplace_back();
        t.contig = labels.keep(triples[3 * i]);
        t.start = static_cast<Locus>(std::strtol(triples[3 * i + 1].c_str(), nullptr, 10) - 1);
        t.end = static_cast<Locus>(std::strtol(triples[3 * i + 2].c_str(), nullptr, 10));
        t.name = names[i];
        out.push_back(&t);
    }
    return out;
}

std::unique_ptr<TargetWeightMatrix> loadCoverage(PonFile& pon, const DatasetPath& where,
                                                 const std::vector<std::string>& samples,
                                                 std::vector<const IntervalEntry*> targets, CnvLabels& labels) {
    auto raw = pon.readMatrix(where);
    if (!raw) loadFailure("Failed to load target normalized count from Panel of Normals input file.\n");
    auto m = std::make_unique<TargetWeightMatrix>(raw->transpose());
    if (static_cast<size_t>(m->cols) != samples.size() || static_cast<size_t>(m->rows) != targets.size())
        loadFailure("Failed to load target normalized count from Panel of Normals input file.\n");
    for (int j = 0; j < m->cols; ++j) m->sampleNames[j] = labels.keep(samples[j]);
    m->targets = std::move(targets);
    return m;
}

}  // namespace

PanelOfNormals::PanelOfNormals(int targets, int samples, int singular, int eigen, std::vector<double> pinv,
                               std::vector<double> singularValueList, std::vector<double> reduced,
                               std::vector<double> reducedPinv, const std::vector<const IntervalEntry*>& targetList)
    : numTargets(targets),
      numSamples(samples),
      numSingularValues(singular),
      numEigenSamples(eigen),
      logNormalsPinv(std::make_unique<ColumnMajorMatrix>(samples, targets, std::move(pinv))),
      singularValues(std::move(singularValueList)),
      reducedPon(std::make_unique<ColumnMajorMatrix>(targets, eigen, std::move(reduced))),
      reducedPonPinv(std::make_unique<ColumnMajorMatrix>(eigen, targets, std::move(reducedPinv))),
      rawTargets(targetList) {}

PanelOfNormals::PanelOfNormals(const char* path) : labels_(std::make_shared<CnvLabels>()) {
    errno = 0;
    H5check();
    H5::Exception::dontPrint();
    std::unique_ptr<PonFile> pon;
    try {
        pon = std::make_unique<PonFile>(path, false);
    } catch (const H5::Exception&) {
        PLX_THROW(std::invalid_argument, "Failed to open Panel of Normals input file.");
    }
    try {
        std::vector<double> versionValues;
        if (!pon->readDoubles(kVersion, versionValues) || versionValues.empty())
            loadFailure("Failed to load version from Panel of Normals input file.\n");
        version = versionValues[0];
        std::vector<std::string> nf, nr, np, lf, lr, lp, fntSamples, logSamples;
        if (!pon->readStrings(kTargetNames, nf)) loadFailure("Failed to load target names from Panel of Normals input file.\n");
        if (!pon->readStrings(kRawTargetNames, nr))
            loadFailure("Failed to load raw target names from Panel of Normals input file.\n");
        if (!pon->readStrings(kPanelTargetNames, np))
            loadFailure("Failed to load panel target names from Panel of Normals input file.\n");
        if (!pon->readStrings(kTargets, lf)) loadFailure("Failed to load target list from Panel of Normals input file.\n");
        if (!pon->readStrings(kRawTargets, lr))
            loadFailure("Failed to load raw target list from Panel of Normals input file.\n");
        if (!pon->readStrings(kLogNormalsTargets, lp))
            loadFailure("Failed to load panel target list from Panel of Normals input file.\n");
        if (!pon->readStrings(kFntSampleNames, fntSamples))
            loadFailure("Failed to load sample names from Panel of Normals input file.\n");
        if (!pon->readStrings(kLogNormalsSampleNames, logSamples))
            loadFailure("Failed to load panel sample names from Panel of Normals input file.\n");
        if (!pon->readDoubles(kTargetFactors, targetFactors))
            loadFailure(
                "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
        if (!pon->readDoubles(kTargetVariances, targetVariances))
            loadFailure("Failed to load target variances from Panel of Normals input file.\n");
        numTargets = static_cast<int>(targetVariances.size());
        auto fntTargets = makeTargets(lf, nf, *labels_, "target");
        ownedFnt_ = loadCoverage(*pon, kFntControl, fntSamples, std::move(fntTargets), *labels_);
        auto panelTargets = makeTargets(lp, np, *labels_, "panel target");
        ownedLogNormals_ = loadCoverage(*pon, kLogNormals, logSamples, std::move(panelTargets), *labels_);
        rawTargets = makeTargets(lr, nr, *labels_, "raw target");
        auto pinv = pon->readMatrix(kLogNormalsPinv);
        if (!pinv) loadFailure("Failed to load target count inverse matrix from Panel of Normals input file.\n");
        auto reduced = pon->readMatrix(kReducedPon);
        if (!reduced) loadFailure("Failed to load reduced target count matrix from Panel of Normals input file.\n");
        auto reducedPinv = pon->readMatrix(kReducedPonPinv);
        if (!reducedPinv)
            loadFailure("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
        logNormalsPinv = std::make_unique<ColumnMajorMatrix>(*pinv);
        // A row-major R x T array read as column-major T x R is the matrix itself.
        reducedPon = std::make_unique<ColumnMajorMatrix>(reduced->cols, reduced->rows, std::move(reduced->data));
        reducedPonPinv = std::make_unique<ColumnMajorMatrix>(*reducedPinv);
        numSamples = logNormalsPinv->rows;
        numTargets = logNormalsPinv->cols;
        numEigenSamples = reducedPonPinv->rows;
        if (!pon->readDoubles(kSingularValues, singularValues)) {
            numSingularValues = -1;
            singularValues.clear();
        } else {
            numSingularValues = static_cast<int>(singularValues.size());
        }
        pon->file.close();
    } catch (const H5::Exception& e) {
        if (errno != 0)
            PLX_THROW(std::runtime_error, "%s: Failed to load file %s: %s\n", "CNV", path, std::strerror(errno));
        PLX_THROW(std::runtime_error, "%s", e.getDetailMsg());
    }
    fntControlMatrix = ownedFnt_.get();
    logNormals = ownedLogNormals_.get();
}

void PanelOfNormals::save(const char* path) const {
    H5check();
    errno = 0;
    H5::Exception::dontPrint();
    std::unique_ptr<PonFile> pon;
    try {
        pon = std::make_unique<PonFile>(path, true);
    } catch (const H5::Exception&) {
        PLX_THROW(std::invalid_argument, "Failed to open Panel of Normals input file.");
    }
    try {
        const double six = 6.0;
        pon->writeDoubles(kVersion, &six, 1);
        static const std::vector<const IntervalEntry*> none;
        const auto& fntTargets = fntControlMatrix ? fntControlMatrix->targets : none;
        const auto& logTargets = logNormals ? logNormals->targets : none;
        pon->writeTargetList(kTargets, fntTargets);
        pon->writeTargetList(kRawTargets, rawTargets);
        pon->writeTargetList(kLogNormalsTargets, logTargets);
        pon->writeDoubles(kTargetFactors, targetFactors.data(), targetFactors.size());
        pon->writeDoubles(kTargetVariances, targetVariances.data(),
                          targetVariances.empty() ? 0 : static_cast<size_t>(numTargets));
        pon->writeMatrix(kFntControl, fntControlMatrix, true);
        pon->writeMatrix(kLogNormals, logNormals, true);
        pon->writeMatrix(kLogNormalsPinv, logNormalsPinv.get(), false);
        pon->writeMatrix(kReducedPon, reducedPon.get(), true);
        pon->writeMatrix(kReducedPonPinv, reducedPonPinv.get(), false);
        pon->writeTargetNames(kTargetNames, fntTargets);
        pon->writeTargetNames(kRawTargetNames, rawTargets);
        pon->writeTargetNames(kPanelTargetNames, logTargets);
        static const std::vector<const char*> noSamples;
        pon->writeSampleNames(kFntSampleNames, fntControlMatrix ? fntControlMatrix->sampleNames : noSamples);
        pon->writeSampleNames(kLogNormalsSampleNames, logNormals ? logNormals->sampleNames : noSamples);
        if (numSingularValues > 0)
            pon->writeDoubles(kSingularValues, singularValues.data(), static_cast<size_t>(numSingularValues));
        pon->file.close();
    } catch (const H5::Exception& e) {
        if (errno != 0)
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", path, std::strerror(errno));
        PLX_THROW(std::runtime_error, "%s", e.getDetailMsg());
    }
}

void PanelOfNormals::dump(const char* prefix) const {
    logNormalsPinv->writeText(cnvFileName(prefix, "_inverse.txt").c_str(), "", {});
    reducedPon->writeText(cnvFileName(prefix, "_reduced_counts.txt").c_str(), "", {});
    reducedPonPinv->writeText(cnvFileName(prefix, "_reduced_counts_inverse.txt").c_str(), "", {});
    writeDoubleColumn(cnvFileName(prefix, "_singular.txt").c_str(), singularValues.data(),
                      numSingularValues);
    writeDoubleColumn(cnvFileName(prefix, "_targetVar.txt").c_str(), targetVariances.data(),
                      targetVariances.empty() ? 0 : numTargets);
    writeDoubleColumn(cnvFileName(prefix, "_targetFactor.txt").c_str(), targetFactors.data(),
                      static_cast<int>(targetFactors.size()));
    static const std::vector<const IntervalEntry*> none;
    writeTargetListText(cnvFileName(prefix, "_logNormTargetList.txt").c_str(), logNormals ? logNormals->targets : none);
    writeTargetListText(cnvFileName(prefix, "_rawTargetList.txt").c_str(), rawTargets);
    writeTargetListText(cnvFileName(prefix, "_targetList.txt").c_str(),
                        fntControlMatrix ? fntControlMatrix->targets : none);
}

std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& logNormal, int numEigenSamples) {
    const int m = logNormal.rows, n = logNormal.cols;
    std::vector<double> a = logNormal.columnMajorArray();
    SvdMatrix first(m, n);
    if (!first.compute(a, 'S', 'S', false) || first.S.empty() || std::fabs(first.S[0]) < 1e-9)
        PLX_THROW(std::runtime_error, "Failed to perform SVD on the target coverage matrix.");
    if (!first.pseudoInverse()) PLX_THROW(std::runtime_error, "Failed to calculate pseudo-inverse.");
    if (!first.lowRank(numEigenSamples)) PLX_THROW(std::runtime_error, "Failed to get low rank target weight matrix.");
    const int rank = first.rank;
    SvdMatrix second(m, rank);
    if (!second.compute(first.lowRankProduct, 'S', 'S', true) || second.S.empty() || std::fabs(second.S[0]) < 1e-9)
        PLX_THROW(std::runtime_error, "Failed to perform SVD on the target coverage matrix.");
    if (!second.pseudoInverse()) PLX_THROW(std::runtime_error, "Failed to calculate pseudo-inverse.");
    return std::make_unique<PanelOfNormals>(m, n, first.k, rank, std::move(first.pinv), std::move(first.S),
                                            std::move(first.lowRankProduct), std::move(second.pinv),
                                            logNormal.targets);
}

}  // namespace plx
