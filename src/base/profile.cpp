/*
 * Keeps named counters of calls and times in a process-wide map and turns them into report lines.
 * A timer's constructor calls start, which decides how much of the scope to measure; stop turns
 * the start readings into differences and hands them to ProfileCounter::add, which adds them to
 * the calling thread's slot. Nothing is estimated until totals sums the slots and scales the
 * sampled part. The registry's mutex guards the map alone; the slot sums are relaxed atomics, so
 * charging a scope takes no lock.
 */
#include "base/profile.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace plx {

namespace {

// A thread's CPU times, or the monotonic clock, in microseconds.
struct ProfileSample {
    int64_t user = 0;
    int64_t sys = 0;
    int64_t wall = 0;
};

// The mutex covers lookups, insertions, removals and walks of the map, not the sums inside the
// counters. std::less<> lets find take a string_view without building a std::string.
struct Registry {
    std::mutex mutex;
    // std::map never moves its nodes, so counter addresses stay valid.
    std::map<std::string, ProfileCounter, std::less<>> counters;
};

// A function-local static is built on first use, even when that use comes from another source
// file's static initialiser.
Registry& profileRegistry() {
    static Registry r;
    return r;
}

int64_t micros(const timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The calling thread's slot in every counter. The first kSlots - 1 threads
// to time a scope keep a slot of their own for good, which only they write;
// later threads share the last slot.
size_t threadSlot() {
    static std::atomic<size_t> next{0};
    // Relaxed order is enough, since only the distinct numbers matter. The 15th thread draws 14
    // and owns slot 14; the 16th draws 15 and the 17th draws 16, and both end in slot 15, the
    // shared one.
    thread_local const size_t slot =
        std::min(next.fetch_add(1, std::memory_order_relaxed), ProfileCounter::kSlots - 1);
    return slot;
}

// Adds v to a slot's sum: a plain read and write in a slot of one writer,
// an atomic addition in the shared slot.
void addTo(std::atomic<uint64_t>& sum, uint64_t v, bool shared) {
    if (shared) {
        sum.fetch_add(v, std::memory_order_relaxed);
    } else {
        // A separate load and store lose nothing while no other thread writes this slot; the
        // atomic type still lets totals read it from another thread meanwhile.
        sum.store(sum.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
    }
}

// A per-thread xorshift generator for the sampling, so that no pattern of
// scope lengths lines up with the choice.
uint32_t nextRandom() {
    static std::atomic<uint32_t> seeds{0x9e3779b9u};
    // The low bit is forced on because xorshift never leaves a state of zero.
    thread_local uint32_t state = seeds.fetch_add(0x6d2b79f5u, std::memory_order_relaxed) | 1u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A failed reading gives 0, which reportProfile takes as having no clock.
int64_t clockNs(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// User and system times start at 0, so the overall line charges CPU time from the beginning of the
// process, while its wall time runs from the first call here.
const ProfileSample& processStart() {
    static const ProfileSample start{0, 0, clockNs(CLOCK_MONOTONIC) / 1000};
    return start;
}

// What two readings of the monotonic clock in a row differ by: the part of
// a reading that a timed scope takes in. The least of a few tries.
int64_t clockOverheadNs() {
    static const int64_t overhead = [] {
        int64_t least = INT64_MAX;
        for (int i = 0; i < 32; ++i) {
            const int64_t a = clockNs(CLOCK_MONOTONIC);
            // The least of the tries drops those that an interrupt or a thread switch stretched.
            least = std::min(least, clockNs(CLOCK_MONOTONIC) - a);
        }
        return std::max<int64_t>(least, 0);
    }();
    return overhead;
}

// RUSAGE_THREAD limits the times to the calling thread, so a timer must start and stop on the same
// thread for the difference to mean anything.
void takeCPUTimes(ProfileSample& sample) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        sample.user = micros(ru.ru_utime);
        sample.sys = micros(ru.ru_stime);
    } else {
        sample.user = sample.sys = 0;
    }
}

// Calls both during static initialisation, so that the overall wall time starts then and not at
// the first report.
[[maybe_unused]] const bool forceStartup = (profileRegistry(), processStart(), true);

constexpr size_t kLineSize = 1024;

// The format must begin with a %s for the name exactly when name is not null. Times are cut, not
// rounded, to milliseconds: 1234567 us gives 1 and 234, printed as 1.234.
std::string formatLine(const char* fmt, const char* name, uint64_t first, uint64_t user,
                       uint64_t sys, uint64_t wall) {
    char line[kLineSize];
    auto sec = [](uint64_t us) { return static_cast<unsigned long long>(us / 1000000); };
    auto ms = [](uint64_t us) { return static_cast<unsigned long long>((us % 1000000) / 1000); };
    int n;
    if (name) {
        n = std::snprintf(line, sizeof line, fmt, name, static_cast<unsigned long long>(first),
                          sec(user), ms(user), sec(sys), ms(sys), sec(wall), ms(wall));
    } else {
        n = std::snprintf(line, sizeof line, fmt, static_cast<unsigned long long>(first), sec(user),
                          ms(user), sec(sys), ms(sys), sec(wall), ms(wall));
    }
    if (n < 0) return {};
    // snprintf returns the length of the untruncated text, which may exceed the buffer; the cap
    // keeps the copy to the characters really written.
    return std::string(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

}  // namespace

// Times known to the caller enter as one kExact scope, so they have weight 1 and are not scaled
// up. They also raise the slot's calls, which brings its timers closer to sampling.
void ProfileCounter::add(int64_t userUs, int64_t sysUs, int64_t wallUs) {
    ProfileScope scope;
    scope.kind = ProfileScope::kExact;
    scope.wallNs = wallUs * 1000;
    scope.cpuNs = (userUs + sysUs) * 1000;
    scope.tickUserUs = userUs;
    scope.tickSysUs = sysUs;
    add(scope);
}

// Beyond its call, a kWall scope feeds sampledWall alone. A kSampledFull scope feeds only the full
// sums: its wall time is the divisor of the CPU share and no part of the reported wall time. A
// kExact scope feeds both exactWall and the full sums.
void ProfileCounter::add(const ProfileScope& scope) {
    const size_t slot = threadSlot();
    const bool shared = slot == kSlots - 1;
    Slot& s = slots_[slot];
    addTo(s.calls, 1, shared);
    uint64_t weight = 1;
    switch (scope.kind) {
        case ProfileScope::kCounted:
            return;
        case ProfileScope::kWall:
            addTo(s.sampledWall, uint64_t(scope.wallNs), shared);
            return;
        case ProfileScope::kExact:
            addTo(s.exactWall, uint64_t(scope.wallNs), shared);
            break;
        case ProfileScope::kSampledFull:
            // 64 * 16 = 1024: one later scope in that many is measured in full on average, so it
            // stands for 1024 of them beside the exact scopes' weight of 1.
            weight = uint64_t(ProfileTimer::kSampleEvery) * ProfileTimer::kCPUSampleEvery;
            break;
    }
    addTo(s.fullWall, uint64_t(scope.wallNs) * weight, shared);
    addTo(s.fullCPU, uint64_t(scope.cpuNs) * weight, shared);
    addTo(s.tickUser, uint64_t(scope.tickUserUs) * weight, shared);
    addTo(s.tickSys, uint64_t(scope.tickSysUs) * weight, shared);
}

void ProfileCounter::count(uint64_t n) {
    const size_t slot = threadSlot();
    addTo(slots_[slot].calls, n, slot == kSlots - 1);
}

ProfileTotals ProfileCounter::totals() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    uint64_t calls = 0, exactWall = 0, sampledWall = 0, fullWall = 0, fullCPU = 0, tickUser = 0,
             tickSys = 0;
    for (const Slot& s : slots_) {
        calls += s.calls.load(relaxed);
        exactWall += s.exactWall.load(relaxed);
        sampledWall += s.sampledWall.load(relaxed);
        fullWall += s.fullWall.load(relaxed);
        fullCPU += s.fullCPU.load(relaxed);
        tickUser += s.tickUser.load(relaxed);
        tickSys += s.tickSys.load(relaxed);
    }
    // A scope has its wall time alone taken with this probability.
    constexpr double kWallRate =
        (1.0 - 1.0 / ProfileTimer::kCPUSampleEvery) / ProfileTimer::kSampleEvery;
    ProfileTotals t;
    t.calls = calls;
    // The rate is (1 - 1/16) / 64 = 15/1024. Fifteen kWall scopes of 1000 ns sum to 15000 ns,
    // which scales to 1024000 ns, or 1024 us. Adding 0.5 rounds to the nearest.
    t.wall = uint64_t((double(exactWall) + double(sampledWall) / kWallRate) / 1000 + 0.5);
    const double share = fullWall > 0 ? double(fullCPU) / double(fullWall) : 0.0;
    const uint64_t cpu = uint64_t(double(t.wall) * share + 0.5);
    const uint64_t ticks = tickUser + tickSys;
    // With 800 us of CPU time and ticks of 3000 us user and 1000 us system, user becomes 600 and
    // system the remaining 200. Taking system as the remainder makes the two add up to cpu, and
    // the min below keeps that subtraction from wrapping.
    t.user = ticks > 0 ? uint64_t(double(cpu) * double(tickUser) / double(ticks) + 0.5) : cpu;
    t.user = std::min(t.user, cpu);
    t.sys = cpu - t.user;
    return t;
}

// In the shared slot this is the sum over its threads, so they use up the exact scopes between
// them instead of having 64 each.
uint64_t ProfileCounter::threadCalls() const {
    return slots_[threadSlot()].calls.load(std::memory_order_relaxed);
}

ProfileCounter* getProfileCounter(const char* name) {
    Registry& r = profileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.counters.find(std::string_view(name));
    // try_emplace builds the counter inside the map node, since its atomics can be neither copied
    // nor moved.
    if (it == r.counters.end()) it = r.counters.try_emplace(std::string(name)).first;
    return &it->second;
}

void ProfileTimer::start() {
    if (counter_->threadCalls() < kExactCalls) {
        scope_.kind = ProfileScope::kExact;
    } else {
        // Both divisors are powers of two, so the draw uses the low 6 bits of r and the choice of
        // kind the next 4, which do not overlap. r = 1024 is measured in full, r = 64 has its wall
        // time taken, and r = 65 is only counted: the kind stays kCounted and running_ false.
        const uint32_t r = nextRandom();
        if (r % kSampleEvery != 0) return;  // only counted
        scope_.kind = (r / kSampleEvery) % kCPUSampleEvery == 0 ? ProfileScope::kSampledFull
                                                                : ProfileScope::kWall;
    }
    // Outermost the CPU clock, which the cap below corrects, innermost the
    // wall clock: the user and system times leave the other system calls out.
    if (scope_.kind != ProfileScope::kWall) {
        scope_.cpuNs = clockNs(CLOCK_THREAD_CPUTIME_ID);
        ProfileSample times;
        takeCPUTimes(times);
        scope_.tickUserUs = times.user;
        scope_.tickSysUs = times.sys;
    }
    clockOverheadNs();  // measured before the scope, once
    wallStart_ = clockNs(CLOCK_MONOTONIC);
    running_ = true;
}

void ProfileTimer::stop() {
    // stop clears counter_ at its end, so an explicit stop followed by the destructor charges the
    // scope once.
    if (!counter_) return;
    if (running_) {
        running_ = false;
        // The wall clock is read before the system calls below, which would otherwise lengthen the
        // scope. A scope shorter than the clock's own overhead gives 0, not a negative time.
        scope_.wallNs =
            std::max<int64_t>(clockNs(CLOCK_MONOTONIC) - wallStart_ - clockOverheadNs(), 0);
        if (scope_.kind != ProfileScope::kWall) {
            ProfileSample times;
            takeCPUTimes(times);
            scope_.tickUserUs = times.user - scope_.tickUserUs;
            scope_.tickSysUs = times.sys - scope_.tickSysUs;
            // A thread runs at most as long as the scope lasts: the excess is
            // the system calls inside the reading.
            scope_.cpuNs = std::min(clockNs(CLOCK_THREAD_CPUTIME_ID) - scope_.cpuNs, scope_.wallNs);
        }
    }
    counter_->add(scope_);
    counter_ = nullptr;
}

std::string formatProfileLine(const char* name, uint64_t calls, uint64_t user, uint64_t sys,
                              uint64_t wall) {
    return formatLine("%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", name,
                      calls, user, sys, wall);
}

std::string formatOverallLine(uint64_t memBytes, uint64_t user, uint64_t sys, uint64_t wall) {
    return formatLine("overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                      nullptr, memBytes, user, sys, wall);
}

// The lock is held while writing, so the map cannot change during the walk. The mutex is not
// recursive: nothing that out runs while writing may look up or remove a counter.
void reportProfile(std::ostream& out, bool reset) {
    Registry& r = profileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, c] : r.counters) {
        const ProfileTotals t = c.totals();
        out << formatProfileLine(name.c_str(), t.calls, t.user, t.sys, t.wall);
    }
    const ProfileSample& start = processStart();
    uint64_t mem = 0, user = 0, sys = 0, wall = 0;
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // Linux gives ru_maxrss in kilobytes. The CPU times here cover all threads of the process,
        // so they can exceed the wall time.
        mem = uint64_t(ru.ru_maxrss) * 1024;
        user = uint64_t(micros(ru.ru_utime) - start.user);
        sys = uint64_t(micros(ru.ru_stime) - start.sys);
    }
    if (int64_t now = clockNs(CLOCK_MONOTONIC) / 1000) wall = uint64_t(now - start.wall);
    out << formatOverallLine(mem, user, sys, wall);
    if (reset) r.counters.clear();
}

void printProfileCounters(const char* prefix, bool reset) {
    Registry& r = profileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, c] : r.counters) {
        const ProfileTotals t = c.totals();
        std::string line = formatProfileLine(name.c_str(), t.calls, t.user, t.sys, t.wall);
        if (prefix) {
            std::fprintf(stderr, "%s\t%s", prefix, line.c_str());
        } else {
            std::fputs(line.c_str(), stderr);
        }
    }
    if (reset) r.counters.clear();
}

void removeProfileCounter(const char* name) {
    Registry& r = profileRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A name that is not in the map is passed over without an error.
    auto it = r.counters.find(std::string_view(name));
    if (it != r.counters.end()) r.counters.erase(it);
}

}  // namespace plx
