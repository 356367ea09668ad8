// The direct opener, the TLS client context, TCP connections, the opener
// choice from the proxy environment and Basic authorisation.
#include "readdata/http/opener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/cleanup.h"
#include "base/settings.h"
#include "readdata/http/httpclient.h"
#include "readdata/http/netwait.h"
#include "readdata/http/openerutil.h"
#include "readdata/http/textutil.h"

namespace plx {

namespace {

// Opens TCP connections, with verified TLS for https, and hands them up as BIO chains. makeOpener
// reads the proxy setting and picks the opener; the direct one refuses to connect without a TLS
// context, has tcpConnect resolve the host and try its addresses in turn, and lets finishChain add
// TLS and the buffer. A step that is given a chain owns it: on failure it frees the chain and
// answers null. The no-proxy list is built once per process, while the network limits are read for
// each connection.
const char* kFailedToOpen = "Failed to open connection";
// tcpConnect compares this pointer, not the text, to tell a failed connect from other failed
// steps, so assign this constant there and not another "connect" literal.
const char* const kConnectStep = "connect";

struct ProcessSetup {
    std::vector<std::string> noProxy;

    ProcessSetup() {
        // Loads the error texts, so that drainTLSErrors yields readable reasons and not bare
        // codes.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        const char* value = settingValue(Setting::kNoProxy);
        if (!value) value = settingValue(Setting::kNOProxy);
        if (value) noProxy = splitAtChar(value, ',');
        // A write to a connection the peer closed must fail, not end the
        // run: every connection sends with MSG_NOSIGNAL (netwait.cpp), and
        // SIGPIPE stays the run's, for its standard output and error.
    }
};

// The static is built on the first call, once even when threads race for it. Later changes to the
// no-proxy setting are therefore not seen.
const ProcessSetup& processSetup() {
    static const ProcessSetup setup;
    return setup;
}

// Guards the hook below; hold it while copying or replacing the hook, not while resolving.
std::mutex resolverLock;
Resolver& resolverHook() {
    static Resolver hook;
    return hook;
}

std::string systemErrorText(int err) {
    return std::error_code(err, std::system_category()).message();
}

bool isIpLiteral(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton may write here.
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

X509* decodeCertificate(const std::string& der) {
    // d2i_X509 advances the pointer it is given, hence the local copy. The caller owns the
    // certificate returned; null means the bytes did not parse.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, long(der.size()));
}

// Builds the verifying client context; answers null with the reason.
SSL_CTX* makeTLSContext(const TLSSettings& settings, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "cannot create a TLS context: " + drainTLSErrors();
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Shared exit for the failures below: it must drain the error queue for the text and free the
    // context, since the caller gets only null.
    auto fail = [&](const std::string& what) {
        error = what + ": " + drainTLSErrors();
        SSL_CTX_free(ctx);
        return nullptr;
    };
    // A given CA takes the place of the system's store and is not added to it: the default paths
    // are loaded only when caCert is empty.
    if (!settings.caCert.empty()) {
        X509* ca = decodeCertificate(settings.caCert);
        if (!ca) return fail("the CA certificate is not DER X.509");
        const int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
        // The store holds its own reference, so ours is released whether or not the add succeeded.
        // The client certificate and key below follow the same pattern.
        X509_free(ca);
        if (added != 1) return fail("cannot trust the CA certificate");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return fail("cannot load the system's trusted certificates");
    }
    // Makes the handshake itself fail on a bad certificate chain or host name; addTLS relies on
    // this and asks for the verdict only after a failure.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!settings.clientCert.empty()) {
        X509* cert = decodeCertificate(settings.clientCert);
        if (!cert) return fail("the client certificate is not DER X.509");
        const int used = SSL_CTX_use_certificate(ctx, cert);
        X509_free(cert);
        if (used != 1) return fail("cannot use the client certificate");
    }
    if (!settings.clientKey.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(settings.clientKey.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, long(settings.clientKey.size()));
        if (!key) return fail("the client key is not a DER private key");
        // With a certificate already loaded, OpenSSL refuses a key that does not match it, so a
        // mismatched pair is caught here. This depends on setting the certificate first.
        const int used = SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
        if (used != 1) return fail("cannot use the client key");
    }
    return ctx;
}

// Puts a verifying TLS filter over the socket and shakes hands.
BIO* addTLS(SSL_CTX* ctx, BIO* socket, const std::string& host, HTTPResponse& response) {
    // The 1 selects the client side. From here on addTLS owns the socket chain and frees it on
    // each failing path.
    BIO* tlsBio = BIO_new_ssl(ctx, 1);
    if (!tlsBio) {
        BIO_free_all(socket);
        return nullptr;
    }
    SSL* ssl = nullptr;
    BIO_get_ssl(tlsBio, &ssl);
    bool prepared = ssl != nullptr;
    if (prepared && isIpLiteral(host)) {
        // An address is matched against the certificate's IP entries, not its DNS names, and no
        // SNI is sent, because SNI carries host names only.
        prepared = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else if (prepared) {
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        prepared = SSL_set1_host(ssl, host.c_str()) == 1 &&
                   SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    // Joined before the check of prepared, so that one BIO_free_all releases both the filter and
    // the socket.
    BIO* chain = BIO_push(tlsBio, socket);
    if (!prepared) {
        BIO_free_all(chain);
        return nullptr;
    }
    if (BIO_do_handshake(chain) <= 0) {
        // The SSL object belongs to the chain, so the verdict must be read before the chain is
        // freed. Only a verification failure is put into the response here; other handshake
        // failures leave their entries in the error queue.
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) {
            // The response now carries the reason; entries left queued would turn up in the next
            // text drained on this thread.
            ERR_clear_error();
            fillFailure(response, "Failed to verify the certificate of " + host + ": " +
                                      X509_verify_cert_error_string(verdict) + "\n");
        }
        BIO_free_all(chain);
        return nullptr;
    }
    return chain;
}

}  // namespace

// Takes the oldest entry first and joins them with "; ". Reading removes them, so a second call in
// a row answers "no detail".
std::string drainTLSErrors() {
    std::string text;
    char line[256];
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "no detail" : text;
}

void fillFailure(HTTPResponse& response, const std::string& detail) {
    response.status = 400;
    response.reason = kFailedToOpen;
    response.content = detail;
}

// An explicit port is passed on unchecked and may be a service name; tcpConnect leaves it to the
// resolver, while destinationPort turns it into a number.
std::string serviceOf(const HTTPRequest& request) {
    if (!request.port.empty()) return request.port;
    // The scheme's own port, without needing the services database.
    if (request.scheme == "https") return "443";
    if (request.scheme == "http") return "80";
    return request.scheme;
}

bool destinationPort(const HTTPRequest& request, HTTPResponse& response, unsigned& port) {
    const std::string text = serviceOf(request);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        // The length test comes first and keeps stoul from overflowing: five digits give at most
        // 99999. "65536" passes it but fails the range, and "000080" is refused for its six
        // digits.
        if (text.size() <= 5 && std::stoul(text) <= 65535) {
            port = unsigned(std::stoul(text));
            return true;
        }
    } else if (!text.empty()) {
        servent entry;
        servent* found = nullptr;
        char buffer[1024];
        // The _r form fills the local entry and buffer, so threads do not share a static result.
        // An unknown name can still return 0, which is why found is tested too.
        if (getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
            found) {
            // s_port is in network byte order: 443 is stored as bytes 01 BB, which a little-endian
            // machine would read as 47873 without ntohs.
            port = ntohs(uint16_t(found->s_port));
            return true;
        }
    }
    fillFailure(response, "Unknown port " + text + "\n");
    return false;
}

// Takes ownership of the chain and answers the new top. Written bytes may wait in this filter
// until it is flushed.
BIO* addBuffer(BIO* chain) {
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buffer, chain);
}

