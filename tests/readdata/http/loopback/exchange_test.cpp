// The HTTP client against the scripted loopback server, directly: ranged
// GETs and HEAD over http and verified https, body framings, malformed and
// oversized answers, statuses, redirects, 429 back-off, refused requests.
#include <gtest/gtest.h>

#include "readdata/http/httpclient.h"
#include "support/loopback.h"

namespace plx {
namespace {

using loopback::json;
using loopback::Logged;

struct Exchange {
    bool ok = false;
    HTTPRequest request;
    HTTPResponse response;
};

Exchange fetch(HTTPClient& client, const std::string& url, const std::string& method = "GET",
                  const std::map<std::string, std::string>& headers = {}) {
    Exchange e;
    e.request.parse(url);
    e.request.method = method;
    for (const auto& [name, value] : headers) e.request.headers[name] = value;
    HTTPAuth none;
    e.ok = client.execute(e.request, e.response, none);
    return e;
}

std::vector<std::string> requestLines(const std::vector<Logged>& log) {
    std::vector<std::string> out;
    for (const Logged& l : log) out.push_back(l.line);
    return out;
}

class LoopbackExchange : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PROGRAM("python3"); }

    std::string base(const loopback::StandIn& server, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(server.port());
    }

    loopback::ClientEnvironment env;
    testsupport::TempDir dir;
};

// The ways a client may trust the test CA, and plain http.
enum class Trust { kPlain, kCertFile, kCertDir, kCaCert };

