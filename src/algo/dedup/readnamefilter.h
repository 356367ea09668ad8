// The read-name filter: drops, keeps or re-flags reads listed in read-name
// sets (readnameset.h). Not registered: duplicate marking builds it in code.
// Option messages are printed and make init false; a ".db" store that cannot
// be opened throws from init.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/readfilter.h"
#include "algo/dedup/readnameset.h"

namespace plx {

class ReadNameFilter : public ReadFilter {
  public:
    std::vector<std::unique_ptr<StringSetBase>> includeSets;
    std::vector<std::unique_ptr<StringSetBase>> excludeSets;
    // 0x400 (duplicate) once mark_dup was given: listed reads come back
    // re-flagged instead of dropped.
    uint16_t markFlags = 0;

    ReadNameFilter() : ReadFilter("ReadNameFilter") {}

    // A read in an exclude set is dropped (or replaced by a re-flagged copy);
    // with include sets, only reads in one of them pass.
    Read* filter(Read* read) const override;
    // Groups separated by ';', each of key=value pairs separated by ',':
    // read_name=a|b|..., read_name_file=path|path|..., include=true/false,
    // exclude=true/false, mark_dup.
    bool init(const char* options) override;
    // read_name_file without an option text, so that a path may hold any
    // character: ".db" paths open as read-only stores, the other files load
    // into one in-memory set of this call. Stops at the first file that
    // cannot be opened or read, printing why, and returns false.
    bool addNameFiles(const std::vector<std::string>& paths, bool exclude);

  private:
    struct Targets;
    bool loadFiles(const std::vector<std::string>& paths, Targets& targets, bool exclude);
    void keep(Targets& targets);
};

}  // namespace plx
