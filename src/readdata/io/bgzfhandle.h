// BGZF: the blocked gzip of BAM, tabix and their indexes, read and written
// over any other IOHandle. Positions are virtual offsets: the compressed
// address of a block shifted left by 16, plus the offset inside its
// uncompressed data. A writer can hand block compression to a task pool;
// blocks still reach the file in the order they were filled.
#pragma once

#include <memory>

#include "readdata/io/iohandle.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace plx {

class thread_coop;

// Releases libdeflate codecs; lets the handle own them without the header.
struct DeflateCodecFree {
    void operator()(libdeflate_compressor* c) const noexcept;
    void operator()(libdeflate_decompressor* d) const noexcept;
};
using DeflaterPtr = std::unique_ptr<libdeflate_compressor, DeflateCodecFree>;
using InflaterPtr = std::unique_ptr<libdeflate_decompressor, DeflateCodecFree>;

class BGZFHandle : public IOHandle {
  public:
    // Uncompressed bytes per written block; a block buffer holds 64 KiB.
    static constexpr int kBlockPayload = 0xff00;
    static constexpr int kBlockSize = 0x10000;
    static constexpr int kHeaderSize = 18;
    static constexpr int kTrailerSize = 8;
    static constexpr int kEOFBlockSize = 28;
    static const uint8_t kEOFBlock[kEOFBlockSize];

    // Error kinds, returned by error() as bits.
    static constexpr uint32_t kZlibError = 1;
    static constexpr uint32_t kHeaderError = 2;
    static constexpr uint32_t kIOError = 4;
    static constexpr uint32_t kUsageError = 8;

    // Called on the writing thread for every block a pooled writer writes:
    // its 0-based index and the compressed offset of its first byte.
    using BlockWritten = void (*)(void* user, uint64_t index, int64_t offset);

    // Not open until reopen().
    BGZFHandle();
    // Decorates an open handle in its direction at the default level.
    explicit BGZFHandle(std::unique_ptr<IOHandle> inner);
    ~BGZFHandle() override;
    BGZFHandle(const BGZFHandle&) = delete;
    BGZFHandle& operator=(const BGZFHandle&) = delete;

