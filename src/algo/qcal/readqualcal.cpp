// ReadQualCal: loading a recalibration table file into raw maps, preparing
// the per-read-group lookup arrays and rewriting read qualities through them.
#include "algo/qcal/readqualcal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <unordered_map>

#include "base/check.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// readTableLine fills at most one byte less than this and refuses a read that comes that close to
// the end, so a buffer handed to it must have at least this many bytes.
constexpr int32_t kLineBuffer = 4096;
// Quality keys of insertions and deletions are their BI/BD text bytes.
constexpr int32_t kIndelKeyOffset = 33;
// Context sizes with a key in 32 bits and a lookup array of 4^K + 1 rows.
constexpr int32_t kMaxContextSize = 15;
// Cycles of a megabase read at most: the cycle-key table takes 16 bytes a
// cycle, whatever the file holds.
constexpr int64_t kMaxCycleValue = 1000000;
// Errors are counted in 64 bits with 24 fractional ones.
constexpr double kMaxErrors = 1099511627776.0;  // 2^40
// Observations stay clear of the estimate's 64-bit arithmetic.
constexpr int64_t kMaxObservations = INT64_MAX / 2;
// A quality is one byte: no quantization map has more entries.
constexpr int64_t kMaxQuantizedRows = 256;

// Column names per table, for messages.
constexpr const char* kArgumentColumns[] = {"Argument", "Value"};
constexpr const char* kQuantizedColumns[] = {"QualityScore", "Count", "QuantizedScore"};
// The names follow the order of the fields in a row, because reject() looks a name up by the same
// index that the parser used for the field.
constexpr const char* kTable0Columns[] = {"ReadGroup", "EventType", "EmpiricalQuality",
                                          "EstimatedQReported", "Observations", "Errors"};
constexpr const char* kTable1Columns[] = {"ReadGroup", "QualityScore", "EventType",
                                          "EmpiricalQuality", "Observations", "Errors"};
constexpr const char* kTable2Columns[] = {"ReadGroup",   "QualityScore",     "CovariateValue",
                                          "CovariateName", "EventType",      "EmpiricalQuality",
                                          "Observations",  "Errors"};

