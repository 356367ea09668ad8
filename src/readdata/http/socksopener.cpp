// The SOCKS5 opener: greeting, username/password sub-negotiation and the
// CONNECT request, with TLS to the target over the proxied stream.
#include <arpa/inet.h>
#include <openssl/bio.h>

#include <cstdint>
#include <cstdio>

#include "readdata/http/opener.h"
#include "readdata/http/openerutil.h"

namespace plx {

namespace {

// Both the user name and password of the login and a destination name travel behind a single
// length byte, so connect() checks each against this limit before it opens a socket.
constexpr size_t kMaxField = 255;  // one length byte

// Indexed directly by the reply code of the CONNECT answer, so the order of the entries matters.
// connect() looks up codes 1 to 8 only; a new entry needs the range check there widened too.
const char* const kReplyTexts[] = {
    "Succeeded",
    "General SOCKS server failure",
    "Connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
};

// A short write counts as failure. The flush is needed because the chain starts with a buffering
// BIO: without it the message could stay in memory while the next read waits for an answer to it.
bool sendAll(BIO* chain, const std::string& bytes) {
    return BIO_write(chain, bytes.data(), int(bytes.size())) == int(bytes.size()) && BIO_flush(chain) == 1;
}

// One BIO_read may deliver fewer bytes than asked for, so this loops until length bytes are in.
// End of stream and errors both give false, with into possibly filled in part.
bool readExactly(BIO* chain, unsigned char* into, int length) {
    int got = 0;
    while (got < length) {
        const int n = BIO_read(chain, into + got, length - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

std::string versionText(const char* what, unsigned char byte) {
    char text[64];
    // The byte is printed as a signed number, so 0x04 shows as 4 and 0xff as -1.
    std::snprintf(text, sizeof text, "%s %d\n", what, int(static_cast<signed char>(byte)));
    return text;
}

// The destination as address type and bytes: IPv4, IPv6 or a name the
// proxy resolves.
std::string destinationAddress(const std::string& host) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1)
        return std::string(1, '\x01') + std::string(reinterpret_cast<char*>(addr), 4);
    if (inet_pton(AF_INET6, host.c_str(), addr) == 1)
        return std::string(1, '\x04') + std::string(reinterpret_cast<char*>(addr), 16);
    // The length byte holds sizes up to 255 only. connect() refuses a longer name after this call
    // and before anything is sent, so a cut length never reaches the proxy.
    return std::string(1, '\x03') + char(host.size()) + host;
}

}  // namespace

SOCKS5Opener::SOCKS5Opener(const TLSSettings& settings, std::string host, std::string port, std::string user,
                           std::string password)
    : HTTPOpener(settings),
      proxyHost(std::move(host)),
      proxyPort(std::move(port)),
      proxyUser(std::move(user)),
      proxyPassword(std::move(password)) {}

BIO* SOCKS5Opener::connect(HTTPRequest& request, HTTPResponse& response) {
    // Hosts on the no-proxy list take the direct route of the base class; none of the proxy
    // settings are looked at for them.
    if (exemptFromProxy(request, noProxyList())) return HTTPOpener::connect(request, response);
    if (!usable(response)) return nullptr;
    unsigned port = 0;
    if (!destinationPort(request, response, port)) return nullptr;
    // Longer fields do not fit their length byte: refuse rather than send.
    if (proxyUser.size() > kMaxField || proxyPassword.size() > kMaxField) {
        fillFailure(response, "SOCKS5 user name or password longer than 255 bytes\n");
        return nullptr;
    }
    const std::string address = destinationAddress(request.host);
    if (address[0] == '\x03' && request.host.size() > kMaxField) {
        fillFailure(response, "SOCKS5 destination name longer than 255 bytes: " + request.host + "\n");
        return nullptr;
    }

    BIO* socket = tcpConnect(proxyHost, proxyPort, response);
    if (!socket) return nullptr;
    BIO* chain = addBuffer(socket);
    if (!chain) return nullptr;
    // From here on the chain is owned by this function, and every failed step has to leave through
    // this helper, which frees the buffer and the socket together. An empty text adds no message
    // of its own.
    auto fail = [&](const std::string& text) {
        if (!text.empty()) fillFailure(response, text);
        BIO_free_all(chain);
        return nullptr;
    };

    unsigned char reply[4];
    // The lengths are given explicitly because the strings contain zero bytes, at which the plain
    // constructor would stop. Login (method 2) is offered only when there is a user name; "no
    // authentication" (method 0) is offered in both cases.
    const std::string greeting = proxyUser.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!sendAll(chain, greeting) || !readExactly(chain, reply, 2)) return fail("");
    if (reply[0] != 5) return fail(versionText("Unknown SOCKS version", reply[0]));
    // A proxy that picks method 2 although no user name was offered falls through to the refusal
    // below. Method 0 skips both branches and goes straight to the request.
    if (reply[1] == 2 && !proxyUser.empty()) {
        // Version byte, then each field behind its length: user "ann" with password "pw" becomes
        // 1, 3, "ann", 2, "pw". An empty password is sent as length 0.
        std::string login(1, '\x01');
        login += char(proxyUser.size());
        login += proxyUser;
        login += char(proxyPassword.size());
        login += proxyPassword;
        if (!sendAll(chain, login) || !readExactly(chain, reply, 2)) return fail("");
        if (reply[0] != 1) return fail(versionText("Unknown basic auth version", reply[0]));
        if (reply[1] != 0) return fail("Basic auth failed\n");
    } else if (reply[1] != 0) {
        return fail("Auth methods not supported\n");
    }

    std::string connectRequest("\x05\x01\x00", 3);
    connectRequest += address;
    // The port goes out high byte first: 443 is sent as 0x01 0xbb.
    connectRequest += char(port >> 8);
    connectRequest += char(port & 0xff);
    if (!sendAll(chain, connectRequest) || !readExactly(chain, reply, 4)) return fail("");
    if (reply[0] != 5) return fail(versionText("Unknown SOCKS version", reply[0]));
    if (reply[1] >= 1 && reply[1] <= 8) return fail(std::string(kReplyTexts[reply[1]]) + "\n");
    if (reply[1] != 0 || reply[2] != 0) return fail("SOCKS protocol error\n");
    // Skip the bound address and port.
    unsigned char skip[257];
    // The address has to be consumed, or its bytes would be taken for the start of the target's
    // data. The lengths include two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6, and the length
    // byte plus 2 for a name, at most 257, the size of skip.
    int skipLength = 0;
    if (reply[3] == 1) {
        skipLength = 6;
    } else if (reply[3] == 4) {
        skipLength = 18;
    } else if (reply[3] == 3) {
        if (!readExactly(chain, skip, 1)) return fail("");
        skipLength = skip[0] + 2;
    }
    if (skipLength > 0 && !readExactly(chain, skip, skipLength)) return fail("");

    if (request.scheme != "https") return chain;
    // TLS has to run on the socket itself, so the buffer is taken off first. BIO_pop returns the
    // rest of the chain, and BIO_free then releases the buffer alone, where BIO_free_all on the
    // unpopped chain would close the socket as well.
    BIO* tunnel = BIO_pop(chain);
    BIO_free(chain);
    return finishChain(tunnel, request, response);
}

std::string SOCKS5Opener::name() const {
    return proxyDisplayName("socks5", proxyHost, proxyPort, proxyUser, proxyPassword);
}

}  // namespace plx
