/*
 * Builds, loads, saves and dumps a panel of normals. A load has two passes: PanelLoad first
 * gathers the dataset shapes, which are checked against one another, then the values are read, the
 * target lists matched by name and place, and the matrices brought into their in-memory layout. A
 * save runs the reverse way through PonWriter into a part file, which takes the final name after
 * the last step. buildPanel derives a panel from two singular value decompositions and leaves
 * factors, variances and coverage matrices for its caller to set. Targets and labels are held by
 * pointer, so whatever owns them must live as long as the panel.
 */
#include "algo/cnv/panel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "algo/cnv/ponfile.h"
#include "algo/cnv/tangent.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/tempfile.h"

namespace plx {

namespace {

// Each constant gives a group and the dataset inside it. The names of a target list may sit in
// another group than the list: those for /targets are in /target_factors and those for
// /log_normals_targets in /reduced_pon, while /raw_targets holds its own.
const PonDataset kVersion{"/version", "/values"};
const PonDataset kNumTargetCols{"/num_target_cols", "/values"};
const PonDataset kTargets{"/targets", "/block0_values"};
const PonDataset kRawTargets{"/raw_targets", "/block0_values"};
const PonDataset kLogNormalsTargets{"/log_normals_targets", "/block0_values"};
const PonDataset kTargetFactors{"/target_factors", "/values"};
const PonDataset kTargetVariances{"/target_variances", "/block0_values"};
const PonDataset kFntControl{"/fnt_control_matrix", "/block0_values"};
const PonDataset kLogNormals{"/log_normals", "/block0_values"};
const PonDataset kLogNormalsPinv{"/log_normals_pinv", "/block0_values"};
const PonDataset kReducedPon{"/reduced_pon", "/block0_values"};
const PonDataset kReducedPonPinv{"/reduced_pon_pinv", "/block0_values"};
const PonDataset kTargetNames{"/target_factors", "/index"};
const PonDataset kRawTargetNames{"/raw_targets", "/index"};
const PonDataset kPanelTargetNames{"/reduced_pon", "/axis1"};
const PonDataset kFntSampleNames{"/fnt_control_matrix", "/axis0"};
const PonDataset kLogNormalsSampleNames{"/log_normals", "/block0_items"};
const PonDataset kSingularValues{"/log_normals_singular_values", "/block0_values"};

// What the load of each dataset is called in its failure message.
const char* const kWhatVersion = "version";
// One phrase can serve two datasets, as kWhatCounts does for both coverage matrices, so the
// failure details carry the dataset path as well.
const char* const kWhatTargetNames = "target names";
const char* const kWhatRawTargetNames = "raw target names";
const char* const kWhatPanelTargetNames = "panel target names";
const char* const kWhatTargets = "target list";
const char* const kWhatRawTargets = "raw target list";
const char* const kWhatPanelTargets = "panel target list";
const char* const kWhatSampleNames = "sample names";
const char* const kWhatPanelSampleNames = "panel sample names";
const char* const kWhatFactors = "target factors (raw target count medians values)";
const char* const kWhatVariances = "target variances";
const char* const kWhatCounts = "target normalized count";
const char* const kWhatPinv = "target count inverse matrix";
const char* const kWhatReduced = "reduced target count matrix";
const char* const kWhatReducedPinv = "inverse of reduced target count matrix";

std::string text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer: a message longer than 511 characters, say from a very long target
// name, is cut short.
std::string text(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// %llu needs exactly this type, while uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// A panel file read as untrusted input: every dataset's shape is checked
// against the others before its values are read, and the values against
// what the calling mode divides by and projects with.
class PanelLoad {
public:
    explicit PanelLoad(const char* path) : path_(path) {}

    // Must not return: the code after each check indexes shapes and lists without testing them
    // again.
    [[noreturn]] void fail(const char* what, const std::string& detail) const {
        PLX_THROW(std::runtime_error, "Failed to load %s from Panel of Normals input file %s: %s.\n", what, path_,
                  detail);
    }

    void open() {
        errno = 0;
        const std::string problem = reader_.open(path_);
        if (!problem.empty())
            PLX_THROW(std::invalid_argument, "Failed to open Panel of Normals input file %s: %s.", path_, problem);
    }

    // A required dataset; a missing string or matrix dataset is reported
    // as it is met.
    PonShape strings(const PonDataset& where, const char* what) {
        return required(reader_.strings(where), where, what, true);
    }
    // Only a missing matrix gets the extra line on stderr; a missing vector is told by the
    // exception alone.
    PonShape numbers(const PonDataset& where, int rank, const char* what) {
        return required(reader_.numbers(where, rank), where, what, rank == 2);
    }
    // Goes round required(), so a missing or malformed dataset neither prints nor throws; the
    // caller has to look at the returned shape.
    PonShape optionalNumbers(const PonDataset& where) { return reader_.numbers(where, 1); }

    std::vector<std::string> readStrings(const PonDataset& where, const char* what) {
        std::vector<std::string> out;
        const std::string problem = reader_.readStrings(where, out);
        if (!problem.empty()) fail(what, where.path() + " " + problem);
        return out;
    }
    // Every value finite: nothing downstream expects anything else.
    std::vector<double> readNumbers(const PonDataset& where, int rank, const char* what) {
        std::vector<double> out;
        const std::string problem = reader_.readNumbers(where, rank, out);
        if (!problem.empty()) fail(what, where.path() + " " + problem);
        // The first bad value ends the load. In a matrix the index runs along the stored rows:
        // element 7 of a 2 x 5 dataset is row 1, column 2, counting from 0.
        for (size_t i = 0; i < out.size(); ++i)
            if (!std::isfinite(out[i]))
                fail(what, text("%s holds the value %g at element %llu", where.path().c_str(), out[i], ull(i)));
        return out;
    }

    // Targets from a list of (contig, 1-based start, end) triples and as
    // many names, each name once.
    std::vector<const IntervalEntry*> targets(const PonDataset& list, const char* listWhat, const PonDataset& names,
                                              const char* namesWhat, CnvLabels& labels) {
        const std::vector<std::string> triples = readStrings(list, listWhat);
        const std::vector<std::string> nameList = readStrings(names, namesWhat);
        std::map<std::string, size_t> seen;
        std::vector<const IntervalEntry*> out;
        // The division drops one or two trailing strings, so 7 strings make 2 targets. nameList[i]
        // needs a name for each triple, which the constructor has checked with expectLength before
        // it calls this.
        for (size_t i = 0; i < triples.size() / 3; ++i) {
            const std::string& name = nameList[i];
            // Later steps look targets up by name, so a repeated name would hide one of the two.
            if (!seen.emplace(name, i).second)
                fail(namesWhat, names.path() + " names target " + name + " twice");
            uint64_t start = 0, end = 0;
            // The order of the tests matters: start and end are compared only after locus has
            // filled them.
            if (triples[3 * i].empty() || !locus(triples[3 * i + 1], start) || !locus(triples[3 * i + 2], end) ||
                start == 0 || end < start)
                fail(listWhat, text("%s has target %s at \"%s\" \"%s\" \"%s\", not a contig, a 1-based start and an end",
                                    list.path().c_str(), name.c_str(), triples[3 * i].c_str(),
                                    triples[3 * i + 1].c_str(), triples[3 * i + 2].c_str()));
            // The result points at entries inside labels.targets, so labels must outlive it and
            // that container must keep its elements in place as it grows.
            IntervalEntry& t = labels.targets.emplace_back();
            t.contig = labels.keep(triples[3 * i]);
            // From 1-based inclusive to 0-based half-open: 101 to 200 in the file becomes start
            // 100, end 200, still 100 positions. start is at least 1 here, so the subtraction
            // cannot wrap.
            t.start = static_cast<Locus>(start - 1);
            t.end = static_cast<Locus>(end);
            t.name = name;
            out.push_back(&t);
        }
        return out;
    }

    // Every target of inner is in outer, by name and at the same place.
    void within(const std::vector<const IntervalEntry*>& inner, const PonDataset& innerList, const char* what,
                const std::vector<const IntervalEntry*>& outer, const PonDataset& outerList) const {
        std::map<std::string, const IntervalEntry*> byName;
        // Keys cannot collide, since targets() has refused repeated names. The map only borrows
        // the entries.
        for (const IntervalEntry* t : outer) byName.emplace(t->name, t);
        for (const IntervalEntry* t : inner) {
            auto it = byName.find(t->name);
            // The lookup result is tested before it is used, and contigs are compared by their
            // text, not by their pointers.
            if (it == byName.end() || std::strcmp(it->second->contig, t->contig) != 0 ||
                it->second->start != t->start || it->second->end != t->end)
                fail(what, innerList.path() + " holds target " + t->name + ", which " + outerList.path() +
                               (it == byName.end() ? " lacks" : " places elsewhere"));
        }
    }

    // The file has a row per sample and a column per target, while the matrix in memory has a row
    // per target: a 2 x 3 dataset becomes 3 x 2. samples and targets must already agree with
    // shape, since sample j names column j and the lists are not measured here.
    std::unique_ptr<TargetWeightMatrix> coverage(const PonDataset& where, const PonShape& shape,
                                                 const std::vector<std::string>& samples,
                                                 std::vector<const IntervalEntry*> targets, CnvLabels& labels) {
        RowMajorMatrix raw(static_cast<int>(shape.dims[0]), static_cast<int>(shape.dims[1]),
                           readNumbers(where, 2, kWhatCounts));
        auto m = std::make_unique<TargetWeightMatrix>(raw.transpose());
        // The matrix stores plain pointers and samples may be a temporary of the caller, so the
        // text is kept in labels.
        for (int j = 0; j < m->cols; ++j) m->sampleNames[j] = labels.keep(samples[j]);
        m->targets = std::move(targets);
        return m;
    }

    // Keeps the orientation of the file; callers choose how to convert or reinterpret the result.
    RowMajorMatrix matrix(const PonDataset& where, const PonShape& shape, const char* what) {
        return RowMajorMatrix(static_cast<int>(shape.dims[0]), static_cast<int>(shape.dims[1]),
                              readNumbers(where, 2, what));
    }

    // A matrix of exactly rows x cols.
    void expectMatrix(const PonShape& shape, const PonDataset& where, const char* what, uint64_t rows, uint64_t cols,
                      const char* rowsAre, const char* colsAre) const {
        // Reads two dimensions, so shape must come from a rank 2 lookup that required() has let
        // through.
        if (shape.dims[0] != rows || shape.dims[1] != cols)
            fail(what, text("%s is %llu x %llu instead of %llu %s x %llu %s", where.path().c_str(), ull(shape.dims[0]),
                            ull(shape.dims[1]), ull(rows), rowsAre, ull(cols), colsAre));
    }

    // A list of exactly count elements.
    void expectLength(uint64_t length, const PonDataset& where, const char* what, uint64_t count, const char* unit,
                      const PonDataset& of, const char* ofUnit) const {
        // The message sets both datasets side by side, as in "holds 9 names for the 10 targets of"
        // the list that gave the count.
        if (length != count)
            fail(what, text("%s holds %llu %s for the %llu %s of %s", where.path().c_str(), ull(length), unit,
                            ull(count), ofUnit, of.path().c_str()));
    }

private:
    static bool locus(const std::string& s, uint64_t& value) {
        // Ten digits are enough for UINT32_MAX, 4294967295, and cannot overflow strtoull, so
        // 9999999999 is parsed and then refused by the range test. Allowing digits only also keeps
        // out the signs and leading spaces that strtoull would accept.
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        value = std::strtoull(s.c_str(), nullptr, 10);
        return value <= UINT32_MAX;
    }

    PonShape required(PonShape shape, const PonDataset& where, const char* what, bool reportMissing) const {
        // Comes in addition to the exception: a dataset that was not found also has its problem
        // text set and fails on the next line.
        if (!shape.found && reportMissing) std::fprintf(stderr, "Dataset at %s is not found.\n", where.path().c_str());
        if (!shape.readable()) fail(what, where.path() + " " + shape.problem);
        // Dimensions are cast to int for the matrix classes later, so one of 3000000000 has to
        // stop here instead of changing its value in the cast.
        for (uint64_t d : shape.dims)
            if (d > INT32_MAX) fail(what, text("%s has a dimension of %llu", where.path().c_str(), ull(d)));
        return shape;
    }

    std::string path_;
    PonReader reader_;
};

}  // namespace

// Takes over the arrays but only borrows the target entries: labels_ stays empty, so their owner
// must outlive the panel. Factors, variances and both coverage pointers are left unset, and
// targetList becomes the raw target list.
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

// Any failure throws out of the constructor, so a loaded panel exists only with datasets that
// agree. The blocks below depend on their order: the value readers index by counts that the shape
// checks have made equal, and the factor check needs the target lists already matched.
PanelOfNormals::PanelOfNormals(const char* path) : labels_(std::make_shared<CnvLabels>()) {
    PanelLoad load(path);
    load.open();
    // Shapes first, in the order of the load steps.
    const PonShape versionShape = load.numbers(kVersion, 1, kWhatVersion);
    // The version is read as element 0 further down, which an empty dataset does not have.
    if (versionShape.count() == 0) load.fail(kWhatVersion, kVersion.path() + " is empty");
    const PonShape nf = load.strings(kTargetNames, kWhatTargetNames);
    const PonShape nr = load.strings(kRawTargetNames, kWhatRawTargetNames);
    const PonShape np = load.strings(kPanelTargetNames, kWhatPanelTargetNames);
    const PonShape lf = load.strings(kTargets, kWhatTargets);
    const PonShape lr = load.strings(kRawTargets, kWhatRawTargets);
    const PonShape lp = load.strings(kLogNormalsTargets, kWhatPanelTargets);
    const PonShape fntSamples = load.strings(kFntSampleNames, kWhatSampleNames);
    const PonShape logSamples = load.strings(kLogNormalsSampleNames, kWhatPanelSampleNames);
    const PonShape factors = load.numbers(kTargetFactors, 1, kWhatFactors);
    const PonShape variances = load.numbers(kTargetVariances, 1, kWhatVariances);
    const PonShape fnt = load.numbers(kFntControl, 2, kWhatCounts);
    const PonShape logNormal = load.numbers(kLogNormals, 2, kWhatCounts);
    const PonShape pinv = load.numbers(kLogNormalsPinv, 2, kWhatPinv);
    const PonShape reduced = load.numbers(kReducedPon, 2, kWhatReduced);
    const PonShape reducedPinv = load.numbers(kReducedPonPinv, 2, kWhatReducedPinv);

    // A list of triples may end in one or two strings more; they are ignored.
    const uint64_t tf = lf.count() / 3, tr = lr.count() / 3, t = lp.count() / 3;
    const uint64_t sf = fntSamples.count(), s = logSamples.count();
    // From here the target and sample name lists set the sizes the other datasets must have: with
    // 10 targets in /targets and 4 control samples, /fnt_control_matrix has to be 4 x 10.
    load.expectLength(nf.count(), kTargetNames, kWhatTargetNames, tf, "names", kTargets, "targets");
    load.expectLength(nr.count(), kRawTargetNames, kWhatRawTargetNames, tr, "names", kRawTargets, "targets");
    load.expectLength(np.count(), kPanelTargetNames, kWhatPanelTargetNames, t, "names", kLogNormalsTargets, "targets");
    if (t == 0) load.fail(kWhatPanelTargets, kLogNormalsTargets.path() + " holds no target");
    if (s == 0) load.fail(kWhatPanelSampleNames, kLogNormalsSampleNames.path() + " holds no sample");
    load.expectLength(factors.count(), kTargetFactors, kWhatFactors, tf, "values", kTargets, "targets");
    load.expectLength(variances.count(), kTargetVariances, kWhatVariances, t, "values", kLogNormalsTargets, "targets");
    load.expectMatrix(fnt, kFntControl, kWhatCounts, sf, tf, "samples", "targets");
    load.expectMatrix(logNormal, kLogNormals, kWhatCounts, s, t, "samples", "targets");
    load.expectMatrix(pinv, kLogNormalsPinv, kWhatPinv, s, t, "samples", "targets");
    // The number of eigen-samples is known from this dataset alone, so it is bounded before it is
    // used as a measure for reducedPinv. A matrix of s samples by t targets has a rank of at most
    // the smaller of the two: for 40 samples and 10000 targets, r may be 1 to 40.
    const uint64_t r = reduced.dims[0];
    if (r == 0 || r > std::min(s, t)) {
        load.fail(kWhatReduced, text("%s holds %llu eigen-samples, not 1 to %llu", kReducedPon.path().c_str(), ull(r),
                                     ull(std::min(s, t))));
    }
    load.expectMatrix(reduced, kReducedPon, kWhatReduced, r, t, "eigen-samples", "targets");
    load.expectMatrix(reducedPinv, kReducedPonPinv, kWhatReducedPinv, r, t, "eigen-samples", "targets");

    version = load.readNumbers(kVersion, 1, kWhatVersion)[0];
    targetFactors = load.readNumbers(kTargetFactors, 1, kWhatFactors);
    targetVariances = load.readNumbers(kTargetVariances, 1, kWhatVariances);
    auto fntTargets = load.targets(kTargets, kWhatTargets, kTargetNames, kWhatTargetNames, *labels_);
    auto panelTargets = load.targets(kLogNormalsTargets, kWhatPanelTargets, kPanelTargetNames, kWhatPanelTargetNames,
                                     *labels_);
    rawTargets = load.targets(kRawTargets, kWhatRawTargets, kRawTargetNames, kWhatRawTargetNames, *labels_);
    // Calling counts the raw targets, divides the panel's by their factors
    // and projects them.
    load.within(fntTargets, kTargets, kWhatTargets, rawTargets, kRawTargets);
    // This also guarantees that the factor lookups below find an entry for each panel target.
    load.within(panelTargets, kLogNormalsTargets, kWhatPanelTargets, fntTargets, kTargets);
    std::map<std::string, double> factorOf;
    // Factor i belongs to target i of /targets. The panel list may be shorter and in another
    // order, so factors are found by name and not by position.
    for (size_t i = 0; i < fntTargets.size(); ++i) factorOf.emplace(fntTargets[i]->name, targetFactors[i]);
    for (const IntervalEntry* target : panelTargets) {
        const double factor = factorOf[target->name];
        // Only the panel's targets are divided by their factors, so a target left out of the panel
        // may carry a factor of 0 without failing the load.
        if (!(factor > 0))
            load.fail(kWhatFactors, text("%s holds the factor %g for target %s", kTargetFactors.path().c_str(), factor,
                                         target->name.c_str()));
    }
    // This call and the next move fntTargets and panelTargets away, so anything that needs those
    // lists has to stay above.
    ownedFnt_ = load.coverage(kFntControl, fnt, load.readStrings(kFntSampleNames, kWhatSampleNames),
                              std::move(fntTargets), *labels_);
    ownedLogNormals_ = load.coverage(kLogNormals, logNormal, load.readStrings(kLogNormalsSampleNames, kWhatPanelSampleNames),
                                     std::move(panelTargets), *labels_);
    // This matrix and reducedPonPinv below keep the shape they have in the file, S x T and R x T;
    // only their storage changes from row-major to column-major.
    logNormalsPinv = std::make_unique<ColumnMajorMatrix>(load.matrix(kLogNormalsPinv, pinv, kWhatPinv));
    // A row-major R x T array read as column-major T x R is the matrix itself.
    reducedPon = std::make_unique<ColumnMajorMatrix>(static_cast<int>(t), static_cast<int>(r),
                                                     load.matrix(kReducedPon, reduced, kWhatReduced).data);
    reducedPonPinv = std::make_unique<ColumnMajorMatrix>(load.matrix(kReducedPonPinv, reducedPinv, kWhatReducedPinv));
    numSamples = logNormalsPinv->rows;
    numTargets = logNormalsPinv->cols;
    numEigenSamples = reducedPonPinv->rows;
    // Optional, and used only by the text dump.
    numSingularValues = -1;
    // A decomposition of an s x t matrix has min(s, t) singular values. A dataset that is missing,
    // malformed or of another length leaves the count at -1 and the list empty without failing,
    // but a non-finite value in an accepted one still throws.
    const PonShape singular = load.optionalNumbers(kSingularValues);
    if (singular.readable() && singular.count() == std::min(s, t)) {
        singularValues = load.readNumbers(kSingularValues, 1, "singular values");
        numSingularValues = static_cast<int>(singularValues.size());
    }
    // The public pointers are the ones the other methods read, whether the matrices belong to the
    // panel, as here, or to a caller.
    fntControlMatrix = ownedFnt_.get();
    logNormals = ownedLogNormals_.get();
}

void PanelOfNormals::save(const char* path) const {
    // Written aside and renamed with the run's other outputs: an interrupted
    // or failed run leaves no file, and an earlier one unchanged.
    const bool inPlace = writesInPlace(path);
    const std::string part = inPlace ? path : createPartFile(path);
    if (part.empty())
        PLX_THROW(std::invalid_argument, "Failed to create Panel of Normals file %s: %s.", path, std::strerror(errno));
    PonWriter pon;
    std::string problem = pon.create(part);
    if (!problem.empty()) {
        if (!inPlace) removeCreated(part);
        PLX_THROW(std::invalid_argument, "Failed to create Panel of Normals file %s: %s.", path, problem);
    }
    // An unset coverage matrix gives an empty list, for which the steps below write no dataset.
    static const std::vector<const IntervalEntry*> none;
    const auto& fntTargets = fntControlMatrix ? fntControlMatrix->targets : none;
    const auto& logTargets = logNormals ? logNormals->targets : none;
    // Every non-empty list asks for the column count, but PonWriter skips a dataset that exists
    // already, so it is written once, and not at all when all lists are empty. An empty result
    // means success, as in the writer.
    auto targetList = [&](const PonDataset& where, const std::vector<const IntervalEntry*>& targets) {
        if (targets.empty()) return std::string();
        const double three = 3.0;
        std::string failed = pon.writeDoubles(kNumTargetCols, &three, 1);
        if (!failed.empty()) return failed;
        std::vector<std::string> strings;
        for (const IntervalEntry* t : targets) {
            strings.emplace_back(t->contig);
            // The reverse of the conversion in PanelLoad::targets: start 100, end 200 is written
            // as "101" and "200".
            strings.push_back(std::to_string(static_cast<unsigned>(t->start + 1)));
            strings.push_back(std::to_string(static_cast<unsigned>(t->end)));
        }
        return pon.writeStrings(where, strings);
    };
    auto targetNames = [&](const PonDataset& where, const std::vector<const IntervalEntry*>& targets) {
        std::vector<std::string> names;
        // Names keep the order of the list, because a load pairs name i with triple i.
        for (const IntervalEntry* t : targets) names.push_back(t->name);
        return pon.writeStrings(where, names);
    };
    auto sampleNames = [&](const PonDataset& where, const TargetWeightMatrix* m) {
        std::vector<std::string> names;
        // A null name is written as an empty string and not skipped, so that name j still belongs
        // to column j.
        if (m)
            for (const char* s : m->sampleNames) names.emplace_back(s ? s : "");
        return pon.writeStrings(where, names);
    };
    // The version comes from this constant and not from the version member, so a loaded panel that
    // is saved again carries 6.0.
    const double six = 6.0;
    // The steps run in this order and stop at the first one that returns a problem. close has to
    // be last, since it is what puts the file on disk. Matrices with a row per target are written
    // transposed, while the two pseudo-inverses already have the orientation of the file.
    const std::function<std::string()> steps[] = {
        [&] { return pon.writeDoubles(kVersion, &six, 1); },
        [&] { return targetList(kTargets, fntTargets); },
        [&] { return targetList(kRawTargets, rawTargets); },
        [&] { return targetList(kLogNormalsTargets, logTargets); },
        [&] { return pon.writeDoubles(kTargetFactors, targetFactors.data(), targetFactors.size()); },
        [&] {
            // The count comes from numTargets, so a targetVariances that is not empty must hold at
            // least that many values. An empty one gives a count of 0, for which nothing is
            // written.
            return pon.writeDoubles(kTargetVariances, targetVariances.data(),
                                    targetVariances.empty() ? 0 : static_cast<size_t>(numTargets));
        },
        [&] { return pon.writeMatrix(kFntControl, fntControlMatrix, true); },
        [&] { return pon.writeMatrix(kLogNormals, logNormals, true); },
        [&] { return pon.writeMatrix(kLogNormalsPinv, logNormalsPinv.get(), false); },
        [&] { return pon.writeMatrix(kReducedPon, reducedPon.get(), true); },
        [&] { return pon.writeMatrix(kReducedPonPinv, reducedPonPinv.get(), false); },
        [&] { return targetNames(kTargetNames, fntTargets); },
        [&] { return targetNames(kRawTargetNames, rawTargets); },
        [&] { return targetNames(kPanelTargetNames, logTargets); },
        [&] { return sampleNames(kFntSampleNames, fntControlMatrix); },
        [&] { return sampleNames(kLogNormalsSampleNames, logNormals); },
        [&] {
            return numSingularValues > 0
                       ? pon.writeDoubles(kSingularValues, singularValues.data(), static_cast<size_t>(numSingularValues))
                       : std::string();
        },
        [&] { return pon.close(); },
    };
    for (const auto& step : steps) {
        problem = step();
        if (problem.empty()) continue;
        if (!inPlace) removeCreated(part);
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", path, problem);
    }
    std::string failedPart, failedPath;
    if (!inPlace) {
        // The part is complete here, as close was the last step. A non-zero result is an errno
        // value, kept in err because removing the part may change errno itself.
        if (const int err = stageIntoPlace(part, path, "", "", &failedPart, &failedPath)) {
            removeCreated(part);
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", path, std::strerror(err));
        }
    }
}

void PanelOfNormals::dump(const char* prefix, CnvOutputs* outputs) const {
    // Returns a string by value, so the c_str() taken from it below is good only until the end of
    // the call it is passed to.
    auto file = [&](const char* suffix) { return cnvOutputPath(cnvFileName(prefix, suffix), outputs); };
    logNormalsPinv->writeText(file("_inverse.txt").c_str(), "", {});
    reducedPon->writeText(file("_reduced_counts.txt").c_str(), "", {});
    reducedPonPinv->writeText(file("_reduced_counts_inverse.txt").c_str(), "", {});
    // The count is -1 for a loaded panel without usable singular values, and the list is then
    // empty.
    writeDoubleColumn(file("_singular.txt").c_str(), singularValues.data(), numSingularValues);
    writeDoubleColumn(file("_targetVar.txt").c_str(), targetVariances.data(),
                      targetVariances.empty() ? 0 : numTargets);
    writeDoubleColumn(file("_targetFactor.txt").c_str(), targetFactors.data(),
                      static_cast<int>(targetFactors.size()));
    static const std::vector<const IntervalEntry*> none;
    writeTargetListText(file("_logNormTargetList.txt").c_str(), logNormals ? logNormals->targets : none);
    writeTargetListText(file("_rawTargetList.txt").c_str(), rawTargets);
    writeTargetListText(file("_targetList.txt").c_str(), fntControlMatrix ? fntControlMatrix->targets : none);
}

// The first decomposition works on the whole T x S matrix and gives its pseudo-inverse, singular
// values and reduced product; the second works on that product and gives the pseudo-inverse for
// projecting onto the eigen-samples. The target entries stay owned by whoever owns those of
// logNormal.
std::unique_ptr<PanelOfNormals> buildPanel(const TargetWeightMatrix& logNormal, int numEigenSamples) {
    const int m = logNormal.rows, n = logNormal.cols;
    std::vector<double> a = logNormal.columnMajorArray();
    SvdMatrix first(m, n);
    // A leading singular value below 1e-9 means a matrix with practically nothing in it, which
    // cannot be inverted to any use. S is tested for emptiness before its first element is read.
    if (!first.compute(a, 'S', 'S', false) || first.S.empty() || std::fabs(first.S[0]) < 1e-9)
        PLX_THROW(std::runtime_error, "Failed to perform SVD on the target coverage matrix.");
    if (!first.pseudoInverse()) PLX_THROW(std::runtime_error, "Failed to calculate pseudo-inverse.");
    // Settles the rank actually used, so first.rank may be read, and the second decomposition
    // sized, only after this call.
    if (!first.lowRank(numEigenSamples)) PLX_THROW(std::runtime_error, "Failed to get low rank target weight matrix.");
    const int rank = first.rank;
    // With 10000 targets and rank 10 this decomposes a 10000 x 10 matrix, whose pseudo-inverse is
    // the 10 x 10000 reducedPonPinv.
    SvdMatrix second(m, rank);
    if (!second.compute(first.lowRankProduct, 'S', 'S', true) || second.S.empty() || std::fabs(second.S[0]) < 1e-9)
        PLX_THROW(std::runtime_error, "Failed to perform SVD on the target coverage matrix.");
    if (!second.pseudoInverse()) PLX_THROW(std::runtime_error, "Failed to calculate pseudo-inverse.");
    // The arrays are moved out of both decompositions, so this has to be their last use.
    return std::make_unique<PanelOfNormals>(m, n, first.k, rank, std::move(first.pinv), std::move(first.S),
                                            std::move(first.lowRankProduct), std::move(second.pinv),
                                            logNormal.targets);
}

}  // namespace plx
