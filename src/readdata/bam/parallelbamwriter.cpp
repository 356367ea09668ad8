#include "readdata/bam/parallelbamwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/bam/bamimpl.h"

namespace plx {

namespace {

constexpr int kEOFSize = BAMImpl::kEOFMarkerSize;
// The header part is copied through a small buffer.
constexpr size_t kCopyChunk = 16384;

// Reads exactly n bytes at offset; false when the file ends first (it is
// shorter than recorded) or the read fails, with errno set.
bool readFully(int fd, uint8_t* buf, size_t n, int64_t offset) {
    while (n > 0) {
        const ssize_t got = pread(fd, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        buf += got;
        n -= size_t(got);
        offset += got;
    }
    return true;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd(fd) {}
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

    int fd;
};

}  // namespace

// ---- ParallelReadWriter ----

ParallelReadWriter::ParallelReadWriter(const std::string& outputPath,
                                       const std::map<std::string, std::string>& options, int level)
    : outputPath(outputPath), level(level), options(options) {}

ParallelReadWriter::~ParallelReadWriter() = default;

// ---- AsyncFileWriter ----

AsyncFileWriter::AsyncFileWriter(FILE* out, const std::string& path)
    : out(out), path(path), freeBuffers(INT32_MAX), filledBuffers(INT32_MAX) {
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<WriteBuffer>(kBufferSize));
        freeBuffers.push(buffers.back().get());
    }
    pool.addThread([this] { writerLoop(); });
}

AsyncFileWriter::~AsyncFileWriter() {
    if (finished) return;
    filledBuffers.push(nullptr);
    pool.shutdown();
}

void AsyncFileWriter::writerLoop() {
    while (WriteBuffer* b = filledBuffers.pop()) {
        const size_t put = std::fwrite(b->data.get(), 1, size_t(b->length), out);
        b->written = int32_t(put);
        b->error = put == size_t(b->length) ? 0 : (errno ? errno : EIO);
        freeBuffers.push(b);
    }
}

void AsyncFileWriter::fail(int error) {
    PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", path,
              std::strerror(error ? error : EIO));
}

WriteBuffer* AsyncFileWriter::takeBuffer() {
    WriteBuffer* b = freeBuffers.pop();
    if (!b->clean()) {
        const int error = b->error;
        giveBack(b);
        fail(error);
    }
    return b;
}

void AsyncFileWriter::pushFilled(WriteBuffer* buffer) {
    buffer->written = 0;
    buffer->error = 0;
    filledBuffers.push(buffer);
}

void AsyncFileWriter::giveBack(WriteBuffer* buffer) {
    buffer->length = buffer->written = buffer->error = 0;
    freeBuffers.push(buffer);
}

void AsyncFileWriter::finish() {
    if (finished) return;
    finished = true;
    filledBuffers.push(nullptr);
    pool.shutdown();  // joins the writer thread once the queue is written
    freeBuffers.push(nullptr);
    // Every write, the last ones included, is checked before the caller
    // goes on.
    bool clean = true;
    int error = 0;
    while (WriteBuffer* b = freeBuffers.pop()) {
        if (clean && !b->clean()) {
            clean = false;
            error = b->error;
        }
    }
    if (!clean) fail(error);
}

// ---- ParallelBamWriter ----

ParallelBamWriter::ParallelBamWriter(const std::string& outputPath,
                                     const std::map<std::string, std::string>& options, int level,
                                     const std::string& tempDir)
    : ParallelReadWriter(outputPath, options, level), tempDir(tempDir) {}

ParallelBamWriter::~ParallelBamWriter() {
    // Only an explicit close finishes the output; one dropped before is
    // unfinished.
    abandon();
}

