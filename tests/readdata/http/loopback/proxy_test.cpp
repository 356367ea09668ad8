// The HTTP client through proxies on loopback: the CONNECT and SOCKS5
// stand-ins (request lines, credentials, challenges, reply codes, names
// passed to the proxy and checked in TLS), tinyproxy and microsocks, with
// the bytes compared to curl through the same proxies.
#include <gtest/gtest.h>

#include "readdata/http/httpclient.h"
#include "readdata/http/opener.h"
#include "support/loopback.h"

namespace plx {
namespace {

using loopback::ClientEnvironment;
using loopback::json;
using loopback::Logged;
using testsupport::quote;

struct ProxyExchange {
    bool ok = false;
    HTTPRequest request;
    HTTPResponse response;
};

ProxyExchange proxyFetch(HTTPClient& client, const std::string& url, HTTPAuth* auth = nullptr,
                  const std::map<std::string, std::string>& headers = {}) {
    ProxyExchange e;
    e.request.parse(url);
    for (const auto& [name, value] : headers) e.request.headers[name] = value;
    HTTPAuth none;
    e.ok = client.execute(e.request, e.response, auth ? *auth : none);
    return e;
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

class LoopbackProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PROGRAM("python3");
        REQUIRE_PROGRAM("openssl");
        certs = loopback::certificates();
        ASSERT_FALSE(certs.empty());
        testsupport::writeFile(dir.file("object"), data);
        const std::string script = R"({"/object": {"file": )" + json(dir.file("object")) + "}}";
        http = loopback::httpServer(dir.path, "http", script);
        https = loopback::httpServer(dir.path, "https", script, certs, "ip");
        ASSERT_TRUE(http->ready() && https->ready());
        ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");
    }

    std::string httpUrl() const { return "http://" + local(http->port()) + "/object"; }
    std::string httpsUrl() const { return "https://" + local(https->port()) + "/object"; }

    // The object over http and https through the client's proxy, whole and
    // as one 1 MiB range, checked against the served bytes; the whole
    // bodies, for a comparison with curl.
    std::pair<std::string, std::string> fetchBoth(HTTPClient& client) {
        std::pair<std::string, std::string> out;
        for (const std::string& url : {httpUrl(), httpsUrl()}) {
            SCOPED_TRACE(url);
            ProxyExchange whole = proxyFetch(client, url);
            EXPECT_TRUE(whole.ok) << whole.response.reason << ": " << whole.response.content;
            EXPECT_EQ(whole.response.status, 200);
            EXPECT_TRUE(whole.response.content == data);
            ProxyExchange part = proxyFetch(client, url, nullptr, {{"Range", "bytes=1048576-2097151"}});
            EXPECT_EQ(part.response.status, 206);
            EXPECT_TRUE(part.response.content == data.substr(1048576, 1048576));
            (url == httpUrl() ? out.first : out.second) = whole.response.content;
        }
        return out;
    }

    // curl's bytes for url with the given proxy options.
    std::string curl(const std::string& proxyOptions, const std::string& url) const {
        return testsupport::checkedCapture("curl -sS --fail --cacert " + quote(certs + "/ca.pem") + " " +
                                           proxyOptions + " " + quote(url));
    }

    ClientEnvironment env;
    testsupport::TempDir dir;
    std::string certs;
    const std::string data = loopback::payload(3 << 20, 11);
    std::unique_ptr<loopback::StandIn> http, https;
};

TEST_F(LoopbackProxy, ConnectTunnelsCarryEachTarget) {
    loopback::StandIn proxy(dir.path, "proxy", "connectproxy.py", {});
    ASSERT_TRUE(proxy.ready());
    ClientEnvironment::set("http_proxy", "http://" + local(proxy.port()));
    HTTPClient client;
    EXPECT_EQ(client.opener().name(), "http://" + local(proxy.port()));
    fetchBoth(client);

    // One CONNECT per exchange, for the target's address and port, with
    // "Host" naming the target without its port; http is tunnelled too.
    const auto log = proxy.log();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < log.size(); ++i) {
        const int port = i < 2 ? http->port() : https->port();
        EXPECT_EQ(log[i].line, "CONNECT " + local(port) + " HTTP/1.1");
        EXPECT_EQ(log[i].field("Host"), "127.0.0.1");
        EXPECT_FALSE(log[i].field("Proxy-Authorization"));
    }
}

