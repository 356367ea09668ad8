/*
 * Reads and writes BGZF, a series of gzip blocks that can each be inflated alone, on top of
 * another IOHandle. Positions are virtual offsets: the stored address of a block shifted left by
 * 16, plus the offset within its inflated data. Reading goes from read() through loadBlock() and
 * inflateNext() to readRawBlock(); writing gathers payload in the same block buffer until flush()
 * compresses it, inline or through a pool. blockAddress, nextAddress, blockLength and blockOffset
 * describe the current block for both directions and must stay in step with the inner handle's
 * position. A writer has to be closed or destroyed to get its end block.
 */
#include "readdata/io/bgzfhandle.h"

#include <errno.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/check.h"
#include "base/clonecounters.h"
#include "base/crc32.h"
#include "base/settings.h"

namespace plx {

// Serves three uses: finishWriting() ends a stream with it, compressBlock() takes its first
// kHeaderSize bytes as the template of every header, and the probes compare stored bytes against
// it.
const uint8_t BGZFHandle::kEOFBlock[kEOFBlockSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void DeflateCodecFree::operator()(libdeflate_compressor* c) const noexcept {
    libdeflate_free_compressor(c);
}

void DeflateCodecFree::operator()(libdeflate_decompressor* d) const noexcept {
    libdeflate_free_decompressor(d);
}

namespace {

// Paths whose last extension is exactly "gz" are BGZF streams.
bool hasGzExtension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot && std::strcmp(dot + 1, "gz") == 0;
}

std::unique_ptr<IOHandle> wrapBGZF(std::unique_ptr<IOHandle> inner) {
    return std::make_unique<BGZFHandle>(std::move(inner));
}

// The comma expression exists to run the registration during static initialization; the constant
// itself carries no information.
const bool registeredGz = (registerIOHandleDecorator({hasGzExtension, wrapBGZF}), true);

constexpr int kHeaderSize = BGZFHandle::kHeaderSize;
constexpr int kTrailerSize = BGZFHandle::kTrailerSize;
constexpr int kBlockSize = BGZFHandle::kBlockSize;

// Level 6 is zlib's default; keeping it makes -1 and 6 write the same bytes.
constexpr int kDefaultLevel = 6;

// The multi-byte fields are stored low byte first. Putting them together byte by byte works on any
// host and at any alignment.
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Compressed data of this thread's reads and inline compression; never
// shared between threads, so handles need no buffer of their own for it.
uint8_t* threadScratch() {
    // One buffer per thread serves block reads and inline compression alike, so its content lasts
    // only until the next such call on this thread. Use the bytes up before calling anything that
    // may load or flush a block.
    thread_local std::unique_ptr<uint8_t[]> scratch;
    if (!scratch) scratch.reset(new uint8_t[kBlockSize]);
    return scratch.get();
}

// Read once, when the process starts.
const bool dumpStat = settingIsSet(Setting::kBGZFDumpstat);

}  // namespace

// Takes the kHeaderSize bytes of a header and gives the stored size of the whole block, or -1 if
// it is not a BGZF header. Plain gzip data is refused here as well, since it lacks the "BC" extra
// field.
int BGZFHandle::blockTotal(const uint8_t* h) {
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & 4) || get16(h + 10) != 6 ||
        h[12] != 'B' || h[13] != 'C' || get16(h + 14) != 2) {
        return -1;
    }
    int bsize = get16(h + 16);
    // The field holds the total minus one, so 27 stands for 28 bytes. A total too small for header
    // and trailer is refused, which keeps the later subtractions of both sizes from going
    // negative.
    if (bsize < kHeaderSize + kTrailerSize - 1) return -1;
    return bsize + 1;
}

int BGZFHandle::blockISize(const uint8_t* trailer) {
    // The length comes from the stream, so it is compared unsigned before it becomes an int: a
    // huge value must not turn negative or exceed an output buffer of kBlockSize.
    const uint32_t isize = get32(trailer + 4);
    return isize > uint32_t(kBlockSize) ? -1 : int(isize);
}

