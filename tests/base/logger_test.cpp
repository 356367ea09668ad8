/*
 * Checks how log lines are laid out, which messages a logger lets through, and that logging works
 * from static initialisation until process exit. A Logger compares a message's level with its
 * threshold, formats the text and hands it to its engine's write(). Tests therefore either swap in
 * RecordingEngine to capture the three arguments, or give FileLoggerEngine a memory stream to see
 * the finished line. Level 0 is the most severe, and a message passes when its level is not above
 * the threshold.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

namespace plx {

namespace {

// Built by an ordinary static initialiser: the process engine must already
// be in place.
Logger gStaticLogger("StaticTag");

struct RecordingEngine : LoggerEngine {
    std::vector<std::tuple<int, std::string, std::string>> lines;
    // Copies both texts, so the tests can inspect them after log() has returned. The result 1
    // tells a delivered message from a dropped one, for which log() gives 0.
    int write(int level, const char* message, const char* tag) override {
        lines.emplace_back(level, message, tag);
        return 1;
    }
};

// Pins the local time zone for the duration of a test.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied before setenv(), which may invalidate the pointer that getenv()
        // returned.
        if (const char* old = std::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            // An unset TZ is not the same as an empty one, so had_ decides between removing the
            // variable and writing it back.
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Lines written by a FileLoggerEngine over a memory stream.
std::string writeToMemory(const timeval& when, int level, const char* message, const char* tag) {
    char* data = nullptr;
    size_t size = 0;
    {
        FileLoggerEngine engine(open_memstream(&data, &size));
        EXPECT_GT(engine.writeAt(when, level, message, tag), 0);
    }  // the engine closes the stream
    // open_memstream() brings data and size up to date only on a flush or close, so they are read
    // after the engine's scope ends. The buffer belongs to the caller and is freed here.
    std::string text(data, size);
    std::free(data);
    return text;
}

const char kStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";

TEST(FileLoggerEngine, LineCarriesLocalTimeMicrosecondsTagAndLevel) {
    ScopedTimeZone utc("UTC");
    const timeval when = {1700000000, 5};  // 2023-11-14 22:13:20 UTC
    struct {
        int level;
        const char* line;
    } cases[] = {
        {0, "2023-11-14/22:13:20.000005 Comp ERROR:disk full\n"},
        {1, "2023-11-14/22:13:20.000005 Comp WARN :disk full\n"},
        {2, "2023-11-14/22:13:20.000005 Comp INFO :disk full\n"},
        {3, "2023-11-14/22:13:20.000005 Comp DEBUG:disk full\n"},
        {4, "2023-11-14/22:13:20.000005 Comp TRACE:disk full\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, writeToMemory(when, c.level, "disk full", "Comp"));

    // The message is not used as a format, so "%d" comes out as it is. Its own newline stays and
    // the line's newline follows it, hence two.
    EXPECT_EQ("2023-11-14/22:13:20.999999 T INFO :a%d\n\n",
              writeToMemory({1700000000, 999999}, 2, "a%d\n", "T"));
}

TEST(FileLoggerEngine, WriteStampsTheCurrentTime) {
    char* data = nullptr;
    size_t size = 0;
    {
        FileLoggerEngine engine(open_memstream(&data, &size));
        engine.write(1, "now", "Clock");
    }
    std::string text(data, size);
    std::free(data);
    EXPECT_THAT(text, testing::MatchesRegex(std::string(kStamp) + " Clock WARN :now\n"));
}

TEST(Logger, BindsToTheProcessEngineAndDefaultThreshold) {
    Logger a("A");
    Logger b("B");
    EXPECT_EQ(2, a.threshold);
    ASSERT_NE(nullptr, a.engine);
    EXPECT_EQ(a.engine, b.engine);
    EXPECT_STREQ("A", a.tag);
    EXPECT_EQ(a.engine, gStaticLogger.engine);
    EXPECT_EQ(2, gStaticLogger.threshold);

    // rebind() undoes both overrides, restoring the shared engine and threshold 2, but leaves the
    // tag alone.
    RecordingEngine other;
    a.engine = &other;
    a.threshold = 4;
    a.rebind();
    EXPECT_EQ(b.engine, a.engine);
    EXPECT_EQ(2, a.threshold);
    EXPECT_STREQ("A", a.tag);
}

TEST(Logger, DropsMessagesAboveTheThreshold) {
    RecordingEngine recorder;
    Logger logger("Comp");
    logger.engine = &recorder;
    EXPECT_TRUE(logger.enabled(2));
    EXPECT_FALSE(logger.enabled(3));
    EXPECT_EQ(0, logger.log(3, "debug %d", 1));
    EXPECT_EQ(0, logger.log(4, "trace"));
    EXPECT_EQ(1, logger.log(2, "info %d", 2));
    EXPECT_EQ(1, logger.log(0, "error %s", "x"));
    // The formatted text is 3001 characters long and must reach the engine uncut.
    std::string longText(3000, 'q');
    logger.log(1, "%s!", longText.c_str());

    ASSERT_EQ(3u, recorder.lines.size());
    EXPECT_EQ(std::make_tuple(2, std::string("info 2"), std::string("Comp")), recorder.lines[0]);
    EXPECT_EQ(std::make_tuple(0, std::string("error x"), std::string("Comp")), recorder.lines[1]);
    EXPECT_EQ(longText + "!", std::get<1>(recorder.lines[2]));
}

TEST(Logger, ProcessEngineWritesLinesToStandardError) {
    Logger logger("E2E");
    testing::internal::CaptureStderr();
    logger.log(2, "to stderr %d", 7);
    logger.log(3, "never");
    std::string text = testing::internal::GetCapturedStderr();
    // MatchesRegex must match the whole capture, so a line for the level 3 message would fail it.
    EXPECT_THAT(text, testing::MatchesRegex(std::string(kStamp) + " E2E INFO :to stderr 7\n"));
}

TEST(LoggerDeathTest, NullTagAbortsTheProcess) {
    EXPECT_EXIT(Logger{nullptr}, testing::KilledBySignal(SIGABRT),
                std::string("^") + kStamp + " INIT ERROR:Initial logger with NULL tag\\.\n$");
}

TEST(LoggerDeathTest, ExitActionsRegisteredLaterCanStillLog) {
    EXPECT_EXIT(
        {
            static Logger late("Late");
            std::atexit([] { late.log(2, "from an exit action"); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "Late INFO :from an exit action\n");
}

}  // namespace

}  // namespace plx
