// Object-store request signing (AWS Signature Version 4): SigV4Auth signs
// one request with given keys; AWSAuth, held by each object-store handle,
// renews the process-wide credentials and signs through a SigV4Auth.
#pragma once

#include <ctime>
#include <string>

#include "readdata/http/httpmessage.h"

namespace plx {

class AWSCredentials;

class SigV4Auth : public HTTPAuth {
  public:
    SigV4Auth(std::string service, std::string region, std::string accessKeyId,
              std::string secretKey, std::string sessionToken);

    // Adds or replaces X-Amz-Date, X-Amz-Content-SHA256, Host,
    // Content-Length, X-Amz-Security-Token (with a token) and Authorization,
    // and upper-cases the method. The path and query are signed exactly as
    // stored, so they must already be in the encoded form that is sent.
    void authorize(HTTPRequest& request) override;

  private:
    std::string service_;
    std::string region_;
    std::string accessKeyId_;
    std::string secretKey_;
    std::string sessionToken_;
};

class AWSAuth : public HTTPAuth {
  public:
    // credentials: the process-wide provider; borrowed.
    AWSAuth(std::string service, AWSCredentials* credentials);

    // Renews the credentials (a failed renewal signs with the last values)
    // and signs the request with a copy of them.
    void authorize(HTTPRequest& request) override;

  private:
    AWSCredentials* credentials_;
    std::string service_;
};

// An object key as a request path: every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and "/" becomes %XX (upper-case hex). The object
// handle encodes once where the key becomes the path; the signer and the
// request line then use that same text.
std::string uriEncodePath(const std::string& key);

// Seconds since the epoch that signing uses as "now"; tests fix it. Null
// restores the wall clock. Not for use while other threads sign.
void setSigningClockForTesting(std::time_t (*clock)());

}  // namespace plx