// Uses no state of a handle, only its arguments. raw must hold total bytes and out needs room for
// kBlockSize. Gives the inflated length, which is 0 for an empty block, or -1 if the header, the
// length, the data or the checksum do not agree.
int BGZFHandle::inflateBlock(libdeflate_decompressor* inflater, const uint8_t* raw, int total,
                             uint8_t* out) {
    if (!inflater || total < kHeaderSize + kTrailerSize || blockTotal(raw) != total) return -1;
    const uint8_t* trailer = raw + total - kTrailerSize;
    const int isize = blockISize(trailer);
    if (isize < 0) return -1;
    // With the exact length given, libdeflate fails on any other outcome.
    if (libdeflate_deflate_decompress(inflater, raw + kHeaderSize,
                                      size_t(total - kHeaderSize - kTrailerSize), out,
                                      size_t(isize), nullptr) != LIBDEFLATE_SUCCESS) {
        return -1;
    }
    if (uint32_t(crc32_dispatch(0, out, isize)) != get32(trailer)) return -1;
    return isize;
}

InflaterPtr BGZFHandle::makeInflater() {
    return InflaterPtr(libdeflate_alloc_decompressor());
}

DeflaterPtr BGZFHandle::makeDeflater(int compressionLevel) {
    return DeflaterPtr(
        libdeflate_alloc_compressor(compressionLevel < 0 ? kDefaultLevel : compressionLevel));
}

// output needs kBlockSize bytes. Gives the stored size of the finished block, or -1 for a missing
// compressor, a length outside 0 to kBlockPayload, or data that does not fit.
int BGZFHandle::compressBlock(libdeflate_compressor* deflater, uint8_t* output, const uint8_t* data,
                              int length) {
    if (!deflater || length < 0 || length > kBlockPayload) return -1;
    std::memcpy(output, kEOFBlock, kHeaderSize);  // the header of every block
    const size_t packed =
        libdeflate_deflate_compress(deflater, data, size_t(length), output + kHeaderSize,
                                    size_t(kBlockSize - kHeaderSize - kTrailerSize));
    // libdeflate answers 0 when the result does not fit into the space it was given.
    if (packed == 0) return -1;
    uint8_t* trailer = output + kHeaderSize + packed;
    put32(trailer, uint32_t(crc32_dispatch(0, data, length)));
    put32(trailer + 4, uint32_t(length));
    const int total = int(kHeaderSize + packed + kTrailerSize);
    // The size is known only after compression, so the size field of the copied header is filled
    // in last, as total minus one, the form blockTotal() reads.
    put16(output + 16, uint32_t(total - 1));
    return total;
}

BGZFHandle::BGZFHandle() : block(new uint8_t[kBlockSize]) {
    // A full block always fits, even when deflate cannot shrink it.
    PLX_ASSERT(libdeflate_deflate_compress_bound(nullptr, kBlockPayload) + kHeaderSize +
                   kTrailerSize <=
               size_t(kBlockSize));
}

BGZFHandle::BGZFHandle(std::unique_ptr<IOHandle> handle) : BGZFHandle() {
    if (handle) attach(std::move(handle), -1);
}

// Closes a stream that close() has not ended yet. Errors have nowhere to go from here, so a caller
// who needs to know whether the data was written must call close() first.
BGZFHandle::~BGZFHandle() {
    if (inner && !finished) {
        finished = true;
        // A failed flush or drain leaves the stream without its end: the
        // inner handle is then only deleted.
        if (!writing() || finishWriting() == 0) inner->close();
    }
    if (pool) freePool();
    reportCounters();
}

// Takes ownership of the handle and starts afresh at position 0 with errors and callback cleared.
// The mode flags must be set before setUpCodec(), which asks writing() whether a compressor or a
// decompressor is needed.
int BGZFHandle::attach(std::unique_ptr<IOHandle> handle, int compressionLevel) {
    inner = std::move(handle);
    setModeFlags(inner->writing(), inner->sharesSource());
    errorCode = uint32_t(inner->error());
    level = compressionLevel;
    kind = 0;
    clearPosition();
    blocksHandedOff = blocksWritten = 0;
    callback = nullptr;
    callbackUser = nullptr;
    finished = false;
    if (setUpCodec() != 0) kind |= kZlibError;
    return inner->setBufferSize(kBlockSize);
}

