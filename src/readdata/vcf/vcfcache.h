// Reading VCF inputs by region. A data line is parsed in place into a
// VCFRecordView that keeps only offsets into the line; a VCFFieldIterator
// walks its INFO pairs or one sample's FORMAT pairs. VCFCache keeps, per
// thread, a window of such views over one contig, read sequentially into text
// blocks recycled through a per-thread pool; short forward moves continue the
// sequential read instead of going back to the index.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/io/indexchunk.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/gvcf.h"

namespace plx {

class VCFHeader;

// One data line parsed in place: the TABs that end CHROM to FORMAT are NULs,
// so CHROM is the text at line and each of the next seven columns is its own
// text; the sample columns stay one TAB-separated text.
struct VCFRecordView {
    enum Column { kId, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSamples, kColumns };

    char* line = nullptr;
    uint32_t pos = 0;  // POS - 1
    uint32_t end = 0;  // INFO END when present, else pos + length of REF
    // Offsets from line; a missing column has the offset of the line's end.
    uint32_t columns[kColumns] = {};

    const char* chrom() const { return line; }
    const char* column(Column c) const { return line + columns[c]; }
};

// What parseVcfLine refuses.
enum VcfLineFailure {
    kVcfLineTooFewColumns = -1,  // no TAB after CHROM or after POS
    kVcfLineBadPos = -2,         // POS not a whole number in [1, 2^31)
    kVcfLineEndBeforePos = -3,   // INFO END below POS
};

// Parses a NUL-terminated line in place: 0, or a VcfLineFailure. The bases
// of REF and ALT become upper case; symbolic allele texts and breakend mate
// positions keep theirs. After a failure other than kVcfLineTooFewColumns,
// CHROM and POS are the first two NUL-terminated texts of the line.
int parseVcfLine(VCFRecordView& view, char* line);

// Walks the INFO pairs (sample < 0) or the FORMAT keys with one sample's
// values. After init and each next, count is the 1-based number of the
// current pair, or -1 when there is none. Key and value are not terminated.
struct VCFFieldIterator {
    void init(const VCFRecordView* view, int sample);
    void next();

    const VCFRecordView* view = nullptr;
    int32_t sample = -1;
    int32_t count = -1;
    const char* columnEnd = nullptr;  // end of the sample column (TAB or NUL)
    const char* key = nullptr;
    const char* value = nullptr;
    int32_t keyLength = 0;
    int32_t valueLength = 0;
};

// A size setting: default for null, for a value <= 0 and for an unknown
// suffix; K, M and G (either case) multiply by 2^10, 2^20, 2^30.
uint32_t parseSizeValue(const char* text, uint32_t fallback);

// The contig group of the header that fits the index's contigs best: the
// only one, else the first (in assembly name order) sharing the most names
// with the index. Null without groups.
const std::vector<Contig>* selectAssembly(const std::vector<Contig>& indexContigs,
                                          const std::map<std::string, std::vector<Contig>>& groups);

class VCFCache {
  public:
    struct Statistics {
        uint64_t fills = 0;
        uint64_t seeks = 0;
        uint64_t records = 0;
        uint64_t skipped = 0;  // read but ending before the requested start
        uint64_t dropped = 0;  // read ahead but never inside a requested range
        uint64_t fetched = 0;
        uint64_t maxBlocksHeld = 0;
        uint64_t maxBlockSize = 0;

        Statistics& operator+=(const Statistics& o);
    };

    // Opens the file and loads its index. Throws InputRefused for a file
    // that cannot be opened or is not read in its form: BCF, a compressed
    // file without its .tbi (a .csi is not read), a plain one without its
    // .idx.
    explicit VCFCache(const char* path, const GenomeIndex::Param& param = GenomeIndex::Param());
    // The copy for another thread: its own handle and window, the index
    // shared. Destroy copies before the cache they were copied from.
    VCFCache(const VCFCache& other);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    // A null name or a contig without index selects nothing; later requests
    // then find no records. Selecting the current contig keeps the window.
    void setContig(const char* name);
    // Makes the window hold every record of the contig overlapping
    // [start, end). Read and format errors throw std::runtime_error.
    void fetch(Locus start, Locus end);
    // Appends, in file order, the window's records overlapping [start, end);
    // valid until the next fetch or setContig.
    void getOverlapping(Locus start, Locus end, std::vector<const VCFRecordView*>& out);

