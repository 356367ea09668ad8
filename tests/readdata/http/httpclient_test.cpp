// The client's exchange loop against a scripted server on 127.0.0.1 (plain
// and TLS, in-process): redirects, back-off, credential stripping, the
// caller's body buffer, failures and the redacted dump. Other host names
// reach the same server through the resolver hook, never through DNS.
#include "readdata/http/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "readdata/http/opener.h"
#include "support/tcpstandin.h"
#include "support/testsupport.h"

namespace plx {
namespace {

// A self-signed certificate for the IP 127.0.0.1 that the client trusts as
// its CA, made once per run.
struct TestCertificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string der;

    TestCertificate() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key, EVP_sha256());
        unsigned char* bytes = nullptr;
        const int size = i2d_X509(cert, &bytes);
        der.assign(reinterpret_cast<char*>(bytes), size_t(size));
        OPENSSL_free(bytes);
    }
    ~TestCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    static const TestCertificate& get() {
        static TestCertificate certificate;
        return certificate;
    }
};

// Accepts connections on 127.0.0.1, reads each request and answers with
// what the script makes of it ("{PORT}" becomes the server's port), then
// closes the connection.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& request, int index)>;

    explicit ScriptedServer(Script script, bool tls = false) : script_(std::move(script)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
        if (tls) {
            context_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(context_, TestCertificate::get().cert);
            SSL_CTX_use_PrivateKey(context_, TestCertificate::get().key);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string portText() const { return std::to_string(port); }

    int port = 0;

private:
    void serve() {
        int index = 0;
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0) continue;
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            SSL* tls = nullptr;
            if (context_) {
                tls = SSL_new(context_);
                SSL_set_fd(tls, connection);
                if (SSL_accept(tls) != 1) {
                    SSL_free(tls);
                    close(connection);
                    continue;
                }
            }
            auto receive = [&](char* into, int size) {
                return tls ? SSL_read(tls, into, size) : int(recv(connection, into, size_t(size), 0));
            };
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = receive(buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, size_t(got));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            std::string answer = script_(request, index++);
            for (size_t at; (at = answer.find("{PORT}")) != std::string::npos;)
                answer.replace(at, 6, std::to_string(port));
            if (tls) {
                SSL_write(tls, answer.data(), int(answer.size()));
                SSL_shutdown(tls);
                SSL_free(tls);
            } else {
                send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(connection);
        }
    }

    Script script_;
    int listener_ = -1;
    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string answer(const std::string& statusLine, const std::string& headers = "", const std::string& body = "") {
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

bool hasHeaderLine(const std::string& request, const std::string& line) {
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Adds what a signer or Basic authoriser would, and counts its calls.
class CredentialAuth : public HTTPAuth {
public:
    void authorize(HTTPRequest& request) override {
        ++calls;
        request.headers["Authorization"] = "Basic c2VjcmV0";
        request.headers["X-Amz-Security-Token"] = "TOKEN";
        request.headers["X-Amz-Date"] = "20260101T000000Z";
    }
    int calls = 0;
};

class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client must go direct, whatever the caller's environment says.
        for (const char* name : {"http_proxy", "HTTP_PROXY"}) unsetenv(name);
        // Every name a test uses is 127.0.0.1.
        setResolverForTesting([](const char*, const char* service, const addrinfo* hints, addrinfo** result) {
            addrinfo numeric = *hints;
            numeric.ai_flags |= AI_NUMERICHOST;
            return getaddrinfo("127.0.0.1", service, &numeric, result);
        });
    }
    void TearDown() override { setResolverForTesting({}); }

    HTTPRequest requestFor(const std::string& url) {
        HTTPRequest request;
        EXPECT_TRUE(request.parse(url));
        return request;
    }
};

TEST_F(HTTPClientTest, SendsOneRequestAndReadsItsAnswer) {
    ScriptedServer server([](const std::string&, int) { return answer("200 OK", "Server: s\r\n", "hello"); });
    HTTPClient client;
    HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/p?x=1");
    HTTPResponse response;
    HTTPAuth none;
    ASSERT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content, "hello");
    EXPECT_EQ(response.headers.at("server"), "s");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /p?x=1 HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n");

    // HEAD reads no body even when a length is announced.
    ScriptedServer head([](const std::string&, int) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    });
    request = requestFor("http://127.0.0.1:" + head.portText() + "/o");
    request.method = "HEAD";
    ASSERT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(response.headers.at("content-length"), "5000");
    EXPECT_EQ(response.content, "");
}

