// Duplication metrics: the per-library counters that duplicate marking fills,
// the metrics file written from their totals (final form, or the partial form
// of a sharded run) and the merge of partial files. File failures throw
// std::runtime_error, unreadable partial files std::invalid_argument.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/dedup/histogram.h"

namespace plx {

struct ShardRecord;

// Counter names; a library's counters are keyed by them.
namespace dupcounter {
inline constexpr const char* kReads = "reads";  // every owned read of a window
inline constexpr const char* kChimericPaired = "chimeric_paired";
inline constexpr const char* kSecondarySupplementary = "secondary_supplementary";
inline constexpr const char* kUnmapped = "unmapped";
inline constexpr const char* kPaired = "paired";  // both mates count
inline constexpr const char* kUnpaired = "unpaired";
inline constexpr const char* kOpticalDup = "optical_dup";
inline constexpr const char* kDuped = "duped";
inline constexpr const char* kDupedPaired = "duped_paired";  // both mates count
inline constexpr const char* kDupedUnpaired = "duped_unpaired";
inline constexpr const char* kDupedChimericPaired = "duped_chimeric_paired";
inline constexpr const char* kUErrors = "U_errors";          // mate-unmapped bit corrected
inline constexpr const char* kRErrors = "R_errors";          // mate-reverse bit corrected
inline constexpr const char* kIsizeErrors = "isize_errors";  // insert size corrected
}  // namespace dupcounter

// One library's counts by name, in name order; an absent name counts 0.
class LibraryCounters {
  public:
    using Map = std::map<std::string, int64_t, std::less<>>;

    // Adds n, making the name present even when n is 0.
    void add(std::string_view name, int64_t n = 1);
    int64_t get(std::string_view name) const;
    LibraryCounters& operator+=(const LibraryCounters& other);
    void clear() { counts_.clear(); }
    const Map& counts() const { return counts_; }

  private:
    Map counts_;
};

// An owned read of a window: "reads", "chimeric_paired" when its contig and
// mate contig are both placed and differ, then exactly one of
// "secondary_supplementary", "unmapped", "paired" or "unpaired".
void countOwnedRead(LibraryCounters& counters, uint16_t flag, int contig, int mateContig);
// An owned read of the duplicate set: "duped", then "duped_paired" or
// "duped_unpaired", and "duped_chimeric_paired" as above.
void countDuplicateRead(LibraryCounters& counters, uint16_t flag, int contig, int mateContig);

// Adds a shard's per-library counters and histograms into the totals; the
// totals grow to the shard's number of libraries.
void addShardCounters(std::vector<LibraryCounters>& totals, const std::vector<LibraryCounters>& shard);
void addShardHistograms(std::vector<Histogram>& totals, const std::vector<Histogram>& shard);

// The library size (Lander-Waterman) from n = READ_PAIRS_EXAMINED -
// READ_PAIR_OPTICAL_DUPLICATES and u = READ_PAIRS_EXAMINED -
// READ_PAIR_DUPLICATES: 0 without duplicates (n <= u), without pairs, or when
// every pair is a duplicate (u 0); -1 with a message on standard error when
// the search interval holds no root.
int64_t estimateLibrarySize(int64_t n, int64_t u);

// One row of the final metrics form.
struct DupMetricsRow {
    int64_t unpairedReadsExamined = 0;
    int64_t readPairsExamined = 0;
    int64_t secondaryOrSupplementary = 0;
    int64_t unmappedReads = 0;
    int64_t unpairedReadDuplicates = 0;
    int64_t readPairDuplicates = 0;
    int64_t readPairOpticalDuplicates = 0;
    double percentDuplication = 0;  // a fraction; 0 when nothing was examined
    int64_t estimatedLibrarySize = 0;
};
DupMetricsRow dupMetricsRow(const LibraryCounters& counters);

// The run mode whose metrics file is the partial form (sharded traversal).
constexpr int kZorarPartialRunMode = 1;

// Unplaced reads (no contig, no position) that an input holds as its index
// tells, which a sharded run's traversal takes only in a job given --shard
// NO_COOR.
struct HeldUnplacedReads {
    std::string input;   // the input's path
    int64_t count = -1;  // -1: the index tells only that it holds some
};

// Writes the metrics file for path, staged for the run's commit
// (base/tempfile.h): the "#PlenarixCommandLine: " line, then the partial
// form when runMode is kZorarPartialRunMode, else the final form. names[i]
// is library i's name (missing or empty: "Unknown Library" in the final
// form). The partial form of a run with a shard record (with its contigs)
// records it after the command line, then one line per entry of unplaced
// (an input and the unplaced reads it holds), and ends with an end mark;
// all are '#' lines, which readers of earlier releases skip.
void writeZorarMetrics(const std::vector<LibraryCounters>& totals,
                       const std::vector<std::string>& names, const std::string& path, int runMode,
                       const std::string& commandLine, const ShardRecord* record = nullptr,
                       const std::vector<HeldUnplacedReads>& unplaced = {});

// Adds the counters of the partial metrics files, in order, into totals
// (growing it as needed); names, when still empty, takes the library names of
// the first file that lists any. Library names are kept whole, blanks
// included. Throws std::invalid_argument for a file that cannot be opened or
// read, that is cut short (a last line without its line end, or a shard
// record without the end mark), that is a final metrics file, or whose
// counters name a library it does not list; and std::runtime_error for files
// on other contigs than the first, or whose shard ranges leave a gap that
// held work or overlap (readdata/regions/shardcover.h). The ranges are the
// files' shard records when every file has one, else the --shard options of
// their command lines, which name no contigs: only a gap inside one contig
// shows then. A file that records unplaced reads held by its input, where
// no file's ranges hold "NO_COOR", is refused with std::invalid_argument:
// no job took them.
void mergeZorarMetrics(const std::vector<std::string>& paths, std::vector<LibraryCounters>& totals,
                       std::vector<std::string>& names);

// The end-of-run report on out: per library its name and counters; with
// histograms (one per library) the optical-duplicate clusters, and with
// printHistogram every bin.
void printZorarCounters(FILE* out, const std::vector<LibraryCounters>& totals,
                        const std::vector<std::string>& names, const std::vector<Histogram>* histograms,
                        bool printHistogram);

}  // namespace plx
