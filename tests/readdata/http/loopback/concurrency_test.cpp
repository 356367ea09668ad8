// Sixteen threads share one client for fifty exchanges each, directly over
// http and https and through a CONNECT proxy that asks for credentials:
// every body must be the range its request asked for, from the server it
// asked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "readdata/http/httpclient.h"
#include "support/loopback.h"

namespace plx {
namespace {

using loopback::ClientEnvironment;

constexpr int kThreads = 16;
constexpr int kExchanges = 50;
constexpr size_t kObjectSize = 256 << 10;

TEST(LoopbackConcurrency, SixteenThreadsShareOneClient) {
    REQUIRE_PROGRAM("python3");
    REQUIRE_PROGRAM("openssl");
    ClientEnvironment env;
    testsupport::TempDir dir;
    const std::string certs = loopback::certificates();
    ASSERT_FALSE(certs.empty());

    // Four servers of each scheme, each with its own object.
    struct Target {
        std::string object;
        std::unique_ptr<loopback::StandIn> server;
        std::string scheme;
    };
    std::vector<Target> http, https;
    for (int i = 0; i < 8; ++i) {
        Target t;
        t.object = loopback::payload(kObjectSize, 100 + i);
        t.scheme = i < 4 ? "http" : "https";
        const std::string name = "object" + std::to_string(i);
        testsupport::writeFile(dir.file(name), t.object);
        t.server = loopback::httpServer(dir.path, "server" + std::to_string(i),
                                        R"({"*": {"file": )" + loopback::json(dir.file(name)) + "}}", certs,
                                        i < 4 ? "" : "ip");
        ASSERT_TRUE(t.server->ready());
        (i < 4 ? http : https).push_back(std::move(t));
    }
    loopback::StandIn proxy(dir.path, "proxy", "connectproxy.py", {"--user", "erin", "--password", "tunnel"});
    ASSERT_TRUE(proxy.ready());
    ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");

    const struct {
        const char* what;
        const std::vector<Target>* targets;
        bool throughProxy;
    } modes[] = {{"direct http", &http, false}, {"direct https", &https, false}, {"proxy", &http, true}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        if (mode.throughProxy) ClientEnvironment::set("http_proxy", "http://erin:tunnel@127.0.0.1:" + std::to_string(proxy.port()));
        HTTPClient client;
        std::atomic<int> wrong{0};
        std::mutex firstLock;
        std::string first;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kExchanges; ++i) {
                    const Target& target = (*mode.targets)[size_t(t + i) % mode.targets->size()];
                    const size_t length = 1000 + size_t(t * 131 + i * 17) % 4000;
                    const size_t offset = size_t(t * kExchanges + i) * 2999 % (kObjectSize - length);
                    HTTPRequest request;
                    request.parse(target.scheme + "://127.0.0.1:" + std::to_string(target.server->port()) + "/o");
                    request.headers["Range"] =
                        "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
                    HTTPResponse response;
                    HTTPAuth none;
                    const bool ok = client.execute(request, response, none);
                    if (!ok || response.status != 206 || response.content != target.object.substr(offset, length)) {
                        if (wrong++ == 0) {
                            std::lock_guard<std::mutex> hold(firstLock);
                            first = request.headers["Range"] + " from " + request.port + ": " +
                                    std::to_string(response.status) + " " + response.reason + " " +
                                    response.content.substr(0, 200);
                        }
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << "first: " << first;
    }
    // One CONNECT with credentials per exchange; without them only the
    // first of each thread at most, before the proxy's challenge was seen.
    int authorised = 0, bare = 0;
    for (const loopback::Logged& l : proxy.log()) (l.field("Proxy-Authorization") ? authorised : bare)++;
    EXPECT_EQ(authorised, kThreads * kExchanges);
    EXPECT_GE(bare, 1);
    EXPECT_LE(bare, kThreads);
}

}  // namespace
}  // namespace plx
