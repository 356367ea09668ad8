// Bounded waits on network sockets: the connect and read time limits from
// the settings, a connect that gives up at its limit, and the socket BIO at
// the bottom of every connection chain, whose reads and writes wait for the
// peer at most the read limit (TLS handshakes and proxy negotiations run
// through it too). Every wait also ends soon after SIGINT or SIGTERM was
// recorded (base/cleanup.h), so that a run blocked on a silent server can
// end. Why the last wait of a thread gave up is kept for the client to say.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

struct bio_st;
typedef struct bio_st BIO;

namespace plx {

struct NetworkLimits {
    int64_t connectMs = 0;
    int64_t readMs = 0;
};
// The limits as set now (PLENARIX_HTTP_CONNECT_TIMEOUT and
// PLENARIX_HTTP_READ_TIMEOUT, in seconds); false with why when a value is
// not a positive number of seconds.
bool networkLimits(NetworkLimits& limits, std::string& why);

enum class WaitStop { none, connectTimeout, readTimeout, interrupted };

// Why the last network wait on this thread gave up, with the peer
// ("host:port") and the limit that passed; none once cleared.
struct WaitStopRecord {
    WaitStop stop = WaitStop::none;
    std::string peer;
    int64_t limitMs = 0;
};
const WaitStopRecord& lastWaitStop();
void clearWaitStop();
void noteWaitStop(WaitStop stop, const std::string& peer, int64_t limitMs);

// What gave up, as a user reads it, e.g. "no data from 127.0.0.1:80 for
// 2 s while waiting for the answer to HEAD (PLENARIX_HTTP_READ_TIMEOUT)";
// phase says what the connection was doing.
std::string waitStopText(const WaitStopRecord& record, const std::string& phase);

// Connects the socket fd within limitMs: 0, or the errno of the failure
// (ETIMEDOUT at the limit, EINTR after an interrupt). fd is left
// non-blocking.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int64_t limitMs);

// A source/sink BIO over the connected non-blocking socket fd, which it
// closes when freed. A read or write that sees no progress within readMs,
// or an interrupt, fails (-1, no retry) and notes why; peer names the other
// end in that note.
BIO* newWaitingSocket(int fd, int64_t readMs, const std::string& peer);

}  // namespace plx
