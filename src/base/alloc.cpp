/*
 * Raises zero sizes to one before each C allocation call, so that null can only mean failure.
 */
#include "base/alloc.h"

#include <cstdlib>
#include <new>

namespace plx {

void throwOutOfMemory() {
    throw std::bad_alloc();
}

void* checkedMalloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throwOutOfMemory();
    return p;
}

void* checkedCalloc(size_t count, size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) throwOutOfMemory();
    return p;
}

void* checkedRealloc(void* p, size_t size) {
    // With size 0, realloc may free p and return null.
    void* grown = std::realloc(p, size ? size : 1);
    if (!grown) throwOutOfMemory();
    return grown;
}

}  // namespace plx
