// The loci a somatic caller traces: a dbgloc text of contig:start-end
// entries separated by ',', with an optional '#' and level; "*" matches
// every contig. Malformed entries are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx {

struct DebugLoci {
    struct Entry {
        std::string contig;
        int64_t start = 0, end = 0;
    };
    std::vector<Entry> entries;
    int32_t level = 0;
    void parse(const char* text);
    // The level when [start, end) of contig meets an entry, else 0.
    int32_t levelIn(const char* contig, int64_t start, int64_t end) const;
    int32_t levelAt(const char* contig, int64_t position) const;
};

}  // namespace plx
