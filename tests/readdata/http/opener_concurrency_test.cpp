// One HTTP proxy opener shared by many threads: every tunnel asks for its
// own target, and the proxy credentials are installed once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "openerstandin.h"
#include "readdata/http/opener.h"

namespace plx {
namespace {

using namespace testing_http;

TEST(HTTPProxyConcurrency, EachTunnelNamesItsOwnTargetAndCredentialsAreSharedOnce) {
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Demands credentials from a CONNECT without them; otherwise opens the
    // tunnel and echoes the first 8 bytes.
    Standin proxy([](int fd, int, std::string& record) {
        record = readHead(fd);
        if (record.find("Proxy-Authorization: Basic dTpw\r\n") == std::string::npos) {
            writeAll(fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n");
            return;
        }
        writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
        writeAll(fd, readN(fd, 8));
    });
    HTTPRequest connectRequest;
    connectRequest.method = "CONNECT";
    connectRequest.scheme = "http";
    connectRequest.host = "127.0.0.1";
    connectRequest.port = proxy.port;
    connectRequest.user = "u";
    connectRequest.password = "p";
    HTTPProxyOpener opener(TLSSettings{}, connectRequest);

    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                HTTPRequest request = requestFor("http://t" + std::to_string(t) +
                                                 ".test:" + std::to_string(1000 + i) + "/");
                HTTPResponse response;
                BIO* chain = opener.connect(request, response);
                if (!chain) {
                    ADD_FAILURE() << response.status << " " << response.content;
                    ++failures;
                    continue;
                }
                char tag[9];
                std::snprintf(tag, sizeof tag, "t%02di%04d", t, i);
                BIO_write(chain, tag, 8);
                BIO_flush(chain);
                if (readAll(chain, 8) != tag) ++failures;
                BIO_free_all(chain);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    proxy.stop();
    EXPECT_EQ(failures.load(), 0);

    // Every CONNECT line matches its own Host header; each target once
    // with credentials.
    std::set<std::string> tunnels;
    for (const std::string& record : proxy.records) {
        const size_t space = record.find(' ', 8);
        ASSERT_NE(space, std::string::npos) << record;
        const std::string target = record.substr(8, space - 8);
        const std::string host = target.substr(0, target.find(':'));
        EXPECT_NE(record.find("\r\nHost: " + host + "\r\n"), std::string::npos) << record;
        if (record.find("Proxy-Authorization") != std::string::npos) {
            EXPECT_TRUE(tunnels.insert(target).second) << target;
        }
    }
    EXPECT_EQ(tunnels.size(), size_t(kThreads * kEach));
    // Only connections that started before the credentials were installed
    // went without them.
    EXPECT_LE(proxy.records.size(), size_t(kThreads * kEach + kThreads));
}

}  // namespace
}  // namespace plx
