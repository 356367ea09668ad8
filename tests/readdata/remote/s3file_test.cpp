// The http(s) and s3 object handles against the scripted loopback server:
// the requests they send (read back from the server's log), the answers they
// accept and refuse, and how they fail. No name is ever resolved: http
// objects live on 127.0.0.1 and s3 names are only mapped, never fetched.
#include "readdata/remote/s3file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "loopbackserver.h"
#include "readdata/io/iohandle.h"
#include "support/loopback.h"

namespace plx {
namespace {

using loopback::json;

constexpr int64_t kMiB = 1048576;

// Printable bytes (the answers that carry object data sit in a JSON script).
std::string letters(size_t size, uint32_t seed) {
    std::string out = loopback::payload(size, seed);
    for (char& c : out) c = char('a' + (unsigned char)c % 26);
    return out;
}

// "HEAD" or "GET first-last" for every logged request.
std::vector<std::string> requestsOf(const loopback::StandIn& server) {
    std::vector<std::string> out;
    for (const loopback::Logged& l : server.log()) {
        std::string text = l.line.substr(0, l.line.find(' '));
        if (std::optional<std::string> range = l.field("Range"))
            text += " " + range->substr(range->find('=') + 1);
        out.push_back(text);
    }
    return out;
}

// Everything a handle reads, in pieces of the given size; nullopt on -1.
std::optional<std::string> readAll(IOHandle& handle, size_t piece = 65536) {
    std::string out, buf(piece, '\0');
    for (;;) {
        const ssize_t got = handle.read(buf.data(), piece);
        if (got < 0) return std::nullopt;
        if (got == 0) return out;
        out.append(buf.data(), size_t(got));
    }
}

std::string read(IOHandle& handle, size_t n) {
    std::string out(n, '\0');
    const ssize_t got = handle.read(out.data(), n);
    out.resize(got < 0 ? 0 : size_t(got));
    return out;
}

// An environment setting, set for a test and put back afterwards.
class EnvValue {
  public:
    EnvValue(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvValue() {
        if (saved_) {
            ::setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvValue(const EnvValue&) = delete;
    EnvValue& operator=(const EnvValue&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

class RemoteObject : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PROGRAM("python3"); }

    // A server whose /obj answers first the HEAD from the file holding data,
    // then the GET answers in turn (the last repeats; "file" or none: the
    // file).
    std::unique_ptr<loopback::StandIn> serve(const std::string& data,
                                             const std::vector<std::string>& gets = {}) {
        const std::string name = "server" + std::to_string(servers_++);
        testsupport::writeFile(dir.file(name + ".data"), data);
        const std::string file = R"({"file": )" + json(dir.file(name + ".data")) + "}";
        std::string answers = "[" + file;
        for (const std::string& g : gets) answers += ", " + (g == "file" ? file : g);
        if (gets.empty()) answers += ", " + file;
        auto server = loopback::httpServer(dir.path, name, R"({"/obj": )" + answers + "]}");
        EXPECT_TRUE(server->ready());
        return server;
    }

    static std::string url(const loopback::StandIn& server, const std::string& userInfo = "") {
        return "http://" + userInfo + "127.0.0.1:" + std::to_string(server.port()) + "/obj";
    }

    loopback::ClientEnvironment env;
    testsupport::TempDir dir;

  private:
    int servers_ = 0;
};

TEST_F(RemoteObject, ReadsWithOneRangedGetPerMebibyte) {
    const std::string data = loopback::payload(size_t(2.5 * kMiB), 1);
    auto server = serve(data);
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle) << std::strerror(errno);
    EXPECT_EQ(handle->size(), int64_t(data.size()));
    EXPECT_EQ(requestsOf(*server), std::vector<std::string>{"HEAD"});

    EXPECT_EQ(readAll(*handle), data);
    const std::vector<std::string> expected = {"HEAD", "GET 0-1048575", "GET 1048576-2097151",
                                               "GET 2097152-2621439"};
    EXPECT_EQ(requestsOf(*server), expected);
    // The end of the object is known: another fill asks nothing.
    char c;
    EXPECT_EQ(handle->read(&c, 1), 0);
    EXPECT_EQ(requestsOf(*server), expected);
    EXPECT_EQ(handle->close(), 0);

    auto empty = serve("");
    handle = openIOHandle(url(*empty).c_str(), "r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->size(), 0);
    EXPECT_EQ(readAll(*handle), "");
    EXPECT_EQ(requestsOf(*empty), std::vector<std::string>{"HEAD"});
}

TEST_F(RemoteObject, HeadFailuresGiveTheirErrno) {
    struct Case {
        int status;
        int expected;
    } cases[] = {{404, ENOENT}, {401, EACCES}, {403, EACCES}, {500, EIO}, {302, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto server =
            loopback::httpServer(dir.path, "head" + std::to_string(c.status),
                                 R"({"/obj": {"status": )" + std::to_string(c.status) + "}}");
        ASSERT_TRUE(server->ready());
        errno = 0;
        EXPECT_FALSE(openIOHandle(url(*server).c_str(), "r"));
        EXPECT_EQ(errno, c.expected);
        // Three tries; a 302 without a location is the answer as it stands.
        EXPECT_EQ(requestsOf(*server), std::vector<std::string>(3, "HEAD"));
    }
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/obj";
    errno = 0;
    EXPECT_FALSE(openIOHandle(refused.c_str(), "r"));
    EXPECT_EQ(errno, EIO);
}

// Within an input's opening a server that let an open time out is not asked
// again: what remains of the opening fails at once. Other failures, other
// servers and opens outside an opening keep their three tries.
TEST_F(RemoteObject, OpenThatTimedOutIsNotRepeatedWithinTheOpening) {
    const EnvValue limit("PLENARIX_HTTP_READ_TIMEOUT", "0.2");
    auto silent = loopback::httpServer(
        dir.path, "silent",
        R"({"/a": {"stall": "before"}, "/b": {"stall": "before"}, "/err": {"status": 500}})");
    ASSERT_TRUE(silent->ready());
    auto other = serve("data");
    const std::string base = "http://127.0.0.1:" + std::to_string(silent->port()) + "/";
    const auto open = [](const std::string& name) {
        errno = 0;
        return openIOHandle(name.c_str(), "r") ? 0 : errno;
    };
    testing::internal::CaptureStderr();
    {
        const InputOpening opening;
        {
            // Nested openings share what the outermost one noted.
            const InputOpening inner;
            EXPECT_EQ(open(base + "err"), EIO);
            EXPECT_EQ(open(base + "err"), EIO);
            EXPECT_EQ(open(base + "a"), ETIMEDOUT);
        }
        EXPECT_EQ(open(base + "b"), ETIMEDOUT);
        EXPECT_EQ(open(base + "err"), ETIMEDOUT);
        EXPECT_EQ(open(url(*other)), 0);
    }
    EXPECT_EQ(open(base + "a"), ETIMEDOUT);
    EXPECT_EQ(open(base + "a"), ETIMEDOUT);
    const std::string said = testing::internal::GetCapturedStderr();

    std::vector<std::string> asked;
    for (const loopback::Logged& l : silent->log())
        asked.push_back(l.line.substr(0, l.line.rfind(' ')));
    std::vector<std::string> expected(6, "HEAD /err");
    expected.insert(expected.end(), 9, "HEAD /a");
    EXPECT_EQ(asked, expected);
    // Only the opens that asked say why, each naming its URL.
    EXPECT_NE(said.find("Cannot open " + base + "a: Timed out: "), std::string::npos) << said;
    EXPECT_EQ(said.find(base + "b"), std::string::npos) << said;
}

// Taking an object without a usable length for empty would silently lose
// the input.
TEST_F(RemoteObject, HeadWithoutUsableLengthFails) {
    for (const char* length : {"", "abc", "12x", "-5", "+5", "99999999999999999999"}) {
        SCOPED_TRACE(length);
        const std::string headers =
            *length ? R"([["Content-Length", )" + json(length) + "]]" : "[]";
        auto server = loopback::httpServer(dir.path, "length",
                                           R"({"/obj": {"status": 200, "framing": "close",
                                           "headers": )" +
                                               headers + "}}");
        ASSERT_TRUE(server->ready());
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_FALSE(openIOHandle(url(*server, "reader:pa55word@").c_str(), "r"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(err.find("pa55word"), std::string::npos) << err;
        if (!*length) {
            EXPECT_NE(err.find("127.0.0.1:" + std::to_string(server->port()) + "/obj"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("content-length"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

TEST_F(RemoteObject, IsReadOnly) {
    auto server = serve("abc");
    errno = 0;
    EXPECT_FALSE(openIOHandle(url(*server).c_str(), "w"));
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(requestsOf(*server).empty());
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->write("x", 1), -1);
    EXPECT_EQ(handle->error(), EBADF);
    EXPECT_EQ(handle->flush(), -1);
    EXPECT_EQ(handle->error(), EBADF);
}

TEST_F(RemoteObject, SeeksInsideTheBufferSendNothing) {
    const std::string data = loopback::payload(size_t(2.5 * kMiB), 2);
    const int64_t size = int64_t(data.size());
    auto server = serve(data);
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle);

    EXPECT_EQ(read(*handle, 100), data.substr(0, 100));
    EXPECT_EQ(handle->seek(10, SEEK_SET), 10);
    EXPECT_EQ(read(*handle, 10), data.substr(10, 10));
    EXPECT_EQ(handle->seek(0, SEEK_CUR), 20);
    EXPECT_EQ(handle->seek(kMiB - 1 - 20, SEEK_CUR), kMiB - 1);
    EXPECT_EQ(read(*handle, 1), data.substr(kMiB - 1, 1));
    EXPECT_EQ(requestsOf(*server), (std::vector<std::string>{"HEAD", "GET 0-1048575"}));

    // Elsewhere: the next read fetches from the target on.
    EXPECT_EQ(handle->seek(-10, SEEK_END), size - 10);
    EXPECT_EQ(read(*handle, 100), data.substr(size_t(size - 10)));
    EXPECT_EQ(handle->seek(5, SEEK_SET), 5);
    EXPECT_EQ(read(*handle, 5), data.substr(5, 5));
    EXPECT_EQ(requestsOf(*server),
              (std::vector<std::string>{"HEAD", "GET 0-1048575", "GET 2621430-2621439",
                                        "GET 5-1048580"}));

    EXPECT_EQ(handle->seek(size, SEEK_SET), size);
    char c;
    EXPECT_EQ(handle->read(&c, 1), 0);
    for (int64_t bad : {size + 1, int64_t(-1)}) {
        EXPECT_EQ(handle->seek(bad, SEEK_SET), -1);
        EXPECT_EQ(handle->error(), EINVAL);
    }
    EXPECT_EQ(handle->seek(0, SEEK_CUR), size);
    EXPECT_EQ(requestsOf(*server).size(), 4u);
}

// A fetch limit stops the fills that start before it; past it, fills grow
// again from 64 KiB, doubling; lifted, they take a whole buffer. An object
// the buffer holds whole is fetched whole from its start.
TEST_F(RemoteObject, FetchLimitStopsTheFillsBeforeIt) {
    const std::string data = loopback::payload(size_t(2.5 * kMiB), 5);
    auto server = serve(data);
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle);
    handle->limitFetch(26);
    EXPECT_EQ(read(*handle, 26), data.substr(0, 26));
    EXPECT_EQ(handle->seek(0, SEEK_SET), 0);
    EXPECT_EQ(read(*handle, 30), data.substr(0, 30));
    EXPECT_EQ(handle->seek(2 * kMiB, SEEK_SET), 2 * kMiB);
    handle->limitFetch(2 * kMiB + 100000);
    EXPECT_EQ(read(*handle, 290000), data.substr(2 * kMiB, 290000));
    handle->limitFetch(-1);
    EXPECT_EQ(handle->seek(100, SEEK_SET), 100);
    EXPECT_EQ(read(*handle, 1), data.substr(100, 1));
    EXPECT_EQ(requestsOf(*server),
              (std::vector<std::string>{"HEAD", "GET 0-25", "GET 26-65561", "GET 2097152-2197151",
                                        "GET 2197152-2262687", "GET 2262688-2393759",
                                        "GET 100-1048675"}));

    const std::string small = loopback::payload(1000, 6);
    auto smallServer = serve(small);
    auto whole = openIOHandle(url(*smallServer).c_str(), "r");
    ASSERT_TRUE(whole);
    whole->limitFetch(4);
    EXPECT_EQ(read(*whole, 4), small.substr(0, 4));
    EXPECT_EQ(requestsOf(*smallServer), (std::vector<std::string>{"HEAD", "GET 0-999"}));
}

// The handle that learned a name's existence or size is the one the next
// open of that name takes: one HEAD. Another name in between does not
// take it; a second open of the name asks again.
TEST_F(RemoteObject, ExistenceAndSizeTestsHandTheirHandleToTheNextOpen) {
    const std::string data = loopback::payload(3000, 7);
    for (const bool bySize : {false, true}) {
        SCOPED_TRACE(bySize ? "getFileSize" : "pathExists");
        auto server = serve(data);
        auto other = serve(data);
        const std::string name = url(*server);
        if (bySize) {
            EXPECT_EQ(getFileSize(name.c_str()), int64_t(data.size()));
        } else {
            EXPECT_TRUE(pathExists(name.c_str()));
        }
        EXPECT_TRUE(openIOHandle(url(*other).c_str(), "r"));
        auto handle = openIOHandle(name.c_str(), "r");
        ASSERT_TRUE(handle);
        EXPECT_EQ(readAll(*handle), data);
        EXPECT_EQ(requestsOf(*server), (std::vector<std::string>{"HEAD", "GET 0-2999"}));
        EXPECT_TRUE(openIOHandle(name.c_str(), "r"));
        EXPECT_EQ(requestsOf(*server), (std::vector<std::string>{"HEAD", "GET 0-2999", "HEAD"}));
    }
}

TEST_F(RemoteObject, BufferIsAtLeastOneMebibyte) {
    const std::string data = loopback::payload(size_t(2.5 * kMiB), 3);
    struct Case {
        size_t asked;
        std::vector<std::string> gets;
    } cases[] = {
        {65536, {"HEAD", "GET 0-1048575", "GET 1048576-2097151", "GET 2097152-2621439"}},
        {4 * size_t(kMiB), {"HEAD", "GET 0-2621439"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        auto server = serve(data);
        auto handle = openIOHandle(url(*server).c_str(), "r");
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->setBufferSize(c.asked), 0);
        EXPECT_EQ(readAll(*handle), data);
        EXPECT_EQ(requestsOf(*server), c.gets);
    }

    // A new size in the middle of the data keeps the read position.
    auto server = serve(data);
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(read(*handle, 100), data.substr(0, 100));
    EXPECT_EQ(handle->setBufferSize(0), 0);
    EXPECT_EQ(handle->seek(0, SEEK_CUR), 100);
    EXPECT_EQ(read(*handle, 100), data.substr(100, 100));
}

TEST_F(RemoteObject, CloneReadsOnItsOwn) {
    const std::string data = loopback::payload(size_t(1.5 * kMiB), 4);
    auto server = serve(data);
    auto handle = openIOHandle(url(*server).c_str(), "r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(read(*handle, 1000), data.substr(0, 1000));

    auto clone = handle->clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->seek(0, SEEK_CUR), 0);
    EXPECT_EQ(clone->size(), int64_t(data.size()));
    EXPECT_EQ(requestsOf(*server).size(), 2u);  // the clone asks no length
    EXPECT_EQ(readAll(*clone, 4096), data);
    EXPECT_EQ(requestsOf(*server),
              (std::vector<std::string>{"HEAD", "GET 0-1048575", "GET 0-1048575",
                                        "GET 1048576-1572863"}));

    // The parent's window is as it was.
    EXPECT_EQ(handle->seek(0, SEEK_CUR), 1000);
    EXPECT_EQ(read(*handle, 1000), data.substr(1000, 1000));
    EXPECT_EQ(requestsOf(*server).size(), 4u);
}

// GET answers that do not hold exactly the bytes asked for. The object is
// 1.5 MiB unless said otherwise, so the first fill asks for 0-1048575.
TEST_F(RemoteObject, GetAnswersAreCheckedAgainstTheRangeAsked) {
    const std::string big = letters(size_t(1.5 * kMiB), 5);
    const std::string small = letters(100, 6);
    auto partial = [](const std::string& range, const std::string& body) {
        return R"({"status": 206, "headers": [["Content-Range", )" + json(range) +
               "]], \"body\": " + json(body) + "}";
    };
    struct Case {
        const char* name;
        const std::string& data;
        std::string answer;
        std::vector<std::string> accepted;  // the GETs of a read to the end; empty: refused
    } cases[] = {
        // The server ignores the range: a whole 1.5 MiB body for a 1 MiB buffer.
        {"whole object", big, R"({"status": 200, "body": )" + json(big) + "}", {}},
        {"other start", big, partial("bytes 1-1048576/1572864", big.substr(1, kMiB)), {}},
        {"past the end asked",
         big,
         partial("bytes 0-1048576/1572864", big.substr(0, kMiB + 1)),
         {}},
        {"no content-range",
         big,
         R"({"status": 206, "body": )" + json(big.substr(0, kMiB)) + "}",
         {}},
        {"body shorter than its range",
         big,
         partial("bytes 0-1048575/1572864", big.substr(0, 1000)),
         {}},
        {"empty body", big, partial("bytes 0-1048575/1572864", ""), {}},
        {"empty body, no range", big, R"({"status": 206})", {}},
        {"other total", big, partial("bytes 0-1048575/1572865", big.substr(0, kMiB)), {}},
        {"not a byte range", big, partial("bytes=0-1048575/1572864", big.substr(0, kMiB)), {}},
        {"server error", big, R"({"status": 500, "body": "trouble\n"})", {}},
        {"whole small object",
         small,
         R"({"status": 200, "body": )" + json(small) + "}",
         {"GET 0-99"}},
        {"short part, unknown total",
         small,
         partial("bytes 0-49/*", small.substr(0, 50)),
         {"GET 0-99", "GET 50-99"}},
        {"whole object cut short",
         small,
         R"({"status": 200, "body": )" + json(small.substr(0, 50)) + "}",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = c.accepted.empty();
        // Accepted short parts are followed by the file's own answers.
        auto server = serve(c.data, {c.answer, refused ? c.answer : "file"});
        auto handle = openIOHandle(url(*server, "reader:pa55word@").c_str(), "r");
        ASSERT_TRUE(handle);
        testing::internal::CaptureStderr();
        const std::optional<std::string> got = readAll(*handle);
        const std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> gets = requestsOf(*server);
        gets.erase(gets.begin());
        if (refused) {
            EXPECT_FALSE(got);
            EXPECT_EQ(handle->error(), EIO);
            EXPECT_EQ(handle->close(), -1);
            const size_t last = std::min(c.data.size(), size_t(kMiB)) - 1;
            EXPECT_EQ(gets, std::vector<std::string>(3, "GET 0-" + std::to_string(last)));
            // The exchange is dumped, without the object's bytes or the password.
            EXPECT_NE(err.find("Response"), std::string::npos) << err;
            EXPECT_LT(err.size(), 4096u);
            EXPECT_EQ(err.find("pa55word"), std::string::npos) << err;
        } else {
            EXPECT_EQ(got, c.data);
            EXPECT_EQ(gets, c.accepted);
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(RemoteObject, GzipNameIsDecodedAndFetchedOneMebibyteAtATime) {
    // Random data hardly compresses: the stored object spans two fills.
    const std::string data = loopback::payload(size_t(1.5 * kMiB), 7);
    const std::string gz = dir.file("x.gz");
    {
        auto writer = openIOHandle(gz.c_str(), "w");
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->write(data.data(), data.size()), ssize_t(data.size()));
        ASSERT_EQ(writer->close(), 0);
    }
    const std::string stored = testsupport::readFile(gz);
    ASSERT_GT(stored.size(), size_t(kMiB));
    auto server = loopback::httpServer(dir.path, "gz", R"({"/x.gz": {"file": )" + json(gz) + "}}");
    ASSERT_TRUE(server->ready());

    auto handle =
        openIOHandle(("http://127.0.0.1:" + std::to_string(server->port()) + "/x.gz").c_str(), "r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(readAll(*handle), data);
    EXPECT_EQ(requestsOf(*server),
              (std::vector<std::string>{"HEAD", "GET 0-1048575",
                                        "GET 1048576-" + std::to_string(stored.size() - 1)}));
}

TEST_F(RemoteObject, UrlConstructorThrowsWithTheUrlRedacted) {
    auto server = serve(letters(10, 8));
    HTTPFile file(url(*server).c_str());
    EXPECT_EQ(file.size(), 10);
    const std::string missing =
        "http://reader:pa55word@127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) +
        "/obj";
    testing::internal::CaptureStderr();
    const std::string error = testsupport::errorOf([&] { HTTPFile failing(missing.c_str()); });
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("HEAD request for http://reader:"), std::string::npos) << error;
    EXPECT_EQ(error.find("pa55word"), std::string::npos) << error;
    EXPECT_EQ(dump.find("pa55word"), std::string::npos) << dump;
}

TEST(S3Names, MapToTheBucketsVirtualHost) {
    struct Case {
        const char* suffix;
        const char* name;
        const char* host;
        const char* path;
    } cases[] = {
        {nullptr, "s3://bucket/k", "bucket.s3.amazonaws.com", "/k"},
        {".objects.test", "s3://my-bucket/dir/a b/\xc3\xa9.bam", "my-bucket.objects.test",
         "/dir/a%20b/%C3%A9.bam"},
        // The key is taken as it stands and encoded once.
        {".objects.test", "s3://b/x@y/100%25+~_.-", "b.objects.test", "/x%40y/100%2525%2B~_.-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvValue suffix("PLENARIX_S3_HOST_SUFFIX", c.suffix);
        HTTPRequest request;
        request.query = "stale";
        ASSERT_TRUE(s3RequestFromUrl(c.name, request));
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.scheme, "https");
        EXPECT_EQ(request.host, c.host);
        EXPECT_EQ(request.port, "");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, "");
        EXPECT_EQ(request.user + request.password, "");
        EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Connection", "close"}}));
    }
}

TEST(S3Names, ThatDoNotQualifyGiveEINVAL) {
    // Refused before any credential is needed or any name is looked up.
    EnvValue suffix("PLENARIX_S3_HOST_SUFFIX", ".invalid");
    for (const char* name :
         {"s3://bucket", "s3://bucket/", "s3:///key", "s3://bucket/key?versionId=1",
          "s3://bucket/key?", "s3://user@bucket/key", "s3://user:pw@bucket/key", "s3://@bucket/key",
          "s3://bucket:443/key", "s3://bucket:/key"}) {
        SCOPED_TRACE(name);
        HTTPRequest request;
        EXPECT_FALSE(s3RequestFromUrl(name, request));
        errno = 0;
        EXPECT_FALSE(openIOHandle(name, "r"));
        EXPECT_EQ(errno, EINVAL);
    }
}

// The credential provider is built once per process: the check runs in a
// fresh one, where none can be found.
TEST(S3Names, WithoutCredentialsGiveEACCES) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const char* name :
                 {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                  "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE", "http_proxy", "HTTP_PROXY"})
                ::unsetenv(name);
            testsupport::TempDir home;
            ::setenv("HOME", home.path.c_str(), 1);
            const std::string refused =
                "127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
            ::setenv("PLENARIX_AWS_METADATA_ADDRESS", refused.c_str(), 1);
            ::setenv("PLENARIX_S3_HOST_SUFFIX", ".invalid", 1);
            testing::internal::CaptureStderr();
            errno = 0;
            const bool opened = openIOHandle("s3://bucket/key", "r") != nullptr;
            const int error = errno;
            const std::string err = testing::internal::GetCapturedStderr();
            std::fputs(err.c_str(), stderr);
            const std::string line = "Cannot open s3://bucket/key: No aws credential configured\n";
            const size_t at = err.find(line);
            const bool once =
                at != std::string::npos && err.find(line, at + 1) == std::string::npos;
            std::exit(!opened && error == EACCES && once ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Cannot open");
}

}  // namespace
}  // namespace plx
