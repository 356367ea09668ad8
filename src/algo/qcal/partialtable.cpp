// Partial table files: the settings, the cell layout, the raw cells of every
// read-group slot and the key members of a sharded QualCal run, then its
// shard record; reading checks the layout against the file's own settings
// before it sizes anything by it, and merging checks every file against the
// first and the files' shard ranges together.
#include "algo/qcal/partialtable.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/qcal/alignqualbase.h"
#include "algo/qcal/tablefile.h"
#include "base/check.h"
#include "base/errorformat.h"

namespace plx {

static_assert(std::endian::native == std::endian::little,
              "partial table files hold the cells as they are in memory, little-endian");

namespace {

// The trailer after the key members: this tag, the shard record's text and
// the end mark. A file cut inside it is told from a file without one.
constexpr std::string_view kTrailerTag = "#PlenarixShards";
constexpr std::string_view kTrailerEnd = "#PlenarixEnd";

class PartialWriter {
  public:
    explicit PartialWriter(RecalOutputFile& out) : out_(out) {}
    template <class T>
    void put(T value) {
        out_.write(&value, sizeof value);
    }
    void putString(const std::string& s) {
        put(uint32_t(s.size()));
        out_.write(s.data(), s.size());
    }
    void putBytes(std::string_view s) { out_.write(s.data(), s.size()); }

  private:
    RecalOutputFile& out_;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the file's fields; fails, without allocating, when fewer bytes are
// left than a field needs. Bytes looked at ahead are read again.
class PartialReader {
  public:
    PartialReader(FILE* in, uint64_t size) : in_(in), left_(size) {}
    bool failed() const { return failed_; }
    bool has(uint64_t bytes) const { return !failed_ && bytes <= left_; }
    bool read(void* to, uint64_t bytes) {
        if (!has(bytes) || readUpTo(to, bytes) != bytes) {
            failed_ = true;
            return false;
        }
        return true;
    }
    // Reads up to bytes; fewer only at the end of the file (or on an error,
    // which fails the reader).
    uint64_t readUpTo(void* to, uint64_t bytes) {
        if (failed_) return 0;
        bytes = std::min(bytes, left_);
        const uint64_t ahead = std::min<uint64_t>(bytes, ahead_.size());
        std::memcpy(to, ahead_.data(), size_t(ahead));
        ahead_.erase(0, size_t(ahead));
        const uint64_t got =
            ahead + std::fread(static_cast<char*>(to) + ahead, 1, size_t(bytes - ahead), in_);
        if (got < bytes && std::ferror(in_)) failed_ = true;
        left_ -= got;
        return got;
    }
    // Whether the file starts with text; must come before any read.
    bool startsWith(std::string_view text) {
        ahead_.resize(text.size());
        ahead_.resize(size_t(std::fread(ahead_.data(), 1, ahead_.size(), in_)));
        if (std::ferror(in_)) failed_ = true;
        return ahead_ == text;
    }
    template <class T>
    T get() {
        T value{};
        read(&value, sizeof value);
        return value;
    }
    std::string getString() {
        const uint32_t n = get<uint32_t>();
        std::string s;
        if (!has(n)) {
            failed_ = true;
            return s;
        }
        s.resize(n);
        read(s.data(), n);
        return s;
    }

