// Duplication metrics: counter rules, the library-size estimate, the metrics
// file in its final and partial forms, and the merge of partial files.
#include "algo/dedup/dupmetrics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/errorformat.h"
#include "base/strformat.h"
#include "base/tempfile.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/regions/shardcover.h"

namespace plx {

namespace {

// The metrics file's first line: this, then the run's command line.
constexpr std::string_view kCommandLineTag = "#PlenarixCommandLine: ";
// The partial form's shard record line, and its last line: a file with a
// record but without the end mark was cut short.
constexpr std::string_view kShardRecordTag = "#PlenarixShards ";
constexpr std::string_view kEndMark = "#PlenarixEnd";
// An input's unplaced reads, as its index tells: "<count> <path>", or
// "some <path>" when it does not count them.
constexpr std::string_view kUnplacedTag = "#PlenarixUnplaced ";
constexpr std::string_view kUncounted = "some";

// SAM flag bits the counter rules read besides the mapping bits.
constexpr uint16_t kFlagPaired = 0x1;
constexpr uint16_t kFlagSecondary = 0x100;
constexpr uint16_t kFlagSupplementary = 0x800;

bool isChimericPair(int contig, int mateContig) {
    return contig != mateContig && contig >= 0 && mateContig >= 0;
}

bool countsAsPaired(uint16_t flag) {
    return (flag & kFlagPaired) && !(flag & kBAMFlagMateUnmapped);
}

// f(x) = c/x - 1 + exp(-1/x): zero where x = library size / n.
double libraryRatioGap(double x, double c) {
    return c / x - 1 + std::exp(-1 / x);
}

const char* const kFinalHeader =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
    "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
    "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";

void appendFinalForm(std::string& out, const std::vector<LibraryCounters>& totals,
                     const std::vector<std::string>& names) {
    out += kFinalHeader;
    for (size_t i = 0; i < totals.size(); ++i) {
        const DupMetricsRow row = dupMetricsRow(totals[i]);
        const std::string name = i < names.size() ? names[i] : std::string();
        appendf(out, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n",
                name.empty() ? "Unknown Library" : name.c_str(), long(row.unpairedReadsExamined),
                long(row.readPairsExamined), long(row.secondaryOrSupplementary), long(row.unmappedReads),
                long(row.unpairedReadDuplicates), long(row.readPairDuplicates),
                long(row.readPairOpticalDuplicates), row.percentDuplication,
                static_cast<long long>(row.estimatedLibrarySize));
        if (totals.size() != 1 || row.estimatedLibrarySize <= 0) continue;
        // Distinct pairs expected after i times the pairs examined, relative
        // to the distinct pairs seen.
        const double size = double(row.estimatedLibrarySize);
        const double pairs = double(row.readPairsExamined);
        const double unique = double(row.readPairsExamined - row.readPairDuplicates);
        out += "\n#HISTOGRAM\nBIN\tVALUE\n";
        for (int times = 1; times <= 100; ++times)
            appendf(out, "%.1f\t%f\n", double(times), size * (1 - std::exp(-times * pairs / size)) / unique);
    }
}

void appendPartialForm(std::string& out, const std::vector<LibraryCounters>& totals,
                       const std::vector<std::string>& names, const ShardRecord* record,
                       const std::vector<HeldUnplacedReads>& unplaced) {
    if (record) {
        out += kShardRecordTag;
        out += formatShardRecord(*record);
        out += '\n';
    }
    for (const HeldUnplacedReads& held : unplaced) {
        out += kUnplacedTag;
        out += held.count < 0 ? std::string(kUncounted) : std::to_string(held.count);
        out += ' ';
        out += held.input;
        out += '\n';
    }
    for (const std::string& name : names) {
        out += "#LIBRARY ";
        out += name;
        out += '\n';
    }
    for (size_t i = 0; i < totals.size(); ++i)
        for (const auto& [name, count] : totals[i].counts())
            appendf(out, "%d %s %lld\n", int(i), name.c_str(), static_cast<long long>(count));
    if (record) {
        out += kEndMark;
        out += '\n';
    }
}

// Written under a part and staged for the run's commit: an earlier metrics
// file stays as it was until then, and a failed run leaves it so.
void writeWholeFile(const std::string& path, const std::string& text) {
    PartOutput out;
    if (!out.open(path))
        PLX_THROW(std::runtime_error, "Failed to open file %s for write, %s\n", path, std::strerror(errno));
    if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size() ||
        std::fflush(out.file()) != 0)
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "Zorar", path,
                  std::strerror(errno));
    if (const int err = out.close())
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", "Zorar", path,
                  std::strerror(err));
}