TEST_F(HTTPClientTest, FailuresAreStatus400WithAReason) {
    HTTPClient client;
    HTTPResponse response;
    struct Case {
        std::string url, reason;
    };
    for (const Case& c : std::vector<Case>{{"s3bucket/key", "Unknown scheme "}, {"ftp://h/x", "Unknown scheme ftp"}}) {
        HTTPRequest request = requestFor(c.url);
        EXPECT_FALSE(client.send(request, response)) << c.url;
        EXPECT_EQ(response.status, 400) << c.url;
        EXPECT_EQ(response.reason, c.reason) << c.url;
    }

    // A port nobody listens on.
    int closedPort;
    {
        ScriptedServer gone([](const std::string&, int) { return std::string(); });
        closedPort = gone.port;
    }
    HTTPRequest request = requestFor("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
    HTTPAuth none;
    EXPECT_FALSE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.reason, "Failed to open connection");
    EXPECT_EQ(response.content.rfind("Failed to connect: ", 0), 0u) << response.content;

    // A request that would forge a header is refused before any connection.
    ScriptedServer server([](const std::string&, int) { return answer("200 OK"); });
    request = requestFor("http://127.0.0.1:" + server.portText() + "/x");
    request.headers["Range"] = "bytes=0-1\r\nX-Injected: 1";
    EXPECT_FALSE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.reason, "Invalid request");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.requests().empty());

    // A malformed answer is a failed exchange.
    ScriptedServer broken([](const std::string&, int) { return std::string("HTTP/2 200 OK\r\n\r\n"); });
    request = requestFor("http://127.0.0.1:" + broken.portText() + "/x");
    EXPECT_FALSE(client.execute(request, response, none));
}

TEST_F(HTTPClientTest, RedirectsRewriteTheRequest) {
    struct Case {
        std::string name, location, requestLine, host;
    };
    const std::vector<Case> cases = {
        {"absolute path", "/other", "GET /other HTTP/1.1", "127.0.0.1"},
        {"path with query", "/other?b=2", "GET /other?b=2 HTTP/1.1", "127.0.0.1"},
        {"relative path", "sib?c=3", "GET /dir/sib?c=3 HTTP/1.1", "127.0.0.1"},
        {"query only", "?d=4", "GET /dir/file?d=4 HTTP/1.1", "127.0.0.1"},
        {"absolute URL", "http://127.0.0.1:{PORT}/x?y=1#frag", "GET /x?y=1 HTTP/1.1", "127.0.0.1"},
        {"other host", "http://elsewhere.test:{PORT}/x", "GET /x HTTP/1.1", "elsewhere.test"},
        {"scheme-relative", "//elsewhere.test:{PORT}", "GET / HTTP/1.1", "elsewhere.test"},
        {"query after the authority", "http://elsewhere.test:{PORT}?z=5", "GET /?z=5 HTTP/1.1", "elsewhere.test"},
    };
    HTTPClient client;
    for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect"}) {
        for (const Case& c : cases) {
            ScriptedServer server([&](const std::string&, int index) {
                return index == 0 ? answer(status, "Location: " + c.location + "\r\n", "moved")
                                  : answer("200 OK", "", "there");
            });
            HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/dir/file?x=1");
            request.method = "HEAD";
            HTTPResponse response;
            HTTPAuth none;
            ASSERT_TRUE(client.execute(request, response, none)) << c.name;
            EXPECT_EQ(response.status, 200) << c.name;
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u) << c.name;
            // The method is kept, whatever the status.
            EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "HEAD" + c.requestLine.substr(3))
                << status << " " << c.name;
            EXPECT_TRUE(hasHeaderLine(requests[1], "Host: " + c.host)) << c.name << "\n" << requests[1];
        }
    }
}

