/*
 * Wraps services of the operating system and the processor: crash reports, a description of the
 * machine, time and memory readings, the open-file limit and helpers for stdio streams.
 * installCrashHandlers joins the crash path: an uncaught exception is printed and then aborts, and
 * the SIGABRT this raises reaches the same handler as a fault, which prints registers and a
 * backtrace before the default action ends the process. openPreadStream builds a read-only stream
 * whose callbacks share one heap cookie, freed by the close callback.
 */
#include "base/system.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/cpuid.h"

namespace plx {

namespace {

// Everything the signal handler writes goes through write(2): stdio may be
// in the middle of an operation in the faulting thread.
void writeAll(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        // A write cut off by a signal before it moved any bytes is tried again; any other failure,
        // or no progress, gives up, since there is nowhere left to report it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

void writeText(const char* text) {
    writeAll(STDERR_FILENO, text, std::strlen(text));
}

// " %-6s %016lx\n", formatted by hand to stay async-signal-safe.
void writeRegister(const char* name, unsigned long value) {
    char line[32];
    size_t pos = 0;
    line[pos++] = ' ';
    size_t nameLen = std::strlen(name);
    // Names are padded or cut to 6 characters, so a line takes 1 + 6 + 1 + 16 + 1 = 25 of the 32
    // bytes.
    for (size_t i = 0; i < 6; ++i) line[pos++] = i < nameLen ? name[i] : ' ';
    line[pos++] = ' ';
    static const char kHex[] = "0123456789abcdef";
    // Takes the 16 hex digits from the top four bits down, with leading zeros: 0x1f prints as
    // fourteen zeros and then 1f.
    for (int shift = 60; shift >= 0; shift -= 4) line[pos++] = kHex[(value >> shift) & 0xf];
    line[pos++] = '\n';
    writeAll(STDERR_FILENO, line, pos);
}

struct RegisterSlot {
    const char* name;
    int index;
};

// The indices are those of gregs in the x86-64 ucontext_t; the registers are printed in this
// order.
constexpr RegisterSlot kRegisters[] = {
    {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},    {"rbx", REG_RBX}, {"rsp", REG_RSP},
    {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"r8", REG_R8},   {"r9", REG_R9},
    {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
    {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
};

// SIGABRT is among them so that abort, and with it an uncaught exception, also leaves a backtrace.
constexpr int kFatalSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

}  // namespace

void printCrashContext(int signal, siginfo_t* /*info*/, void* context) {
    writeText("Registers:\n");
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        for (const RegisterSlot& r : kRegisters) {
            writeRegister(r.name, static_cast<unsigned long>(uc->uc_mcontext.gregs[r.index]));
        }
    }
    void* frames[256];
    int count = backtrace(frames, 256);
    if (count > 0) {
        writeText("Backtrace:\n");
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    }
    // Returning re-executes the faulting instruction (or abort raises again)
    // and the default action ends the process.
    ::signal(signal, SIG_DFL);
}

// Rethrows the current exception to sort it by type. system_error comes before its base
// std::exception, so that an empty what() can fall back on the error code's message. An exception
// of another type leaves the text empty and shows its type name alone. When terminate was called
// with no exception, nothing is printed before the abort.
void printUncaughtException() {
    if (std::exception_ptr current = std::current_exception()) {
        std::string text;
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            text = e.what();
            if (text.empty()) text = e.code().message();
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        const char* name = "";
        char* demangled = nullptr;
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            name = type->name();
            if (*name == '*') ++name;
            int status = 0;
            demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            // On failure the mangled name stays. On success name points into the malloc'd buffer,
            // which is why the free waits until after the printing.
            if (status == 0 && demangled != nullptr) name = demangled;
        }
        std::fprintf(stderr, "Uncaught exception \"%s\": %s\n", name, text.c_str());
        std::fflush(stderr);
        std::free(demangled);
    }
    std::abort();
}

void installCrashHandlers() {
    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside a signal handler.
    void* frame[1];
    backtrace(frame, 1);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = printCrashContext;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO selects the three-argument handler, which needs the context for the registers.
    // SA_RESETHAND restores the default action on entry, so the same signal raised inside the
    // handler does not enter it again.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
    std::set_terminate(printUncaughtException);
}

namespace {

constexpr size_t kSystemInfoSize = 1024;

// Bounded printf into the rest of buf; used stops at the last byte, which
// stays the terminating null.
void appendf(char* buf, size_t& used, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* buf, size_t& used, const char* fmt, ...) {
    if (used + 1 >= kSystemInfoSize) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, kSystemInfoSize - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote. With used at 1000 and 40
    // characters wanted, the sum of 1040 is cut to 1023, the place of the terminating null.
    if (n > 0) used = std::min(used + size_t(n), kSystemInfoSize - 1);
}

void buildSystemInfo(char* buf) {
    size_t used = 0;
    struct utsname names;
    if (uname(&names) == 0) appendf(buf, used, "os version: %s %s\n", names.sysname, names.release);

    CpuidRegs leaf0 = cpuid(0);
    char vendor[13];
    // CPUID leaf 0 returns the 12 vendor characters in the order EBX, EDX, ECX, and the highest
    // standard leaf in EAX.
    std::memcpy(vendor, &leaf0.b, 4);
    std::memcpy(vendor + 4, &leaf0.d, 4);
    std::memcpy(vendor + 8, &leaf0.c, 4);
    vendor[12] = '\0';
    appendf(buf, used, "cpu vendor: %s\n", vendor);

    uint32_t maxLeaf = leaf0.a;
    if (maxLeaf != 0) {
        CpuidRegs leaf1 = cpuid(1);
        appendf(buf, used, " signature: %08x\n", leaf1.a);
        appendf(buf, used, "  features: %08x %08x\n", leaf1.d, leaf1.c);
        // Leaf 7 is asked for only when the processor reports it, as the answer to a leaf above
        // the maximum says nothing about features.
        if (maxLeaf >= 7) {
            CpuidRegs leaf7 = cpuid(7, 0);
            appendf(buf, used, "  extended: %08x %08x\n", leaf7.b, leaf7.c);
        }
    }

    // The extended leaves have a maximum of their own, returned by leaf 0x80000000.
    uint32_t maxExtended = cpuid(0x80000000u).a;
    if (maxExtended > 0x80000000u) {
        CpuidRegs ext1 = cpuid(0x80000001u);
        appendf(buf, used, "  amd bits: %08x %08x\n", ext1.d, ext1.c);
    }
    // 61 = label (12) + brand (48) + line end: the whole line or nothing.
    if (kSystemInfoSize - used > 61 && maxExtended >= 0x80000004u) {
        char brand[49];
        // Each of the three leaves holds 16 characters of the brand, in EAX, EBX, ECX, EDX order.
        for (uint32_t i = 0; i < 3; ++i) {
            CpuidRegs r = cpuid(0x80000002u + i);
            std::memcpy(brand + 16 * i, &r.a, 4);
            std::memcpy(brand + 16 * i + 4, &r.b, 4);
            std::memcpy(brand + 16 * i + 8, &r.c, 4);
            std::memcpy(brand + 16 * i + 12, &r.d, 4);
        }
        brand[48] = '\0';
        appendf(buf, used, "     brand: %s\n", brand);
    }
}

}  // namespace

const char* getSystemInfo() {
    static char info[kSystemInfoSize];
    static bool built = false;
    if (!built) {
        buildSystemInfo(info);
        built = true;
    }
    return info;
}

// Seconds since the epoch, with a fraction. This clock can be set back or forward, so a difference
// of two readings may jump.
double getWallTime() {
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + double(now.tv_usec) * 1e-6;
}

int64_t getPeakRss() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return int64_t(usage.ru_maxrss) * 1024;
}

int64_t getCurrentRss() {
    return getCurrentRss("/proc/self/statm");
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// A file that cannot be opened or parsed gives 0.
int64_t getCurrentRss(const char* statmPath) {
    FILE* f = std::fopen(statmPath, "r");
    if (f == nullptr) return 0;
    long size = 0, resident = 0;
    int fields = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (fields != 2) return 0;
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// Returns the soft limit in force afterwards: the hard limit if raising worked, the old soft limit
// if it was refused, INT64_MAX for no limit, and -1 if the limits cannot be read.
int64_t raiseOpenFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit may still refuse an unlimited soft one.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(limit.rlim_cur);
}

void warmUpZlib() {
    z_stream stream;
    // deflateInit reads the allocator fields; null ones make zlib use its own allocator.
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK) deflateEnd(&stream);
}

namespace {

// The stream owns its cookie, and the cookie owns the stdio buffer, so both go in
// preadStreamClose.
struct PreadStreamCookie {
    int fd;  // borrowed from the stream the cookie was made from
    int bufSize;
    std::unique_ptr<char[]> buffer;
    int64_t offset;
    int64_t size;  // at creation; seeks may not go past it
};

// pread takes its position from the cookie and leaves the descriptor's own offset alone, so
// reading here does not disturb the original stream. 0 at the end of the file and -1 on an error
// go back to stdio as they are.
ssize_t preadStreamRead(void* cookie, char* buffer, size_t size) {
    auto* c = static_cast<PreadStreamCookie*>(cookie);
    ssize_t n = ::pread(c->fd, buffer, size, c->offset);
    if (n > 0) c->offset += n;
    return n;
}

int preadStreamSeek(void* cookie, off64_t* position, int whence) {
    auto* c = static_cast<PreadStreamCookie*>(cookie);
    int64_t target = c->offset;
    switch (whence) {
        case SEEK_SET:
            target = *position;
            break;
        case SEEK_CUR:
            target = c->offset + *position;
            break;
        case SEEK_END:
            target = c->size + *position;
            break;
        default:
            break;
    }
    // The end itself is a valid target. A rejected seek leaves the offset as it was.
    if (target < 0 || target > c->size) {
        errno = EINVAL;
        return -1;
    }
    c->offset = target;
    *position = target;
    return 0;
}

int preadStreamClose(void* cookie) {
    delete static_cast<PreadStreamCookie*>(cookie);
    return 0;
}

}  // namespace

// The descriptor is borrowed, so file must stay open as long as the returned stream is used.
// Reading starts at offset 0, wherever file stands. Pipes and other files that are not regular are
// refused with ESPIPE, and a bufSize of 0 or less becomes 65536.
FILE* openPreadStream(FILE* file, int bufSize) {
    int fd = fileno(file);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    if (bufSize <= 0) bufSize = 65536;

    auto* cookie = new (std::nothrow) PreadStreamCookie{fd, bufSize, nullptr, 0, st.st_size};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie->buffer.reset(new (std::nothrow) char[size_t(bufSize)]);
    if (cookie->buffer == nullptr) {
        delete cookie;
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io = {preadStreamRead, nullptr, preadStreamSeek, preadStreamClose};
    FILE* stream = fopencookie(cookie, "r", io);
    if (stream == nullptr) {
        delete cookie;
        return nullptr;
    }
    // setvbuf does not take ownership of the buffer, hence its place in the cookie, which lives
    // until the stream is closed.
    setvbuf(stream, cookie->buffer.get(), _IOFBF, size_t(bufSize));
    return stream;
}

// Returns 0 or an errno value, and an earlier write failure wins over one from closing. fclose
// flushes what is still buffered, so a full disk may show only there. errno is saved first because
// fclose may change it, and file becomes null even on failure, as the stream is gone either way.
int closeWrittenStream(FILE*& file) {
    if (!file) return 0;
    const bool writeFailed = std::ferror(file) != 0;
    const int writeError = errno;
    const bool closeFailed = std::fclose(file) != 0;
    const int closeError = errno;
    file = nullptr;
    if (writeFailed) return writeError ? writeError : EIO;
    return closeFailed ? closeError : 0;
}

// Equal names match even when no such file exists. Otherwise both must exist; stat follows
// symbolic links, so links and hard links to one file match. The device is compared too, because
// inode numbers are unique only within one file system.
bool namesSameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace plx
