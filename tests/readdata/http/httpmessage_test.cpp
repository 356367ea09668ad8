// URL splitting, request writing and response reading over memory and
// socket BIO chains (no network).
#include "readdata/http/httpmessage.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace plx {
namespace {

// BIO_free_all walks the whole chain from its head, so one Chain holding the outermost BIO
// releases the filters and the source beneath it. Hold only the head, or a BIO is freed twice.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Chain = std::unique_ptr<BIO, BioFree>;

// A connection that delivers bytes and then ends, with the buffering filter
// on top as every opener builds it.
Chain connectionOf(const std::string& bytes) {
    BIO* source = BIO_new(BIO_s_mem());
    BIO_write(source, bytes.data(), int(bytes.size()));
    // An empty memory BIO by default reports -1 with a retry flag, as if more bytes might come.
    // Returning 0 makes running dry look like a closed connection, which the close-delimited and
    // cut-off cases depend on.
    BIO_set_mem_eof_return(source, 0);
    // BIO_push returns its first argument, so the Chain owns the buffering filter at the head, and
    // the source through it.
    return Chain(BIO_push(BIO_new(BIO_f_buffer()), source));
}

// Drains what a reader left behind. It must read through the same head, because the buffering
// filter may already have pulled later bytes out of the source.
std::string unread(BIO* connection) {
    std::string rest;
    char buffer[4096];
    int got;
    while ((got = BIO_read(connection, buffer, sizeof buffer)) > 0) rest.append(buffer, size_t(got));
    return rest;
}

TEST(ParseUrl, SplitsIntoSevenFields) {
    struct Case {
        std::string url, scheme, host, port, user, password, path, query;
    };
    // The expected columns follow the struct's order, not the order in the URL. The odd rows pin
    // the split rules: without a slash "?x" stays in the host, an "@" after the first slash
    // belongs to the path, "u:p:q" splits at its first colon, and so does "[::1]", which gives
    // host "[" and port ":1]".
    const std::vector<Case> cases = {
        {"http://me:pw@example:8080/a/b?x=1", "http", "example", "8080", "me", "pw", "/a/b", "x=1"},
        {"http://me@example:8080/a/b?x=1", "http", "example", "8080", "me", "", "/a/b", "x=1"},
        {"http://h?x", "http", "h?x", "", "", "", "", ""},
        {"s3bucket/key", "", "s3bucket", "", "", "", "/key", ""},
        {"https://h/p?a=1?b=2", "https", "h", "", "", "", "/p", "a=1?b=2"},
        {"http://u:p:q@h/x@y", "http", "h", "", "u", "p:q", "/x@y", ""},
        {"http://[::1]/x", "http", "[", ":1]", "", "", "/x", ""},
        {"", "", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // Starting each output as "old" shows that parseUrl overwrites all seven, clearing those
        // the URL lacks.
        std::string scheme = "old", host = "old", port = "old", user = "old", password = "old", path = "old",
                    query = "old";
        ASSERT_TRUE(parseUrl(c.url, scheme, host, port, user, password, path, query));
        EXPECT_EQ(std::vector<std::string>({scheme, host, port, user, password, path, query}),
                  std::vector<std::string>({c.scheme, c.host, c.port, c.user, c.password, c.path, c.query}))
            << c.url;
    }
    // Parsing into a used request puts the method back to GET but keeps the headers, so a caller
    // can set headers before parse, whereas a method has to be set after it.
    HTTPRequest request;
    request.method = "HEAD";
    request.headers["Range"] = "bytes=0-1";
    ASSERT_TRUE(request.parse("http://h/p"));
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.size(), 1u);
}

// Runs write against a memory sink and returns exactly the bytes that came out, with write's own
// result in ok.
std::string written(const HTTPRequest& request, bool& ok) {
    Chain sink(BIO_new(BIO_s_mem()));
    ok = request.write(sink.get());
    char* data = nullptr;
    // The data pointer refers to memory the sink owns, so the bytes are copied into the returned
    // string before the sink is freed.
    const long size = BIO_get_mem_data(sink.get(), &data);
    return std::string(data, size_t(size));
}

// Headers come out sorted by name, so Connection precedes Host although it was set later. The
// expected text also shows that a tab is allowed in a value and that a body adds no Content-Length
// of its own.
TEST(HTTPRequestWrite, RequestLineHeadersInMapOrderAndBody) {
    HTTPRequest request;
    ASSERT_TRUE(request.parse("http://h/p?x=1"));
    request.headers["Host"] = "h";
    request.headers["Connection"] = "close";
    request.headers["X-Tab"] = "a\tb";
    request.body = "payload";
    bool ok = false;
    EXPECT_EQ(written(request, ok), "GET /p?x=1 HTTP/1.1\r\nConnection: close\r\nHost: h\r\nX-Tab: a\tb\r\n\r\npayload");
    EXPECT_TRUE(ok);

    // With everything cleared, the path falls back to "/", no "?" is written for the empty query,
    // and the request line still says HTTP/1.1 although version is 10.
    request.path.clear();
    request.query.clear();
    request.headers.clear();
    request.body.clear();
    request.version = 10;
    EXPECT_EQ(written(request, ok), "GET / HTTP/1.1\r\n\r\n");
}

TEST(HTTPRequestWrite, RefusesTextThatWouldForgeLinesOrHeaders) {
    struct Case {
        std::string what;
        std::function<void(HTTPRequest&)> spoil;
    };
    // Each entry spoils one field of an otherwise valid request, so a refusal can only come from
    // that field. The NUL path passes its length, 4, because the string would otherwise end at
    // "/a".
    const std::vector<Case> cases = {
        {"method with CRLF", [](HTTPRequest& r) { r.method = "GET\r\nX: y"; }},
        {"method with blank", [](HTTPRequest& r) { r.method = "GET /evil"; }},
        {"empty method", [](HTTPRequest& r) { r.method.clear(); }},
        {"path with CRLF", [](HTTPRequest& r) { r.path = "/a HTTP/1.1\r\nHost: evil\r\n\r\nGET /b"; }},
        {"path with blank", [](HTTPRequest& r) { r.path = "/a b"; }},
        {"path with NUL", [](HTTPRequest& r) { r.path = std::string("/a\0b", 4); }},
        {"query with LF", [](HTTPRequest& r) { r.query = "x=1\nInjected: 1"; }},
        {"query with DEL", [](HTTPRequest& r) { r.query = "x=\x7f"; }},
        {"header value with CRLF", [](HTTPRequest& r) { r.headers["Range"] = "bytes=0-1\r\nCookie: stolen"; }},
        {"header value with bare CR", [](HTTPRequest& r) { r.headers["Range"] = "a\rb"; }},
        {"header value with control", [](HTTPRequest& r) { r.headers["Range"] = "a\x01"; }},
        {"header name with colon", [](HTTPRequest& r) { r.headers["X: y"] = "z"; }},
        {"header name with LF", [](HTTPRequest& r) { r.headers["X\nY"] = "z"; }},
        {"empty header name", [](HTTPRequest& r) { r.headers[""] = "z"; }},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        ASSERT_TRUE(request.parse("http://h/p"));
        c.spoil(request);
        EXPECT_FALSE(request.invalidText().empty()) << c.what;
        bool ok = true;
        // The sink must stay empty, not just the result be false: the whole request has to be
        // checked before the first byte goes out, or a peer would receive half of it.
        EXPECT_EQ(written(request, ok), "") << c.what;
        EXPECT_FALSE(ok) << c.what;
    }
}

struct ReadCase {
    std::string name;
    std::string bytes;
    bool ok;
    std::string content;
    // True reads the response as the answer to a HEAD request. Header tests use it so that their
    // input needs no body framing.
    bool head = false;
};

void checkReads(const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        Chain connection = connectionOf(c.bytes);
        HTTPResponse response;
        EXPECT_EQ(response.read(connection.get(), c.head), c.ok) << c.name;
        // Content is compared only after a successful read, so the content given in failing cases
        // is a mere filler.
        if (c.ok) {
            EXPECT_EQ(response.content, c.content) << c.name;
        }
    }
}

