// Openers against in-test loopback stand-ins (SOCKS5, CONNECT proxy, TLS
// server): the bytes they send, the texts they report, the proxy
// environment, no_proxy, the challenge parser and Basic credentials. Names
// never go to DNS: the resolver hook maps them to 127.0.0.1.
#include "readdata/http/opener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readdata/http/textutil.h"

namespace plx {
namespace {

// The proxy exemptions are read once per process: none must apply here.
[[maybe_unused]] const bool kNoProxyCleared = [] {
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    return true;
}();

std::string readN(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, &out[got], n - got);
        if (r <= 0) return out.substr(0, got);
        got += size_t(r);
    }
    return out;
}

std::string readHead(int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out += c;
    return out;
}

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += size_t(w);
    }
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// Accepts connections on 127.0.0.1 one after another and runs the handler
// on each; what the handler records is read after stop().
class Standin {
public:
    using Handler = std::function<void(int fd, int index, std::string& record)>;

    explicit Standin(Handler handler) : handler(std::move(handler)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        port = std::to_string(ntohs(addr.sin_port));
        thread = std::thread([this] {
            for (int index = 0;; ++index) {
                const int fd = ::accept(listener, nullptr, nullptr);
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

HTTPRequest requestFor(const std::string& url) {
    HTTPRequest request;
    request.parse(url);
    return request;
}

std::string readAll(BIO* chain, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const int r = BIO_read(chain, &out[got], int(n - got));
        if (r <= 0) break;
        got += size_t(r);
    }
    return out.substr(0, got);
}

// Maps every name to 127.0.0.1 while it lives and remembers the names.
class LoopbackResolver {
public:
    LoopbackResolver(int failWith = 0) {
        setResolverForTesting([this, failWith](const char* host, const char* service, const addrinfo* hints,
                                               addrinfo** result) {
            std::lock_guard<std::mutex> lock(seenLock);
            seen.push_back(host);
            if (failWith) return failWith;
            return getaddrinfo("127.0.0.1", service, hints, result);
        });
    }
    ~LoopbackResolver() { setResolverForTesting({}); }

    std::mutex seenLock;
    std::vector<std::string> seen;
};

void expectFailure(const HTTPResponse& response, const std::string& content) {
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.reason, "Failed to open connection");
    EXPECT_EQ(response.content, content);
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (const char* old = ::getenv(name)) saved = old, had = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had)
            ::setenv(name, saved.c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    std::string saved;
    bool had = false;
};

TEST(ProxyEnvironment, ChoosesTheOpenerAndNamesItWithoutThePassword) {
    struct Case {
        const char* httpProxy;  // null: unset
        const char* httpProxyUpper;
        const char* kind;
        const char* name;
    };
    const Case cases[] = {
        {nullptr, nullptr, "direct", "DIRECT"},
        {"proxy:3128", nullptr, "http", "http://proxy:3128"},
        {"socks5://proxy", nullptr, "socks", "socks5://proxy:socks5"},
        {"socks://u:pw@sp:1080", nullptr, "socks", "socks5://u:<redacted>@sp:1080"},
        {"https://proxy:8443", nullptr, "direct", "DIRECT"},
        {"", nullptr, "http", "http://:http"},
        {"http://alice:s3cr?t@gw:8080/ignored", nullptr, "http", "http://alice:<redacted>@gw:8080"},
        {"http://bob@gw", nullptr, "http", "http://bob:@gw:http"},
        {nullptr, "upper:1", "http", "http://upper:1"},
        {"lower:2", "upper:1", "http", "http://lower:2"},
        {"ftp://x", "upper:1", "direct", "DIRECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpProxy ? c.httpProxy : "(unset)");
        ScopedEnv lower("http_proxy", c.httpProxy), upper("HTTP_PROXY", c.httpProxyUpper);
        const std::unique_ptr<HTTPOpener> opener = makeOpener(TLSSettings{});
        const char* kind = dynamic_cast<HTTPProxyOpener*>(opener.get()) ? "http"
                           : dynamic_cast<SOCKS5Opener*>(opener.get()) ? "socks"
                                                                        : "direct";
        EXPECT_STREQ(kind, c.kind);
        EXPECT_EQ(opener->name(), c.name);
    }
}

TEST(ProxyEnvironment, ProxyUrlFields) {
    const ProxySetting p = parseProxyUrl("socks5://us:er:pw@h:1/x:y@z");
    EXPECT_EQ(p.scheme, "socks5");
    EXPECT_EQ(p.user, "us");
    EXPECT_EQ(p.password, "er:pw");
    EXPECT_EQ(p.host, "h");
    EXPECT_EQ(p.port, "1");
}

TEST(ProxyEnvironment, EmptyProxyHostFailsToResolve) {
    ScopedEnv lower("http_proxy", "");
    const std::unique_ptr<HTTPOpener> opener = makeOpener(TLSSettings{});
    LoopbackResolver resolver(EAI_NONAME);
    HTTPRequest request = requestFor("http://target.test/x");
    HTTPResponse response;
    EXPECT_EQ(opener->connect(request, response), nullptr);
    expectFailure(response, std::string("Failed to resolve hostname : ") + gai_strerror(EAI_NONAME) + "\n");
    ASSERT_EQ(resolver.seen.size(), 1u);
    EXPECT_EQ(resolver.seen[0], "");
}

TEST(NoProxy, SuffixRules) {
    struct Case {
        std::vector<std::string> list;
        const char* host;
        bool exempt;
    };
    const Case cases[] = {
        {{"*"}, "anything.example", true},
        {{".internal", "gateway"}, "a.internal", true},
        {{".internal", "gateway"}, "gateway", true},
        {{".internal", "gateway"}, "mygateway", true},
        {{".internal", "gateway"}, "internal", false},
        {{".internal", "gateway"}, "A.INTERNAL", true},
        {{"", "x"}, "unrelated", true},
        {{"ample"}, "example", true},
        {{"longer.example"}, "example", false},
        {{"*.example"}, "a.example", false},
        {{}, "h", false},
        {{"example:80"}, "example", false},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        request.host = c.host;
        EXPECT_EQ(exemptFromProxy(request, c.list), c.exempt) << c.host;
    }
    HTTPRequest direct;
    direct.host = "h";
    direct.direct = 1;
    EXPECT_TRUE(exemptFromProxy(direct, {}));
    // The list is split like splitAtChar: ",x" keeps its empty first entry.
    EXPECT_EQ(splitAtChar(",x", ','), (std::vector<std::string>{"", "x"}));
}

TEST(AuthChallenges, ParsesOrRefuses) {
    struct Case {
        const char* value;
        bool ok;
        const char* schemes;  // joined by " "
    };
    const Case cases[] = {
        {"Basic realm=\"proxy\"", true, "basic"},
        {"Basic", true, "basic"},
        {"  Basic  ", true, "basic"},
        {"Digest realm=\"a\", nonce=\"b\", Basic realm=x", true, "digest basic"},
        {"Negotiate, Basic realm=\"r\"", true, "negotiate basic"},
        {"NTLM,Basic", true, "ntlm basic"},
        {"Basic realm=\"a \\\"q\\\" b\"", true, "basic"},
        {"Basic realm=\"never closed", false, ""},
        {"Basic realm=\"ends in backslash\\", false, ""},
        {"Basic realm=", false, ""},
        {"Basic realm", false, ""},
        {"Negotiate abc==", false, ""},
        {"Bearer=x", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"Basic realm=x y", false, ""},
        {"Basic realm=x, , Digest realm=y", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<AuthChallenge> challenges;
        EXPECT_EQ(parseAuthChallenges(c.value, challenges), c.ok) << c.value;
        if (!c.ok) continue;
        std::string schemes;
        for (const AuthChallenge& ch : challenges) schemes += (schemes.empty() ? "" : " ") + ch.scheme;
        EXPECT_EQ(schemes, c.schemes) << c.value;
    }
    std::vector<AuthChallenge> challenges;
    ASSERT_TRUE(parseAuthChallenges("Basic Realm=\"a \\\"q\\\" b\", charset=UTF-8", challenges));
    ASSERT_EQ(challenges[0].params.size(), 2u);
    EXPECT_EQ(challenges[0].params[0], std::make_pair(std::string("realm"), std::string("a \"q\" b")));
    EXPECT_EQ(challenges[0].params[1], std::make_pair(std::string("charset"), std::string("UTF-8")));
    // Tokens and quoted values are bounded.
    EXPECT_TRUE(parseAuthChallenges(std::string(1023, 'b'), challenges));
    EXPECT_FALSE(parseAuthChallenges(std::string(1024, 'b'), challenges));
    EXPECT_TRUE(parseAuthChallenges("Basic realm=\"" + std::string(1023, 'r') + "\"", challenges));
    EXPECT_FALSE(parseAuthChallenges("Basic realm=\"" + std::string(1024, 'r') + "\"", challenges));
}

TEST(BasicAuth, AddsTheHeaderOnceOnOneLine) {
    HTTPRequest request;
    request.user = "Aladdin";
    request.password = "open sesame";
    BasicAuth(false).authorize(request);
    EXPECT_EQ(request.headers["Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(request.headers.count("Proxy-Authorization"), 0u);

    HTTPRequest proxied;
    proxied.user = std::string(60, 'u');
    BasicAuth(true).authorize(proxied);
    const std::string value = proxied.headers["Proxy-Authorization"];
    EXPECT_EQ(value.find('\n'), std::string::npos);
    std::vector<uint8_t> decoded;
    const int n = base64Decode(value.substr(6), decoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + std::max(n, 0)), std::string(60, 'u') + ":");

    proxied.headers["Proxy-Authorization"] = "Basic kept";
    proxied.user = "other";
    BasicAuth(true).authorize(proxied);
    EXPECT_EQ(proxied.headers["Proxy-Authorization"], "Basic kept");
}

TEST(TcpConnect, FailureTexts) {
    {
        LoopbackResolver resolver(EAI_NONAME);
        HTTPResponse response;
        EXPECT_EQ(tcpConnect("nowhere.invalid", "80", response), nullptr);
        expectFailure(response,
                      std::string("Failed to resolve hostname nowhere.invalid: ") + gai_strerror(EAI_NONAME) + "\n");
        EXPECT_EQ(resolver.seen, std::vector<std::string>{"nowhere.invalid"});
    }
    // A port nobody listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    ::close(fd);
    HTTPResponse response;
    EXPECT_EQ(tcpConnect("127.0.0.1", std::to_string(ntohs(addr.sin_port)), response), nullptr);
    expectFailure(response, "Failed to connect: Connection refused\n");
}

TEST(DirectOpener, PlainConnectionIsBufferedOverTheSocket) {
    Standin server([](int fd, int, std::string& record) {
        record = readN(fd, 4);
        writeAll(fd, "pong");
    });
    LoopbackResolver resolver;
    HTTPOpener opener{TLSSettings{}};
    HTTPRequest request = requestFor("http://named.test:" + server.port + "/");
    HTTPResponse response;
    BIO* chain = opener.connect(request, response);
    ASSERT_NE(chain, nullptr) << response.content;
    EXPECT_EQ(BIO_method_type(chain), BIO_TYPE_BUFFER);
    EXPECT_EQ(BIO_write(chain, "ping", 4), 4);
    EXPECT_EQ(BIO_flush(chain), 1);
    EXPECT_EQ(readAll(chain, 4), "pong");
    BIO_free_all(chain);
    server.stop();
    EXPECT_EQ(server.records, std::vector<std::string>{"ping"});
    EXPECT_EQ(resolver.seen, std::vector<std::string>{"named.test"});
}

// ---- TLS ----

struct TestCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string der;
};

// A self-signed certificate (its own CA) for the given subjectAltName.
TestCert makeCert(const char* altNames) {
    static int serial = 1;
    TestCert made;
    made.key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, made.key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(altNames), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, made.key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    made.der.assign(reinterpret_cast<char*>(der), size_t(length));
    OPENSSL_free(der);
    made.cert = x;
    return made;
}

const TestCert& ipCert() {
    static const TestCert cert = makeCert("IP:127.0.0.1");
    return cert;
}
const TestCert& nameCert() {
    static const TestCert cert = makeCert("DNS:tls.test");
    return cert;
}

// Serves one TLS handshake per connection with the certificate, then "hi";
// records the server name the client indicated ("-" for none).
class TLSStandin : public Standin {
public:
    explicit TLSStandin(const TestCert& cert)
        : Standin([&cert](int fd, int, std::string& record) {
              SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
              SSL_CTX_use_certificate(ctx, cert.cert);
              SSL_CTX_use_PrivateKey(ctx, cert.key);
              SSL* ssl = SSL_new(ctx);
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                  record = sni ? sni : "-";
                  SSL_write(ssl, "hi", 2);
                  SSL_shutdown(ssl);
              } else {
                  record = "handshake failed";
              }
              SSL_free(ssl);
              SSL_CTX_free(ctx);
              ERR_clear_error();
          }) {}
};

TEST(TLS, VerifiesTheChainAndTheNameAndSendsSNIForNames) {
    struct Case {
        const TestCert* served;
        const TestCert* trusted;  // null: the system store
        const char* host;
        const char* failure;  // null: the handshake succeeds
        const char* sni;
    };
    const Case cases[] = {
        {&ipCert(), &ipCert(), "127.0.0.1", nullptr, "-"},
        {&nameCert(), &nameCert(), "tls.test", nullptr, "tls.test"},
        {&nameCert(), &nameCert(), "TLS.test", nullptr, "TLS.test"},
        {&nameCert(), &nameCert(), "other.test", "hostname mismatch", "other.test"},
        {&ipCert(), &ipCert(), "ip.test", "hostname mismatch", "ip.test"},
        {&nameCert(), &nameCert(), "127.0.0.1", "IP address mismatch", nullptr},
        {&nameCert(), &ipCert(), "tls.test", "self-signed certificate", nullptr},
        {&ipCert(), nullptr, "127.0.0.1", "self-signed certificate", nullptr},
    };
    LoopbackResolver resolver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TLSStandin server(*c.served);
        HTTPOpener opener{TLSSettings{c.trusted ? c.trusted->der : std::string()}};
        HTTPRequest request = requestFor(std::string("https://") + c.host + ":" + server.port + "/");
        HTTPResponse response;
        BIO* chain = opener.connect(request, response);
        if (c.failure) {
            EXPECT_EQ(chain, nullptr);
            expectFailure(response, std::string("Failed to verify the certificate of ") + c.host + ": " +
                                        c.failure + "\n");
            if (chain) BIO_free_all(chain);
        } else {
            ASSERT_NE(chain, nullptr) << response.content;
            EXPECT_EQ(readAll(chain, 2), "hi");
            BIO_free_all(chain);
        }
        server.stop();
        ASSERT_EQ(server.records.size(), 1u);
        if (c.sni) EXPECT_EQ(server.records[0], c.sni);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(TLS, ABrokenContextRefusesEveryConnection) {
    Standin server([](int, int, std::string&) {});
    const TLSSettings broken[] = {
        {"not DER", "", ""},
        {"", "not DER", ""},
        {"", "", "not DER"},
    };
    for (const TLSSettings& settings : broken) {
        HTTPOpener opener{settings};
        for (const char* scheme : {"http", "https"}) {
            HTTPRequest request = requestFor(std::string(scheme) + "://127.0.0.1:" + server.port + "/");
            HTTPResponse response;
            EXPECT_EQ(opener.connect(request, response), nullptr);
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(response.content.rfind("TLS set-up failed: ", 0), 0u) << response.content;
        }
    }
    server.stop();
    EXPECT_TRUE(server.records.empty());
}

// ---- SOCKS5 ----

// A scripted SOCKS5 server: answers the greeting with `method`, the login
// with `loginStatus`, the connect request with `reply`, then sends "OK".
// Records every byte received.
struct SocksScript {
    int method = 0;
    int loginStatus = 0;
    std::string reply = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
};

Standin::Handler socksHandler(SocksScript script) {
    return [script](int fd, int, std::string& record) {
        record = readN(fd, 2);
        if (record.size() < 2) return;
        record += readN(fd, uint8_t(record[1]));
        writeAll(fd, bytes({5, script.method}));
        if (script.method == 2) {
            std::string login = readN(fd, 2);
            if (login.size() < 2) return;
            login += readN(fd, uint8_t(login[1]));
            const std::string passwordLength = readN(fd, 1);
            if (passwordLength.size() < 1) return;
            login += passwordLength + readN(fd, uint8_t(passwordLength[0]));
            record += login;
            writeAll(fd, bytes({1, script.loginStatus}));
            if (script.loginStatus) return;
        } else if (script.method != 0) {
            return;
        }
        std::string request = readN(fd, 4);
        if (request.size() < 4) return;
        size_t address = request[3] == 1 ? 4 : request[3] == 4 ? 16 : 0;
        if (request[3] == 3) {
            const std::string length = readN(fd, 1);
            request += length;
            address = length.empty() ? 0 : uint8_t(length[0]);
        }
        request += readN(fd, address + 2);
        record += request;
        writeAll(fd, script.reply + "OK");
    };
}

TEST(SOCKS5, SendsTheDestinationByAddressType) {
    struct Case {
        const char* url;
        std::string connectRequest;
        std::string reply;  // bound address forms the opener must skip
    };
    const std::string port8080 = bytes({0x1f, 0x90});
    const Case cases[] = {
        {"http://10.1.2.3:8080/", bytes({5, 1, 0, 1, 10, 1, 2, 3}) + port8080,
         bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})},
        {"http://named.example/", bytes({5, 1, 0, 3, 13}) + "named.example" + bytes({0, 80}),
         bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80})},
        {"http://named.example:ftp/", bytes({5, 1, 0, 3, 13}) + "named.example" + bytes({0, 21}),
         bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SocksScript script;
        script.reply = c.reply;
        Standin proxy(socksHandler(script));
        SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, "", "");
        HTTPRequest request = requestFor(c.url);
        HTTPResponse response;
        BIO* chain = opener.connect(request, response);
        ASSERT_NE(chain, nullptr) << response.content;
        EXPECT_EQ(readAll(chain, 2), "OK");
        BIO_free_all(chain);
        proxy.stop();
        ASSERT_EQ(proxy.records.size(), 1u);
        EXPECT_EQ(proxy.records[0], bytes({5, 1, 0}) + c.connectRequest);
    }

    // An IPv6 literal (the URL form cannot carry one: set the host).
    Standin proxy(socksHandler(SocksScript{}));
    SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, "", "");
    HTTPRequest request = requestFor("http://placeholder:443/");
    request.host = "::1";
    HTTPResponse response;
    BIO* chain = opener.connect(request, response);
    ASSERT_NE(chain, nullptr) << response.content;
    BIO_free_all(chain);
    proxy.stop();
    ASSERT_EQ(proxy.records.size(), 1u);
    EXPECT_EQ(proxy.records[0], bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 1, 0xbb}));
}