TEST_F(HTTPClientTest, NoCredentialsGoToAnotherHost) {
    ScriptedServer server([](const std::string& request, int) {
        if (request.find("Host: 127.0.0.1\r\n") != std::string::npos)
            return answer("302 Found", "Location: http://elsewhere.test:{PORT}/copy\r\n");
        return answer("200 OK", "", "copy");
    });
    HTTPClient client;
    HTTPRequest request = requestFor("http://user:pw@127.0.0.1:" + server.portText() + "/orig");
    request.headers["Cookie"] = "session=1";
    HTTPResponse response;
    CredentialAuth auth;
    ASSERT_TRUE(client.execute(request, response, auth));
    EXPECT_EQ(response.content, "copy");
    EXPECT_EQ(auth.calls, 1);
    // The caller's later try starts from the new location: still no credentials.
    ASSERT_TRUE(client.execute(request, response, auth));
    EXPECT_EQ(auth.calls, 1);
    EXPECT_EQ(request.user + request.password, "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(hasHeaderLine(requests[0], "Authorization: Basic c2VjcmV0"));
    EXPECT_TRUE(hasHeaderLine(requests[0], "Cookie: session=1"));
    for (size_t i = 1; i < requests.size(); ++i) {
        for (const char* secret : {"Authorization", "c2VjcmV0", "TOKEN", "X-Amz-", "session=1"})
            EXPECT_EQ(requests[i].find(secret), std::string::npos) << secret << " in\n" << requests[i];
        EXPECT_TRUE(hasHeaderLine(requests[i], "Host: elsewhere.test"));
    }

    // Back to a request of its own: the first host gets credentials again.
    request = requestFor("http://127.0.0.1:" + server.portText() + "/orig");
    client.execute(request, response, auth);
    EXPECT_EQ(auth.calls, 2);
}

TEST_F(HTTPClientTest, HttpsRedirectsNeverFallBackToHttp) {
    ScriptedServer plain([](const std::string&, int) { return answer("200 OK", "", "plain"); });
    const std::string plainPort = plain.portText();
    ScriptedServer secure(
        [&](const std::string& request, int) {
            if (request.rfind("GET /down ", 0) == 0)
                return answer("301 Moved", "Location: http://u:pw@127.0.0.1:" + plainPort + "/x?X-Amz-Signature=sig\r\n");
            if (request.rfind("GET /up ", 0) == 0) return answer("302 Found", "Location: https://127.0.0.1:{PORT}/ok\r\n");
            return answer("200 OK", "", "secure");
        },
        true);
    HTTPClient client(TestCertificate::get().der);
    HTTPAuth none;

    HTTPRequest request = requestFor("https://127.0.0.1:" + secure.portText() + "/up");
    HTTPResponse response;
    ASSERT_TRUE(client.execute(request, response, none)) << response.reason << response.content;
    EXPECT_EQ(response.content, "secure");
    // The same server is not trusted without its CA.
    HTTPClient untrusting;
    request = requestFor("https://127.0.0.1:" + secure.portText() + "/up");
    EXPECT_FALSE(untrusting.execute(request, response, none));
    EXPECT_EQ(response.status, 400);

    request = requestFor("https://127.0.0.1:" + secure.portText() + "/down");
    EXPECT_FALSE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.reason, "Redirect refused");
    EXPECT_NE(response.content.find("from https to http://u:<redacted>@"), std::string::npos) << response.content;
    EXPECT_EQ(response.content.find("sig"), std::string::npos);
    EXPECT_EQ(request.scheme, "https");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HTTPClientTest, RedirectsAndBackOffEndAfterFiveExchanges) {
    HTTPClient client;
    HTTPAuth none;
    ScriptedServer loop([](const std::string&, int) { return answer("302 Found", "Location: /again\r\n", "body"); });
    HTTPRequest request = requestFor("http://127.0.0.1:" + loop.portText() + "/start");
    HTTPResponse response;
    ASSERT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.content, "");
    EXPECT_EQ(loop.requests().size(), 5u);

    // A redirect without a location is the caller's to judge.
    ScriptedServer nowhere([](const std::string&, int) { return answer("301 Moved", "", "gone"); });
    request = requestFor("http://127.0.0.1:" + nowhere.portText() + "/start");
    ASSERT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(nowhere.requests().size(), 1u);

    // 429 waits this process's own delay, then asks again unchanged.
    ScriptedServer busy([](const std::string&, int index) {
        return index == 0 ? answer("429 Too Many Requests", "", "slow down") : answer("200 OK", "", "done");
    });
    request = requestFor("http://127.0.0.1:" + busy.portText() + "/r?q=1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.execute(request, response, none));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.content, "done");
    EXPECT_GE(waited, std::chrono::milliseconds(getpid() % 100 * 10));
    const auto requests = busy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(HTTPClientTest, BodiesGoIntoTheCallersBufferAcrossRedirects) {
    const std::string range(1000, 'r');
    ScriptedServer server([&](const std::string& request, int) {
        if (request.rfind("GET /moved ", 0) == 0) return answer("307 Temporary Redirect", "Location: /data\r\n", "x");
        if (request.rfind("GET /big ", 0) == 0) return answer("200 OK", "", range + "more");
        return answer("206 Partial Content", "", range);
    });
    HTTPClient client;
    HTTPAuth none;
    std::vector<char> buffer(range.size());
    HTTPResponse response;
    response.receiveInto(buffer.data(), buffer.size());
    HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/moved");
    ASSERT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body(), range);
    EXPECT_EQ(response.content, "");

    // A server that sends more than was asked for fails the exchange.
    request = requestFor("http://127.0.0.1:" + server.portText() + "/big");
    EXPECT_FALSE(client.execute(request, response, none));
}

