// The one interface through which alignment files are read and written,
// whatever their format (BAM here; CRAM implements it too), with per-thread
// region iterators and the abstract index they query.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"

namespace plx {

class thread_coop;
class FAHandle;

// Index over an alignment file (.bai, .crai).
class BamIndexBase {
  public:
    // The answer of a query; each index kind has its own subclass.
    class IndexQueryResult {
      public:
        virtual ~IndexQueryResult() = default;
    };

    BamIndexBase() = default;
    explicit BamIndexBase(std::string path) : path(std::move(path)) {}
    virtual ~BamIndexBase() = default;
    // 0 on success; result must be the subclass of this index.
    virtual int query(int tid, uint32_t beg, uint32_t end, IndexQueryResult* result) = 0;

    // The alignment file of a loaded index, the index file of one being built.
    std::string path;
};

// What an input's index tells of its unplaced reads (no contig, no
// position).
struct UnplacedReads {
    enum class Told : uint8_t {
        kNothing,  // the index does not say
        kCount,    // count is their number, 0 for none
        kSome,     // it holds some, how many it does not say
    };
    Told told = Told::kNothing;
    uint64_t count = 0;
};

// Called for every compressed block that reaches the file of a writer with
// a task pool: (user data, block index, compressed offset of the block).
using BlockWrittenFn = void (*)(void* user, uint64_t blockIndex, int64_t blockOffset);

class BAMHandle {
  public:
    // How reads were fetched through this handle and its clones.
    struct Counters {
        int64_t fills = 0;    // region requests
        int64_t seeks = 0;    // jumps to an index chunk
        int64_t fseeks = 0;   // such jumps that left the current compressed block
        int64_t records = 0;  // records read through region iterators
        int64_t skipped = 0;  // records passed over before a region or window
        int64_t dropped = 0;  // records read that ended a region
        int64_t fetched = 0;  // reads the consumer handed on

        Counters& operator+=(const Counters& o) {
            fills += o.fills;
            seeks += o.seeks;
            fseeks += o.fseeks;
            records += o.records;
            skipped += o.skipped;
            dropped += o.dropped;
            fetched += o.fetched;
            return *this;
        }
    };

    // Per-thread region iterator over one handle.
    class FetchState {
      public:
        explicit FetchState(BAMHandle* handle) : handle(handle) {}
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // Positions on the first record of contig tid overlapping [beg, end)
        // and starting at or after minStart; a negative tid walks the records
        // without reference.
        virtual void seek(int /*tid*/, int /*beg*/, int /*end*/, int /*minStart*/) {}
        virtual bool nextInRegion() { return false; }
        // The seeks that follow stay before position end of contig tid: a
        // remote input need not fetch ahead beyond the records there.
        virtual void limitFetch(int /*tid*/, int /*end*/) {}
        virtual bool nextSequential();
        // Moves to the next record; record becomes null at the end.
        virtual void advance();
        virtual void clearRecord();

        BAMHandle* handle;            // not owned
        BamRecord* record = nullptr;  // owned; valid until the next seek/advance
        int32_t tid = 0;
        int32_t beg = -1;
        int32_t end = -1;
        int32_t minStart = -1;
    };

    BAMHandle(const char* path, const std::string& format);
    virtual ~BAMHandle();
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    // "r", or "w" optionally followed by a compression level. Raises on failure.
    virtual void open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { reference = ref; }
    virtual bool setOptions(const std::map<std::string, std::string>& /*options*/) { return true; }
    // A second handle on the same open file for another thread; shares the
    // index. Null when this handle has no open file.
    virtual std::unique_ptr<BAMHandle> clone() = 0;
    virtual void setThreadPool(thread_coop* pool, BlockWrittenFn blockWritten, void* userData) = 0;
    virtual std::unique_ptr<FetchState> newFetchState() = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    virtual int skipHeader() = 0;
    virtual int seekToUnmapped() = 0;
    // The next record in file order: > 0 bytes consumed, 0 at the end.
    virtual int read(BamRecord** rec) = 0;
    virtual int write(BamRecord* rec) = 0;
    virtual int64_t tell() = 0;
    virtual int flush() = 0;
    // Takes ownership of the index.
    virtual void setIndex(std::unique_ptr<BamIndexBase> idx);
    // Lends a header: no copy; the handle frees the header it holds when it
    // is destroyed, so a lender sets it back to null first.
    virtual void setHeader(BamHeader* h) { header = h; }
    virtual int eofMarkerSize() = 0;
    virtual std::string indexSuffix() = 0;
    virtual int64_t indexedReadCount() { return 0; }
    // From the loaded index alone: nothing is read or fetched.
    virtual UnplacedReads unplacedReads() { return {}; }
    virtual bool isBAM() { return false; }
    // References (file tids) whose reads must lie within their length, as a
    // run that rewrites reads needs: a format that meets such a read only
    // as it decodes (CRAM, whose index stops at the reference's end) refuses
    // it then, raising; clones made after do too. The others are asked by
    // region queries past the end, and this does nothing.
    virtual void refuseReadsPastEnd(const std::vector<int32_t>& /*tids*/) {}

    // The header, read first when there is none yet.
    BamHeader* getHeader();
    // tid and mtid within the header's references, and a NUL-terminated name.
    bool isValidRecord(const BamRecord* rec) const;

    std::string path;
    std::string format;
    BamHeader* header = nullptr;
    BamIndexBase* index = nullptr;  // owned by this handle unless it is a clone
    FAHandle* reference = nullptr;
    Counters counters;
    Counters* parent = nullptr;  // the source handle's counters, for a clone

  protected:
    // Frees the held header; implementations call it from their destructor.
    void freeHeader();

  private:
    std::unique_ptr<BamIndexBase> ownedIndex;
};

// Opens an alignment input for reading (the format recognised from its
// content) and, with loadIndex, installs its index. Raises on failure. The
// header is not read here.
std::unique_ptr<BAMHandle> openBAMHandle(const char* path, FAHandle* reference, bool loadIndex);

// CRAM lives above this layer: its handle plugs into openBAMHandle here, at
// static initialisation of the layer that implements it.
struct CramInputHooks {
    // True when path is a local CRAM file.
    bool (*isCram)(const char* path);
    // Opens it for reading (index installed with loadIndex); raises on failure.
    std::unique_ptr<BAMHandle> (*open)(const char* path, FAHandle* reference, bool loadIndex);
};
void installCramInputHooks(const CramInputHooks& hooks);

// Raises std::runtime_error: input file path places read name at pos
// (0-based) of contig, at or past its end (length bases), where no
// traversal reaches, so that an algo that rewrites reads would lose it.
[[noreturn]] void refuseReadPastEnd(const std::string& path, const std::string& name,
                                    const std::string& contig, uint32_t pos, uint32_t length);

}  // namespace plx