TEST(SOCKS5, LogsInWithUserAndPassword) {
    SocksScript script;
    script.method = 2;
    Standin proxy(socksHandler(script));
    SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, "user", "pass word");
    HTTPRequest request = requestFor("http://10.0.0.1:80/");
    HTTPResponse response;
    BIO* chain = opener.connect(request, response);
    ASSERT_NE(chain, nullptr) << response.content;
    BIO_free_all(chain);
    proxy.stop();
    ASSERT_EQ(proxy.records.size(), 1u);
    EXPECT_EQ(proxy.records[0], bytes({5, 2, 0, 2, 1, 4}) + "user" + bytes({9}) + "pass word" +
                                    bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    EXPECT_EQ(opener.name(), "socks5://user:<redacted>@127.0.0.1:" + proxy.port);
}

TEST(SOCKS5, ReportsRefusals) {
    struct Case {
        SocksScript script;
        const char* user;
        const char* content;
    };
    auto reply = [](int version, int code, int reserved) {
        SocksScript s;
        s.reply = bytes({version, code, reserved, 1, 0, 0, 0, 0, 0, 0});
        return s;
    };
    SocksScript noMethod;
    noMethod.method = 0xff;
    SocksScript badLogin;
    badLogin.method = 2;
    badLogin.loginStatus = 1;
    SocksScript unofferedLogin;
    unofferedLogin.method = 2;
    const Case cases[] = {
        {reply(5, 1, 0), "", "General SOCKS server failure\n"},
        {reply(5, 5, 0), "", "Connection refused\n"},
        {reply(5, 8, 0), "", "Address type not supported\n"},
        {reply(5, 9, 0), "", "SOCKS protocol error\n"},
        {reply(5, 0, 1), "", "SOCKS protocol error\n"},
        {reply(4, 0, 0), "", "Unknown SOCKS version 4\n"},
        {reply(0xfe, 0, 0), "", "Unknown SOCKS version -2\n"},
        {noMethod, "", "Auth methods not supported\n"},
        {noMethod, "u", "Auth methods not supported\n"},
        {unofferedLogin, "", "Auth methods not supported\n"},
        {badLogin, "u", "Basic auth failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Standin proxy(socksHandler(c.script));
        SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, c.user, "p");
        HTTPRequest request = requestFor("http://10.0.0.1/");
        HTTPResponse response;
        EXPECT_EQ(opener.connect(request, response), nullptr);
        expectFailure(response, c.content);
    }
}

