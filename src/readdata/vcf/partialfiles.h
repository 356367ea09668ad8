// The partial files of sharded runs, checked as a merge joins them: one
// algo, one reference and one sample set, one kind, no file twice, none cut
// short, every file sorted, no record twice in one file and no two files
// overlapping. Their order comes from their records, whatever the order of
// the arguments. A partial VCF file is read in sections, a contig's records
// (or those of one of its shard ranges) each, which are then appended in
// genome order. Every refusal throws std::runtime_error naming the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/contig.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

// Where the records of one partial file lie, taken record by record.
class PartialExtent {
  public:
    explicit PartialExtent(std::string path) : path(std::move(path)) {}

    // The next record of the file at pos; rank is the contig's place in the
    // known contig order, or -1 when there is none. A record before the one
    // taken last, and a line that the file holds at pos already, are refused
    // (name prefixes the message, which gives lineNumber when it is not 0);
    // other records at one position are fine.
    void add(const std::string& name, std::string_view contig, int32_t rank, int64_t pos,
             std::string_view line, int64_t lineNumber = 0);
    // add, taking the line over rather than copying it: line is left
    // holding some other text. contig must not point into line.
    void take(const std::string& name, std::string_view contig, int32_t rank, int64_t pos,
              std::string& line, int64_t lineNumber = 0);
    bool empty() const { return contigs.empty(); }
    // The records taken at lastPos, without their line ends.
    std::span<const std::string> lastLines() const { return {linesAtLastPos_.data(), atLastPos_}; }
    // Where a part made up rather than read ends, and its lines there.
    void setLast(int64_t pos, std::span<const std::string> lines);

    std::string path;
    // The contigs of the records, in file order.
    std::vector<std::string> contigs;
    int64_t firstPos = 0, lastPos = 0;
    // The records at firstPos, without their line ends.
    std::vector<std::string> firstLines;
    // The shard ranges the part covers, as text for messages; empty when
    // they are not known.
    std::string covers;
    // The one shard range [rangeStart, rangeEnd) of its one contig that a
    // part covers, when known: its records may run on past the range's end
    // (a run's calls follow an active region that begins inside it).
    bool rangeKnown = false;
    uint32_t rangeStart = 0, rangeEnd = 0;
    // It holds no record and no reference block, only edge marks of where
    // its run's work stopped: a run whose range lay inside the calls that
    // the run before it made past its own end.
    bool marksOnly = false;

  private:
    // Checks the record and makes room for its line: the entry it goes to.
    std::string& place(const std::string& name, std::string_view contig, int32_t rank,
                       int64_t pos, std::string_view text, int64_t lineNumber);

    int32_t lastRank_ = -1;
    // The lines taken at lastPos, without their line ends; the first
    // atLastPos_ entries count.
    std::vector<std::string> linesAtLastPos_;
    size_t atLastPos_ = 0;
};

// What two records at one position hold in common that no two files of one
// run can both hold, as text for the message; empty when nothing.
using SharedRecord = std::function<std::string(std::string_view, std::string_view)>;

// Indices of parts in genome order: by first record, contigs ranked by
// contigOrder or, when it is empty, by the order the parts' own records show
// (contigs that no part relates keep their order of first mention). Parts
// without records keep their places. Refuses two parts that overlap (a
// part's first record before the last of a part before it, or the same
// record ending one and starting the next, or, for parts of two files,
// records there that shared tells to hold something in common) and parts
// that put two contigs in opposite orders. A part of marks only that lies
// among the records another part holds overlaps nothing, unless the ranges
// of both are known and overlap.
std::vector<size_t> orderPartials(const std::string& name, const std::vector<PartialExtent>& parts,
                                  const std::vector<std::string>& contigOrder,
                                  const SharedRecord& shared = {});

// What two VCF record lines at one position share: the same REF and an ALT
// allele in common that is neither symbolic ("<NON_REF>") nor missing, as
// "REF>ALT"; empty when they share none. Two jobs that both called a variant
// wrote such records, whatever their annotations.
std::string sharedVcfVariant(std::string_view a, std::string_view b);

// The partial files of a merge, given one at a time: a file named before,
// under this or another name, is refused.
class DistinctFiles {
  public:
    explicit DistinctFiles(std::string name) : name_(std::move(name)) {}
    void add(const std::string& path);

  private:
    std::string name_;
    // (device, inode) of local files, the path itself of others.
    std::map<std::pair<uint64_t, uint64_t>, std::string> local_;
    std::map<std::string, std::string> remote_;
};

// The headers of a merge's partial files, given one at a time: a file named
// before and a header whose contig lines or samples differ from the first
// file's are refused.
class PartialHeaders {
  public:
    explicit PartialHeaders(const std::string& name) : name_(name), files_(name) {}
    void add(const std::string& path, const VCFHeader& header);
    // The first header's contigs, in line order.
    const std::vector<Contig>& contigs() const { return contigs_; }