TEST_F(LoopbackProxy, ConnectProxyCredentialsAndChallenges) {
    loopback::StandIn proxy(dir.path, "proxy", "connectproxy.py", {"--user", "alice", "--password", "s3cret"});
    ASSERT_TRUE(proxy.ready());
    {
        // The first CONNECT is refused with a Basic challenge; the second
        // and every later one carry the proxy URL's credentials.
        ClientEnvironment::set("http_proxy", "http://alice:s3cret@" + local(proxy.port()));
        HTTPClient client;
        fetchBoth(client);
        const auto log = proxy.log();
        ASSERT_EQ(log.size(), 5u);
        EXPECT_FALSE(log[0].field("Proxy-Authorization"));
        for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].field("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
    }
    {
        ClientEnvironment::set("http_proxy", "http://alice:wrong@" + local(proxy.port()));
        HTTPClient client;
        ProxyExchange first = proxyFetch(client, httpUrl());
        EXPECT_FALSE(first.ok);
        EXPECT_NE(first.response.content, data);
        ProxyExchange second = proxyFetch(client, httpUrl());
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.response.status, 400);
        EXPECT_EQ(second.response.content, "Proxy authentiation failed\n");
    }
    const struct {
        const char* challenge;
        const char* content;  // null: the exchange succeeds
    } cases[] = {
        {R"(Digest realm="x", nonce="abc")", "Unsupported authentication scheme: digest"},
        {R"(Negotiate, Basic realm="corp")", nullptr},
        {R"(Basic realm="never closed)", "Failed to parse authentiation challenge: Basic realm=\"never closed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        loopback::StandIn asking(dir.path, "asking", "connectproxy.py",
                                 {"--user", "alice", "--password", "s3cret", "--challenge", c.challenge});
        ASSERT_TRUE(asking.ready());
        ClientEnvironment::set("http_proxy", "http://alice:s3cret@" + local(asking.port()));
        HTTPClient client;
        ProxyExchange e = proxyFetch(client, httpUrl());
        if (c.content) {
            EXPECT_FALSE(e.ok);
            EXPECT_EQ(e.response.content, c.content);
        } else {
            EXPECT_TRUE(e.ok);
            EXPECT_TRUE(e.response.content == data);
        }
    }
    // Any other refusal reaches the caller as the proxy sent it.
    loopback::StandIn refusing(dir.path, "refusing", "connectproxy.py", {"--status", "403"});
    ASSERT_TRUE(refusing.ready());
    ClientEnvironment::set("http_proxy", local(refusing.port()));  // no scheme: http
    HTTPClient client;
    ProxyExchange refused = proxyFetch(client, httpsUrl());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.response.status, 403);
    EXPECT_EQ(refused.response.content, "refused by the stand-in\n");
}

