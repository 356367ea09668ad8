// A tiny HTTP stand-in on 127.0.0.1 for the credential tests: the shared
// loopback listener answers each request from a handler on its path and
// counts the requests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/tcpstandin.h"

namespace plx::testsupport {

// A whole response with Content-Length and "Connection: close".
inline std::string httpAnswer(int status, const std::string& body,
                              const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" +
           body;
}

// A loopback port that nothing listens on (bound, then closed).
inline int closedLoopbackPort() {
    const int port = loopback::freePort();
    if (port == 0) throw std::runtime_error("cannot bind a loopback port");
    return port;
}

class LoopbackServer {
  public:
    // path (without query) -> the whole response; called on the server's
    // thread, one request at a time.
    using Handler = std::function<std::string(const std::string& path)>;

    explicit LoopbackServer(Handler handler)
        : handler_(std::move(handler)),
          standin_([this](int fd, int, std::string&) { answer(fd); }) {}
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string address() const { return "127.0.0.1:" + standin_.port; }
    int requests() const { return requests_.load(); }
    // "METHOD path" and the header lines of each request, in arrival order.
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

  private:
    void answer(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 2000) <= 0) break;
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) break;
            head.append(buf, size_t(got));
        }
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                               ? std::string()
                               : head.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find('?'));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(head.substr(0, head.find("\r\n\r\n")));
        }
        ++requests_;
        writeAll(fd, handler_(path));
        ::shutdown(fd, SHUT_WR);
        // Let the client read to the end before the socket goes.
        pollfd q{fd, POLLIN, 0};
        while (::poll(&q, 1, 500) > 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
    }

    Handler handler_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    Standin standin_;  // last: its thread stops before the members it uses go
};

}  // namespace plx::testsupport
