// Remote objects as read-only byte streams: the HEAD of an open, ranged GETs
// straight into the handle's buffer, and the checks that keep a misbehaving
// server from truncating or shifting the data.
#include "readdata/remote/s3file.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/errorformat.h"
#include "base/settings.h"
#include "readdata/http/httpclient.h"
#include "readdata/http/netwait.h"
#include "readdata/http/textutil.h"
#include "readdata/remote/awscredentials.h"

namespace plx {

namespace {

constexpr int kTries = 3;

// A non-empty run of decimal digits that fits int64; nothing else (no sign,
// blank or base prefix).
bool plainDecimal(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (value > (INT64_MAX - (c - '0')) / 10) return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The object's length from a HEAD answer; why stays null on success.
int64_t objectLength(const HTTPResponse& response, const char*& why) {
    const auto found = response.headers.find("content-length");
    if (found == response.headers.end()) {
        why = "no content-length";
        return -1;
    }
    int64_t length = 0;
    if (!plainDecimal(found->second, length)) {
        why = "a content-length that is not a non-negative decimal";
        return -1;
    }
    why = nullptr;
    return length;
}

// The errno of a request that failed: a refusal is no input/output error.
int failureErrno(const HTTPResponse& response, bool answered) {
    if (!answered) {
        switch (lastWaitStop().stop) {
            case WaitStop::connectTimeout:
            case WaitStop::readTimeout:
                return ETIMEDOUT;
            case WaitStop::interrupted:
                return EINTR;
            case WaitStop::none:
                return EIO;
        }
    }
    if (response.status == 404) return ENOENT;
    if (response.status == 401 || response.status == 403) return EACCES;
    return EIO;
}

// Why a request failed, as a user reads it: the server's status, or the
// client's own failure (what timed out, a refused connection, ...).
std::string failureText(const std::string& method, const HTTPResponse& response, bool answered) {
    if (answered) {
        // The reason phrase is the server's text: printable ASCII only.
        std::string reason;
        for (char c : response.reason.substr(0, 64))
            if (c >= ' ' && c < 0x7f) reason += c;
        return "the server answered " + method + " with " + std::to_string(response.status) +
               (reason.empty() ? "" : " " + reason);
    }
    // The client's own failures are status 400 with a reason and detail;
    // anything else is an answer that broke off or made no sense.
    if (response.status != 400) return "no complete answer to " + method;
    const std::string detail = response.content.substr(0, response.content.find('\n'));
    return response.reason + (detail.empty() ? "" : ": " + detail);
}

// Empty when a GET answer for [begin, end) of an object of size bytes holds
// exactly the bytes it claims; otherwise why not. A short 206 is fine (the
// next fill continues after it), but it must start at begin: anything else
// would shift or silently truncate the data.
std::string rangeProblem(const HTTPResponse& response, int64_t begin, int64_t end, int64_t size) {
    const int64_t got = int64_t(response.bodyLength);
    if (response.status == 200) {
        if (begin != 0 || end != size) return "a whole object (200) where a range was asked";
        if (got != size)
            return "a whole object (200) of " + std::to_string(got) + " bytes, not " +
                   std::to_string(size);
        return {};
    }
    if (response.status != 206) return "status " + std::to_string(response.status);
    const auto found = response.headers.find("content-range");
    if (found == response.headers.end()) return "a partial answer (206) without content-range";
    const std::string& range = found->second;
    // bytes A-B/T
    constexpr std::string_view kUnit = "bytes ";
    const size_t dash = range.find('-');
    const size_t slash = range.find('/');
    int64_t first = 0, last = 0, total = -1;
    const bool parsed =
        range.compare(0, kUnit.size(), kUnit) == 0 && dash != std::string::npos &&
        slash != std::string::npos && dash < slash &&
        plainDecimal(std::string_view(range).substr(kUnit.size(), dash - kUnit.size()), first) &&
        plainDecimal(std::string_view(range).substr(dash + 1, slash - dash - 1), last) &&
        (range.compare(slash + 1, std::string::npos, "*") == 0 ||  // length not told
         plainDecimal(std::string_view(range).substr(slash + 1), total));
    if (!parsed) return "content-range \"" + range + "\" is not a byte range";
    if (first != begin || last < first || last > end - 1)
        return "content-range " + range +
               " outside the range asked, bytes=" + std::to_string(begin) + "-" +
               std::to_string(end - 1);
    // The object changed since it was opened: its bytes no longer fit together.
    if (total >= 0 && total != size)
        return "content-range " + range + " for an object of " + std::to_string(size) + " bytes";
    if (got != last - first + 1)
        return "content-range " + range + " with a body of " + std::to_string(got) + " bytes";
    return {};
}

// The server an open that timed out is noted for within an input's opening.
std::string sourceOf(const HTTPRequest& request) {
    std::string host;
    for (char c : request.host) host += lowerAscii(c);
    return request.scheme + "://" + host + ":" + request.port;
}

}  // namespace

HTTPAuth& defaultHttpAuth() {
    static HTTPAuth auth;
    return auth;
}

bool headRequest(HTTPClient& client, HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response,
                 bool* answered) {
    request.method = "HEAD";
    bool ok = false;
    bool gotAnswer = false;
    for (int attempt = 0; attempt < kTries && !ok; ++attempt) {
        response.headers.clear();
        response.clearBody();
        gotAnswer = client.execute(request, response, auth);
        ok = gotAnswer && response.status == 200;
        // After an interrupt every try would end the same way at once.
        if (!gotAnswer && lastWaitStop().stop == WaitStop::interrupted) break;
    }
    request.method = "GET";
    if (answered) *answered = gotAnswer;
    return ok;
}

bool s3RequestFromUrl(const std::string& url, HTTPRequest& request) {
    std::string scheme, bucket, port, user, password, key, query;
    parseUrl(url, scheme, bucket, port, user, password, key, query);
    if (scheme != "s3") return false;
    // "s3://@bucket/k" and "s3://bucket:/k" carry an empty user or port.
    const std::string authority = url.substr(5, url.find('/', 5) - 5);
    // The key is everything after the bucket: a "?" would leave part of it
    // behind, and "s3://bucket/" names no object.
    if (bucket.empty() || authority.find_first_of("@:") != std::string::npos || key.size() < 2 ||
        url.find('?') != std::string::npos)
        return false;
    const char* suffix = settingValue(Setting::kS3HostSuffix);
    if (!suffix || !*suffix) suffix = settingSpec(Setting::kS3HostSuffix).defaultValue;
    request = HTTPRequest();
    request.method = "GET";
    request.scheme = "https";
    request.host = bucket + suffix;
    // Encoded once, here: the signer and the request line use this text.
    request.path = uriEncodePath(key);
    request.headers["Connection"] = "close";
    return true;
}

// ---- HTTPFile ----

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), client_(client), auth_(auth) {}

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth, HTTPRequest request, int64_t size)
    : BufferIOHandle(false, kBufferSize),
      client_(client),
      auth_(auth),
      request_(std::move(request)),
      size_(size) {}

