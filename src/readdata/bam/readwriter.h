// Writers of one alignment file at a time: a complete output, or one shard
// of it that the sharded writer appends to the final file later. The BAM
// writer gathers the .bai data while it writes, also when a task pool
// compresses its blocks and record offsets are known only once a block
// reaches the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamindex.h"
#include "readdata/bam/bamrecord.h"

namespace plx {

class thread_coop;
class BAMImpl;

// A writer's private data about a file it finished, handed on with the file.
class WriterDataImpl {
  public:
    virtual ~WriterDataImpl() = default;
};

// One written record while an index is built.
struct BamIndexEntry {
    int32_t tid;
    int32_t beg;
    int32_t end;  // exclusive reference end
    int32_t flag;
    // Virtual offset of the record's first byte; while its block is being
    // compressed, the stream's negative pending offset.
    int64_t voffset;
};

// Index data of a BAM shard: the builder over its one contig, and entries
// not yet given to it.
class BamIndexData : public WriterDataImpl {
  public:
    std::vector<BamIndexEntry> readyEntries;
    std::unique_ptr<BamIndexHelper> shardHelper;
};

// Writes one alignment file at a time; reopened for every shard.
class ReadWriter {
  public:
    ReadWriter(const std::string& outputPath, const std::map<std::string, std::string>& options,
               int level);
    virtual ~ReadWriter();
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // path null: outputPath. A shard is opened with writeHeader false; a
    // complete file gets the header and, with buildIndex, its index.
    virtual void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex) = 0;
    // Finishes the file; a shard's index data is then in data.
    virtual void close() = 0;
    // The record stays the caller's. Raises on failure.
    virtual int write(BamRecord* record) = 0;
    // Compresses on pool from now on; called after each open.
    virtual void setThreads(thread_coop* pool) = 0;

    std::string outputPath;
    std::string currentPath;  // the path opened last
    bool writeHeader = false;
    bool buildIndex = true;
    int level = -1;  // -1: the stream's default
    // Set by close for a shard; the engine moves it into its shard result.
    std::unique_ptr<WriterDataImpl> data;
    std::map<std::string, std::string> options;
};

class BamWriter : public ReadWriter {
  public:
    BamWriter(const std::string& outputPath, const std::map<std::string, std::string>& options,
              int level);
    // Does not finish an open file properly: closing is the owner's job.
    ~BamWriter() override;

    void open(const char* path, BamHeader* header, bool writeHeader, bool buildIndex) override;
    void close() override;
    int write(BamRecord* record) override;
    void setThreads(thread_coop* pool) override;

    // The stream's report of a block that reached the file.
    static void blockWrittenHook(void* writer, uint64_t block, int64_t fileOffset);

  private:
    void queueIndexEntry(const BamRecord* record);
    void onBlockWritten(uint64_t block, int64_t fileOffset);
    // Gives the ready entries to the index builder.
    void flushIndexEntries();
    void addEntry(const BamIndexEntry& entry, const char* readName);
    // Detaches the pool, so that every entry's offset is final.
    void resolvePending();
    // Drops the open file and its index without finishing either.
    void abandon() noexcept;

    std::unique_ptr<BAMImpl> handle;
    BamHeader* header = nullptr;  // not owned
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> ownBuilder;  // the complete file's builder
    BamIndexData indexData;
    thread_coop* pool = nullptr;
    // Entries whose block is still being compressed, in write order; those
    // before pendingHead are done.
    std::vector<BamIndexEntry> pendingEntries;
    size_t pendingHead = 0;
    // The builder raised: the index is no longer fed nor written.
    bool indexFailed = false;
};

// Opens a BAM output at level (-1: default) into out; with writeHeader and
// a header, writes the header, and with buildIndex also creates the index
// for indexPath and its builder, which starts just after the header.
void createBamOutput(const char* path, BamHeader* header, bool writeHeader, int level,
                     std::unique_ptr<BAMImpl>& out, const char* indexPath,
                     std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder,
                     bool buildIndex);

// Folds a shard's index data (may be null) into builder, every offset moved
// by shift (the shard's byte offset in the final file << 16).
void mergeIndexData(BamIndexHelper* builder, BamIndexData* data, int64_t shift);

}  // namespace plx