TEST_F(LoopbackExchange, RangedGetsAndHeadGiveTheServedBytes) {
    REQUIRE_PROGRAM("openssl");
    const std::string certs = loopback::certificates();
    ASSERT_FALSE(certs.empty());
    const std::string data = loopback::payload(2621440, 7);  // 2.5 MiB
    testsupport::writeFile(dir.file("object"), data);
    const std::string script = R"({"/object": {"file": )" + json(dir.file("object")) + "}}";

    for (Trust trust : {Trust::kPlain, Trust::kCertFile, Trust::kCertDir, Trust::kCaCert}) {
        SCOPED_TRACE(int(trust));
        const bool tls = trust != Trust::kPlain;
        auto server = loopback::httpServer(dir.path, "server" + std::to_string(int(trust)), script, certs,
                                           tls ? "ip" : "");
        ASSERT_TRUE(server->ready());
        if (trust == Trust::kCertFile) loopback::ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");
        if (trust == Trust::kCertDir) loopback::ClientEnvironment::set("SSL_CERT_DIR", certs + "/hashed");
        HTTPClient client(trust == Trust::kCaCert ? testsupport::readFile(certs + "/ca.der") : "");
        const std::string url = base(*server, tls ? "https" : "http") + "/object";

        Exchange head = fetch(client, url, "HEAD");
        ASSERT_TRUE(head.ok) << head.response.reason << head.response.content;
        EXPECT_EQ(head.response.status, 200);
        EXPECT_EQ(head.response.headers["content-length"], std::to_string(data.size()));
        EXPECT_TRUE(head.response.content.empty());

        // The ranges a 1 MiB remote-file buffer asks for.
        const std::vector<std::pair<size_t, size_t>> ranges = {
            {0, 1048575}, {1048576, 2097151}, {2097152, 2621439}, {5, 5}};
        for (const auto& [first, last] : ranges) {
            char range[64];
            std::snprintf(range, sizeof range, "bytes=%zu-%zu", first, last);
            Exchange get = fetch(client, url, "GET", {{"Range", range}});
            ASSERT_TRUE(get.ok) << range << ": " << get.response.content;
            EXPECT_EQ(get.response.status, 206);
            EXPECT_EQ(get.response.headers["content-range"],
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/2621440");
            EXPECT_TRUE(get.response.content == data.substr(first, last - first + 1)) << range;
        }
        Exchange whole = fetch(client, url);
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(whole.response.status, 200);
        EXPECT_TRUE(whole.response.content == data);

        // Every request asks for the host without port and a closed
        // connection; an address literal is never sent as a server name.
        const auto log = server->log();
        ASSERT_EQ(log.size(), 6u);
        EXPECT_EQ(log[0].line, "HEAD /object HTTP/1.1");
        EXPECT_EQ(log[1].line, "GET /object HTTP/1.1");
        for (const Logged& l : log) {
            EXPECT_EQ(l.field("Host"), "127.0.0.1");
            EXPECT_EQ(l.field("Connection"), "close");
            EXPECT_FALSE(l.field(":sni")) << *l.field(":sni");
        }
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
}

TEST_F(LoopbackExchange, UntrustedCertificatesFailWithoutData) {
    REQUIRE_PROGRAM("openssl");
    const std::string certs = loopback::certificates();
    ASSERT_FALSE(certs.empty());
    const std::string script = R"({"*": {"body": "the protected payload"}})";
    struct Case {
        const char* what;
        const char* serverCert;
        const char* certFile;  // SSL_CERT_FILE, or null
        const char* caDer;     // the client's own CA file, or null
        const char* caText;    // or these bytes as the client's CA
    } cases[] = {
        {"test CA not in the system store", "ip", nullptr, nullptr, nullptr},
        {"signed by another CA", "otherca-server", "ca.pem", nullptr, nullptr},
        {"issued for another name", "othername", "ca.pem", nullptr, nullptr},
        {"client trusts only another CA", "ip", nullptr, "otherca.der", nullptr},
        {"client's CA did not sign it", "otherca-server", nullptr, "ca.der", nullptr},
        {"the client's CA replaces the system store", "ip", "ca.pem", "otherca.der", nullptr},
        {"a CA that does not decode leaves no unverified fallback", "ip", "ca.pem", nullptr, "not DER"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = loopback::httpServer(dir.path, "tls" + std::to_string(n++), script, certs, c.serverCert);
        ASSERT_TRUE(server->ready());
        if (c.certFile) loopback::ClientEnvironment::set("SSL_CERT_FILE", certs + "/" + c.certFile);
        HTTPClient client(c.caDer ? testsupport::readFile(certs + "/" + c.caDer) : c.caText ? c.caText : "");
        Exchange e = fetch(client, base(*server, "https") + "/x");
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.response.status, 400);
        EXPECT_EQ(e.response.reason, "Failed to open connection");
        EXPECT_EQ(e.response.content.find("protected"), std::string::npos);
        // The handshake failed before the request was sent (a client
        // without a usable context may not even connect).
        const auto log = server->log(c.caText ? 0 : 1);
        EXPECT_LE(log.size(), 1u);
        for (const Logged& l : log) EXPECT_EQ(l.line, "TLS-FAILED");
        ::unsetenv("SSL_CERT_FILE");
    }
}

TEST_F(LoopbackExchange, BodyFramingsGiveTheWholeBody) {
    REQUIRE_PROGRAM("openssl");
    const std::string certs = loopback::certificates();
    ASSERT_FALSE(certs.empty());
    const std::string body = loopback::payload(150000, 3);
    std::string script = "{";
    for (const char* framing : {"length", "chunked", "close", "both"}) {
        script += std::string(script.size() > 1 ? "," : "") + "\"/" + framing + "\": {\"body\": " + json(body) +
                  ", \"framing\": \"" + framing + "\", \"chunk\": 1000}";
    }
    script += "}";
    auto http = loopback::httpServer(dir.path, "http", script);
    auto https = loopback::httpServer(dir.path, "https", script, certs, "ip");
    ASSERT_TRUE(http->ready() && https->ready());
    loopback::ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");
    HTTPClient client;
    // "close": no length, the body runs to the end of the connection;
    // "both": a length and chunking together, chunking decides.
    for (const auto* server : {http.get(), https.get()}) {
        for (const char* framing : {"length", "chunked", "close", "both"}) {
            const std::string url = base(*server, server == http.get() ? "http" : "https") + "/" + framing;
            SCOPED_TRACE(url);
            Exchange e = fetch(client, url);
            ASSERT_TRUE(e.ok) << e.response.content.substr(0, 200);
            EXPECT_EQ(e.response.status, 200);
            EXPECT_EQ(e.response.content.size(), body.size());
            EXPECT_TRUE(e.response.content == body);
        }
    }
}

// A server that ignores Range sends more than the caller asked for: the
// read fails and nothing lands past the caller's buffer (the sanitizer
// builds see any overrun of its exact-size allocation).
TEST_F(LoopbackExchange, BodiesNeverOverrunTheCallersRoom) {
    const size_t room = 1 << 20;
    const std::string fits = loopback::payload(room, 5), tooBig = loopback::payload(room + 1, 6);
    std::string script = "{";
    for (const char* framing : {"length", "chunked", "close"}) {
        for (const auto& [name, body] : {std::pair{"fits", &fits}, std::pair{"big", &tooBig}}) {
            script += std::string(script.size() > 1 ? "," : "") + "\"/" + name + "-" + framing +
                      "\": {\"body\": " + json(*body) + ", \"framing\": \"" + framing + "\", \"chunk\": 65536}";
        }
    }
    auto server = loopback::httpServer(dir.path, "server", script + "}");
    ASSERT_TRUE(server->ready());
    HTTPClient client;
    for (const char* framing : {"length", "chunked", "close"}) {
        for (bool intoBuffer : {true, false}) {
            for (bool big : {false, true}) {
                SCOPED_TRACE(std::string(framing) + (intoBuffer ? " into the buffer" : " into content") +
                             (big ? ", too big" : ", fits"));
                std::unique_ptr<char[]> buffer(new char[room]);
                HTTPRequest request;
                request.parse(base(*server) + (big ? "/big-" : "/fits-") + framing);
                HTTPResponse response;
                if (intoBuffer) {
                    response.receiveInto(buffer.get(), room);
                } else {
                    response.maxContent = room;
                }
                HTTPAuth none;
                const bool ok = client.execute(request, response, none);
                if (big) {
                    EXPECT_FALSE(ok);
                    EXPECT_LE(response.body().size(), room);
                } else {
                    EXPECT_TRUE(ok) << response.content;
                    EXPECT_TRUE(response.body() == fits);
                }
            }
        }
    }
}

TEST_F(LoopbackExchange, MalformedOrOversizedAnswersFail) {
    const std::string longValue(1100, 'a');
    const std::string manyHeaders = [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
        return s;
    }();
    const std::vector<std::pair<std::string, std::string>> answers = {
        // A header line over the line limit must not split into a forged
        // second header.
        {"long line", "HTTP/1.1 200 OK\r\nX-Long: " + longValue + "Set-Cookie: forged\r\nContent-Length: 2\r\n\r\nok"},
        {"long status line", "HTTP/1.1 200 " + longValue + "\r\nContent-Length: 2\r\n\r\nok"},
        {"endless header block", "HTTP/1.1 200 OK\r\n" + manyHeaders + "Content-Length: 2\r\n\r\nok"},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffff\r\nabc"},
        {"huge content-length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc"},
        {"body ends early", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
        {"chunk ends early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
        {"last chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n"},
        {"unsupported version", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
        {"no answer at all", ""},
    };
    std::string script = "{";
    for (size_t i = 0; i < answers.size(); ++i) {
        script += (i ? ",\"/" : "\"/") + std::to_string(i) + "\": {\"raw\": " + json(answers[i].second) + "}";
    }
    auto server = loopback::httpServer(dir.path, "server", script + "}");
    ASSERT_TRUE(server->ready());
    HTTPClient client;
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i].first);
        Exchange e = fetch(client, base(*server) + "/" + std::to_string(i));
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.response.headers.count("set-cookie"), 0u);
    }
}

TEST_F(LoopbackExchange, StatusesReachTheCaller) {
    auto server = loopback::httpServer(dir.path, "server", R"({
        "/missing": {"status": 404, "reason": "Not Found", "body": "no such object"},
        "/forbidden": {"status": 403, "reason": "Forbidden", "body": "<Error>AccessDenied</Error>"},
        "/broken": {"status": 500, "reason": "Internal Server Error", "body": "try later", "framing": "chunked"},
        "/folded": {"status": 200, "reason": "Fine Thanks", "headers": [["Set-Cookie", "a"], ["Set-Cookie", "b"],
                    ["X-Folded", "first"]], "body": "x"}})");
    ASSERT_TRUE(server->ready());
    HTTPClient client;
    const struct {
        const char* path;
        int status;
        const char* reason;
        const char* content;
    } cases[] = {{"/missing", 404, "Not Found", "no such object"},
                 {"/forbidden", 403, "Forbidden", "<Error>AccessDenied</Error>"},
                 {"/broken", 500, "Internal Server Error", "try later"},
                 {"/folded", 200, "Fine Thanks", "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Exchange e = fetch(client, base(*server) + c.path);
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.response.status, c.status);
        EXPECT_EQ(e.response.version, 11);
        EXPECT_EQ(e.response.reason, c.reason);
        EXPECT_EQ(e.response.content, c.content);
    }
    Exchange repeated = fetch(client, base(*server) + "/folded");
    EXPECT_EQ(repeated.response.headers["set-cookie"], "a,b");

    Exchange refused = fetch(client, "http://127.0.0.1:" + std::to_string(loopback::freePort()) + "/x");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.response.status, 400);
    EXPECT_EQ(refused.response.reason, "Failed to open connection");
    EXPECT_EQ(refused.response.content.rfind("Failed to connect: ", 0), 0u) << refused.response.content;
}