template <class Int>
bool parseWhole(std::string_view text, Int& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Splits "index name count" at runs of blanks; false unless exactly three.
bool splitCounterLine(std::string_view line, std::string_view (&fields)[3]) {
    size_t count = 0;
    size_t at = 0;
    while (true) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at == line.size()) break;
        size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (count == 3) return false;
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count == 3;
}

struct CFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
// getline's growing buffer.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};

// What one partial file records besides its counters.
struct PartialMetricsFile {
    std::vector<std::string> names;  // the libraries it lists
    std::string commandLine;
    std::optional<ShardRecord> record;
    std::vector<HeldUnplacedReads> unplaced;
};

// "<count> <path>" or "some <path>" after the tag; false for anything else.
bool parseUnplacedLine(std::string_view text, HeldUnplacedReads& out) {
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos || blank + 1 == text.size()) return false;
    const std::string_view count = text.substr(0, blank);
    out.input = text.substr(blank + 1);
    if (count == kUncounted) {
        out.count = -1;
        return true;
    }
    return parseWhole(count, out.count) && out.count > 0;
}

// Reads one partial file into totals.
PartialMetricsFile readPartialMetrics(const std::string& path,
                                      std::vector<LibraryCounters>& totals) {
    std::unique_ptr<FILE, CFileCloser> in(std::fopen(path.c_str(), "re"));
    if (!in)
        throwUntranslated<std::invalid_argument>("Zorar: cannot open file " + path + ", " + std::strerror(errno));
    const std::string_view finalHeader(kFinalHeader, std::strlen(kFinalHeader) - 1);
    PartialMetricsFile file;
    bool ended = false;
    LineBuffer buffer;
    ssize_t length;
    while ((length = ::getline(&buffer.data, &buffer.capacity, in.get())) >= 0) {
        std::string_view line(buffer.data, size_t(length));
        // The final form's counts are halved and rounded, some are not there
        // at all: they cannot be added again.
        if (line.substr(0, finalHeader.size()) == finalHeader) {
            PLX_THROW(std::invalid_argument,
                      "Zorar: %s is the final metrics file of a Zorar run or merge, not a "
                      "partial file of a --shard run: merge the partial files themselves",
                      path);
        }
        // Only the last line can lack its line end: the file was cut there.
        if (line.back() != '\n')
            PLX_THROW(std::invalid_argument,
                      "Zorar: %s is truncated: its last line has no line end", path);
        line.remove_suffix(1);
        if (ended) PLX_THROW(std::invalid_argument, "Zorar: %s goes on after its end mark", path);
        if (line.substr(0, 8) == "#LIBRARY") {
            // The whole rest after the one separating blank: names may hold blanks.
            std::string_view name = line.substr(8);
            if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            file.names.emplace_back(name);
            continue;
        }
        if (line.starts_with(kCommandLineTag))
            file.commandLine = line.substr(kCommandLineTag.size());
        if (line.starts_with(kShardRecordTag)) {
            ShardRecord record;
            if (file.record || !parseShardRecord(line.substr(kShardRecordTag.size()), record))
                throwUntranslated<std::invalid_argument>("Zorar: cannot read file " + path);
            file.record = std::move(record);
        }
        if (line.starts_with(kUnplacedTag)) {
            HeldUnplacedReads held;
            if (!parseUnplacedLine(line.substr(kUnplacedTag.size()), held))
                throwUntranslated<std::invalid_argument>("Zorar: cannot read file " + path);
            file.unplaced.push_back(std::move(held));
        }
        if (line == kEndMark) ended = true;
        if (!line.empty() && line.front() == '#') continue;
        std::string_view fields[3];
        int library = 0;
        int64_t count = 0;
        if (!splitCounterLine(line, fields) || !parseWhole(fields[0], library) ||
            !parseWhole(fields[2], count) || count < 0)
            throwUntranslated<std::invalid_argument>("Zorar: cannot read file " + path);
        if (library < 0 || size_t(library) >= file.names.size())
            PLX_THROW(std::invalid_argument, "Zorar: partial metrics file %s counts library %d, which it does not list",
                      path, library);
        if (totals.size() <= size_t(library)) totals.resize(size_t(library) + 1);
        totals[size_t(library)].add(fields[1], count);
    }
    if (std::ferror(in.get()))
        throwUntranslated<std::invalid_argument>("Zorar: cannot read file " + path + ", " + std::strerror(errno));
    if (file.record && !ended)
        PLX_THROW(std::invalid_argument, "Zorar: %s is truncated: it ends before its end mark",
                  path);
    return file;
}

// Whether the run of file traversed the unplaced reads: its ranges hold
// "NO_COOR" (for files of earlier releases, the --shard options of its
// command line).
bool coversUnplaced(const PartialMetricsFile& file, const std::string& path) {
    if (file.record) return file.record->ranges.count(kNoCoor) != 0;
    ShardMap shards;
    return recordedShardsOfPartial("Zorar", path, file.commandLine, {}, shards) > 0 &&
           shards.count(std::string(kNoCoor)) != 0;
}

