#include "base/profile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace plx {

namespace {

struct Registry {
    std::mutex mutex;
    // std::map never moves its nodes, so counter addresses stay valid.
    std::map<std::string, ProfileCounter, std::less<>> counters;
};

Registry& registry() {
    static Registry r;
    return r;
}

int64_t micros(const timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t wallNow() {
    timeval tv;
    return gettimeofday(&tv, nullptr) == 0 ? micros(tv) : 0;
}

const ProfileSample& processStart() {
    static const ProfileSample start{0, 0, wallNow()};
    return start;
}

[[maybe_unused]] const bool forceStartup = (registry(), processStart(), true);

constexpr size_t kLineSize = 1024;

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
    return std::string(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

}  // namespace

void sampleTimes(ProfileSample& sample) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        sample.user = micros(ru.ru_utime);
        sample.sys = micros(ru.ru_stime);
    } else {
        sample.user = sample.sys = 0;
    }
    sample.wall = wallNow();
}

ProfileCounter* getProfileCounter(const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.counters.find(std::string_view(name));
    if (it == r.counters.end()) it = r.counters.try_emplace(std::string(name)).first;
    return &it->second;
}

void ProfileTimer::stop() {
    if (!running_ || !counter_) return;
    sampleTimes(stop_);
    counter_->add(stop_.user - start_.user, stop_.sys - start_.sys, stop_.wall - start_.wall);
    running_ = false;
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

void reportProfile(std::ostream& out, bool reset) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, c] : r.counters) {
        out << formatProfileLine(name.c_str(), c.calls.load(), c.user.load(), c.sys.load(),
                                 c.wall.load());
    }
    const ProfileSample& start = processStart();
    uint64_t mem = 0, user = 0, sys = 0, wall = 0;
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        mem = uint64_t(ru.ru_maxrss) * 1024;
        user = uint64_t(micros(ru.ru_utime) - start.user);
        sys = uint64_t(micros(ru.ru_stime) - start.sys);
    }
    if (int64_t now = wallNow()) wall = uint64_t(now - start.wall);
    out << formatOverallLine(mem, user, sys, wall);
    if (reset) r.counters.clear();
}

void printProfileCounters(const char* prefix, bool reset) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, c] : r.counters) {
        std::string line = formatProfileLine(name.c_str(), c.calls.load(), c.user.load(),
                                             c.sys.load(), c.wall.load());
        if (prefix) {
            std::fprintf(stderr, "%s\t%s", prefix, line.c_str());
        } else {
            std::fputs(line.c_str(), stderr);
        }
    }
    if (reset) r.counters.clear();
}

void removeProfileCounter(const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.counters.find(std::string_view(name));
    if (it != r.counters.end()) r.counters.erase(it);
}

}  // namespace plx
