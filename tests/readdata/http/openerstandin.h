// Loopback stand-ins for the opener tests: the shared listener of
// tests/support running a scripted handler per connection, and small socket
// and proxy helpers.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/http/opener.h"
#include "support/tcpstandin.h"

namespace plx {
namespace testing_http {

// Loops because a socket read may hand over fewer bytes than asked. End of stream or an error ends
// it early, so a result shorter than n is the only sign of failure.
inline std::string readN(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, &out[got], n - got);
        if (r <= 0) return out.substr(0, got);
        got += size_t(r);
    }
    return out;
}

// Reads one byte per call so that nothing after the blank line is consumed; a body or tunnel bytes
// stay in the socket for the next reader. If the peer closes early, the partial head is returned.
inline std::string readHead(int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
    return out;
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

using testsupport::Standin;
using testsupport::writeAll;

// Relays bytes both ways between fd and 127.0.0.1:port until both ends
// are done (a proxy's tunnel).
inline void relayTo(int fd, const std::string& port) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(std::stoi(port)));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(up);
        return;
    }
    // Shutting down only the write side passes the end of stream on while the opposite direction
    // can still carry data.
    auto pump = [](int from, int to) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(from, buffer, sizeof buffer)) > 0)
            writeAll(to, std::string(buffer, size_t(n)));
        ::shutdown(to, SHUT_WR);
    };
    std::thread back(pump, up, fd);
    pump(fd, up);
    // Both directions must finish before up is closed, since the thread still uses it. fd is left
    // open for the caller.
    back.join();
    ::close(up);
}

inline HTTPRequest requestFor(const std::string& url) {
    HTTPRequest request;
    request.parse(url);
    return request;
}

inline std::string readAll(BIO* chain, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const int r = BIO_read(chain, &out[got], int(n - got));
        if (r <= 0) break;
        got += size_t(r);
    }
    return out.substr(0, got);
}

// Maps every name to 127.0.0.1 while it lives and remembers the names.
class LoopbackResolver {
  public:
    // A nonzero failWith is returned as the getaddrinfo error code, for example EAI_NONAME, after
    // the name is recorded. The hook captures this, so the object must outlive any lookup.
    LoopbackResolver(int failWith = 0) {
        setResolverForTesting([this, failWith](const char* host, const char* service,
                                               const addrinfo* hints, addrinfo** result) {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back(host);
            if (failWith) return failWith;
            return getaddrinfo("127.0.0.1", service, hints, result);
        });
    }
    ~LoopbackResolver() { setResolverForTesting({}); }

    // Guards seen, as lookups may run on other threads; hold it to read seen while any could still
    // be running.
    std::mutex seenLock;
    std::vector<std::string> seen;
};

}  // namespace testing_http
}  // namespace plx
