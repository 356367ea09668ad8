// The recalibration plot file: per table, every read group, covariate value
// and event aggregated over reported qualities, one comma-separated line each.
#include "algo/qcal/plotfile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "algo/qcal/readqualcal.h"
#include "base/errorformat.h"
#include "base/tempfile.h"

namespace plx {

namespace {

constexpr const char* kPlotHeader =
    "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
    "AverageReportedQuality,Accuracy,Recalibration\n";
// Indexed by the event value, so the names must stay in the numeric order of RecalEvent.
constexpr const char* kEventNames[RecalEvent::kCount] = {"Base Substitution", "Base Insertion",
                                                         "Base Deletion"};

// Read group, covariate name, covariate value, event: the map order is the
// order of the lines ("Context" < "Cycle" < "QualityScore" byte-wise).
using PlotKey = std::tuple<std::string, std::string, std::string, int32_t>;

// Adds a unit to an entry: the reported quality averages the error
// probabilities, weighted by observations.
void addUnit(QCalDataUnit& entry, const QCalDataUnit& unit) {
    // The first unit is copied as it is, which also covers an entry that so far holds only units
    // without observations. Past this point n0 is above zero, so the division below cannot be by
    // zero.
    if (entry.observations == 0) {
        entry.estimatedQReported = unit.estimatedQReported;
        entry.observations = unit.observations;
        entry.errors = unit.errors;
        return;
    }
    // Qualities are logarithmic, so they are turned into error probabilities before averaging.
    // With 100 observations at 20 and 100 at 30, the mean of 0.01 and 0.001 is 0.0055, which gives
    // about 22.6 and not 25.
    const double n0 = double(entry.observations), n1 = double(unit.observations);
    entry.estimatedQReported = -10.0 * std::log10((n0 * std::pow(10.0, -entry.estimatedQReported / 10.0) +
                                                   n1 * std::pow(10.0, -unit.estimatedQReported / 10.0)) /
                                                  (n0 + n1));
    // The counts change only after the average, which needs the old observation count as its
    // weight.
    entry.observations += unit.observations;
    entry.errors += unit.errors;
}

}  // namespace

void writeRecalPlot(ReadQualCal& table, FILE* out, const std::string& label) {
    std::map<PlotKey, QCalDataUnit> entries;
    for (const auto& [readGroup, events] : table.recalTable1)
        for (const auto& [event, qualities] : events) {
            // Insertion and deletion qualities are keyed 33 higher than mismatch ones: key 78 is
            // printed as 45 for them, while a mismatch key is printed unchanged.
            const int32_t offset = event == RecalEvent::kMismatch ? 0 : 33;
            for (const auto& [q, unit] : qualities)
                addUnit(entries[{readGroup, "QualityScore", std::to_string(int32_t(q) - offset),
                                 int32_t(event)}],
                        unit);
        }
    // The reported quality q is left out of the key, so units that differ only in q fall into one
    // entry and are averaged by addUnit.
    const auto addCovariates = [&entries](const auto& covariateTable, const char* covariate) {
        for (const auto& [readGroup, events] : covariateTable)
            for (const auto& [event, qualities] : events)
                for (const auto& [q, values] : qualities)
                    for (const auto& [value, unit] : values)
                        addUnit(entries[{readGroup, covariate, value, int32_t(event)}], unit);
    };
    addCovariates(table.contextTable, "Context");
    addCovariates(table.cycleTable, "Cycle");

    // The empirical quality is estimated only now, because it depends on the entry's final totals
    // and averaged reported quality.
    for (auto& [key, entry] : entries) {
        const auto& [readGroup, covariate, value, event] = key;
        // Errors are stored in units of 1/16777216, so a stored 25165824 stands for 1.5 errors.
        const double errors = double(entry.errors) / 16777216.0;
        entry.empiricalQuality =
            estimateEmpiricalQuality(int64_t(entry.observations), table.settings.maxQuality,
                                     entry.estimatedQReported, errors)
                .quality;
        // The value is printed before the covariate name, the reverse of their order in the key.
        // Accuracy is empirical minus reported quality: 25 against 30 prints -5.00, meaning more
        // errors than reported.
        std::fprintf(out, "%s,%s,%s,%s,%ld,%.2f,%.2f,%.2f,%.2f,%s\n", readGroup.c_str(),
                     value.c_str(), covariate.c_str(), kEventNames[event], long(entry.observations),
                     errors, entry.empiricalQuality, entry.estimatedQReported,
                     entry.empiricalQuality - entry.estimatedQReported, label.c_str());
    }
}

void writePlotFile(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& tables) {
    // Written under a part and staged: an earlier plot file stays as it was
    // until the run's commit.
    PartOutput out;
    if (!out.open(path))
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n", path, std::strerror(errno));
    std::fputs(kPlotHeader, out.file());
    for (const auto& [tablePath, label] : tables) {
        // One table is loaded at a time and its rows are appended under the single header, so only
        // the label in the last column tells the tables apart.
        ReadQualCal table(tablePath, true);
        table.init(false);
        writeRecalPlot(table, out.file(), label);
    }
    // The individual writes are not checked; a nonzero error number from close is what raises the
    // exception.
    if (const int err = out.close())
        PLX_THROW(std::runtime_error, "Failed to write to file %s: %s\n", path, std::strerror(err));
}

}  // namespace plx
