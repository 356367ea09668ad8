// The loci a somatic caller traces: a dbgloc text of contig:start-end
// entries separated by ',', with an optional '#' and level; "*" matches
// every contig. Malformed entries are skipped, and so are ambiguous ones,
// after saying which two contigs they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/regions/interval.h"

namespace plx {

struct DebugLoci {
    struct Entry {
        std::string contig;
        int64_t start = 0, end = 0;
    };
    std::vector<Entry> entries;
    int32_t level = 0;
    // Entries read among contigs as --interval reads them.
    void parse(const char* text, const ContigLengths& contigs);
    // The level when [start, end) of contig meets an entry, else 0.
    int32_t levelIn(const char* contig, int64_t start, int64_t end) const;
    int32_t levelAt(const char* contig, int64_t position) const;
};

}  // namespace plx
