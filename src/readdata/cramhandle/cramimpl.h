// CRAM files behind BAMHandle: one open file of the CRAM library, its
// reference cache, reading options, and region iterators that restart the
// slice being decoded or seek through the index (.crai or slice .bai).
// Errors raise; write() and writeHeader() are the calls that return codes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"

namespace plx {

class CramRef;
struct CramIndexEntry;
struct cram_container;
struct cram_fd;

class CRAMImpl : public BAMHandle {
  public:
    // Region iterator: consecutive windows read on, a window further on in
    // the slice being decoded restarts it, anything else seeks the index.
    class FetchState : public BAMHandle::FetchState {
      public:
        explicit FetchState(CRAMImpl* handle) : BAMHandle::FetchState(handle) {}
        ~FetchState() override;

        void seek(int tid, int beg, int end, int minStart) override;
        bool nextInRegion() override;
        bool nextSequential() override { return nextInRegion(); }
        // The end of a window: the record read past it is held for the next.
        void clearRecord() override;

        // Read from the file past the previous window's end; owned.
        BamRecord* heldRecord = nullptr;

      private:
        // A record that is no longer wanted keeps its buffer for the next read.
        void park(BamRecord*& rec);
        BamRecord* spare = nullptr;
        bool positioned = false;  // a seek has placed the iterator
    };

    explicit CRAMImpl(const char* path);
    ~CRAMImpl() override;

    void open(const char* mode) override;
    int close() override;
    // Closes a file whose failure is already being reported: errors of
    // this close are dropped.
    void abandon() noexcept;
    void setReference(FAHandle* fasta) override;
    bool setOptions(const std::map<std::string, std::string>& options) override;
    std::unique_ptr<BAMHandle> clone() override;
    void setThreadPool(thread_coop*, BlockWrittenFn, void*) override {}
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int skipHeader() override;
    int seekToUnmapped() override;
    int read(BamRecord** rec) override;
    int write(BamRecord* rec) override;
    int64_t tell() override;
    int flush() override;
    void setIndex(std::unique_ptr<BamIndexBase> idx) override;
    void setHeader(BamHeader* h) override;
    int eofMarkerSize() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }
    UnplacedReads unplacedReads() override;
    void refuseReadsPastEnd(const std::vector<int32_t>& tids) override;

    // Positions the file on the slice holding the first reads of the
    // window; -1 (and reads end) when the index has nothing there.
    int seek(int tid, int beg, int end);
    // Writes path + ".crai" from the records; 1.
    int buildIndex();

    bool writing() const { return (flags & kModeBits) != 0; }
    bool isClone() const { return (flags & kClone) != 0; }

    cram_fd* fd = nullptr;
    int32_t lastSeek = 0;
    uint8_t flags = 0;
    CramRef* cramRef = nullptr;  // not owned

  private:
    static constexpr uint8_t kModeBits = 0x3;
    static constexpr uint8_t kClone = 0x4;
    static constexpr uint8_t kOwnsHeader = 0x8;

    void freeOwnedHeader();
    // Where the first data container starts: the unplaced reads of a file
    // without placed ones.
    int64_t dataStart = -1;
};

// Raises std::invalid_argument naming the first CRAM write option (of those
// the file takes; unknown keys are left to setOptions) whose value is not
// one the option means: a flag other than 0 or 1, a count below 1, a level
// outside 0-9, a version the writer does not write (2.0, 2.1, 3.0), a
// compressor list with a name other than gzip, bzip2, lzma and rans or an
// empty one, embed_ref without a reference (no_ref).
void checkCramWriteOptions(const std::map<std::string, std::string>& options);

// Appends the .crai entries of c, a container written at pos: one per
// slice, or per reference of a slice of several.
void collectSliceEntries(CRAMImpl* cram, cram_container* c, int64_t pos,
                         std::deque<CramIndexEntry>& entries);

// The .crai and .bai of the CRAM at path, built from its records.
void buildCramIndexFiles(const char* path, FAHandle* reference);

// Raises, naming the file at path, a failure of fd whose cause the CRAM
// library recorded: a CRAM 3.1 codec, another reference than the file was
// written with, records or slices out of the coordinate order its header
// gives, a container whose header disagrees with its slices'. Returns when
// it recorded none.
void raiseKnownCramCause(cram_fd* fd, const std::string& path);

}  // namespace plx