  private:
    FILE* in_;
    uint64_t left_;
    bool failed_ = false;
    std::string ahead_;
};

// The layout fields 20 to 26 of a file.
struct StoredLayout {
    int32_t qualities;
    int32_t eventCells[RecalEvent::kCount];
    int32_t floor;
    int32_t contextCells[2];  // mismatches, indels
    int32_t cycleMin, cycleMax;
};

void readArguments(PartialReader& in, RecalArguments& a) {
    a.maxQuality = in.get<int32_t>();
    a.binary_tag_name = in.getString();
    const uint32_t covariates = in.get<uint32_t>();
    a.covariate.clear();
    for (uint32_t i = 0; i < covariates && !in.failed(); ++i) a.covariate.push_back(in.getString());
    a.default_platform = in.getString();
    a.deletions_default_quality = in.get<uint8_t>();
    a.force_platform = in.getString();
    a.indels_context_size = in.get<int32_t>();
    a.insertions_default_quality = in.get<uint8_t>();
    a.low_quality_tail = in.get<uint8_t>();
    a.maximum_cycle_value = in.get<int32_t>();
    a.mismatches_context_size = in.get<int32_t>();
    a.mismatches_default_quality = in.get<uint8_t>();
    a.no_standard_covs = in.get<uint8_t>() != 0;
    a.quantizing_levels = in.get<int32_t>();
    a.prior = in.get<double>();
    a.run_without_dbsnp = in.get<uint8_t>() != 0;
    a.min_qual = in.get<int32_t>();
    a.quantizedFlag = in.get<int32_t>();
    a.contextTailQuality = in.get<uint8_t>();
}

void writeArguments(PartialWriter& out, const RecalArguments& a) {
    out.put(a.maxQuality);
    out.putString(a.binary_tag_name);
    out.put(uint32_t(a.covariate.size()));
    for (const std::string& name : a.covariate) out.putString(name);
    out.putString(a.default_platform);
    out.put(a.deletions_default_quality);
    out.putString(a.force_platform);
    out.put(a.indels_context_size);
    out.put(a.insertions_default_quality);
    out.put(a.low_quality_tail);
    out.put(a.maximum_cycle_value);
    out.put(a.mismatches_context_size);
    out.put(a.mismatches_default_quality);
    out.put(uint8_t(a.no_standard_covs));
    out.put(a.quantizing_levels);
    out.put(a.prior);
    out.put(uint8_t(a.run_without_dbsnp));
    out.put(a.min_qual);
    out.put(a.quantizedFlag);
    out.put(a.contextTailQuality);
}

int32_t narrow(int64_t cells) {
    PLX_ASSERT(cells <= std::numeric_limits<int32_t>::max());
    return int32_t(cells);
}

// Empty when the settings are usable and the stored layout is the one they
// imply; otherwise what is wrong.
std::string layoutProblem(const RecalArguments& a, const StoredLayout& l) {
    char text[256];
    const auto say = [&](const char* fmt, auto... values) {
        std::snprintf(text, sizeof text, fmt, values...);
        return std::string(text);
    };
    if (a.quantizing_levels < 1) return say("quantizing_levels %d is below 1", a.quantizing_levels);
    if (a.maxQuality < 0 || a.maxQuality > 255)
        return say("maxQuality %d is outside 0..255", a.maxQuality);
    if (a.mismatches_context_size < 1 || a.mismatches_context_size > 15)
        return say("mismatches_context_size %d is outside 1..15", a.mismatches_context_size);
    if (a.indels_context_size < 1 || a.indels_context_size > 15)
        return say("indels_context_size %d is outside 1..15", a.indels_context_size);
    if (a.maximum_cycle_value < 1) return say("maximum_cycle_value %d is below 1", a.maximum_cycle_value);
    if (l.qualities != AlignQualBase::kQualityCells)
        return say("%d quality keys instead of %d", l.qualities, AlignQualBase::kQualityCells);
    if (l.cycleMin != -a.maximum_cycle_value || l.cycleMax != a.maximum_cycle_value)
        return say("cycle range %d..%d, its maximum_cycle_value %d implies %d..%d", l.cycleMin,
                   l.cycleMax, a.maximum_cycle_value, -a.maximum_cycle_value, a.maximum_cycle_value);
    const int64_t cycleKeys = 2 * int64_t(a.maximum_cycle_value) + 2;
    const int32_t k[RecalEvent::kCount] = {a.mismatches_context_size, a.indels_context_size,
                                           a.indels_context_size};
    for (int e = 0; e < RecalEvent::kCount; ++e) {
        const int64_t implied = AlignQualBase::eventBlockCells(k[e], cycleKeys);
        if (l.eventCells[e] != implied)
            return say("%c event block of %d cells, its settings imply %lld", kRecalEventLetters[e],
                       l.eventCells[e], static_cast<long long>(implied));
    }
    for (int i = 0; i < 2; ++i) {
        const int64_t implied = AlignQualBase::contextCells(k[i]);
        if (l.contextCells[i] != implied)
            return say("%s context cells %d, its settings imply %lld", i == 0 ? "mismatch" : "indel",
                       l.contextCells[i], static_cast<long long>(implied));
    }
    return {};
}

void terminated(const std::string& path) {
    std::fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
}

void notValid(const std::string& path, const std::string& problem) {
    PLX_PRINT_ERROR("Partial table file %s is not valid: %s\n", path.c_str(), problem.c_str());
}

// How the next bytes of a file compare with a mark: none left, the mark,
// the start of the mark up to the end of the file, or other bytes.
enum class Mark { kNone, kThere, kCut, kOther };

Mark readMark(PartialReader& in, std::string_view mark) {
    std::string got(mark.size(), '\0');
    got.resize(size_t(in.readUpTo(got.data(), got.size())));
    if (got.empty()) return Mark::kNone;
    if (got != mark.substr(0, got.size())) return Mark::kOther;
    return got.size() == mark.size() ? Mark::kThere : Mark::kCut;
}

// The trailer after the key members, when there is one: false after a
// message for a trailer cut short or bytes that are no trailer.
bool readTrailer(PartialReader& in, const std::string& path, std::optional<ShardRecord>& record) {
    const Mark tag = readMark(in, kTrailerTag);
    // Nothing after the counts: a file of an earlier release, or of a run
    // with nothing to record.
    if (tag == Mark::kNone && !in.failed()) return true;
    if (tag == Mark::kOther) {
        notValid(path, "the bytes after its counts are no shard record");
        return false;
    }
    std::string text;
    if (tag == Mark::kThere) text = in.getString();
    if (tag != Mark::kThere || in.failed()) {
        terminated(path);
        return false;
    }
    ShardRecord parsed;
    if (!parseShardRecord(text, parsed)) {
        notValid(path, "its shard record cannot be read");
        return false;
    }
    const Mark end = readMark(in, kTrailerEnd);
    if (end == Mark::kNone || end == Mark::kCut || in.failed()) {
        terminated(path);
        return false;
    }
    char more;
    if (end == Mark::kOther || in.readUpTo(&more, 1) != 0) {
        notValid(path, "its shard record is not followed by its end mark alone");
        return false;
    }
    record = std::move(parsed);
    return true;
}

// What differs between the settings and layout of counts and those of a
// later file, empty when they agree.
std::string disagreement(const AlignQualBase& counts, const AlignQualBase& file) {
    const RecalArguments& a = counts.args;
    const RecalArguments& b = file.args;
    const auto number = [](const char* name, long long first, long long later) {
        return std::string(name) + " " + std::to_string(later) + ", the first file's " +
               std::to_string(first);
    };
    const auto text = [](const char* name, const std::string& first, const std::string& later) {
        return std::string(name) + " \"" + later + "\", the first file's \"" + first + "\"";
    };
    const auto joined = [](const std::vector<std::string>& names) {
        std::string s;
        for (const std::string& n : names) s += (s.empty() ? "" : ",") + n;
        return s;
    };
#define PLX_SAME_NUMBER(field) \
    if (a.field != b.field) return number(#field, a.field, b.field)
#define PLX_SAME_TEXT(field) \
    if (a.field != b.field) return text(#field, a.field, b.field)
    PLX_SAME_NUMBER(maxQuality);
    PLX_SAME_TEXT(binary_tag_name);
    if (a.covariate != b.covariate) return text("covariate", joined(a.covariate), joined(b.covariate));
    PLX_SAME_TEXT(default_platform);
    PLX_SAME_NUMBER(deletions_default_quality);
    PLX_SAME_TEXT(force_platform);
    PLX_SAME_NUMBER(indels_context_size);
    PLX_SAME_NUMBER(insertions_default_quality);
    PLX_SAME_NUMBER(low_quality_tail);
    PLX_SAME_NUMBER(maximum_cycle_value);
    PLX_SAME_NUMBER(mismatches_context_size);
    PLX_SAME_NUMBER(mismatches_default_quality);
    PLX_SAME_NUMBER(no_standard_covs);
    PLX_SAME_NUMBER(quantizing_levels);
    if (std::bit_cast<uint64_t>(a.prior) != std::bit_cast<uint64_t>(b.prior))
        return "prior " + std::to_string(b.prior) + ", the first file's " + std::to_string(a.prior);
    PLX_SAME_NUMBER(run_without_dbsnp);
    PLX_SAME_NUMBER(min_qual);
    PLX_SAME_NUMBER(quantizedFlag);
    PLX_SAME_NUMBER(contextTailQuality);
#undef PLX_SAME_NUMBER
#undef PLX_SAME_TEXT
    if (counts.quantizationFloor != file.quantizationFloor)
        return number("quantizationFloor", counts.quantizationFloor, file.quantizationFloor);
    for (int e = 0; e < RecalEvent::kCount; ++e)
        if (counts.eventCells[e] != file.eventCells[e])
            return std::string(1, kRecalEventLetters[e]) + " " +
                   number("event block cells", counts.eventCells[e], file.eventCells[e]);
    if (counts.cycleMin != file.cycleMin || counts.cycleMax != file.cycleMax)
        return "cycle range " + std::to_string(file.cycleMin) + ".." + std::to_string(file.cycleMax) +
               ", the first file's " + std::to_string(counts.cycleMin) + ".." +
               std::to_string(counts.cycleMax);
    if (counts.cells.size() != file.cells.size())
        return number("read-group slots", (long long)counts.cells.size(), (long long)file.cells.size());
    return {};
}

}  // namespace

void writePartialTable(const AlignQualBase& counts, const std::string& path,
                       const ShardRecord* record) {
    RecalOutputFile file(path, RecalOutputFile::OpenError::kRuntimeError);
    PartialWriter out(file);
    const RecalArguments& a = counts.args;
    writeArguments(out, a);
    out.put(int32_t(AlignQualBase::kQualityCells));
    for (int e = 0; e < RecalEvent::kCount; ++e) out.put(narrow(counts.eventCells[e]));
    out.put(int32_t(counts.quantizationFloor));
    out.put(narrow(AlignQualBase::contextCells(a.mismatches_context_size)));
    out.put(narrow(AlignQualBase::contextCells(a.indels_context_size)));
    out.put(counts.cycleMin);
    out.put(counts.cycleMax);
    PLX_ASSERT(counts.groups.size() == counts.cells.size());
    out.put(uint32_t(counts.cells.size()));
    for (size_t s = 0; s < counts.cells.size(); ++s) {
        if (!counts.cells[s]) {
            out.put(int32_t(0));
            continue;
        }
        out.put(narrow(counts.cellsPerReadGroup));
        out.putString(counts.groups[s].key);
        file.write(counts.cells[s].get(), size_t(counts.cellsPerReadGroup) * sizeof(QCalDataUnit));
    }
    out.put(uint32_t(counts.keyMembers.size()));
    for (const auto& [key, ids] : counts.keyMembers) {
        out.putString(key);
        out.put(uint32_t(ids.size()));
        for (const std::string& id : ids) out.putString(id);
    }
    if (record) {
        out.putBytes(kTrailerTag);
        out.putString(formatShardRecord(*record));
        out.putBytes(kTrailerEnd);
    }
    file.close();
}

namespace {

// The file's cell arrays per read-group slot (null for empty slots), after
// overwriting the settings and layout of counts with the file's, and its
// shard record in record when it has a trailer (files of earlier releases
// have none); nothing after a message on standard error when the file
// cannot be opened, ends early (its trailer included), holds a layout its
// own settings do not imply (or quantizing_levels below 1), or holds bytes
// after its counts that are no trailer. A recalibration table sets
// recalTable and gives nothing without a message.
std::optional<std::vector<std::unique_ptr<QCalDataUnit[]>>> readPartial(
    AlignQualBase& counts, const std::string& path, std::optional<ShardRecord>* record,
    bool& recalTable) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        PLX_PRINT_ERROR("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    // Sizes read from the file are checked against what it holds before
    // anything is allocated by them.
    struct stat info;
    uint64_t size = std::numeric_limits<uint64_t>::max();
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) size = uint64_t(info.st_size);
    PartialReader in(file.get(), size);
    // A partial file starts with its maxQuality, never with these bytes.
    recalTable = in.startsWith(kRecalTableTag);
    if (recalTable) return std::nullopt;

    readArguments(in, counts.args);
    StoredLayout layout;
    layout.qualities = in.get<int32_t>();
    for (int32_t& cells : layout.eventCells) cells = in.get<int32_t>();
    layout.floor = in.get<int32_t>();
    for (int32_t& cells : layout.contextCells) cells = in.get<int32_t>();
    layout.cycleMin = in.get<int32_t>();
    layout.cycleMax = in.get<int32_t>();
    const uint32_t slots = in.get<uint32_t>();
    if (in.failed() || !in.has(uint64_t(slots) * sizeof(int32_t))) {
        terminated(path);
        return std::nullopt;
    }
    const std::string problem = layoutProblem(counts.args, layout);
    if (!problem.empty()) {
        PLX_PRINT_ERROR("Partial table file %s is not valid: %s\n", path.c_str(), problem.c_str());
        return std::nullopt;
    }
    counts.quantizationFloor = layout.floor;
    counts.applySettings();

    std::vector<std::unique_ptr<QCalDataUnit[]>> result(slots);
    if (counts.cells.size() < slots) {
        counts.cells.resize(slots);
        counts.groups.resize(slots, {kPlatformNone, std::string()});
    }
    for (uint32_t s = 0; s < slots; ++s) {
        const int32_t cells = in.get<int32_t>();
        if (in.failed()) {
            terminated(path);
            return std::nullopt;
        }
        if (cells == 0) continue;
        if (cells != counts.cellsPerReadGroup) {
            PLX_PRINT_ERROR("Partial table file %s is not valid: slot %u holds %d cells instead of %lld\n",
                            path.c_str(), s, cells, static_cast<long long>(counts.cellsPerReadGroup));
            return std::nullopt;
        }
        std::string key = in.getString();
        const uint64_t bytes = uint64_t(cells) * sizeof(QCalDataUnit);
        if (!in.has(bytes)) {
            terminated(path);
            return std::nullopt;
        }
        counts.groups[s] = {kPlatformNone, std::move(key)};
        result[s] = std::make_unique<QCalDataUnit[]>(size_t(cells));
        if (!in.read(result[s].get(), bytes)) {
            terminated(path);
            return std::nullopt;
        }
    }
    const uint32_t entries = in.get<uint32_t>();
    for (uint32_t i = 0; i < entries && !in.failed(); ++i) {
        std::string key = in.getString();
        const uint32_t ids = in.get<uint32_t>();
        if (!in.has(uint64_t(ids) * sizeof(uint32_t))) {
            terminated(path);
            return std::nullopt;
        }
        // Files of earlier releases may list an ID once for each input
        // that held its read group.
        std::vector<std::string>& list = counts.keyMembers[std::move(key)];
        list.clear();
        for (uint32_t k = 0; k < ids; ++k) AlignQualBase::addKeyMember(list, in.getString());
    }
    if (in.failed()) {
        terminated(path);
        return std::nullopt;
    }
    std::optional<ShardRecord> trailer;
    if (!readTrailer(in, path, trailer)) return std::nullopt;
    if (record) *record = std::move(trailer);
    return result;
}

}  // namespace

std::optional<ShardRecord> mergePartialFile(AlignQualBase& counts, const std::string& path,
                                            bool first) {
    // Read into an object of its own: counts changes only when the file agrees.
    AlignQualBase file;
    std::optional<ShardRecord> record;
    bool recalTable = false;
    auto partial = readPartial(file, path, &record, recalTable);
    // Its counts are turned into qualities: they cannot be added again.
    if (recalTable) {
        PLX_THROW(std::invalid_argument,
                  "QualCal: %s is a recalibration table, not a partial file: merge the partial "
                  "files themselves",
                  path);
    }
    if (!partial) PLX_THROW(std::invalid_argument, "Cannot read partial table file %s\n", path);
    const size_t slots = partial->size();
    if (first) {
        for (const auto& cells : counts.cells) PLX_ASSERT(!cells);
        counts.args = file.args;
        counts.quantizationFloor = file.quantizationFloor;
        counts.applySettings();
        if (counts.cells.size() < slots) {
            counts.cells.resize(slots);
            counts.groups.resize(slots, {kPlatformNone, std::string()});
        }
    } else {
        std::string problem = disagreement(counts, file);
        for (size_t s = 0; s < slots && problem.empty(); ++s)
            if ((*partial)[s] && counts.cells[s] && file.groups[s].key != counts.groups[s].key)
                problem = "read-group key \"" + file.groups[s].key + "\" in slot " + std::to_string(s) +
                          ", the first file's \"" + counts.groups[s].key + "\"";
        if (!problem.empty())
            PLX_THROW(std::invalid_argument,
                      "Partial table file %s does not agree with the first one: %s\n", path, problem);
    }
    for (size_t s = 0; s < slots; ++s)
        if ((*partial)[s] && !counts.cells[s]) counts.groups[s].key = file.groups[s].key;
    // A key's list is the last file's.
    for (auto& [key, ids] : file.keyMembers) counts.keyMembers[key] = std::move(ids);
    counts.mergePartialCounts(std::move(*partial));
    return record;
}

void mergePartialFiles(AlignQualBase& counts, const std::vector<std::string>& paths) {
    std::vector<std::optional<ShardRecord>> records;
    records.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) records.push_back(mergePartialFile(counts, paths[i], i == 0));
    // Each file that records its ranges is checked by them; files of
    // earlier releases record nothing, not even a command line.
    std::vector<PartialCover> covers(paths.size());
    const size_t none = paths.size();
    size_t first = none;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (records[i] && first != none) {
            refuseOtherReference("QualCal", paths[i], *records[i], paths[first], *records[first]);
        }
        if (records[i] && first == none) first = i;
        covers[i] = PartialCover{paths[i], records[i] ? &*records[i] : nullptr, std::string(), std::nullopt,
                                 std::string()};
    }
    // Counts add up: a range counted by two files would count twice.
    warnUnjudged("QualCal", refuseShardGaps("QualCal", covers, {}, true));
    // Each read once: jobs whose interval lists disagree at a seam count some
    // reads there twice, or none.
    refuseReadSeams("QualCal", covers, {});
}

}  // namespace plx
