/*
 * Turns interval strings and plain, BED or Picard files into 0-based half-open ranges, grouped by
 * contig, then pads, merges, splits, checks or shards them. Loading a file reads it twice: one
 * pass settles the format, and after a rewind the matching loader fills the lists. The
 * name-to-index map and the per-contig lists belong together: a contig's index is its slot in the
 * lists. Text is cut in place while parsing, so a parsed interval points into the caller's buffer
 * until its name is stored as a map key. The sorted target cache is built on demand and dropped by
 * the operations that change ranges.
 */
#include "readdata/regions/interval.h"

#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/errorformat.h"

namespace plx {

namespace {

// Lines are read into a 1024-byte buffer: longer lines count as one line, of
// which only the first 1023 bytes are looked at.
constexpr size_t kLineMax = 1023;

// Reads a file line by line into one reused buffer.
class LineReader {
  public:
    // The file is borrowed: the destructor frees only the line buffer, and whoever opened the file
    // closes it.
    explicit LineReader(FILE* file) : file_(file) {}
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its '\n', NUL-terminated and writable; null at
    // the end of the file or on a read error (failed() tells which).
    char* next() {
        // getline reuses and may move the buffer, so a pointer returned earlier is dead after this
        // call. Text needed beyond one line must be copied first.
        ssize_t n = getline(&buffer_, &capacity_, file_);
        if (n < 0) return nullptr;
        if (n > 0 && buffer_[n - 1] == '\n') --n;
        // getline has already consumed the whole line, so the bytes cut off here are gone and do
        // not turn up as a line of their own.
        if (size_t(n) > kLineMax) n = ssize_t(kLineMax);
        buffer_[n] = '\0';
        ++lineNumber_;
        return buffer_;
    }
    bool failed() const { return std::ferror(file_) != 0; }
    int lineNumber() const { return lineNumber_; }

  private:
    FILE* file_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    // Counts the lines handed out, so after a failed read the line at fault is this number plus
    // one, which is what the read error messages print.
    int lineNumber_ = 0;
};

// strncmp stops at the NUL, so a text shorter than the prefix compares unequal without being read
// past its end.
bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The cast matters: isspace is undefined for negative values, which bytes above 0x7f would give
// where char is signed.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Cuts leading and trailing white space off line in place.
char* strip(char* line) {
    while (isSpace(*line)) ++line;
    // With the leading blanks already skipped, an all-blank line starts at its own NUL here, so
    // the loop below does nothing and the result is an empty string.
    char* end = line + std::strlen(line);
    while (end > line && isSpace(end[-1])) --end;
    *end = '\0';
    // May lie beyond the pointer passed in, so callers must go on with the returned one.
    return line;
}

// Adds in 64 bits and clamps: a locus of kContigEnd - 3 plus 10 gives kContigEnd instead of
// wrapping to a small coordinate.
Locus addSaturated(Locus a, uint64_t b) {
    const uint64_t sum = uint64_t(a) + b;
    return sum > kContigEnd ? kContigEnd : Locus(sum);
}

// One "%u" conversion of scanf, but decimal only and refusing a sign or a
// value beyond 32 bits. Returns 1 with the value and text advanced past it,
// 0 when no number starts here, -1 when one does not fit.
int scanLocus(const char*& text, Locus* value) {
    // Works on a copy of the pointer, so text does not move when the result is 0 or -1.
    const char* p = text;
    while (isSpace(*p)) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + uint64_t(*p - '0');
        // Tested after each digit, so v is at most kContigEnd before the next multiplication and
        // the 64-bit value cannot wrap, however long the number.
        if (v > kContigEnd) return -1;
    }
    *value = Locus(v);
    text = p;
    return 1;
}

// A BED coordinate: decimal, whatever its leading zeros. As the generic
// number readers, it allows surrounding white space and a '+' sign, and
// clamps values beyond 32 bits to kContigEnd with ERANGE; a negative value
// is ERANGE without a value; anything else that is no number is EINVAL.
int parseBedLocus(const char* text, Locus* out) {
    while (isSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*text))) return EINVAL;
    uint64_t v = 0;
    bool overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        v = v * 10 + uint64_t(*text - '0');
        if (v > kContigEnd) {
            overflow = true;
            // The loop goes on after clamping so that what follows the digits is still looked at:
            // a huge number followed by a letter is EINVAL, not ERANGE.
            v = kContigEnd;
        }
    }
    while (isSpace(*text)) ++text;
    if (*text != '\0') return EINVAL;
    // "-0" passes as 0. For "-5" the output stays untouched, which is how loadBed tells a negative
    // value from a clamped one, both being ERANGE.
    if (negative && v != 0) return ERANGE;
    *out = Locus(v);
    return overflow ? ERANGE : 0;
}

