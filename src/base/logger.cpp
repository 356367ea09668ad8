#include "base/logger.h"

#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace plx {

namespace {

const char* levelName(int level) {
    static const char* const kNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    return level >= kLogError && level <= kLogTrace ? kNames[level] : "?????";
}

constexpr int32_t kDefaultThreshold = kLogInfo;

struct ProcessLogging {
    FileLoggerEngine engine{stderr};
    int32_t threshold = kDefaultThreshold;

    // Line buffering keeps each message one write, so lines of different
    // threads do not interleave.
    ProcessLogging() { std::setvbuf(stderr, nullptr, _IOLBF, 0); }
};

// Built on first use; being the first static object built, it is also the
// last destroyed, after every exit action registered later.
ProcessLogging& processLogging() {
    static ProcessLogging logging;
    return logging;
}

// Builds the process logging ahead of every ordinary static initialiser.
struct EarlyProcessLogging {
    EarlyProcessLogging() { processLogging(); }
};
__attribute__((init_priority(101))) EarlyProcessLogging earlyProcessLogging;

// A logger without a tag is a programming error, mostly met while static
// objects are built, before anything could catch an exception: reported
// and aborted like a broken invariant.
[[noreturn]] void failOnNullTag() {
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    FileLoggerEngine init(stderr);
    init.write(kLogError, "Initial logger with NULL tag.", "INIT");
    std::abort();
}

}  // namespace

FileLoggerEngine::~FileLoggerEngine() {
    if (out_ == nullptr) return;
    if (out_ == stderr) {
        std::fflush(out_);
    } else {
        std::fclose(out_);
    }
}

int FileLoggerEngine::write(int level, const char* message, const char* tag) {
    timeval now = {};
    gettimeofday(&now, nullptr);
    return writeAt(now, level, message, tag);
}

int FileLoggerEngine::writeAt(const timeval& now, int level, const char* message, const char* tag) {
    char when[80] = "";
    time_t seconds = now.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) != nullptr) std::strftime(when, sizeof when, "%F/%T", &local);
    return std::fprintf(out_, "%s.%06d %s %s:%s\n", when, int(now.tv_usec), tag, levelName(level),
                        message);
}

Logger::Logger(const char* tag) : threshold(kDefaultThreshold), engine(nullptr), tag(tag) {
    if (tag == nullptr) failOnNullTag();
    rebind();
}

void Logger::rebind() {
    ProcessLogging& logging = processLogging();
    threshold = logging.threshold;
    engine = &logging.engine;
}

int Logger::log(int level, const char* fmt, ...) const {
    if (!enabled(level)) return 0;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    int rc;
    if (n >= int(sizeof buf)) {
        std::vector<char> big(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        rc = engine->write(level, big.data(), tag);
    } else {
        rc = engine->write(level, n < 0 ? "" : buf, tag);
    }
    va_end(again);
    return rc;
}

}  // namespace plx