// Empty fields are kept and the result has at least one entry: "a::b" gives "a", "" and "b", and
// an empty line gives one empty field. The field-count checks depend on this, since a blank column
// must not shift the ones after it.
std::vector<std::string> splitAt(const char* line, char separator) {
    std::vector<std::string> fields;
    const char* start = line;
    for (const char* p = line;; ++p) {
        if (*p == separator || *p == '\0') {
            fields.emplace_back(start, size_t(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return fields;
}

// Lenient where wholeNumber is strict: text without leading digits gives 0, trailing characters
// are ignored and a value too large for long saturates. Callers need their own range check
// wherever the number matters.
long toLong(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// A whole decimal field in [min, max]: digits with an optional sign, nothing
// else (no blanks, no base prefix).
bool wholeNumber(const std::string& text, int64_t min, int64_t max, int64_t& out) {
    const char* p = text.c_str();
    // strtoll would itself skip leading blanks, so the first character after an optional sign has
    // to be a digit before the conversion is tried.
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    // strtoll reports overflow only through errno and does not reset it on success, so a value
    // left by an earlier call would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

// A whole real field, finite, in [min, max].
bool realNumber(const std::string& text, double min, double max, double& out) {
    // strtod converts nothing in an empty text and returns 0 with end at the terminator, which
    // would pass the test below as a valid 0.
    if (text.empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan". A NaN compares false with both bounds, so the range
    // test alone would let it through.
    if (*end != '\0' || !std::isfinite(value) || value < min || value > max) return false;
    out = value;
    return true;
}

// On an unknown letter the event is left unassigned, so callers must leave the row before they use
// it.
bool eventOf(const std::string& letter, ReadQualCal::MUTATION& event) {
    if (letter == "M") {
        event = RecalEvent::kMismatch;
    } else if (letter == "I") {
        event = RecalEvent::kInsertion;
    } else if (letter == "D") {
        event = RecalEvent::kDeletion;
    } else {
        std::fprintf(stderr, "Error: invalid operation %s\n", letter.c_str());
        return false;
    }
    return true;
}

bool checkFieldCount(const std::vector<std::string>& fields, size_t expected, const char* line) {
    if (fields.size() == expected) return true;
    std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", expected, line);
    return false;
}

// The context key of a Context value, its letters oldest first; a letter
// that is no base gives the key of no context.
int32_t contextKeyOf(const std::string& letters) {
    // The key takes two bits a letter with the oldest in the lowest bits. Letters with the codes 1
    // and 2 give 1 | 2 << 2 = 9. The length decides which key means "no context", so it has to be
    // the context size of the event.
    const int32_t k = int32_t(letters.size());
    int32_t key = 0;
    for (int32_t j = 0; j < k; ++j) {
        const uint8_t code = kQualCalBaseCode[uint8_t(letters[size_t(j)])];
        if (code > 3) return noContextKey(k);
        key |= int32_t(code) << (2 * j);
    }
    return key;
}

// Insertions and deletions share one context size, which is why recalibrateRead needs only one
// array of indel context keys.
int32_t contextSizeOf(const RecalArguments& settings, ReadQualCal::MUTATION event) {
    return event == RecalEvent::kMismatch ? settings.mismatches_context_size
                                          : settings.indels_context_size;
}

// Cycle keys of the table's range: a missing-cycle key even for an empty range.
int64_t cycleSlots(int32_t cycleMin, int32_t cycleMax) {
    // One slot for each value from cycleMin to cycleMax and one for a missing cycle: -3..4 gives 4
    // + 3 + 2 = 9 slots. Widening before the subtraction keeps it from overflowing 32 bits.
    return std::max<int64_t>(int64_t(cycleMax) - cycleMin + 2, 2);
}

// Work arrays of recalibrateRead, grown once per walker thread.
int32_t* threadKeys(size_t n) {
    // The array only grows, so it still holds keys of earlier reads. A caller may read just the
    // parts it has filled for the current read, and the pointer holds until the same thread asks
    // for a larger array.
    thread_local std::vector<int32_t> keys;
    if (keys.size() < n) keys.resize(n);
    return keys.data();
}

}  // namespace

// Reads one line into buf and cuts off its newline. An empty line returns true with an empty
// string, while end of input or a failed read returns false.
bool readTableLine(IOHandle* in, char* buf) {
    const ssize_t n = in->read_until(buf, kLineBuffer - 1, '\n');
    if (n <= 0) return false;
    // A read that fills the buffer may have stopped in the middle of a line. Going on would parse
    // the rest as a row of its own, so the load is ended by an exception instead of a false
    // return.
    if (n > kLineBuffer - 2) PLX_THROW(std::runtime_error, "Recal table line is too long\n");
    size_t end = size_t(n);
    // The last line of a file may end without a newline, so the byte is removed only if it is one.
    if (buf[end - 1] == '\n') --end;
    buf[end] = '\0';
    return true;
}

// Both arrays are reset to 0 even if the size stays the same, so an index for which no row is read
// maps to quality 0. A negative size counts as 0.
void QuantizationTable::resize(int32_t n) {
    size = std::max(n, 0);
    quantized.assign(size_t(size), 0);
    counts.assign(size_t(size), 0);
}

// Each index maps to itself and the counts are 0. Values are stored in a byte, so n may be at most
// 256 for the map to remain an identity.
void QuantizationTable::setIdentity(int32_t n) {
    resize(n);
    for (int32_t i = 0; i < size; ++i) quantized[size_t(i)] = uint8_t(i);
}

// Maps the present outputs of the table onto a few fixed levels. The list is taken by value
// because it gets sorted.
void QuantizationTable::applyStaticLevels(std::vector<int32_t> levels, bool roundingDown) {
    if (levels.empty()) return;
    for (int32_t level : levels)
        if (level < 0 || level > 253)
            PLX_THROW(std::invalid_argument,
                      "static quantization level %d is outside 0..253", level);
    // With a single level there is nothing to round between: outputs above 5 become that level,
    // lower ones stay, and roundingDown has no effect.
    if (levels.size() == 1) {
        for (uint8_t& v : quantized)
            if (v > 5) v = uint8_t(levels[0]);
        return;
    }
    std::sort(levels.begin(), levels.end());
    // Qualities 254 and 255 go where 253 goes.
    std::array<uint8_t, 256> map{};
    for (int32_t v = 0; v <= 5; ++v) map[size_t(v)] = uint8_t(v);
    // The distance between qualities is measured on the probability of a correct base, not on the
    // Phred scale: 10 gives 0.9 and 20 gives 0.99.
    const auto accuracy = [](int32_t q) { return 1.0 - std::pow(10.0, -q / 10.0); };
    int32_t prev = 6;
    double accPrev = accuracy(6);
    for (int32_t level : levels) {
        const double accLevel = accuracy(level);
        for (int32_t v = prev; v < level; ++v) {
            const double acc = accuracy(v);
            // Picks the nearer neighbour in accuracy, the lower one on a tie. Between levels 10
            // and 20, quality 12 (0.937) goes to 10, but 13 (0.950) already goes to 20, although
            // the Phred midpoint is 15. With roundingDown the lower neighbour is taken regardless.
            map[size_t(v)] = uint8_t(roundingDown || acc - accPrev <= accLevel - acc ? prev : level);
        }
        prev = level;
        accPrev = accLevel;
    }
    for (int32_t v = levels.back(); v < 256; ++v) map[size_t(v)] = uint8_t(levels.back());
    // The levels are applied to the values of the map, not to its indexes, so they build on
    // whatever quantization is already there.
    for (uint8_t& v : quantized) v = map[v];
}

ReadQualCal::ReadQualCal(std::string tablePath, bool raw)
    : path(std::move(tablePath)), rawMode(raw) {}

ReadQualCal::~ReadQualCal() = default;

// Loads the table file and, unless raw mode or a delay is asked for, prepares the lookup arrays in
// the same call. With a delay the raw maps wait until delayed_init expands them.
void ReadQualCal::init(bool delayPreparation) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::init");
    ProfileTimer timer(counter);
    // Has to be set before the load, because loadTableFile reads it to decide whether to prepare
    // the arrays itself.
    expansionPending = delayPreparation;
    if (!loadTableFile(path, ":", rawMode))
        throwUntranslated<std::invalid_argument>("Error: QualCal failed to load table file " + path);
}

namespace {

// The row parsers of one table file; each prints its message and returns
// false when the row makes loading fail.
struct TableRows {
    // Rows are written straight into this object, so a load that fails halfway leaves the rows
    // parsed so far in its maps.
    ReadQualCal& table;
    long lineNumber = 0;  // of the line being parsed, from 1
    const char* const* columns = kArgumentColumns;

    // A value that no table can hold: names the file, line and column.
    bool reject(size_t column, const std::string& value, const std::string& requirement) {
        std::fprintf(stderr, "Error: table file %s, line %ld, column %s: %s must be %s\n",
                     table.path.c_str(), lineNumber, columns[column], value.c_str(),
                     requirement.c_str());
        return false;
    }

    // Parses one column and reports a failure with its position, so that a parser can chain
    // several columns with || and return false at the first bad one.
    bool whole(const std::vector<std::string>& f, size_t column, int64_t min, int64_t max,
               int64_t& out) {
        if (wholeNumber(f[column], min, max, out)) return true;
        return reject(column, f[column],
                      "a whole number in " + std::to_string(min) + ".." + std::to_string(max));
    }

    // Observations and Errors of a row into a unit with the given reported
    // quality: errors are a part of the observations.
    bool counts(const std::vector<std::string>& f, size_t observations, double reported,
                QCalDataUnit& unit) {
        // Expects Errors in the column right after Observations. The EmpiricalQuality column is
        // not read at all: the unit starts with -1 and clearEPSVecOne computes the estimate from
        // the counts.
        int64_t n = 0;
        if (!whole(f, observations, 0, kMaxObservations, n)) return false;
        // Errors are capped by the observations and also kept below 2^40, because scaling by 2^24
        // must stay below 2^64. An error count of 1.5 is stored as 25165824.
        const double most = std::min(double(n), kMaxErrors - 1);
        double errors = 0;
        if (!realNumber(f[observations + 1], 0, most, errors)) {
            char bound[64];
            std::snprintf(bound, sizeof bound, "%.0f", most);
            return reject(observations + 1, f[observations + 1],
                          std::string("a number in 0..") + bound + " (at most the Observations)");
        }
        // Below 2^40, so the fixed point fits in 64 bits.
        unit = {reported, -1.0, uint64_t(n), uint64_t(std::round(errors * 16777216.0))};
        return true;
    }

    // Returns one quality range per event and creates them on first use, so the result can be
    // indexed by event without a further check.
    std::vector<ReadQualCal::DimensionIndex>& rangesOf(const std::string& readGroup) {
        std::vector<ReadQualCal::DimensionIndex>& r = table.qualityRanges[readGroup];
        if (r.size() < size_t(RecalEvent::kCount)) r.assign(RecalEvent::kCount, {});
        return r;
    }

    // q must already be a key in 0..255, as qualityKey returns it, since the result is cut to a
    // byte.
    static void widen(ReadQualCal::DimensionIndex& range, int32_t q) {
        range.qMin = uint8_t(std::min<int32_t>(range.qMin, q));
        range.qMax = uint8_t(std::max<int32_t>(range.qMax, q));
    }

    // One row of settings. The value "null" keeps the present setting, and a key that matches none
    // of the names below is accepted without effect.
    bool arguments(const char* line) {
        const std::vector<std::string> f = splitAt(line, '\t');
        if (!checkFieldCount(f, 2, line)) return false;
        const std::string& key = f[0];
        const std::string& value = f[1];
        if (value == "null") return true;
        RecalArguments& s = table.settings;
        const auto flag = [&](bool& field) {
            if (value != "true" && value != "false") return false;
            field = value == "true";
            return true;
        };
        const auto contextSize = [&](int32_t& field) {
            const long k = toLong(value);
            // toLong gives 0 for text that is no number, so the lower bound rejects such text too.
            if (k < 1 || k > kMaxContextSize) {
                std::fprintf(stderr,
                             "Error: %s %s must lie in 1..%d in table file %s in this line: %s\n",
                             key.c_str(), value.c_str(), kMaxContextSize, table.path.c_str(), line);
                return false;
            }
            field = int32_t(k);
            return true;
        };
        if (key == "binary_tag_name") {
            s.binary_tag_name = value;
        } else if (key == "default_platform") {
            s.default_platform = value;
        } else if (key == "force_platform") {
            s.force_platform = value;
        } else if (key == "covariate") {
            for (std::string& name : splitAt(value.c_str(), ',')) s.covariate.push_back(name);
        } else if (key == "deletions_default_quality") {
            // The cast keeps the low byte, so a value of -1 is stored as 255. The other byte-sized
            // settings below behave alike.
            s.deletions_default_quality = uint8_t(toLong(value));
        } else if (key == "insertions_default_quality") {
            s.insertions_default_quality = uint8_t(toLong(value));
        } else if (key == "low_quality_tail") {
            s.low_quality_tail = uint8_t(toLong(value));
        } else if (key == "mismatches_default_quality") {
            s.mismatches_default_quality = uint8_t(toLong(value));
        } else if (key == "indels_context_size") {
            return contextSize(s.indels_context_size);
        } else if (key == "mismatches_context_size") {
            return contextSize(s.mismatches_context_size);
        } else if (key == "maximum_cycle_value") {
            int64_t m = 0;
            // This setting is checked strictly because it sizes the cycle-key table and decides
            // which cycle rows recalTable2 keeps.
            if (!whole(f, 1, 1, kMaxCycleValue, m)) return false;
            s.maximum_cycle_value = int32_t(m);
        } else if (key == "quantizing_levels") {
            s.quantizing_levels = int32_t(toLong(value));
        } else if (key == "no_standard_covs") {
            return flag(s.no_standard_covs);
        } else if (key == "run_without_dbsnp") {
            return flag(s.run_without_dbsnp);
        }
        return true;
    }

    bool quantized(const char* line) {
        const std::vector<std::string> f = splitAt(line, '\t');
        if (!checkFieldCount(f, 3, line)) return false;
        QuantizationTable& map = table.quantization;
        int64_t q = 0, count = 0, value = 0;
        if (!whole(f, 0, INT32_MIN, INT32_MAX, q)) return false;
        // The map was sized by the declared row count before its rows are parsed. An index outside
        // it prints a message, but the row is dropped and the load goes on. A bad count or value
        // within the map does fail the load.
        if (q >= 0 && q < map.size) {
            if (!whole(f, 1, 0, INT64_MAX, count) ||
                !whole(f, 2, 0, table.settings.maxQuality, value))
                return false;
            map.quantized[size_t(q)] = uint8_t(value);
            map.counts[size_t(q)] = uint64_t(count);
        } else if (q < 0) {
            std::fprintf(stderr, "Error: the quantization level %ld is negative in this line: %s\n",
                         q, line);
        } else {
            std::fprintf(stderr,
                         "Error: the quantization level %ld exceeds the maximum %d in this line: "
                         "%s\n",
                         q, map.size, line);
        }
        return true;
    }

    // One row per read group and event, the coarsest level of the counts. Only groups that have
    // such a row get an index and lookup arrays, and a repeated row replaces the earlier one.
    bool recalTable0(const char* line) {
        const std::vector<std::string> f = splitAt(line, '\t');
        if (!checkFieldCount(f, 6, line)) return false;
        ReadQualCal::MUTATION event;
        if (!eventOf(f[1], event)) return false;
        // Indel qualities are BI/BD bytes less 33: keys below 33 report below 0.
        const int32_t maxQuality = table.settings.maxQuality;
        double reported = 0;
        if (!realNumber(f[3], -kIndelKeyOffset, maxQuality, reported))
            return reject(3, f[3],
                          "a number in " + std::to_string(-kIndelKeyOffset) + ".." +
                              std::to_string(maxQuality));
        QCalDataUnit unit;
        if (!counts(f, 4, reported, unit)) return false;
        table.recalTable0[f[0]][event] = unit;
        // Gives the group its ranges even if no finer row follows for it.
        rangesOf(f[0]);
        return true;
    }

    // The quality key of a row, -1 (after the warning) for one above the
    // largest quality.
    int32_t qualityKey(const std::string& score, ReadQualCal::MUTATION event, const char* line) {
        const long key = toLong(score) + (event == RecalEvent::kMismatch ? 0 : kIndelKeyOffset);
        if (key > table.settings.maxQuality || key > 255) {
            std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n",
                         score.c_str(), line);
            return -1;
        }
        if (key < 0) {
            // A key below 0 has no slab in the lookup arrays.
            std::fprintf(stderr, "Warning: skip this negative score %s in this line: %s\n",
                         score.c_str(), line);
            return -1;
        }
        return int32_t(key);
    }

    bool recalTable1(const char* line) {
        const std::vector<std::string> f = splitAt(line, '\t');
        if (!checkFieldCount(f, 6, line)) return false;
        ReadQualCal::MUTATION event;
        if (!eventOf(f[2], event)) return false;
        int64_t score = 0;
        QCalDataUnit unit;
        // Number and counts are checked before qualityKey may skip the row, so a malformed field
        // fails the load even in a row that would be dropped with a warning.
        if (!whole(f, 1, INT32_MIN, INT32_MAX, score) || !counts(f, 4, double(score), unit))
            return false;
        const int32_t q = qualityKey(f[1], event, line);
        if (q < 0) return true;
        // Each quality key stored in the maps must lie in the range of its group and event:
        // clearEPSVecOne subtracts qMin from it and writes to the array without a bounds check.
        widen(rangesOf(f[0])[size_t(event)], q);
        table.recalTable1[f[0]][event][uint8_t(q)] = unit;
        return true;
    }

    // Counts per quality and covariate value. Contexts and cycles arrive mixed in one table and
    // are separated by the covariate name, each keeping its value as text until preparation turns
    // it into a key.
    bool recalTable2(const char* line) {
        const std::vector<std::string> f = splitAt(line, '\t');
        if (!checkFieldCount(f, 8, line)) return false;
        ReadQualCal::MUTATION event;
        if (!eventOf(f[4], event)) return false;
        int64_t score = 0, cycle = 0;
        QCalDataUnit unit;
        if (!whole(f, 1, INT32_MIN, INT32_MAX, score) || !counts(f, 6, double(score), unit))
            return false;
        // The lower bound leaves out INT32_MIN, whose absolute value does not fit in 32 bits.
        if (f[3] == "Cycle" && !whole(f, 2, -INT32_MAX, INT32_MAX, cycle)) return false;
        const int32_t q = qualityKey(f[1], event, line);
        if (q < 0) return true;
        // A row whose cycle is skipped below has widened the range by then. That only enlarges the
        // array, and the additional keys keep the estimate of their quality.
        widen(rangesOf(f[0])[size_t(event)], q);
        const std::string& value = f[2];
        if (f[3] == "Cycle") {
            if (std::llabs(cycle) > table.settings.maximum_cycle_value) {
                std::fprintf(stderr, "Warning: skip this large cycle %lld in this line: %s\n",
                             static_cast<long long>(cycle), line);
                return true;
            }
            // One cycle range serves all read groups and events, so the arrays share the same
            // number of cycle slots. Skipped cycles must not widen it, hence the test above comes
            // first.
            table.cycleMin = std::min(table.cycleMin, int32_t(cycle));
            table.cycleMax = std::max(table.cycleMax, int32_t(cycle));
        } else if (f[3] == "Context") {
            // contextKeyOf derives the key from the length of the text. A context of another size
            // would give keys that do not belong to the array built for this event.
            if (value.size() != size_t(contextSizeOf(table.settings, event))) {
                std::fprintf(stderr,
                             "Error: length of context %s does not meet the requirement in this "
                             "line: %s\n",
                             value.c_str(), line);
                return false;
            }
            table.contextTable[f[0]][event][uint8_t(q)][value] = unit;
            return true;
        }
        table.cycleTable[f[0]][event][uint8_t(q)][value] = unit;
        return true;
    }

    bool row(size_t tableNumber, const char* line) {
        static constexpr const char* const* kColumnNames[] = {
            kArgumentColumns, kQuantizedColumns, kTable0Columns, kTable1Columns, kTable2Columns};
        // Must be set before the row is parsed, because reject() takes the column name from it.
        // The number is the position of the table in the file, so recalTable0 is number 2.
        columns = kColumnNames[tableNumber];
        switch (tableNumber) {
            case 0: return arguments(line);
            case 1: return quantized(line);
            case 2: return recalTable0(line);
            case 3: return recalTable1(line);
            default: return recalTable2(line);
        }
    }
};

}  // namespace

// Reads a header line with the number of tables, then for each table a line with its column and
// row counts, a line with its name, the column names, the rows and a closing line. Problems of
// format print a message and return false, but a line that is too long throws. The separator
// applies to the header lines only and only its first character counts. Rows are split at tabs.
bool ReadQualCal::loadTableFile(const std::string& file, const char* separator, bool raw) {
    static constexpr int32_t kColumns[] = {2, 3, 6, 6, 8};
    const std::unique_ptr<IOHandle> in = openIOHandle(file.c_str(), "r");
    if (!in) {
        PLX_PRINT_ERROR("Failed to open file %s: %s\n", file.c_str(), std::strerror(errno));
        return false;
    }
    char line[kLineBuffer];
    const char sep = separator[0];
    TableRows rows{*this};
    // The line number is raised here and nowhere else, so a message names the right line only if
    // reading goes through this function.
    const auto readLine = [&]() {
        if (!readTableLine(in.get(), line)) return false;
        ++rows.lineNumber;
        return true;
    };
    const auto next = [&]() {
        if (readLine()) return true;
        std::fprintf(stderr, "Error: failed to read table file %s\n", file.c_str());
        return false;
    };
    const auto wrongFormat = []() {
        std::fputs("Error: wrong format for quality table\n", stderr);
        return false;
    };
    if (!next()) return false;
    std::vector<std::string> fields = splitAt(line, sep);
    if (fields.size() < 3) return wrongFormat();
    const long tableCount = toLong(fields[2]);
    // A file may hold fewer tables than there are names, but not more, as the count indexes the
    // name list.
    if (tableCount > long(kQualCalTableNames.size())) return wrongFormat();
    for (long i = 0; i < tableCount; ++i) {
        const std::string expected = kQualCalTableNames[size_t(i)];
        if (!next()) return false;
        fields = splitAt(line, sep);
        if (fields.size() < 4) return wrongFormat();
        const long columns = toLong(fields[2]);
        const long rowCount = toLong(fields[3]);
        if (!next()) return false;
        fields = splitAt(line, sep);
        if (fields.size() < 3) return wrongFormat();
        const std::string& name = fields[2];
        // The order of the tables is fixed because later rows depend on earlier ones: context
        // lengths and the cycle limit are checked against the settings of the first table.
        if (name != expected) {
            std::fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", i,
                         expected.c_str(), name.c_str());
            return false;
        }
        if (!next()) return false;  // the column header
        if (columns != kColumns[i]) {
            std::fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n",
                         kColumns[i], columns, name.c_str());
            return false;
        }
        if (rowCount < 0 || rowCount > INT32_MAX) return wrongFormat();
        if (i == 1 && rowCount > kMaxQuantizedRows) {
            // The map is sized by the count before its rows are read.
            std::fprintf(stderr,
                         "Error: table file %s declares %ld rows of %s, more than the %lld "
                         "qualities a quality byte has\n",
                         file.c_str(), rowCount, name.c_str(),
                         static_cast<long long>(kMaxQuantizedRows));
            return false;
        }
        // Has to happen before the first row of this table, since quantized() drops indexes beyond
        // the size of the map.
        if (i == 1) quantization.resize(int32_t(rowCount));
        for (long r = 0; r < rowCount; ++r) {
            if (!readLine()) {
                std::fprintf(stderr, "Error: table file terminates prematurely: %s\n",
                             file.c_str());
                return false;
            }
            if (!rows.row(size_t(i), line)) return false;
        }
        // The line is read but its content is not checked. It must be there after the last table
        // too, or the load fails.
        if (!next()) return false;  // the empty line after the rows
    }
    // In raw mode the maps stay as loaded and no read-group index is built. Otherwise the size
    // check comes before preparation allocates anything.
    if (!raw) {
        if (!lookupFits()) return false;
        int32_t index = 0;
        // The index numbers the groups of recalTable0 without gaps from 0. Multiplied by the
        // number of events it gives the first slot of the group in lookup and ranges.
        for (const auto& [name, events] : recalTable0) readGroupIndex[name] = index++;
        if (!expansionPending) prepareTables();
    }
    return true;
}

// The lookup arrays of preparation are dense over (quality, context, cycle)
// whatever the rows: a few rows far apart can ask for more memory than any
// table needs, so their size is checked while the load can still fail.
bool ReadQualCal::lookupFits() const {
    // The size formula must match the one in clearEPSVecOne. For qualities 2..40, context size 2
    // and cycles -100..100 there are 40 quality slots, 17 contexts and 202 cycles: 1 + 40 * 17 *
    // 202 = 137361 bytes.
    const int64_t C = cycleSlots(cycleMin, cycleMax);
    int64_t total = 0;
    for (const auto& [name, events] : recalTable0) {
        const auto found = qualityRanges.find(name);
        for (const auto& [event, unit] : events) {
            const DimensionIndex range = found == qualityRanges.end()
                                             ? DimensionIndex{}
                                             : found->second[size_t(event)];
            // Without quality keys the array is a single default byte, which is left out of the
            // sum.
            if (range.qMax < range.qMin) continue;
            const int32_t k = contextSizeOf(settings, event);
            const int64_t A = int64_t(noContextKey(k)) + 1;
            // Each factor is bounded (256 keys, 4^15 + 1 contexts, 2 * 10^6 + 2
            // cycles): the product fits in 64 bits.
            const int64_t bytes = 1 + (int64_t(range.qMax) - range.qMin + 2) * A * C;
            total += bytes;
            // The limit holds for the sum over the groups and events so far, while the message
            // shows the array that exceeded it.
            if (total <= lookupLimit) continue;
            std::fprintf(stderr,
                         "Error: table file %s needs more than %lld bytes of lookup arrays, "
                         "reached at read group %s, event %c: %lld bytes for quality keys "
                         "%d..%d, context size %d and cycles %d..%d\n",
                         path.c_str(), static_cast<long long>(lookupLimit), name.c_str(),
                         kRecalEventLetters[event], static_cast<long long>(bytes),
                         int(range.qMin), int(range.qMax), k, cycleMin, cycleMax);
            return false;
        }
    }
    return true;
}

// Does the preparation that init put off, on the given pool or in the calling thread if there is
// none. The pending flag is cleared only after success, so further calls do nothing.
void ReadQualCal::delayed_init(thread_coop* taskPool) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::delayed_init");
    ProfileTimer timer(counter);
    // Must be set before prepareTables, which takes the pool from this member.
    pool = taskPool;
    if (!rawMode && expansionPending) {
        prepareTables();
        expansionPending = false;
    }
}

// Turns the raw maps into dense byte arrays, one task per read group, and then drops the maps. It
// can succeed only once per load: a second run would size lookup by an empty recalTable0 and lose
// the arrays.
void ReadQualCal::prepareTables() {
    // A flag of 0 replaces the quantization read from the file with the identity over
    // 0..maxQuality. Static levels come afterwards, so they work on whichever map was chosen.
    if (settings.quantizedFlag == 0) quantization.setIdentity(settings.maxQuality + 1);
    if (useStaticLevels) quantization.applyStaticLevels(staticLevels, roundingDown);
    if (cycleKeyTable.empty())
        buildCycleKeyTable(settings.maximum_cycle_value, cycleMin, cycleMax, cycleKeyTable);
    const size_t n = recalTable0.size();
    // Clearing first frees old arrays and makes each slot null. An event without a row in
    // recalTable0 stays null, which recalibrateRead takes as "leave these qualities alone".
    lookup.clear();
    lookup.resize(RecalEvent::kCount * n);
    ranges.assign(RecalEvent::kCount * n, DimensionIndex{});

    // Every range exists before the first task runs: no map changes meanwhile.
    for (auto& [name, units] : recalTable0) {
        std::vector<DimensionIndex>& loaded = qualityRanges[name];
        if (loaded.size() < size_t(RecalEvent::kCount)) loaded.assign(RecalEvent::kCount, {});
    }
    std::vector<std::future<void>> tasks;
    for (auto& [name, units] : recalTable0) {
        const auto at = readGroupIndex.find(name);
        PLX_ASSERT(at != readGroupIndex.end() && size_t(at->second) < n);
        const size_t slot = size_t(at->second) * RecalEvent::kCount;
        const std::vector<DimensionIndex>& loaded = qualityRanges.find(name)->second;
        // Before C++20 a lambda cannot capture structured bindings, so pointers to the map's
        // elements are passed. They remain valid because the maps are not changed until the tasks
        // have ended.
        const std::string* rgName = &name;
        EventUnits* table0 = &units;
        // A task writes only the slots of its own group and the units of that group in the maps,
        // so the tasks need no lock between them.
        const auto run = [this, rgName, table0, &loaded, slot]() {
            clearEPSVecOne(*rgName, *table0, loaded, &ranges[slot], &lookup[slot]);
        };
        if (pool) {
            tasks.push_back(pool->submit(run));
        } else {
            run();
        }
    }
    // Waits for the whole set before any result is fetched. If an exception left this function
    // earlier, other tasks would go on writing to members that may be gone.
    for (const std::future<void>& task : tasks) pool->waitHelping(task);
    std::exception_ptr failure;
    for (std::future<void>& task : tasks) {
        try {
            task.get();
        } catch (...) {
            // Only the first failure is kept and rethrown after each future has been collected.
            // The raw maps are still there in that case.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);

    recalTable0.clear();
    recalTable1.clear();
    contextTable.clear();
    cycleTable.clear();
    qualityRanges.clear();
}

// Fills one array per event, from the coarsest estimate to the finest, each step overwriting part
// of the one before: read group, quality, context, then cycle. Byte 0 is the read-group default,
// followed by the cells ordered by quality, context and cycle. Reordering the steps would let a
// coarse value wipe out a finer one.
void ReadQualCal::clearEPSVecOne(const std::string& rgName, EventUnits& table0,
                                 const std::vector<DimensionIndex>& loadedRanges,
                                 DimensionIndex* outRanges, std::unique_ptr<uint8_t[]>* outLookup) {
    static ProfileCounter* counter = getProfileCounter("ReadQualCal::clearEPSVecOne");
    ProfileTimer timer(counter);
    for (int32_t e = 0; e < RecalEvent::kCount; ++e) outRanges[e] = DimensionIndex{};

    // Uses find instead of operator[], because an insertion would change maps that other tasks are
    // reading at the same time.
    const auto findIn = [&rgName](auto& map) -> decltype(&map.begin()->second) {
        const auto it = map.find(rgName);
        return it == map.end() ? nullptr : &it->second;
    };
    QualityUnits* qualities = findIn(recalTable1);
    CovariateUnits* contexts = findIn(contextTable);
    CovariateUnits* cycles = findIn(cycleTable);

    const int32_t maxQuality = settings.maxQuality;
    const int64_t C = cycleSlots(cycleMin, cycleMax);
    // Turns the fixed-point errors back into a real number and estimates the quality around a
    // prior. Each level passes the result of the coarser one as prior: reported quality, then
    // group, then quality key.
    const auto estimate = [maxQuality](QCalDataUnit& unit, double prior) {
        const double q = estimateEmpiricalQuality(int64_t(unit.observations), maxQuality, prior,
                                                  double(unit.errors) / 16777216.0)
                             .quality;
        unit.empiricalQuality = q;
        return q;
    };

    for (auto& [event, unit0] : table0) {
        const int32_t e = int32_t(event);
        const int32_t offset = e == RecalEvent::kMismatch ? 0 : kIndelKeyOffset;
        // Rounds an estimate, clamps it to a valid index of the quantization map and returns the
        // byte to store. An estimate of 27.6 reads entry 28. If that holds 28, a mismatch stores
        // 28 and an indel the text byte 61. Estimates that round to 0 or less use entry 1.
        const auto quantize = [this, maxQuality, offset](double x) {
            int64_t i = std::min<int64_t>(maxQuality, std::llround(x));
            if (i <= 0) i = 1;
            i = std::min<int64_t>(i, quantization.size - 1);
            return uint8_t(quantization.quantized[size_t(i)] + offset);
        };
        const int32_t k = contextSizeOf(settings, event);
        const int64_t A = int64_t(noContextKey(k)) + 1;
        const DimensionIndex range = loadedRanges[size_t(e)];
        const int64_t size = range.qMax < range.qMin
                                 ? 1
                                 : 1 + (int64_t(range.qMax) - range.qMin + 2) * A * C;
        outLookup[e].reset(new uint8_t[size_t(size)]);
        uint8_t* array = outLookup[e].get();
        outRanges[e] = range;
        // Address of a cell; recalibrateRead repeats this formula and both must change together.
        // With qMin 2, 17 contexts and 202 cycles, the cell for q 3, c 4, y 5 is at 1 + (1 * 17 +
        // 4) * 202 + 5 = 4248. The leading 1 skips the default byte.
        const auto cell = [&](int32_t q, int64_t c, int64_t y) {
            return array + 1 + ((int64_t(q) - range.qMin) * A + c) * C + y;
        };

        // A configured prior replaces the reported quality for mismatches only; indels start from
        // their reported quality in any case.
        const double prior = settings.prior > 0 && event == RecalEvent::kMismatch
                                 ? settings.prior
                                 : unit0.estimatedQReported;
        const double G = estimate(unit0, prior);
        // Fills the default byte and every cell at once, so a combination without a finer row
        // already holds the group's estimate.
        std::fill(array, array + size, quantize(G));

        // The estimate per quality key, where the table has one.
        double gq[256];
        bool hasGq[256] = {};
        if (qualities) {
            const auto it = qualities->find(event);
            if (it != qualities->end())
                for (auto& [q, unit] : it->second) {
                    gq[q] = estimate(unit, G);
                    hasGq[q] = true;
                    // The context index A is one past the last context, so the second address is
                    // the start of the next quality and the fill covers exactly one quality key.
                    std::fill(cell(q, 0, 0), cell(q, A, 0), quantize(gq[q]));
                }
        }
        // A quality key may appear in context or cycle rows without a row of its own. The group's
        // estimate is its base then.
        const auto baseOf = [&](uint8_t q) { return hasGq[q] ? gq[q] : G; };

        // Context deviations, keyed by quality key * A + context key.
        std::unordered_map<int64_t, double> delta;
        if (contexts) {
            const auto it = contexts->find(event);
            if (it != contexts->end())
                for (auto& [q, values] : it->second) {
                    const double base = baseOf(q);
                    for (auto& [letters, unit] : values) {
                        const int64_t c = contextKeyOf(letters);
                        const double d = estimate(unit, base) - base;
                        // The deviation is kept unrounded for the cycle step below, which could
                        // not recover it from the quantized byte in the array.
                        delta[int64_t(q) * A + c] = d;
                        // Covers the slot for a missing cycle as well, so a base without a cycle
                        // key still gets its context's estimate.
                        std::fill(cell(q, c, 0), cell(q, c, C), quantize(base + d));
                    }
                }
        }
        if (cycles) {
            const auto it = cycles->find(event);
            if (it != cycles->end())
                for (auto& [q, values] : it->second) {
                    const double base = baseOf(q);
                    for (auto& [text, unit] : values) {
                        const int64_t y =
                            cycleKey(int32_t(toLong(text)), cycleMin, cycleMax);
                        const double d = estimate(unit, base) - base;
                        // A cycle row touches each context of its quality, and the two deviations
                        // add up: base 30, context -2 and cycle +1 give 29, while a context
                        // without a row gives 31. Since the cells are written anew, the context's
                        // share has to be added again here.
                        for (int64_t c = 0; c < A; ++c) {
                            const auto found = delta.find(int64_t(q) * A + c);
                            *cell(q, c, y) = found == delta.end()
                                                 ? quantize(base + d)
                                                 : quantize(base + found->second + d);
                        }
                    }
                }
        }
    }
}

// Without pl this is a plain search that returns -1 for an unknown group. With pl it also records
// the platform, which recalibrateRead requires for the group, and returns -1 if the platform is
// not recognized.
int32_t ReadQualCal::getReadGroupIndex(const char* rgName, const char* pl) {
    const auto it = readGroupIndex.find(rgName ? rgName : "");
    if (!pl) return it == readGroupIndex.end() ? -1 : it->second;
    if (platformOf.size() != readGroupIndex.size()) platformOf.assign(readGroupIndex.size(), -1);
    if (it == readGroupIndex.end()) return -1;
    const int32_t platform = platformIdOf(pl);
    if (platform < 0) return -1;
    // Written without a lock while recalibrateRead reads the same vector, so platforms have to be
    // set before reads are processed on other threads.
    platformOf[size_t(it->second)] = platform;
    return it->second;
}

// Only stores the levels. They take effect in prepareTables, so the call must come before
// preparation, and a level out of range is reported only there. An empty list leaves the
// quantization as it is.
void ReadQualCal::setQuantizationLevels(const std::vector<int32_t>& levels) {
    staticLevels = levels;
    useStaticLevels = true;
    if (levels.empty()) std::fputs("Warning: the static quantization level is 0!\n", stderr);
}

// Rewrites the qualities in place and returns 1, or returns 0 and leaves them untouched when the
// read cannot be recalibrated. ins and del may be null, in which case their event is skipped.
int ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, char* ins, char* del,
                                 const QualCalBinding& binding) const {
    const int32_t r = binding.groupIndex;
    // The last two tests also cover a table that is not ready: without a recorded platform or
    // prepared arrays the read is refused instead of indexing past the end.
    if (!read.readGroup || !quals || r < 0 || size_t(r) >= platformOf.size() || platformOf[size_t(r)] < 0 ||
        size_t(r) * RecalEvent::kCount >= lookup.size())
        return 0;
    const int32_t L = read.length;
    // An empty read counts as recalibrated, and the key arrays are not touched for it.
    if (L <= 0) return 1;
    // Bases of a BAM-backed read decode on first use; the caller owns the read.
    const char* bases = const_cast<Read&>(read).bases();
    const bool reverse = read.flag & 0x10;
    // Flag 0x1 marks a paired read and 0x80 the second of the pair; the second bit has a meaning
    // only together with the first.
    const bool second = (read.flag & 0x1) && (read.flag & 0x80);

    // Mismatch and indel cycle keys, then mismatch and indel context keys.
    int32_t* keys = threadKeys(4 * size_t(L));
    int32_t* mismatchCycles = keys;
    int32_t* indelCycles = keys + L;
    int32_t* mismatchContexts = keys + 2 * L;
    int32_t* indelContexts = keys + 3 * L;
    computeCycleKeys(bases, L, platformOf[size_t(r)], second, reverse, cycleMin, cycleMax,
                     cycleKeyTable.data(), settings.maximum_cycle_value, mismatchCycles,
                     indelCycles);
    const uint8_t tail = settings.contextTailQuality;
    const auto* slots = &lookup[size_t(r) * RecalEvent::kCount];
    // Context keys are computed only for events that will be rewritten. Otherwise the array keeps
    // values of an earlier read, so these conditions must cover each case in which the loop below
    // does not skip an event.
    if (slots[0])
        computeContextKeys(bases, quals, L, settings.mismatches_context_size, reverse, tail,
                           mismatchContexts);
    if ((ins && slots[1]) || (del && slots[2]))
        computeContextKeys(bases, quals, L, settings.indels_context_size, reverse, tail,
                           indelContexts);

    const int64_t C = cycleSlots(cycleMin, cycleMax);
    uint8_t* arrays[RecalEvent::kCount] = {quals, reinterpret_cast<uint8_t*>(ins),
                                           reinterpret_cast<uint8_t*>(del)};
    for (int32_t e = 0; e < RecalEvent::kCount; ++e) {
        uint8_t* values = arrays[e];
        const uint8_t* table = slots[e].get();
        if (!values || !table) continue;
        const bool mismatch = e == RecalEvent::kMismatch;
        const int64_t A =
            int64_t(noContextKey(mismatch ? settings.mismatches_context_size
                                          : settings.indels_context_size)) +
            1;
        const int32_t* contextKeys = mismatch ? mismatchContexts : indelContexts;
        const int32_t* cycleKeys = mismatch ? mismatchCycles : indelCycles;
        const DimensionIndex range = ranges[size_t(r) * RecalEvent::kCount + size_t(e)];
        for (int32_t k = 0; k < L; ++k) {
            const uint8_t v = values[k];
            // Qualities below the minimum stay as they are and do not even get the default of the
            // group.
            if (v < settings.min_qual) continue;
            // A value outside the range of the table has no cells, so it takes the group's default
            // in byte 0. The test also protects arrays that consist of that byte alone, because no
            // value lies within an empty range.
            values[k] = v >= range.qMin && v <= range.qMax
                            ? table[1 + ((int64_t(v) - range.qMin) * A + contextKeys[k]) * C +
                                    cycleKeys[k]]
                            : table[0];
        }
    }
    return 1;
}

}  // namespace plx
