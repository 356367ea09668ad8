// Base64 through OpenSSL's filter, splitting, URL composing, and the masking
// of credentials for display.
#include "readdata/http/textutil.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "readdata/http/httpmessage.h"

namespace plx {

namespace {

// Frees a whole chain from its head. Once two BIOs are joined by BIO_push, a BioChain holding the
// first one owns both, and neither may be freed separately.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioFree>;

// Gives 0 to 15, or -1 for a character that is no hex digit; percentDecode tests for that before
// it combines two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the argument's characters, so it must be copied before that text goes
// away. Text of nothing but blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool isCredentialParameter(std::string_view name) {
    for (const char* secret :
         {"X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token", "Signature", "AWSAccessKeyId"}) {
        if (equalsIgnoringCase(name, secret)) return true;
    }
    return false;
}

}  // namespace

// Bytes written to the filter come out encoded in the memory BIO behind it. An empty string is the
// answer to any failure, and also to empty input.
std::string base64Encode(const void* data, unsigned length, bool oneLine) {
    BIO* encoder = BIO_new(BIO_f_base64());
    BIO* memory = BIO_new(BIO_s_mem());
    // Until they are joined the two BIOs have no common owner, so a half-successful allocation is
    // cleaned up by hand; BIO_free accepts null.
    if (!encoder || !memory) {
        BIO_free(encoder);
        BIO_free(memory);
        return {};
    }
    BioChain chain(BIO_push(encoder, memory));
    if (oneLine) BIO_set_flags(encoder, BIO_FLAGS_BASE64_NO_NL);
    const char* bytes = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        // BIO_write takes an int length while length is unsigned, so large input goes through in
        // pieces. The filter carries incomplete groups of three bytes over from one piece to the
        // next, so the cuts do not show in the output.
        const int piece = int(std::min<size_t>(left, INT_MAX / 2));
        const int written = BIO_write(encoder, bytes, piece);
        if (written <= 0) return {};
        bytes += written;
        left -= size_t(written);
    }
    // The filter holds back the last incomplete group until it is flushed; without this the tail
    // and its "=" padding would be missing.
    if (BIO_flush(encoder) != 1) return {};
    char* text = nullptr;
    // text points into the memory BIO, which chain frees on return, so the characters are copied
    // into the result here.
    const long size = BIO_get_mem_data(memory, &text);
    return size > 0 ? std::string(text, size_t(size)) : std::string();
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    // Four characters decode to at most three bytes, so text.size() is always room enough. The
    // vector is not shrunk afterwards: the caller must use the returned count, and the bytes
    // behind it are not data.
    out.assign(text.size(), 0);
    if (text.empty() || text.size() > size_t(INT_MAX)) return 0;
    BIO* decoder = BIO_new(BIO_f_base64());
    BIO* memory = BIO_new_mem_buf(text.data(), int(text.size()));
    if (!decoder || !memory) {
        BIO_free(decoder);
        BIO_free(memory);
        return 0;
    }
    BioChain chain(BIO_push(decoder, memory));
    // By default the filter expects input broken into lines. Text without a newline needs this
    // flag, or OpenSSL would not decode it as one unbroken line.
    if (text.find('\n') == std::string::npos) BIO_set_flags(decoder, BIO_FLAGS_BASE64_NO_NL);
    int total = 0;
    // Reading stops at the end of the data or at the first error, and the two are not told apart:
    // the count covers what was decoded up to there.
    while (size_t(total) < out.size()) {
        const int got = BIO_read(decoder, out.data() + total, int(out.size()) - total);
        if (got <= 0) break;
        total += got;
    }
    return total;
}

std::vector<std::string> splitAtChar(const std::string& text, char separator) {
    std::vector<std::string> items;
    size_t position = 0;
    // "a,,b," gives "a", "" and "b": after "b" the position equals the size, so the loop ends
    // before it would add an empty last item.
    while (position < text.size()) {
        size_t end = text.find(separator, position);
        if (end == std::string::npos) end = text.size();
        items.emplace_back(text, position, end - position);
        position = end + 1;
    }
    return items;
}

// The parts are joined as they are, with no escaping. Empty parts take their separator with them,
// and a password is written only when there is a user name.
std::string composeUrl(const HTTPRequest& request) {
    std::string url = request.scheme + "://";
    if (!request.user.empty()) {
        url += request.user;
        if (!request.password.empty()) url += ":" + request.password;
        url += "@";
    }
    url += request.host;
    if (!request.port.empty()) url += ":" + request.port;
    url += request.path;
    if (!request.query.empty()) url += "?" + request.query;
    return url;
}

