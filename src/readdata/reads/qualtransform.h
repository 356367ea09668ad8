// Base-quality recalibration while reads are loaded: QualTransform binds each
// read group of the merged header to at most one recalibration table and
// rewrites the qualities of its reads in place; QualCalFilter is the
// user-facing "--read_filter QualCalFilter,table=..." that the driver
// replaces by a QualTransform over its table. The tables themselves live
// with recalibration; this layer sees them through QualCalTable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/readfilter.h"

namespace plx {

class MergedBamHeader;

// Which table a read group is recalibrated with: tableIndex in the
// transform's list, groupIndex the read group's index in that table (-1: no
// correction).
struct QualCalBinding {
    int32_t tableIndex = -1;
    int32_t groupIndex = -1;
};

// A loaded recalibration table as the read filters use it. recalibrateRead
// runs on every walker thread at once and only reads the table.
class QualCalTable {
  public:
    virtual ~QualCalTable() = default;
    // The read group's index in the table, -1 when absent; with a platform
    // text it records that platform for the read group and gives -1 when no
    // platform of the table matches it.
    virtual int32_t getReadGroupIndex(const char* rgName, const char* pl) = 0;
    // Static quantization levels (an empty list warns); they take effect
    // when the table is prepared.
    virtual void setQuantizationLevels(const std::vector<int32_t>& levels) = 0;
    virtual void setRoundingDown(bool roundingDown) = 0;
    virtual void setPrior(double prior) = 0;
    virtual void setMinQual(int32_t minQual) = 0;
    // Rewrites the given arrays of read in place (ins and del may be null;
    // they hold text qualities, quality + 33): 1 when the table was applied,
    // 0 when it does not cover the read.
    virtual int recalibrateRead(const Read& read, uint8_t* quals, char* ins, char* del,
                                const QualCalBinding& binding) const = 0;
};

class QualTransform : public ReadFilter {
  public:
    // Bit 0 of a table flag: base qualities only (no BI/BD).
    static constexpr int32_t kBaseQualsOnly = 1;

    explicit QualTransform(const MergedBamHeader* header);

    // Binds every read group of the header to the last table that knows its
    // ID. Prints an error per read group known to several tables and then
    // throws std::invalid_argument "Conflicting QualCal tables"; warns for
    // platforms a table cannot correct and when no read group is bound.
    void setTables(const std::vector<QualCalTable*>& tables, const std::vector<int32_t>& flags);

    // Recalibrates in place; always returns read.
    Read* filter(Read* read) const override;
    Read* transform(Read* read) const { return filter(read); }
    bool needsIndelQuals(const ReadGroupInfo* readGroup) const override;

    const std::vector<QualCalTable*>& tables() const { return tables_; }
    // Indexed by the merged read-group index.
    const std::vector<QualCalBinding>& bindings() const { return bindings_; }

  private:
    std::vector<QualCalTable*> tables_;  // not owned
    std::vector<int32_t> flags_;
    std::vector<QualCalBinding> bindings_;
    const MergedBamHeader* header_;  // not owned
};

class QualCalFilter : public ReadFilter {
  public:
    std::string table;
    double prior = 0.0;
    int32_t min_qual = 0;
    std::vector<int32_t> levels;
    bool baseOnly = false;  // indel=false
    bool rounding_down = true;
    // The options given, without "table".
    std::map<std::string, std::string> options;

    QualCalFilter() : ReadFilter("QualCalFilter") {}

    // Returns read unchanged: the driver replaces this filter before reads flow.
    Read* filter(Read* read) const override { return read; }
    bool init(const char* options) override;
    void printUsage() const override;
    // Copies the options that were given onto the table.
    void applySettings(QualCalTable* target) const;
    // The flag of its table in a QualTransform.
    int32_t tableFlag() const { return baseOnly ? QualTransform::kBaseQualsOnly : 0; }
};

}  // namespace plx