TEST(SOCKS5, RefusesOverlongFieldsWithoutContactingTheProxy) {
    Standin proxy(socksHandler(SocksScript{}));
    const std::string longName(256, 'n');
    {
        SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, "", "");
        HTTPRequest request = requestFor("http://x/");
        request.host = longName;
        HTTPResponse response;
        EXPECT_EQ(opener.connect(request, response), nullptr);
        expectFailure(response, "SOCKS5 destination name longer than 255 bytes: " + longName + "\n");
    }
    {
        SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", proxy.port, "", std::string(256, 'p'));
        HTTPRequest request = requestFor("http://x/");
        HTTPResponse response;
        EXPECT_EQ(opener.connect(request, response), nullptr);
        expectFailure(response, "SOCKS5 user name or password longer than 255 bytes\n");
    }
    proxy.stop();
    EXPECT_TRUE(proxy.records.empty());

    // A proxy that hangs up mid-negotiation: null, no text of our own.
    Standin rude([](int fd, int, std::string&) { readN(fd, 3); });
    SOCKS5Opener opener(TLSSettings{}, "127.0.0.1", rude.port, "", "");
    HTTPRequest request = requestFor("http://x/");
    HTTPResponse response;
    EXPECT_EQ(opener.connect(request, response), nullptr);
    EXPECT_EQ(response.status, 0);
}