int BGZFHandle::setUpCodec() {
    // Levels above 9 fall back to the default: mode "w12" reaches this as 12, becomes -1, and
    // makeDeflater() turns that into 6.
    if (level > 9) level = -1;
    if (writing()) {
        inflater.reset();
        deflater = makeDeflater(level);
        return deflater ? 0 : -1;
    }
    deflater.reset();
    inflater = makeInflater();
    return inflater ? 0 : -1;
}

void BGZFHandle::clearPosition() {
    blockLength = blockOffset = 0;
    blockAddress = nextAddress = 0;
    // A cacheLength of 0 marks the cache as empty. Address 0 cannot do that, since it is also the
    // valid address of the first block.
    cacheLength = 0;
    cacheAddress = cacheEnd = 0;
}

// An inner handle that merely ran out of data reports error 0. That pair, kIOError with errorCode
// 0, is what strerror() shows as "truncated file".
int BGZFHandle::failIO(IOHandle* from) {
    kind |= kIOError;
    errorCode = uint32_t(from ? from->error() : errno);
    return -1;
}

int BGZFHandle::reopen(const char* path, const char* mode) {
    // An "r" anywhere in the mode decides for reading, even beside a "w".
    const bool read = std::strpbrk(mode, "rR") != nullptr;
    if (!read && !std::strpbrk(mode, "wW")) {
        kind |= kUsageError;
        return -1;
    }
    // The order matters: close() may still need the pool to drain its blocks and the inner handle
    // to write them, so both are given up only afterwards.
    if (inner && !finished) close();
    if (pool) freePool();
    inner.reset();

    std::unique_ptr<IOHandle> handle;
    if (std::strcmp(path, "-") == 0) {
        handle = std::make_unique<POSIXIOHandle>(read ? 0 : 1, !read);
    } else {
        // The opener would decorate a ".gz" name with a second BGZF layer.
        handle = openRawIOHandle(path, read ? "r" : "w");
    }
    if (!handle) {
        kind = kIOError;
        errorCode = uint32_t(errno);
        return -1;
    }
    int compressionLevel = -1;
    if (!read) {
        // "w5" gives level 5 and "wu" level 0; a "u" overrides a digit. Without either, -1 asks
        // for the default.
        if (const char* digit = std::strpbrk(mode, "0123456789")) {
            compressionLevel = int(std::strtol(digit, nullptr, 10));
        }
        if (std::strchr(mode, 'u')) compressionLevel = 0;
    }
    if (attach(std::move(handle), compressionLevel) != 0) return failIO(inner.get());
    return kind ? -1 : 0;
}

std::unique_ptr<IOHandle> BGZFHandle::open(const char* path, const char* mode) {
    if (!inner) {
        kind |= kUsageError;
        errno = EBADF;
        return nullptr;
    }
    // The new file is opened through the inner handle, then wrapped in a BGZFHandle of its own
    // with the same level.
    std::unique_ptr<IOHandle> handle = inner->open(path, mode);
    if (!handle) return nullptr;
    auto opened = std::make_unique<BGZFHandle>();
    opened->attach(std::move(handle), level);
    return opened;
}

std::unique_ptr<IOHandle> BGZFHandle::clone() {
    if (!inner || writing()) {
        kind |= kUsageError;
        return nullptr;
    }
    std::unique_ptr<IOHandle> handle = inner->clone();
    if (!handle) {
        failIO(inner.get());
        return nullptr;
    }
    auto copy = std::make_unique<BGZFHandle>();
    // The copy gets its own codec, buffers and position, which starts at address 0 wherever this
    // handle stands.
    copy->attach(std::move(handle), level);
    // The copy adds its counters to this handle's when it is destroyed, so this handle has to
    // outlive its clones.
    copy->parentCounters = &counters;
    // Only the setting is passed on; the clone's cache starts empty.
    if (cache) copy->setBlockCache(true);
    return copy;
}

