// Truth-sensitivity tranches: cutting the scored sites at each target, and
// the comma-separated tranches file that ApplyVarCal reads back.
#include "algo/varcal/tranches.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/varcal/variantdatum.h"
#include "base/errorformat.h"
#include "base/strformat.h"
#include "base/tempfile.h"

namespace plx {

namespace {

// The array index is the variant type code, so the order is fixed: variantTypeName reads it by
// code, and readTranches turns the position of a matching name back into the model number.
const char* const kVariantTypeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
constexpr int kVariantTypeCount = 5;
constexpr int kTranchesVersion = 5;

// The cast is unchecked, so each Datum passed in here has to be the base of a VariantDatum.
const VariantDatum& site(const Datum* d) {
    return *static_cast<const VariantDatum*>(d);
}

// The error number arrives as an argument, read by the caller before the message is built, because
// building strings may itself change errno.
[[noreturn]] void throwCannotOpen(const char* path, int err) {
    throwUntranslated<std::invalid_argument>(std::string("cannot open file ") + path + ", " +
                                             std::strerror(err));
}

// One data row, converted as the scan format
// "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf" would, except that an
// integer that does not fit 32 bits fails instead of wrapping.
class RowScanner {
  public:
    explicit RowScanner(const char* text) : at_(text) {}

    // strtod skips leading blanks and also accepts "nan" and "inf", which is why readTranches
    // tests target and minVQSLod with isfinite afterwards.
    bool number(double& value) {
        char* end = nullptr;
        value = std::strtod(at_, &end);
        if (end == at_) return false;
        at_ = end;
        return true;
    }
    bool number(int32_t& value) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // refuse a good number.
        errno = 0;
        const long v = std::strtol(at_, &end, 10);
        // Where long has 64 bits, 3000000000 converts without ERANGE, and only the comparison with
        // INT32_MAX refuses it.
        if (end == at_ || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
        value = int32_t(v);
        at_ = end;
        return true;
    }
    // 1 to width characters up to the next comma.
    bool text(std::string& value, size_t width) {
        // A field longer than width leaves the cursor on an ordinary character, so the comma()
        // that follows fails: a filter name of 256 characters makes the row invalid instead of
        // being cut short.
        size_t n = 0;
        while (n < width && at_[n] != '\0' && at_[n] != ',') ++n;
        if (n == 0) return false;
        value.assign(at_, n);
        at_ += n;
        return true;
    }
    bool comma() {
        if (*at_ != ',') return false;
        ++at_;
        return true;
    }

  private:
    // Next unread character, inside a buffer that the caller owns and must keep unchanged. A
    // method that returns false leaves it where it was.
    const char* at_;
};

// Owns the buffer that getline allocates and enlarges. It has to start as null with capacity 0,
// and the destructor frees it also when a bad row throws out of readTranches.
struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(text); }
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string variantTypeName(int code) {
    return code >= 0 && code < kVariantTypeCount ? kVariantTypeNames[code] : "";
}

// The parameters hide the fields of the same name, so the range check in the body reads the
// argument.
Tranche::Tranche(std::string name, double targetTruthSensitivity, double minVQSLod,
                 double knownTiTv, double novelTiTv, int32_t numKnown, int32_t numNovel,
                 int32_t model, int32_t accessibleTruthSites, int32_t callsAtTruthSites)
    : name(std::move(name)),
      targetTruthSensitivity(targetTruthSensitivity),
      minVQSLod(minVQSLod),
      knownTiTv(knownTiTv),
      novelTiTv(novelTiTv),
      numKnown(numKnown),
      numNovel(numNovel),
      model(model),
      accessibleTruthSites(accessibleTruthSites),
      callsAtTruthSites(callsAtTruthSites) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(targetTruthSensitivity >= 0 && targetTruthSensitivity <= 100)) {
        std::string message;
        appendf(message, "Target false discovery rate(FDS) is unreasonable %f",
                targetTruthSensitivity);
        throwUntranslated<std::invalid_argument>(message);
    }
}

// Gives the share of truth sites that may fall below the cut: a target of 75 gives 0.25, and 100
// gives 0, which lets none fall below.
double TruthSensitivityMetric::metricThreshold(double target) const {
    return 1.0 - target / 100.0;
}

