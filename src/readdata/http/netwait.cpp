// Bounded, interruptible waits on sockets: the time-limit settings, the
// connect with a limit and the waiting socket BIO under every connection.
#include "readdata/http/netwait.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/cleanup.h"
#include "base/settings.h"

namespace plx {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the interrupt flag.
constexpr int kSliceMs = 100;
// Longer limits are no limits a user means; they would overflow the clock.
constexpr double kMostSeconds = 1e7;

// One record per thread, so a failed exchange must be explained on the thread that waited; stops
// on other threads neither show up here nor overwrite it.
thread_local WaitStopRecord lastStop;

// Takes the setting's text, or its default when unset, as seconds and stores milliseconds: "2.5"
// gives 2500. On a bad value ms stays as it was and why names the setting.
bool limitOf(Setting setting, int64_t& ms, std::string& why) {
    const SettingSpec& spec = settingSpec(setting);
    const char* text = settingValue(setting);
    if (!text) text = spec.defaultValue;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // strtod alone would accept "30s" as 30 and also read "inf" and "nan"; the end check and
    // isfinite turn these away, and errno catches values out of double's range.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > kMostSeconds) {
        why = std::string(spec.name) + " is not a positive number of seconds: \"" + text + "\"";
        return false;
    }
    // A tiny positive limit such as 0.0004 s rounds to 0 ms, which would expire before the first
    // poll, so it is raised to 1.
    ms = std::max<int64_t>(1, int64_t(std::llround(seconds * 1000)));
    return true;
}

std::string secondsText(int64_t ms) {
    // %g drops trailing zeros: 30000 ms reads "30 s", 1500 ms "1.5 s".
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

enum class Ready { yes, timedOut, interrupted };

// Waits until fd is ready for events, the deadline passes or an interrupt
// was recorded. An error or hang-up on fd counts as ready: the I/O call
// that follows reports it.
Ready waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (interruptSignal()) return Ready::interrupted;
        // Rounded up, so 0.3 ms left still polls for 1 ms instead of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Ready::timedOut;
        pollfd p{fd, events, 0};
        // With 250 ms left the polls last 100, 100 and 50 ms. A slice that ends without an event,
        // or with EINTR, goes round again to recheck the flag and the deadline.
        const int r = ::poll(&p, 1, int(std::min<int64_t>(left, kSliceMs)));
        if (r > 0) return Ready::yes;
        if (r < 0 && errno != EINTR) return Ready::yes;
    }
}

// Hangs off the BIO's data pointer and belongs to it: newWaitingSocket allocates it, socketDestroy
// deletes it.
struct SocketState {
    int fd;
    int64_t readMs;
    std::string peer;
    bool stopped = false;  // a wait gave up: the connection is not used again
    bool eof = false;
};

SocketState* stateOf(BIO* bio) {
    return static_cast<SocketState*>(BIO_get_data(bio));
}

