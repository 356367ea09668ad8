// An in-process TCP stand-in on 127.0.0.1 for socket-level tests: accepts
// connections one after another and runs a handler on each, with the small
// socket helpers such handlers use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plx::testsupport {

inline void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += size_t(w);
    }
}

// What the handler records is read after stop(). A connection not yet
// accepted when stop() is called is dropped: tests wait for an answer.
class Standin {
  public:
    using Handler = std::function<void(int fd, int index, std::string& record)>;

    explicit Standin(Handler handler) : handler(std::move(handler)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        port = std::to_string(ntohs(addr.sin_port));
        thread = std::thread([this] {
            for (int index = 0;; ++index) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::string record;
                this->handler(fd, index, record);
                ::close(fd);
                std::lock_guard<std::mutex> lock(recordLock);
                records.push_back(record);
            }
        });
    }
    ~Standin() { stop(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Joins the acceptor; the records are complete afterwards.
    void stop() {
        if (!thread.joinable()) return;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }

    std::string port;
    std::vector<std::string> records;

  private:
    Handler handler;
    int listener = -1;
    std::mutex recordLock;
    std::thread thread;
};

}  // namespace plx::testsupport