std::string percentDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so a cut-off "%4" at the end stays as it is. "%41"
        // gives 4 * 16 + 1 = 65, the letter "A".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            // A "%" without two hex digits after it is kept as it stands.
            decoded += text[i];
        }
    }
    return decoded;
}

void readNameValueLines(const std::string& text, std::multimap<std::string, std::string>& out) {
    constexpr size_t kLookedAt = 1023;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos) end = text.size();
        // Only the start of an overlong line counts; its rest is not a new line.
        std::string_view line(text.data() + position, std::min(end - position, kLookedAt));
        position = end + 1;
        // The comment is cut before the colon is looked for, so a "#" inside a value ends that
        // value too. Without a "#", find gives npos and the line stays whole.
        line = line.substr(0, line.find('#'));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The first colon separates: "Host: a:8080" gives "Host" and "a:8080". Repeated names are
        // all kept, since out is a multimap, and entries already in it stay.
        out.emplace(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
}

const char* const kRedacted = "<redacted>";

bool isSecretHeader(const std::string& name) {
    for (const char* secret :
         {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token", "Cookie", "Set-Cookie"}) {
        if (equalsIgnoringCase(name, secret)) return true;
    }
    return false;
}

// For the two authorization headers the text up to the first blank is kept, so "Basic abc" shows
// as "Basic <redacted>". A value without a blank, or one starting with it, is masked whole.
std::string redactHeaderValue(const std::string& name, const std::string& value) {
    if (isSecretHeader(name)) {
        // The scheme word ("Basic", "AWS4-HMAC-SHA256") helps debugging and
        // gives nothing away; cookies have none worth keeping.
        const bool credentials = equalsIgnoringCase(name, "Authorization") ||
                                 equalsIgnoringCase(name, "Proxy-Authorization");
        const size_t blank = value.find(' ');
        if (credentials && blank != std::string::npos && blank > 0)
            return value.substr(0, blank) + " " + kRedacted;
        return kRedacted;
    }
    if (equalsIgnoringCase(name, "Location") || equalsIgnoringCase(name, "Content-Location"))
        return redactUrl(value);
    return value;
}

std::string redactQuery(const std::string& query) {
    std::string shown;
    shown.reserve(query.size());
    size_t position = 0;
    // Running up to and including query.size() handles an empty last item, so a trailing "&"
    // survives: "a=1&Signature=x&" becomes "a=1&Signature=<redacted>&".
    while (position <= query.size()) {
        size_t end = query.find('&', position);
        if (end == std::string::npos) end = query.size();
        const std::string_view item(query.data() + position, end - position);
        const size_t equals = item.find('=');
        if (equals != std::string_view::npos && isCredentialParameter(item.substr(0, equals))) {
            shown.append(item.substr(0, equals + 1));
            shown += kRedacted;
        } else {
            shown.append(item);
        }
        if (end == query.size()) break;
        shown += '&';
        position = end + 1;
    }
    return shown;
}

std::string redactUrl(const std::string& url) {
    const size_t separator = url.find("://");
    const size_t authorityStart = separator == std::string::npos ? 0 : separator + 3;
    // Only "/" ends the authority, as in parseUrl: a password may hold "?",
    // "#" or "@", so the user information ends at the last "@" before it.
    size_t authorityEnd = url.find('/', authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    std::string shown = url.substr(0, authorityStart);
    size_t rest = authorityStart;
    // An empty authority is handled apart, because authorityEnd - 1 would wrap around at 0 and
    // make rfind search the whole text.
    const size_t at = authorityEnd == authorityStart ? std::string::npos : url.rfind('@', authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart) {
        const size_t colon = url.find(':', authorityStart);
        // Without a colon, find gives npos, which is larger than at; a colon behind the "@"
        // belongs to the port. In both cases there is no password and the user name is copied
        // unchanged.
        if (colon < at) {
            shown.append(url, authorityStart, colon + 1 - authorityStart);
            shown += kRedacted;
        } else {
            shown.append(url, authorityStart, at - authorityStart);
        }
        // Continuing at the "@" keeps a "?" inside the password from being taken for the start of
        // the query.
        rest = at;
    }
    const size_t question = url.find('?', rest);
    if (question == std::string::npos) {
        shown.append(url, rest, std::string::npos);
        return shown;
    }
    shown.append(url, rest, question + 1 - rest);
    size_t queryEnd = url.find('#', question + 1);
    if (queryEnd == std::string::npos) queryEnd = url.size();
    shown += redactQuery(url.substr(question + 1, queryEnd - question - 1));
    shown.append(url, queryEnd, std::string::npos);
    return shown;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace plx