// Names go to the proxy, never to DNS: the stand-ins reach every name on
// 127.0.0.1, so a certificate for a name is checked and the name is sent.
TEST_F(LoopbackProxy, NamesAreSentAndCheckedThroughProxies) {
    auto named = loopback::httpServer(dir.path, "named", R"({"*": {"body": "named payload"}})", certs, "names");
    loopback::StandIn connect(dir.path, "connect", "connectproxy.py", {});
    loopback::StandIn socks(dir.path, "socks", "socksproxy.py", {});
    ASSERT_TRUE(named->ready() && connect.ready() && socks.ready());
    const std::string port = std::to_string(named->port());
    for (const std::string& proxy : {"http://" + local(connect.port()), "socks5://" + local(socks.port())}) {
        SCOPED_TRACE(proxy);
        ClientEnvironment::set("http_proxy", proxy);
        HTTPClient client;
        ProxyExchange good = proxyFetch(client, "https://origin.test:" + port + "/x");
        EXPECT_TRUE(good.ok) << good.response.content;
        EXPECT_EQ(good.response.content, "named payload");
        ProxyExchange wrong = proxyFetch(client, "https://wrong.test:" + port + "/x");
        EXPECT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.response.reason, "Failed to open connection");
        EXPECT_EQ(wrong.response.content.find("named payload"), std::string::npos);
    }
    // Two requests named origin.test; the two handshakes for wrong.test
    // failed before any request.
    int requests = 0, failed = 0;
    for (const Logged& l : named->log(4)) {
        if (l.line == "TLS-FAILED") {
            ++failed;
            continue;
        }
        ++requests;
        EXPECT_EQ(l.field(":sni"), "origin.test");
        EXPECT_EQ(l.field("Host"), "origin.test");
    }
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(connect.log().at(0).line, "CONNECT origin.test:" + port + " HTTP/1.1");
    EXPECT_EQ(connect.log().at(0).field("Host"), "origin.test");
    EXPECT_EQ(socks.log().at(0).line, "SOCKS 1 3 origin.test " + port);
}

TEST_F(LoopbackProxy, RedirectsToAnotherHostCarryNoCredentials) {
    auto target = loopback::httpServer(dir.path, "target", R"({"*": {"body": "landed"}})");
    ASSERT_TRUE(target->ready());
    const std::string targetUrl = "http://target.test:" + std::to_string(target->port()) + "/landed?x=1";
    auto origin = loopback::httpServer(dir.path, "origin", R"({
        "/away": {"status": 302, "reason": "Found", "headers": [["Location", )" + json(targetUrl) + R"(]]},
        "/stay": {"status": 307, "reason": "Temporary", "headers": [["Location", "/stayed"]]},
        "/stayed": {"body": "stayed"}})");
    loopback::StandIn proxy(dir.path, "proxy", "connectproxy.py", {});
    ASSERT_TRUE(origin->ready() && proxy.ready());
    ClientEnvironment::set("http_proxy", "http://" + local(proxy.port()));
    HTTPClient client;
    BasicAuth basic(false);
    const std::string from = "http://bob:hunter2@origin.test:" + std::to_string(origin->port());
    const std::map<std::string, std::string> secrets = {{"X-Amz-Security-Token", "session-token"}};

    ProxyExchange away = proxyFetch(client, from + "/away", &basic, secrets);
    EXPECT_TRUE(away.ok);
    EXPECT_EQ(away.response.content, "landed");
    ProxyExchange stay = proxyFetch(client, from + "/stay", &basic, secrets);
    EXPECT_TRUE(stay.ok);
    EXPECT_EQ(stay.response.content, "stayed");

    const auto first = origin->log();
    ASSERT_EQ(first.size(), 3u);
    for (const Logged& l : first) {
        EXPECT_EQ(l.field("Authorization"), "Basic Ym9iOmh1bnRlcjI=") << l.line;
        EXPECT_EQ(l.field("X-Amz-Security-Token"), "session-token") << l.line;
        EXPECT_EQ(l.field("Host"), "origin.test") << l.line;
    }
    const auto landed = target->log();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].line, "GET /landed?x=1 HTTP/1.1");
    EXPECT_EQ(landed[0].field("Host"), "target.test");
    EXPECT_FALSE(landed[0].field("Authorization"));
    EXPECT_FALSE(landed[0].field("X-Amz-Security-Token"));
}