int BGZFHandle::setBufferSize(size_t n) {
    if (!inner) return 0;
    if (writing() && flush() != 0) return -1;
    return inner->setBufferSize(n);
}

// Gives 1 or 0 for whether the stream ends in kEOFBlock, and -1 if that cannot be told, as for a
// writer or an inner handle without size or position.
int BGZFHandle::hasEOFBlock() {
    if (!inner || writing()) return -1;
    const int64_t size = inner->size();
    const int64_t at = inner->seek(0, SEEK_CUR);
    if (size < 0 || at < 0) return -1;
    if (size < kEOFBlockSize) return 0;
    uint8_t tail[kEOFBlockSize];
    const bool got = inner->seek(size - kEOFBlockSize, SEEK_SET) >= 0 &&
                     inner->read(tail, kEOFBlockSize) == kEOFBlockSize;
    // The old position is restored before the outcome of the read is looked at, because later
    // block reads rely on the inner handle standing where it was.
    if (inner->seek(at, SEEK_SET) < 0) return failIO(inner.get());
    if (!got) return -1;
    return std::memcmp(tail, kEOFBlock, kEOFBlockSize) == 0 ? 1 : 0;
}

void BGZFHandle::setBlockCache(bool on) {
    if (writing()) return;
    if (on && !cache) {
        cache.reset(new uint8_t[kBlockSize]);
        cacheLength = 0;
    } else if (!on) {
        cache.reset();
        cacheLength = 0;
    }
}

int64_t BGZFHandle::size() {
    return inner ? inner->size() : -1;
}

void BGZFHandle::limitFetch(int64_t end) {
    // end is a virtual offset, so its block address is the upper part. A whole kBlockSize is added
    // because the block that end points into must be fetched completely. Negative values are
    // passed on as -1.
    if (inner) inner->limitFetch(end < 0 ? -1 : (end >> 16) + kBlockSize);
}

int BGZFHandle::error() {
    return int(kind);
}

const char* BGZFHandle::strerror() {
    // An I/O error hides the other kinds. With a nonzero errorCode it falls through to the text of
    // the inner handle, or else to that of the system.
    if (kind & kIOError) {
        if (errorCode == 0) return "truncated file";
    } else if (kind & kHeaderError) {
        return "corrupted or invalid header";
    } else if (kind & kZlibError) {
        return "zlib error";
    } else if (kind & kUsageError) {
        return "usage error";
    }
    if (inner && inner->error() != 0) return inner->strerror();
    return ::strerror(int(errorCode));
}

// ---- reading ----

int BGZFHandle::readRawBlock(uint8_t* scratch) {
    // Gives the stored size of the block now in scratch, 0 if the stream ends exactly between two
    // blocks, or -1. Ending within a header counts as a header error, ending within the body as an
    // I/O error.
    const ssize_t got = inner->read(scratch, kHeaderSize);
    if (got == 0) return 0;
    if (got < 0) return failIO(inner.get());
    const int total = got == kHeaderSize ? blockTotal(scratch) : -1;
    if (total < 0) {
        kind |= kHeaderError;
        return -1;
    }
    const ssize_t rest = total - kHeaderSize;
    if (inner->read(scratch + kHeaderSize, size_t(rest)) != rest) return failIO(inner.get());
    return total;
}

void BGZFHandle::keepInCache() {
    // Swapping the buffers saves a copy, but leaves the old cache bytes in block. Callers must
    // therefore reset blockLength or load a new block right after.
    std::swap(block, cache);
    cacheLength = blockLength;
    cacheAddress = blockAddress;
    cacheEnd = nextAddress;
    ++counters.caches;
}

void BGZFHandle::swapWithCache() {
    // Both sides stay valid, since lengths and addresses move with the buffers. blockOffset is
    // left alone: the caller decides where in the block to continue.
    std::swap(block, cache);
    std::swap(blockLength, cacheLength);
    std::swap(blockAddress, cacheAddress);
    std::swap(nextAddress, cacheEnd);
}

