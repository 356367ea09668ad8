// The per-thread block caches; see blockcache.h.
#include "base/blockcache.h"

#include <cstdlib>

#include "base/alloc.h"

namespace plx::blockcache {

namespace {

constexpr size_t kClasses = kMaxBlock / kGranule;

// Trivially destructible, so usable until the thread's very end; Drain
// empties it at thread exit and closes it to later frees.
struct Lists {
    void* head[kClasses];
    size_t bytes;
    bool closed;
};
thread_local Lists lists{};

struct Drain {
    bool armed = false;
    ~Drain() {
        for (void*& head : lists.head) {
            while (head != nullptr) {
                void* next = *static_cast<void**>(head);
                std::free(head);
                head = next;
            }
        }
        lists.bytes = 0;
        lists.closed = true;
    }
};
thread_local Drain drain;

size_t classOf(size_t bytes) {
    return bytes == 0 ? 0 : (bytes - 1) / kGranule;
}

}  // namespace

void* allocate(size_t bytes) {
    if (bytes > kMaxBlock) return ::operator new(bytes);
    const size_t c = classOf(bytes);
    void* block = lists.head[c];
    if (block != nullptr) {
        void* next = *static_cast<void**>(block);
        lists.head[c] = next;
        lists.bytes -= (c + 1) * kGranule;
        // Freed graphs leave their blocks scattered: fetch the next block's
        // link now, so that the next allocation of the class does not wait.
        __builtin_prefetch(next, 1);
        return block;
    }
    return checkedMalloc((c + 1) * kGranule);
}

void deallocate(void* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes > kMaxBlock) {
        ::operator delete(block);
        return;
    }
    const size_t c = classOf(bytes);
    const size_t size = (c + 1) * kGranule;
    if (lists.closed || lists.bytes + size > kCachedBytes) {
        std::free(block);
        return;
    }
    // A thread that keeps blocks frees them at its exit.
    drain.armed = true;
    *static_cast<void**>(block) = lists.head[c];
    lists.head[c] = block;
    lists.bytes += size;
}

size_t cachedBytes() {
    return lists.bytes;
}

}  // namespace plx::blockcache
