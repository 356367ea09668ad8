/*
 * Builds the shared mutex on first call, whatever the static initialization order.
 */
#include "base/clonecounters.h"

namespace plx {

std::mutex& cloneCounterMutex() {
    static std::mutex m;
    return m;
}

}  // namespace plx