    // Leaves the reading position where it was.
    void readHeader(VCFHeader& header);
    // The header and the first data line: the view sits at the buffer's
    // start, the line after it. Null when the file has no data line.
    const VCFRecordView* readFirstRecord(VCFHeader& header, std::vector<char>& buffer);
    // The index's contigs; lengths come from the header's contig lines when
    // the index stores none. Call on the owner before making copies.
    const std::vector<Contig>& getContigs();
    // Compares the header's contig lines with the reference, printing each
    // mismatch; false on a length difference or, with reportMissing, on a
    // contig the reference lacks, declared or holding records.
    bool checkContigs(const std::vector<Contig>& reference,
                      const std::map<std::string, int>& referenceIndex, bool reportMissing);
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                            const std::map<std::string, int>& referenceIndex, bool reportMissing);
    // How much of a contig's stretch of a partial gVCF readEdgeItems reads:
    // the lines before its records (its leading edge lines); those, its
    // first record and the lines after its records (its trailing ones); or
    // all of it.
    enum class EdgeReading { kLeading, kEnds, kWhole };
    // What a partial gVCF holds around contig's records, in file order: its
    // "#FGQB" edge lines and the runs of records between them (with kEnds,
    // the first record alone stands for its run). The stretch reaches from
    // where the records of the contig before it in the file end (the file's
    // start for the first) to where the next contig's begin (the file's
    // end); the whole file when the index holds no record of the contig.
    // Moves the reading position: for a cache of its own, not one that
    // serves fetches. Throws std::runtime_error naming the file.
    std::vector<GvcfEdgeItem> readEdgeItems(const char* contig, EdgeReading reading);
    // False, naming each, when a contig that holds records is not in the
    // reference: no traversal reads them.
    bool checkRecordContigs(const std::map<std::string, int>& referenceIndex);
    // Blocks of the smallest power of two above size when that exceeds the
    // default block size; needs an empty window.
    void setCacheBlockSize(unsigned int size);

    const std::string& path() const { return path_; }
    const Statistics& statistics() const { return stats_; }
    // This cache's block size; 0 is the process default.
    uint32_t cacheBlockSize() const { return blockSize_; }
    int32_t blockCount() const { return blockCount_; }

    // Settings read from the environment once per process.
    static uint32_t maxRecordSize();
    static uint32_t defaultBlockSize();
    static uint32_t minSkip();
    // Default-size blocks ever allocated in the process.
    static uint64_t defaultBlocksAllocated();

    struct Block;

  private:
    void clearWindow();
    void fill(Locus from, Locus to, Locus readPos);
    Block* allocBlock();
    void releaseBlock(Block* block);
    void appendBlock(Block* block);
    void seekTo(int64_t offset);
    void refuseBcf(const char* head, size_t length) const;
    void requireIndex() const;
    void checkIndexWithinFile() const;
    [[noreturn]] void throwReadError();
    [[noreturn]] void throwLineError(int failure, const char* line);
    // As the public form, leaving a contig in reported for the caller to name.
    bool checkRecordContigs(const std::map<std::string, int>& referenceIndex,
                            const std::vector<Contig>* reported);
    void reportMissingContig(const std::string& name) const;

    std::string path_;
    GenomeIndex* index_ = nullptr;
    std::unique_ptr<GenomeIndex> ownedIndex_;  // null in copies
    std::unique_ptr<IOHandle> handle_;
    bool sharedIndex_ = false;
    GenomeIndex::ContigIndex* contigIndex_ = nullptr;
    Locus low_ = 0;
    Locus high_ = 0;  // the window is complete up to here; 0: nothing read
    std::deque<VCFRecordView> window_;
    bool continuing_ = false;
    Statistics stats_;
    Statistics* parentStats_ = nullptr;
    Block* blocksHead_ = nullptr;
    Block* blocksTail_ = nullptr;
    int32_t blockCount_ = 0;
    uint32_t blockSize_ = 0;
    std::vector<BamIndexChunk> chunks_;  // reused by every fill
};

}  // namespace plx
