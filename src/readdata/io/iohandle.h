// Byte streams: every file the system reads or writes goes through IOHandle.
// Failures are return values (-1 or another negative code) plus an
// errno-style code kept in the handle, never exceptions. One thread uses a
// handle at a time; parallel readers of one source each take a clone.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace plx {

// Where copied source offsets land in the destination (virtual offsets for
// BGZF). insert() keeps an existing key's value.
using BlockMap = std::map<int64_t, int64_t>;

class IOHandle {
  public:
    virtual ~IOHandle() = default;

    // A second reading handle on the same source with its own position and
    // buffer; null (error set) when the handle cannot be cloned.
    virtual std::unique_ptr<IOHandle> clone() = 0;
    // Opens another path with a handle of this kind; null with errno set.
    virtual std::unique_ptr<IOHandle> open(const char* path, const char* mode) = 0;
    // 0, or -1 when any failure left an error code.
    virtual int close() = 0;
    virtual int setBufferSize(size_t n);
    // Bytes read; fewer than n only at the end of the data; -1 on error.
    virtual ssize_t read(void* buf, size_t n) = 0;
    virtual ssize_t write(const void* buf, size_t n) = 0;
    // The new position, or -1. seek(0, SEEK_CUR) tells.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    // Copies up to and including delim, or n bytes; no NUL is added.
    virtual ssize_t read_until(void* buf, size_t n, char delim) = 0;
    virtual int flush() = 0;
    // Appends src's bytes [begin, end) to this handle: 0, -2 on a source read
    // failure, -3 on a write failure. The plain form ignores map.
    virtual int copyFrom(IOHandle* src, int64_t begin, int64_t end, BlockMap* map);
    virtual int64_t size();
    // A reader that knows where its present run of reads ends tells it here:
    // a handle that fetches ahead in large windows then fetches nothing at or
    // past end while reading before it. -1 lifts the limit; a limit that the
    // position has reached no longer applies.
    virtual void limitFetch(int64_t end) { (void)end; }
    virtual int error() { return static_cast<int>(errorCode); }
    virtual const char* strerror();

    int vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    bool writing() const { return modeFlags & kWriteMode; }
    bool sharesSource() const { return modeFlags & kShared; }

  protected:
    static constexpr uint8_t kWriteMode = 1;  // rw_mode
    static constexpr uint8_t kShared = 2;     // a clone sharing its parent's source

    void setModeFlags(bool write, bool shared) {
        modeFlags = uint8_t((write ? kWriteMode : 0) | (shared ? kShared : 0));
    }

    uint8_t modeFlags = 0;
    uint32_t errorCode = 0;
};

// One buffer used for either reading or writing.
class BufferIOHandle : public IOHandle {
  public:
    BufferIOHandle(bool write, size_t size);
    ~BufferIOHandle() override;

    int setBufferSize(size_t n) override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;

    // Refills the buffer from the source: 0 (available 0 at its end) or -1.
    virtual int fill() = 0;

  protected:
    // A reading seek to a target that the buffer holds moves only the
    // cursor: true then. Otherwise the buffer is emptied (false) and the
    // caller moves the source.
    bool seekInBuffer(int64_t target);

  private:
    // read (delim < 0) and read_until: copies up to n bytes, or through delim.
    ssize_t copyOut(void* buf, size_t n, int delim);

  protected:
    uint8_t* buffer = nullptr;
    uint8_t* cursor = nullptr;  // next byte out (reading) or free byte (writing)
    int64_t bufferSize = 0;
    int64_t available = 0;  // bytes left to read, or free bytes when writing
    int64_t position = 0;   // source offset past the buffered data, or of its first byte
};

// A local file or an inherited descriptor.
class POSIXIOHandle : public BufferIOHandle {
  public:
    static constexpr size_t kBufferSize = 16384;

    // A closed prototype: only open() is of use.
    POSIXIOHandle();
    // Wraps an open descriptor (standard input or output, an inherited one);
    // closing the handle closes it.
    POSIXIOHandle(int fd, bool write);
    ~POSIXIOHandle() override;

    std::unique_ptr<IOHandle> clone() override;
    // mode "w" creates or truncates, "q" reads without blocking, else reads.
    std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    ssize_t read_until(void* buf, size_t n, char delim) override;
    int flush() override;
    int64_t size() override { return fileSize; }
    int fill() override;

  private:
    int fd = -1;
    int64_t fileSize = -1;  // measured when the handle was made; -1 unseekable
};

// Opens a path through the handle registered for its scheme prefix
// ("http://", ...; a local file when none matches), then through every
// decorator that claims the path (BGZF for a last extension of exactly "gz").
// Mode "r", "w" or "q". Null with errno set on failure.
std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode);
// The same without the decorators.
std::unique_ptr<IOHandle> openRawIOHandle(const char* path, const char* mode);

// Handles register before main; a later registration of the same scheme
// replaces the earlier one.
using IOSchemeOpener = std::unique_ptr<IOHandle> (*)(const char* path, const char* mode);
void registerIOScheme(const char* prefix, IOSchemeOpener open);

struct IOHandleDecorator {
    bool (*claims)(const char* path);
    // Wraps a handle opened on a claimed path; null with errno set.
    std::unique_ptr<IOHandle> (*wrap)(std::unique_ptr<IOHandle> inner);
};
void registerIOHandleDecorator(IOHandleDecorator decorator);

// Stored size of a path in bytes; -1 when it cannot be opened.
int64_t getFileSize(const char* path);

// A remote handle opened only to learn something of its name (that it is
// there, its size, its format), unused or sought back to its start: the
// calling thread's next openRawIOHandle of the same name for reading takes
// it instead of asking the server again. One per thread; a later one
// replaces it. pathExists and getFileSize keep theirs.
void keepForNextOpen(const char* path, std::unique_ptr<IOHandle> handle);

// The opening of one input: everything asked of its source before its reads
// start (size, format probe, index, the data itself). Within it, a remote
// source whose open timed out is not asked again: the rest of the opening
// fails at once, so a silent server costs the tries of one request, not of
// each. Openings nest on a thread; the outermost one forgets what it noted.
class InputOpening {
  public:
    InputOpening();
    ~InputOpening();
    InputOpening(const InputOpening&) = delete;
    InputOpening& operator=(const InputOpening&) = delete;
};

// For scheme handlers: a source (a name the handler chooses, such as its
// host) whose open timed out, noted for the thread's present opening; and
// whether one was. Outside an opening nothing is noted.
void noteTimedOutSource(const std::string& source);
bool sourceTimedOut(const std::string& source);

// True when path starts with a registered scheme prefix ("http://", ...):
// it names no local file, so stat() and access() know nothing of it.
bool isRemotePath(const char* path);
// Whether an input is there: a local path through stat(), a remote name by
// opening it (one request; the handle is kept for the next open).
bool pathExists(const char* path);

}  // namespace plx
