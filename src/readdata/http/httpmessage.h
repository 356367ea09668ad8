// HTTP/1.1 request and response records, URL splitting, writing a request
// to and reading a response from a connection, and the authoriser interface
// every exchange calls. A connection is an OpenSSL BIO chain with a
// buffering filter on top. Nothing here throws: results are bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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
    // The host the caller's credentials are meant for: execute() sets it to
    // the first host asked when empty (parse clears it). A redirect to any
    // other host drops the user information and the credential headers and
    // is sent without authorisation, also on the caller's later tries.
    std::string authorizedHost;

    // Also clears authorizedHost: a new URL is the caller's own choice.
    bool parse(const std::string& url);
    // Empty when the request can be written; otherwise why not. A method,
    // path or query with a blank or a control character, a header name that
    // is empty or holds ":", a blank or a control character, and a header
    // value with a control character other than tab are refused: they would
    // let text from a URL or a caller forge request lines or headers.
    std::string invalidText() const;
    // Writes the request line ("/" for an empty path), headers and body, then
    // flushes. False, with nothing written, when invalidText() is not empty.
    bool write(BIO* connection) const;
};

struct HTTPResponse {
    int32_t version = 11;
    int32_t status = 0;  // 0: none read; 400 also for the client's own failures
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-cased names; repeats joined by ","
    std::string content;

    // Where the body goes. By default it is appended to `content`, at most
    // maxContent bytes. With bodyBuffer set (see receiveInto) it is written
    // straight into bodyBuffer[0, bodyCapacity) instead and bodyLength counts
    // its bytes; `content` then carries only failure texts. Either way a body
    // longer than its room, announced or as it arrives, fails the read: the
    // room is what the caller asked for (a 1 MiB range wants at most 1 MiB).
    // These fields survive send() and execute(); every read() starts its body
    // again at the buffer's start.
    char* bodyBuffer = nullptr;
    size_t bodyCapacity = 0;
    size_t bodyLength = 0;
    size_t maxContent = 0x7fffffff;

    // Bodies go to buffer[0, capacity) from now on (buffer null: back to
    // content).
    void receiveInto(char* buffer, size_t capacity) {
        bodyBuffer = buffer;
        bodyCapacity = capacity;
        bodyLength = 0;
    }
    // The body as received, wherever it went.
    std::string_view body() const {
        return bodyBuffer ? std::string_view(bodyBuffer, bodyLength) : std::string_view(content);
    }
    // Empties content and the body (headers and status stay).
    void clearBody() {
        content.clear();
        bodyLength = 0;
    }

    // Status line, headers and, unless head, the body. Lines are at most
    // 1022 bytes with their line end and the header block at most 64 KiB; a
    // longer one fails. The body is framed by chunking (which wins over a
    // content-length), else by "content-length", else by the end of the
    // connection; 1xx, 204 and 304 answers have none. tunnel: this answers a
    // CONNECT, whose 2xx answer has no body (the tunnel starts right after
    // the header block; reading on would wait for the end of the tunnel).
    bool read(BIO* connection, bool head, bool tunnel = false);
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
