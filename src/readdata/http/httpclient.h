// The HTTP/1.1 client: one exchange per fresh connection, the exchange loop
// with redirects and 429 back-off, the process-wide clients and the debug
// dump. Failures are reported through results and the response, never by
// exceptions.
#pragma once

#include <memory>
#include <string>

#include "readdata/http/httpmessage.h"

namespace plx {

class HTTPOpener;

// Reasons of the client's own failures when a wait gave up: a time limit
// passed (PLENARIX_HTTP_CONNECT_TIMEOUT, PLENARIX_HTTP_READ_TIMEOUT), or the
// run was interrupted (SIGINT, SIGTERM). The content then says what waited.
inline constexpr const char* kTimedOutReason = "Timed out";
inline constexpr const char* kInterruptedReason = "Interrupted";

class HTTPClient {
public:
    // DER-encoded; an empty caCert trusts the system's store.
    HTTPClient(std::string caCert = {}, std::string clientCert = {}, std::string clientKey = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // One exchange on a new connection; true when a response was read. An
    // unknown scheme, a request that cannot be written safely, a failed
    // connection or a wait that gave up give status 400 with the reason (and
    // detail in content).
    bool send(HTTPRequest& request, HTTPResponse& response);
    // With "Host" and "Connection: close", authorisation before every
    // exchange, redirects (301, 302, 303, 307) and 429 back-off; at most 5
    // exchanges. A redirect rewrites the request in place and its "Host";
    // one from https to anything else is refused (false, status 400,
    // "Redirect refused"); one to another host than the first carries no
    // credentials (see HTTPRequest::authorizedHost).
    bool execute(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

    const HTTPOpener& opener() const { return *opener_; }

    const std::string caCert;
    const std::string clientCert;
    const std::string clientKey;

private:
    friend bool executeOnMetadataClient(HTTPRequest&, HTTPResponse&, HTTPAuth&);
    bool exchangeLoop(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth, bool sameOriginOnly);

    std::unique_ptr<HTTPOpener> opener_;
};

// The client of every remote file handle, made on first use.
HTTPClient& fileAccessClient();
// The exchange loop on the metadata client, without adding "Host" or
// "Connection" (its callers set them).
bool executeOnMetadataClient(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

// Request and response to standard error, secrets redacted.
void dumpHttpExchange(const HTTPRequest& request, const HTTPResponse& response);

}  // namespace plx