// Walks down from the highest lod, so data must already be in ascending order. With truth flags
// yes, no, yes, yes, yes from low to high, the metric becomes 0, 0.25, 0.25, 0.5, 0.75.
void TruthSensitivityMetric::computeRunningMetric() {
    const std::vector<Datum*>& sites = *data;
    runningMetric.resize(sites.size());
    int32_t count = 0;
    for (size_t i = sites.size(); i-- > 0;) {
        if (site(sites[i]).truth) ++count;
        runningMetric[i] = 1.0 - double(count) / double(truthSiteCount);
    }
}

namespace vqsr {

// For each target, the cut is the lod of the first site whose running metric reaches the
// threshold. With metrics 0, 0.25, 0.25, 0.5, 0.75 and four truth sites, target 75 stops at index
// 1, and with distinct lods three of the four truth sites lie at or above it.
std::vector<Tranche*> createTranches(const std::vector<Datum*>& data,
                                     const std::vector<double>& targets, int model) {
    // Only the pointers are copied and sorted; the caller's vector keeps its order. The comparison
    // needs lods that are not NaN.
    std::vector<Datum*> sorted(data);
    std::sort(sorted.begin(), sorted.end(),
              [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    int32_t truthSiteCount = 0;
    for (const Datum* d : sorted) truthSiteCount += site(d).truth ? 1 : 0;
    // The metric keeps a pointer to sorted, so sorted must stay alive and in this order while the
    // metric is used.
    TruthSensitivityMetric metric(&sorted, truthSiteCount);
    metric.computeRunningMetric();
    std::vector<double> ordered(targets);
    std::sort(ordered.begin(), ordered.end());

    // Owning pointers, so that tranches already made are freed if a later target makes the Tranche
    // constructor throw.
    std::vector<std::unique_ptr<Tranche>> made;
    if (!sorted.empty()) {
        for (double target : ordered) {
            const double threshold = metric.metricThreshold(target);
            const int n = int(sorted.size());
            int index = 0;
            while (index < n && !(metric.runningMetricAt(index) >= threshold)) ++index;
            // No site reaches the threshold, so this target yields no tranche. That happens for
            // target 0 when the highest site is a truth site, and for every target when there are
            // no truth sites, since NaN compares false.
            if (index == n) continue;
            const double minVQSLod = sorted[size_t(index)]->lod;
            // Over every datum: all that tie with the threshold count.
            int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
            int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
            for (const Datum* d : sorted) {
                const VariantDatum& v = site(d);
                if (v.lod >= minVQSLod) {
                    if (v.known) {
                        ++numKnown;
                        // Only SNPs enter the transition and transversion counts; other sites
                        // still count in numKnown or numNovel.
                        if (v.snp) ++(v.ti ? knownTi : knownTv);
                    } else {
                        ++numNovel;
                        if (v.snp) ++(v.ti ? novelTi : novelTv);
                    }
                    if (v.truth) ++calls;
                }
                if (v.truth) ++accessible;
            }
            // A ratio without transversions is reported as 0 instead of dividing by zero; 20
            // transitions and 10 transversions give 2.0.
            const double knownTiTv = knownTv > 0 ? double(knownTi) / double(knownTv) : 0.0;
            const double novelTiTv = novelTv > 0 ? double(novelTi) / double(novelTv) : 0.0;
            made.push_back(std::make_unique<Tranche>("anonymous", target, minVQSLod, knownTiTv,
                                                     novelTiTv, numKnown, numNovel, model,
                                                     accessible, calls));
        }
    }
    std::vector<Tranche*> tranches;
    // Space is reserved first so that push_back cannot throw after release() has given up
    // ownership, which would leak a tranche.
    tranches.reserve(made.size());
    for (auto& t : made) tranches.push_back(t.release());
    return tranches;
}

void writeTranches(const std::vector<Tranche*>& tranches, const char* path) {
    // Written under a hidden name and renamed when complete: a failed write
    // leaves no partial file behind.
    PartOutput out;
    if (!out.open(path)) throwCannotOpen(path, errno);
    // Sorts a copy of the pointers, leaving the caller's list alone; tranches with equal targets
    // keep their given order.
    std::vector<const Tranche*> ordered(tranches.begin(), tranches.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    FILE* file = out.file();
    std::fputs("# Variant quality score tranches file\n", file);
    std::fprintf(file, "# Version number %d\n", kTranchesVersion);
    std::fputs(
        "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
        "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n",
        file);
    // Lower bound in the next filter name. SNP targets 90 and 99 give VQSRTrancheSNP0.00to90.00
    // and VQSRTrancheSNP90.00to99.00, so the rows must be written in ascending order.
    double previous = 0.0;
    for (const Tranche* t : ordered) {
        const std::string model = variantTypeName(t->model & 3);
        const double sensitivity = t->accessibleTruthSites > 0
                                       ? double(t->callsAtTruthSites) / t->accessibleTruthSites
                                       : 0.0;
        std::fprintf(file, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                     t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv,
                     t->novelTiTv, t->minVQSLod, model.c_str(), previous, t->targetTruthSensitivity,
                     model.c_str(), t->accessibleTruthSites, t->callsAtTruthSites, sensitivity);
        previous = t->targetTruthSensitivity;
    }
    // close() returns an error number, or 0 on success.
    if (const int err = out.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", "VarCal", path,
                  std::strerror(err));
    }
}

std::vector<Tranche*> readTranches(const char* path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
    if (!file) throwCannotOpen(path, errno);
    std::vector<std::unique_ptr<Tranche>> read;
    LineBuffer line;
    ssize_t got;
    errno = 0;
    int lineNumber = 0;
    // Captures by reference, so the message carries the value lineNumber has at the time of the
    // call.
    const auto refuse = [&](const std::string& what) {
        throwUntranslated<std::invalid_argument>(std::string("Unsupported tranche file ") + path +
                                                 ", line " + std::to_string(lineNumber) + what);
    };
    while ((got = ::getline(&line.text, &line.capacity, file.get())) >= 0) {
        // Counts comment and header lines too, so the number in a message is the line's real
        // position in the file.
        ++lineNumber;
        // Taken afresh for each line, because getline may move the buffer when it grows.
        const char* text = line.text;
        // 22 is the length of the column name that begins the header row. An empty line still
        // holds its newline, so it is not skipped here and fails as a row.
        if (got == 0 || text[0] == '#' || std::strncmp(text, "targetTruthSensitivity", 22) == 0)
            continue;
        double target = 0, knownTiTv = 0, novelTiTv = 0, minVQSLod = 0, sensitivity = 0;
        int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
        std::string filterName, modelName;
        RowScanner row(text);
        // The chain stops at the first field that fails. The last field must be a number but is
        // not stored, and whatever follows it on the line is ignored.
        const bool ok = row.number(target) && row.comma() && row.number(numKnown) && row.comma() &&
                        row.number(numNovel) && row.comma() && row.number(knownTiTv) &&
                        row.comma() && row.number(novelTiTv) && row.comma() &&
                        row.number(minVQSLod) && row.comma() && row.text(filterName, 255) &&
                        row.comma() && row.text(modelName, 63) && row.comma() &&
                        row.number(accessible) && row.comma() && row.number(calls) && row.comma() &&
                        row.number(sensitivity);
        if (!ok) refuse(": not a row of 11 comma-separated tranche fields");
        // A threshold that is not a number compares false with every VQSLOD,
        // and an infinite one is above or below them all: either would
        // filter every record.
        if (!std::isfinite(target)) refuse(": targetTruthSensitivity is not a finite number");
        if (!std::isfinite(minVQSLod)) refuse(": minVQSLod is not a finite number");
        int model = 0;
        while (model < kVariantTypeCount &&
               strcasecmp(modelName.c_str(), kVariantTypeNames[model]) != 0)
            ++model;
        // An unknown name leaves model at 5, so this one test refuses it together with NON_VARIANT
        // (0) and MNP (4).
        if (model < 1 || model > 3) {
            throwUntranslated<std::invalid_argument>("Unsupported model=" + modelName +
                                                     " in tranche file " + path);
        }
        read.push_back(std::make_unique<Tranche>(filterName, target, minVQSLod, knownTiTv,
                                                 novelTiTv, numKnown, numNovel, model, accessible,
                                                 calls));
    }
    // A directory opens for reading but yields no line: not an empty list.
    if (std::ferror(file.get())) {
        // Saved before the message is built, since the string work could overwrite errno.
        const int err = errno;
        throwUntranslated<std::invalid_argument>(std::string("cannot read file ") + path + ", " +
                                                 std::strerror(err));
    }
    // Highest target first, the reverse of the order in which writeTranches puts the rows.
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) {
        return a->targetTruthSensitivity > b->targetTruthSensitivity;
    });
    std::vector<Tranche*> tranches;
    tranches.reserve(read.size());
    for (auto& t : read) tranches.push_back(t.release());
    return tranches;
}

}  // namespace vqsr

}  // namespace plx
