// The BAI index: loading, region queries, writing, and the incremental
// builder fed while a BAM is written (or scanned), with shard merging.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/io/indexchunk.h"

namespace plx {

// False (after printing one line per contig) when a contig is longer than a
// BAI index can address.
bool checkBamIndexRange(const BamHeader* header);

class BamIndex : public BamIndexBase {
  public:
    static constexpr int kMetaBin = 37450;
    static constexpr int kMaxBin = 37449;  // the last bin a read may have
    static constexpr uint32_t kMaxIndexedLength = 0x1fffffff;
    static constexpr int kWindowShift = 14;  // linear index windows of 16 kbp

    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
      public:
        std::vector<BamIndexChunk> chunks;
    };

    using BinMap = std::map<int32_t, std::vector<BamIndexChunk>>;

    // For loading: path is the alignment file; mode says what load does when
    // the index file is missing (0 fail, 1 build it, 2 always build).
    BamIndex(const char* path, int mode);
    // For building while the file at indexPath's alignment file is written:
    // written to indexPath on destruction.
    BamIndex(const char* indexPath, const BamHeader* header);
    // Writes an index being built unless status is -2; a failure is printed,
    // not raised.
    ~BamIndex() override;

    int query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) override;
    // 0, or 1 when end < beg or tid < 0. Appends sorted, merged chunks; a
    // tid without entry in the index gives none.
    int query(int tid, uint32_t beg, uint32_t end, std::vector<BamIndexChunk>& chunks) const;

    // Raises on failure. bamSize: the BAM's length when the caller has it
    // open (a remote BAM's length costs a request), else -1.
    int load(const char* bamPath, int64_t bamSize = -1);
    int build(const char* bamPath);  // full scan; 1 when the file has no header
    int write(const char* indexPath);

    // The linear index's bound: no record before this virtual offset
    // overlaps pos beg of tid or anything after it; 0 when there is none.
    uint64_t regionStart(int tid, uint32_t beg) const;
    // A virtual offset at or past the first record that starts at or after
    // pos on tid (from the first 16 kb window wholly past pos that holds
    // records, on tid or a later contig); 0 when the index knows none.
    uint64_t offsetPast(int tid, uint32_t pos) const;
    // Where the reads without coordinate begin: (offset, fromMeta).
    std::pair<int64_t, bool> lastMappedOffset(bool excludeMeta) const;
    uint64_t indexedReadCount() const;
    // The reads the pseudo-bin counts on contig tid, mapped and placed
    // unmapped; -1 without one.
    int64_t contigReadCount(int tid) const;
    // Prints the index when the environment variable bam_index_print is set.
    void dump(FILE* out) const;
    // 1 when equal up to one constant shift of all offsets, else 0.
    int compare(const BamIndex& other, FILE* out) const;

    std::string indexFile;  // the file a loaded index came from
    int writeOnDestroy = 0;
    int mode = 0;
    int status = 0;
    int n_ref = 0;
    uint64_t n_no_coor = 0;
    bool hasNoCoorCount = false;  // n_no_coor came from the file
    std::vector<BinMap> bins;
    std::vector<std::vector<uint64_t>> linear;

  private:
    // Parses a whole .bai image read from the file name.
    void parse(const std::vector<uint8_t>& data, const char* name);
    // Raises when an offset of the loaded index cannot address the
    // alignment file of bamSize bytes or a chunk ends before it begins.
    void checkOffsets(int64_t bamSize) const;
    // Builds from bamPath and writes to indexPath, timed as "bam_index_build".
    void buildAndWrite(const char* bamPath, const char* indexPath);
};

// Abstract incremental index builder.
class BamIndexBaseHelper {
  public:
    virtual ~BamIndexBaseHelper() = default;
    virtual void merge_one(BamIndexBaseHelper* other, int tid, uint64_t shift,
                           bool otherUnfinished) = 0;
    virtual void merge(BamIndexBaseHelper* other, uint64_t shift) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
  public:
    // Marks a linear window not yet set, and an absent first unplaced read.
    static constexpr uint64_t kUnset = ~uint64_t(0);

    // Over a whole index (a file being written, or scanned): offsets start at
    // startOffset; a writer passes storeNoCoor so that the count of reads
    // without coordinate lands in the index at destruction.
    BamIndexHelper(BamIndex& index, uint64_t startOffset, bool storeNoCoor);
    // Over one shard of one reference: firstTid and the first read's pos.
    BamIndexHelper(int firstTid, int firstPos);
    ~BamIndexHelper() override;
    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    // Appends other, a builder over the one reference tid, with every offset
    // moved by shift; otherUnfinished: other was finished partially.
    void merge_one(BamIndexBaseHelper* other, int tid, uint64_t shift,
                   bool otherUnfinished) override;
    // Appends a whole-file builder reference by reference.
    void merge(BamIndexBaseHelper* other, uint64_t shift) override;
    // Closes the open chunk and reference at endOffset (or at the first read
    // without reference); unless partial, normalises the whole index.
    virtual void finish(uint64_t endOffset, bool partial);
    // 0; -1 for the first read without reference after placed ones; -2 when
    // the read cannot be indexed. Raises on unsorted input.
    virtual int add(int tid, int beg, int end, int flag, uint64_t voffset, const char* readName);

    int32_t firstTid = 0;  // reference of bins[0] and linear[0]
    int32_t refCount = 0;
    int32_t lastBin = -1;   // -1 after a change of reference
    int32_t saveBin = -1;   // bin of the chunk being accumulated
    int32_t firstBin = -1;  // bin of the current reference's first read
    int32_t lastPos = -1;
    int32_t lastTid = -1;
    int32_t saveTid = -1;
    uint64_t saveOffset = 0;  // where the chunk being accumulated begins
    uint64_t mappedCount = 0;
    uint64_t unmappedCount = 0;
    uint64_t refBeginOffset = 0;  // first read of the current reference
    uint64_t refEndOffset = 0;    // just past the previous reference's last read
    uint64_t noCoorCount = 0;
    uint64_t firstUnplacedOffset = kUnset;
    int32_t posBase = 0;                      // position of linear[.][0], a multiple of 16384
    uint64_t* noCoorTarget = nullptr;         // receives noCoorCount at destruction
    BamIndex::BinMap* bins = nullptr;         // refCount maps
    std::vector<uint64_t>* linear = nullptr;  // refCount vectors; kUnset = not set

  private:
    BamIndex::BinMap& binsOf(int tid);
    std::vector<uint64_t>& linearOf(int tid);

    // The arrays of a shard builder; a whole-index builder fills the index's.
    std::vector<BamIndex::BinMap> ownBins;
    std::vector<std::vector<uint64_t>> ownLinear;
};

}  // namespace plx
