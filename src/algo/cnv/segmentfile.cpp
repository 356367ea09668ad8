/*
 * Writes segments as tab-separated text and reads such text back against a list of targets. Both
 * directions share one layout of seven columns, with starts 1-based in the file and 0-based in
 * memory. Reading keeps a running target index: a line's target count decides which targets it
 * covers, and its contig, start and end then have to agree with them. Lines must therefore come in
 * target order, from the first target on and without gaps. The first line that breaks a rule ends
 * the read with an exception, and no partial result is returned.
 */
#include "algo/cnv/segmentfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"

namespace plx {

// A segment's end index is exclusive, so its last target is end - 1. Only the start is shifted on
// output: targets spanning 99 to 200 in memory are printed as 100 and 200, and readSegments takes
// the 1 off again.
void writeSegments(const Segments& segments, const char* path, const char* sample,
                   const std::vector<std::string>& contigOrder) {
    FILE* out = fopenForWriting(path, "w");
    if (!out) PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", path, std::strerror(errno));
    std::fprintf(out, "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
    const auto& list = segments.segments;
    auto contigOf = [&](const CnvSegment& s) { return segments.targets[s.start]->contig; };
    // Maps a contig to the index of its first segment. An entry is tried wherever the contig
    // differs from the previous segment's, and emplace keeps the earlier index if the contig turns
    // up again.
    std::map<std::string, size_t> firstOf;
    for (size_t i = 0; i < list.size(); ++i)
        if (i == 0 || std::strcmp(contigOf(*list[i]), contigOf(*list[i - 1])) != 0)
            firstOf.emplace(contigOf(*list[i]), i);
    for (const std::string& contig : contigOrder) {
        auto it = firstOf.find(contig);
        if (it == firstOf.end()) continue;
        for (size_t i = it->second; i < list.size() && contig == contigOf(*list[i]); ++i) {
            const CnvSegment& s = *list[i];
            std::fprintf(out, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample, contig.c_str(),
                         static_cast<int>(segments.targets[s.start]->start + 1),
                         static_cast<int>(segments.targets[s.end - 1]->end), s.n, s.mean,
                         s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
        }
    }
    // Closing flushes what stdio still buffers, so a write error such as a full disk may show up
    // only here.
    if (std::fclose(out) != 0)
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", segments.name, path, std::strerror(errno));
}

namespace {

// A field as an error shows it: a damaged file can hold one of any length.
std::string shown(const std::string& field) {
    return field.size() <= 40 ? field : field.substr(0, 40) + "...";
}

}  // namespace

std::unique_ptr<Segments> readSegments(const char* sample, const char* path,
                                       const std::vector<const IntervalEntry*>& targets, const double* values) {
    FILE* in = std::fopen(path, "r");
    if (!in) PLX_THROW(std::invalid_argument, "Failed to open segment file %s: %s", path, std::strerror(errno));
    // A directory opens, then reads as nothing.
    if (struct stat st; ::fstat(::fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The cleanup in the catch block below does not cover this point yet, so the file is
        // closed by hand before the throw.
        std::fclose(in);
        PLX_THROW(std::invalid_argument, "CNV result file %s is a directory", path);
    }
    auto result = std::make_unique<Segments>(targets, values);
    std::string line;
    std::vector<std::string> fields;
    // getline allocates this buffer and enlarges it as needed, reusing it from line to line. It is
    // freed once, either in the catch block or after the loop.
    char* buffer = nullptr;
    size_t capacity = 0;
    int index = 0;
    long lineNumber = 0;
    const int total = static_cast<int>(targets.size());
    try {
        for (ssize_t got; (got = getline(&buffer, &capacity, in)) >= 0;) {
            // Counted before header and comment lines are skipped, so messages give the position
            // in the actual file.
            ++lineNumber;
            if (buffer[0] == '#' || std::strncmp(buffer, "Sample", 6) == 0) continue;
            line.assign(buffer, got);
            // Trimming removes the line end, including a carriage return, but also outer tabs: a
            // line whose last field is empty loses its final tab and counts six fields.
            const size_t first = line.find_first_not_of(" \t\r\n\f\v");
            const size_t last = line.find_last_not_of(" \t\r\n\f\v");
            line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
            fields.clear();
            // Empty fields between tabs are kept, so n tabs give n + 1 fields. A blank line gives
            // one empty field and is refused by the count check.
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            if (fields.size() != 7)
                PLX_THROW(std::runtime_error, "CNV result file %s is ill-formed: line %ld has %d tab-separated fields, 7 expected",
                          path, lineNumber, static_cast<int>(fields.size()));
            if (fields[0] != sample)
                PLX_THROW(std::runtime_error, "Sample name of the CNV result file %s does not match: line %ld is of sample %s, not %s",
                          path, lineNumber, shown(fields[0]), sample);
            // Back to the 0-based start of the targets: 100 in the file becomes 99. The end needs
            // no shift.
            const long start = static_cast<long>(std::strtoul(fields[2].c_str(), nullptr, 0)) - 1;
            const long end = static_cast<long>(std::strtoul(fields[3].c_str(), nullptr, 0));
            const long count = std::strtol(fields[4].c_str(), nullptr, 10);
            char* meanEnd = nullptr;
            // The cast to float comes before the finiteness test, so 1e300, finite as a double,
            // becomes infinite and is refused. An empty field needs its own test because strtod
            // then stops at the terminating zero, as after a good number.
            const double mean = static_cast<float>(std::strtod(fields[5].c_str(), &meanEnd));
            if (fields[5].empty() || *meanEnd != '\0' || !std::isfinite(mean))
                PLX_THROW(std::runtime_error, "CNV result file %s is ill-formed: line %ld has the segment mean %s, not a finite number",
                          path, lineNumber, shown(fields[5]));
            const int call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
            // A count that maps to no target, or past the last one, cannot be placed.
            if (count <= 0 || count > total - index)
                PLX_THROW(std::runtime_error,
                          "CNV result file %s, line %ld has a segment of %ld targets at target %d of an interval list of %d targets.",
                          path, lineNumber, count, index, total);
            const IntervalEntry& from = *targets[index];
            const IntervalEntry& to = *targets[index + count - 1];
            if (fields[1] != from.contig || static_cast<long>(from.start) != start || static_cast<long>(to.end) != end)
                PLX_THROW(std::runtime_error,
                          "Interval list contig/start/end locus does not match those in the CNV result file %s: line %ld has "
                          "%s:%s-%s, the targets from %d are at %s:%u-%u",
                          path, lineNumber, shown(fields[1]), shown(fields[2]), shown(fields[3]), index, from.contig,
                          static_cast<unsigned>(from.start + 1), static_cast<unsigned>(to.end));
            // The segment covers the half-open range from index to index + count: index 0 with
            // count 5 takes targets 0 to 4, and the next line starts at 5. It is given the
            // result's own values, or null when there are none.
            auto segment = std::make_unique<CnvSegment>(fields[1], index, index + static_cast<int>(count),
                                                        result.get(), result->values.empty() ? nullptr
                                                                                             : result->values.data());
            segment->call = call;
            segment->mean = mean;
            result->segments.push_back(std::move(segment));
            index += static_cast<int>(count);
        }
        // Without segments every copy ratio downstream would be NaN.
        if (result->segments.empty()) PLX_THROW(std::runtime_error, "CNV result file %s has no segment lines", path);
    } catch (...) {
        std::free(buffer);
        std::fclose(in);
        throw;
    }
    std::free(buffer);
    std::fclose(in);
    return result;
}

}  // namespace plx
