// Block compression on the task pool. The writing thread hands full blocks
// to pool tasks and writes the compressed results strictly in hand-off
// order; pool threads touch only the Block they compress. A writer that must
// wait for a block runs queued compression meanwhile when it is one of the
// pool's own tasks (a walker).
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <vector>

#include "base/coop.h"
#include "readdata/io/bgzfhandle.h"

namespace plx {

namespace {

// Blocks in flight per pool thread and writer, at most. Every pool thread is
// also a producer (a walker), so compression runs when writers wait; with a
// few blocks of slack a writer seldom waits for a block another thread took.
// Blocks are made when first needed: a small file needs none or few.
constexpr size_t kBlocksPerThread = 4;

}  // namespace

struct BGZFHandle::Block {
    std::future<void> future;  // of the task compressing this Block; empty when free
    std::unique_ptr<uint8_t[]> input;
    std::unique_ptr<uint8_t[]> output;
    int32_t inputLength = 0;
    int32_t outputLength = 0;  // -1 when compression failed, 0 once written
    int level = 0;
    std::atomic<bool> started{false};  // a thread took the task

    // Compressors belong to the threads that run the tasks, one per level: a
    // compressor is large, and a writer keeps several blocks in flight.
    static libdeflate_compressor* threadDeflater(int level) {
        thread_local std::map<int, DeflaterPtr> deflaters;
        DeflaterPtr& d = deflaters[level];
        if (!d) d = makeDeflater(level);
        return d.get();
    }

    void compress() {
        started.store(true, std::memory_order_relaxed);
        outputLength = compressBlock(threadDeflater(level), output.get(), input.get(), inputLength);
    }
};

struct BGZFHandle::PoolState {
    thread_coop* pool = nullptr;
    std::vector<std::unique_ptr<Block>> blocks;  // made so far
    size_t limit = 0;                            // Blocks at most
    int level = 0;
    std::deque<Block*> pending;  // handed off, oldest first
    std::deque<Block*> free;

    bool isDone(const Block* b) const {
        return b->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
};

void BGZFHandle::PoolStateFree::operator()(PoolState* state) const noexcept {
    delete state;
}

int BGZFHandle::setThreadPool(thread_coop* threads, BlockWritten blockWritten, void* user) {
    if (!writing()) return 0;
    if (pool && drain() != 0) return -1;
    if (!threads) {
        callback = nullptr;
        callbackUser = nullptr;
        return 0;
    }
    std::unique_ptr<PoolState, PoolStateFree> state(new PoolState);
    state->pool = threads;
    state->limit = kBlocksPerThread * std::max<size_t>(threads->threadCount(), 1);
    state->level = level;
    pool = std::move(state);
    callback = blockWritten;
    callbackUser = user;
    return 0;
}

bool BGZFHandle::poolHasBlocks() const {
    return pool->blocks.size() < pool->limit || !pool->free.empty() || !pool->pending.empty();
}

int BGZFHandle::reclaimBlock(Block** out) {
    // Blocks done meanwhile go to the file first, so that their buffers come
    // back without waiting.
    while (!pool->pending.empty() && pool->isDone(pool->pending.front())) {
        Block* b = pool->pending.front();
        pool->pending.pop_front();
        if (writeBlock(b) != 0) return -1;
        pool->free.push_back(b);
    }
    if (!pool->free.empty()) {
        *out = pool->free.front();
        pool->free.pop_front();
        return 0;
    }
    if (pool->blocks.size() < pool->limit) {
        auto b = std::make_unique<Block>();
        b->level = pool->level;
        b->input.reset(new uint8_t[kBlockSize]);
        b->output.reset(new uint8_t[kBlockSize]);
        *out = b.get();
        pool->blocks.push_back(std::move(b));
        return 0;
    }
    if (pool->pending.empty()) return 0;
    Block* oldest = pool->pending.front();
    pool->pending.pop_front();
    if (writeBlock(oldest) != 0) return -1;
    *out = oldest;
    return 0;
}

void BGZFHandle::handOff(Block* b) {
    // The handle goes on filling the Block's former buffer: no copy.
    std::swap(b->input, block);
    b->inputLength = blockOffset;
    b->started.store(false, std::memory_order_relaxed);
    thread_coop::task_type task([b] { b->compress(); });
    b->future = task.get_future();
    pool->pool->enqueue(std::move(task));
    pool->pending.push_back(b);
    blockOffset = 0;
    ++blocksHandedOff;
}

void BGZFHandle::waitFor(Block* b) {
    if (thread_coop::nestingLevel() > 0) {
        // A writer that is itself a pool task shares the threads with the
        // other writers: compressing anyone's queued block keeps them busy.
        pool->pool->waitHelping(b->future);
        return;
    }
    // A writer outside the pool helps only while its block's task is still
    // queued: taking newer blocks ahead of idle pool threads would hold it
    // back from filling the next ones.
    if (!b->started.load(std::memory_order_relaxed)) pool->pool->runTasks(0);
    b->future.wait();
}

int BGZFHandle::writeBlock(Block* b) {
    waitFor(b);
    b->future.get();  // rethrows what the task stored
    if (b->outputLength < 0) {
        kind |= kZlibError;
        return -1;
    }
    if (inner->write(b->output.get(), size_t(b->outputLength)) != b->outputLength) {
        return failIO(inner.get());
    }
    if (callback) callback(callbackUser, blocksWritten, blockAddress);
    ++blocksWritten;
    blockAddress += b->outputLength;
    b->outputLength = 0;
    return 0;
}

int BGZFHandle::drain() {
    while (!pool->pending.empty()) {
        Block* b = pool->pending.front();
        pool->pending.pop_front();
        if (writeBlock(b) != 0) return -1;
        pool->free.push_back(b);
    }
    freePool();
    return 0;
}

void BGZFHandle::freePool() {
    // Tasks still queued or running hold pointers into the Blocks.
    for (Block* b : pool->pending) {
        if (b->future.valid()) waitFor(b);
    }
    pool.reset();
    callback = nullptr;
    callbackUser = nullptr;
}

}  // namespace plx
