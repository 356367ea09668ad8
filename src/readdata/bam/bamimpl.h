// BAM files behind BAMHandle: the header and record layout over a BGZF
// stream, region iterators driven by the .bai index, and the raw record
// writer the BAM writers build on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/io/bgzfhandle.h"

namespace plx {

class BAMImpl : public BAMHandle {
  public:
    // Region iterator over the index chunks of one region at a time.
    class FetchState : public BAMHandle::FetchState {
      public:
        explicit FetchState(BAMImpl* handle);
        ~FetchState() override;

        void seek(int tid, int beg, int end, int minStart) override;
        bool nextInRegion() override;
        bool nextSequential() override;
        // Keeps the record's buffer for the next read instead of freeing it.
        void clearRecord() override;
        // Where the first record at or past end on tid lies at the latest,
        // from the index: the stream fetches no further ahead.
        void limitFetch(int tid, int end) override;
        // Jumps to the next chunk and reads on; false past the last one.
        virtual bool nextChunk();

        int32_t chunkIndex = -1;
        // Just after the last record delivered by region; 0: none.
        int64_t resumeOffset = 0;
        std::vector<BamIndexChunk> chunks;

      private:
        BAMImpl* impl() const { return static_cast<BAMImpl*>(handle); }
        // At the end of a window: when the windows walked the contig whole
        // and pastTheReads (no read of the contig lies beyond), raises when
        // they found fewer reads than the index counts. The count ends with
        // the contig's last window.
        void checkContigWalk(bool pastTheReads);
        // record, taking the parked buffer when there is none.
        void takeSpare();

        BamRecord* spare = nullptr;  // a cleared record's buffer, reused
        // Reads delivered since the walk of the contig, or of the unplaced
        // reads, began; -1 when the windows do not walk it whole.
        int64_t walked = -1;
        int64_t unplacedWalked = -1;
    };

    static constexpr int kEOFMarkerSize = BGZFHandle::kEOFBlockSize;

    explicit BAMImpl(const char* path);
    ~BAMImpl() override;

    void open(const char* mode) override;
    int close() override;
    std::unique_ptr<BAMHandle> clone() override;
    void setThreadPool(thread_coop* pool, BlockWrittenFn blockWritten, void* userData) override;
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
    int eofMarkerSize() override { return kEOFMarkerSize; }
    std::string indexSuffix() override { return ".bai"; }
    int64_t indexedReadCount() override;
    // The .bai's count, when it carries one.
    UnplacedReads unplacedReads() override;
    bool isBAM() override { return true; }

    // Writes a record whose core comes from core and whose variable part is
    // the dataLen bytes at data. A record that does not fit into what is
    // left of the current block starts a new one. dataLen + 36, or -1.
    virtual int writeRawRecord(const BamRecord* core, int dataLen, const uint8_t* data);

    std::unique_ptr<BGZFHandle> bgzf;  // null before open and after close

  private:
    // The file for messages; after a jump to an offset the index gave, with
    // that offset and the index file, which may be the one at fault.
    std::string where() const;
    // Reads a whole header from the start of the stream; raises on failure.
    BamHeader* parseHeader();
    // Closes the stream: 0, or -1 with the stream's error text in error.
    int closeStream(std::string& error);

    int64_t jumpOffset = -1;  // the index's offset read on from; -1: none
};

// A BGZF file whose data starts with the BAM magic.
bool isBamFile(const char* path);

}  // namespace plx
