// CramWriter and ParallelCramWriter: containers cut by contig, base count or
// the library's limits, encoded inline or on the pool and written in order;
// shards rewritten container by container into the final file.
#include "readdata/cramhandle/cramwriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/cleanup.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cramhandle/cramimpl.h"

namespace plx {

namespace {

// The index wanted beside a complete file: the named one (none when named
// empty), none for standard output, else both (null).
const char* indexChoice(const std::optional<std::string>& indexPath,
                        const std::string& outputPath) {
    if (indexPath) return indexPath->c_str();
    return outputPath == "-" ? "" : nullptr;
}

[[noreturn]] void failedToEncode() {
    PLX_THROW(std::runtime_error, "CramWriter: Failed to encode container");
}

// The hidden part a complete output is written to until the run's commit;
// empty for standard output and for a file written in place.
std::string partFor(const std::string& path) {
    if (path == "-" || writesInPlace(path.c_str())) return {};
    std::string part = createPartFile(path);
    if (part.empty()) {
        PLX_THROW(std::runtime_error, "Failed to open cram file %s: %s\n", path,
                  std::strerror(errno));
    }
    return part;
}

// Stages the closed data at part, and its indexes when it has any, to take
// path's name in the run's commit.
void stageData(std::unique_ptr<CramIndexHelper>& indexBuilder, std::string& part,
               const std::string& path) {
    if (indexBuilder) {
        indexBuilder->commit(part, path);
        indexBuilder.reset();
    } else if (!part.empty()) {
        std::string from, to;
        if (const int err = stageIntoPlace(part, path, "", "", &from, &to)) {
            PLX_THROW(std::runtime_error, "Failed to rename %s to %s: %s\n", from, to,
                      std::strerror(err));
        }
    }
    part.clear();
}

}  // namespace

std::unique_ptr<CRAMImpl> openCramOutput(const char* path, FAHandle* reference,
                                         const std::map<std::string, std::string>& options,
                                         BamHeader* header, bool writeHeader, const char* fileId) {
    auto cram = std::make_unique<CRAMImpl>(path);
    cram->open("wb");
    try {
        if (fileId) {
            char* id = reinterpret_cast<char*>(cram->fd->file_def + 6);
            std::strncpy(id, fileId, 20);
        }
        cram->setReference(reference);
        cram->setOptions(options);
        if (!header) return cram;
        // The header is lent: the file keeps its own parsed copy.
        cram->setHeader(header);
        errno = 0;
        const int rc = writeHeader ? cram->writeHeader() : 0;
        const int error = errno;
        cram->setHeader(nullptr);
        if (rc != 0) {
            PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", path,
                      error ? std::strerror(error) : cram_api_strerror(cram->fd));
        }
    } catch (...) {
        cram->abandon();
        throw;
    }
    return cram;
}

// ---- CramWriter ----

CramWriter::CramWriter(const std::string& outputPath,
                       const std::map<std::string, std::string>& options, int level,
                       FAHandle* reference, int64_t baseLimit,
                       const std::optional<std::string>& indexPath)
    : ReadWriter(outputPath, options, level),
      reference(reference),
      baseLimit(baseLimit),
      indexPath(indexPath) {}

CramWriter::~CramWriter() {
    abandon();
}

void CramWriter::open(const char* path, BamHeader* hdr, bool withHeader, bool withIndex) {
    // A file still open is finished first.
    if (cram) close();
    if (!reference) {
        PLX_THROW(std::invalid_argument, "CramWriter: cram output requires reference");
    }
    currentPath = path ? path : outputPath;
    header = hdr;
    writeHeader = withHeader;
    buildIndex = withIndex;
    data.reset();  // a previous shard's data that nobody took
    entries.clear();
    baseCount = 0;
    lastTid = -2;
    try {
        if (writeHeader && buildIndex) {
            indexBuilder = std::make_unique<CramIndexHelper>(
                currentPath, header ? header->n_targets : 0, indexChoice(indexPath, outputPath));
        }
        // A complete file is an output: written under a hidden name, which
        // takes its final name with the indexes in the run's commit. A
        // shard, a temporary, is written where it is.
        if (writeHeader) partPath = partFor(currentPath);
        cram = openCramOutput(partPath.empty() ? currentPath.c_str() : partPath.c_str(), reference,
                              options, header, writeHeader,
                              partPath.empty() ? nullptr : currentPath.c_str());
    } catch (...) {
        abandon();
        throw;
    }
}

