// HTTP/1.1 messages: URL splitting, request writing, response reading.
#include "readdata/http/httpmessage.h"

#include <openssl/bio.h>

#include <algorithm>
#include <climits>

#include "readdata/http/textutil.h"

namespace plx {

namespace {

// One line with its line end; a longer one is an error, never two lines.
constexpr int kMaxLine = 1022;
// Status line and headers together.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Close-delimited and chunked bodies of unknown length are read in pieces
// of this size (straight into the destination).
constexpr size_t kBodyPiece = 64 * 1024;

bool isControl(char c) { return (unsigned char)c < 0x20 || c == 0x7f; }

bool hasBlankOrControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || isControl(c); });
}


std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool writeAll(BIO* connection, const char* data, size_t size) {
    while (size > 0) {
        const int piece = int(std::min<size_t>(size, INT_MAX / 2));
        const int written = BIO_write(connection, data, piece);
        if (written <= 0) return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Reads one line into line (line end stripped). 1: a line; 0: end of input
// before any byte; -1: an overlong line or a failed read.
int readLine(BIO* connection, std::string& line, size_t& blockBytes) {
    char buffer[kMaxLine + 1];
    const int got = BIO_gets(connection, buffer, sizeof buffer);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (got == kMaxLine && buffer[got - 1] != '\n') return -1;
    blockBytes += size_t(got);
    if (blockBytes > kMaxHeaderBlock) return -1;
    size_t length = size_t(got);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    line.assign(buffer, length);
    return 1;
}

// One read of at most size bytes; 0 at the end of input, -1 on failure.
// Connections block, so a retry (a TLS record without data) makes progress.
int readSome(BIO* connection, char* into, size_t size) {
    const int want = int(std::min<size_t>(size, INT_MAX / 2));
    for (int retries = 0; retries < 1000; ++retries) {
        const int got = BIO_read(connection, into, want);
        if (got > 0) return got;
        if (!BIO_should_retry(connection)) return got == 0 ? 0 : -1;
    }
    return -1;
}

// The destination of a body: the response's content or the caller's buffer.
class BodySink {
public:
    explicit BodySink(HTTPResponse& response)
        : response_(response),
          limit_(response.bodyBuffer ? response.bodyCapacity : response.maxContent) {}

    size_t length() const { return response_.bodyBuffer ? response_.bodyLength : response_.content.size(); }
    size_t room() const { return limit_ - std::min(limit_, length()); }

    // Exactly count bytes; false on a short read or when they do not fit.
    bool readExact(BIO* connection, size_t count) {
        if (count > room()) return false;
        if (!response_.bodyBuffer) response_.content.reserve(length() + std::min(count, kGrowthStep));
        while (count > 0) {
            // content grows as bytes arrive, not by what the server announced.
            const size_t step = response_.bodyBuffer ? count : std::min(count, kGrowthStep);
            char* into = grow(step);
            size_t got = 0;
            while (got < step) {
                const int piece = readSome(connection, into + got, step - got);
                if (piece <= 0) {
                    shrink(step - got);
                    return false;
                }
                got += size_t(piece);
            }
            count -= step;
        }
        return true;
    }

    // Everything up to the end of input; false when it does not fit.
    bool readToEnd(BIO* connection) {
        for (;;) {
            size_t piece = std::min(kBodyPiece, room());
            // With no room left, one more byte tells a body that ends exactly
            // at the limit from one that goes on.
            char probe;
            char* into = piece > 0 ? grow(piece) : &probe;
            const int got = readSome(connection, into, piece > 0 ? piece : 1);
            if (piece > 0) shrink(piece - size_t(std::max(got, 0)));
            if (got == 0) return true;
            if (got < 0 || piece == 0) return false;
        }
    }

private:
    static constexpr size_t kGrowthStep = 16 << 20;

    // Room for count more bytes at the end; content grows geometrically.
    char* grow(size_t count) {
        if (response_.bodyBuffer) {
            char* at = response_.bodyBuffer + response_.bodyLength;
            response_.bodyLength += count;
            return at;
        }
        const size_t old = response_.content.size();
        response_.content.resize(old + count);
        return response_.content.data() + old;
    }
    void shrink(size_t unused) {
        if (response_.bodyBuffer)
            response_.bodyLength -= unused;
        else
            response_.content.resize(response_.content.size() - unused);
    }

    HTTPResponse& response_;
    size_t limit_;
};

// A content-length value: decimal digits; repeats joined by "," must agree.
bool parseContentLength(const std::string& text, size_t& length) {
    bool first = true;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view item = trimBlanks(std::string_view(text).substr(start, end - start));
        if (item.empty() || item.size() > 18) return false;
        size_t value = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + size_t(c - '0');
        }
        if (!first && value != length) return false;
        length = value;
        first = false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// The last coding of a transfer-encoding value is chunked (any case).
bool endsChunked(const std::string& codings) {
    const size_t comma = codings.rfind(',');
    std::string_view last = trimBlanks(std::string_view(codings).substr(comma == std::string::npos ? 0 : comma + 1));
    static constexpr std::string_view chunked = "chunked";
    return last.size() == chunked.size() &&
           std::equal(last.begin(), last.end(), chunked.begin(), [](char a, char b) { return lowerAscii(a) == b; });
}

bool readChunked(BIO* connection, BodySink& sink) {
    std::string line;
    for (;;) {
        // Framing lines are bounded one by one; only the trailer is a block.
        size_t lineBytes = 0;
        // A body that ends before its last chunk is cut short, not complete.
        if (readLine(connection, line, lineBytes) != 1) return false;
        size_t size = 0;
        size_t digits = 0;
        for (char c : line) {
            const int value = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (value < 0) break;
            if (++digits > 15) return false;
            size = size * 16 + size_t(value);
        }
        if (digits == 0) return false;
        if (size == 0) break;
        if (!sink.readExact(connection, size)) return false;
        // The chunk's own line end.
        lineBytes = 0;
        if (readLine(connection, line, lineBytes) != 1 || !line.empty()) return false;
    }
    // Trailer fields, up to the empty line that ends the message.
    size_t trailerBytes = 0;
    for (;;) {
        if (readLine(connection, line, trailerBytes) != 1) return false;
        if (line.empty()) return true;
    }
}

}  // namespace

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query) {
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string rest = url;
    const size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        rest = url.substr(separator + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        const size_t colon = userInfo.find(':');
        user = userInfo.substr(0, colon);
        if (colon != std::string::npos) password = userInfo.substr(colon + 1);
    }
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        query = path.substr(question + 1);
        path.resize(question);
    }
    return true;
}

