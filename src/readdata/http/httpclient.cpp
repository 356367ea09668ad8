// The HTTP/1.1 client: one exchange per connection, redirects that never
// carry credentials to another host or fall back from https to http, the
// 429 back-off, the process-wide clients and the redacted dump.
#include "readdata/http/httpclient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "readdata/http/netwait.h"
#include "readdata/http/opener.h"
#include "readdata/http/textutil.h"

namespace plx {

namespace {

constexpr int kMaxExchanges = 5;

bool sameHost(const std::string& a, const std::string& b) { return equalsIgnoringCase(a, b); }

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// Credentials of the first host: the signer's and Basic headers, cookies.
bool isCredentialHeader(const std::string& name) {
    if (isSecretHeader(name)) return true;
    static constexpr std::string_view amz = "x-amz-";
    return name.size() >= amz.size() &&
           std::equal(amz.begin(), amz.end(), name.begin(), [](char x, char y) { return x == lowerAscii(y); });
}

// The TLS library's pending errors of this thread, one per line.
std::string pendingTlsErrors() {
    BIO* text = BIO_new(BIO_s_mem());
    if (!text) return {};
    ERR_print_errors(text);
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    std::string errors = size > 0 ? std::string(data, size_t(size)) : std::string();
    BIO_free(text);
    return errors;
}

void splitPathAndQuery(const std::string& target, std::string& path, std::string& query) {
    const size_t question = target.find('?');
    path = target.substr(0, question);
    query = question == std::string::npos ? std::string() : target.substr(question + 1);
}

enum class Redirect { followed, noTarget, refused };

// Moves the request to the response's location. A refusal leaves the
// response saying why.
Redirect followRedirect(HTTPRequest& request, HTTPResponse& response, bool sameOriginOnly) {
    std::string location;
    if (const auto found = response.headers.find("location"); found != response.headers.end())
        location = found->second;
    // A fragment is never sent.
    location = location.substr(0, location.find('#'));
    // Nowhere to go: the caller judges the answer as it stands.
    if (location.empty()) return Redirect::noTarget;
    if (location.compare(0, 2, "//") == 0) location = request.scheme + ":" + location;

    if (location.find("://") == std::string::npos) {
        if (location[0] == '/') {
            splitPathAndQuery(location, request.path, request.query);
        } else if (location[0] == '?') {
            request.query = location.substr(1);
        } else {
            // Relative to the directory of the current path.
            const size_t slash = request.path.rfind('/');
            const std::string directory = slash == std::string::npos ? "/" : request.path.substr(0, slash + 1);
            splitPathAndQuery(directory + location, request.path, request.query);
        }
        return Redirect::followed;
    }

    // A query right after the authority ("https://h?x") is not part of it.
    const size_t authority = location.find("://") + 3;
    const size_t authorityEnd = location.find_first_of("/?", authority);
    if (authorityEnd != std::string::npos && location[authorityEnd] == '?') location.insert(authorityEnd, "/");
    std::string scheme, host, port, user, password, path, query;
    parseUrl(location, scheme, host, port, user, password, path, query);
    if (request.scheme == "https" && scheme != "https") {
        const int status = response.status;
        response.status = 400;
        response.reason = "Redirect refused";
        response.headers.clear();
        response.clearBody();
        response.content = "Refused to follow a redirect (" + std::to_string(status) + ") from https to " +
                           redactUrl(location) + "\n";
        return Redirect::refused;
    }
    if (sameOriginOnly && (scheme != request.scheme || !sameHost(host, request.host) || port != request.port)) {
        const int status = response.status;
        response.status = 400;
        response.reason = "Redirect refused";
        response.headers.clear();
        response.clearBody();
        response.content = "Refused to follow a redirect (" + std::to_string(status) + ") off " + request.host +
                           " to " + redactUrl(location) + "\n";
        return Redirect::refused;
    }
    if (!sameHost(host, request.authorizedHost)) {
        // Nothing the first host's credentials allow goes to another one.
        request.user.clear();
        request.password.clear();
        std::erase_if(request.headers, [](const auto& header) { return isCredentialHeader(header.first); });
    }
    request.scheme = scheme;
    request.host = host;
    request.port = port;
    request.path = path.empty() ? "/" : path;
    request.query = query;
    if (const auto hostHeader = request.headers.find("Host"); hostHeader != request.headers.end())
        hostHeader->second = host;
    return Redirect::followed;
}

// A wait that gave up (time limit, interrupt) is the failure to report:
// status 400, reason "Timed out" or "Interrupted", the detail as content.
bool reportWaitStop(HTTPResponse& response, const std::string& phase) {
    const WaitStopRecord& stop = lastWaitStop();
    if (stop.stop == WaitStop::none) return false;
    response.status = 400;
    response.reason = stop.stop == WaitStop::interrupted ? kInterruptedReason : kTimedOutReason;
    response.headers.clear();
    response.clearBody();
    response.content = waitStopText(stop, phase) + "\n";
    return true;
}

HTTPClient& metadataClient() {
    static HTTPClient client;
    return client;
}

}  // namespace

HTTPClient::HTTPClient(std::string caCert, std::string clientCert, std::string clientKey)
    : caCert(std::move(caCert)), clientCert(std::move(clientCert)), clientKey(std::move(clientKey)) {
    opener_ = makeOpener(*this);
}

HTTPClient::~HTTPClient() = default;

bool HTTPClient::send(HTTPRequest& request, HTTPResponse& response) {
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    response.status = 0;
    response.headers.clear();
    response.clearBody();
    if (std::string invalid = request.invalidText(); !invalid.empty()) {
        response.status = 400;
        response.reason = "Invalid request";
        response.content = invalid + "\n";
        return false;
    }
    // What the TLS library and the waits report below belongs to this
    // exchange only.
    ERR_clear_error();
    clearWaitStop();
    BIO* connection = opener_->connect(request, response);
    if (!connection) {
        if (!reportWaitStop(response, "while setting up the connection") && response.status == 0) {
            response.status = 400;
            response.reason = "Failed to open connection";
            response.content = pendingTlsErrors();
        }
        return false;
    }
    const bool head = request.method == "HEAD";
    const bool written = request.write(connection);
    const bool ok = written && response.read(connection, head);
    BIO_free_all(connection);
    if (!ok) {
        const std::string phase =
            !written               ? "while sending the " + request.method + " request"
            : response.status == 0 ? "while waiting for the answer to " + request.method
                                   : "while reading the answer to " + request.method;
        reportWaitStop(response, phase);
    }
    return ok;
}

bool HTTPClient::execute(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
    request.headers["Host"] = request.host;
    request.headers["Connection"] = "close";
    return exchangeLoop(request, response, auth, false);
}

bool HTTPClient::exchangeLoop(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth, bool sameOriginOnly) {
    if (request.authorizedHost.empty()) request.authorizedHost = request.host;
    for (int exchange = 1;; ++exchange) {
        if (sameHost(request.host, request.authorizedHost)) auth.authorize(request);
        if (!send(request, response)) return false;
        if (isRedirect(response.status)) {
            const Redirect redirect = followRedirect(request, response, sameOriginOnly);
            if (redirect == Redirect::refused) return false;
            if (redirect == Redirect::noTarget) return true;
        } else if (response.status == 429) {
            // Each process waits its own time, so that many processes
            // hitting one server spread out.
            std::this_thread::sleep_for(std::chrono::milliseconds(getpid() % 100 * 10));
        } else {
            return true;
        }
        response.headers.clear();
        response.clearBody();
        if (exchange == kMaxExchanges) return true;
    }
}

HTTPClient& fileAccessClient() {
    static HTTPClient client;
    return client;
}

bool executeOnMetadataClient(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
    // The metadata service hands out credentials: its answers come from its
    // own address only.
    return metadataClient().exchangeLoop(request, response, auth, true);
}

void dumpHttpExchange(const HTTPRequest& request, const HTTPResponse& response) {
    std::string text = "Request " + request.method + "\nHOST: " + request.host + "\nPATH: " + request.path + "\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + redactHeaderValue(name, value) + "\n";
    text += "Response " + std::to_string(response.status) + " " + response.reason + "\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + redactHeaderValue(name, value) + "\n";
    text += "\n";
    // With the caller's buffer, content holds only failure texts.
    text += response.content;
    if (response.bodyBuffer) text.append(response.bodyBuffer, response.bodyLength);
    // One write, so that dumps of threads do not interleave line by line.
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

}  // namespace plx