TEST(HTTPResponseRead, StatusLine) {
    struct Case {
        std::string line;
        bool ok;
        int version, status;
        std::string reason;
    };
    // The version is stored as major times ten plus minor, so 1.0 gives 10 and 0.9 gives 9. The
    // blank after the status is required even when the reason is empty. A bare LF ends a line too,
    // and all CRs before it are dropped while blanks stay: "Fine  here \r\r\n" gives "Fine  here
    // ".
    const std::vector<Case> cases = {
        {"HTTP/1.0 404 Not Found\r\n", true, 10, 404, "Not Found"},
        {"HTTP/1.1 200 OK\n", true, 11, 200, "OK"},
        {"HTTP/0.9 200 Fine  here \r\r\n", true, 9, 200, "Fine  here "},
        {"HTTP/1.1 204 \r\n", true, 11, 204, ""},
        {"HTTP/1.1 200\r\n", false, 0, 0, ""},
        {"HTTP/2 200 OK\r\n", false, 0, 0, ""},
        {"HTTP/1.10 200 OK\r\n", false, 0, 0, ""},
        {"HTTPS/1.1 200 OK\r\n", false, 0, 0, ""},
        {"HTTP/1.1 2x0 OK\r\n", false, 0, 0, ""},
        {"HTTP/1.1  200 OK\r\n", false, 0, 0, ""},
        {"HTTP/1.1 2000 OK\r\n", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // The added line end is the empty line that closes the header block. For the empty case it
        // becomes the status line itself, which must fail.
        Chain connection = connectionOf(c.line + "\r\n");
        HTTPResponse response;
        ASSERT_EQ(response.read(connection.get(), true), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(response.version, c.version) << c.line;
        EXPECT_EQ(response.status, c.status) << c.line;
        EXPECT_EQ(response.reason, c.reason) << c.line;
    }
}

TEST(HTTPResponseRead, HeadersAreLowerCasedJoinedAndFolded) {
    Chain connection = connectionOf(
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: a\r\n"
        "X-Folded: one\r\n"
        "\t two\r\n"
        "SET-COOKIE:b\r\n"
        "Server: \t kept trailing \t\r\n"
        "Empty:\r\n"
        "\r\n");
    HTTPResponse response;
    ASSERT_TRUE(response.read(connection.get(), true));
    // Repeated names join with a bare comma, and a folded line is appended with its leading blanks
    // intact: "one" and "\t two" give "one\t two". Blanks before a value are dropped, those after
    // it are kept.
    const std::map<std::string, std::string> expected = {
        {"set-cookie", "a,b"}, {"x-folded", "one\t two"}, {"server", "kept trailing \t"}, {"empty", ""}};
    EXPECT_EQ(response.headers, expected);

    // A continuation needs a header to continue, so it fails as the first line. Input ending
    // inside a header line is accepted, even without a line end.
    checkReads({
        {"leading continuation", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, ""},
        {"line without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, ""},
        {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, ""},
        {"end of input ends the header block", "HTTP/1.1 200 OK\r\nA: b", true, "", true},
    });
}

TEST(HTTPResponseRead, OverlongLinesAndHeaderBlocksFail) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // 1022 bytes with the line end are the most a line may hold.
    const std::string longest = "X-Pad: " + std::string(1022 - 9, 'a') + "\r\n";
    // The 9 taken off above is 7 for "X-Pad: " and 2 for the line end: 7 + 1013 + 2 = 1022.
    ASSERT_EQ(longest.size(), 1022u);
    // One byte more must not be read as two lines, the second a forged header.
    const std::string forged = "X-Pad: " + std::string(1022 - 7, 'a') + "Injected: yes\r\n";
    std::string block;
    // Each line is 102 to 104 bytes, far below the line limit, but 700 of them add up to 72690,
    // above 65536. Only the total can make this case fail.
    for (int i = 0; i < 700; ++i) block += "X-Many-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
    checkReads({
        {"longest line", status + longest + "\r\n", true, "", true},
        {"one byte over", status + "X-Pad: " + std::string(1022 - 8, 'a') + "\r\n\r\n", false, "", true},
        {"forged header", status + forged + "\r\n", false, "", true},
        {"overlong status line", "HTTP/1.1 200 " + std::string(1100, 'r') + "\r\n\r\n", false, "", true},
        {"header block over 64 KiB", status + block + "\r\n", false, "", true},
    });
}

// The cases fix an order of precedence: HEAD, 204 and 304 have no body whatever the headers say;
// then chunked as the last coding wins over Content-Length; any other coding makes the length
// ignored and reads to the end; then Content-Length applies; with neither, the body runs until the
// connection closes.
TEST(HTTPResponseRead, BodyFraming) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Several sizes sit on numeric edges. 2147483648 and hex 80000000 are both 2^31, one more than
    // a signed 32-bit integer holds. Hex 10000000000000004 is 2^64 + 4, which would wrap to 4 in
    // 64 bits and match the four bytes "abcd", so the overflow itself must be caught.
    checkReads({
        {"content-length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", true, "hello"},
        {"content-length zero", ok + "Content-Length: 0\r\n\r\nEXTRA", true, ""},
        {"repeated equal lengths", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"short body", ok + "Content-Length: 5\r\n\r\nhel", false, ""},
        {"conflicting lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, ""},
        {"length not a number", ok + "Content-Length: 5x\r\n\r\nhello", false, ""},
        {"negative length", ok + "Content-Length: -1\r\n\r\nhello", false, ""},
        {"length beyond 32 bits", ok + "Content-Length: 2147483648\r\n\r\nhello", false, ""},
        {"HEAD reads no body", ok + "Content-Length: 5000\r\n\r\n", true, "", true},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true, "abcd"},
        {"chunked, extensions and trailer",
         ok + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n", true,
         "abc0123456789"},
        {"chunked wins over content-length",
         ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true, "abcd"},
        {"chunked as the last coding", ok + "Transfer-Encoding: gzip, Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, "ab"},
        {"closed before the final empty line", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n", false, ""},
        {"closed before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", false, ""},
        {"chunk shorter than its size", ok + "Transfer-Encoding: chunked\r\n\r\n8\r\nabcd", false, ""},
        {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", false, ""},
        {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabcd\r\n0\r\n\r\n", false, ""},
        {"chunk size overflowing", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000004\r\nabcd\r\n0\r\n\r\n",
         false, ""},
        {"chunk beyond 32 bits", ok + "Transfer-Encoding: chunked\r\n\r\n80000000\r\nabcd\r\n0\r\n\r\n", false, ""},
        {"close-delimited", ok + "Server: x\r\n\r\nto the end\r\nof input", true, "to the end\r\nof input"},
        {"close-delimited after another coding", ok + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd", true,
         "abcd"},
        {"close-delimited HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", true, "old"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray", true, ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nstray", true, ""},
        {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, "gone"},
    });
}

TEST(HTTPResponseRead, ATunnelAnswerEndsAtItsHeaderBlock) {
    Chain connection = connectionOf("HTTP/1.0 200 Connection established\r\nProxy-agent: p\r\n\r\nTLS bytes");
    HTTPResponse response;
    // The last argument marks the answer to a tunnel request. Without it, this response has no
    // length and would be read to the end, swallowing the bytes that belong to the tunnelled
    // protocol.
    ASSERT_TRUE(response.read(connection.get(), false, true));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content, "");
    EXPECT_EQ(unread(connection.get()), "TLS bytes");

    // Assigning frees the earlier chain. A refused tunnel is read as an ordinary response despite
    // the flag, so its body remains available.
    connection = connectionOf(
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied");
    HTTPResponse refused;
    ASSERT_TRUE(refused.read(connection.get(), false, true));
    EXPECT_EQ(refused.content, "denied");
}

TEST(HTTPResponseRead, BodiesNeverExceedTheRoomTheCallerGave) {
    const std::string ok = "HTTP/1.1 206 Partial Content\r\n";
    struct Case {
        std::string name, bytes;
        bool ok;
    };
    // Each framing is tried with exactly 10 bytes and with 11. In the last case the chunks of 6
    // and 5 both fit alone, so the limit has to be applied to the running total.
    const std::vector<Case> cases = {
        {"length fits exactly", ok + "Content-Length: 10\r\n\r\n0123456789", true},
        {"length over the room", ok + "Content-Length: 11\r\n\r\n0123456789X", false},
        {"close-delimited fits", ok + "\r\n0123456789", true},
        {"close-delimited over the room", ok + "\r\n0123456789X", false},
        {"chunks fit", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", true},
        {"chunks over the room", ok + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789X\r\n0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        // Guard bytes around the caller's room show any write past it.
        std::string buffer(14, '#');
        HTTPResponse into;
        // The room is the middle 10 of 14 bytes, leaving two guard bytes on each side.
        into.receiveInto(buffer.data() + 2, 10);
        // A successful read must replace this old length, since body() is expected to give all 10
        // bytes afterwards.
        into.bodyLength = 7;  // left from an earlier exchange
        Chain connection = connectionOf(c.bytes);
        EXPECT_EQ(into.read(connection.get(), false), c.ok) << c.name;
        // Checked for failing reads as well: an oversized body may be refused, but it must not
        // spill over first.
        EXPECT_EQ(buffer.substr(0, 2) + buffer.substr(12), "####") << c.name;
        EXPECT_EQ(into.content, "") << c.name;
        if (c.ok) {
            EXPECT_EQ(into.body(), "0123456789") << c.name;
        }

        // The same bytes again with the response's own storage: maxContent sets the same limit of
        // 10 where no caller buffer is given.
        HTTPResponse limited;
        limited.maxContent = 10;
        connection = connectionOf(c.bytes);
        EXPECT_EQ(limited.read(connection.get(), false), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(limited.content, "0123456789") << c.name;
        }
    }
}

// A socket carries the body in pieces of any size, as a real server sends.
class SocketConnection : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        serverEnd = ends[1];
        // BIO_CLOSE hands ends[0] to the chain, so freeing connection closes that socket.
        connection.reset(BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(ends[0], BIO_CLOSE)));
    }
    void TearDown() override {
        // A std::thread destroyed while still joinable terminates the process, so it is joined
        // here, before the fixture's members go away.
        if (server.joinable()) server.join();
    }
    // Sends bytes in random pieces from another thread, then closes.
    void serve(std::string bytes) {
        // Sending needs its own thread, because a write blocks once the socket's buffer is full
        // and the test is what empties it. The bytes are moved into the lambda so that they
        // outlive this call.
        server = std::thread([this, bytes = std::move(bytes)] {
            // The fixed seed gives the same sequence of piece sizes on each run.
            std::mt19937 random(11);
            size_t sent = 0;
            while (sent < bytes.size()) {
                const size_t piece = std::min<size_t>(bytes.size() - sent, 1 + random() % 70000);
                const ssize_t n = ::write(serverEnd, bytes.data() + sent, piece);
                if (n <= 0) break;
                // A write may take fewer bytes than offered, so progress follows its return value,
                // not the piece size.
                sent += size_t(n);
            }
            ::close(serverEnd);
        });
    }
    static std::string pattern(size_t size) {
        std::string bytes(size, '\0');
        // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is
        // 1. A lost or doubled 256-byte block therefore shows up.
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
        return bytes;
    }

    // Closed by the sending thread in serve, which is what signals the end of input to the reader.
    int serverEnd = -1;
    Chain connection;
    std::thread server;
};

TEST_F(SocketConnection, RangedBodyGoesStraightIntoTheCallersBuffer) {
    const std::string body = pattern(3 << 20);
    serve("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Larger than the 3 MiB body, so body() has to report the length received and not the room
    // offered.
    std::vector<char> buffer(4 << 20);
    HTTPResponse response;
    response.receiveInto(buffer.data(), buffer.size());
    ASSERT_TRUE(response.read(connection.get(), false));
    EXPECT_EQ(response.status, 206);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(response.body() == body);
    EXPECT_TRUE(response.content.empty());
}

TEST_F(SocketConnection, CloseDelimitedBodyArrivesWhole) {
    const std::string body = pattern(1 << 20);
    // There is no length or coding here, so only the sender's close marks the end of the body.
    serve("HTTP/1.0 200 OK\r\n\r\n" + body);
    HTTPResponse response;
    ASSERT_TRUE(response.read(connection.get(), false));
    EXPECT_TRUE(response.content == body);
}

TEST_F(SocketConnection, ChunkedBodyArrivesWhole) {
    const std::string body = pattern(1 << 20);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 1048576 bytes make three chunks of 300000, sent with size 493e0, and a last one of 148576,
    // size 24460, where substr stops at the end.
    for (size_t at = 0; at < body.size(); at += 300000) {
        const std::string piece = body.substr(at, 300000);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The zero-sized chunk and the empty line after it are both needed for the body to count as
    // complete.
    serve(chunked + "0\r\n\r\n");
    HTTPResponse response;
    ASSERT_TRUE(response.read(connection.get(), false));
    EXPECT_TRUE(response.content == body);
}

}  // namespace
}  // namespace plx
