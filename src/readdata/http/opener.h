// Connection openers: direct TCP (with TLS for https), a CONNECT tunnel
// through an HTTP proxy, or SOCKS5; the proxy environment, no_proxy, and
// Basic authorisation. An opener answers a BIO chain (buffer on top, TLS in
// the middle for https, the socket below) or null with the reason left in
// the response (status 400, "Failed to open connection", detail text).
#pragma once

#include <memory>
#include <string>

#include "readdata/http/httpmessage.h"

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

namespace plx {

class HTTPClient;

class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy) : proxy(proxy) {}
    void authorize(HTTPRequest& request) override;

    bool proxy;
};

class HTTPOpener {
public:
    explicit HTTPOpener(const HTTPClient& client);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    virtual BIO* connect(HTTPRequest& request, HTTPResponse& response);
    virtual std::string name() const;  // "DIRECT"

protected:
    SSL_CTX* tls = nullptr;
};

// Name resolution, connection and keep-alive; fills the response on failure.
BIO* tcpConnect(const std::string& host, const std::string& service, HTTPResponse& response);

// The opener the proxy environment (http_proxy, HTTP_PROXY) selects.
std::unique_ptr<HTTPOpener> makeOpener(const HTTPClient& client);

}  // namespace plx
