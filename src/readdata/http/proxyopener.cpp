// The HTTP proxy opener: one CONNECT tunnel per connection, Basic proxy
// credentials once the proxy asks, and the "proxy-authenticate" parser.
#include <openssl/bio.h>

#include <cstring>

#include "readdata/http/opener.h"
#include "readdata/http/openerutil.h"

namespace plx {

namespace {

// Reaches a destination through an HTTP proxy: it connects to the proxy, sends CONNECT and, on a
// 200, hands back the tunnel, with TLS to the destination inside it for https. When the proxy
// answers 407 and offers Basic, the credentials object is installed and a second connection
// repeats the request with it. That object is shared under a lock and stays, so later connections
// send credentials at once. The parser splits the proxy's challenge header, reading ahead one name
// to tell a parameter from the next scheme.
constexpr size_t kMaxToken = 1023;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDelimiter(char c) {
    // strchr also matches the terminating null, so a zero byte in the text ends a token too.
    return std::strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr;
}

// A cursor over the header text, which it refers to and does not copy, so the text must outlive
// it. Check atEnd before peek or skip.
class ChallengeReader {
  public:
    explicit ChallengeReader(const std::string& text) : text(text) {}

    bool atEnd() const { return pos == text.size(); }
    char peek() const { return text[pos]; }
    void skip() { ++pos; }
    size_t position() const { return pos; }
    void rewind(size_t to) { pos = to; }

    // Answers whether any blank was skipped.
    bool skipBlanks() {
        const size_t start = pos;
        while (!atEnd() && isBlank(text[pos])) ++pos;
        return pos != start;
    }

    bool token(std::string& out, bool lowerCase) {
        const size_t start = pos;
        while (!atEnd() && !isDelimiter(text[pos])) ++pos;
        // An empty token fails, as does one over 1023 characters. The position is not restored
        // then, which suits callers that give up on failure.
        if (pos == start || pos - start > kMaxToken) return false;
        out.assign(text, start, pos - start);
        if (lowerCase)
            for (char& c : out) c = lowerAscii(c);
        return true;
    }

    // At the opening quote; a backslash takes the next character as it is.
    bool quoted(std::string& out) {
        out.clear();
        ++pos;
        while (!atEnd()) {
            char c = text[pos++];
            if (c == '"') return true;
            if (c == '\\') {
                if (atEnd()) return false;
                c = text[pos++];
            }
            // Tested before appending, so exactly 1023 characters still fit. An escaped character
            // counts as one.
            if (out.size() == kMaxToken) return false;
            out += c;
        }
        return false;
    }

