/*
 * Implements buffered byte streams and the opening of paths through scheme handlers and
 * decorators. Reads drain a buffer through copyOut, which calls fill when it runs dry; writes
 * gather in the same buffer until flush empties it. In both directions cursor, available and
 * position together give the logical offset, so they have to change together. Opening picks a
 * handler by path prefix, may take back a remote handle this thread kept, and then lets decorators
 * wrap the result. The scheme and decorator tables are process-wide, while the kept handle and the
 * timed-out sources are per thread.
 */
#include "readdata/io/iohandle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/cleanup.h"

namespace plx {

// ---- IOHandle ----

int IOHandle::setBufferSize(size_t) {
    return 0;
}

int IOHandle::copyFrom(IOHandle* src, int64_t begin, int64_t end, BlockMap*) {
    if (src->seek(begin, SEEK_SET) < 0) {
        errorCode = src->error() ? uint32_t(src->error()) : EINVAL;
        return -2;
    }
    char piece[1024];
    while (begin < end) {
        // The cap keeps the last piece inside the range: 2500 bytes are copied as 1024, 1024 and
        // 452.
        ssize_t got = src->read(piece, size_t(std::min<int64_t>(end - begin, sizeof piece)));
        if (got < 0) return -2;
        if (got == 0) {
            // The source ended before the range did: the copy is incomplete.
            errorCode = EIO;
            return -2;
        }
        if (write(piece, size_t(got)) != got) return -3;
        begin += got;
    }
    return 0;
}

// Finds the length by seeking to the end and back, so it needs a handle that can seek;
// POSIXIOHandle answers from its stored length instead.
int64_t IOHandle::size() {
    int64_t here = seek(0, SEEK_CUR);
    int64_t end = seek(0, SEEK_END);
    seek(here, SEEK_SET);
    return end;
}

const char* IOHandle::strerror() {
    return ::strerror(int(errorCode));
}

int IOHandle::vprintf(const char* fmt, va_list ap) {
    char local[1024];
    va_list again;
    // The first vsnprintf consumes ap, so a second pass over the arguments needs its own copy.
    va_copy(again, ap);
    int length = std::vsnprintf(local, sizeof local, fmt, ap);
    int result;
    if (length < 0) {
        errorCode = EINVAL;
        // The length excludes the terminating NUL: 1023 characters still fit in local, while 1024
        // take the heap path with 1025 bytes.
        result = -1;
    } else if (size_t(length) < sizeof local) {
        result = int(write(local, size_t(length)));
    } else {
        std::vector<char> text(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        result = int(write(text.data(), size_t(length)));
    }
    va_end(again);
    return result;
}

int IOHandle::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = vprintf(fmt, ap);
    va_end(ap);
    return result;
}

// ---- BufferIOHandle ----

BufferIOHandle::BufferIOHandle(bool write, size_t size) {
    setModeFlags(write, false);
    buffer = new uint8_t[size];
    cursor = buffer;
    bufferSize = int64_t(size);
    // A writer starts with the whole buffer free; a reader starts with nothing buffered, which
    // makes its first read call fill.
    available = write ? bufferSize : 0;
}

BufferIOHandle::~BufferIOHandle() {
    delete[] buffer;
}

// Pending output is flushed first, since the buffer may be replaced. A reader loses its buffered
// bytes while position stays past them, so it must seek to go on from where it was. With n of 0
// the buffer keeps its size and is only emptied.
int BufferIOHandle::setBufferSize(size_t n) {
    if (writing() && flush() != 0) return -1;
    if (n > 0) {
        delete[] buffer;
        buffer = new uint8_t[n];
        bufferSize = int64_t(n);
    }
    cursor = buffer;
    available = writing() ? bufferSize : 0;
    return 0;
}

ssize_t BufferIOHandle::read(void* buf, size_t n) {
    return copyOut(buf, n, -1);
}

ssize_t BufferIOHandle::read_until(void* buf, size_t n, char delim) {
    // The cast keeps a delimiter byte of 0xff at 255; as a negative int it would be taken for "no
    // delimiter".
    return copyOut(buf, n, static_cast<unsigned char>(delim));
}

// Loops over buffer refills, so a line may span several of them. With "ab\ncd" buffered and '\n'
// as delimiter, 3 bytes are copied and the cursor stops at 'c'. A failed refill gives -1 even when
// earlier bytes were already copied.
ssize_t BufferIOHandle::copyOut(void* buf, size_t n, int delim) {
    if (writing()) {
        errorCode = EBADF;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t copied = 0;
    while (copied < n) {
        if (available == 0) {
            if (fill() < 0) return -1;
            // A fill that succeeds but leaves nothing available means the end of the data, hence
            // the short count.
            if (available == 0) return ssize_t(copied);
        }
        size_t chunk = std::min<size_t>(n - copied, size_t(available));
        const void* hit = delim >= 0 ? std::memchr(cursor, delim, chunk) : nullptr;
        if (hit) chunk = size_t(static_cast<const uint8_t*>(hit) - cursor) + 1;
        std::memcpy(out + copied, cursor, chunk);
        cursor += chunk;
        available -= int64_t(chunk);
        copied += chunk;
        if (hit) break;
    }
    return ssize_t(copied);
}

ssize_t BufferIOHandle::write(const void* buf, size_t n) {
    if (!writing()) {
        errorCode = EBADF;
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        // Flushes only when more bytes are waiting and no room is left, so a write that exactly
        // fills the buffer stays there. A returned n therefore means accepted, not yet handed to
        // the source.
        if (available == 0 && flush() < 0) return -1;
        size_t chunk = std::min<size_t>(n - done, size_t(available));
        std::memcpy(cursor, in + done, chunk);
        cursor += chunk;
        available -= int64_t(chunk);
        done += chunk;
    }
    return ssize_t(n);
}

// Position is the source offset just past the buffered data. With position 100 and 40 bytes
// buffered, targets 60 to 99 are held; target 70 leaves 30 available and puts the cursor at buffer
// + 10.
bool BufferIOHandle::seekInBuffer(int64_t target) {
    const int64_t buffered = cursor - buffer + available;  // bytes of data in the buffer
    if (target >= position - buffered && target < position) {
        available = position - target;
        cursor = buffer + buffered - available;
        return true;
    }
    cursor = buffer;
    available = 0;
    return false;
}

// ---- POSIXIOHandle ----

namespace {

// Length of an open descriptor, leaving it at offset 0; -1 when it cannot seek.
int64_t measure(int fd) {
    // Pipes and terminals make lseek fail; the resulting -1 later makes seek refuse everything but
    // a tell.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) lseek(fd, 0, SEEK_SET);
    return end;
}

}  // namespace

POSIXIOHandle::POSIXIOHandle() : BufferIOHandle(false, kBufferSize) {}

POSIXIOHandle::POSIXIOHandle(int fd, bool write) : BufferIOHandle(write, kBufferSize), fd(fd) {
    if (fd >= 0) fileSize = measure(fd);
}

POSIXIOHandle::~POSIXIOHandle() {
    if (fd < 0) return;
    // Must happen here, because the base destructor frees the buffer. A failure at this point is
    // not reported; a writer that needs to know calls close first.
    if (writing()) flush();
    if (!sharesSource()) ::close(fd);
}

std::unique_ptr<IOHandle> POSIXIOHandle::clone() {
    if (fd < 0 || writing()) {
        errorCode = EBADF;
        return nullptr;
    }
    auto copy = std::make_unique<POSIXIOHandle>();
    // The descriptor is borrowed: a clone does not close it, so the handle that owns it has to
    // stay open as long as clones read. The clone starts at offset 0 with an empty buffer.
    copy->fd = fd;
    copy->fileSize = fileSize;
    copy->setModeFlags(false, true);
    return copy;
}

std::unique_ptr<IOHandle> POSIXIOHandle::open(const char* path, const char* mode) {
    int flags = O_RDONLY;
    bool write = mode[0] == 'w';
    if (write) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (mode[0] == 'q') {
        flags = O_RDONLY | O_NONBLOCK;
    }
    // A write reopens what may be a part file of the run: through the
    // clean-up registry, which does not make it again once removed.
    int descriptor = write ? openForWriting(path, flags) : ::open(path, flags | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    return std::make_unique<POSIXIOHandle>(descriptor, write);
}

int POSIXIOHandle::close() {
    if (fd >= 0) {
        if (writing()) flush();
        // An error already recorded, such as one from the flush, is kept over that of close.
        // Nothing in this class clears errorCode, so a failure from any earlier call also makes
        // the result -1.
        if (!sharesSource() && ::close(fd) != 0 && errorCode == 0) errorCode = uint32_t(errno);
        fd = -1;
    }
    return errorCode ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n) {
    if (fd < 0) {
        errorCode = EBADF;
        return -1;
    }
    return BufferIOHandle::read(buf, n);
}

ssize_t POSIXIOHandle::read_until(void* buf, size_t n, char delim) {
    if (fd < 0) {
        errorCode = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(buf, n, delim);
}

ssize_t POSIXIOHandle::write(const void* buf, size_t n) {
    if (fd < 0) {
        errorCode = EBADF;
        return -1;
    }
    return BufferIOHandle::write(buf, n);
}

int POSIXIOHandle::fill() {
    PLX_ASSERT(!writing());
    // A clone reads with pread at its own position, leaving the descriptor's shared offset alone;
    // this is what lets clones read independently of each other.
    ssize_t got = sharesSource() ? ::pread(fd, buffer, size_t(bufferSize), position)
                                 : ::read(fd, buffer, size_t(bufferSize));
    if (got < 0) {
        errorCode = uint32_t(errno);
        return -1;
    }
    position += got;
    available = got;
    cursor = buffer;
    return 0;
}

int POSIXIOHandle::flush() {
    if (!writing() || fd < 0) {
        errorCode = EBADF;
        return -1;
    }
    // The used part of the buffer. The loop below handles partial writes by advancing position and
    // cursor together.
    int64_t pending = bufferSize - available;
    cursor = buffer;
    while (pending > 0) {
        ssize_t put = sharesSource() ? ::pwrite(fd, cursor, size_t(pending), position)
                                     : ::write(fd, cursor, size_t(pending));
        if (put < 0) {
            if (errno == EINTR) continue;
            errorCode = uint32_t(errno);
            // Keep the unwritten bytes at the start of the buffer.
            std::memmove(buffer, cursor, size_t(pending));
            // If 100 bytes were pending and 60 went out, the other 40 now lead the buffer and
            // position has moved by 60, so a later flush resumes without loss or repetition.
            cursor = buffer + pending;
            available = bufferSize - pending;
            return -1;
        }
        position += put;
        cursor += put;
        pending -= put;
    }
    cursor = buffer;
    available = bufferSize;
    return 0;
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
    if (fd < 0) {
        errorCode = EBADF;
        return -1;
    }
    if (whence == SEEK_CUR && offset == 0) {
        // Works on unseekable descriptors too. A reader with position 16384 and 16000 bytes still
        // available is at 384; a writer adds its unflushed bytes to position instead.
        return writing() ? position + (bufferSize - available) : position - available;
    }
    if (writing() || fileSize < 0) {
        errorCode = EBADF;
        return -1;
    }
    // Relative seeks start from the logical offset, since the descriptor itself already stands
    // past the read-ahead.
    int64_t target = whence == SEEK_CUR   ? offset + position - available
                     : whence == SEEK_END ? offset + fileSize
                                          : offset;
    if (target < 0 || target > fileSize) {
        errorCode = EINVAL;
        return -1;
    }
    if (seekInBuffer(target)) return target;
    // The buffer is empty by now. No system call is needed when the source already stands at
    // target, nor for a clone, whose pread takes position directly.
    if (target != position && !sharesSource()) {
        if (lseek(fd, target, SEEK_SET) < 0) {
            errorCode = uint32_t(errno);
            return -1;
        }
    }
    position = target;
    return target;
}

// ---- opening by path ----

namespace {

struct Openers {
    std::vector<std::pair<std::string, IOSchemeOpener>> schemes;
    std::vector<IOHandleDecorator> decorators;
};

// Remote objects are reached through these schemes; until their handles
// register, such a path is refused rather than taken for a local file.
std::unique_ptr<IOHandle> refuseRemote(const char*, const char*) {
    errno = EPROTONOSUPPORT;
    return nullptr;
}

Openers& openers() {
    // A function-local static is built on first use, so registrations made during static
    // initialization find the table ready.
    static Openers o{{{"s3://", refuseRemote}, {"http://", refuseRemote}, {"https://", refuseRemote}},
                     {}};
    return o;
}

}  // namespace

void registerIOScheme(const char* prefix, IOSchemeOpener open) {
    auto& schemes = openers().schemes;
    for (auto& [known, opener] : schemes) {
        if (known == prefix) {
            // Replaces in place, which is how a real handler takes over from refuseRemote.
            opener = open;
            return;
        }
    }
    schemes.emplace_back(prefix, open);
}

void registerIOHandleDecorator(IOHandleDecorator decorator) {
    openers().decorators.push_back(decorator);
}

namespace {

IOSchemeOpener schemeOpener(const char* path) {
    for (const auto& [prefix, open] : openers().schemes) {
        if (std::strncmp(path, prefix.c_str(), prefix.size()) == 0) return open;
    }
    return nullptr;
}

}  // namespace

namespace {

// The remote handle that keepForNextOpen holds for this thread.
struct Kept {
    std::string path;
    std::unique_ptr<IOHandle> handle;
};
thread_local Kept kept;

}  // namespace

void keepForNextOpen(const char* path, std::unique_ptr<IOHandle> handle) {
    // A handle that cannot be kept is simply destroyed on return, as this function owns it.
    if (!handle || handle->writing() || !schemeOpener(path)) return;
    // Its next owner may set the buffer size, which drops buffered bytes:
    // none stay buffered, and the source stands where the reads go on.
    const int64_t at = handle->seek(0, SEEK_CUR);
    if (at < 0 || handle->setBufferSize(0) != 0 || handle->seek(at, SEEK_SET) != at) return;
    kept.path = path;
    kept.handle = std::move(handle);
}

std::unique_ptr<IOHandle> openRawIOHandle(const char* path, const char* mode) {
    if (IOSchemeOpener open = schemeOpener(path)) {
        // Only an exact path match opened for reading takes the kept handle; otherwise it stays
        // for a later open. Moving it out leaves kept.handle null, so it is handed over once.
        if (kept.handle && mode[0] != 'w' && kept.path == path) {
            kept.path.clear();
            return std::move(kept.handle);
        }
        return open(path, mode);
    }
    return POSIXIOHandle().open(path, mode);
}

namespace {

// The thread's present opening: its depth and the sources that timed out.
struct Opening {
    int depth = 0;
    std::vector<std::string> timedOut;
};
thread_local Opening opening;

}  // namespace

InputOpening::InputOpening() {
    ++opening.depth;
}

InputOpening::~InputOpening() {
    // With two nested openings, leaving the inner one takes depth from 2 to 1 and keeps the notes;
    // leaving the outer one reaches 0 and clears them.
    if (--opening.depth == 0) opening.timedOut.clear();
}

void noteTimedOutSource(const std::string& source) {
    if (opening.depth > 0 && !sourceTimedOut(source)) opening.timedOut.push_back(source);
}

bool sourceTimedOut(const std::string& source) {
    return std::find(opening.timedOut.begin(), opening.timedOut.end(), source) !=
           opening.timedOut.end();
}

bool isRemotePath(const char* path) {
    return schemeOpener(path) != nullptr;
}

bool pathExists(const char* path) {
    if (schemeOpener(path)) {
        std::unique_ptr<IOHandle> handle = openRawIOHandle(path, "q");
        if (!handle) return false;
        keepForNextOpen(path, std::move(handle));
        return true;
    }
    struct stat st;
    return ::stat(path, &st) == 0;
}

std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode) {
    std::unique_ptr<IOHandle> handle = openRawIOHandle(path, mode);
    for (const IOHandleDecorator& d : openers().decorators) {
        // Decorators apply in registration order, each wrapping the previous result. A wrap that
        // returns null ends the chain, and the caller gets null.
        if (handle && d.claims(path)) handle = d.wrap(std::move(handle));
    }
    return handle;
}

int64_t getFileSize(const char* path) {
    if (isRemotePath(path)) {
        // The stored length whatever the name's extension: the raw handle's.
        std::unique_ptr<IOHandle> handle = openRawIOHandle(path, "q");
        if (!handle) return -1;
        const int64_t size = handle->size();
        keepForNextOpen(path, std::move(handle));
        return size;
    }
    std::unique_ptr<IOHandle> handle = openIOHandle(path, "q");
    return handle ? handle->size() : -1;
}

}  // namespace plx
