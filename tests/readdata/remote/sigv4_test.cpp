// Object-store request signing against python3-botocore's S3 signer, and the
// encoding of object keys into request paths.
#include "readdata/remote/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// 2024-01-31 23:59:59 UTC.
constexpr std::time_t kFixedTime = 1706745599;
// The same instant as kFixedTime, written as text. The signer reads the time_t through the clock
// while the oracle is given this string, so the two constants must change together or every
// signature differs.
constexpr char kFixedTimestamp[] = "20240131T235959Z";

std::time_t sigv4FixedClock() {
    return kFixedTime;
}

// Fixes the signing clock for one scope. The reset sits in the destructor because a failing ASSERT
// returns from the test early, and later tests must not inherit the fixed time.
class FixedClock {
  public:
    FixedClock() { setSigningClockForTesting(&sigv4FixedClock); }
    ~FixedClock() { setSigningClockForTesting(nullptr); }
};

// Two lower-case digits per byte, so "\xc3\xa9" gives "c3a9". The loop variable is unsigned
// because a negative char would be widened to an int printed as ffffffc3, which the three-byte
// buffer would cut to "ff".
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// One request to sign, given as it stands before signing. signedHeaders is lower-case, sorted and
// joined by semicolons; in these rows Range, Connection, Accept and Content-Length are sent but
// not listed there.
struct SigningCase {
    const char* name;
    std::string method;
    std::string key;  // the object key as the user names it
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // before signing
    std::string body;
    std::string token;
    std::string region;
    std::string signedHeaders;  // what the Authorization must list
};