void ParallelBamWriter::open(BamHeader* header) {
    std::string indexPath = outputPath + ".bai";
    bool withIndex = true;
    auto named = options.find("output_index_file");
    if (named != options.end()) {
        indexPath = named->second;
    } else if (outputPath == "-") {
        // Standard output has no name to put an index beside.
        withIndex = false;
    }
    // Nor has /dev/stdout: nothing is made in /dev or /proc.
    if (withIndex && warnNoIndex(indexPath, outputPath)) withIndex = false;
    try {
        writeHeaderPart(header, indexPath, withIndex);
        writer = std::make_unique<AsyncFileWriter>(output, outputPath);
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelBamWriter::writeHeaderPart(BamHeader* header, const std::string& indexPath,
                                        bool withIndex) {
    // A name of its own in the run's directory, created exclusively: no
    // other file is clobbered and no other writer's part is read back.
    const std::string dir = tempDir.empty() ? systemTempDirectory() : tempDir;
    // Made and recorded under the registry's lock: a failing run's clean-up
    // must not find it unrecorded in the run's directory, which it removes.
    std::string pattern = dir + "/bamheader.XXXXXX";
    int made = -1;
    const std::string tempPath = createRecorded([&]() -> std::string {
        made = mkostemp(pattern.data(), O_CLOEXEC);
        return made >= 0 ? pattern : "";
    });
    FdCloser temp(made);
    if (tempPath.empty()) {
        PLX_THROW(std::invalid_argument, "Failed to open file %s, %s\n", pattern,
                  std::strerror(errno));
    }
    struct Unlink {
        const std::string& path;
        ~Unlink() { removeCreated(path); }
    } removeTemp{tempPath};

    std::unique_ptr<BAMImpl> bam;
    createBamOutput(tempPath.c_str(), header, true, level, bam, indexPath.c_str(), index, builder,
                    withIndex);
    bam->close();
    bam.reset();

    // The part without its end-of-file block, which is kept for the end.
    struct stat st;
    if (fstat(temp.fd, &st) != 0) {
        PLX_THROW(std::runtime_error, "Failed to get stat for file %s: %s\n", tempPath,
                  std::strerror(errno));
    }
    if (st.st_size < kEOFSize || !readFully(temp.fd, eofBlock, kEOFSize, st.st_size - kEOFSize)) {
        PLX_THROW(std::runtime_error,
                  "Failed to read file %s, corrupted/truncated file at offset %ld\n", tempPath,
                  long(std::max<int64_t>(0, st.st_size - kEOFSize)));
    }
    headerBytes = st.st_size - kEOFSize;

    if (outputPath == "-") {
        output = stdout;
    } else if (writesInPlace(outputPath.c_str())) {
        output = fopenForWriting(outputPath, "wb");
    } else {
        // Renamed to the output's name with the run's other outputs, once
        // all are complete; an earlier output stays as it is until then.
        partPath = createPartFile(outputPath);
        output = partPath.empty() ? nullptr : fopenForWriting(partPath, "wb");
    }
    if (!output) {
        PLX_THROW(std::invalid_argument, "Failed to open file %s, %s\n", outputPath,
                  std::strerror(errno));
    }
    uint8_t buffer[kCopyChunk];
    for (int64_t at = 0; at < headerBytes;) {
        const size_t n = size_t(std::min<int64_t>(headerBytes - at, int64_t(kCopyChunk)));
        if (!readFully(temp.fd, buffer, n, at)) {
            PLX_THROW(std::runtime_error,
                      "Failed to read file %s, corrupted/truncated file at offset %ld\n", tempPath,
                      long(at));
        }
        if (std::fwrite(buffer, 1, n, output) != n) {
            PLX_THROW(std::invalid_argument, "Failed to write to file %s, %s\n", outputPath,
                      std::strerror(errno));
        }
        at += int64_t(n);
    }
}

void ParallelBamWriter::mergeShard(std::unique_ptr<Result> result) {
    if (!result) return;
    if (!writer) {
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", outputPath, "not open");
    }
    try {
        // Moved to where the shard's bytes will land.
        if (builder) {
            mergeIndexData(builder.get(), dynamic_cast<BamIndexData*>(result->data.get()),
                           headerBytes << 16);
        }
        copyShard(result->path);
    } catch (...) {
        // The output misses part of a shard: it is not finished.
        abandon();
        throw;
    }
    removeCreated(result->path);
}

void ParallelBamWriter::copyShard(const std::string& path) {
    FdCloser in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n", path, std::strerror(errno));
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0) {
        PLX_THROW(std::runtime_error, "Failed to get stat for file %s: %s\n", path,
                  std::strerror(errno));
    }
    if (st.st_size < kEOFSize) PLX_THROW(std::runtime_error, "Corrupted file %s\n", path);
    posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The shard's own end-of-file block is never copied.
    const int64_t size = st.st_size - kEOFSize;
    headerBytes += size;
    for (int64_t at = 0; at < size;) {
        WriteBuffer* b = writer->takeBuffer();
        const size_t n = size_t(std::min<int64_t>(size - at, b->capacity));
        if (!readFully(in.fd, b->data.get(), n, at)) {
            writer->giveBack(b);
            PLX_THROW(std::runtime_error,
                      "Failed to read file %s, corrupted/truncated file at offset %ld\n", path,
                      long(at));
        }
        b->length = int32_t(n);
        writer->pushFilled(b);
        at += int64_t(n);
    }
}

void ParallelBamWriter::close() {
    if (!writer && !output) return;
    try {
        if (writer) {
            std::unique_ptr<AsyncFileWriter> draining = std::move(writer);
            draining->finish();  // every shard byte is in the file after this
        }
        // The index's chunks end where the end-of-file block begins.
        if (builder) builder->finish(uint64_t(headerBytes) << 16, false);
        if (std::fwrite(eofBlock, 1, kEOFSize, output) != size_t(kEOFSize)) {
            PLX_THROW(std::invalid_argument, "Failed to write to file %s, %s\n", outputPath,
                      std::strerror(errno));
        }
        FILE* out = output;
        output = nullptr;
        // Standard output is flushed, not closed: its descriptor must not be
        // reused by a file opened later.
        const int closed = out == stdout ? std::fflush(out) : std::fclose(out);
        if (closed != 0) {
            PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", outputPath,
                      std::strerror(errno));
        }
        builder.reset();  // stores the unplaced count in the index
        std::string indexPath;
        if (index) {
            std::unique_ptr<BamIndex> finished = std::move(index);
            finished->writeOnDestroy = 0;
            indexPath = finished->path;
            // Under a hidden name too: beside the output's own when it has
            // one, so that the pair takes its final names together; an index
            // named beside standard output or a device is an output all
            // the same.
            if (!writesInPlace(indexPath.c_str())) {
                indexPartPath = partPath.empty() ? createPartFile(indexPath)
                                                 : createIndexPart(partPath, outputPath, indexPath);
                if (indexPartPath.empty()) {
                    PLX_THROW(std::invalid_argument, "Failed to create index file %s, %s",
                              indexPath, std::strerror(errno));
                }
            }
            // Written here, not by the destructor, so that a failure is raised.
            finished->write(indexPartPath.empty() ? indexPath.c_str() : indexPartPath.c_str());
        }
        if (!partPath.empty() || !indexPartPath.empty()) {
            std::string from, to;
            if (const int err =
                    stageIntoPlace(partPath, outputPath, indexPartPath, indexPath, &from, &to)) {
                PLX_THROW(std::runtime_error, "Failed to rename %s to %s: %s\n", from, to,
                          std::strerror(err));
            }
            partPath.clear();
            indexPartPath.clear();
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelBamWriter::abandon() noexcept {
    writer.reset();  // writes what is queued and stops the thread
    builder.reset();
    if (index) index->writeOnDestroy = 0;
    index.reset();
    if (output) {
        if (output == stdout) {
            std::fflush(output);
        } else {
            std::fclose(output);
        }
        output = nullptr;
    }
    for (std::string* part : {&partPath, &indexPartPath}) {
        if (!part->empty()) removeCreated(*part);
        part->clear();
    }
}

}  // namespace plx
