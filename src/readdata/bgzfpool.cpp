// Block compression on the task pool. The writing thread hands full blocks
// to pool tasks and writes the compressed results strictly in hand-off
// order; pool threads touch only the Block they compress.
#include <libdeflate.h>

#include <atomic>
#include <deque>
#include <future>

#include "base/coop.h"
#include "readdata/bgzfhandle.h"

struct BGZFHandle::Block {
    std::future<void> future;  // of the task compressing this Block; empty when free
    std::unique_ptr<uint8_t[]> input;
    std::unique_ptr<uint8_t[]> output;
    int32_t inputLength = 0;
    int32_t outputLength = 0;  // -1 when compression failed, 0 once written
    DeflaterPtr deflater;
    std::atomic<bool> started{false};  // a thread took the task

    void compress() {
        started.store(true, std::memory_order_relaxed);
        outputLength = compressBlock(deflater.get(), output.get(), input.get(), inputLength);
    }
};

struct BGZFHandle::PoolState {
    thread_coop* pool = nullptr;
    std::unique_ptr<Block[]> blocks;  // never moved while the state lives
    size_t count = 0;
    std::deque<Block*> pending;  // handed off, oldest first
    std::deque<Block*> free;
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
    state->count = threads->threadCount();
    state->blocks.reset(new Block[state->count]);
    for (size_t i = 0; i < state->count; ++i) {
        Block& b = state->blocks[i];
        b.deflater = makeDeflater(level);
        if (!b.deflater) continue;  // out of circulation
        b.input.reset(new uint8_t[kBlockSize]);
        b.output.reset(new uint8_t[kBlockSize]);
        state->free.push_back(&b);
    }
    pool = std::move(state);
    callback = blockWritten;
    callbackUser = user;
    return 0;
}

bool BGZFHandle::poolHasBlocks() const {
    return !pool->free.empty() || !pool->pending.empty();
}

int BGZFHandle::reclaimBlock(Block** out) {
    if (!pool->free.empty()) {
        *out = pool->free.front();
        pool->free.pop_front();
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

int BGZFHandle::writeBlock(Block* b) {
    // Help the pool only while this block's task is still queued: taking
    // the queue's newer blocks ahead of idle pool threads would leave them
    // idle and the compression serial.
    if (!b->started.load(std::memory_order_relaxed)) pool->pool->runTasks(0);
    b->future.wait();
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
        if (!b->future.valid()) continue;
        if (!b->started.load(std::memory_order_relaxed)) pool->pool->runTasks(0);
        b->future.wait();
    }
    pool.reset();
    callback = nullptr;
    callbackUser = nullptr;
}
