// The sharded writer of a final alignment output: shard files written in
// parallel by the engines' ReadWriters are appended in genome order, and
// their index data, moved to where each shard lands, folded into one index.
// BAM shards are BGZF files, appended byte for byte without their
// end-of-file blocks; a background thread writes the output meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/bam/bamindex.h"
#include "readdata/bam/readwriter.h"

namespace plx {

class ParallelReadWriter {
  public:
    // One shard handed from an engine to the merger.
    class Result {
      public:
        virtual ~Result() = default;

        std::string path;                      // the shard's temporary file
        std::unique_ptr<WriterDataImpl> data;  // may be null
    };

    ParallelReadWriter(const std::string& outputPath,
                       const std::map<std::string, std::string>& options, int level);
    virtual ~ParallelReadWriter();
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;

    // Once, before any shard: writes the header part.
    virtual void open(BamHeader* header) = 0;
    // In shard order, from one thread. The shard file is deleted once copied.
    virtual void mergeShard(std::unique_ptr<Result> result) = 0;
    // Once, after the last shard; a second call does nothing.
    virtual void close() = 0;

    std::string outputPath;  // "-": standard output
    int level = -1;
    std::map<std::string, std::string> options;
};

// A bounded FIFO of pointers between threads. Pushing null closes it: pops
// then drain what is left and return null.
template <class T>
class BlockingQueue {
  public:
    explicit BlockingQueue(int32_t capacity) : capacity(capacity) {}

    // False (item dropped) once the queue is closed.
    bool push(T* item) {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed) return false;
        if (!item) {
            closed = true;
            notEmpty.notify_all();
            notFull.notify_all();
            return true;
        }
        notFull.wait(lock, [&] { return closed || int64_t(items.size()) < capacity; });
        if (closed) return false;
        items.push_back(item);
        notEmpty.notify_one();
        return true;
    }

    // Blocks while empty and open; null when closed and empty.
    T* pop() {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [&] { return closed || !items.empty(); });
        if (items.empty()) return nullptr;
        T* item = items.front();
        items.pop_front();
        notFull.notify_one();
        return item;
    }

  private:
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    int32_t capacity;
    bool closed = false;
    std::deque<T*> items;
};

struct WriteBuffer {
    explicit WriteBuffer(int32_t capacity)
        : data(new uint8_t[size_t(capacity)]), capacity(capacity) {}
    // Every byte of the last write reached the file.
    bool clean() const { return written == length; }

    std::unique_ptr<uint8_t[]> data;
    int32_t capacity;
    int32_t length = 0;   // bytes to write
    int32_t written = 0;  // bytes the last write wrote
    int32_t error = 0;    // errno of a short write
};

// Writes filled buffers to a stream on its own thread, in push order. A
// failed write is reported by the next take of that buffer or by finish.
class AsyncFileWriter {
  public:
    static constexpr int kBuffers = 16;
    static constexpr int32_t kBufferSize = 262144;

    // out stays the caller's; path names it in messages.
    AsyncFileWriter(FILE* out, const std::string& path);
    // Stops the thread; failures not yet reported are dropped.
    ~AsyncFileWriter();
    AsyncFileWriter(const AsyncFileWriter&) = delete;
    AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;

    // A free buffer; blocks while all are in flight. Raises when its last
    // write failed.
    WriteBuffer* takeBuffer();
    // Queues a taken buffer's length bytes for writing.
    void pushFilled(WriteBuffer* buffer);
    // Returns a taken buffer unwritten.
    void giveBack(WriteBuffer* buffer);
    // Writes everything queued and stops the thread; raises when any write
    // failed. Once.
    void finish();

  private:
    void writerLoop();
    [[noreturn]] void fail(int error);

    FILE* out;
    std::string path;
    std::vector<std::unique_ptr<WriteBuffer>> buffers;
    BlockingQueue<WriteBuffer> freeBuffers;
    BlockingQueue<WriteBuffer> filledBuffers;
    thread_coop pool;  // owns the writer thread; no task is queued on it
    bool finished = false;
};

class ParallelBamWriter : public ParallelReadWriter {
  public:
    // tempDir: the run's temporary directory, where the header part is
    // compressed (empty: the system's). The output and its index are
    // written under hidden names, which close hands to the run's commit
    // (base/cleanup.h); an earlier output stays untouched until then.
    ParallelBamWriter(const std::string& outputPath,
                      const std::map<std::string, std::string>& options, int level,
                      const std::string& tempDir);
    // Drops an output not closed, as abandon does.
    ~ParallelBamWriter() override;

    void open(BamHeader* header) override;
    void mergeShard(std::unique_ptr<Result> result) override;
    void close() override;

    std::string tempDir;

  private:
    // Compresses the header part into an exclusive temporary file; its
    // bytes without the end-of-file block go to the output.
    void writeHeaderPart(BamHeader* header, const std::string& indexPath, bool withIndex);
    // Queues a shard's bytes but its end-of-file block.
    void copyShard(const std::string& path);
    // Drops the output after a failure: no end-of-file block, no index, and
    // nothing under the final name.
    void abandon() noexcept;

    std::unique_ptr<AsyncFileWriter> writer;
    FILE* output = nullptr;
    // Where the output is written until the run's commit renames it to
    // outputPath; empty when written in place (standard output, a device).
    std::string partPath;
    std::string indexPartPath;  // the index's hidden name while it is written
    int64_t headerBytes = 0;    // bytes of the output so far, end-of-file block excluded
    uint8_t eofBlock[28] = {};
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> builder;
};

}  // namespace plx