// Splits a stripped BED line into fields. A tab or a run of blanks ends a
// field; where two separators meet, the rest of the line from the second one
// becomes the last field.
void splitBedFields(char* line, std::vector<char*>& fields) {
    // The fields point into line, whose separators are overwritten with NULs. A caller that wants
    // the line for a message must copy it beforehand.
    fields.clear();
    if (*line == '\0') return;
    char* p = line;
    fields.push_back(p);
    for (;;) {
        while (*p != '\0' && *p != '\t' && *p != ' ') ++p;
        if (*p == '\0') return;
        const char separator = *p;
        *p++ = '\0';
        // Blanks collapse but tabs do not: two blanks between "chr1" and "10" count as one
        // separator, while two tabs are two separators that meet.
        if (separator == ' ') {
            while (*p == ' ') ++p;
        }
        fields.push_back(p);
        // Two separators met. "a", tab, tab, "b" gives the fields "a" and a tab followed by "b",
        // and splitting ends there.
        if (*p == '\t' || *p == ' ') return;
    }
}

// Name and strand take no part in the order, so entries with the same range compare equal; the
// sorts using this are stable to keep such entries in their stored order.
bool entryLess(const IntervalEntry& a, const IntervalEntry& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

bool intervalLess(const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

// Coordinates in the text are 1-based and inclusive. "chr1:100-200" gives [99, 200), "chr1:100"
// gives [99, 100), "chr1:100+50" gives [99, 149), and "chr1:100-" runs from 99 to kContigEnd. A
// bare "chr1" is the whole contig. The text is cut at the colon only on success; on failure it
// stays whole, though out may be partly written.
bool parseInterval(Interval* out, char* text) {
    // Points into text, so the interval is usable only as long as that buffer lives and is not
    // overwritten.
    out->contig = text;
    out->start = 1;
    out->end = kContigEnd;
    // The last colon is the one that counts, so a contig name may hold colons itself: "a:b:5-9" is
    // the range 5-9 of "a:b".
    char* colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        out->start = 0;
        return text[0] != '\0';
    }
    // Whatever follows the colon is ignored here, so the result is the same range as for a bare
    // "NO_COOR".
    if (std::string_view(text, size_t(colon - text)) == "NO_COOR") {
        *colon = '\0';
        out->start = 0;
        return true;
    }
    // A range needs its contig: ":1-5" names none.
    if (colon == text) return false;
    // The items of "%u%c%u".
    const char* p = colon + 1;
    Locus first = 0;
    // Stays in place when no second number follows the separator, which makes "100-" open-ended.
    Locus second = kContigEnd;
    char separator = 0;
    int items = scanLocus(p, &first);
    if (items < 0) return false;
    if (items == 1 && *p != '\0') {
        separator = *p++;
        ++items;
        const int got = scanLocus(p, &second);
        if (got < 0) return false;
        items += got;
    }
    // Since coordinates count from 1, a first coordinate of 0 is refused; letting it through would
    // make the subtraction below wrap.
    if (items == 0 || (items >= 2 && separator != '-' && separator != '+') || first == 0) {
        return false;
    }
    // Only white space may follow what was read: "1--5" or "1-5x" is no
    // range whose end was left out.
    while (isSpace(*p)) ++p;
    if (*p != '\0') return false;
    out->start = first - 1;
    if (items == 1) {
        out->end = first;
    } else if (items == 3 && separator == '+') {
        // After '+' stands a length, counted from the 0-based start. The sum is made in 64 bits so
        // that one beyond kContigEnd is refused rather than wrapped.
        const uint64_t end = uint64_t(out->start) + second;
        if (end > kContigEnd) return false;
        out->end = Locus(end);
    } else {
        out->end = second;
    }
    // Compares the 0-based start, so "chr1:5-4" passes as the empty range [4, 4) while "chr1:5-3"
    // is refused.
    if (out->end < out->start) return false;
    *colon = '\0';
    return true;
}

// The reverse of parseInterval for a range with two ends: [99, 200) of chr1 prints as
// "chr1:100-200". The result is cut at 255 characters.
std::string formatInterval(const Interval& interval) {
    char text[256];
    std::snprintf(text, sizeof text, "%s:%u-%u", interval.contig, interval.start + 1, interval.end);
    return text;
}

ContigLengths contigLengthsOf(const std::vector<Contig>& contigs) {
    ContigLengths lengths;
    for (const Contig& contig : contigs) lengths.emplace(contig.name, contig.length);
    return lengths;
}

// A text that is itself a known contig name wins over reading it as a range, unless both readings
// name known contigs. For "chr1:5": if only "chr1:5" is known it is that whole contig; if only
// "chr1" is known it is [4, 5) of chr1; if both are known it is ambiguous. With no contigs given,
// the text goes straight to parseInterval.
IntervalReading readIntervalString(Interval* out, char* text, const ContigLengths& contigs) {
    if (contigs.find(std::string_view(text)) != contigs.end()) {
        // Read by its last ':', the text may name a contig as well.
        std::string copy(text);
        // Parsed from a copy because parseInterval cuts its text at the colon, and here text must
        // stay whole as the contig name.
        Interval other;
        // Without a colon the parsed contig equals the text, which is the same reading twice and
        // not an ambiguity.
        if (parseInterval(&other, copy.data()) && std::strcmp(other.contig, text) != 0 &&
            contigs.find(std::string_view(other.contig)) != contigs.end()) {
            return IntervalReading::kAmbiguous;
        }
        *out = Interval{text, 0, kContigEnd};
        return IntervalReading::kRead;
    }
    return parseInterval(out, text) ? IntervalReading::kRead : IntervalReading::kBad;
}

// Meant for a text that readIntervalString found ambiguous: such a text is known to parse, so the
// result of parseInterval is not looked at.
void printAmbiguousInterval(const char* text, const ContigLengths& contigs, const char* where) {
    std::string copy(text);
    Interval other;
    parseInterval(&other, copy.data());
    const auto lengthOf = [&](const char* name) {
        const auto found = contigs.find(std::string_view(name));
        return found == contigs.end() ? kContigEnd : found->second;
    };
    // Shows the contig's real end instead of kContigEnd when the range was left open or runs
    // beyond the contig.
    other.end = std::min(other.end, lengthOf(other.contig));
    const std::string whole = formatInterval(Interval{text, 0, lengthOf(text)});
    PLX_PRINT_ERROR(
        "Interval string %s%s is ambiguous: it names the whole of contig %s (%s) and %s; write "
        "the one meant\n",
        text, where, text, whole.c_str(), formatInterval(other).c_str());
}

// Prints a reason only for an ambiguous text. One that does not read returns false silently,
// unlike in readPiece, so any message about it is up to the caller.
bool readIntervalOrSkip(Interval* out, char* text, const ContigLengths& contigs,
                        const char* where) {
    switch (readIntervalString(out, text, contigs)) {
        case IntervalReading::kRead:
            return true;
        case IntervalReading::kAmbiguous:
            printAmbiguousInterval(text, contigs, where);
            return false;
        case IntervalReading::kBad:
            break;
    }
    return false;
}

namespace {

// Reads one piece of a comma-separated list among contigs, saying why when
// it does not read.
bool readPiece(Interval* out, char* piece, const ContigLengths& contigs) {
    switch (readIntervalString(out, piece, contigs)) {
        case IntervalReading::kRead:
            return true;
        case IntervalReading::kAmbiguous:
            printAmbiguousInterval(piece, contigs);
            return false;
        case IntervalReading::kBad:
            break;
    }
    // A failed parse leaves the piece uncut, so the message shows it in full.
    std::fprintf(stderr, "Failed to parse interval string %s\n", piece);
    return false;
}

}  // namespace

// The first telling line decides, and a file with none is plain, so a plain list is read to its
// end here. The file position is left wherever reading stopped; load rewinds before parsing.
bool detectIntervalFormat(IntervalList& list, FILE* file) {
    LineReader reader(file);
    list.kind = IntervalList::kPlain;
    while (const char* line = reader.next()) {
        if (line[0] == '#') continue;
        if (startsWith(line, "@HD\t")) {
            list.kind = IntervalList::kPicard;
            return true;
        }
        // Other '@' lines decide nothing: a header is taken as Picard only through its @HD line.
        if (line[0] == '@') continue;
        // A tab or blank anywhere in the line is enough for BED, since a plain list has one
        // unbroken interval string per line.
        if (startsWith(line, "browser") || startsWith(line, "track") ||
            std::strpbrk(line, "\t ") != nullptr) {
            list.kind = IntervalList::kBed;
            return true;
        }
    }
    if (reader.failed()) {
        std::fprintf(stderr, "Failed to read header at line %d: %s\n", reader.lineNumber() + 1,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Joins with a bar: "a" and "b" give "a|b". An empty name adds no bar, and equal names are
// repeated, not dropped.
void mergeEntryNames(IntervalEntry& into, const IntervalEntry& from) {
    if (from.name.empty()) return;
    if (into.name.empty()) {
        into.name = from.name;
    } else {
        into.name += '|';
        into.name += from.name;
    }
}

void IntervalList::addEntry(const char* contig, Locus start, Locus end, bool negativeStrand,
                            std::string name) {
    if (contig[0] == '\0') return;
    // The size is taken before the insertion, so a new contig gets the next free index: 0 for the
    // first, 1 for the second. A known contig keeps the index it has.
    auto [it, added] = contigIndex.try_emplace(contig, int32_t(contigIndex.size()));
    if (size_t(it->second) >= entries.size()) entries.resize(size_t(it->second) + 1);
    // The name comes from the map key and not from the argument, which often points into a line
    // buffer that the next read overwrites.
    entries[size_t(it->second)].push_back(
        IntervalEntry{it->first.c_str(), start, end, negativeStrand, std::move(name)});
}

// Adds to what the list already holds; nothing is cleared first. After a false return, entries
// read before the failure may remain, so the list should not be used.
bool IntervalList::load(const char* file, const ContigLengths& contigs) {
    path = file;
    FILE* in = std::fopen(file, "r");
    if (in == nullptr) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", file, std::strerror(errno));
        return false;
    }
    if (!detectIntervalFormat(*this, in)) {
        std::fclose(in);
        std::fprintf(stderr, "Failed to load intervals from file %s\n", file);
        return false;
    }
    // Besides going back to the start, rewind clears the end-of-file and error flags that the
    // detection pass may have set.
    std::rewind(in);
    bool ok = false;
    switch (kind) {
        case kPicard:
            ok = loadPicard(in);
            if (!ok) std::fprintf(stderr, "Failed to load Picard style interval list %s\n", file);
            break;
        case kBed:
            ok = loadBed(in);
            if (!ok) std::fprintf(stderr, "Failed to load BED file %s\n", file);
            break;
        default:
            ok = loadPlainList(in, contigs);
            if (!ok) std::fprintf(stderr, "Failed to load intervals from file %s\n", file);
            break;
    }
    std::fclose(in);
    if (!ok) return false;
    // The count of entries as loaded: merge does not lower it when it joins or drops some.
    totalEntries = 0;
    for (const auto& contigEntries : entries) totalEntries += contigEntries.size();
    // A file of nothing but comments, blank and track lines would select the
    // whole genome; an SQ header without targets is content of its own.
    if (totalEntries == 0 && headerContigs.empty()) {
        PLX_PRINT_ERROR("Interval file %s holds no interval\n", file);
        return false;
    }
    return true;
}

bool IntervalList::parse(const char* text, const ContigLengths& contigs) {
    // The commas are overwritten in a copy, so text is still whole for the message at the end.
    std::string copy(text);
    char* piece = copy.data();
    bool any = false;
    for (;;) {
        char* comma = std::strchr(piece, ',');
        if (comma) *comma = '\0';
        // An empty piece between commas adds nothing.
        if (*piece != '\0') {
            Interval interval;
            // Stops at the first bad piece; the pieces before it have already been added.
            if (!readPiece(&interval, piece, contigs)) return false;
            addEntry(interval.contig, interval.start, interval.end, false, std::string());
            any = true;
        }
        if (!comma) break;
        piece = comma + 1;
    }
    // Nothing at all would leave the list empty, which selects everything.
    if (!any) PLX_PRINT_ERROR("No interval in interval string \"%s\"\n", text);
    return any;
}

bool IntervalList::loadPlainList(FILE* file, const ContigLengths& contigs) {
    LineReader reader(file);
    while (char* line = reader.next()) {
        if (line[0] == '#' || line[0] == '\0') continue;
        // A line that does not read is left whole for the message.
        Interval interval;
        // Both failures end the load at once, unlike in loadBed, which goes on to report further
        // lines.
        const IntervalReading reading = readIntervalString(&interval, line, contigs);
        if (reading == IntervalReading::kAmbiguous) {
            const std::string where = " at line " + std::to_string(reader.lineNumber());
            printAmbiguousInterval(line, contigs, where.c_str());
            return false;
        }
        if (reading == IntervalReading::kBad) {
            std::fprintf(stderr, "Failed to parse string %s at line %d\n", line,
                         reader.lineNumber());
            return false;
        }
        addEntry(interval.contig, interval.start, interval.end, false, std::string());
    }
    if (reader.failed()) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Goes on after a bad line so that one run reports all of them, and returns false at the end.
bool IntervalList::loadBed(FILE* file) {
    LineReader reader(file);
    bool ok = true;
    std::vector<char*> fields;
    std::string original;
    while (char* line = reader.next()) {
        if (line[0] == '#' || startsWith(line, "browser") || startsWith(line, "track")) continue;
        // Stripping and splitting change the line in place, so the messages need this copy.
        original = line;
        // Stripped first, so a trailing tab or blank does not produce an extra empty field.
        splitBedFields(strip(line), fields);
        if (fields.empty()) continue;
        const int lineNumber = reader.lineNumber();
        if (fields.size() < 3) {
            PLX_PRINT_ERROR("BED: Invalid line \"%s\" at line %d\n", original.c_str(), lineNumber);
            ok = false;
            continue;
        }
        // The value messages carry no position of their own.
        auto where = [&] {
            return "BED (" + (path.empty() ? std::string() : path + " ") + "line " +
                   std::to_string(lineNumber) + ")";
        };
        Locus bounds[2] = {0, 0};
        bool valuesOk = true;
        for (int i = 0; i < 2; ++i) {
            const char* field = fields[size_t(i) + 1];
            const int rc = parseBedLocus(field, &bounds[i]);
            if (rc == EINVAL) {
                PLX_PRINT_ERROR("%s: Invalid %s value %s\n", where().c_str(), "locus", field);
                valuesOk = false;
            } else if (rc == ERANGE && bounds[i] != kContigEnd) {
                // A value beyond 32 bits is accepted: "5000000000" arrives as kContigEnd and means
                // the contig's end. Only a negative value leaves the initial 0 in place and is
                // reported.
                PLX_PRINT_ERROR("%s: %s val %s is out of range [%s, %s]\n", where().c_str(),
                                "locus", field, "0", "UINT_MAX");
                valuesOk = false;
            }
        }
        // Ranges are half-open, so equal bounds hold no base. Two bounds that were both clamped to
        // kContigEnd are caught here too.
        if (valuesOk && bounds[0] >= bounds[1]) {
            PLX_PRINT_ERROR("BED: chromStart >= chromEnd for line \"%s\" at line %d\n",
                            original.c_str(), lineNumber);
            valuesOk = false;
        }
        ok = ok && valuesOk;
        // Columns beyond the fourth are not read, so the strand is recorded as not negative. A
        // line whose values failed is added as well, but ok is already false and load then rejects
        // the file.
        addEntry(fields[0], bounds[0], bounds[1], false,
                 fields.size() > 3 ? std::string(fields[3]) : std::string());
    }
    if (reader.failed()) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1,
                     std::strerror(errno));
        ok = false;
    }
    return ok;
}

// The @SQ lines fix the contigs and their order, and each target must name one of them. Header
// faults are counted so that all are printed before failing; in the target lines the first fault
// ends the load.
bool IntervalList::loadPicard(FILE* file) {
    LineReader reader(file);
    int errors = 0;
    char* line = nullptr;
    while ((line = reader.next()) != nullptr) {
        if (line[0] == '#') continue;
        // Leaves with the first target line still in line; the second loop starts from it instead
        // of reading a new one.
        if (line[0] != '@') break;
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr) continue;
        *tab = '\0';
        if (std::strcmp(line + 1, "SQ") != 0) continue;
        std::map<std::string, std::string> tags;
        char* rest = strip(tab + 1);
        for (char* tag = rest; tag != nullptr;) {
            char* next = std::strchr(tag, '\t');
            if (next) *next++ = '\0';
            // Splits at the first colon only, so a value may hold colons: "UR:file:x" gives the
            // tag UR with the value "file:x".
            const char* colon = std::strchr(tag, ':');
            if (colon) {
                tags[std::string(tag, size_t(colon - tag))] = colon + 1;
            } else {
                tags[tag];
            }
            tag = next;
        }
        const int lineNumber = reader.lineNumber();
        auto sn = tags.find("SN");
        if (sn == tags.end()) {
            std::fprintf(stderr, "Missing SN in @SQ line at line %d\n", lineNumber);
            ++errors;
            continue;
        }
        // The index is taken even if LN turns out to be missing, which would put it out of step
        // with headerContigs. That also counts as an error, so the function returns before any
        // index is used.
        auto [it, added] = contigIndex.try_emplace(sn->second, int32_t(contigIndex.size()));
        if (!added) {
            std::fprintf(stderr, "Duplicated SN in @SQ line at line %d\n", lineNumber);
            ++errors;
            continue;
        }
        auto ln = tags.find("LN");
        if (ln == tags.end()) {
            std::fprintf(stderr, "Missing LN in @SQ line at line %d\n", lineNumber);
            ++errors;
            continue;
        }
        headerContigs.push_back(
            Contig{it->first, 0, Locus(std::strtol(ln->second.c_str(), nullptr, 10))});
    }
    // A null line alone is no failure: a file of header lines only also ends this way and goes on
    // with no targets.
    if (line == nullptr && reader.failed()) {
        std::fprintf(stderr, "Failed to read header at line %d: %s\n", reader.lineNumber() + 1,
                     std::strerror(errno));
        return false;
    }
    if (errors > 0) return false;
    // Gives each header contig a slot, with or without targets, so the target loop can index by
    // contig without a bounds check.
    entries.resize(headerContigs.size());

    std::vector<char*> fields;
    for (; line != nullptr; line = reader.next()) {
        if (line[0] == '#') continue;
        char* text = strip(line);
        if (text[0] == '\0') continue;  // a blank line, often the last one
        const int lineNumber = reader.lineNumber();
        fields.clear();
        // Splits strictly at tabs, unlike the BED splitter: two tabs in a row enclose an empty
        // field, which counts towards the five.
        for (char* field = text; field != nullptr;) {
            fields.push_back(field);
            field = std::strchr(field, '\t');
            if (field) *field++ = '\0';
        }
        if (fields.size() != 5) {
            std::fprintf(stderr, "5 tab separated columns expected, got %d at line %d\n",
                         int(fields.size()), lineNumber);
            return false;
        }
        auto it = contigIndex.find(fields[0]);
        if (it == contigIndex.end()) {
            std::fprintf(stderr, "Cannot find contig %s at line %d\n", fields[0], lineNumber);
            return false;
        }
        // 1-based to 0-based in 32 bits: strtol's LONG_MIN less one would
        // overflow.
        const Locus start = Locus(std::strtol(fields[1], nullptr, 10)) - 1;
        // A 1-based inclusive end equals the 0-based exclusive one, so only the start is shifted:
        // 100 to 200 becomes [99, 200), which is 101 bases.
        const Locus end = Locus(std::strtol(fields[2], nullptr, 10));
        bool negative = false;
        if (std::strcmp(fields[3], "-") == 0) {
            negative = true;
        } else if (std::strcmp(fields[3], "+") != 0) {
            std::fprintf(stderr, "Invalid strand flag %s at line %d\n", fields[3], lineNumber);
            return false;
        }
        const size_t index = size_t(it->second);
        // Only a warning: the target is kept with its end unchanged.
        if (end > headerContigs[index].length) {
            std::fprintf(stderr, "Warning: target out of bound at line %d\n", lineNumber);
        }
        entries[index].push_back(IntervalEntry{it->first.c_str(), start, end, negative, fields[4]});
    }
    if (reader.failed()) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// A positive count widens each entry on both sides, a negative one narrows it. With 100, [50, 200)
// becomes [0, 300). Contig lengths are not known here, so a widened end may lie beyond its contig.
void IntervalList::pad(int bases) {
    if (bases == 0) return;
    // Ends saturate: an end of kContigEnd (to the contig end) must stay there.
    const uint64_t n = bases > 0 ? uint64_t(bases) : uint64_t(-int64_t(bases));
    for (auto& contigEntries : entries) {
        for (IntervalEntry& e : contigEntries) {
            // Entries that are already empty are left alone, since widening them would turn them
            // into real ranges.
            if (e.start >= e.end) continue;
            if (bases > 0) {
                e.start = e.start < n ? 0 : Locus(e.start - n);
                e.end = addSaturated(e.end, n);
            } else {
                e.start = addSaturated(e.start, n);
                // Narrowing may move the start past the end: [50, 200) by 100 gives start 150 and
                // end 100. Such an entry stays in the list as an empty one, which merge drops.
                e.end = e.end < n ? 0 : Locus(e.end - n);
            }
        }
    }
    targetCache.clear();
}

// Cuts the overlap of two neighbours in the middle: [100, 200) and [150, 250) meet at (200 + 150 +
// 1) / 2 = 175 and become [100, 175) and [175, 250). Nothing is sorted here and only adjacent
// entries are compared, so the entries should already be in start order.
void IntervalList::splitOverlaps() {
    for (auto& contigEntries : entries) {
        for (size_t i = 1; i < contigEntries.size(); ++i) {
            IntervalEntry& first = contigEntries[i - 1];
            IntervalEntry& second = contigEntries[i];
            if (second.start >= first.end) continue;
            // In 64 bits: an end at kContigEnd must not wrap the sum.
            const Locus middle = Locus((uint64_t(first.end) + second.start + 1) / 2);
            first.end = middle;
            second.start = middle;
        }
    }
    targetCache.clear();
}

void IntervalList::merge() {
    std::vector<IntervalEntry> merged;
    for (auto& contigEntries : entries) {
        if (contigEntries.empty()) continue;
        // Stable, so that equal ranges join their names in source order.
        std::stable_sort(contigEntries.begin(), contigEntries.end(), entryLess);
        merged.clear();
        for (IntervalEntry& e : contigEntries) {
            if (e.start >= e.end) continue;
            // Touching ranges join as well: [10, 20) and [20, 30) become [10, 30), while [10, 20)
            // and [21, 30) stay apart.
            if (!merged.empty() && merged.back().end >= e.start) {
                // The larger end is kept because the later entry may lie wholly inside the earlier
                // one. The joined entry keeps the strand of its first member.
                merged.back().end = std::max(merged.back().end, e.end);
                mergeEntryNames(merged.back(), e);
            } else {
                merged.push_back(std::move(e));
            }
        }
        // The old entries, some of them moved from, end up in merged and are cleared on the next
        // round.
        contigEntries.swap(merged);
    }
    targetCache.clear();
}

// Without header contigs, only the names are checked, and only against a reference. With them, the
// reference must match the header exactly in count, order, names and lengths, whereas the contigs
// of input files may be a subset of it in the same order.
bool IntervalList::checkContigs(const std::vector<Contig>& contigs, bool fromInputs) {
    if (headerContigs.empty()) {
        if (fromInputs || contigIndex.empty()) return true;
        std::set<std::string_view> known;
        for (const Contig& c : contigs) known.insert(c.name);
        bool ok = true;
        for (const auto& [name, index] : contigIndex) {
            // NO_COOR is accepted although no reference lists it. The loop goes on after a miss so
            // that each missing contig is reported.
            if (name == "NO_COOR" || known.count(name)) continue;
            if (path.empty()) {
                PLX_PRINT_ERROR("Interval: Contig %s is not present in reference\n", name.c_str());
            } else {
                PLX_PRINT_ERROR("Interval: Contig %s from file %s is not present in reference\n",
                                name.c_str(), path.c_str());
            }
            ok = false;
        }
        return ok;
    }
    if (!fromInputs) {
        if (headerContigs.size() != contigs.size()) {
            std::fprintf(stderr,
                         "interval list header and ref contigs have different number of "
                         "contigs, %ld vs %ld\n",
                         long(headerContigs.size()), long(contigs.size()));
            return false;
        }
        for (size_t i = 0; i < contigs.size(); ++i) {
            if (headerContigs[i].name != contigs[i].name) {
                std::fprintf(stderr,
                             "interval list header and ref contigs have different contig name "
                             "for contig %d, %s vs %s\n",
                             int(i), headerContigs[i].name.c_str(), contigs[i].name.c_str());
                return false;
            }
            if (headerContigs[i].length != contigs[i].length) {
                std::fprintf(stderr,
                             "interval list header and ref contigs have different length for "
                             "contig %s, %d vs %d\n",
                             contigs[i].name.c_str(), int(headerContigs[i].length),
                             int(contigs[i].length));
                return false;
            }
        }
        return true;
    }
    int32_t previous = -1;
    for (const Contig& c : contigs) {
        auto it = contigIndex.find(c.name);
        if (it == contigIndex.end()) {
            std::fprintf(stderr, "Contig %s in bam files is not in interval list file header\n",
                         c.name.c_str());
            return false;
        }
        // Input contigs may skip header contigs but not go back: with a header of A, B, C, the
        // inputs A, C pass and C, A fail.
        if (it->second < previous) {
            std::fprintf(stderr,
                         "Contig %s in bam files is out of order compared to interval list file "
                         "header\n",
                         c.name.c_str());
            return false;
        }
        previous = it->second;
        if (headerContigs[size_t(it->second)].length != c.length) {
            std::fprintf(stderr,
                         "Contig %s in bam file has different size then in the interval list "
                         "file header\n",
                         c.name.c_str());
            return false;
        }
    }
    return true;
}

// Returns the cached map itself, not a copy, so changes by the caller persist until pad,
// splitOverlaps or merge clears it. Adding entries does not refresh a filled cache, so load the
// intervals before the first call.
std::map<std::string, std::vector<IntervalEntry>>& IntervalList::getTargets() {
    if (kind != kPicard && kind != kBed) {
        PLX_THROW(std::runtime_error, "Interval list has no target information");
    }
    if (targetCache.empty()) {
        for (const auto& [name, index] : contigIndex) {
            // Creates the key even for a contig without entries, which then maps to an empty list.
            std::vector<IntervalEntry>& targets = targetCache[name];
            if (size_t(index) < entries.size()) targets = entries[size_t(index)];
            // Sorts the copy in the cache; the order in entries is unchanged.
            std::stable_sort(targets.begin(), targets.end(), entryLess);
        }
    }
    return targetCache;
}

void IntervalList::toShardMap(ShardMap& out) const {
    // Turns the name-to-index map around, so that the loop below can go through the contigs in
    // index order.
    std::vector<const std::string*> names(entries.size(), nullptr);
    for (const auto& [name, index] : contigIndex) {
        if (size_t(index) < names.size()) names[size_t(index)] = &name;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty() || names[i] == nullptr) continue;
        auto& [key, intervals] = *out.try_emplace(*names[i]).first;
        for (const IntervalEntry& e : entries[i]) {
            // Points at the key held in out rather than at this list's name, so the shard map does
            // not depend on the list staying alive.
            intervals.push_back(Interval{key.c_str(), e.start, e.end});
        }
    }
}

// Cuts text in place and adds to what out already holds. When a piece fails, the intervals of the
// pieces before it remain in out.
bool parseShardSpec(char* text, const ContigLengths& contigs, ShardMap& out) {
    // Kept for the message: the pieces are cut in place.
    const std::string whole(text);
    bool any = false;
    for (char* piece = text; piece != nullptr;) {
        char* comma = std::strchr(piece, ',');
        if (comma) *comma++ = '\0';
        if (*piece != '\0') {
            Interval interval;
            if (!readPiece(&interval, piece, contigs)) return false;
            auto& [key, intervals] = *out.try_emplace(interval.contig).first;
            // interval.contig points into text; the key of out replaces it so that the stored
            // interval does not depend on the caller's buffer.
            intervals.push_back(Interval{key.c_str(), interval.start, interval.end});
            any = true;
        }
        piece = comma;
    }
    // A --shard value without intervals would leave sharded mode unasked.
    if (!any) PLX_PRINT_ERROR("No interval in --shard value \"%s\"\n", whole.c_str());
    return any;
}

// Sorts and joins each contig's intervals and returns how many remain in all. For example [30,
// 40), [10, 20) and [15, 30) on one contig become [10, 40) and count as 1.
uint64_t normalizeShards(ShardMap& map) {
    uint64_t total = 0;
    std::vector<Interval> joined;
    for (auto it = map.begin(); it != map.end();) {
        std::vector<Interval>& intervals = it->second;
        if (intervals.empty()) {
            // erase returns the following element, which is why the loop header does not advance
            // the iterator itself.
            it = map.erase(it);
            continue;
        }
        // Stability is not needed here: intervals carry no name or strand, so two that compare
        // equal are interchangeable.
        std::sort(intervals.begin(), intervals.end(), intervalLess);
        joined.clear();
        for (const Interval& interval : intervals) {
            if (interval.start >= interval.end) continue;
            if (!joined.empty() && joined.back().end >= interval.start) {
                // Taking the larger end keeps [0, 100) whole when [10, 20) follows it.
                joined.back().end = std::max(joined.back().end, interval.end);
            } else {
                joined.push_back(interval);
            }
        }
        intervals.swap(joined);
        total += intervals.size();
        ++it;
    }
    return total;
}

}  // namespace plx