TEST_F(HTTPClientTest, MetadataClientAddsNoHeadersOfItsOwn) {
    ScriptedServer server([](const std::string&, int) { return answer("200 OK", "", "role"); });
    HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/latest/");
    request.headers["Host"] = "169.254.169.254";
    HTTPResponse response;
    HTTPAuth none;
    ASSERT_TRUE(executeOnMetadataClient(request, response, none));
    EXPECT_EQ(response.content, "role");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /latest/ HTTP/1.1\r\nHost: 169.254.169.254\r\n\r\n");
}

TEST_F(HTTPClientTest, MetadataClientFollowsRedirectsOnlyOnItsOwnAddress) {
    ScriptedServer elsewhere([](const std::string&, int) { return answer("200 OK", "", "forged"); });
    ScriptedServer server([&](const std::string& request, int) {
        if (request.rfind("GET /here ", 0) == 0) return answer("302 Found", "Location: /there\r\n", "");
        if (request.rfind("GET /away ", 0) == 0)
            return answer("302 Found", "Location: http://127.0.0.1:" + elsewhere.portText() + "/x\r\n", "");
        return answer("200 OK", "", "role");
    });
    HTTPAuth none;
    HTTPResponse response;
    HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/here");
    ASSERT_TRUE(executeOnMetadataClient(request, response, none));
    EXPECT_EQ(response.content, "role");

    request = requestFor("http://127.0.0.1:" + server.portText() + "/away");
    EXPECT_FALSE(executeOnMetadataClient(request, response, none));
    EXPECT_EQ(response.reason, "Redirect refused");
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Sets the time limits for one test and puts the old values back.
class Limits {
public:
    Limits(const char* connect, const char* read) {
        for (const auto& [name, value] : {std::pair{kConnect, connect}, std::pair{kRead, read}}) {
            const char* old = getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, value, 1);
        }
    }
    ~Limits() {
        for (const auto& [name, value] : saved_) value ? (void)setenv(name, value->c_str(), 1) : (void)unsetenv(name);
    }
    static constexpr const char* kConnect = "PLENARIX_HTTP_CONNECT_TIMEOUT";
    static constexpr const char* kRead = "PLENARIX_HTTP_READ_TIMEOUT";

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Keeps a connection open, silent, until the client closes it.
void holdSilently(int fd) {
    char buffer[4096];
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 10000) > 0 && read(fd, buffer, sizeof buffer) > 0) {
    }
}

// A server that goes silent at some point: the exchange gives up once the
// limit passes (not before), saying what it waited for and where.
TEST_F(HTTPClientTest, SilentServersTimeOutSayingWhatWaited) {
    Limits limits("1", "1");
    // A listener that never accepts, its queue filled: connecting hangs.
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(full, 0), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    for (int k = 0; k < 2; ++k) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const std::string fullPort = std::to_string(ntohs(address.sin_port));

    using testsupport::Standin;
    Standin silent([](int fd, int, std::string&) { holdSilently(fd); });
    Standin noAnswer([](int fd, int, std::string&) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
        holdSilently(fd);
    });
    Standin stallsMidBody([](int fd, int, std::string&) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
        testsupport::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        holdSilently(fd);
    });
    const struct {
        const char* name;
        std::string url, said;
    } cases[] = {
        {"connection never made", "http://127.0.0.1:" + fullPort + "/x",
         "connecting to 127.0.0.1:" + fullPort + " took longer than 1 s (PLENARIX_HTTP_CONNECT_TIMEOUT)"},
        {"TLS handshake never answered", "https://127.0.0.1:" + silent.port + "/x",
         "no data from 127.0.0.1:" + silent.port +
             " for 1 s while setting up the connection (PLENARIX_HTTP_READ_TIMEOUT)"},
        {"answer never sent", "http://127.0.0.1:" + noAnswer.port + "/x",
         "no data from 127.0.0.1:" + noAnswer.port +
             " for 1 s while waiting for the answer to GET (PLENARIX_HTTP_READ_TIMEOUT)"},
        {"body stalls", "http://127.0.0.1:" + stallsMidBody.port + "/x",
         "no data from 127.0.0.1:" + stallsMidBody.port +
             " for 1 s while reading the answer to GET (PLENARIX_HTTP_READ_TIMEOUT)"},
    };
    HTTPClient client;
    HTTPAuth none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request = requestFor(c.url);
        HTTPResponse response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.execute(request, response, none));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.reason, "Timed out");
        EXPECT_EQ(response.content, c.said + "\n");
        EXPECT_GE(took, std::chrono::milliseconds(950));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    for (int fd : fillers) close(fd);
    close(full);
}

