// C allocation for the structures that are freed with free() (BAM records
// and headers): a failure throws std::bad_alloc, as new does, instead of
// returning null.
#pragma once

#include <cstddef>

namespace plx {

void* checkedMalloc(size_t size);
void* checkedCalloc(size_t count, size_t size);
// On failure p is left as it was.
void* checkedRealloc(void* p, size_t size);
[[noreturn]] void throwOutOfMemory();

}  // namespace plx