// Refuses a merge whose jobs left out the unplaced reads their input holds:
// some file records them, and no job was given --shard NO_COOR. Jobs that
// skipped them on purpose (--skip_no_coor, an interval list without
// NO_COOR) record none; files of earlier releases record none either.
void refuseLeftOutUnplacedReads(const std::vector<PartialMetricsFile>& files,
                                const std::vector<std::string>& paths) {
    // Every job records the same inputs: each once, as the first file has it.
    std::vector<HeldUnplacedReads> held;
    for (const PartialMetricsFile& file : files) {
        for (const HeldUnplacedReads& input : file.unplaced) {
            const bool known =
                std::any_of(held.begin(), held.end(),
                            [&](const HeldUnplacedReads& h) { return h.input == input.input; });
            if (!known) held.push_back(input);
        }
    }
    if (held.empty()) return;
    for (size_t i = 0; i < files.size(); ++i) {
        if (coversUnplaced(files[i], paths[i])) return;
    }
    std::string what;
    if (held.size() == 1 && held[0].count >= 0) {
        what = "the " + std::to_string(held[0].count) +
               (held[0].count == 1 ? " unplaced read of " : " unplaced reads of ") + held[0].input +
               " (as its index tells)";
    } else if (held.size() == 1) {
        what = "the unplaced reads of " + held[0].input + " (its index tells that it holds some)";
    } else {
        what = "the unplaced reads of their inputs (as their indexes tell: ";
        for (size_t i = 0; i < held.size(); ++i) {
            if (i) what += ", ";
            what += held[i].count < 0 ? std::string(kUncounted) : std::to_string(held[i].count);
            what += " in " + held[i].input;
        }
        what += ")";
    }
    PLX_THROW(std::invalid_argument,
              "Zorar: the partial files leave out %s: no job was given --shard NO_COOR; add one, "
              "or run every job with --skip_no_coor",
              what);
}

}  // namespace

void LibraryCounters::add(std::string_view name, int64_t n) {
    const auto it = counts_.find(name);
    if (it != counts_.end())
        it->second += n;
    else
        counts_.emplace(std::string(name), n);
}