void BGZFHandle::leaveBlock() {
    // A block replaces the cached one only if it lies further on in the file, so rereading earlier
    // blocks does not push out the later one.
    if (cache && cacheAddress < blockAddress && blockLength > 0) keepInCache();
    // Moving on at once makes a fully read block report the start of the next one: after a block
    // at 100 that takes 50 stored bytes, the position is 150 << 16 and not an offset at the end of
    // block 100.
    blockAddress = nextAddress;
    blockLength = blockOffset = 0;
}

int BGZFHandle::loadBlock() {
    // After a seek, blockLength is 0 and blockOffset holds the wanted place in a block not loaded
    // yet, which must survive the load. A nonzero length means the current block is used up and
    // the next one starts at 0.
    if (blockLength != 0) blockOffset = 0;
    if (cache && cacheAddress == nextAddress && cacheLength > 0) {
        swapWithCache();
        // The inner handle still stands at the start of the block that came from the cache; it has
        // to move behind it for the next load.
        if (inner->seek(nextAddress, SEEK_SET) < 0) return failIO(inner.get());
        ++counters.hits;
        return 1;
    }
    if (cache && cacheAddress < blockAddress && blockLength > 0) keepInCache();
    const int length = inflateNext(block.get());
    if (length < 0) return -1;
    blockLength = length;
    // A length of 0 can mean an empty block or the end of the stream. Only a real block moves
    // nextAddress, so this gives 1 for the first and 0 for the second.
    return nextAddress > blockAddress ? 1 : 0;
}

// Inflates the block at nextAddress into a buffer of kBlockSize bytes, which may be the caller's
// own. That is why blockLength stays 0 here: loadBlock() sets it when the data went into the block
// buffer.
int BGZFHandle::inflateNext(uint8_t* into) {
    blockAddress = nextAddress;
    blockLength = 0;
    uint8_t* raw = threadScratch();
    const int total = readRawBlock(raw);
    if (total <= 0) return total;
    nextAddress += total;
    ++counters.reads;
    const int length = inflateBlock(inflater.get(), raw, total, into);
    if (length < 0) kind |= kZlibError;
    return length;
}

