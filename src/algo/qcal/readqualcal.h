// ReadQualCal: one recalibration table loaded from its file. Loading fills
// raw maps that mirror the file; preparation turns each read group into three
// flat byte arrays (mismatch, insertion, deletion) mapping (reported quality,
// context key, cycle key) to the output quality, after which the raw maps are
// freed and the table only serves recalibrateRead. Load failures are
// std::invalid_argument naming the file; details go to standard error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/qcal/covariates.h"
#include "readdata/reads/qualtransform.h"

namespace plx {

class thread_coop;

// The quantization map of a table: the output quality per quality.
struct QuantizationTable {
    std::vector<uint8_t> quantized;
    std::vector<uint64_t> counts;  // observations per quality, as read
    int32_t size = 0;

    void resize(int32_t n);       // n zero entries
    void setIdentity(int32_t n);  // quantized[i] = i, counts 0
    // Static levels (a single level or several, see readqualcal.cpp); every
    // level must lie in 0..253.
    void applyStaticLevels(std::vector<int32_t> levels, bool roundingDown);
};

class ReadQualCal : public QualCalTable {
  public:
    using MUTATION = RecalEvent::MUTATION;
    // The smallest and largest quality key of one (read group, event); the
    // empty range is {255, 0}.
    struct DimensionIndex {
        uint8_t qMin = 255;
        uint8_t qMax = 0;
    };

    // Ordered maps keyed as in the file; insertion and deletion quality keys
    // are quality + 33.
    using EventUnits = std::map<MUTATION, QCalDataUnit>;
    using QualityUnits = std::map<MUTATION, std::map<uint8_t, QCalDataUnit>>;
    using CovariateUnits = std::map<MUTATION, std::map<uint8_t, std::map<std::string, QCalDataUnit>>>;

    ReadQualCal(std::string path, bool rawMode);
    ~ReadQualCal() override;
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;

    // Loads the file; prepares at once unless delayPreparation or raw.
    // Throws std::invalid_argument "Error: QualCal failed to load table file
    // <path>" on any load failure, std::runtime_error for an over-long line.
    void init(bool delayPreparation);
    bool loadTableFile(const std::string& path, const char* separator, bool rawMode);
    // Prepares a delayed table; read groups run as tasks of pool (null: on
    // the calling thread). Only stores the pool for a prepared or raw table.
    void delayed_init(thread_coop* pool);
    void prepareTables();
    // False (after its message) when preparing would take more than
    // lookupLimit bytes.
    bool lookupFits() const;
    // Builds the lookup arrays of one read group; safe to run concurrently
    // for different read groups.
    void clearEPSVecOne(const std::string& rgName, EventUnits& table0,
                        const std::vector<DimensionIndex>& loadedRanges, DimensionIndex* outRanges,
                        std::unique_ptr<uint8_t[]>* outLookup);

    // QualCalTable
    int32_t getReadGroupIndex(const char* rgName, const char* pl) override;
    void setQuantizationLevels(const std::vector<int32_t>& levels) override;
    void setRoundingDown(bool value) override { roundingDown = value; }
    void setPrior(double value) override { settings.prior = value; }
    void setMinQual(int32_t value) override { settings.min_qual = value; }
    int recalibrateRead(const Read& read, uint8_t* quals, char* ins, char* del,
                        const QualCalBinding& binding) const override;

    // Raw tables (freed by preparation).
    std::unordered_map<std::string, EventUnits> recalTable0;
    std::unordered_map<std::string, QualityUnits> recalTable1;
    std::unordered_map<std::string, CovariateUnits> contextTable;
    std::unordered_map<std::string, CovariateUnits> cycleTable;
    int32_t cycleMin = 2147483647;
    int32_t cycleMax = -2147483647;
    std::map<std::string, int32_t> readGroupIndex;
    std::string path;
    bool rawMode;
    bool useStaticLevels = false;
    bool roundingDown = false;
    std::vector<int32_t> staticLevels;
    // Slot r * 3 + e; null when read group r has no event e.
    std::vector<std::unique_ptr<uint8_t[]>> lookup;
    std::vector<int32_t> platformOf;
    std::vector<int32_t> cycleKeyTable;
    std::unordered_map<std::string, std::vector<DimensionIndex>> qualityRanges;
    std::vector<DimensionIndex> ranges;
    RecalArguments settings;
    QuantizationTable quantization;
    bool expansionPending = false;
    thread_coop* pool = nullptr;
    // The most the prepared lookup arrays of one table may take.
    int64_t lookupLimit = int64_t(1) << 32;
};

// One line of a table file without its "\n" into buf (4096 bytes): false at
// the end of input; std::runtime_error when the line does not fit.
class IOHandle;
bool readTableLine(IOHandle* in, char* buf);

}  // namespace plx