HTTPFile::HTTPFile(const char* url) : HTTPFile(&fileAccessClient(), &defaultHttpAuth()) {
    if (!request_.parse(url))
        PLX_THROW(std::runtime_error, "Failed to parse url %s\n", redactUrl(url));
    openInPlace(url);
}

HTTPFile::~HTTPFile() = default;

void HTTPFile::openInPlace(const char* url) {
    HTTPResponse response;
    if (!headRequest(*client_, *auth_, request_, response)) {
        dumpHttpExchange(request_, response);
        PLX_THROW(std::runtime_error, "HEAD request for %s failed\n", redactUrl(url));
    }
    const char* why = nullptr;
    size_ = objectLength(response, why);
    if (why) {
        PLX_PRINT_ERROR("Cannot open %s: the HEAD answer has %s\n", redactUrl(url).c_str(), why);
        PLX_THROW(std::runtime_error, "HEAD request for %s failed\n", redactUrl(url));
    }
}

std::unique_ptr<IOHandle> HTTPFile::clone() {
    std::unique_ptr<HTTPFile> copy = make(request_, size_);
    copy->setModeFlags(false, true);
    return copy;
}

std::unique_ptr<HTTPFile> HTTPFile::make(HTTPRequest request, int64_t size) const {
    return std::unique_ptr<HTTPFile>(new HTTPFile(client_, auth_, std::move(request), size));
}

