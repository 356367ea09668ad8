// Per-thread caches of freed small blocks, for containers whose nodes come
// and go by the thousand (the assembly graphs' vertex, edge and adjacency
// lists, built and torn down for every region and k-mer size). The
// allocator's own small-block cache holds a handful of blocks per size; a
// whole graph freed at once overflows it, and merging the overflow back
// later cost as much as building the graph. Blocks wait in the freeing
// thread's lists (one per 16-byte size class, up to kCachedBytes in all)
// for the next allocation of their class, and go back to the allocator when
// the thread ends. Larger blocks pass straight through.
#pragma once

#include <cstddef>

#include "base/alloc.h"

namespace plx {

namespace blockcache {

constexpr size_t kGranule = 16;
constexpr size_t kMaxBlock = 512;                  // larger requests bypass the caches
constexpr size_t kCachedBytes = size_t(16) << 20;  // per thread

void* allocate(size_t bytes);
void deallocate(void* block, size_t bytes) noexcept;
// Bytes waiting in the calling thread's lists.
size_t cachedBytes();

}  // namespace blockcache

// A std allocator over the calling thread's block caches. Stateless: a
// block may be freed by another thread than the one that took it.
template <class T>
struct CachedBlockAllocator {
    using value_type = T;

    CachedBlockAllocator() = default;
    template <class U>
    CachedBlockAllocator(const CachedBlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= blockcache::kGranule);
        if (n > size_t(-1) / sizeof(T)) throwOutOfMemory();
        return static_cast<T*>(blockcache::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { blockcache::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const CachedBlockAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace plx