TEST(SOCKS5, TLSToTheTargetOverTheProxiedStream) {
    TLSStandin target(ipCert());
    // A relay: after the negotiation, bytes flow both ways to the target.
    Standin proxy([&target](int fd, int, std::string& record) {
        record = readN(fd, 3);
        writeAll(fd, bytes({5, 0}));
        record += readN(fd, 10);
        writeAll(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        HTTPResponse ignored;
        BIO* up = tcpConnect("127.0.0.1", target.port, ignored);
        if (!up) return;
        int upFd = -1;
        BIO_get_fd(up, &upFd);
        std::thread back([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(upFd, buffer, sizeof buffer)) > 0) writeAll(fd, std::string(buffer, size_t(n)));
            ::shutdown(fd, SHUT_WR);
        });
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) writeAll(upFd, std::string(buffer, size_t(n)));
        ::shutdown(upFd, SHUT_WR);
        back.join();
        BIO_free_all(up);
    });
    SOCKS5Opener opener(TLSSettings{ipCert().der}, "127.0.0.1", proxy.port, "", "");
    HTTPRequest request = requestFor("https://127.0.0.1:" + target.port + "/");
    HTTPResponse response;
    BIO* chain = opener.connect(request, response);
    ASSERT_NE(chain, nullptr) << response.content;
    EXPECT_EQ(readAll(chain, 2), "hi");
    BIO_free_all(chain);
    proxy.stop();
    target.stop();
    EXPECT_EQ(target.records, std::vector<std::string>{"-"});
}