std::string proxyDisplayName(const std::string& scheme, const std::string& host,
                             const std::string& port, const std::string& user,
                             const std::string& password) {
    // Masked from the fields: a password may hold "?" or "#", which a URL
    // parser would take for the end of the authority.
    std::string url = scheme + "://";
    if (!user.empty() || !password.empty())
        url += user + ":" + (password.empty() ? "" : kRedacted) + "@";
    url += host;
    if (!port.empty()) url += ":" + port;
    return url;
}

void BasicAuth::authorize(HTTPRequest& request) {
    const char* header = proxy ? "Proxy-Authorization" : "Authorization";
    // A header already set wins, so a caller's own credentials are kept and a repeated call
    // changes nothing.
    if (request.headers.count(header)) return;
    const std::string credentials = request.user + ":" + request.password;
    request.headers[header] =
        "Basic " + base64Encode(credentials.data(), unsigned(credentials.size()), true);
}

HTTPOpener::HTTPOpener(const HTTPClient& client)
    : HTTPOpener(TLSSettings{client.caCert, client.clientCert, client.clientKey}) {}

// The process set-up runs first so that error texts are loaded before the context can fail. A
// failure does not throw: tls stays null and usable reports the kept reason at each connect.
HTTPOpener::HTTPOpener(const TLSSettings& settings) {
    processSetup();
    tls = makeTLSContext(settings, tlsSetupError);
}

