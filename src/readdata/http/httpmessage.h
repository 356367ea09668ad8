// HTTP/1.1 request and response records, URL splitting, writing a request
// to and reading a response from a connection, and the authoriser interface
// every exchange calls. A connection is an OpenSSL BIO chain with a
// buffering filter on top. Nothing here throws: results are bool.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct bio_st;
typedef struct bio_st BIO;

namespace plx {

struct HTTPRequest {
    std::string method;  // "GET" after parse
    std::string scheme;  // "http", "https"; empty without "://"
    std::string host;    // without port
    std::string port;    // decimal or a service name; empty: the scheme's
    std::string user;
    std::string password;
    std::string path;   // from the first "/" after the authority, no query
    std::string query;  // after the first "?", without it
    int32_t version = 11;
    int32_t direct = 0;  // non-zero: proxy openers connect straight to host
    std::map<std::string, std::string> headers;  // written in this order
    std::string body;

    bool parse(const std::string& url);
    // Writes the request line, headers and body, then flushes.
    bool write(BIO* connection) const;
};

struct HTTPResponse {
    int32_t version = 11;
    int32_t status = 0;  // 0: none read; 400 also for the client's own failures
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-cased names; repeats joined by ","
    std::string content;

    // Status line, headers and, unless head, the body.
    bool read(BIO* connection, bool head);
};

// Authorises a request before every exchange; may be called again on the
// same request. The base adds nothing.
class HTTPAuth {
public:
    virtual ~HTTPAuth() = default;
    virtual void authorize(HTTPRequest& request);
};

// Splits a URL on plain text (no percent-decoding); all outputs cleared
// first. Always true.
bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query);

}  // namespace plx