// ---- HTTP proxy ----

// Answers each CONNECT with the next scripted head; records the requests.
Standin::Handler connectHandler(std::vector<std::string> answers) {
    return [answers](int fd, int index, std::string& record) {
        record = readHead(fd);
        if (size_t(index) < answers.size()) writeAll(fd, answers[size_t(index)]);
        if (size_t(index) < answers.size() && answers[size_t(index)].rfind("HTTP/1.1 200", 0) == 0)
            writeAll(fd, readN(fd, 4));  // echo through the tunnel
    };
}

std::unique_ptr<HTTPProxyOpener> proxyOpener(const std::string& port, const char* user = "", const char* password = "") {
    HTTPRequest connectRequest;
    connectRequest.method = "CONNECT";
    connectRequest.scheme = "http";
    connectRequest.host = "127.0.0.1";
    connectRequest.port = port;
    connectRequest.user = user;
    connectRequest.password = password;
    return std::make_unique<HTTPProxyOpener>(TLSSettings{}, connectRequest);
}

const char* const kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(HTTPProxy, TunnelsWithOneConnectPerConnection) {
    Standin proxy(connectHandler({kEstablished, "HTTP/1.1 200 OK\r\nX: y\r\n\r\n"}));
    const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener(proxy.port);
    for (const char* url : {"http://target.test:8080/x?q", "http://other.test:http/"}) {
        HTTPRequest request = requestFor(url);
        HTTPResponse response;
        BIO* chain = opener->connect(request, response);
        ASSERT_NE(chain, nullptr) << response.content;
        EXPECT_TRUE(response.headers.empty());
        EXPECT_EQ(BIO_write(chain, "ping", 4), 4);
        EXPECT_EQ(BIO_flush(chain), 1);
        EXPECT_EQ(readAll(chain, 4), "ping");
        BIO_free_all(chain);
    }
    proxy.stop();
    EXPECT_EQ(proxy.records, (std::vector<std::string>{
                                 "CONNECT target.test:8080 HTTP/1.1\r\nHost: target.test\r\n\r\n",
                                 "CONNECT other.test:80 HTTP/1.1\r\nHost: other.test\r\n\r\n",
                             }));
}