TEST_F(LoopbackExchange, RedirectsAndBackOff) {
    REQUIRE_PROGRAM("openssl");
    const std::string certs = loopback::certificates();
    ASSERT_FALSE(certs.empty());
    auto target = loopback::httpServer(dir.path, "target", R"({"*": {"body": "arrived"}})");
    ASSERT_TRUE(target->ready());
    const std::string there = base(*target);
    const std::string script = R"({
        "/relative": {"status": 301, "reason": "Moved", "headers": [["Location", "/moved?b=2"]]},
        "/moved": {"body": "moved here"},
        "/elsewhere": {"status": 302, "reason": "Found", "headers": [["Location", )" +
                               json(there + "/landed?q=1") + R"(]]},
        "/keep": {"status": 307, "reason": "Temporary", "headers": [["Location", "/kept"]]},
        "/kept": {"body": "kept"},
        "/see": {"status": 303, "reason": "See Other", "headers": [["Location", "/seen"]]},
        "/seen": {"body": "seen"},
        "/loop": {"status": 302, "reason": "Found", "headers": [["Location", "/loop"]], "body": "again"},
        "/busy": [{"status": 429, "reason": "Too Many Requests"}, {"status": 429, "reason": "Too Many Requests"},
                  {"body": "done waiting"}],
        "/down": {"status": 302, "reason": "Found", "headers": [["Location", )" +
                               json(there + "/plain") + R"(]]}})";
    auto server = loopback::httpServer(dir.path, "server", script);
    auto secure = loopback::httpServer(dir.path, "secure", script, certs, "ip");
    ASSERT_TRUE(server->ready() && secure->ready());
    loopback::ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");
    HTTPClient client;
    const std::string here = base(*server);

    // A relative Location with a query replaces path and query.
    Exchange relative = fetch(client, here + "/relative?a=1");
    ASSERT_TRUE(relative.ok);
    EXPECT_EQ(relative.response.content, "moved here");
    EXPECT_EQ(relative.request.path, "/moved");
    EXPECT_EQ(relative.request.query, "b=2");

    // An absolute one moves the request to the other server.
    Exchange moved = fetch(client, here + "/elsewhere");
    ASSERT_TRUE(moved.ok);
    EXPECT_EQ(moved.response.content, "arrived");
    EXPECT_EQ(moved.request.port, std::to_string(target->port()));

    // The method stays for 307 and 303 alike.
    Exchange kept = fetch(client, here + "/keep", "HEAD");
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.response.status, 200);
    Exchange seen = fetch(client, here + "/see", "HEAD");
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.response.status, 200);

    // Five exchanges at most: the caller sees the last redirect, emptied.
    Exchange loop = fetch(client, here + "/loop");
    EXPECT_TRUE(loop.ok);
    EXPECT_EQ(loop.response.status, 302);
    EXPECT_TRUE(loop.response.headers.empty());
    EXPECT_TRUE(loop.response.content.empty());

    Exchange busy = fetch(client, here + "/busy");
    EXPECT_TRUE(busy.ok);
    EXPECT_EQ(busy.response.status, 200);
    EXPECT_EQ(busy.response.content, "done waiting");

    const auto lines = requestLines(server->log());
    const std::vector<std::string> expected = {
        "GET /relative?a=1 HTTP/1.1", "GET /moved?b=2 HTTP/1.1", "GET /elsewhere HTTP/1.1",
        "HEAD /keep HTTP/1.1",        "HEAD /kept HTTP/1.1",     "HEAD /see HTTP/1.1",
        "HEAD /seen HTTP/1.1",        "GET /loop HTTP/1.1",      "GET /loop HTTP/1.1",
        "GET /loop HTTP/1.1",         "GET /loop HTTP/1.1",      "GET /loop HTTP/1.1",
        "GET /busy HTTP/1.1",         "GET /busy HTTP/1.1",      "GET /busy HTTP/1.1"};
    EXPECT_EQ(lines, expected);

    // https never follows a redirect down to http.
    Exchange down = fetch(client, base(*secure, "https") + "/down");
    EXPECT_NE(down.response.status, 200);
    EXPECT_NE(down.response.content, "arrived");
    const auto landed = requestLines(target->log());
    EXPECT_EQ(landed, std::vector<std::string>{"GET /landed?q=1 HTTP/1.1"});
}

TEST_F(LoopbackExchange, ControlCharactersAreNeverSent) {
    auto server = loopback::httpServer(dir.path, "server", R"({"*": {"body": "answered"}})");
    ASSERT_TRUE(server->ready());
    HTTPClient client;
    const std::string url = base(*server) + "/p";
    struct Case {
        const char* what;
        std::function<void(HTTPRequest&)> spoil;
    } cases[] = {
        {"method", [](HTTPRequest& r) { r.method = "GET /x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET"; }},
        {"path", [](HTTPRequest& r) { r.path = "/p HTTP/1.1\r\nX-Injected: 1\r\n"; }},
        {"query", [](HTTPRequest& r) { r.query = "a=1\nX-Injected: 1"; }},
        {"header value", [](HTTPRequest& r) { r.headers["X-Note"] = "a\r\nX-Injected: 1"; }},
        {"header name", [](HTTPRequest& r) { r.headers["X-Injected: 1\r\nX-Note"] = "a"; }},
        {"other control character", [](HTTPRequest& r) { r.headers["X-Note"] = std::string("a\0b", 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HTTPRequest request;
        request.parse(url);
        c.spoil(request);
        HTTPResponse response;
        HTTPAuth none;
        EXPECT_FALSE(client.execute(request, response, none));
        EXPECT_NE(response.content, "answered");
    }
    for (const Logged& l : server->log()) EXPECT_FALSE(l.field("X-Injected")) << l.line;
    // A clean request still goes through.
    Exchange clean = fetch(client, url, "GET", {{"X-Note", "a plain value"}});
    EXPECT_TRUE(clean.ok);
    EXPECT_EQ(clean.response.content, "answered");
}

}  // namespace
}  // namespace plx