HTTPOpener::~HTTPOpener() {
    // Accepts null. Each live SSL object holds its own reference to the context, so a connection
    // may outlive its opener.
    SSL_CTX_free(tls);
}

// connect asks this before it looks at the scheme, so plain http is refused as well.
bool HTTPOpener::usable(HTTPResponse& response) const {
    if (tls) return true;
    fillFailure(response, "TLS set-up failed: " + tlsSetupError + "\n");
    return false;
}

// Takes ownership of the socket. The certificate is checked against the request's host, so behind
// a proxy it is the destination that is verified, not the proxy.
BIO* HTTPOpener::finishChain(BIO* socket, const HTTPRequest& request,
                             HTTPResponse& response) const {
    BIO* chain = socket;
    if (request.scheme == "https") {
        chain = addTLS(tls, socket, request.host, response);
        if (!chain) return nullptr;
    }
    return addBuffer(chain);
}

BIO* HTTPOpener::connect(HTTPRequest& request, HTTPResponse& response) {
    if (!usable(response)) return nullptr;
    BIO* socket = tcpConnect(request.host, serviceOf(request), response);
    if (!socket) return nullptr;
    return finishChain(socket, request, response);
}

std::string HTTPOpener::name() const {
    return "DIRECT";
}

BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response) {
    // A host with a colon is an IPv6 address and gets brackets: "::1" with service "443" reads
    // "[::1]:443".
    const std::string peer =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + service;
    NetworkLimits limits;
    std::string badLimit;
    if (!networkLimits(limits, badLimit)) {
        fillFailure(response, badLimit + "\n");
        return nullptr;
    }
    // Asked before resolving, because the connect limit does not cover the resolver call. No limit
    // has passed yet, hence the 0.
    if (interruptSignal()) {
        noteWaitStop(WaitStop::interrupted, peer, 0);
        fillFailure(response, waitStopText(lastWaitStop(), "before connecting") + "\n");
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    Resolver hook;
    {
        // Copied under the lock and called outside it, so a slow lookup does not hold up other
        // threads.
        std::lock_guard<std::mutex> lock(resolverLock);
        hook = resolverHook();
    }
    const int resolved = hook ? hook(host.c_str(), service.c_str(), &hints, &addresses)
                              : getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    // A replacement resolver must answer getaddrinfo's error codes too, since gai_strerror words
    // them.
    if (resolved != 0) {
        fillFailure(response,
                    "Failed to resolve hostname " + host + ": " + gai_strerror(resolved) + "\n");
        return nullptr;
    }
    // These starting values are what gets reported if the resolver succeeds with an empty list and
    // the loop never runs.
    const char* failedStep = "create socket";
    int failedErrno = EADDRNOTAVAIL;
    int fd = -1;
    for (addrinfo* a = addresses; a; a = a->ai_next) {
        // Close-on-exec is set as the socket is created, leaving no moment in which another
        // thread's exec could inherit it.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failedStep = "create socket";
            failedErrno = errno;
            continue;
        }
        int on = 1;
        // Each address gets the whole limit: one that drops packets must
        // not use up the time of the next.
        if (const int err = connectWithin(fd, a->ai_addr, a->ai_addrlen, limits.connectMs)) {
            failedStep = kConnectStep;
            // connectWithin returns its error; storing it in errno lets the shared clean-up below
            // read both kinds of failure from one place.
            errno = err;
        } else if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            failedStep = "turn on keepalive";
        } else {
            // Long ranged reads cross idle-prone paths: probe after 10 minutes.
            int idle = 600, interval = 75, count = 8;
            // Results are ignored, as the connection also works with the system's timings. With
            // these values a vanished peer on an idle connection is given up after about 600 + 8 *
            // 75 = 1200 seconds.
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
            break;
        }
        // Saved before close, which may overwrite errno.
        failedErrno = errno;
        ::close(fd);
        fd = -1;
        // An interrupt ends the whole attempt; going on would start another wait for the next
        // address.
        if (failedErrno == EINTR) break;
    }
    if (addresses) freeaddrinfo(addresses);
    if (fd < 0) {
        const bool connectWait = failedStep == kConnectStep;
        // Only the last address's failure is reported: if the first timed out and the second was
        // refused, the text tells of the refusal.
        if (connectWait && (failedErrno == ETIMEDOUT || failedErrno == EINTR)) {
            noteWaitStop(failedErrno == EINTR ? WaitStop::interrupted : WaitStop::connectTimeout,
                         peer, limits.connectMs);
            fillFailure(response, waitStopText(lastWaitStop(), "while connecting") + "\n");
        } else {
            fillFailure(response, std::string("Failed to ") + failedStep + ": " +
                                      systemErrorText(failedErrno) + "\n");
        }
        return nullptr;
    }
    // The BIO takes over the descriptor and closes it when the chain is freed.
    return newWaitingSocket(fd, limits.readMs, peer);
}

