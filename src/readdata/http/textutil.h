// Base64 and the small text helpers of the network code (also used by
// sealed model files elsewhere). Base64 runs through OpenSSL's filter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

struct HTTPRequest;

// ASCII case folding of protocol text (header names, schemes, host names):
// independent of the locale.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Base64 with the standard alphabet and "=" padding; oneLine writes no line
// breaks, otherwise lines of 64 characters each end with "\n".
std::string base64Encode(const void* data, unsigned length, bool oneLine);
// Decodes into the front of out, which is resized to text.size(); answers
// the number of decoded bytes (0 or less when nothing decoded).
int base64Decode(const std::string& text, std::vector<uint8_t>& out);

// Items between separators; empty items kept except a trailing one; an
// empty text gives none. Items are not trimmed.
std::vector<std::string> splitAtChar(const std::string& text, char separator);

// The inverse of parseUrl.
std::string composeUrl(const HTTPRequest& request);
std::string percentDecode(const std::string& text);
// "name: value" lines, "#" comments cut, trimmed; lines without ":" skipped.
void readNameValueLines(const std::string& text, std::multimap<std::string, std::string>& out);

// Secrets never reach standard error, an opener name or an error text: these
// are the one place that masks them. The mask text:
extern const char* const kRedacted;
// True for headers that carry credentials (Authorization,
// Proxy-Authorization, X-Amz-Security-Token, Cookie, Set-Cookie; any case).
bool isSecretHeader(const std::string& name);
// A header value fit for display: a secret header keeps only its scheme word
// when it has one ("Basic <redacted>"); a location header is shown through
// redactUrl; anything else is unchanged.
std::string redactHeaderValue(const std::string& name, const std::string& value);
// A URL (or a proxy address without scheme) fit for display: the password
// of the user information and the values of credential query parameters
// (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token, Signature,
// AWSAccessKeyId; any case) are masked; the rest stays as it stands.
std::string redactUrl(const std::string& url);
// A query string (without "?") with the credential parameters masked.
std::string redactQuery(const std::string& query);

}  // namespace plx
