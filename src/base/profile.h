// Always-on profiling: named counters of calls and of user, system and wall
// microseconds, charged by scope timers.
//
// Calls are exact. Times cost: the monotonic clock some tens of
// nanoseconds a reading, the thread's CPU clock and its user and system
// times a system call each, too dear for scopes run millions of times (a
// step window of a walker). So a thread's first kExactCalls scopes of a
// counter are measured in full; of its later scopes one in kSampleEvery is
// drawn at random and one in kCPUSampleEvery of those measured in full, the
// others drawn having only their wall time taken. A counter's wall time is
// that of its exact scopes plus the sampled wall times scaled up by the
// sampling rate; its CPU time is that wall time times the CPU share of its
// scopes measured in full (the thread's CPU clock, capped at the scope's wall
// time), split into user and system in the proportion of their user and
// system times, which the kernel advances in whole ticks (all user while none
// of them had a tick). Scopes measured in full run slower than the others
// (their system calls cool the caches), so they give CPU shares, not times.
// The estimates come close over many calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace plx {

struct ProfileTotals {
    uint64_t user = 0;  // microseconds
    uint64_t sys = 0;   // microseconds
    uint64_t wall = 0;  // microseconds
    uint64_t calls = 0;
};

// What a timer measured of one scope.
struct ProfileScope {
    enum Kind { kCounted, kWall, kExact, kSampledFull };
    Kind kind = kCounted;
    int64_t wallNs = 0;  // all but kCounted
    // kExact and kSampledFull.
    int64_t cpuNs = 0;
    int64_t tickUserUs = 0;
    int64_t tickSysUs = 0;
};

// Sums kept in slots of their own per thread (later threads share one), so
// that threads timing the same scope neither contend for one cache line nor
// need atomic additions.
class ProfileCounter {
  public:
    static constexpr size_t kSlots = 16;

    // One scope of known times.
    void add(int64_t userUs, int64_t sysUs, int64_t wallUs);
    void add(const ProfileScope& scope);
    // Adds n to the calls alone, untimed: a counter of things (regions,
    // haplotypes, pair-HMM cells) rather than of scopes.
    void count(uint64_t n);
    // The estimates over all slots; timers running meanwhile may be half in.
    ProfileTotals totals() const;
    // Calls charged by the calling thread's slot.
    uint64_t threadCalls() const;

  private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> exactWall{0};    // nanoseconds
        std::atomic<uint64_t> sampledWall{0};  // nanoseconds, of kWall scopes
        // Of the scopes measured in full, each weighted by how many scopes
        // it stands for.
        std::atomic<uint64_t> fullWall{0};  // nanoseconds
        std::atomic<uint64_t> fullCPU{0};   // nanoseconds
        std::atomic<uint64_t> tickUser{0};  // microseconds
        std::atomic<uint64_t> tickSys{0};   // microseconds
    };
    Slot slots_[kSlots];
};

// The process-wide counter of that name, created zeroed on first use. Keep
// the result in a function-local static: the address stays valid.
ProfileCounter* getProfileCounter(const char* name);

// Measures one scope into a counter; a null counter measures nothing.
class ProfileTimer {
  public:
    // Scopes of a counter on one thread measured in full before sampling.
    static constexpr uint64_t kExactCalls = 64;
    // Later scopes with their wall time taken: one in this many (a power of
    // two).
    static constexpr uint32_t kSampleEvery = 64;
    // Of those, measured in full: one in this many (a power of two).
    static constexpr uint32_t kCPUSampleEvery = 16;

    explicit ProfileTimer(ProfileCounter* counter) : counter_(counter) {
        if (counter_) start();
    }
    ~ProfileTimer() { stop(); }
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;

    void stop();

  private:
    void start();

    ProfileCounter* counter_;
    ProfileScope scope_;     // the start readings until stop
    int64_t wallStart_ = 0;  // monotonic clock, nanoseconds
    bool running_ = false;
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