ssize_t BGZFHandle::read(void* buf, size_t n) {
    if (n == 0) return 0;
    const int rw_mode = writing();
    PLX_ASSERT(rw_mode == 0);
    if (!inner) {
        kind |= kUsageError;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t copied = 0;
    while (copied < n) {
        // Zero or negative means that a block must be loaded; it is negative after a seek into a
        // block that is not loaded yet.
        const int available = blockLength - blockOffset;
        if (available <= 0) {
            // A whole block that the caller takes entirely skips the block
            // buffer, unless the cache wants to keep it.
            if (!cache && n - copied >= size_t(kBlockSize) && (blockLength || !blockOffset)) {
                // Inflating straight into the caller's memory is allowed only with no seek offset
                // pending, as a skipped start could not be left out. Room for kBlockSize bytes is
                // required because the block's length is unknown until it is read.
                blockOffset = 0;
                const int length = inflateNext(out + copied);
                if (length < 0) return -1;
                if (nextAddress == blockAddress) return ssize_t(copied);
                copied += size_t(length);
                // The block went to the caller whole, so the position is already that of the next
                // one.
                blockAddress = nextAddress;
                continue;
            }
            const int loaded = loadBlock();
            if (loaded < 0) return -1;
            if (loaded == 0) return ssize_t(copied);
            continue;
        }
        const size_t chunk = std::min(n - copied, size_t(available));
        std::memcpy(out + copied, block.get() + blockOffset, chunk);
        blockOffset += int32_t(chunk);
        copied += chunk;
    }
    if (blockOffset == blockLength) leaveBlock();
    return ssize_t(n);
}

// Copies up to and including the delimiter, and adds no terminator. The caller must look at the
// last byte to tell a found delimiter from a full buffer or the end of the stream.
ssize_t BGZFHandle::read_until(void* buf, size_t n, char delim) {
    if (n == 0) return 0;
    const int rw_mode = writing();
    PLX_ASSERT(rw_mode == 0);
    if (!inner) {
        kind |= kUsageError;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t copied = 0;
    while (copied < n) {
        const int available = blockLength - blockOffset;
        if (available <= 0) {
            const int loaded = loadBlock();
            if (loaded < 0) return -1;
            if (loaded == 0) return ssize_t(copied);
            continue;
        }
        const uint8_t* from = block.get() + blockOffset;
        size_t chunk = std::min(n - copied, size_t(available));
        const void* hit = std::memchr(from, delim, chunk);
        if (hit) chunk = size_t(static_cast<const uint8_t*>(hit) - from) + 1;
        std::memcpy(out + copied, from, chunk);
        blockOffset += int32_t(chunk);
        copied += chunk;
        if (hit) break;
    }
    if (blockOffset == blockLength) leaveBlock();
    return ssize_t(copied);
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
    // A seek by 0 from the current place tells the position, for writers too. Block 100 with
    // offset 20 gives 100 * 65536 + 20 = 6553620.
    if (whence == SEEK_CUR && offset == 0) return blockAddress << 16 | blockOffset;
    if (writing() || whence != SEEK_SET || offset < 0 || !inner) {
        kind |= kUsageError;
        return -1;
    }
    const int64_t target = offset >> 16;
    const int32_t within = int32_t(offset & 0xffff);
    // Within the current block only the offset changes, so neither the inner handle nor the loaded
    // data is touched.
    if (target == blockAddress) {
        blockOffset = within;
        return 0;
    }
    ++counters.seeks;
    if (cache && target == cacheAddress && cacheLength > 0) {
        swapWithCache();
        blockOffset = within;
        ++counters.hits;
        if (inner->seek(nextAddress, SEEK_SET) < 0) return failIO(inner.get());
        return 0;
    }
    if (cache && blockAddress > cacheAddress && blockLength > 0) keepInCache();
    // Nothing is read yet: the length of 0 together with the offset tells the next load where to
    // continue.
    blockAddress = nextAddress = target;
    blockOffset = within;
    blockLength = 0;
    if (inner->seek(target, SEEK_SET) < 0) return failIO(inner.get());
    return 0;
}

// ---- writing ----

ssize_t BGZFHandle::write(const void* buf, size_t n) {
    if (!writing() || !inner) {
        kind |= kUsageError;
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        const size_t chunk = std::min(n - done, size_t(kBlockPayload - blockOffset));
        std::memcpy(block.get() + blockOffset, in + done, chunk);
        blockOffset += int32_t(chunk);
        done += chunk;
        // A full block is flushed at once, so between calls blockOffset stays below kBlockPayload
        // and each round has room for at least one byte.
        if (blockOffset == kBlockPayload && flush() != 0) return -1;
    }
    return ssize_t(n);
}

// Called before writing a record of n bytes, this keeps the record within one block. A record
// larger than kBlockPayload is still split by write().
int BGZFHandle::flushIfFull(size_t n) {
    return size_t(blockOffset) + n > size_t(kBlockPayload) ? flush() : 0;
}

int BGZFHandle::flush() {
    if (!writing() || !inner) {
        kind |= kUsageError;
        return -1;
    }
    // Without pending payload nothing is written, so repeated flushes add no empty blocks to the
    // stream.
    if (blockOffset == 0) return 0;
    if (pool && poolHasBlocks()) {
        Block* b = nullptr;
        if (reclaimBlock(&b) < 0) return -1;
        PLX_ASSERT(b);
        handOff(b);
        return 0;
    }
    return flushInline();
}

int BGZFHandle::flushInline() {
    uint8_t* out = threadScratch();
    const int length = compressBlock(deflater.get(), out, block.get(), blockOffset);
    if (length < 0) {
        kind |= kZlibError;
        return -1;
    }
    if (inner->write(out, size_t(length)) != length) return failIO(inner.get());
    // A pooled writer without Blocks still owes its positions to the callback.
    if (pool && callback) callback(callbackUser, blocksWritten, blockAddress);
    // The address moves only after the callback, which gets the start of the block just written.
    // blockOffset is cleared last and only on success, so a failed block keeps its payload.
    blockAddress += length;
    ++blocksWritten;
    ++blocksHandedOff;
    blockOffset = 0;
    return 0;
}

// The order is fixed: pending payload first, then the blocks still with the pool, and the end
// block behind all of them.
int BGZFHandle::finishWriting() {
    if (flush() != 0) return -1;
    if (pool && drain() != 0) return -1;
    if (inner->write(kEOFBlock, kEOFBlockSize) != kEOFBlockSize || inner->flush() != 0) {
        return failIO(inner.get());
    }
    return 0;
}

int BGZFHandle::close() {
    if (!inner) return 0;
    if (finished) return kind ? -1 : 0;
    // Set before anything can fail, so that neither a second close() nor the destructor tries to
    // end the stream again. A repeated call reports the recorded errors.
    finished = true;
    if (writing()) {
        if (finishWriting() != 0) return -1;
        deflater.reset();
    } else {
        inflater.reset();
    }
    clearPosition();
    if (inner->close() != 0) return failIO(inner.get());
    return kind ? -1 : 0;
}

// ---- copying between streams ----

int BGZFHandle::copyFrom(IOHandle* source, int64_t begin, int64_t end, BlockMap* map) {
    // Copies the virtual range from begin to end in three parts: the rest of a partly used first
    // block is recompressed, whole blocks are passed on in stored form, and the start of the last
    // block is recompressed. From 100 << 16 | 20 to 500 << 16 | 30, the bytes from 20 on in block
    // 100 and the first 30 of block 500 take the slow way.
    auto* src = dynamic_cast<BGZFHandle*>(source);
    if (!src) {
        kind |= kUsageError;
        errorCode = EINVAL;
        return -1;
    }
    // Raw blocks would overtake the ones still compressing on a pool.
    if (!writing() || !inner || pool || src->writing() || !src->inner) {
        kind |= kUsageError;
        return -1;
    }
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    const int64_t endBlock = end >> 16;
    const int32_t endWithin = int32_t(end & 0xffff);
    // A source that ends before the range does is a truncated copy.
    auto truncated = [src] {
        src->kind |= kIOError;
        src->errorCode = 0;
        return -2;
    };

    int64_t key = begin;
    if (src->blockOffset > 0) {
        if (src->blockLength == 0) {
            const int loaded = src->loadBlock();
            if (loaded < 0) return -2;
            if (loaded == 0) return truncated();
        }
        const bool endsHere = endBlock == src->blockAddress;
        const int32_t stop = endsHere ? endWithin : src->blockLength;
        if (stop > src->blockLength || src->blockOffset > stop) return truncated();
        const int32_t take = stop - src->blockOffset;
        // Starting a new block when the piece would overflow this one keeps a piece of up to
        // kBlockPayload bytes together, so that the single map entry holds for all its offsets.
        if (blockOffset + take > kBlockPayload && flush() < 0) return -3;
        if (map) map->insert({begin, blockAddress << 16 | blockOffset});
        if (write(src->block.get() + src->blockOffset, size_t(take)) != take) return -3;
        if (endsHere) {
            src->blockOffset = stop;
            return 0;
        }
        src->leaveBlock();
        // leaveBlock() has moved blockAddress to the following block, so this is the source offset
        // at which the raw part begins.
        key = src->blockAddress << 16;
    }

    // Pending payload must be written before the raw blocks, or they would overtake it. It also
    // makes blockAddress the exact place where the first raw block lands, which the map records.
    if (flush() < 0) return -3;
    if (map) map->insert({key, blockAddress << 16});
    // If the block at blockAddress is already loaded, the inner handle stands behind it and has to
    // go back to copy its stored form. The loaded data is then dropped so that state and position
    // agree.
    if (src->inner->seek(src->blockAddress, SEEK_SET) < 0) return src->failIO(src->inner.get());
    src->nextAddress = src->blockAddress;
    src->blockLength = src->blockOffset = 0;
    uint8_t* raw = threadScratch();
    while (src->blockAddress < endBlock) {
        const int total = src->readRawBlock(raw);
        if (total < 0) return -2;
        if (total == 0) return truncated();
        if (inner->write(raw, size_t(total)) != total) {
            failIO(inner.get());
            return -3;
        }
        blockAddress += total;
        src->blockAddress += total;
        src->nextAddress = src->blockAddress;
    }
    // end must name a block start of the source.
    if (src->blockAddress != endBlock) {
        src->kind |= kUsageError;
        return -2;
    }
    // nextAddress equals endBlock here, so loadBlock() brings in exactly the block whose first
    // endWithin bytes are still due.
    if (endWithin > 0) {
        src->blockOffset = 0;
        const int loaded = src->loadBlock();
        if (loaded < 0) return -2;
        if (loaded == 0 || endWithin > src->blockLength) return truncated();
        if (write(src->block.get(), size_t(endWithin)) != endWithin) return -3;
        src->blockOffset = endWithin;
    }
    return 0;
}

// Copies from the source's current position to its end: the rest of the current block through
// write(), all others in stored form. Gives 0 when done, -1 for unsuitable handles, -2 if the
// source failed and -3 if writing here failed.
int BGZFHandle::copyRest(BGZFHandle* src) {
    // Raw blocks would overtake the ones still compressing on a pool.
    if (!src || src == this || !writing() || !inner || pool || src->writing() || !src->inner) {
        kind |= kUsageError;
        return -1;
    }
    // A seek into the middle of a block leaves it unloaded; its data is needed to recompress only
    // the part behind the offset.
    if (src->blockLength == 0 && src->blockOffset > 0) {
        const int loaded = src->loadBlock();
        if (loaded < 0) return -2;
        if (loaded == 0) {
            // A position inside a block the source does not have.
            src->kind |= kIOError;
            src->errorCode = 0;
            return -2;
        }
    }
    if (src->blockLength > 0) {
        const int32_t take = src->blockLength - src->blockOffset;
        // Negative means the offset lies beyond the end of the block.
        if (take < 0) {
            src->kind |= kUsageError;
            return -2;
        }
        if (take > 0 && write(src->block.get() + src->blockOffset, size_t(take)) != take) return -3;
        src->leaveBlock();
    }
    if (flush() < 0) return -3;
    // The source must stand at the first block not copied yet, whatever was loaded before, since
    // readRawBlock() reads from the inner handle's current position.
    if (src->inner->seek(src->blockAddress, SEEK_SET) < 0) {
        src->failIO(src->inner.get());
        return -2;
    }
    src->nextAddress = src->blockAddress;
    src->blockLength = src->blockOffset = 0;
    uint8_t* raw = threadScratch();
    for (;;) {
        const int total = src->readRawBlock(raw);
        if (total < 0) return -2;
        if (total == 0) return 0;
        if (inner->write(raw, size_t(total)) != total) {
            failIO(inner.get());
            return -3;
        }
        blockAddress += total;
        src->blockAddress += total;
        src->nextAddress = src->blockAddress;
    }
}

// ---- reporting ----

void BGZFHandle::reportCounters() {
    if (!dumpStat) return;
    // Clones hand their counts to the parent and print nothing, so one line covers them together.
    // Handles that had no counted seek stay silent.
    if (parentCounters) {
        addToSourceCounters(*parentCounters, counters);
    } else if (counters.seeks > 0) {
        std::fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n",
                     (unsigned long)counters.seeks, (unsigned long)counters.reads,
                     (unsigned long)counters.caches, (unsigned long)counters.hits,
                     (long)(inner ? inner->size() : -1));
    }
}

bool isBGZFFile(const char* path) {
    // Probe the stored bytes: the opener would decode a ".gz" name first.
    std::unique_ptr<IOHandle> handle = openRawIOHandle(path, "r");
    if (!handle) return false;
    uint8_t head[BGZFHandle::kHeaderSize];
    // Sixteen bytes are compared and not the whole header, because the size field behind them
    // differs from block to block. A file shorter than a header is not BGZF.
    return handle->read(head, sizeof head) == ssize_t(sizeof head) &&
           std::memcmp(head, BGZFHandle::kEOFBlock, 16) == 0;
}

}  // namespace plx