  private:
    std::string name_;
    DistinctFiles files_;
    std::string firstPath_;
    std::vector<Contig> contigs_;
    std::vector<std::string> samples_;
};

// Refuses, naming it as empty, a partial file that holds nothing at all
// (read again from its start), which would otherwise be refused as some
// other file; returns when it holds anything, the handle moved.
void refuseEmptyPartial(const std::string& name, const std::string& path, IOHandle* file);

// Refuses a compressed partial file without its BGZF end-of-file block: one
// cut at a block boundary reads as a shorter, whole file. A file of no bytes
// at all is refused as empty.
void refuseTruncatedPartial(const std::string& name, const std::string& path, IOHandle* file);

// The meta key of the header line that records a partial VCF file's shard
// ranges (readdata/regions/shardcover.h), and its value for a merged file
// whose partial files did not all record theirs.
inline constexpr std::string_view kShardRecordKey = "PlenarixShards";
inline constexpr std::string_view kUnknownShards = "unknown";
// The meta key of the header line of a partial VCF file of a run restricted
// by --interval alone that records the intervalsDigest of what it read. A
// merged file records its coverage in its shard record line instead.
inline constexpr std::string_view kIntervalsDigestKey = "PlenarixIntervals";

// Opens a partial file for reading by its content: BGZF or plain text,
// whatever its name. Null with errno set; a gzip file that is not BGZF is
// refused (name prefixes the message).
std::unique_ptr<IOHandle> openPartialFile(const std::string& name, const std::string& path);
// openPartialFile, refusing a file that cannot be opened, naming it.
std::unique_ptr<IOHandle> openPartialOrThrow(const std::string& name, const std::string& path);

class VCFWriter;

// A stretch [start, end) of a contig, 0-based.
struct PartialRange {
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
};

// The partial VCF files of a merge, read and checked: each file is opened
// once to read its header and every line, and again to copy its sections
// as they stand. Whatever the number of files, only a few are open at once.
class PartialVcfFiles {
  public:
    // What a file's header tells, as soon as it is read.
    struct Header {
        const std::string& path;
        const VCFHeader& header;
        // The first file's contigs, in line order (the file's are the same).
        const std::vector<Contig>& contigs;
        // The command line the header records for the algo, without its
        // quotes (empty when there is none), and the value of its shard
        // record line (empty when there is none) with that line's number.
        std::string commandLine;
        std::string shardRecord;
        int64_t shardRecordLine = 0;
    };
    // The shard ranges a file covers, in genome order: each becomes
    // sections of its own, so that the ranges of other files can come
    // between. Empty when they cannot be told. May refuse the file.
    using RangesOf = std::function<std::vector<PartialRange>(const Header&)>;

    // Reads every file of algo name: each header must carry the algo's
    // command-line line; contigs and samples as the first file's; none cut
    // short; all VCF or all gVCF, as the first given is. Every line is
    // checked as it is read: records sorted, on a contig the header lists,
    // not twice in their file; a gVCF's "#FGQB" edge lines before or after
    // the records of their section, one section a contig or shard range.
    // writer gives the kind of index the sections get; nothing is written
    // to it.
    PartialVcfFiles(const std::string& name, const std::vector<std::string>& paths,
                    VCFWriter& writer, const RangesOf& rangesOf);
    ~PartialVcfFiles();
    PartialVcfFiles(const PartialVcfFiles&) = delete;
    PartialVcfFiles& operator=(const PartialVcfFiles&) = delete;

    // Puts the sections of all files in genome order, refusing two files
    // that overlap; done by the first call that needs the order.
    void order();
    // The files in genome order, once ordered: by their first section;
    // files without any, by their first range, then by name.
    const std::vector<std::string>& paths() const { return ordered_; }
    // The contigs of the headers, in line order.
    const std::vector<Contig>& contigs() const { return contigs_; }
    // The header of the first file in genome order.
    const VCFHeader& header();
    // Where the lines of file path lie, from its first line's start to its
    // last line's end, as (contig, position) pairs; false when it has none.
    bool extent(const std::string& path, std::pair<std::string, uint32_t>& first,
                std::pair<std::string, uint32_t>& last) const;

    // Appends every section, in genome order, to writer, which is open and
    // holds nothing, or only the header when headerWritten; otherwise first
    // the header lines of the first file in genome order, its shard record
    // line given shardRecord as value (dropped when that is empty).
    void appendTo(VCFWriter& writer, const std::string& shardRecord, bool headerWritten);

    // The reading's own records of a file and of a section.
    struct File;
    struct Section;

  private:
    std::string name_;
    std::vector<std::unique_ptr<File>> files_;  // as given
    std::vector<Section> sections_;             // in genome order
    std::vector<std::string> ordered_;
    std::vector<Contig> contigs_;
    size_t first_ = 0;  // the file whose header the output takes
    bool sorted_ = false;  // the sections are in genome order
};

}  // namespace plx
