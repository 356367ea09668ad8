// The traced loci; see debugloci.h.
#include "algo/somatic/debugloci.h"

#include <cstdlib>

namespace plx {

// Turns a comma-separated locus text into entries that share one level, and answers range queries
// with that level or 0. parse replaces everything held before, so a second call does not add to
// the first. levelIn tests the entries against a half-open range, and levelAt asks it about a
// range one base long.
void DebugLoci::parse(const char* text, const ContigLengths& contigs) {
    entries.clear();
    level = 1;
    std::string value(text);
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        // A '#' with no digits after it gives level 0, which makes each query answer 0; without a
        // '#' the level stays 1.
        level = int32_t(std::strtol(value.c_str() + hash + 1, nullptr, 10));
        value.resize(hash);
    }
    size_t from = 0;
    while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        std::string piece = value.substr(from, comma - from);
        from = comma + 1;
        if (piece == "*") {
            entries.push_back({"*", 0, INT64_MAX});
            continue;
        }
        if (piece.empty()) continue;
        std::vector<char> text(piece.begin(), piece.end());
        text.push_back('\0');
        Interval interval;
        if (readIntervalOrSkip(&interval, text.data(), contigs, " in dbgloc")) {
            entries.push_back({interval.contig, int64_t(interval.start), int64_t(interval.end)});
        }
    }
}

int32_t DebugLoci::levelIn(const char* contig, int64_t start, int64_t end) const {
    for (const Entry& e : entries) {
        if (e.contig == "*" || (e.contig == contig && e.start < end && start < e.end)) return level;
    }
    return 0;
}

int32_t DebugLoci::levelAt(const char* contig, int64_t position) const {
    return levelIn(contig, position, position + 1);
}

}  // namespace plx
