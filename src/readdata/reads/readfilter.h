// Read filters: per-read checks the read cache runs on every loaded read,
// built by name from "--read_filter Name,key=value,..." through a registry
// that the filter units fill before main.
//
// One filter object is shared by every read-cache clone, so filter() runs
// on many threads at once and must not change the filter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/read.h"

namespace plx {

class ReadFilter {
  public:
    // Every option message of the filter begins with it.
    const std::string name;

    explicit ReadFilter(std::string filterName) : name(std::move(filterName)) {}
    ReadFilter(const ReadFilter&) = delete;
    ReadFilter& operator=(const ReadFilter&) = delete;
    virtual ~ReadFilter() = default;

    // The read to pass it on (possibly changed in place), null to drop it, or
    // a new read replacing it; the caller then deletes the old one.
    virtual Read* filter(Read* read) const = 0;
    // Options as comma-separated key=value pairs; null means none and keeps
    // the defaults. Every value is checked (numbers whole and in range).
    // Prints one message per bad item on standard error, naming the filter,
    // the option and the value, and returns false when there was any.
    virtual bool init(const char* options);
    // Whether reads of the group must carry their BI/BD values.
    virtual bool needsIndelQuals(const ReadGroupInfo* readGroup) const;
    // The option help, on standard error.
    virtual void printUsage() const;
};

class ReadFilterBuilder {
  public:
    virtual ~ReadFilterBuilder() = default;
    // A filter with its defaults and then the options; null when the options
    // were refused (the messages are printed).
    virtual std::unique_ptr<ReadFilter> create(const char* options) const = 0;
    // Whether --list_read_filter shows it.
    virtual bool isListed() const = 0;
};

// Name -> builder, in byte-wise name order. The builders are static objects
// the registry points to; it exists from the first registration to exit.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry();
// A second builder under the same name replaces the first.
void registerReadFilter(const std::string& name, ReadFilterBuilder* builder);

// The builder of filter class X, registered under its name on construction:
// declare one as a static object in the filter's unit.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
  public:
    explicit TemplateReadFilterBuilder(std::string registeredName)
        : registeredName_(std::move(registeredName)) {
        registerReadFilter(registeredName_, this);
    }

    std::unique_ptr<ReadFilter> create(const char* options) const override {
        auto filter = std::make_unique<X>();
        if (!filter->init(options)) return nullptr;
        return filter;
    }

    // Names beginning with '_' are for internal use.
    bool isListed() const override { return registeredName_.empty() || registeredName_[0] != '_'; }

  private:
    std::string registeredName_;
};

// Short flag names with their bits and descriptions, the 12 SAM flags in bit
// order.
struct FlagName {
    const char* name;
    uint32_t bit;
    const char* description;
};
extern const FlagName flagNameTable[12];

// Drops or keeps reads by SAM flags: options drop=F and pass=F in any order
// and number, F being "all" or flags joined with '+' (names in any letter
// case, or numbers). Each entry adds its flags to or takes them from the
// mask, or resets the mode when it names every flag.
class FlagFilter : public ReadFilter {
  public:
    struct Entry {
        bool isPass;
        int32_t mask;  // 12 bits
    };

    std::vector<Entry> entries;
    // Drop mode drops reads with a flag of mask; pass mode keeps only those.
    bool dropMode = true;
    uint32_t mask = 0;

    FlagFilter() : ReadFilter("FlagFilter") {}

    Read* filter(Read* read) const override;
    bool init(const char* options) override;
    void printUsage() const override;

    // A filter without entries whose mode and mask are this filter's entries
    // applied to baseMask: the read cache's filter for one read mask.
    std::unique_ptr<FlagFilter> derive(uint32_t baseMask) const;

  private:
    void computeMode(uint32_t baseMask, bool& drop, uint32_t& result) const;
};

// Drops reads whose mapping quality is below min_map_qual (0 to 255).
class MapQualFilter : public ReadFilter {
  public:
    int32_t min_map_qual = 10;

    MapQualFilter() : ReadFilter("MapQualFilter") {}

    Read* filter(Read* read) const override;
    bool init(const char* options) override;
    void printUsage() const override;
};

// Drops reads of fewer than min_align_len unclipped bases that are soft
// clipped at both ends, or at either end when count_both_ends is false.
class OverclippingFilter : public ReadFilter {
  public:
    int32_t min_align_len = 30;
    bool count_both_ends = true;

    OverclippingFilter() : ReadFilter("OverclippingFilter") {}

    Read* filter(Read* read) const override;
    bool init(const char* options) override;
    void printUsage() const override;
};

}  // namespace plx
