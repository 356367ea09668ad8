// Base64, splitting, URL composing and the masking of credentials.
#include "readdata/http/textutil.h"

#include <gtest/gtest.h>

#include <random>

#include "readdata/http/httpmessage.h"

namespace plx {
namespace {

TEST(Base64, LineBreaksFollowTheOneLineFlag) {
    const std::string three = "abc";
    EXPECT_EQ(base64Encode(three.data(), 3, true), "YWJj");
    EXPECT_EQ(base64Encode(three.data(), 3, false), "YWJj\n");
    EXPECT_EQ(base64Encode("a", 1, true), "YQ==");
    EXPECT_EQ(base64Encode("", 0, true), "");

    const std::string bytes48(48, 'x'), bytes49(49, 'x');
    const std::string one = base64Encode(bytes48.data(), 48, false);
    EXPECT_EQ(one.size(), 65u);
    EXPECT_EQ(one.find('\n'), 64u);
    const std::string two = base64Encode(bytes49.data(), 49, false);
    ASSERT_EQ(two.find('\n'), 64u);
    EXPECT_EQ(two.substr(65), "eA==\n");
    EXPECT_EQ(base64Encode(bytes49.data(), 49, true).find('\n'), std::string::npos);
}

TEST(Base64, DecodeLeavesBytesAtTheFrontOfATextSizedVector) {
    std::vector<uint8_t> out;
    EXPECT_EQ(base64Decode("YWJj", out), 3);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");

    EXPECT_LE(base64Decode("", out), 0);
    EXPECT_LE(base64Decode("!!!!", out), 0);
}

TEST(Base64, RoundTripsOneLineAndBrokenText) {
    std::mt19937 random(7);
    for (unsigned length : {1u, 2u, 47u, 48u, 49u, 100u, 1000u}) {
        std::string bytes(length, '\0');
        for (char& c : bytes) c = char(random());
        for (bool oneLine : {true, false}) {
            const std::string text = base64Encode(bytes.data(), length, oneLine);
            std::vector<uint8_t> out;
            ASSERT_EQ(base64Decode(text, out), int(length)) << length << " " << oneLine;
            EXPECT_EQ(std::string(out.begin(), out.begin() + length), bytes);
        }
    }
}

TEST(SplitAtChar, KeepsInnerEmptyItemsAndDropsATrailingOne) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a,,b", {"a", "", "b"}},
        {",a,", {"", "a"}},
        {"", {}},
        {",", {""}},
        {" a , b", {" a ", " b"}},
        {"abc", {"abc"}},
    };
    for (const auto& [text, items] : cases) EXPECT_EQ(splitAtChar(text, ','), items) << text;
}

TEST(ComposeUrl, InvertsParseUrl) {
    for (const std::string url :
         {"http://u:p@example:8080/a/b?x=1", "https://u@h/p", "http://h", "http://h:81?q"}) {
        HTTPRequest request;
        ASSERT_TRUE(request.parse(url));
        EXPECT_EQ(composeUrl(request), url);
    }
}

TEST(PercentDecode, DecodesHexPairsAndKeepsStrayPercents) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b", "a b"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%g1", "%g1"}, {"%4", "%4"}, {"%%41", "%A"},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percentDecode(text), decoded) << text;
}

TEST(ReadNameValueLines, TrimsCutsCommentsAndKeepsDuplicates) {
    std::multimap<std::string, std::string> out;
    readNameValueLines(" a : 1 # note\nno colon\nb:2:3\n#x: y\na:4\r\n" + std::string(1100, 'z') + ":tail\n", out);
    const std::multimap<std::string, std::string> expected = {{"a", "1"}, {"a", "4"}, {"b", "2:3"}};
    EXPECT_EQ(out, expected);
}

TEST(Redaction, HeadersAreMaskedByName) {
    struct Case {
        std::string name, value, shown;
    };
    const std::vector<Case> cases = {
        {"Authorization", "Basic dTpw", "Basic <redacted>"},
        {"authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=f00", "AWS4-HMAC-SHA256 <redacted>"},
        {"Proxy-Authorization", "Basic c2VjcmV0", "Basic <redacted>"},
        {"X-Amz-Security-Token", "TOKEN", "<redacted>"},
        {"Cookie", "session=abc def", "<redacted>"},
        {"set-cookie", "a,b", "<redacted>"},
        {"Authorization", "opaque", "<redacted>"},
        {"location", "https://u:pw@h/x?X-Amz-Signature=abc", "https://u:<redacted>@h/x?X-Amz-Signature=<redacted>"},
        {"Range", "bytes=0-9", "bytes=0-9"},
        {"X-Amz-Date", "20260101T000000Z", "20260101T000000Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactHeaderValue(c.name, c.value), c.shown) << c.name;
}

TEST(Redaction, UrlsLoseTheirPasswordAndSignatures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@proxy:3128", "http://user:<redacted>@proxy:3128"},
        {"user:secret@proxy:3128", "user:<redacted>@proxy:3128"},
        {"socks5://user@proxy", "socks5://user@proxy"},
        {"http://u:p@ss@host/x", "http://u:<redacted>@host/x"},
        {"http://host/a@b:c", "http://host/a@b:c"},
        {"http://u:pa?ss@host/x", "http://u:<redacted>@host/x"},
        {"http://u:pa#ss@host", "http://u:<redacted>@host"},
        {"http://host?X-Amz-Signature=s", "http://host?X-Amz-Signature=<redacted>"},
        {"https://b.s3/k?X-Amz-Credential=AK%2F1&x=2&x-amz-signature=ff&X-Amz-Security-Token=T#f",
         "https://b.s3/k?X-Amz-Credential=<redacted>&x=2&x-amz-signature=<redacted>&X-Amz-Security-Token=<redacted>#f"},
        {"https://h/k?Signature=s&AWSAccessKeyId=A", "https://h/k?Signature=<redacted>&AWSAccessKeyId=<redacted>"},
        {"http://h:80/p?a=1&&b", "http://h:80/p?a=1&&b"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redactUrl(url), shown) << url;
}

}  // namespace
}  // namespace plx
