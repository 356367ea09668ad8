// A tiny HTTP stand-in on 127.0.0.1 for the credential tests: one thread
// answers each request from a handler on its path and counts the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

class LoopbackServer {
  public:
    // path (without query) -> the whole response; called on the server's
    // thread, one request at a time.
    using Handler = std::function<std::string(const std::string& path)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    // "METHOD path" and the header lines of each request, in arrival order.
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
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
            const std::string answer = handler_(path);
            for (size_t at = 0; at < answer.size();) {
                const ssize_t put = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (put <= 0) break;
                at += size_t(put);
            }
            ::shutdown(fd, SHUT_WR);
            // Let the client read to the end before the socket goes.
            pollfd q{fd, POLLIN, 0};
            while (::poll(&q, 1, 500) > 0 && ::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        }
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::thread thread_;
};

}  // namespace plx::testsupport
