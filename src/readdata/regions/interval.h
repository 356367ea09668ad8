// Intervals a user gives a run: interval strings, BED files, interval lists
// with an SQ header and plain files of interval strings, widened, split and
// merged per contig; and the --shard values of the sharded traversal.
//
// Positions are 0-based and half-open in memory, 1-based and inclusive in
// interval strings and interval lists (BED is 0-based, half-open).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/contig.h"

namespace plx {

// An end that reaches to the end of the contig, whatever its length.
constexpr Locus kContigEnd = 0xFFFFFFFFu;

// The pseudo-contig of the unplaced reads (no contig, no position).
inline constexpr std::string_view kNoCoor = "NO_COOR";

// [start, end) on one contig. The name is borrowed: it points at a contig
// list, the key of a ShardMap or the text the interval was parsed from.
struct Interval {
    const char* contig = nullptr;
    Locus start = 0;
    Locus end = 0;
};

// One interval of an IntervalList; contig points at the list's own text.
struct IntervalEntry {
    const char* contig = nullptr;
    Locus start = 0;
    Locus end = 0;
    bool negativeStrand = false;  // a '-' target of an SQ-header list
    std::string name;
};

// Contig name -> intervals, each naming its contig by the key's text. Copying
// a map leaves the copy's names pointing at the original's keys.
using ShardMap = std::map<std::string, std::vector<Interval>>;

// Parses "contig", "contig:S", "contig:S-E", "contig:S-", "contig:S+" or
// "contig:S+L" (1-based) into out; "NO_COOR" (with or without ":...") is the
// pseudo-contig of the unplaced reads. The contig is the text before the last
// ':', which is overwritten by a NUL on success so that out->contig points
// into text. False for an empty contig name, a missing or zero start, a
// number beyond 32 bits, a separator other than '-' or '+', anything but
// white space after the range, or an end before the start.
bool parseInterval(Interval* out, char* text);

// "contig:start+1-end".
std::string formatInterval(const Interval& interval);

// A run's contigs by name, with their lengths: what interval strings name.
using ContigLengths = std::map<std::string, Locus, std::less<>>;
ContigLengths contigLengthsOf(const std::vector<Contig>& contigs);

// How an interval string reads among a run's contigs.
enum class IntervalReading {
    kRead,
    kBad,        // no reading: parseInterval refuses it and it names no contig
    kAmbiguous,  // the whole text and the text before its last ':' both name one
};

// Reads text as a run on contigs reads it, into out as parseInterval does.
// A text whose whole is the name of a contig is that contig, whole, as
// samtools reads a region that the header holds; "name:1-LEN" then names it
// without doubt. Any other text, and every text when contigs is empty (the
// run has none), reads as parseInterval reads it. Cut in place on success.
IntervalReading readIntervalString(Interval* out, char* text, const ContigLengths& contigs);

// Says which two contigs text names, text being one that readIntervalString
// found ambiguous among contigs; where (" at line 3") tells where it stands.
void printAmbiguousInterval(const char* text, const ContigLengths& contigs, const char* where = "");

// For lists whose bad pieces are passed over: true when text reads among
// contigs; an ambiguous one is said (where as above) and, like one that
// does not read, gives false.
bool readIntervalOrSkip(Interval* out, char* text, const ContigLengths& contigs, const char* where);

class IntervalList;

// Sets list.kind from the leading lines of file: 1 after an "@HD\t" record,
// 2 after a "browser" or "track" line or a line holding a tab or blank, else
// 0. Reads from the current position; false (after a message) on a read
// error.
bool detectIntervalFormat(IntervalList& list, FILE* file);

// Appends from's name to into's, joined by '|'.
void mergeEntryNames(IntervalEntry& into, const IntervalEntry& from);

// The interval sets of one option or target list. Filled once by load or
// parse, then optionally padded, split or merged, then only read. Entries
// name their contig by the text of contigIndex's keys, so a list is moved,
// never copied.
class IntervalList {
  public:
    enum Kind : int32_t { kPlain = 0, kPicard = 1, kBed = 2 };

    IntervalList() = default;
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;
    IntervalList(IntervalList&&) = default;
    IntervalList& operator=(IntervalList&&) = default;

    // Reads a BED file, an interval list with an SQ header or a file of
    // interval strings, chosen by its content; the strings read among
    // contigs (readIntervalString). False after printing why, also for a
    // file without any interval (an SQ header alone excepted).
    bool load(const char* path, const ContigLengths& contigs = {});
    // Comma-separated interval strings, read among contigs; empty pieces add
    // nothing. False after printing the bad piece, or the text when it holds
    // no interval.
    bool parse(const char* text, const ContigLengths& contigs = {});

    // The readers behind load, from the file's current position.
    bool loadBed(FILE* file);
    bool loadPicard(FILE* file);
    bool loadPlainList(FILE* file, const ContigLengths& contigs = {});

    // Widens (bases > 0) or narrows (bases < 0) every non-empty entry at
    // both ends, clamped to [0, kContigEnd]; narrowing may leave entries
    // empty or inverted for merge to drop.
    void pad(int bases);
    // Cuts consecutive overlapping entries of a contig at their midpoint.
    void splitOverlaps();
    // Per contig: sorts, drops empty entries and joins overlapping or
    // touching ones, joining their names.
    void merge();

    // Whether the list fits a contig list: the reference's (fromInputs
    // false) or the merged inputs' (true). Prints every missing contig of a
    // list without header, or the first mismatch of the header.
    bool checkContigs(const std::vector<Contig>& contigs, bool fromInputs);

    // Contig name -> its entries sorted by (start, end), for BED and
    // SQ-header lists; throws std::runtime_error for other lists. Built on
    // the first call, then only read until the next change.
    std::map<std::string, std::vector<IntervalEntry>>& getTargets();

    // Appends every entry, by contig index, to out.
    void toShardMap(ShardMap& out) const;

    int32_t kind = kPlain;
    std::string path;                            // empty for interval strings
    std::vector<Contig> headerContigs;           // of the SQ header, in header order
    std::map<std::string, int32_t> contigIndex;  // name -> index into entries
    std::vector<std::vector<IntervalEntry>> entries;
    std::map<std::string, std::vector<IntervalEntry>> targetCache;
    uint64_t totalEntries = 0;

  private:
    void addEntry(const char* contig, Locus start, Locus end, bool negativeStrand,
                  std::string name);
};

// Adds the comma-separated interval strings of one --shard value, read among
// contigs (readIntervalString), to out; text is cut in place and empty pieces
// add nothing. False after printing the first bad piece, or the text when it
// holds no interval.
bool parseShardSpec(char* text, const ContigLengths& contigs, ShardMap& out);

// Sorts and joins each contig's intervals and drops the empty ones; a contig
// given no intervals leaves the map, one whose intervals were all empty stays
// with none. Returns the number of intervals left.
uint64_t normalizeShards(ShardMap& map);

}  // namespace plx