TEST_F(HTTPClientTest, TimeLimitsMustBePositiveSeconds) {
    ScriptedServer server([](const std::string&, int) { return answer("200 OK"); });
    HTTPClient client;
    HTTPAuth none;
    for (const char* value : {"", "abc", "0", "-1", "5s", "inf"}) {
        SCOPED_TRACE(value);
        Limits limits("30", value);
        HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/x");
        HTTPResponse response;
        EXPECT_FALSE(client.execute(request, response, none));
        EXPECT_EQ(response.reason, "Failed to open connection");
        EXPECT_EQ(response.content,
                  std::string("PLENARIX_HTTP_READ_TIMEOUT is not a positive number of seconds: \"") + value + "\"\n");
    }
    Limits fraction("0.5", "2.5");
    HTTPRequest request = requestFor("http://127.0.0.1:" + server.portText() + "/x");
    HTTPResponse response;
    EXPECT_TRUE(client.execute(request, response, none));
    EXPECT_EQ(server.requests().size(), 1u);
}

std::string stderrOf(const std::function<void()>& action) {
    testsupport::TempDir dir;
    const std::string path = dir.path + "/stderr";
    fflush(stderr);
    const int saved = dup(2);
    FILE* file = fopen(path.c_str(), "w");
    dup2(fileno(file), 2);
    action();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(file);
    return testsupport::readFile(path);
}

TEST(DumpHttpExchange, ShowsTheExchangeWithoutItsSecrets) {
    HTTPRequest request;
    ASSERT_TRUE(request.parse("https://me:hunter2@b.example/key?X-Amz-Signature=feedface"));
    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/x, Signature=feedface";
    request.headers["X-Amz-Security-Token"] = "SESSIONTOKEN";
    request.headers["Cookie"] = "id=COOKIEVALUE";
    request.headers["Range"] = "bytes=0-9";
    HTTPResponse response;
    response.status = 403;
    response.reason = "Forbidden";
    response.headers["set-cookie"] = "id=SETCOOKIEVALUE";
    response.headers["location"] = "https://me:hunter2@b.example/k?X-Amz-Security-Token=SESSIONTOKEN";
    response.content = "<Error>AccessDenied</Error>";
    const std::string shown = stderrOf([&] { dumpHttpExchange(request, response); });
    for (const char* secret : {"hunter2", "feedface", "AKIDEXAMPLE", "SESSIONTOKEN", "COOKIEVALUE"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
    EXPECT_EQ(shown,
              "Request GET\nHOST: b.example\nPATH: /key\n"
              "Authorization: AWS4-HMAC-SHA256 <redacted>\nCookie: <redacted>\nRange: bytes=0-9\n"
              "X-Amz-Security-Token: <redacted>\n"
              "Response 403 Forbidden\n"
              "location: https://me:<redacted>@b.example/k?X-Amz-Security-Token=<redacted>\n"
              "set-cookie: <redacted>\n\n<Error>AccessDenied</Error>");

    std::string buffer = "partial body";
    response.receiveInto(buffer.data(), buffer.size());
    response.bodyLength = 7;
    response.content = "detail\n";
    EXPECT_NE(stderrOf([&] { dumpHttpExchange(request, response); }).find("\n\ndetail\npartial"), std::string::npos);
}

}  // namespace
}  // namespace plx
