// Always-on profiling: named counters of user, system and wall microseconds
// and calls, charged by scope timers with atomic additions.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

namespace plx {

struct ProfileCounter {
    std::atomic<uint64_t> user{0};  // microseconds
    std::atomic<uint64_t> sys{0};   // microseconds
    std::atomic<uint64_t> wall{0};  // microseconds
    std::atomic<uint64_t> calls{0};

    void add(int64_t userUs, int64_t sysUs, int64_t wallUs) {
        user.fetch_add(static_cast<uint64_t>(userUs), std::memory_order_relaxed);
        sys.fetch_add(static_cast<uint64_t>(sysUs), std::memory_order_relaxed);
        wall.fetch_add(static_cast<uint64_t>(wallUs), std::memory_order_relaxed);
        calls.fetch_add(1, std::memory_order_relaxed);
    }
};

// The calling thread's CPU times and the time of day, in microseconds.
struct ProfileSample {
    int64_t user = 0;
    int64_t sys = 0;
    int64_t wall = 0;
};

void sampleTimes(ProfileSample& sample);

// The process-wide counter of that name, created zeroed on first use. Keep
// the result in a function-local static: the address stays valid.
ProfileCounter* getProfileCounter(const char* name);

// Measures one scope into a counter; a null counter measures nothing.
class ProfileTimer {
  public:
    explicit ProfileTimer(ProfileCounter* counter) : counter_(counter) {
        if (counter_) {
            sampleTimes(start_);
            running_ = true;
        }
    }
    ~ProfileTimer() { stop(); }
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;

    void stop();

  private:
    ProfileCounter* counter_;
    ProfileSample start_;
    bool running_ = false;
    ProfileSample stop_;
};

// One line per counter in name order, then the "overall:" line.
void reportProfile(std::ostream& out, bool reset);
// The counter lines alone on standard error, each after "prefix\t" when a
// prefix is given.
void printProfileCounters(const char* prefix, bool reset);
// Forgets one counter; pointers to it become invalid.
void removeProfileCounter(const char* name);

// Formats one report line; exposed for tests of the arithmetic.
std::string formatProfileLine(const char* name, uint64_t calls, uint64_t user, uint64_t sys,
                              uint64_t wall);
std::string formatOverallLine(uint64_t memBytes, uint64_t user, uint64_t sys, uint64_t wall);

}  // namespace plx