// Signing twice must give the same request: every exchange of a retried or
// redirected request signs it again.
TEST(SigV4Auth, AuthorizationEqualsBotocoreS3Signer) {
    const std::string token(1500, 'T');
    const std::vector<SigningCase> cases = {
        {"GET without token", "GET", "dir/x.bam", "",
         {{"Range", "bytes=0-1048575"}, {"Connection", "close"}}, "", "", "us-east-1",
         "host;x-amz-content-sha256;x-amz-date"},
        {"session token", "GET", "dir/x.bam", "", {{"Range", "bytes=5-9"}}, "", token,
         "us-east-1", "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
        {"lower-case method", "get", "x.bam", "", {}, "", "", "eu-west-1",
         "host;x-amz-content-sha256;x-amz-date"},
        {"lower-case head", "head", "x.bam", "", {}, "", "", "eu-west-1",
         "host;x-amz-content-sha256;x-amz-date"},
        {"padded meta headers", "GET", "x.bam", "",
         {{"x-amz-meta-a", "  v  "}, {"X-Amz-Meta-B", "\ta  b \t c "}, {"Accept", "*/*"}}, "",
         "", "us-east-1", "host;x-amz-content-sha256;x-amz-date;x-amz-meta-a;x-amz-meta-b"},
        {"key with blanks, reserved and non-ASCII bytes", "GET",
         "dir one/a b+c=d&e?f#g%h:i@j,k;l$m!n*o'p(q)r[s]t~u_v-w.x/\xc3\xa9\xff.bam", "", {}, "",
         token, "us-east-1", "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
        {"body, content type and query", "put", "up/load.txt", "versionId=3",
         {{"Content-Type", "text/plain"}, {"Content-Length", "999"}}, "hello\n", "",
         "ap-south-1", "content-type;host;x-amz-content-sha256;x-amz-date"},
    };

    // Must outlive the authorize calls below, since the oracle signs for kFixedTimestamp.
    FixedClock clock;
    testsupport::TempDir dir;
    std::vector<HTTPRequest> signedRequests;
    std::string json = "[";
    for (const SigningCase& c : cases) {
        HTTPRequest request;
        request.method = c.method;
        request.scheme = "https";
        request.host = "examplebucket.s3.amazonaws.com";
        // The path is encoded before signing and the key has no leading slash of its own. The
        // encoded result is compared with the oracle's path further down.
        request.path = uriEncodePath("/" + c.key);
        request.query = c.query;
        request.body = c.body;
        for (const auto& [name, value] : c.headers) request.headers[name] = value;
        SigV4Auth signer("s3", c.region, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                         c.token);
        signer.authorize(request);
        // The second call meets the headers left by the first, Authorization among them. It has to
        // replace them and keep them out of the new signature, or the comparison with the oracle
        // fails.
        signer.authorize(request);
        signedRequests.push_back(request);

        // The text starts as "[", so a size above 1 means that an element is already there and
        // needs a comma after it.
        if (json.size() > 1) json += ",";
        // The key travels as hex because one case holds the byte 0xff, which is not valid UTF-8
        // and so cannot stand in JSON text. Method and headers come from the case, not from the
        // request, which the signer has changed by now.
        json += "{\"method\":" + loopback::json(c.method) + ",\"host\":" + loopback::json(request.host) +
                ",\"key_hex\":" + loopback::json(hex(c.key)) + ",\"query\":" + loopback::json(c.query) +
                ",\"body\":" + loopback::json(c.body) + ",\"token\":" + loopback::json(c.token) +
                ",\"region\":" + loopback::json(c.region) + ",\"service\":\"s3\"" +
                ",\"access\":\"AKIDEXAMPLE\"" +
                ",\"secret\":\"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\"" +
                ",\"timestamp\":" + loopback::json(kFixedTimestamp) + ",\"headers\":[";
        // Pairs of name and value with their padding left in, so the oracle has to normalise
        // blanks such as "\ta  b \t c " by itself.
        for (size_t i = 0; i < c.headers.size(); ++i)
            json += std::string(i ? "," : "") + "[" + loopback::json(c.headers[i].first) + "," +
                    loopback::json(c.headers[i].second) + "]";
        json += "]}";
    }
    json += "]";
    testsupport::writeFile(dir.file("cases.json"), json);

    // The Debian python3 with python3-botocore first; the oracle exits 77
    // when its python3 lacks botocore.
    int status = 77;
    std::string out;
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        out = testsupport::capture(std::string(python) + " " + quote(PLX_SIGV4_ORACLE) + " " +
                                       quote(dir.file("cases.json")),
                                   &status);
        // Only 77 moves on to the next interpreter. Another failure, such as 1 from a Python
        // error, ends the loop and is reported by the ASSERT below instead of being hidden by a
        // second attempt.
        if (status != 77) break;
    }
    REQUIRE_AVAILABLE(status != 77, "python3 with botocore (python3-botocore) is missing");
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> lines = testsupport::lines(out);
    // Cases and answers are paired by index alone, so a missing or extra line would shift the
    // comparisons after it.
    ASSERT_EQ(lines.size(), cases.size()) << out;

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const HTTPRequest& request = signedRequests[i];
        // Three fields per line: the encoded path, the Authorization value, and the canonical
        // request, which is only printed when the signatures differ.
        const std::vector<std::string> expected = testsupport::splitTabs(lines[i]);
        ASSERT_EQ(expected.size(), 3u) << lines[i];
        EXPECT_EQ(request.path, expected[0]);
        EXPECT_EQ(request.headers.at("Authorization"), expected[1])
            << "botocore's canonical request:\n"
            << expected[2];
        // The text on both sides of the list anchors it, so an additional signed header at either
        // end fails too.
        EXPECT_NE(request.headers.at("Authorization").find(", SignedHeaders=" +
                                                           cases[i].signedHeaders + ", "),
                  std::string::npos);
        // Lower-case methods must leave the signer in upper case. The cast is needed because
        // toupper is undefined for negative char values.
        std::string upper = cases[i].method;
        for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(request.method, upper);
        // The length follows the body and not the caller: the case that passes "999" with the body
        // "hello\n" must end with "6".
        EXPECT_EQ(request.headers.at("Content-Length"), std::to_string(cases[i].body.size()));
        EXPECT_EQ(request.headers.at("Host"), request.host);
        // Without a token the header must be absent, not present with an empty value.
        EXPECT_EQ(request.headers.count("X-Amz-Security-Token"), cases[i].token.empty() ? 0u : 1u);
    }
    // The SHA-256 of zero bytes, as the first case has an empty body.
    EXPECT_EQ(signedRequests[0].headers.at("X-Amz-Content-SHA256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Encoding works byte by byte, so a two-byte UTF-8 character becomes two escapes. A percent sign
// is itself escaped, which means that a path must be encoded exactly once: "/a%20b" would turn
// into "/a%2520b".
TEST(UriEncodePath, KeepsUnreservedCharactersAndSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dir/x.bam", "/dir/x.bam"},
        {"/A-Z_a-z.0~9/", "/A-Z_a-z.0~9/"},
        {"/a b", "/a%20b"},
        {"/a+b=c&d?e#f%g", "/a%2Bb%3Dc%26d%3Fe%23f%25g"},
        {"/\xc3\xa9\x01\x7f", "/%C3%A9%01%7F"},
        {"", ""},
    };
    for (const auto& [key, path] : cases) EXPECT_EQ(uriEncodePath(key), path) << key;
}

}  // namespace

}  // namespace plx