std::unique_ptr<IOHandle> HTTPFile::open(const char* path, const char* mode) {
    if (mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    HTTPRequest request;
    if (!request.parse(path)) {
        errno = EINVAL;
        return nullptr;
    }
    return openRequest(std::move(request), path);
}

std::unique_ptr<IOHandle> HTTPFile::openRequest(HTTPRequest request, const char* path) {
    // The server already let an open of this input time out and said so:
    // asking again would only wait as long once more.
    const std::string source = sourceOf(request);
    if (sourceTimedOut(source)) {
        errno = ETIMEDOUT;
        return nullptr;
    }
    HTTPResponse response;
    bool answered = false;
    if (!headRequest(*client_, *auth_, request, response, &answered)) {
        const int err = failureErrno(response, answered);
        if (err == ETIMEDOUT) noteTimedOutSource(source);
        // A missing object says enough through its errno (and index probes
        // expect misses); anything else is told.
        if (err != ENOENT && err != EINTR)
            PLX_PRINT_ERROR("Cannot open %s: %s, tried %d times\n", redactUrl(path).c_str(),
                            failureText("HEAD", response, answered).c_str(), kTries);
        errno = err;
        return nullptr;
    }
    const char* why = nullptr;
    const int64_t length = objectLength(response, why);
    if (why) {
        // Taking the object for empty would silently lose the input.
        PLX_PRINT_ERROR("Cannot open %s: the HEAD answer has %s\n", redactUrl(path).c_str(), why);
        errno = EIO;
        return nullptr;
    }
    return make(std::move(request), length);
}

int HTTPFile::close() {
    return errorCode ? -1 : 0;
}

int HTTPFile::setBufferSize(size_t n) {
    if (n > 0 && n < kBufferSize) n = kBufferSize;
    // The buffered bytes go, the read position stays.
    const int64_t here = position - available;
    if (BufferIOHandle::setBufferSize(n) != 0) return -1;
    position = here;
    return 0;
}

int64_t HTTPFile::seek(int64_t offset, int whence) {
    if (whence == SEEK_CUR && offset == 0) return position - available;
    const int64_t target = whence == SEEK_CUR   ? offset + position - available
                           : whence == SEEK_END ? offset + size_
                                                : offset;
    if (target < 0 || target > size_) {
        errorCode = EINVAL;
        return -1;
    }
    // Inside the buffered window nothing is sent.
    if (!seekInBuffer(target)) position = target;
    return target;
}

int HTTPFile::flush() {
    errorCode = EBADF;
    return -1;
}

int HTTPFile::fill() {
    // Whatever happens below, the buffer no longer holds the window it held.
    cursor = buffer;
    available = 0;
    const int64_t begin = position;
    int64_t end = std::min(position + bufferSize, size_);
    // An object the buffer holds whole is fetched whole from its start: a
    // server that ignores ranges can still serve it.
    if (fetchEnd_ >= 0 && !(begin == 0 && end == size_)) {
        if (begin < fetchEnd_) {
            end = std::min(end, fetchEnd_);
        } else {
            end = std::min(end, begin + step_);
            step_ = std::min(2 * step_, bufferSize);
        }
    }
    if (begin >= end) return 0;

    char range[64];
    std::snprintf(range, sizeof range, "bytes=%lld-%lld", static_cast<long long>(begin),
                  static_cast<long long>(end - 1));
    request_.headers["Range"] = range;
    // Local to this fill, so no response outlives the buffer it writes into;
    // the body cannot run past end - begin bytes.
    HTTPResponse response;
    response.receiveInto(reinterpret_cast<char*>(buffer), size_t(end - begin));
    std::string problem;
    bool answered = false;
    // Ranged GETs are idempotent: a stalled or broken answer is asked again,
    // at most kTries times in all.
    int tries = 0;
    while (tries < kTries) {
        ++tries;
        response.headers.clear();
        response.clearBody();
        answered = client_->execute(request_, response, *auth_);
        if (!answered) {
            problem.clear();
            if (lastWaitStop().stop == WaitStop::interrupted) break;
            continue;
        }
        problem = rangeProblem(response, begin, end, size_);
        if (problem.empty()) {
            position += int64_t(response.bodyLength);
            available = int64_t(response.bodyLength);
            return 0;
        }
    }
    if (response.status / 100 == 2) {
        // The body is object data, not an explanation: show why it was refused.
        response.receiveInto(nullptr, 0);
        if (!problem.empty()) response.content = "Refused: " + problem + "\n";
    }
    // An interrupted run ends without telling what the interrupt cut short.
    if (answered || lastWaitStop().stop != WaitStop::interrupted)
        dumpHttpExchange(request_, response);
    const bool refusedAnswer = answered && response.status / 100 == 2;
    errorCode = refusedAnswer ? EIO : uint32_t(failureErrno(response, answered));
    failedCode_ = errorCode;
    failure_ = std::string("GET ") + range + ": " +
               (refusedAnswer ? "refused the answer: " + problem
                              : failureText(request_.method, response, answered)) +
               ", tried " + std::to_string(tries) + " times";
    return -1;
}

const char* HTTPFile::strerror() {
    // Only while the error is still the one of the failed fill.
    return errorCode && errorCode == failedCode_ ? failure_.c_str() : BufferIOHandle::strerror();
}

// ---- S3File ----

S3File::S3File() : HTTPFile(&fileAccessClient(), nullptr), awsAuth_("s3", getAWSCredentials()) {
    auth_ = &awsAuth_;
}

S3File::S3File(HTTPRequest request, int64_t size)
    : HTTPFile(&fileAccessClient(), nullptr, std::move(request), size),
      awsAuth_("s3", getAWSCredentials()) {
    auth_ = &awsAuth_;
}

S3File::S3File(const char* url) : S3File() {
    if (!s3RequestFromUrl(url, request_))
        PLX_THROW(std::runtime_error, "Invalid s3 url %s\n", redactUrl(url));
    openInPlace(url);
}

S3File::~S3File() = default;

std::unique_ptr<IOHandle> S3File::clone() {
    return HTTPFile::clone();
}

std::unique_ptr<HTTPFile> S3File::make(HTTPRequest request, int64_t size) const {
    std::unique_ptr<S3File> made(new S3File(std::move(request), size));
    made->client_ = client_;
    return made;
}

std::unique_ptr<IOHandle> S3File::open(const char* path, const char* mode) {
    if (mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    HTTPRequest request;
    if (!s3RequestFromUrl(path, request)) {
        errno = EINVAL;
        return nullptr;
    }
    return openRequest(std::move(request), path);
}

// ---- registration with the path opener ----

namespace {

std::unique_ptr<IOHandle> openHttp(const char* path, const char* mode) {
    return HTTPFile(&fileAccessClient(), &defaultHttpAuth()).open(path, mode);
}

std::unique_ptr<IOHandle> openS3(const char* path, const char* mode) {
    // Refusals that need no credentials come first.
    HTTPRequest request;
    if (mode[0] == 'w') {
        errno = EROFS;
        return nullptr;
    }
    if (!s3RequestFromUrl(path, request)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        return S3File().open(path, mode);
    } catch (const std::runtime_error& e) {
        // No credentials: the provider's text says why and holds no secret.
        std::string why = e.what();
        if (!why.empty() && why.back() == '\n') why.pop_back();
        PLX_PRINT_ERROR("Cannot open %s: %s\n", redactUrl(path).c_str(), why.c_str());
        errno = EACCES;
        return nullptr;
    }
}

const bool registered =
    (registerIOScheme("http://", openHttp), registerIOScheme("https://", openHttp),
     registerIOScheme("s3://", openS3), true);

}  // namespace

}  // namespace plx
