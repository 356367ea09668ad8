/*
 * Exercises crash reporting, system and memory queries, and read-only streams that share a
 * descriptor. The crash tests install the handlers inside a death test's child process, provoke a
 * fault or an escaping exception, and match both the report on standard error and the signal that
 * ends the child. The query tests compare results with the kernel's own sources or with files of
 * known content. The stream tests use NumberedFile, where each byte equals its offset, so a byte
 * read also tells the position it came from.
 */
#include "base/system.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace plx_test {
// A system_error whose what() is empty, to reach the error-code fallback.
struct QuietSystemError : std::system_error {
    using std::system_error::system_error;
    const char* what() const noexcept override { return ""; }
};
}  // namespace plx_test

namespace plx {

namespace {

// The pointer itself is volatile so the compiler cannot see the null; the
// undefined-behaviour sanitizer is kept out so the fault really happens.
__attribute__((no_sanitize("undefined"))) void dereferenceNull() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

[[noreturn]] void throwBoom() {
    throw std::runtime_error("boom");
}
// An int has no what(), so the report can give only its type.
[[noreturn]] void throwInt() {
    throw 42;
}
[[noreturn]] void throwQuiet() {
    throw plx_test::QuietSystemError(std::error_code(ENOENT, std::generic_category()));
}

// Exceptions escaping a noexcept function reach the terminate handler with
// the exception still in flight; gtest's death-test wrapper would otherwise
// catch them.
void callNoexcept(void (*f)()) noexcept {
    f();
}

// "Registers:", the 18 register lines in order, then "Backtrace:" and frames.
std::string crashContextPattern(std::string prefix = "") {
    static const char* const kNames[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                         "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                         "r12", "r13", "r14", "r15", "rip", "rflags"};
    std::string p = std::move(prefix);
    p += "Registers:\n";
    for (const char* name : kNames) {
        std::string padded = name;
        // Names are padded to the length of "rflags", the longest, so "rax" is followed by three
        // spaces and then the separating one. The value is 64 bits wide, hence 16 hex digits.
        padded.resize(6, ' ');
        p += " " + padded + " [0-9a-f]{16}\n";
    }
    return p + "Backtrace:\n.+";
}

TEST(CrashHandlersDeathTest, FatalSignalPrintsRegistersAndBacktraceThenDies) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            dereferenceNull();
        },
        testing::KilledBySignal(SIGSEGV), crashContextPattern("^"));
}

TEST(CrashHandlersDeathTest, UncaughtExceptionNamesTypeAndTextThenAborts) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            callNoexcept(throwBoom);
        },
        testing::KilledBySignal(SIGABRT),
        crashContextPattern("^Uncaught exception \"std::runtime_error\": boom\n"));
    EXPECT_EXIT(
        {
            installCrashHandlers();
            callNoexcept(throwInt);
        },
        testing::KilledBySignal(SIGABRT), "^Uncaught exception \"int\": \nRegisters:\n");
}

TEST(CrashHandlersDeathTest, EmptySystemErrorTextFallsBackToItsCode) {
    // The expected text comes from the same error category as the exception, so the test does not
    // depend on the wording of the system's messages.
    std::string expected = "^Uncaught exception \"plx_test::QuietSystemError\": " +
                           std::generic_category().message(ENOENT) + "\nRegisters:\n";
    EXPECT_EXIT(
        {
            installCrashHandlers();
            callNoexcept(throwQuiet);
        },
        testing::KilledBySignal(SIGABRT), expected);
}

// The report has to start directly with the registers. The anchor in the pattern is what proves
// that no exception line comes before them.
TEST(CrashHandlersDeathTest, TerminateWithoutExceptionPrintsNoExceptionLine) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "^Registers:\n");
}

// Returns the value from the first line that starts with the field name, or empty text if there is
// none. The value begins two characters after the colon's position, past the colon and a space.
// The length check admits an empty value, since substr() accepts a start equal to the size but
// throws beyond it.
std::string cpuinfoField(const char* field) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon + 2 <= line.size())
                return line.substr(colon + 2);
        }
    }
    return "";
}

TEST(SystemInfo, DescribesSystemAndProcessorAndIsKept) {
    const char* info = getSystemInfo();
    // Equal pointers, not just equal text: repeated calls return the same stored string.
    EXPECT_EQ(info, getSystemInfo());
    std::string text = info;
    EXPECT_LT(text.size(), 1024u);

    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(0u,
              text.find(std::string("os version: ") + names.sysname + " " + names.release + "\n"));

    std::string vendor = cpuinfoField("vendor_id");
    // The vendor is compared only where /proc/cpuinfo offers one.
    if (!vendor.empty()) {
        EXPECT_NE(std::string::npos, text.find("cpu vendor: " + vendor + "\n"));
    }

    const char* kLine =
        "os version: .*|cpu vendor: .*| signature: [0-9a-f]{8}|"
        "  (features|extended|amd bits): [0-9a-f]{8} [0-9a-f]{8}|     brand: .*";
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_THAT(line, testing::MatchesRegex(kLine));
        ++count;
    }
    EXPECT_GE(count, 4);  // every x86-64 processor reports leaf 1
    EXPECT_NE(std::string::npos, text.find(" signature: "));
    // getline() hides whether the last line was terminated, so this is checked on the text itself.
    EXPECT_EQ('\n', text.back());
}

TEST(SystemInfo, WallTimeIsSecondsSinceTheEpoch) {
    // std::time() drops the fraction, so the precise time cannot be smaller. The margin of 2
    // covers up to one second lost that way and a short delay between the calls.
    double before = double(std::time(nullptr));
    double now = getWallTime();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2);
}

