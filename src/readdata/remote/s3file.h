// Remote objects as read-only byte streams: "http://" and "https://" names
// (HTTPFile) and "s3://bucket/key" names (S3File). A handle learns the
// object's length with one HEAD when opened and serves reads from a 1 MiB
// buffer that each fill loads with one ranged GET, no further than a
// reader's fetch limit. Both register with the
// path opener, so every input opened by name may be remote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/http/httpmessage.h"
#include "readdata/io/iohandle.h"
#include "readdata/remote/sigv4.h"

namespace plx {

class HTTPClient;

class HTTPFile : public BufferIOHandle {
  public:
    static constexpr size_t kBufferSize = 1048576;

    // A prototype on client with auth (both borrowed): only open() is of use.
    HTTPFile(HTTPClient* client, HTTPAuth* auth);
    // Opens url in place on the process-wide client; throws
    // std::runtime_error ("Failed to parse url %s" or, after dumping the
    // exchange, "HEAD request for %s failed").
    explicit HTTPFile(const char* url);
    ~HTTPFile() override;

    std::unique_ptr<IOHandle> clone() override;
    // Mode 'w...' gives null (errno EROFS); anything else reads. Null with
    // errno EINVAL (a name that does not split), ENOENT (404), EACCES (401,
    // 403), ETIMEDOUT (a time limit passed), EINTR (interrupted) or EIO (also
    // for an answer without a usable content-length). Except for ENOENT and
    // EINTR the reason is also printed, naming the URL without its secrets.
    // Within an InputOpening, a server whose open timed out is not asked
    // again: ETIMEDOUT at once, the first failure having said why.
    std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
    int close() override;
    // Below 1 MiB becomes 1 MiB; 0 keeps the buffer. The read position
    // stays: buffered bytes are fetched again when needed.
    int setBufferSize(size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int flush() override;
    int64_t size() override { return size_; }
    void limitFetch(int64_t end) override {
        fetchEnd_ = end;
        step_ = kFirstStep;
    }
    // One ranged GET of the buffer's length from the position, or to the
    // fetch limit when that comes first. Past a limit, the reader needed more
    // than it said: fills grow again from kFirstStep, doubling.
    int fill() override;
    // After a failed fill: the range, what failed (the server's status, a
    // time limit, ...) and the tries, e.g. "GET bytes=0-1048575: the server
    // answered GET with 403 Forbidden, tried 3 times".
    const char* strerror() override;

    const HTTPRequest& request() const { return request_; }

  protected:
    HTTPFile(HTTPClient* client, HTTPAuth* auth, HTTPRequest request, int64_t size);
    // The open of both classes once the request is built.
    std::unique_ptr<IOHandle> openRequest(HTTPRequest request, const char* path);
    // The HEAD of the URL constructors on the request already built: sets the
    // size or throws.
    void openInPlace(const char* url);
    // A new open handle of this class sharing client and authoriser rules.
    virtual std::unique_ptr<HTTPFile> make(HTTPRequest request, int64_t size) const;

    HTTPClient* client_;
    HTTPAuth* auth_;
    HTTPRequest request_;
    int64_t size_ = -1;
    static constexpr int64_t kFirstStep = 65536;
    int64_t fetchEnd_ = -1;     // limitFetch's; -1 none
    int64_t step_ = kFirstStep;  // the next fill's length past the limit
    std::string failure_;       // why the last fill failed
    uint32_t failedCode_ = 0;  // the error code it left
};

class S3File : public HTTPFile {
  public:
    // A prototype on the process-wide client and credentials.
    S3File();
    // Opens url in place; throws std::runtime_error ("Invalid s3 url %s" or
    // "HEAD request for %s failed").
    explicit S3File(const char* url);
    ~S3File() override;

    std::unique_ptr<IOHandle> clone() override;
    // As HTTPFile::open; a name that does not qualify gives EINVAL.
    std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;

  protected:
    std::unique_ptr<HTTPFile> make(HTTPRequest request, int64_t size) const override;

  private:
    S3File(HTTPRequest request, int64_t size);

    AWSAuth awsAuth_;  // every copy signs with its own
};

// The HEAD exchange of an open: up to 3 tries, each a success only with
// status 200; the method is put back to "GET" afterwards. answered tells
// whether the last try got a response (else the client's failure is in it).
bool headRequest(HTTPClient& client, HTTPAuth& auth, HTTPRequest& request,
                 HTTPResponse& response, bool* answered = nullptr);
// s3://bucket/key as an https request to the bucket's virtual host (the
// bucket followed by the object-store host suffix setting), the key
// percent-encoded as the path. False for a name without bucket or key, or
// with a port, user information or a query.
bool s3RequestFromUrl(const std::string& url, HTTPRequest& request);
// The authoriser of plain http(s) handles: adds nothing.
HTTPAuth& defaultHttpAuth();

}  // namespace plx
