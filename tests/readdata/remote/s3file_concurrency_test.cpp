// Clones of one http object handle read from several threads at once: they
// share the process-wide client and authoriser, and each must see exactly
// the object's bytes at its own positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/io/iohandle.h"
#include "support/loopback.h"
#include "support/testsupport.h"

namespace plx {
namespace {

TEST(RemoteObjectConcurrency, ClonesOnEightThreadsReadTheirOwnWindows) {
    REQUIRE_PROGRAM("python3");
    // Direct connections, whatever tests before this one left set.
    loopback::ClientEnvironment environment;
    testsupport::TempDir dir;
    // Over three buffers, so that windows cross fills.
    const std::string data = loopback::payload(3 * 1048576 + 12345, 17);
    testsupport::writeFile(dir.file("obj"), data);
    auto server = loopback::httpServer(dir.path, "server",
                                       R"({"/obj": {"file": )" + loopback::json(dir.file("obj")) + "}}");
    ASSERT_TRUE(server->ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/obj";
    std::unique_ptr<IOHandle> parent = openIOHandle(url.c_str(), "r");
    ASSERT_TRUE(parent) << url;

    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<IOHandle>> clones;
    for (int t = 0; t < kThreads; ++t) {
        clones.push_back(parent->clone());
        ASSERT_TRUE(clones.back());
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng{uint32_t(t)};
            IOHandle& h = *clones[size_t(t)];
            std::string buf;
            for (int i = 0; i < 12; ++i) {
                const size_t at = rng() % data.size();
                const size_t n = std::min<size_t>(1 + rng() % 300000, data.size() - at);
                buf.assign(n, '\0');
                if (h.seek(int64_t(at), SEEK_SET) != int64_t(at) ||
                    h.read(buf.data(), n) != ssize_t(n) || buf.compare(0, n, data, at, n) != 0)
                    ++wrong[size_t(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "clone " << t;
    // Clones ask for no length of their own.
    int heads = 0;
    for (const loopback::Logged& l : server->log()) heads += l.line.rfind("HEAD ", 0) == 0;
    EXPECT_EQ(heads, 1);
}

}  // namespace
}  // namespace plx