TEST_F(LoopbackProxy, TinyproxyWithBasicAuthMatchesCurl) {
    REQUIRE_PROGRAM("tinyproxy");
    REQUIRE_PROGRAM("curl");
    const int port = loopback::freePort();
    testsupport::writeFile(dir.file("tinyproxy.conf"),
                           "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth alice s3cret\nMaxClients 64\n"
                               "Timeout 30\nLogLevel Connect\nPidFile \"" +
                               dir.file("tinyproxy.pid") + "\"\nLogFile \"" + dir.file("tinyproxy.log") + "\"\n");
    loopback::Child tinyproxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, false, port);
    ASSERT_TRUE(tinyproxy.ready());
    const std::string proxy = "http://alice:s3cret@" + local(port);
    const auto connects = [&] {
        size_t n = 0;
        for (const std::string& line : testsupport::lines(testsupport::readFile(dir.file("tinyproxy.log")))) {
            n += line.find("Request (file descriptor") != std::string::npos && line.find(": CONNECT ") != std::string::npos;
        }
        return n;
    };
    {
        ClientEnvironment::set("http_proxy", proxy);
        HTTPClient client;
        // A 407 first, then the CONNECT with credentials.
        ProxyExchange first = proxyFetch(client, httpUrl());
        EXPECT_TRUE(first.ok) << first.response.content;
        EXPECT_TRUE(first.response.content == data);
        EXPECT_EQ(connects(), 2u);
        const auto [overHttp, overHttps] = fetchBoth(client);
        EXPECT_EQ(connects(), 6u);
        EXPECT_TRUE(overHttp == curl("-x " + quote(proxy), httpUrl()));
        EXPECT_TRUE(overHttps == curl("-x " + quote(proxy), httpsUrl()));

        // The tunnel does not weaken verification.
        auto untrusted = loopback::httpServer(dir.path, "untrusted", R"({"*": {"body": "x"}})", certs, "otherca-server");
        ASSERT_TRUE(untrusted->ready());
        ProxyExchange refused = proxyFetch(client, "https://" + local(untrusted->port()) + "/x");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.response.reason, "Failed to open connection");
        const auto log = untrusted->log(1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].line, "TLS-FAILED");
    }
    // tinyproxy refuses wrong credentials with 401 rather than a second
    // 407; either way the caller learns that the credentials failed.
    ClientEnvironment::set("http_proxy", "http://alice:wrong@" + local(port));
    HTTPClient client;
    ProxyExchange first = proxyFetch(client, httpUrl());
    EXPECT_FALSE(first.ok);
    EXPECT_NE(first.response.status, 200);
    ProxyExchange second = proxyFetch(client, httpUrl());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.response.content, "Proxy authentiation failed\n")
        << second.response.status << " " << second.response.reason;
}

TEST_F(LoopbackProxy, MicrosocksMatchesCurl) {
    REQUIRE_PROGRAM("microsocks");
    REQUIRE_PROGRAM("curl");
    for (bool auth : {false, true}) {
        SCOPED_TRACE(auth ? "with -u/-P" : "open");
        const int port = loopback::freePort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (auth) argv.insert(argv.end(), {"-u", "carol", "-P", "pa55"});
        loopback::Child microsocks(argv, false, port);
        ASSERT_TRUE(microsocks.ready());
        ClientEnvironment::set("http_proxy", std::string("socks5://") + (auth ? "carol:pa55@" : "") + local(port));
        HTTPClient client;
        const auto [overHttp, overHttps] = fetchBoth(client);
        const std::string curlProxy = "--socks5-hostname " + local(port) + (auth ? " --proxy-user carol:pa55" : "");
        EXPECT_TRUE(overHttp == curl(curlProxy, httpUrl()));
        EXPECT_TRUE(overHttps == curl(curlProxy, httpsUrl()));
        if (!auth) continue;
        for (const auto& [credentials, text] : std::vector<std::pair<std::string, std::string>>{
                 {"carol:wrong@", "Basic auth failed\n"}, {"", "Auth methods not supported\n"}}) {
            ClientEnvironment::set("http_proxy", "socks5://" + credentials + local(port));
            HTTPClient refused;
            ProxyExchange e = proxyFetch(refused, httpUrl());
            EXPECT_FALSE(e.ok);
            EXPECT_EQ(e.response.status, 400);
            EXPECT_EQ(e.response.reason, "Failed to open connection");
            EXPECT_EQ(e.response.content, text);
        }
    }
}

