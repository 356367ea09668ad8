// Levelled logging: components own one static Logger each, bound to a fixed
// tag; all loggers write through one process engine on standard error, which
// prefixes each line with the local time to the microsecond, the tag and the
// level name.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

namespace plx {

enum LogLevel : int {
    kLogError = 0,
    kLogWarn = 1,
    kLogInfo = 2,
    kLogDebug = 3,
    kLogTrace = 4,
};

class LoggerEngine {
  public:
    virtual ~LoggerEngine() = default;
    // Writes one message; returns what the underlying write returned.
    virtual int write(int level, const char* message, const char* tag) = 0;
};

// Writes "<%F/%T local time>.<microseconds> <tag> <LEVEL>:<message>\n".
// Owns its stream and closes it on destruction, except standard error, which
// is only flushed: reports written at exit after the engine is gone (crash
// handlers, sanitizers) still need it.
class FileLoggerEngine : public LoggerEngine {
  public:
    explicit FileLoggerEngine(FILE* out) : out_(out) {}
    ~FileLoggerEngine() override;
    FileLoggerEngine(const FileLoggerEngine&) = delete;
    FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;

    int write(int level, const char* message, const char* tag) override;
    // As write, stamped with the given time of day instead of the clock's.
    int writeAt(const timeval& now, int level, const char* message, const char* tag);

  private:
    FILE* out_;
};

// A named logger. Messages of a level above the threshold are dropped at the
// cost of one comparison. Read-only after construction, so shared freely
// between threads. The process engine and threshold are set up before any
// other static initialiser runs, so loggers may be static objects anywhere.
struct Logger {
    int32_t threshold;
    LoggerEngine* engine;  // not owned
    const char* tag;       // not owned; must outlive the logger

    // Binds to the process engine and threshold. A null tag is a set-up
    // error that ends the process with status 255.
    explicit Logger(const char* tag);
    // Re-binds to the process engine and threshold, keeping the tag.
    void rebind();

    bool enabled(int level) const { return level <= threshold; }
    // printf-style; formats only when the level is enabled. Returns the
    // engine's result, or 0 when the message is dropped.
    int log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

}  // namespace plx