int CramWriter::write(BamRecord* record) {
    if (!cram) {
        PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", currentPath,
                  "not open");
    }
    cram_fd* fd = cram->fd;
    // Refused before anything is stored: nothing of the run commits.
    if (const char* why = cram_api_unstorable(fd, record)) {
        PLX_THROW(std::invalid_argument, "Failed to write to cram file %s: read %s %s\n", outputPath,
                  bam_get_qname(record), why);
    }
    // A container holds the reads of one contig.
    if (record->tid != lastTid) {
        flush(fd);
        lastTid = record->tid;
    }
    const int rc = cram->write(record);
    if (rc < 0) {
        PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", currentPath,
                  cram_api_strerror(fd));
    }
    baseCount += record->l_qseq;
    cram_container* c = cram_api_get_container(fd);
    if (baseCount >= baseLimit || (c && cram_api_container_full(c))) flush(fd);
    return rc;
}

cram_container* CramWriter::takeContainer(cram_fd* fd) {
    cram_container* c = cram_api_get_container(fd);
    // The library opens a new container with the next record.
    cram_api_detach_container(fd);
    mostHeld = std::max(mostHeld, ++held);
    return c;
}

void CramWriter::freeContainer(cram_container* c) noexcept {
    if (!c) return;
    cram_api_container_free(c);
    --held;
}

void CramWriter::flush(cram_fd* fd) {
    cram_container* c = cram_api_get_container(fd);
    if (!c) return;
    if (cram_api_close_slice(fd, c) < 0) failedToEncode();
    takeContainer(fd);
    baseCount = 0;
    if (!async) {
        if (cram_api_encode_container(fd, c) < 0) {
            freeContainer(c);
            failedToEncode();
        }
        writeContainer(fd, c);
        return;
    }

    Block* b = nullptr;
    if (!async->idle.empty()) {
        b = async->idle.front();
        async->idle.pop_front();
    } else {
        // Every Block is busy: the oldest goes to the file first.
        b = async->pending.front();
        async->pending.pop_front();
        try {
            finishBlock(b);
        } catch (...) {
            async->idle.push_back(b);
            freeContainer(c);
            throw;
        }
    }
    b->fd = fd;
    b->container = c;
    b->result = 0;
    try {
        b->future = async->pool->submit(
            [b] { b->result = cram_api_encode_container(b->fd, b->container); });
    } catch (...) {
        b->container = nullptr;
        async->idle.push_back(b);
        freeContainer(c);
        throw;
    }
    async->pending.push_back(b);
}

void CramWriter::finishBlock(Block* b) {
    async->pool->waitHelping(b->future);
    std::future<void> done = std::move(b->future);
    cram_container* c = b->container;
    b->container = nullptr;
    const int result = b->result;
    b->result = 0;
    try {
        done.get();  // an exception of the task comes back here
    } catch (...) {
        freeContainer(c);
        throw;
    }
    if (result < 0) {
        freeContainer(c);
        failedToEncode();
    }
    writeContainer(b->fd, c);
}

void CramWriter::writeContainer(cram_fd* fd, cram_container* c) {
    const int64_t pos = cram->tell();
    // A shard's containers are whole too: the merge reads their headers
    // back, so that nothing of them stays in memory meanwhile.
    if (cram_api_write_container(fd, c) < 0) {
        freeContainer(c);
        PLX_THROW(std::runtime_error, "CramWriter: Failed to flush container");
    }
    // A shard's entries keep its offsets until the merge moves them.
    try {
        if (buildIndex) collectSliceEntries(cram.get(), c, pos, entries);
    } catch (...) {
        freeContainer(c);
        throw;
    }
    freeContainer(c);
    passEntries();
}

void CramWriter::passEntries() {
    if (!writeHeader || !indexBuilder) return;
    for (const CramIndexEntry& e : entries) indexBuilder->addEntry(e);
    entries.clear();
}

void CramWriter::setThreads(thread_coop* pool) {
    if (async) {
        // Every container still being encoded reaches the file, in order.
        while (!async->pending.empty()) {
            Block* b = async->pending.front();
            async->pending.pop_front();
            try {
                finishBlock(b);
            } catch (...) {
                async->idle.push_back(b);
                throw;
            }
            async->idle.push_back(b);
        }
        async.reset();
    }
    // A pool without threads of its own would encode inline anyway.
    if (!pool || !cram || pool->threadCount() == 0) return;
    async = std::make_unique<Async>();
    async->fd = cram->fd;
    async->pool = pool;
    async->blocks = std::vector<Block>(std::min(pool->threadCount(), kMaxPendingContainers));
    for (Block& b : async->blocks) {
        b.fd = cram->fd;
        async->idle.push_back(&b);
    }
}

void CramWriter::close() {
    if (!cram) return;
    try {
        flush(cram->fd);
        setThreads(nullptr);
        passEntries();
        // The end-of-file container; a failure raises here, not in a destructor.
        cram->close();
        cram.reset();
        stageData(indexBuilder, partPath, currentPath);
        if (!writeHeader) {
            auto shard = std::make_unique<CramData>();
            shard->entries.swap(entries);
            data = std::move(shard);
        }
    } catch (...) {
        abandon();
        throw;
    }
}