TEST_F(LoopbackProxy, SocksStandInReplies) {
    const struct {
        std::vector<std::string> options;
        const char* content;  // null: the exchange succeeds
    } cases[] = {
        {{"--reply", "1"}, "General SOCKS server failure\n"},
        {{"--reply", "2"}, "Connection not allowed by ruleset\n"},
        {{"--reply", "3"}, "Network unreachable\n"},
        {{"--reply", "4"}, "Host unreachable\n"},
        {{"--reply", "5"}, "Connection refused\n"},
        {{"--reply", "6"}, "TTL expired\n"},
        {{"--reply", "7"}, "Command not supported\n"},
        {{"--reply", "8"}, "Address type not supported\n"},
        {{"--reply", "9"}, "SOCKS protocol error\n"},
        {{"--version", "4"}, "Unknown SOCKS version 4\n"},
        {{"--method", "255"}, "Auth methods not supported\n"},
        {{"--bound-type", "1"}, nullptr},
        {{"--bound-type", "3"}, nullptr},
        {{"--bound-type", "4"}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        loopback::StandIn socks(dir.path, "socks" + std::to_string(n++), "socksproxy.py", c.options);
        ASSERT_TRUE(socks.ready());
        ClientEnvironment::set("http_proxy", "socks5://" + local(socks.port()));
        HTTPClient client;
        ProxyExchange e = proxyFetch(client, httpUrl());
        if (c.content) {
            EXPECT_FALSE(e.ok);
            EXPECT_EQ(e.response.status, 400);
            EXPECT_EQ(e.response.reason, "Failed to open connection");
            EXPECT_EQ(e.response.content, c.content);
        } else {
            EXPECT_TRUE(e.ok) << e.response.content;
            EXPECT_TRUE(e.response.content == data);
            // No credentials: only "no authentication" is offered; an
            // address literal goes as type 1.
            const auto log = socks.log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].line, "SOCKS 1 1 127.0.0.1 " + std::to_string(http->port()));
            EXPECT_EQ(log[0].field(":greeting"), "5 0");
        }
    }
    // What one length byte cannot carry is refused, never sent cut short:
    // a destination name, and a user.
    const std::string longUser(300, 'u');
    loopback::StandIn open(dir.path, "socks-open", "socksproxy.py", {});
    loopback::StandIn asking(dir.path, "socks-asking", "socksproxy.py", {"--user", longUser});
    ASSERT_TRUE(open.ready() && asking.ready());
    for (const auto& [proxy, url] : std::vector<std::pair<std::string, std::string>>{
             {"socks5://" + local(open.port()), "http://" + std::string(300, 'n') + ".test/x"},
             {"socks5://" + longUser + ":pw@" + local(asking.port()), httpUrl()}}) {
        ClientEnvironment::set("http_proxy", proxy);
        HTTPClient client;
        ProxyExchange e = proxyFetch(client, url);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.response.status, 400);
    }
    for (const auto* standIn : {&open, &asking}) {
        for (const Logged& l : standIn->log()) {
            EXPECT_EQ(l.line.rfind("SOCKS ", 0), std::string::npos) << l.line;
            EXPECT_FALSE(l.field(":user"));
        }
    }

    // With credentials both methods are offered and the user is sent.
    loopback::StandIn socks(dir.path, "socks-auth", "socksproxy.py", {"--user", "dave", "--password", "pw"});
    ASSERT_TRUE(socks.ready());
    ClientEnvironment::set("http_proxy", "socks://dave:pw@" + local(socks.port()));
    HTTPClient client;
    ProxyExchange e = proxyFetch(client, httpsUrl());
    EXPECT_TRUE(e.ok) << e.response.content;
    EXPECT_TRUE(e.response.content == data);
    const auto log = socks.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].field(":greeting"), "5 0 2");
    EXPECT_EQ(log[0].field(":user"), "dave");
}

}  // namespace
}  // namespace plx
