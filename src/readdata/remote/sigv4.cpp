// Object-store request signing (AWS Signature Version 4) with OpenSSL's
// SHA-256 and HMAC.
#include "readdata/remote/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "readdata/http/textutil.h"
#include "readdata/remote/awscredentials.h"

namespace plx {

namespace {

// Null, the starting value, means the wall clock.
std::atomic<std::time_t (*)()> testClock{nullptr};

// Loads the pointer once into a local, so the null test and the call see the same clock.
std::time_t signingNow() {
    std::time_t (*clock)() = testClock.load(std::memory_order_acquire);
    return clock ? clock() : std::time(nullptr);
}

std::string lowerAscii(std::string s) {
    for (char& c : s) c = plx::lowerAscii(c);
    return s;
}

// Changes only a to z, by plain arithmetic, so the result does not depend on the locale.
void upperAsciiInPlace(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trimmed at both ends, inner runs of blanks as one blank: servers compare
// the value in this form, so a value with a double blank inside would
// otherwise be refused.
std::string canonicalValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    bool pendingBlank = false;
    for (char c : value) {
        if (isBlank(c)) {
            // A blank is only remembered here and written before the next other character. Leading
            // blanks vanish because out is still empty, trailing ones because nothing follows
            // them: "  a \t b " gives "a b".
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

// Writes the high four bits first, so the byte 0x3f gives "3f". Signing needs lower-case digits,
// unlike the escapes of uriEncodePath.
std::string hexLower(const unsigned char* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hexLower(digest, length);
}

// Returns the 32 raw bytes, not hex, because authorize uses each result as the key of the next
// step.
std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// Puts a line feed between entries but none after the last; an empty entry gives an empty line.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Expects a name already in lower case. A header that fails this test, such as Content-Length, is
// sent without being covered by the signature.
bool isSignedHeader(const std::string& lowerName) {
    return lowerName == "host" || lowerName == "content-type" ||
           lowerName.compare(0, 6, "x-amz-") == 0;
}

}  // namespace

SigV4Auth::SigV4Auth(std::string service, std::string region, std::string accessKeyId,
                     std::string secretKey, std::string sessionToken)
    : service_(std::move(service)),
      region_(std::move(region)),
      accessKeyId_(std::move(accessKeyId)),
      secretKey_(std::move(secretKey)),
      sessionToken_(std::move(sessionToken)) {}

// Sets the headers first, since the canonical request is built from what the request then holds.
// The hash of that text goes into the string to sign, which is signed with a key derived from the
// secret.
void SigV4Auth::authorize(HTTPRequest& request) {
    const std::time_t now = signingNow();
    std::tm utc{};
    gmtime_r(&now, &utc);
    char dateTime[32];
    std::strftime(dateTime, sizeof dateTime, "%Y%m%dT%H%M%SZ", &utc);
    // The day alone: "20240131T120000Z" gives "20240131". The scope and the key use it, so it must
    // come from the same clock reading as X-Amz-Date.
    const std::string date(dateTime, 8);

    const std::string payloadHash = sha256Hex(request.body);
    request.headers["X-Amz-Date"] = dateTime;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    request.headers["Host"] = request.host;
    request.headers["Content-Length"] = std::to_string(request.body.size());
    if (!sessionToken_.empty()) request.headers["X-Amz-Security-Token"] = sessionToken_;
    // Must precede the copy of the method into the canonical request, or the signed method could
    // differ from the one left in the request.
    upperAsciiInPlace(request.method);

    // Later entries of the request's order win when two names differ only
    // in case ("host" after "Host").
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        std::string lower = lowerAscii(name);
        if (isSignedHeader(lower)) canonical[std::move(lower)] = canonicalValue(value);
    }
    std::string signedHeaders;
    std::vector<std::string> lines{request.method, request.path, request.query};
    // The map iterates in name order, which the canonical form requires, and the list of signed
    // names is built in that same order, for example "host;x-amz-content-sha256;x-amz-date".
    for (const auto& [name, value] : canonical) {
        lines.push_back(name + ":" + value);
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += name;
    }
    // The empty line that ends the header block; without it the signature would not match.
    lines.emplace_back();
    lines.push_back(signedHeaders);
    lines.push_back(payloadHash);
    const std::string canonicalRequest = joinLines(lines);

    const std::string scope = date + "/" + region_ + "/" + service_ + "/aws4_request";
    const std::string stringToSign =
        joinLines({"AWS4-HMAC-SHA256", dateTime, scope, sha256Hex(canonicalRequest)});

    // Each step keys the next, narrowing the secret to one day, region, service and purpose. The
    // order must match the parts of scope.
    std::string key = hmacSha256("AWS4" + secretKey_, date);
    key = hmacSha256(key, region_);
    key = hmacSha256(key, service_);
    key = hmacSha256(key, "aws4_request");
    const std::string mac = hmacSha256(key, stringToSign);
    const std::string signature =
        hexLower(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());

    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + accessKeyId_ + "/" +
                                       scope + ", SignedHeaders=" + signedHeaders +
                                       ", Signature=" + signature;
}

AWSAuth::AWSAuth(std::string service, AWSCredentials* credentials)
    : credentials_(credentials), service_(std::move(service)) {}

void AWSAuth::authorize(HTTPRequest& request) {
    credentials_->refresh();
    // Taken after the refresh, so a renewal just made is used. The values are a local copy, which
    // is why they can be moved into the temporary signer.
    AWSCredentials::Values v = credentials_->current();
    SigV4Auth(service_, std::move(v.region), std::move(v.accessKeyId),
              std::move(v.secretAccessKey), std::move(v.sessionToken))
        .authorize(request);
}

std::string uriEncodePath(const std::string& key) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size());
    // The unsigned type matters: a negative char would give a negative digit index for bytes above
    // 127. A space becomes "%20" and "%" becomes "%25", so encoding a key twice changes it.
    for (unsigned char c : key) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                          c == '~' || c == '/';
        if (kept) {
            out += char(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

void setSigningClockForTesting(std::time_t (*clock)()) {
    testClock.store(clock, std::memory_order_release);
}

}  // namespace plx