// One recv or send that waits for the socket; -1 after a wait gave up.
template <class Transfer>
int transfer(BIO* bio, short events, Transfer move) {
    // With the flags clear, BIO_should_retry is false after a -1, so callers such as readSome take
    // it as final instead of looping.
    BIO_clear_retry_flags(bio);
    SocketState* s = stateOf(bio);
    if (!s || s->stopped) return -1;
    // The limit starts anew with each call, so it bounds one silent stretch and not the whole
    // response. Sends are held to the same readMs.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(s->readMs);
    for (;;) {
        // A peer that keeps sending cannot hold off an interrupt either.
        Ready ready = interruptSignal() ? Ready::interrupted : Ready::yes;
        if (ready == Ready::yes) {
            // Tried before any wait, so data already queued costs no poll. The descriptor must be
            // non-blocking, as connectWithin leaves it; otherwise this call itself could block
            // past both the limit and an interrupt.
            const ssize_t n = move(s->fd);
            if (n >= 0) return int(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            ready = waitUntil(s->fd, events, deadline);
        }
        if (ready == Ready::yes) continue;
        // From here on each transfer fails at once at the top, so a later attempt on this
        // connection neither waits again nor replaces the recorded reason.
        s->stopped = true;
        noteWaitStop(ready == Ready::timedOut ? WaitStop::readTimeout : WaitStop::interrupted,
                     s->peer, s->readMs);
        return -1;
    }
}

int socketRead(BIO* bio, char* out, int size) {
    if (!out || size <= 0) return 0;
    const int n = transfer(bio, POLLIN, [&](int fd) { return ::recv(fd, out, size_t(size), 0); });
    // size is above 0 here, so a result of 0 means the peer closed its side. A missing state
    // cannot reach this line, because transfer returns -1 for it.
    if (n == 0) stateOf(bio)->eof = true;
    return n;
}

int socketWrite(BIO* bio, const char* in, int size) {
    if (!in || size <= 0) return 0;
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default ends the process. Fewer than size bytes may be taken; the count
    // tells the caller.
    return transfer(bio, POLLOUT,
                    [&](int fd) { return ::send(fd, in, size_t(size), MSG_NOSIGNAL); });
}

int socketPuts(BIO* bio, const char* text) {
    return socketWrite(bio, text, int(std::char_traits<char>::length(text)));
}

long socketCtrl(BIO* bio, int cmd, long num, void*) {
    switch (cmd) {
        // Nothing is buffered at this level, but the answer must be 1: HTTPRequest::write counts
        // any other flush result as a failure.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return stateOf(bio) && stateOf(bio)->eof ? 1 : 0;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, int(num));
            return 1;
        case BIO_C_GET_FD:
            // No descriptor is handed out: every transfer must wait here.
            return -1;
        default:
            return 0;
    }
}

int socketCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not initialised, which covers the time
    // until newWaitingSocket attaches the state.
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int socketDestroy(BIO* bio) {
    // The state is null when the BIO is freed before one was attached; then there is no descriptor
    // to close.
    if (SocketState* s = stateOf(bio)) {
        if (BIO_get_shutdown(bio)) ::close(s->fd);
        delete s;
        BIO_set_data(bio, nullptr);
    }
    BIO_set_init(bio, 0);
    return 1;
}

const BIO_METHOD* waitingSocketMethod() {
    // Made once and kept for the process: BIOs may be freed at exit.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "waiting socket");
        if (!m) return m;
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_puts(m, socketPuts);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        BIO_meth_set_destroy(m, socketDestroy);
        return m;
    }();
    return method;
}

}  // namespace

// Stops at the first bad setting, so why describes only that one; connectMs may already be set
// when the read limit fails.
bool networkLimits(NetworkLimits& limits, std::string& why) {
    return limitOf(Setting::kHttpConnectTimeout, limits.connectMs, why) &&
           limitOf(Setting::kHttpReadTimeout, limits.readMs, why);
}

const WaitStopRecord& lastWaitStop() {
    return lastStop;
}

void clearWaitStop() {
    lastStop = WaitStopRecord();
}

void noteWaitStop(WaitStop stop, const std::string& peer, int64_t limitMs) {
    lastStop.stop = stop;
    lastStop.peer = peer;
    lastStop.limitMs = limitMs;
}

// phase is added after a space to the read and interrupt texts; a connect timeout ignores it. A
// record without a stop gives an empty text.
std::string waitStopText(const WaitStopRecord& record, const std::string& phase) {
    const std::string during = phase.empty() ? "" : " " + phase;
    switch (record.stop) {
        case WaitStop::connectTimeout:
            return "connecting to " + record.peer + " took longer than " +
                   secondsText(record.limitMs) + " (" +
                   settingSpec(Setting::kHttpConnectTimeout).name + ")";
        case WaitStop::readTimeout:
            return "no data from " + record.peer + " for " + secondsText(record.limitMs) + during +
                   " (" + settingSpec(Setting::kHttpReadTimeout).name + ")";
        case WaitStop::interrupted:
            return "interrupted" + during;
        case WaitStop::none:
            break;
    }
    return {};
}

// Returns 0 or an errno value. It leaves fd non-blocking and open in every case, and records no
// wait stop itself, so ETIMEDOUT and EINTR are the caller's to report.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int64_t limitMs) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (interruptSignal()) return EINTR;
    if (::connect(fd, address, length) == 0) return 0;
    // A connect broken by a signal carries on in the background, so EINTR is waited out like
    // EINPROGRESS rather than tried again.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    switch (waitUntil(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(limitMs))) {
        case Ready::timedOut:
            return ETIMEDOUT;
        case Ready::interrupted:
            return EINTR;
        case Ready::yes:
            break;
    }
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded, for
    // instance ECONNREFUSED or 0.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// Takes over fd at once: it is closed here on failure and otherwise when the BIO is freed, so the
// caller must not close it either way.
BIO* newWaitingSocket(int fd, int64_t readMs, const std::string& peer) {
    const BIO_METHOD* method = waitingSocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        ::close(fd);
        return nullptr;
    }
    BIO_set_data(bio, new SocketState{fd, readMs, peer});
    BIO_set_shutdown(bio, 1);
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace plx
