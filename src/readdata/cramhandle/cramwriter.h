// CRAM outputs of the read-writing algos: the writer of one file or shard,
// which cuts containers itself and encodes them on the task pool (written
// strictly in the order finished), and the sharded writer that rewrites the
// shards' containers into the final file and builds its .crai and .bai.
// Every failure raises; nothing is finished by a destructor.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readdata/bam/parallelbamwriter.h"
#include "readdata/bam/readwriter.h"
#include "readdata/cramhandle/cramindex.h"

namespace plx {

class CRAMImpl;
class FAHandle;
class thread_coop;
struct cram_container;
struct cram_fd;

// A CRAM file opened for writing on path with reference and the write
// options; with a header, the file takes it, and with writeHeader it is
// written (raises when it cannot be). fileId, when given, is the name the
// file definition records instead of path (a file written under a hidden
// name records its final one).
std::unique_ptr<CRAMImpl> openCramOutput(const char* path, FAHandle* reference,
                                         const std::map<std::string, std::string>& options,
                                         BamHeader* header, bool writeHeader,
                                         const char* fileId = nullptr);

// A shard's index entries, in the order of its slices; its containers are
// whole in the shard file.
class CramData : public WriterDataImpl {
  public:
    std::deque<CramIndexEntry> entries;
};

class CramWriter : public ReadWriter {
  public:
    static constexpr int64_t kDefaultBaseLimit = 10485760;
    // Containers of one writer waiting for or in encoding on the pool. The
    // walkers keep the pool's threads busy already; each waiting container
    // holds its records, so more would only hold memory.
    static constexpr size_t kMaxPendingContainers = 2;

    // indexPath: output_index_file when given (empty: no index). A complete
    // file is written under a hidden name and, with its indexes, handed to
    // the run's commit by close; a shard is written where it is.
    CramWriter(const std::string& outputPath, const std::map<std::string, std::string>& options,
               int level, FAHandle* reference, int64_t baseLimit,
               const std::optional<std::string>& indexPath);
    // Drops an open file unfinished: closing is the owner's job.
    ~CramWriter() override;

    void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex) override;
    void close() override;
    int write(BamRecord* record) override;
    void setThreads(thread_coop* pool) override;

    // The most containers taken from the file and not yet freed at any one
    // time since construction: the current container aside, what the
    // writer holds in memory.
    size_t peakContainersHeld() const { return mostHeld; }

  private:
    // One container encode job.
    struct Block {
        std::future<void> future;
        cram_fd* fd = nullptr;
        cram_container* container = nullptr;
        int result = 0;
    };
    struct Async {
        cram_fd* fd = nullptr;
        thread_coop* pool = nullptr;
        std::vector<Block> blocks;
        std::deque<Block*> pending;  // oldest first
        std::deque<Block*> idle;
    };

    // Ends the file's current container: encoded now, or on the pool.
    void flush(cram_fd* fd);
    // Waits for a pending Block and writes its container.
    void finishBlock(Block* b);
    // Writes an encoded container, records its slices and frees it.
    void writeContainer(cram_fd* fd, cram_container* c);
    // The file's current container, now the writer's.
    cram_container* takeContainer(cram_fd* fd);
    void freeContainer(cram_container* c) noexcept;
    void passEntries();
    // Waits for every job still running and drops the file, its index and
    // its containers.
    void abandon() noexcept;

    std::unique_ptr<CRAMImpl> cram;
    FAHandle* reference;  // not owned
    std::unique_ptr<CramIndexHelper> indexBuilder;
    BamHeader* header = nullptr;  // not owned
    std::unique_ptr<Async> async;
    std::deque<CramIndexEntry> entries;  // of slices not yet in the index
    size_t held = 0;      // containers taken and not yet freed
    size_t mostHeld = 0;
    int64_t baseLimit;
    int64_t baseCount = 0;
    int32_t lastTid = -2;
    std::optional<std::string> indexPath;
    std::string partPath;  // a complete file's until close; empty: in place
};

class ParallelCramWriter : public ParallelReadWriter {
  public:
    // The output is written under a hidden name (its file id is still its
    // final name) and takes that name together with its indexes once all
    // are complete; a device or standard output is written in place.
    ParallelCramWriter(const std::string& outputPath,
                       const std::map<std::string, std::string>& options, int level,
                       FAHandle* reference, const std::optional<std::string>& indexPath);
    // Drops an unfinished output.
    ~ParallelCramWriter() override;

    void open(BamHeader* header) override;
    void mergeShard(std::unique_ptr<Result> result) override;
    void close() override;

  private:
    // Copies the shard's containers into the output, its index entries
    // moved with them; raises on failure.
    void mergeContainers(const Result& result);
    void abandon() noexcept;

    FAHandle* reference;  // not owned
    std::unique_ptr<CRAMImpl> cram;
    std::unique_ptr<CramIndexHelper> indexBuilder;
    std::optional<std::string> indexPath;
    std::string partPath;  // where the output is written until close; empty: in place
};

}  // namespace plx
