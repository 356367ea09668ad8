// The index of a CRAM: its .crai, or a .bai whose virtual offsets address
// slices ((container offset << 16) + slice number in the container); the
// builder of both while a CRAM is written, and the conversion of a .crai
// into such a .bai. Errors raise.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/io/indexchunk.h"

struct gzFile_s;

namespace plx {

class FAHandle;
struct cram_fd;
struct cram_index_node;
struct cram_slice_address;

// One slice of a CRAM file, as its .crai line gives it.
struct CramIndexEntry {
    int32_t tid;              // -1: unplaced reads
    int32_t start;            // 0-based first reference position
    int32_t span;             // reference length covered
    int64_t containerOffset;  // byte offset of the container in the file
    int32_t sliceOffset;      // from the end of the container header
    int32_t sliceSize;        // bytes of the slice
};

// Numbers slices within their containers and feeds them to a .bai builder:
// virtual offset (container offset << 16) + slice number.
class SliceBaiBuilder {
  public:
    SliceBaiBuilder(BamIndex& index) : index(index) {}
    // 0; -2 when the slice cannot be addressed by a .bai. [beg, end) 0-based.
    int add(int tid, int beg, int end, int64_t containerOffset, int32_t sliceOffset);
    // Closes the last chunk at the last slice's offset.
    void finish();

  private:
    BamIndex& index;
    std::unique_ptr<BamIndexHelper> helper;
    int64_t prevContainer = -1;
    int32_t prevSliceOffset = -1;
    uint64_t sliceNumber = 0;
    uint64_t lastOffset = 0;
};

// Builds the .crai and the .bai of a CRAM while it is written, from its
// slices in file order. Both files are written under hidden names and take
// their own names in the run's commit (base/cleanup.h), so that a failed
// output leaves no index.
class CramIndexHelper : public BamIndexBaseHelper {
  public:
    // indexPath null: outPath + ".crai" and outPath + ".bai"; one ending in
    // ".crai" or ".bai": that file only; empty: no index at all. Any other
    // name raises std::invalid_argument.
    CramIndexHelper(const std::string& outPath, int nTargets, const char* indexPath);
    // Without finish and commit, removes what was written.
    ~CramIndexHelper() override;
    CramIndexHelper(const CramIndexHelper&) = delete;
    CramIndexHelper& operator=(const CramIndexHelper&) = delete;

    void merge_one(BamIndexBaseHelper* other, int tid, uint64_t shift,
                   bool otherUnfinished) override;
    void merge(BamIndexBaseHelper* other, uint64_t shift) override;

    void addEntry(const CramIndexEntry& e);
    // Writes what is queued and completes both files; raises on failure.
    void finish();
    // Hands the finished files to the run's commit, together with the data
    // file written under the hidden name dataPart (empty: none), so that
    // none of them takes its name without the others; raises on failure.
    void commit(const std::string& dataPart = "", const std::string& dataPath = "");

    std::string craiPath;  // empty: no .crai
    std::string baiPath;   // empty: no .bai

  private:
    static constexpr size_t kBatch = 1024;

    void flush();
    void writeCraiLine(const CramIndexEntry& e);
    // Stops building the .bai: its slices are out of its range.
    void dropBai();
    void abandon() noexcept;

    std::deque<CramIndexEntry> queue;
    std::string outPath;
    int nTargets = 0;
    gzFile_s* crai = nullptr;
    std::string craiPart;  // where the .crai is written until commit
    std::string baiPart;
    std::unique_ptr<BamIndex> bai;
    std::unique_ptr<SliceBaiBuilder> baiBuilder;
    bool finished = false;
};

class CramIndex : public BamIndexBase {
  public:
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
      public:
        cram_index_node* entry = nullptr;  // a .crai entry; belongs to the index
        std::vector<BamIndexChunk> chunks;  // from a .bai, in CRAM virtual offsets
    };

    // Loads the .crai or the .bai of the CRAM at path (mode "0": one must
    // exist). A mode above 1 builds both from the file first, which decodes
    // it with reference.
    CramIndex(const char* path, FAHandle* reference, const char* mode);
    ~CramIndex() override;
    CramIndex(const CramIndex&) = delete;
    CramIndex& operator=(const CramIndex&) = delete;

    // 0 when something was found. A .crai answers with the first slice
    // covering beg; a .bai with the chunks from beg on (end is the caller's,
    // who passes the contig's end). For tid < 0, where the unplaced reads
    // begin; a .bai chunk at offset 0 means the start of the data.
    int query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) override;

    bool hasCrai() const { return craiEntries != nullptr; }

    // A .crai names every slice, the unplaced ones among them, but counts
    // no reads: it tells that there are some, or none. A .bai of slices
    // counts the unplaced slices; one of an earlier release counts 0
    // whatever the file holds, so 0 tells nothing.
    UnplacedReads unplacedReads() const;

    // Raises std::invalid_argument, naming the index, when it does not
    // describe the local file fd reads, whose data starts at dataStart: a
    // .crai must name the file's slices and nothing else, a .bai address
    // only slices there are. Raises std::runtime_error, naming the file,
    // when a container's header disagrees with its slices', or when the
    // slices of a file said to be sorted by coordinate (by their headers or
    // the .crai's lines) are not. A remote file is not walked (that would
    // fetch headers from every container): only its .crai's order is
    // checked.
    void checkCovers(cram_fd* fd, int64_t dataStart) const;

    int mode = 0;
    std::string indexFile;  // the .crai or .bai loaded
    int craiCount = 0;
    cram_index_node* craiEntries = nullptr;  // owned
    std::unique_ptr<BamIndex> bai;

  private:
    // The slices the .crai names, one per line, with where their reads lie.
    std::vector<cram_slice_address> craiSlices() const;
    // Raises std::invalid_argument, naming the index, when it names other
    // slices than these, the file's.
    void checkNames(const std::vector<cram_slice_address>& slices) const;
};

// Writes baiPath, the .bai of the CRAM whose .crai (a name ending in
// ".crai") is craiPath, for nTargets references. Slices beyond what a .bai
// can address leave the .bai unwritten, with a message.
void makeBaiFromCrai(const char* craiPath, const char* baiPath, int nTargets);

}  // namespace plx