void setResolverForTesting(Resolver resolver) {
    std::lock_guard<std::mutex> lock(resolverLock);
    resolverHook() = std::move(resolver);
}

const std::vector<std::string>& noProxyList() {
    return processSetup().noProxy;
}

bool exemptFromProxy(const HTTPRequest& request, const std::vector<std::string>& noProxyList) {
    if (request.direct) return true;
    const std::string& host = request.host;
    for (const std::string& entry : noProxyList) {
        if (entry == "*") return true;
        if (entry.size() > host.size()) continue;
        const size_t offset = host.size() - entry.size();
        bool same = true;
        for (size_t i = 0; i < entry.size() && same; ++i)
            same = lowerAscii(host[offset + i]) == lowerAscii(entry[i]);
        if (same) return true;
    }
    return false;
}

ProxySetting parseProxyUrl(const std::string& url) {
    ProxySetting proxy;
    std::string rest;
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        proxy.scheme = "http";
        rest = url;
    } else {
        proxy.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        const size_t colon = userInfo.find(':');
        proxy.user = userInfo.substr(0, colon);
        if (colon != std::string::npos) proxy.password = userInfo.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    const size_t colon = rest.find(':');
    proxy.host = rest.substr(0, colon);
    // The scheme's name serves as a service name: "http" is not empty, so serviceOf passes it on
    // and the resolver finds the port.
    proxy.port = colon == std::string::npos ? proxy.scheme : rest.substr(colon + 1);
    return proxy;
}

std::unique_ptr<HTTPOpener> makeOpener(const HTTPClient& client) {
    return makeOpener(TLSSettings{client.caCert, client.clientCert, client.clientKey});
}

// The proxy setting is read when the opener is made; an existing opener keeps its choice if the
// setting changes.
std::unique_ptr<HTTPOpener> makeOpener(const TLSSettings& settings) {
    const char* value = settingValue(Setting::kHttpProxy);
    if (!value) value = settingValue(Setting::kHTTPProxy);
    if (!value) return std::make_unique<HTTPOpener>(settings);
    ProxySetting proxy = parseProxyUrl(value);
    if (proxy.scheme == "http") {
        // A template for the tunnel requests: the opener copies it for each connection and fills
        // in the target there.
        HTTPRequest connectRequest;
        connectRequest.method = "CONNECT";
        connectRequest.scheme = "http";
        connectRequest.host = proxy.host;
        connectRequest.port = proxy.port;
        connectRequest.user = proxy.user;
        connectRequest.password = proxy.password;
        return std::make_unique<HTTPProxyOpener>(settings, std::move(connectRequest));
    }
    if (proxy.scheme == "socks" || proxy.scheme == "socks5")
        return std::make_unique<SOCKS5Opener>(settings, proxy.host, proxy.port, proxy.user,
                                              proxy.password);
    // Any other proxy scheme is ignored: connections go direct.
    return std::make_unique<HTTPOpener>(settings);
}

}  // namespace plx
