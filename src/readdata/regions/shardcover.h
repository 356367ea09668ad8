// The shard ranges that the partial files of sharded runs record, with the
// one writer and reader of that record for every partial format, and the
// check that the files of one merge leave no stretch that held work
// uncovered. Refusals throw std::runtime_error naming the files or the
// range.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/contig.h"
#include "readdata/regions/interval.h"

namespace plx {

// [start, end) on a contig named by the map's key.
struct Range {
    Locus start = 0;
    Locus end = 0;
};
using RangeMap = std::map<std::string, std::vector<Range>, std::less<>>;

// Sorts and joins touching or overlapping ranges, dropping empty ones (and
// the contigs left without any).
void joinRanges(std::vector<Range>& ranges);
void joinRanges(RangeMap& map);
// The parts of from outside minus, and within within; both sorted and joined.
std::vector<Range> rangesWithout(const std::vector<Range>& from, const std::vector<Range>& minus);
std::vector<Range> rangesWithin(const std::vector<Range>& from, const std::vector<Range>& within);
// Each contig's intervals as joined ranges; "NO_COOR" as one range.
RangeMap rangesOf(const ShardMap& shards);

// A position of the genome, for stretches that run over contig ends.
struct GenomePoint {
    std::string contig;
    Locus pos = 0;
};

// What a partial file records of the sharded run that wrote it, or of the
// runs that the merge which wrote it joined.
struct ShardRecord {
    // The --shard ranges traversed, cut to their contigs and joined.
    RangeMap ranges;
    // Each range widened over the stretches beside it, on either side, where
    // the run's interval list held no work: [first, second) in contig order.
    // Empty when the run had no interval list: its work was everywhere.
    std::vector<std::pair<GenomePoint, GenomePoint>> spans;
    // The runs' contigs in order, for formats that list none of their own.
    std::vector<Contig> contigs;
    // The ranges (of ranges) beside which the runs do not tell whether the
    // stretches held work: those of runs restricted by an interval list
    // alone, or whose list is gone. The others show work as their spans do,
    // or everywhere when the record has none.
    RangeMap unknown;
    // The ranges (of ranges) of runs restricted by an interval list alone,
    // whose calls stop at the list's edges: a sharded run's follow an active
    // region begun in its range on past the range's end, and leave one begun
    // before its start to the run before. Within the ranges.
    RangeMap cut;
    // Where the reads began that a run with an interval list handled, for
    // each range that held work: from the end of the list's work before the
    // range's first on its contig (its first window takes the reads that
    // begin there; 0 without such work, the range's start where work runs
    // over it) to the end of its last work. Unset for runs without a list,
    // whose ranges tell it, and in records of earlier releases and of
    // merged files.
    std::optional<RangeMap> readStarts;
};

// The record of a sharded run over contigs (in order): shards as the driver
// parsed them, work the interval list that held its work (null: none).
// withContigs: the record carries the contig list.
ShardRecord shardRecordOfRun(const ShardMap& shards, const ShardMap* work,
                             const std::vector<Contig>& contigs, bool withContigs);

// The record as one line of text without line end: "Ranges=<list>", then
// " Spans=<list>", " Unknown=<list>", " Cut=<list>", " Reads=<list>" and
// " Contigs=<list>" when it has any (" Reads=" whenever read starts are set).
// Ranges (and those of unknown work) are interval strings; a span is two
// points "contig:pos" (1-based, inclusive); a contig is "name:length". Lists
// are comma-separated.
std::string formatShardRecord(const ShardRecord& record);
// The reverse; false for text that is no record, for a record whose ranges
// or spans name a contig its own contig list lacks, and for one whose ranges
// of unknown work or cut calls lie outside its ranges.
bool parseShardRecord(std::string_view text, ShardRecord& out);

// A digest of the intervals a run traversed (its interval list as read,
// padded and joined): "sha256:<hex>" over their bases, however the list
// wrote them. A partial file of a run restricted by its list alone records
// it, so that a merge reading the list again knows whether it still reads
// as the run read it.
std::string intervalsDigest(const ShardMap& intervals);

// What the runs of a record covered on each contig, contigs (in order)
// placing the spans that run over contig ends: its ranges widened over its
// spans (the stretches beside them where their interval list held no work),
// joined and cut to the contigs' lengths; "NO_COOR" left out.
RangeMap coveredStretches(const ShardRecord& record, const std::vector<Contig>& contigs);

// The contigs a record's ranges, spans and read starts name, in name order.
std::vector<std::string> contigsNamed(const ShardRecord& record);

// The record of a file that joins the files of these records: their ranges,
// spans and ranges of unknown work together, whatever their order. contigs
// orders the spans (empty: the records' own).
ShardRecord joinShardRecords(const std::vector<const ShardRecord*>& records,
                             const std::vector<Contig>& contigs);

// Adds the values of the --shard options among the driver's own options of
// a command line as the algos record it (the arguments joined by blanks, the
// driver's before the first "--algo") to out, read among the run's contigs
// as the driver reads them (empty: by their text alone). The number of
// --shard options found, or -1 when a value holds no range.
int recordedShards(std::string_view commandLine, const std::vector<Contig>& contigs, ShardMap& out);
// recordedShards of the command line that partial file path of algo name
// records, among the contigs of its header; a value that holds no range is
// refused, naming the file.
int recordedShardsOfPartial(const std::string& name, const std::string& path,
                            std::string_view commandLine, const std::vector<Contig>& contigs,
                            ShardMap& out);
// Refuses partial file path of algo name when its record names other
// contigs than first, the record of partial file firstPath: a file of
// another reference.
void refuseOtherReference(const std::string& name, const std::string& path,
                          const ShardRecord& record, const std::string& firstPath,
                          const ShardRecord& first);

// One partial file of a merge as the gap check sees it: its record when it
// has one, else the command line it records (files of earlier releases,
// runs restricted by --interval alone).
struct PartialCover {
    std::string path;
    const ShardRecord* record = nullptr;
    std::string commandLine;
    // For a file whose ranges cannot be told: where its records lie, from
    // the first one's start to the last one's; none when it holds none.
    std::optional<std::pair<GenomePoint, GenomePoint>> records;
    // The intervalsDigest of the intervals its run read, which files of
    // runs restricted by --interval alone record; empty for the others.
    std::string intervalsDigest;
};

// An interval list that a partial file's command line names, and that the
// merge cannot read as the file's run read it.
struct UnreadList {
    std::string path;      // as the command line names it; empty: none
    bool changed = false;  // it reads, but as other intervals than the run's
};

// What file covers as far as the merge can tell, as a record: its own, or
// one made from its command line: the --shard ranges, widened over the
// stretches where the interval list it names held no work, or, without
// --shard, the list's intervals, with the work unknown beside them. A list
// that cannot be read, or that reads as other intervals than those whose
// digest the file records, leaves the work unknown too; unread then names
// it. False when nothing tells its ranges: a file that records none and
// whose command line names no --shard and no --interval that reads as its
// run read it. A --shard value that holds no range is refused, naming the
// file.
bool coverOfPartial(const std::string& name, const PartialCover& file,
                    const std::vector<Contig>& contigs, ShardRecord& out,
                    UnreadList* unread = nullptr);

// A stretch that no partial file covers and that the merge cannot tell to
// have held work or not, with the reason, as the warning gives it.
struct UnjudgedStretch {
    std::string stretch;
    std::string reason;
};

// Looks at every stretch between the first range of the files and the last
// that no file covers, contigs in the order of contigs (empty: the records'
// own, else unknown) and "NO_COOR" after them; without a contig order only
// a stretch between two ranges of one contig counts. A stretch where a run
// had no work (the spans of runs with an interval list) is fine. One that a
// file shows to have held work is refused: every file of a run without an
// interval list shows it anywhere, one of a run with a list where the list's
// work begins beside its spans; ranges of unknown work show none. Any other
// is returned to be warned about: next to a file whose ranges cannot be told
// (which may cover it), or where every file near it leaves its work unknown.
// refuseOverlaps: two files covering one position are refused too; so are
// they anyway where one covers it with the list of a run restricted by
// --interval alone (its cut ranges): both runs called there.
// regionCalls: the files hold calls of active regions, which a sharded run
// owns where they begin. Where a file whose calls stop at its list's edge
// (cut ranges, or a file whose ranges cannot be told, by where its records
// lie, which may hold a sharded run's range among them) meets, in genome
// order, a sharded run's, the latter must reach its contig's edge there or
// have had no work right beside its edge (as its spans show): else neither run called what lies
// across the seam, or both did, and the seam is refused, naming both files. So it is where a file
// whose ranges cannot be told and that holds no record may lie in the gap
// beside a sharded run's edge.
std::vector<UnjudgedStretch> refuseShardGaps(const std::string& name,
                                             const std::vector<PartialCover>& files,
                                             const std::vector<Contig>& contigs,
                                             bool refuseOverlaps, bool regionCalls = false);

// For partial files that count reads, each read once, by the window of its
// run that takes it: on each contig the stretches where the reads of the
// files' runs began (their read starts; a range of a run without an
// interval list takes those that begin in it) must follow one another as
// one run's over their work together would, neither overlapping (reads
// counted twice) nor leaving a hole (reads counted by neither): jobs that
// each read a list of their own. Either is refused, naming both files and
// the seam. Nothing is judged when the ranges of some file cannot be told,
// nor across a range whose read starts cannot be (an earlier release's).
void refuseReadSeams(const std::string& name, const std::vector<PartialCover>& files,
                     const std::vector<Contig>& contigs);

// Prints the warnings of a merge for such stretches: the first few each on
// its own line, then how many more.
void warnUnjudged(const std::string& name, const std::vector<UnjudgedStretch>& stretches);

}  // namespace plx