  private:
    const std::string& text;
    size_t pos = 0;
};

}  // namespace

// For "Basic realm=x, NTLM" the outer loop reads the scheme "basic", the inner loop the parameter
// realm=x and then the name "ntlm". No "=" follows, so the reader goes back and the outer loop
// takes "ntlm" as a scheme. On false the list may hold the challenges read so far and should not
// be used.
bool parseAuthChallenges(const std::string& value, std::vector<AuthChallenge>& challenges) {
    challenges.clear();
    ChallengeReader in(value);
    in.skipBlanks();
    while (!in.atEnd()) {
        AuthChallenge challenge;
        if (!in.token(challenge.scheme, true)) return false;
        const bool blanks = in.skipBlanks();
        if (in.atEnd()) {
            challenges.push_back(std::move(challenge));
            break;
        }
        if (!blanks) {
            // No parameters: only a list separator may follow (a token68 fails).
            if (in.peek() != ',') return false;
            in.skip();
            in.skipBlanks();
            challenges.push_back(std::move(challenge));
            continue;
        }
        for (;;) {
            // Remembered because a name and a scheme look alike until the next character is seen.
            const size_t nameStart = in.position();
            std::string name;
            if (!in.token(name, true)) return false;
            in.skipBlanks();
            if (in.atEnd() || in.peek() != '=') {
                // The name was the next challenge's scheme (a last one may
                // stand alone: "Basic realm=x, NTLM").
                in.rewind(nameStart);
                break;
            }
            in.skip();
            in.skipBlanks();
            std::string paramValue;
            if (in.atEnd()) return false;
            if (in.peek() == '"') {
                if (!in.quoted(paramValue)) return false;
            } else if (!in.token(paramValue, false)) {
                return false;
            }
            in.skipBlanks();
            if (!in.atEnd()) {
                // Parameters must be separated by commas: "a=b c=d" is refused, while a comma at
                // the very end is accepted.
                if (in.peek() != ',') return false;
                in.skip();
            }
            challenge.params.emplace_back(std::move(name), std::move(paramValue));
            in.skipBlanks();
            if (in.atEnd()) break;
        }
        challenges.push_back(std::move(challenge));
    }
    // An empty or blank value reaches this point without a challenge and counts as a failure.
    return !challenges.empty();
}

HTTPProxyOpener::HTTPProxyOpener(const TLSSettings& settings, HTTPRequest connectRequest)
    : HTTPOpener(settings), connectRequest(std::move(connectRequest)) {}

HTTPProxyOpener::~HTTPProxyOpener() = default;

// The pointer stays good after the lock is released, because the object is set once and lives as
// long as the opener.
HTTPAuth* HTTPProxyOpener::installedAuth() const {
    std::lock_guard<std::mutex> lock(authLock);
    return proxyAuth.get();
}

BIO* HTTPProxyOpener::connect(HTTPRequest& request, HTTPResponse& response) {
    if (exemptFromProxy(request, noProxyList())) return HTTPOpener::connect(request, response);
    unsigned port = 0;
    // Settled before the proxy is contacted. CONNECT needs a number, so an https request without a
    // port asks for "example.com:443".
    if (!destinationPort(request, response, port)) return nullptr;
    // Threads share the opener: each connection names its own target.
    HTTPRequest tunnel = connectRequest;
    tunnel.path = request.host + ":" + std::to_string(port);
    tunnel.headers["Host"] = request.host;

    // The second round is for the credentials learned from a 407. An opener that already has them
    // sends them in the first round, and a refusal then ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The qualified call runs the direct opener on the proxy's address; a virtual call would
        // come back here. The tunnel's scheme is "http", so this chain is a buffer over the
        // socket.
        BIO* chain = HTTPOpener::connect(tunnel, response);
        if (!chain) return nullptr;
        HTTPAuth* auth = installedAuth();
        if (auth) auth->authorize(tunnel);
        // The proxy's answer is read apart: the caller's response may send
        // bodies into the caller's buffer, and a refusal's page is no body.
        HTTPResponse answer;
        if (!tunnel.write(chain) || !answer.read(chain, false, true)) {
            // No status: the client reports the failed connection.
            response.status = 0;
            BIO_free_all(chain);
            return nullptr;
        }
        response.version = answer.version;
        response.status = answer.status;
        response.reason = std::move(answer.reason);
        response.headers = std::move(answer.headers);
        response.content = std::move(answer.content);
        if (response.status == 200) {
            response.headers.clear();
            response.clearBody();
            if (request.scheme != "https") return chain;
            // TLS must sit directly on the socket with a buffer above it, so the old buffer is
            // taken off and freed alone. BIO_pop answers the rest of the chain, which finishChain
            // then owns.
            BIO* socket = BIO_pop(chain);
            BIO_free(chain);
            return finishChain(socket, request, response);
        }
        // Each refusal drops the connection, so a retry starts on a fresh one.
        BIO_free_all(chain);
        // Some proxies (tinyproxy) refuse wrong proxy credentials with 401;
        // no server saw this request, so the refusal is the proxy's.
        if (response.status == 401 && auth) {
            fillFailure(response, "Proxy authentiation failed\n");
            return nullptr;
        }
        // Other refusals, such as 403, go back with the proxy's own status, headers and content.
        if (response.status != 407) return nullptr;

        const auto header = response.headers.find("proxy-authenticate");
        if (header == response.headers.end()) return nullptr;
        std::vector<AuthChallenge> challenges;
        if (!parseAuthChallenges(header->second, challenges)) {
            fillFailure(response,
                        "Failed to parse authentiation challenge: " + header->second + "\n");
            return nullptr;
        }
        // Credentials went out with this request and were refused, so sending the same ones again
        // would not help.
        if (auth) {
            fillFailure(response, "Proxy authentiation failed\n");
            return nullptr;
        }
        std::string unsupported;
        bool basic = false;
        for (const AuthChallenge& challenge : challenges) {
            if (challenge.scheme == "basic") {
                basic = true;
                break;
            }
            unsupported += "Unsupported authentication scheme: " + challenge.scheme;
        }
        if (!basic) {
            fillFailure(response, unsupported);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(authLock);
            // Two threads can both arrive here after a 407. The first installs the object;
            // replacing it would free one that another thread may be using.
            if (!proxyAuth) proxyAuth = std::make_unique<BasicAuth>(true);
        }
        response.headers.clear();
        response.clearBody();
    }
    // Satisfies the return type: a second round has credentials installed, and with them each
    // outcome above returns.
    return nullptr;
}

std::string HTTPProxyOpener::name() const {
    return proxyDisplayName(connectRequest.scheme, connectRequest.host, connectRequest.port,
                            connectRequest.user, connectRequest.password);
}

}  // namespace plx