int64_t LibraryCounters::get(std::string_view name) const {
    const auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

LibraryCounters& LibraryCounters::operator+=(const LibraryCounters& other) {
    for (const auto& [name, count] : other.counts_) add(name, count);
    return *this;
}

void countOwnedRead(LibraryCounters& counters, uint16_t flag, int contig, int mateContig) {
    counters.add(dupcounter::kReads);
    if (isChimericPair(contig, mateContig)) counters.add(dupcounter::kChimericPaired);
    if (flag & (kFlagSecondary | kFlagSupplementary))
        counters.add(dupcounter::kSecondarySupplementary);
    else if (flag & kBAMFlagUnmapped)
        counters.add(dupcounter::kUnmapped);
    else if (countsAsPaired(flag))
        counters.add(dupcounter::kPaired);
    else
        counters.add(dupcounter::kUnpaired);
}

void countDuplicateRead(LibraryCounters& counters, uint16_t flag, int contig, int mateContig) {
    counters.add(dupcounter::kDuped);
    counters.add(countsAsPaired(flag) ? dupcounter::kDupedPaired : dupcounter::kDupedUnpaired);
    if (isChimericPair(contig, mateContig)) counters.add(dupcounter::kDupedChimericPaired);
}

void addShardCounters(std::vector<LibraryCounters>& totals, const std::vector<LibraryCounters>& shard) {
    if (totals.size() < shard.size()) totals.resize(shard.size());
    for (size_t i = 0; i < shard.size(); ++i) totals[i] += shard[i];
}

void addShardHistograms(std::vector<Histogram>& totals, const std::vector<Histogram>& shard) {
    for (size_t i = 0; i < shard.size(); ++i) {
        if (i < totals.size())
            totals[i] += shard[i];
        else
            totals.push_back(shard[i]);
    }
}

int64_t estimateLibrarySize(int64_t n, int64_t u) {
    // u 0 (every pair a duplicate) leaves nothing to estimate from: the
    // search interval would collapse to 0.
    if (!(n > u && n > 0) || u <= 0) return 0;
    const double c = double(u) / double(n);
    double lo = c;
    double hi = -1 / std::log(c);
    double fLo = libraryRatioGap(lo, c);
    if (fLo <= 0 || libraryRatioGap(hi, c) >= 0) {
        PLX_PRINT_ERROR("range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
        return -1;
    }
    while (hi - lo > 1e-10) {
        const double mid = (lo + hi) / 2;
        if (mid == lo || mid == hi) break;
        const double fMid = libraryRatioGap(mid, c);
        if (fMid == 0) {
            lo = hi = mid;
            break;
        }
        if ((fMid < 0) != (fLo < 0)) {
            hi = mid;
        } else {
            lo = mid;
            fLo = fMid;
        }
    }
    return std::lrint((lo + hi) / 2 * double(n));
}

DupMetricsRow dupMetricsRow(const LibraryCounters& counters) {
    DupMetricsRow row;
    row.unpairedReadsExamined = counters.get(dupcounter::kUnpaired);
    row.readPairsExamined = counters.get(dupcounter::kPaired) / 2;
    row.secondaryOrSupplementary = counters.get(dupcounter::kSecondarySupplementary);
    row.unmappedReads = counters.get(dupcounter::kUnmapped);
    row.unpairedReadDuplicates = counters.get(dupcounter::kDupedUnpaired);
    row.readPairDuplicates = counters.get(dupcounter::kDupedPaired) / 2;
    row.readPairOpticalDuplicates = counters.get(dupcounter::kOpticalDup);
    // Nothing examined (no reads, or only secondary, supplementary and
    // unmapped ones) is no duplication, not 0/0.
    const int64_t examined = counters.get(dupcounter::kPaired) + counters.get(dupcounter::kUnpaired);
    if (counters.get(dupcounter::kReads) != 0 && examined != 0)
        row.percentDuplication = double(counters.get(dupcounter::kDuped)) / double(examined);
    row.estimatedLibrarySize = estimateLibrarySize(row.readPairsExamined - row.readPairOpticalDuplicates,
                                                   row.readPairsExamined - row.readPairDuplicates);
    return row;
}

void writeZorarMetrics(const std::vector<LibraryCounters>& totals,
                       const std::vector<std::string>& names, const std::string& path, int runMode,
                       const std::string& commandLine, const ShardRecord* record,
                       const std::vector<HeldUnplacedReads>& unplaced) {
    std::string text = std::string(kCommandLineTag) + commandLine + "\n";
    if (runMode == kZorarPartialRunMode)
        appendPartialForm(text, totals, names, record, unplaced);
    else
        appendFinalForm(text, totals, names);
    writeWholeFile(path, text);
}

void mergeZorarMetrics(const std::vector<std::string>& paths, std::vector<LibraryCounters>& totals,
                       std::vector<std::string>& names) {
    std::vector<PartialMetricsFile> files;
    files.reserve(paths.size());
    for (const std::string& path : paths) {
        files.push_back(readPartialMetrics(path, totals));
        if (names.empty()) names = files.back().names;
    }
    // Counters add up, so two files counting one range would count its
    // reads twice: overlaps are refused. Each file that records its ranges
    // is checked by them; files of earlier releases record only their
    // command lines, which name no contigs.
    std::vector<PartialCover> covers(paths.size());
    const size_t none = paths.size();
    size_t first = none;  // the first file that records its ranges
    for (size_t i = 0; i < paths.size(); ++i) {
        const ShardRecord* record = files[i].record ? &*files[i].record : nullptr;
        if (record && first != none) {
            refuseOtherReference("Zorar", paths[i], *record, paths[first], *files[first].record);
        }
        if (record && first == none) first = i;
        // Zorar's partial files are of sharded runs: they record no digest of
        // intervals.
        covers[i] = PartialCover{paths[i], record, files[i].commandLine, std::nullopt, std::string()};
    }
    warnUnjudged("Zorar", refuseShardGaps("Zorar", covers, {}, true));
    // Each read once: jobs whose interval lists disagree at a seam count some
    // reads there twice, or none.
    refuseReadSeams("Zorar", covers, {});
    refuseLeftOutUnplacedReads(files, paths);
}

void printZorarCounters(FILE* out, const std::vector<LibraryCounters>& totals,
                        const std::vector<std::string>& names, const std::vector<Histogram>* histograms,
                        bool printHistogram) {
    for (size_t i = 0; i < totals.size(); ++i) {
        std::fprintf(out, "library %s:\n", i < names.size() ? names[i].c_str() : "");
        for (const auto& [name, count] : totals[i].counts()) std::fprintf(out, "%s %ld\n", name.c_str(), long(count));
        if (!histograms || i >= histograms->size()) continue;
        const Histogram& h = (*histograms)[i];
        std::fprintf(out, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n",
                     static_cast<long long>(h.total()), long(h.counts().size()),
                     long(totals[i].get(dupcounter::kOpticalDup)));
        if (!printHistogram) continue;
        std::fprintf(out, "optical duplicates histogram:\n");
        for (size_t j = 0; j < h.counts().size(); ++j) std::fprintf(out, "%f %d\n", h.binValue(j), int(h.counts()[j]));
    }
}

}  // namespace plx