bool HTTPRequest::parse(const std::string& url) {
    if (!parseUrl(url, scheme, host, port, user, password, path, query)) return false;
    method = "GET";
    authorizedHost.clear();
    return true;
}

std::string HTTPRequest::invalidText() const {
    if (method.empty() || hasBlankOrControl(method)) return "Invalid request method";
    if (hasBlankOrControl(path)) return "Invalid request path";
    if (hasBlankOrControl(query)) return "Invalid request query";
    for (const auto& [name, value] : headers) {
        if (name.empty() || hasBlankOrControl(name) || name.find(':') != std::string::npos)
            return "Invalid request header name";
        if (std::any_of(value.begin(), value.end(), [](char c) { return isControl(c) && c != '\t'; }))
            return "Invalid value of request header " + name;
    }
    return {};
}

bool HTTPRequest::write(BIO* connection) const {
    if (!invalidText().empty()) return false;
    std::string head;
    head.reserve(256);
    head += method;
    head += ' ';
    head += path.empty() ? "/" : path;
    if (!query.empty()) {
        head += '?';
        head += query;
    }
    head += " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return writeAll(connection, head.data(), head.size()) && writeAll(connection, body.data(), body.size()) &&
           BIO_flush(connection) == 1;
}

bool HTTPResponse::read(BIO* connection, bool head, bool tunnel) {
    bodyLength = 0;
    size_t blockBytes = 0;
    std::string line;
    if (readLine(connection, line, blockBytes) != 1) return false;
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::string_view versionText = std::string_view(line).substr(5, blank - 5);
    if (versionText == "1.1")
        version = 11;
    else if (versionText == "1.0")
        version = 10;
    else if (versionText == "0.9")
        version = 9;
    else
        return false;
    const size_t second = line.find(' ', blank + 1);
    if (second == std::string::npos) return false;
    const std::string_view code = std::string_view(line).substr(blank + 1, second - blank - 1);
    if (code.empty() || code.size() > 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    status = 0;
    for (char c : code) status = status * 10 + (c - '0');
    reason = line.substr(second + 1);

    std::string* previous = nullptr;
    for (;;) {
        const int got = readLine(connection, line, blockBytes);
        if (got < 0) return false;
        if (got == 0 || line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!previous) return false;
            *previous += line;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), lowerAscii);
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
        auto [entry, inserted] = headers.try_emplace(std::move(name), line.substr(valueStart));
        if (!inserted) {
            entry->second += ',';
            entry->second.append(line, valueStart, std::string::npos);
        }
        previous = &entry->second;
    }
    if (head) return true;
    if ((status >= 100 && status < 200) || status == 204 || status == 304) return true;
    if (tunnel && status >= 200 && status < 300) return true;

    BodySink sink(*this);
    const auto transferEncoding = headers.find("transfer-encoding");
    if (transferEncoding != headers.end()) {
        // Chunking wins over any content-length; another coding runs to the
        // end of the connection.
        if (endsChunked(transferEncoding->second)) return readChunked(connection, sink);
        return sink.readToEnd(connection);
    }
    const auto contentLength = headers.find("content-length");
    if (contentLength != headers.end()) {
        size_t length = 0;
        if (!parseContentLength(contentLength->second, length) || length > sink.room()) return false;
        return sink.readExact(connection, length);
    }
    return sink.readToEnd(connection);
}

void HTTPAuth::authorize(HTTPRequest&) {}

}  // namespace plx