void CramWriter::abandon() noexcept {
    if (async) {
        // A job still running uses its container and the file.
        for (Block* b : async->pending) {
            if (b->future.valid()) {
                try {
                    async->pool->waitHelping(b->future);
                    b->future.get();
                } catch (...) {
                    // The writer has failed already.
                }
            }
            freeContainer(b->container);
            b->container = nullptr;
        }
        async.reset();
    }
    if (cram) cram->abandon();
    cram.reset();
    indexBuilder.reset();
    entries.clear();
    if (!partPath.empty()) removeCreated(partPath);
    partPath.clear();
}

// ---- ParallelCramWriter ----

ParallelCramWriter::ParallelCramWriter(const std::string& outputPath,
                                       const std::map<std::string, std::string>& options,
                                       int level, FAHandle* reference,
                                       const std::optional<std::string>& indexPath)
    : ParallelReadWriter(outputPath, options, level), reference(reference), indexPath(indexPath) {}

ParallelCramWriter::~ParallelCramWriter() {
    abandon();
}

void ParallelCramWriter::open(BamHeader* header) {
    if (!reference) {
        PLX_THROW(std::invalid_argument, "CramWriter: cram output requires reference");
    }
    try {
        // A bad index name fails before the output is touched.
        indexBuilder = std::make_unique<CramIndexHelper>(
            outputPath, header ? header->n_targets : 0, indexChoice(indexPath, outputPath));
        partPath = partFor(outputPath);
        cram = openCramOutput(partPath.empty() ? outputPath.c_str() : partPath.c_str(), reference,
                              options, header, true, outputPath.c_str());
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelCramWriter::mergeShard(std::unique_ptr<Result> result) {
    if (!result) return;
    if (!cram) {
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", outputPath, "not open");
    }
    try {
        mergeContainers(*result);
    } catch (...) {
        abandon();
        throw;
    }
    removeCreated(result->path);
}

void ParallelCramWriter::mergeContainers(const Result& result) {
    FILE* in = std::fopen(result.path.c_str(), "rb");
    if (!in) {
        PLX_THROW(std::invalid_argument, "Failed to open file %s, %s\n", result.path,
                  std::strerror(errno));
    }
    struct CloseFd {
        void operator()(cram_fd* fd) const { cram_api_close(fd); }
    };
    std::unique_ptr<cram_fd, CloseFd> shard(cram_api_open_containers(in, result.path.c_str(), cram->fd));
    if (!shard) {
        std::fclose(in);
        PLX_THROW(std::invalid_argument, "Failed to open file %s, %s\n", result.path,
                  std::strerror(ENOMEM));
    }
    auto failed = [&](int error) {
        PLX_THROW(std::invalid_argument, "Failed to merge tmp file %s, %s\n", result.path,
                  std::strerror(error ? error : EIO));
    };
    struct FreeContainer {
        void operator()(cram_container* c) const { cram_api_container_free(c); }
    };
    static const std::deque<CramIndexEntry> kNone;
    const auto* data = dynamic_cast<const CramData*>(result.data.get());
    const std::deque<CramIndexEntry>& entries = data ? data->entries : kNone;
    size_t k = 0;  // the first entry of the next container
    for (;;) {
        const int64_t from = cram_api_tell(shard.get());
        const int64_t to = cram->tell();
        cram_container* written = nullptr;
        errno = 0;
        const int rc = cram_api_copy_container(cram->fd, shard.get(), &written);
        if (rc == 1) break;
        if (rc < 0) failed(errno);
        std::unique_ptr<cram_container, FreeContainer> c(written);
        // The shard's entries of this container, slice by slice, move to
        // where the slices now lie.
        int slice = -1;
        int32_t shardLandmark = -1;
        int32_t landmark = 0, size = 0;
        for (; k < entries.size() && entries[k].containerOffset == from; ++k) {
            CramIndexEntry e = entries[k];
            if (slice < 0 || e.sliceOffset != shardLandmark) {
                shardLandmark = e.sliceOffset;
                int tid, start, span;
                if (cram_api_slice_info(cram->fd, c.get(), ++slice, &tid, &start, &span, &landmark,
                                        &size) < 0) {
                    failed(EIO);
                }
            }
            e.containerOffset = to;
            e.sliceOffset = landmark;
            e.sliceSize = size;
            if (indexBuilder) indexBuilder->addEntry(e);
        }
    }
    // Entries of no container: the shard is not what its writer wrote.
    if (k != entries.size()) failed(EIO);
}

void ParallelCramWriter::close() {
    if (!cram) return;
    try {
        if (indexBuilder) indexBuilder->finish();
        // The end-of-file container; a failure raises here.
        cram->close();
        cram.reset();
        stageData(indexBuilder, partPath, outputPath);
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelCramWriter::abandon() noexcept {
    if (cram) cram->abandon();
    cram.reset();
    indexBuilder.reset();
    if (!partPath.empty()) removeCreated(partPath);
    partPath.clear();
}

}  // namespace plx