    std::unique_ptr<IOHandle> clone() override;
    // A new BGZF handle over the inner handle kind's open(path, mode).
    std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
    int close() override;
    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    // Absolute virtual offsets only; 0 on success. seek(0, SEEK_CUR) tells.
    int64_t seek(int64_t offset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override;
    // Appends src's virtual range [begin, end) without recompressing whole
    // blocks; map receives where begin and the first whole block landed.
    int copyFrom(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;
    // The compressed length.
    int64_t size() override;
    // end is a virtual offset: the inner handle may fetch through the whole
    // block it points into.
    void limitFetch(int64_t end) override;
    // The error kind bits.
    int error() override;
    const char* strerror() override;

    // Opens a path in place: mode 'r' reads; 'w' writes, with an optional
    // level digit or 'u' for stored blocks. "-" is standard input or output.
    // 0, or -1 with the error kinds and code set.
    int reopen(const char* path, const char* mode);
    // Whether a reader's stream ends with the end-of-file block: 1 or 0; -1
    // when that cannot be told (a pipe). The position is kept.
    int hasEOFBlock();
    // Appends the rest of reader src to this writer: the unread part of src's
    // current block through write(), a flush, then every following block of
    // src copied as it is, its end-of-file block included. 0; -1 on misuse
    // (this handle then holds the usage kind), -2 when src fails, -3 when
    // writing fails.
    int copyRest(BGZFHandle* src);
    // Keeps the most recently left block of a reader for a quick return.
    void setBlockCache(bool on);
    // Ends the current block first when n more bytes would not fit in it.
    int flushIfFull(size_t n);
    // Compresses blocks on pool (null: inline again), reporting each block
    // written through callback. Writers only; -1 when draining failed.
    int setThreadPool(thread_coop* pool, BlockWritten callback, void* user);
    // -(blocks handed off << 16 | fill): the block index and offset of the
    // next byte written, resolved by the callback.
    int64_t pendingOffset() const { return -((int64_t(blocksHandedOff) << 16) + blockOffset); }
    int64_t virtualOffset() { return seek(0, SEEK_CUR); }

    // One complete block of length bytes (at most kBlockPayload) in output
    // (kBlockSize bytes of room): its length, or -1.
    static int compressBlock(libdeflate_compressor* deflater, uint8_t* output, const uint8_t* data,
                             int length);

    // The checks every reader of blocks makes, serial or parallel, so that
    // none trusts a field the others refuse. The total length of the block
    // whose kHeaderSize-byte header is at header, or -1 when it is no BGZF
    // header or its BSIZE cannot hold a header and trailer.
    static int blockTotal(const uint8_t* header);
    // ISIZE from a block's kTrailerSize-byte trailer, or -1 when it exceeds
    // a block buffer: checked before anything is sized by it.
    static int blockISize(const uint8_t* trailer);
    // Inflates the whole block raw (total bytes) into out (kBlockSize bytes
    // of room): its data length, or -1 when the header, BSIZE, ISIZE, the
    // deflate data or the CRC-32 disagree.
    static int inflateBlock(libdeflate_decompressor* inflater, const uint8_t* raw, int total,
                            uint8_t* out);
    static InflaterPtr makeInflater();

  private:
    struct Block;
    struct PoolState;
    // Defined with the pool, so that only bgzfpool.cpp knows its layout.
    struct PoolStateFree {
        void operator()(PoolState* state) const noexcept;
    };
    struct Counters {
        uint64_t seeks = 0, reads = 0, caches = 0, hits = 0;

        Counters& operator+=(const Counters& o) {
            seeks += o.seeks;
            reads += o.reads;
            caches += o.caches;
            hits += o.hits;
            return *this;
        }
    };

    // Takes the handle as inner, in its direction at level, with a new
    // codec; the result of sizing its buffer.
    int attach(std::unique_ptr<IOHandle> handle, int compressionLevel);
    int setUpCodec();
    void clearPosition();
    int failIO(IOHandle* from);
    // 1 loaded, 0 end of data, -1 error.
    int loadBlock();
    // Reads and inflates the block at the next address into into (64 KiB
    // of room): its length, 0 at the end of the data (the addresses then
    // equal), -1 with the kind set.
    int inflateNext(uint8_t* into);
    // Reads one whole compressed block from the inner handle into scratch:
    // its length, 0 at the end of the data, -1 with the kind set.
    int readRawBlock(uint8_t* scratch);
    void leaveBlock();
    void keepInCache();
    void swapWithCache();
    // Ends the stream: last block, pending blocks, end-of-file block.
    int finishWriting();
    void reportCounters();
    int flushInline();
    static DeflaterPtr makeDeflater(int level);
    friend bool isBGZFFile(const char* path);

    // Pool side.
    bool poolHasBlocks() const;
    // A Block to fill next: a free one once the pending ones already done
    // are written, else a new one while under the limit, else the oldest
    // pending one once written. -1 when writing failed.
    int reclaimBlock(Block** out);
    void handOff(Block* b);
    // Until b's compression is done.
    void waitFor(Block* b);
    int writeBlock(Block* b);
    // Writes every pending Block in order, then frees the state.
    int drain();
    // Waits for the Blocks still compressing and frees the state.
    void freePool();

    std::unique_ptr<IOHandle> inner;
    uint32_t kind = 0;
    int level = -1;
    DeflaterPtr deflater;
    InflaterPtr inflater;
    std::unique_ptr<uint8_t[]> block;
    int32_t blockLength = 0;
    int32_t blockOffset = 0;  // reading: next byte; writing: the fill
    int64_t blockAddress = 0;
    int64_t nextAddress = 0;
    std::unique_ptr<uint8_t[]> cache;
    int32_t cacheLength = 0;
    int64_t cacheAddress = 0;
    int64_t cacheEnd = 0;
    uint64_t blocksHandedOff = 0;
    uint64_t blocksWritten = 0;
    BlockWritten callback = nullptr;
    void* callbackUser = nullptr;
    std::unique_ptr<PoolState, PoolStateFree> pool;
    Counters counters;
    Counters* parentCounters = nullptr;
    bool finished = false;  // the stream was closed: close() does nothing more
};

// Whether the file starts with a standard BGZF header (zero MTIME).
bool isBGZFFile(const char* path);

}  // namespace plx
