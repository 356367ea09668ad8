// Counters of handles that are cloned per thread: each clone counts on its
// own and adds its counts to its source's when it ends; the source prints
// the totals. Clones of different sources end on different threads, so the
// addition takes one process-wide lock.
#pragma once

#include <mutex>

namespace plx {

std::mutex& cloneCounterMutex();

// Counters provides operator+=.
template <class Counters>
void addToSourceCounters(Counters& source, const Counters& clone) {
    std::lock_guard<std::mutex> lock(cloneCounterMutex());
    source += clone;
}

}  // namespace plx
