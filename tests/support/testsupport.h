// The set-up every test executable shares: temporary directories, external
// tools and data that CI must have, shell commands and their output, and
// whole files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace plx {

// A check that needs an external tool or data must not pass silently in CI:
// with CI=true a missing one fails the test, elsewhere it skips it. message
// is streamed, as after FAIL().
#define REQUIRE_AVAILABLE(available, message)             \
    do {                                                  \
        if (!(available)) {                               \
            if (::plx::testsupport::inCi()) FAIL() << message; \
            GTEST_SKIP() << message;                      \
        }                                                 \
    } while (0)

// A file or program at path, accessible as mode (R_OK, X_OK).
#define REQUIRE_PATH(path, mode) \
    REQUIRE_AVAILABLE(::access(std::string(path).c_str(), mode) == 0, (path) << " is missing")

#define REQUIRE_TOOL(path) REQUIRE_PATH(path, X_OK)

// samtools on the PATH, the oracle of the BAM tests.
#define REQUIRE_SAMTOOLS() REQUIRE_AVAILABLE(::plx::testsupport::haveSamtools(), "samtools is missing")

// A program on the PATH (bcftools, bwa, dwgsim, python3).
#define REQUIRE_PROGRAM(name) \
    REQUIRE_AVAILABLE(::plx::testsupport::haveProgram(name), (name) << " is missing")

namespace testsupport {

// The arguments of the test program that are not gtest's own flags, in
// order: parameters a test takes from its command line (seeds to draw from).
const std::vector<std::string>& programArguments();

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

inline bool haveSamtools() {
    return std::system("samtools --version >/dev/null 2>&1") == 0;
}

inline bool haveProgram(const std::string& name) {
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// The first python3 that has pysam (the one on the PATH may lack it), or ""
// when none has.
inline std::string pysamPython() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        const std::string probe = std::string(candidate) + " -c 'import pysam' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return candidate;
    }
    return "";
}

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() : path(make()) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

    const std::string path;

  private:
    static std::string make() {
        std::string pattern = (std::filesystem::temp_directory_path() / "plx.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
        return pattern;
    }
};

// s as one word of a POSIX shell command, whatever it holds.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Exit status of a shell command; -1 when it did not exit normally.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command; status receives its exit status (-1
// when it could not be run or did not exit normally).
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    if (status) *status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Standard output of a shell command that must succeed.
inline std::string checkedCapture(const std::string& command) {
    int status = -1;
    std::string out = capture(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file after its first: a report below its command line.
inline std::string afterFirstLine(const std::string& path) {
    const std::string text = readFile(path);
    const size_t eol = text.find('\n');
    return eol == std::string::npos ? "" : text.substr(eol + 1);
}

// path, made once by command, which writes the file or directory named by
// its {out} (a work path renamed into place, under a lock, so that
// concurrent tests wait for one run); false, with a failure added, when the
// command fails.
inline bool madeOnce(const std::string& path, const std::string& command) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int lock = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << path;
        if (lock >= 0) ::close(lock);
        return false;
    }
    bool made = std::filesystem::exists(path);
    if (!made) {
        const std::string work = path + ".tmp";
        std::filesystem::remove_all(work);
        std::string filled = command;
        for (size_t at; (at = filled.find("{out}")) != std::string::npos;) filled.replace(at, 5, quote(work));
        const std::string log = path + ".log";
        made = run("(" + filled + ") >" + quote(log) + " 2>&1") == 0;
        if (made) {
            std::filesystem::rename(work, path);
        } else {
            ADD_FAILURE() << filled << ":\n" << readFile(log);
        }
    }
    ::close(lock);
    return made;
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The lines of text, without their '\n'.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The names in dir, sorted.
inline std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The tab-separated columns of a line, empty ones included.
inline std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cols;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        cols.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
        if (tab == std::string::npos) return cols;
        at = tab + 1;
    }
}

// The message of the exception f throws; "(no error)" when it throws none.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The BAM files of the Debian test packages (htslib-test, samtools-test),
// sorted; empty when they are not installed.
inline std::vector<std::string> packageBams() {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/share/htslib-test", "/usr/share/samtools/test"}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".bam") out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testsupport

}  // namespace plx
