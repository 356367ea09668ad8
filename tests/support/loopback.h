// The loopback stand-ins of the HTTP client's tests as child processes on
// 127.0.0.1 (the Python servers and proxies next to this file, tinyproxy,
// microsocks), their request logs, the test certificates and the proxy
// environment a test sets for itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testsupport.h"

extern char** environ;

namespace plx::loopback {

inline std::string supportFile(const std::string& name) {
    std::string path = PLX_TEST_DATA;
    path.append("/../support/").append(name);
    return path;
}

// The stand-ins need only the standard library: the system's python3 starts
// fastest (a version manager's shim on the PATH can take seconds).
inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A free port on 127.0.0.1 for a program that cannot be told to take an
// ephemeral one and report it.
inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

inline bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A child process, stopped (SIGTERM, then reaped) when this goes. With
// printsPort its first output line is the port it listens on; otherwise
// the caller gives the port and the child is ready once it accepts there.
class Child {
  public:
    Child(const std::vector<std::string>& argv, bool printsPort, int givenPort = 0) : port(givenPort) {
        int out[2] = {-1, -1};
        if (printsPort && ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (printsPort) {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            // tinyproxy and microsocks chatter about every connection.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (printsPort) {
            ::close(out[1]);
            port = pid_ > 0 ? readPort(out[0]) : 0;
            ::close(out[0]);
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (pid_ > 0 && !accepts(port) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!accepts(port)) port = 0;
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ready() const { return pid_ > 0 && port > 0; }

    int port = 0;

  private:
    static int readPort(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 15000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return std::atoi(line.c_str());
    }

    pid_t pid_ = -1;
};

// One record of a stand-in's log: the request line (or the stand-in's own
// word, "TLS-FAILED", "SOCKS ...") and its "name: value" lines.
struct Logged {
    std::string line;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the first field of that name (ASCII case ignored).
    std::optional<std::string> field(const std::string& name) const {
        for (const auto& [n, v] : fields) {
            if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return v;
        }
        return std::nullopt;
    }
};

inline std::vector<Logged> readLog(const std::string& path) {
    std::vector<Logged> out;
    bool open = false;
    for (const std::string& line : testsupport::lines(testsupport::readFile(path))) {
        if (line.empty()) {
            open = false;
        } else if (!open) {
            out.push_back({line, {}});
            open = true;
        } else {
            const size_t colon = line.find(": ", 1);
            out.back().fields.emplace_back(line.substr(0, colon),
                                           colon == std::string::npos ? "" : line.substr(colon + 2));
        }
    }
    return out;
}

// The directory of the test certificates (testcerts.sh), made once for all
// tests of the build; empty, with a failure added, when openssl failed.
inline std::string certificates() {
    const std::string dir = PLX_LOOPBACK_CERTS;
    return testsupport::madeOnce(dir, "bash " + testsupport::quote(supportFile("testcerts.sh")) + " {out}") ? dir
                                                                                                            : "";
}

// Deterministic bytes of every value, so that a misplaced range shows.
inline std::string payload(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = char(rng());
    return out;
}

// The environment variables that steer the client, cleared for the test
// and put back afterwards (the opener reads them when a client is built).
class ClientEnvironment {
  public:
    ClientEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ClientEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ClientEnvironment(const ClientEnvironment&) = delete;
    ClientEnvironment& operator=(const ClientEnvironment&) = delete;

    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY",    "https_proxy",  "HTTPS_PROXY",
                                             "no_proxy",    "NO_PROXY",      "ALL_PROXY",    "all_proxy",
                                             "SSL_CERT_FILE", "SSL_CERT_DIR"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// s as a JSON string (bytes above 0x7f as the code points of the same
// value, which the stand-ins turn back into bytes with latin-1).
inline std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// A Python stand-in of this folder (httpserver.py, connectproxy.py,
// socksproxy.py) logging to <dir>/<name>.log.
class StandIn {
  public:
    StandIn(const std::string& dir, const std::string& name, const std::string& program,
            std::vector<std::string> args)
        : logPath_(dir + "/" + name + ".log") {
        std::vector<std::string> argv = {python(), supportFile(program), "--log", logPath_};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv, true);
    }

    int port() const { return child_->port; }
    bool ready() const { return child_->ready(); }
    std::vector<Logged> log() const { return readLog(logPath_); }
    // The log once it holds at least that many records (or after 10 s): a
    // stand-in may note a failed handshake after the client has moved on.
    std::vector<Logged> log(size_t records) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<Logged> out = log();
        while (out.size() < records && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            out = log();
        }
        return out;
    }

  private:
    std::string logPath_;
    std::unique_ptr<Child> child_;
};

// The scripted server answering script (a JSON object, see httpserver.py);
// with cert, TLS with <certDir>/<cert>.pem and its key.
inline std::unique_ptr<StandIn> httpServer(const std::string& dir, const std::string& name,
                                           const std::string& script, const std::string& certDir = "",
                                           const std::string& cert = "") {
    const std::string scriptPath = dir + "/" + name + ".json";
    testsupport::writeFile(scriptPath, script);
    std::vector<std::string> args = {"--script", scriptPath};
    if (!cert.empty()) {
        args.insert(args.end(), {"--cert", certDir + "/" + cert + ".pem", "--key", certDir + "/" + cert + ".key"});
    }
    return std::make_unique<StandIn>(dir, name, "httpserver.py", args);
}

}  // namespace plx::loopback
