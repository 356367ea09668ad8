// Connection openers: direct TCP (with TLS for https), a CONNECT tunnel
// through an HTTP proxy, or SOCKS5; the proxy environment, no_proxy, and
// Basic authorisation. An opener answers a BIO chain (buffer on top, TLS in
// the middle for https, the socket below) or null with the reason left in
// the response (status 400, "Failed to open connection", detail text).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/http/httpmessage.h"

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;
struct addrinfo;

namespace plx {

class HTTPClient;

class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy(proxy) {}
    // Adds "Basic" credentials of the request's user and password unless
    // the request already has the header.
    void authorize(HTTPRequest& request) override;

    bool proxy;  // "Proxy-Authorization" instead of "Authorization"
};

// The TLS material of a client, DER-encoded. An empty caCert trusts the
// system's store (SSL_CERT_FILE and SSL_CERT_DIR honoured).
struct TLSSettings {
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
};

class HTTPOpener {
public:
    explicit HTTPOpener(const HTTPClient& client);
    explicit HTTPOpener(const TLSSettings& settings);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    virtual BIO* connect(HTTPRequest& request, HTTPResponse& response);
    virtual std::string name() const;  // "DIRECT"

protected:
    // False, with the response filled, when the TLS context failed to set
    // up: such an opener refuses every connection rather than go unverified.
    bool usable(HTTPResponse& response) const;
    // TLS (verified, host checked, SNI for names) when the scheme is
    // "https", then the buffer on top. Frees the socket chain on failure.
    BIO* finishChain(BIO* socket, const HTTPRequest& request, HTTPResponse& response) const;

    SSL_CTX* tls = nullptr;
    std::string tlsSetupError;  // why tls is null
};

// A CONNECT tunnel per connection through an HTTP proxy; asks for Basic
// credentials of the proxy URL once the proxy demands them.
class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const TLSSettings& settings, HTTPRequest connectRequest);
    ~HTTPProxyOpener() override;

    BIO* connect(HTTPRequest& request, HTTPResponse& response) override;
    std::string name() const override;  // the proxy URL, password masked

private:
    HTTPAuth* installedAuth() const;

    // Method "CONNECT", scheme "http", the proxy's address and credentials;
    // each connection works on its own copy.
    const HTTPRequest connectRequest;
    mutable std::mutex authLock;
    std::unique_ptr<HTTPAuth> proxyAuth;  // installed once, then only read
};

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const TLSSettings& settings, std::string host, std::string port, std::string user,
                 std::string password);

    BIO* connect(HTTPRequest& request, HTTPResponse& response) override;
    std::string name() const override;  // "socks5://" and the address, password masked

private:
    const std::string proxyHost;
    const std::string proxyPort;
    const std::string proxyUser;
    const std::string proxyPassword;
};

// A proxy setting split as the environment's proxy URL is read: without
// "://" the scheme is "http"; without a port the port is the scheme's name.
struct ProxySetting {
    std::string scheme;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};
ProxySetting parseProxyUrl(const std::string& url);

// True when the request bypasses the proxy: its direct field is set, or an
// entry is "*" or a case-insensitive suffix of the host (an empty entry
// exempts every host).
bool exemptFromProxy(const HTTPRequest& request, const std::vector<std::string>& noProxyList);
// The no_proxy (or NO_PROXY) entries, read once by the first opener.
const std::vector<std::string>& noProxyList();

// One challenge of a "proxy-authenticate" value: the scheme and parameter
// names lower-cased.
struct AuthChallenge {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
};
// False on a malformed value or one without any challenge.
bool parseAuthChallenges(const std::string& value, std::vector<AuthChallenge>& challenges);

// Name resolution, connection and keep-alive; fills the response on failure.
BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response);

// Replaces the platform resolver (getaddrinfo) in tcpConnect, so that tests
// never send a name to DNS; an empty function restores it. A list the
// resolver answers is freed with freeaddrinfo.
using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                   addrinfo** result)>;
void setResolverForTesting(Resolver resolver);

// The opener the proxy environment (http_proxy, HTTP_PROXY) selects.
std::unique_ptr<HTTPOpener> makeOpener(const HTTPClient& client);
std::unique_ptr<HTTPOpener> makeOpener(const TLSSettings& settings);

}  // namespace plx