TEST(SystemInfo, ResidentSetSizeFollowsTouchedMemory) {
    int64_t start = getCurrentRss();
    EXPECT_GT(start, 0);
    constexpr size_t kSize = 64 << 20;
    std::unique_ptr<char[]> block(new char[kSize]);
    // Fresh memory usually counts as resident only once its pages are touched, so the whole block
    // is written. The volatile read afterwards keeps the compiler from dropping the write.
    std::memset(block.get(), 1, kSize);
    volatile char sink = block[kSize - 1];
    (void)sink;
    int64_t touched = getCurrentRss();
    // Three quarters of the 64 MiB, that is 48 MiB, must show up. The rest is slack for other
    // changes in the process's memory.
    EXPECT_GE(touched - start, int64_t(kSize) * 3 / 4);
    // The kernel's high-water mark trails the live count a little, so only
    // ask that it saw the block.
    EXPECT_GE(getPeakRss(), start + int64_t(kSize) * 3 / 4);
}

TEST(SystemInfo, CurrentRssIsZeroWithoutAReadableStatm) {
    EXPECT_EQ(0, getCurrentRss("/nonexistent/plx/statm"));

    // A writable array, because mkstemp() replaces the X characters in place.
    char path[] = "/tmp/plx_statm_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, write(fd, "x y\n", 4));
    close(fd);
    EXPECT_EQ(0, getCurrentRss(path));

    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is on file before it is read.
    std::ofstream(path) << "100 25 3 1 0 7 0\n";
    // The second field is the resident size in pages: with 4096-byte pages, 25 of them make 102400
    // bytes.
    EXPECT_EQ(25 * sysconf(_SC_PAGESIZE), getCurrentRss(path));
    unlink(path);
}

// A temporary regular file holding the bytes 0, 1, ..., size - 1.
struct NumberedFile {
    FILE* file = std::tmpfile();
    explicit NumberedFile(int size) {
        for (int i = 0; i < size; ++i) std::fputc(i, file);
        // Bytes still in the stdio buffer would be missing from the file's size and from reads
        // through its descriptor. The rewind that follows gives the tests a known position of 0.
        std::fflush(file);
        std::rewind(file);
    }
    ~NumberedFile() {
        if (file) std::fclose(file);
    }
};

TEST(PreadStream, RefusesNonRegularFiles) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    FILE* reader = fdopen(fds[0], "r");
    ASSERT_NE(nullptr, reader);
    errno = 0;
    EXPECT_EQ(nullptr, openPreadStream(reader, 0));
    EXPECT_EQ(ESPIPE, errno);
    // A refused stream still belongs to the caller. Closing it also closes fds[0], so only the
    // write end is left to close.
    std::fclose(reader);
    close(fds[1]);
}

TEST(PreadStream, SeeksStayWithinTheSizeAtCreation) {
    NumberedFile f(100);
    ASSERT_NE(nullptr, f.file);
    FILE* s = openPreadStream(f.file, 16);
    ASSERT_NE(nullptr, s);

    // The end itself is a valid position, where a read gives EOF. One byte further, or before the
    // start, the seek fails with EINVAL.
    EXPECT_EQ(0, std::fseek(s, 100, SEEK_SET));
    EXPECT_EQ(EOF, std::fgetc(s));
    errno = 0;
    EXPECT_EQ(-1, std::fseek(s, 101, SEEK_SET));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, std::fseek(s, -1, SEEK_SET));
    EXPECT_EQ(EINVAL, errno);

    EXPECT_EQ(0, std::fseek(s, 50, SEEK_SET));
    EXPECT_EQ(50, std::fgetc(s));
    // Reading byte 50 moved the position to 51, so 10 further is 61. A relative seek must count
    // from what the caller has consumed, not from how far the buffer has read ahead.
    EXPECT_EQ(0, std::fseek(s, 10, SEEK_CUR));
    EXPECT_EQ(61, std::fgetc(s));
    EXPECT_EQ(0, std::fseek(s, -1, SEEK_END));
    EXPECT_EQ(99, std::fgetc(s));
    EXPECT_EQ(EOF, std::fgetc(s));
    EXPECT_EQ(0, std::fclose(s));
}

TEST(PreadStream, StreamsReadIndependentlyAndLeaveTheDescriptorOpen) {
    NumberedFile f(100);
    ASSERT_NE(nullptr, f.file);
    // Ten bytes are read through a buffer of 8, so the first read has to cross a refill. The
    // second stream is opened with size 0.
    FILE* a = openPreadStream(f.file, 8);
    FILE* b = openPreadStream(f.file, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);

    unsigned char bufA[10], bufB[10];
    ASSERT_EQ(10u, std::fread(bufA, 1, 10, a));
    ASSERT_EQ(10u, std::fread(bufB, 1, 10, b));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(i, bufA[i]);
        EXPECT_EQ(i, bufB[i]);
    }
    EXPECT_EQ(10, std::fgetc(a));
    // The original stream's position is untouched.
    EXPECT_EQ(0, std::ftell(f.file));
    EXPECT_EQ(0, std::fgetc(f.file));

    EXPECT_EQ(0, std::fclose(a));
    EXPECT_EQ(0, std::fclose(b));
    // Closing both streams must leave the shared descriptor usable: fcntl() would return -1 if it
    // were closed. The original stream then goes on at byte 1, after the byte 0 read above.
    int fd = fileno(f.file);
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(1, std::fgetc(f.file));
    unsigned char last = 0;
    EXPECT_EQ(1, pread(fd, &last, 1, 99));
    EXPECT_EQ(99, last);
}

}  // namespace

}  // namespace plx
