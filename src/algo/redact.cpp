#include "algo/redact.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace plx {

namespace {

constexpr std::string_view kMask = "***";

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Parameter names whose values grant access: the signed-URL forms of the
// object stores (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token,
// X-Goog-Signature, Signature, sig, AWSAccessKeyId) and the usual token,
// password and key names.
bool isCredentialName(std::string_view name) {
    const std::string n = lowered(name);
    for (const char* part : {"signature", "credential", "token", "secret", "password"}) {
        if (n.find(part) != std::string::npos) return true;
    }
    for (const char* exact : {"sig", "key", "apikey", "api_key", "pwd", "passwd", "pass", "auth",
                              "authorization", "awsaccesskeyid", "code"}) {
        if (n == exact) return true;
    }
    return false;
}

// Appends the query or fragment text of a URL, values of credential
// parameters masked.
void appendParameters(std::string& out, std::string_view params) {
    size_t at = 0;
    while (at <= params.size()) {
        size_t end = params.find_first_of("&;#", at);
        if (end == std::string_view::npos) end = params.size();
        const std::string_view piece = params.substr(at, end - at);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() &&
            isCredentialName(piece.substr(0, eq))) {
            out.append(piece.substr(0, eq + 1));
            out.append(kMask);
        } else {
            out.append(piece);
        }
        if (end < params.size()) out += params[end];
        at = end + 1;
    }
}

}  // namespace

std::string redactCommandLine(const std::string& commandLine) {
    const std::string_view text(commandLine);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t mark = text.find("://"); mark != std::string_view::npos;
         mark = text.find("://", copied)) {
        size_t schemeStart = mark;
        while (schemeStart > copied && isSchemeChar(text[schemeStart - 1])) --schemeStart;
        if (schemeStart == mark || !std::isalpha(static_cast<unsigned char>(text[schemeStart]))) {
            out.append(text.substr(copied, mark + 3 - copied));
            copied = mark + 3;
            continue;
        }
        out.append(text.substr(copied, mark + 3 - copied));
        size_t urlEnd = mark + 3;
        while (urlEnd < text.size() && !isBlank(text[urlEnd])) ++urlEnd;
        const std::string_view rest = text.substr(mark + 3, urlEnd - mark - 3);
        // The authority ends at the path, the query or the fragment; its
        // user information at its last '@'.
        const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
        const size_t at = rest.substr(0, authorityEnd).rfind('@');
        size_t pos = 0;
        if (at != std::string_view::npos) {
            out.append(kMask);
            pos = at;
        }
        const size_t paramsStart = std::min(rest.find_first_of("?#", authorityEnd), rest.size());
        out.append(rest.substr(pos, paramsStart - pos));
        if (paramsStart < rest.size()) {
            out += rest[paramsStart];
            appendParameters(out, rest.substr(paramsStart + 1));
        }
        copied = urlEnd;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace plx