TEST(HTTPProxy, HttpsTargetGetsTheDefaultPortAndAHandshakeOverTheTunnel) {
    // The stand-in hangs up after 200, so the handshake fails: no data.
    Standin proxy(connectHandler({"HTTP/1.1 200 OK\r\n\r\n"}));
    const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener(proxy.port);
    HTTPRequest request = requestFor("https://h/x");
    HTTPResponse response;
    EXPECT_EQ(opener->connect(request, response), nullptr);
    ERR_clear_error();
    proxy.stop();
    ASSERT_EQ(proxy.records.size(), 1u);
    EXPECT_EQ(proxy.records[0], "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(HTTPProxy, AnswersBasicChallengesOnce) {
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const std::string credentials = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
    Standin proxy(connectHandler({challenge, kEstablished, challenge, kEstablished}));
    const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener(proxy.port, "user", "pass");
    for (int i = 0; i < 2; ++i) {
        HTTPRequest request = requestFor("http://t:1/");
        HTTPResponse response;
        BIO* chain = opener->connect(request, response);
        if (i == 0) {
            ASSERT_NE(chain, nullptr) << response.content;
            BIO_free_all(chain);
        } else {
            // The credentials went along from the start and were refused.
            EXPECT_EQ(chain, nullptr);
            expectFailure(response, "Proxy authentiation failed\n");
        }
    }
    proxy.stop();
    const std::string plain = "CONNECT t:1 HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string withCredentials = "CONNECT t:1 HTTP/1.1\r\nHost: t\r\n" + credentials + "\r\n";
    EXPECT_EQ(proxy.records, (std::vector<std::string>{plain, withCredentials, withCredentials}));
    EXPECT_EQ(opener->name(), "http://user:<redacted>@127.0.0.1:" + proxy.port);
}

TEST(HTTPProxy, RefusalsKeepOrReportTheProxyAnswer) {
    struct Case {
        std::vector<std::string> answers;
        int status;
        const char* content;
        size_t connects;
    };
    const std::string digest = "HTTP/1.1 407 No\r\nProxy-Authenticate: Digest realm=\"r\", Ntlm\r\n\r\n";
    const Case cases[] = {
        {{"HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"open\r\n\r\n"}, 400,
         "Failed to parse authentiation challenge: Basic realm=\"open\n", 1},
        {{digest}, 400, "Unsupported authentication scheme: digestUnsupported authentication scheme: ntlm", 1},
        {{"HTTP/1.1 407 No\r\nProxy-Authenticate: Basic\r\n\r\n",
          "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic\r\n\r\n"},
         400, "Proxy authentiation failed\n", 2},
        {{"HTTP/1.1 407 No challenge\r\n\r\n"}, 407, "", 1},
        {{"HTTP/1.1 403 Forbidden\r\nX-Why: policy\r\n\r\n"}, 403, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Standin proxy(connectHandler(c.answers));
        const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener(proxy.port, "u", "p");
        HTTPRequest request = requestFor("http://t/");
        HTTPResponse response;
        EXPECT_EQ(opener->connect(request, response), nullptr);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.content, c.content);
        if (c.status == 403) EXPECT_EQ(response.headers["x-why"], "policy");
        proxy.stop();
        EXPECT_EQ(proxy.records.size(), c.connects);
    }

    // An unknown service name never reaches the proxy.
    Standin proxy(connectHandler({}));
    const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener(proxy.port);
    HTTPRequest request = requestFor("http://t:no-such-service/");
    HTTPResponse response;
    EXPECT_EQ(opener->connect(request, response), nullptr);
    expectFailure(response, "Unknown port no-such-service\n");
    proxy.stop();
    EXPECT_TRUE(proxy.records.empty());
}

TEST(HTTPProxy, ExemptHostsGoDirect) {
    Standin target([](int fd, int, std::string& record) { record = readN(fd, 1); });
    const std::unique_ptr<HTTPProxyOpener> opener = proxyOpener("1");  // nothing listens there
    HTTPRequest request = requestFor("http://127.0.0.1:" + target.port + "/");
    request.direct = 1;
    HTTPResponse response;
    BIO* chain = opener->connect(request, response);
    ASSERT_NE(chain, nullptr) << response.content;
    BIO_write(chain, "x", 1);
    BIO_flush(chain);
    BIO_free_all(chain);
    target.stop();
    EXPECT_EQ(target.records, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace plx
