// The credential provider: the ini reader, the choice of source and region,
// role credentials from a loopback stand-in for the metadata service, and
// the signer that renews them.
#include "readdata/remote/awscredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "credentialsenv.h"
#include "loopbackserver.h"
#include "readdata/remote/sigv4.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::httpAnswer;
using testsupport::LoopbackServer;
using StringMap = std::map<std::string, std::string>;

// A realistic session token: base64 characters with "/", "+" and "=".
std::string longToken(size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string t;
    for (size_t i = 0; i + 2 < n; ++i) t += kAlphabet[(i * 7 + 3) % 64];
    return t + "==";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::string isoTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

TEST(LoadIniProfile, ReadsTheWantedSection) {
    const std::string token = longToken(1500);
    const std::string file =
        "# leading comment\n"
        "[default]\n"
        "aws_access_key_id = AKD   # trailing comment\n"
        "  aws_secret_access_key=SKD\r\n"
        "[ work ]\n"
        "aws_access_key_id=AKW\n"
        "key with blanks  =  value ; no comment\n"
        "empty =\n"
        "[profile work]\n"
        "not a setting, but outside the wanted section\n"
        "[work]\n"
        "aws_access_key_id = AKW2\n"
        "aws_session_token = " + token + "\n"
        "tail = after the long line\n";
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        int result;
        StringMap map;
    };
    const std::vector<Case> cases = {
        {"default", file, "default", 0, {{"aws_access_key_id", "AKD"}, {"aws_secret_access_key", "SKD"}}},
        {"work, both of its sections, whole long line", file, "work", 0,
         {{"aws_access_key_id", "AKW2"},
          {"key with blanks", "value ; no comment"},
          {"empty", ""},
          {"aws_session_token", token},
          {"tail", "after the long line"}}},
        {"names are case-sensitive", file, "Work", 0, {}},
        {"a line without = in the section", "[default]\na = 1\nbroken\nb = 2\n", "default", -1,
         {{"a", "1"}}},
        {"a line without = elsewhere", "[other]\nbroken\n[default]\na=1", "default", 0,
         {{"a", "1"}}},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir.file("ini"), c.text);
        StringMap map;
        EXPECT_EQ(loadIniProfile(dir.file("ini"), c.section, map, nullptr), c.result);
        EXPECT_EQ(map, c.map);
    }
    StringMap map;
    EXPECT_EQ(loadIniProfile(dir.file("missing"), "default", map, nullptr), -1);
}

TEST(LoadIniProfile, StampSkipsUnchangedOrRecentFiles) {
    testsupport::TempDir dir;
    const std::string path = dir.file("credentials");
    testsupport::writeFile(path, "[default]\na = 1\n");
    const std::time_t old = std::time(nullptr) - 1000;
    const timeval times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);

    StringMap map;
    std::atomic<int64_t> stamp{0};
    EXPECT_EQ(loadIniProfile(path, "default", map, &stamp), 0);
    EXPECT_EQ(stamp.load(), int64_t(old));
    EXPECT_EQ(map["a"], "1");

    map.clear();
    EXPECT_EQ(loadIniProfile(path, "default", map, &stamp), 1) << "unchanged file";
    EXPECT_TRUE(map.empty());

    stamp = std::time(nullptr) - 10;
    EXPECT_EQ(loadIniProfile(dir.file("missing"), "default", map, &stamp), 1)
        << "a stamp under 300 s old answers without looking";

    stamp = old - 1;
    EXPECT_EQ(loadIniProfile(path, "default", map, &stamp), 0) << "newer file";
    EXPECT_EQ(stamp.load(), int64_t(old));
}

class Credentials : public testsupport::CredentialsEnvironment {};

TEST_F(Credentials, SourceRegionAndKeysFromEnvironmentAndFiles) {
    const std::string token = longToken(1500);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;  // "{home}" replaced
        std::vector<std::pair<const char*, std::string>> files;  // under the home
        std::string error = {};  // "" when construction succeeds; "{home}" replaced
        std::string stderrText = {};
        std::string source = {};  // "{home}" replaced
        std::string region = {};
        AWSCredentials::Values values = {};
    };
    const std::string credentials =
        "[default]\naws_access_key_id = AKD\naws_secret_access_key = SKD\n"
        "[profile work]\naws_access_key_id = AKP\naws_secret_access_key = SKP\n"
        "[work]\naws_access_key_id = AKW\naws_secret_access_key = SKW\n"
        "aws_session_token = " + token + "\n";
    const std::vector<Case> cases = {
        {"only AWS_ACCESS_KEY_ID",
         {{"AWS_ACCESS_KEY_ID", "AKE"}},
         {},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set",
         "Environment variable AWS_SECRET_ACCESS_KEY is not set"},
        {"only AWS_SECRET_ACCESS_KEY",
         {{"AWS_SECRET_ACCESS_KEY", "SKE"}},
         {},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set",
         "Environment variable AWS_ACCESS_KEY_ID is not set"},
        {"environment keys win over the file",
         {{"AWS_ACCESS_KEY_ID", "AKE"},
          {"AWS_SECRET_ACCESS_KEY", "SKE"},
          {"AWS_SESSION_TOKEN", "TKE"},
          {"AWS_DEFAULT_REGION", "eu-central-1"}},
         {{".aws/credentials", credentials}, {".aws/config", "[default]\nregion = us-west-2\n"}},
         "", "", "", "eu-central-1",
         {"AKE", "SKE", "TKE", "eu-central-1"}},
        {"profile work from both files, 1,500-character token, region with a comment",
         {{"AWS_DEFAULT_PROFILE", "work"}},
         {{".aws/credentials", credentials},
          {".aws/config",
           "[default]\nregion = us-west-2\n[profile work]\nregion = wrong-1\n"
           "[work]\nregion = ap-northeast-2   # the team's\n"}},
         "", "", "{home}/.aws/credentials", "ap-northeast-2",
         {"AKW", "SKW", token, "ap-northeast-2"}},
        {"empty session token, default region",
         {},
         {{".aws/credentials", "[default]\naws_access_key_id=A\naws_secret_access_key=S\n"
                               "aws_session_token=\n"}},
         "", "", "{home}/.aws/credentials", "us-east-1",
         {"A", "S", "", "us-east-1"}},
        {"AWS_CONFIG_FILE missing",
         {{"AWS_CONFIG_FILE", "{home}/nowhere"}, {"AWS_ACCESS_KEY_ID", "A"},
          {"AWS_SECRET_ACCESS_KEY", "S"}},
         {},
         "Failed to load from AWS_CONFIG_FILE {home}/nowhere"},
        {"AWS_CONFIG_FILE missing but AWS_DEFAULT_REGION set",
         {{"AWS_CONFIG_FILE", "{home}/nowhere"}, {"AWS_DEFAULT_REGION", "sa-east-1"},
          {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
         {},
         "", "", "", "sa-east-1",
         {"A", "S", "", "sa-east-1"}},
        {"AWS_CONFIG_FILE replaces the home's config",
         {{"AWS_CONFIG_FILE", "{home}/conf"}, {"AWS_ACCESS_KEY_ID", "A"},
          {"AWS_SECRET_ACCESS_KEY", "S"}},
         {{"conf", "[default]\nregion=eu-north-1\n"}, {".aws/config", "[default]\nregion=x-1\n"}},
         "", "", "", "eu-north-1",
         {"A", "S", "", "eu-north-1"}},
        {"nothing configured", {}, {}, "No aws credential configured"},
        {"credentials file with a line without =",
         {},
         {{".aws/credentials", "[default]\naws_access_key_id\n"}},
         "No aws credential configured"},
        {"credentials file without the profile",
         {{"AWS_DEFAULT_PROFILE", "absent"}},
         {{".aws/credentials", credentials}},
         "No aws credential configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& [name, value] : c.env)
            ::setenv(name, replaceAll(value, "{home}", home()).c_str(), 1);
        for (const auto& [relative, text] : c.files) writeHomeFile(relative, text);

        testing::internal::CaptureStderr();
        std::unique_ptr<AWSCredentials> made;
        const std::string error =
            testsupport::errorOf([&] { made = std::make_unique<AWSCredentials>(); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        if (!c.error.empty()) {
            EXPECT_EQ(error, replaceAll(c.error, "{home}", home()));
            continue;
        }
        ASSERT_TRUE(made) << error;
        EXPECT_EQ(made->source(), replaceAll(c.source, "{home}", home()));
        const AWSCredentials::Values v = made->current();
        EXPECT_EQ(v.accessKeyId, c.values.accessKeyId);
        EXPECT_EQ(v.secretAccessKey, c.values.secretAccessKey);
        EXPECT_EQ(v.sessionToken, c.values.sessionToken);
        EXPECT_EQ(v.region, c.region);
        EXPECT_TRUE(made->refresh());
    }
}

// Answers the three metadata documents; the role document and the zone are
// settable per case. Paths not listed get 404.
struct MetadataScript {
    std::string roles = httpAnswer(200, "plx-role\nsecond-role\n");
    std::string document;
    std::string zone = httpAnswer(200, "xx-east-1a");
    std::string extraPath;  // one more path and its answer
    std::string extraAnswer;

    std::string operator()(const std::string& path) const {
        if (path == "/latest/meta-data/iam/security-credentials/") return roles;
        if (path == "/latest/meta-data/iam/security-credentials/plx-role") return document;
        if (path == "/latest/meta-data/placement/availability-zone") return zone;
        if (!extraPath.empty() && path == extraPath) return extraAnswer;
        return httpAnswer(404, "");
    }
};

std::string roleDocument(const std::string& expiration, const std::string& key = "ASIAROLE") {
    return "{\n"
           "  \"Code\" : \"Success\",\n"
           "  \"LastUpdated\" : \"2024-01-31T22:00:00Z\",\n"
           "  \"Type\" : \"AWS-HMAC\",\n"
           "  \"AccessKeyId\" : \"" + key + "\",\n"
           "  \"SecretAccessKey\" : \"role/secret+key\",\n"
           "  \"Token\" : \"role-token==\",\n"
           "  \"Expiration\" : \"" + expiration + "\"\n"
           "}\n";
}

TEST_F(Credentials, RoleCredentialsFromTheMetadataService) {
    const std::time_t expires = std::time(nullptr) + 3600;
    MetadataScript script;
    script.document = httpAnswer(200, roleDocument(isoTime(expires)));
    LoopbackServer metadata(script);
    ::setenv("PLENARIX_AWS_METADATA_ADDRESS", metadata.address().c_str(), 1);
    ::setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);  // the instance's region replaces it

    testing::internal::CaptureStderr();
    AWSCredentials credentials;
    EXPECT_EQ(credentials.source(), ".");
    AWSCredentials::Values v = credentials.current();
    EXPECT_EQ(v.accessKeyId, "ASIAROLE");
    EXPECT_EQ(v.secretAccessKey, "role/secret+key");
    EXPECT_EQ(v.sessionToken, "role-token==");
    EXPECT_EQ(v.region, "xx-east-1");
    EXPECT_EQ(credentials.stamp(), int64_t(expires));
    EXPECT_EQ(metadata.requests(), 3);

    // Valid for an hour: no request until it nears its end.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(credentials.refresh());
    EXPECT_EQ(metadata.requests(), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("role/secret+key"), std::string::npos);
    EXPECT_EQ(err.find("role-token"), std::string::npos);

    const std::vector<std::string> log = metadata.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].substr(0, log[0].find("\r\n")),
              "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1");
    EXPECT_NE((log[0] + "\r\n").find("\r\nHost: " + metadata.address() + "\r\n"), std::string::npos)
        << log[0];
}

TEST_F(Credentials, FetchInstanceCredentialsCases) {
    const std::time_t now = std::time(nullptr);
    LoopbackServer elsewhere([](const std::string&) {
        return httpAnswer(200, roleDocument("2030-01-01T00:00:00Z", "ASIAELSEWHERE"));
    });
    const std::string roleUrl = "/latest/meta-data/iam/security-credentials/plx-role";
    struct Case {
        const char* name;
        MetadataScript script;
        int64_t expiryBefore;
        int result;
        int64_t expiryAfter;
        int requests;
    };
    auto with = [](std::string document, std::string zone = httpAnswer(200, "xx-east-1a")) {
        MetadataScript s;
        s.document = std::move(document);
        s.zone = std::move(zone);
        return s;
    };
    MetadataScript sameHostRedirect =
        with(httpAnswer(302, "", "Location: " + roleUrl + "-v2\r\n"));
    sameHostRedirect.extraPath = roleUrl + "-v2";
    sameHostRedirect.extraAnswer = httpAnswer(200, roleDocument("20300101T000000Z"));
    const std::vector<Case> cases = {
        {"compact expiration", with(httpAnswer(200, roleDocument("20300101T000000Z"))), 0, 0,
         1893456000, 3},
        {"ISO expiration", with(httpAnswer(200, roleDocument("2030-01-01T00:00:00Z"))), 0, 0,
         1893456000, 3},
        {"expiry under 300 s away fetches again",
         with(httpAnswer(200, roleDocument("2030-01-01T00:00:00Z"))), int64_t(now) + 200, 0,
         1893456000, 3},
        {"expiry far away fetches nothing", with(""), int64_t(now) + 400, 1, int64_t(now) + 400,
         0},
        {"unparsable expiration keeps the expiry", with(httpAnswer(200, roleDocument("soon"))), 0,
         0, 0, 3},
        {"a document without keys", with(httpAnswer(200, "{\n  \"Code\" : \"Failure\"\n}\n")),
         0, -1, 0, 2},
        {"role document missing", with(httpAnswer(404, "")), 0, -1, 0, 2},
        {"zone missing: no expiry recorded",
         with(httpAnswer(200, roleDocument("2030-01-01T00:00:00Z")), httpAnswer(500, "")), 0,
         -1, 0, 3},
        {"oversized document",
         with(httpAnswer(200, roleDocument("2030-01-01T00:00:00Z") + std::string(70000, ' '))),
         0, -1, 0, 2},
        {"redirect on the service followed", sameHostRedirect, 0, 0, 1893456000, 4},
        {"redirect off the service refused",
         with(httpAnswer(302, "", "Location: http://" + elsewhere.address() + "/doc\r\n")), 0,
         -1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer metadata(c.script);
        ::setenv("PLENARIX_AWS_METADATA_ADDRESS", metadata.address().c_str(), 1);
        StringMap map;
        std::atomic<int64_t> expiry{c.expiryBefore};
        EXPECT_EQ(fetchInstanceCredentials(map, &expiry), c.result);
        EXPECT_EQ(expiry.load(), c.expiryAfter);
        EXPECT_EQ(metadata.requests(), c.requests);
        if (c.result == 0) {
            EXPECT_EQ(map["AccessKeyId"], "ASIAROLE");
            EXPECT_EQ(map["Region"], "xx-east-1");
        }
    }

    // Role names steer the request path: only the IAM character set passes.
    for (const char* role : {"", "../../user-data", "a b", "role?x"}) {
        MetadataScript script;
        script.roles = httpAnswer(200, std::string(role) + "\n");
        LoopbackServer metadata(script);
        ::setenv("PLENARIX_AWS_METADATA_ADDRESS", metadata.address().c_str(), 1);
        StringMap map;
        EXPECT_EQ(fetchInstanceCredentials(map, nullptr), -1) << role;
        EXPECT_EQ(metadata.requests(), 1) << role;
    }
}

TEST_F(Credentials, ZoneWithoutDigitsGivesAnEmptyRegion) {
    MetadataScript script;
    script.document = httpAnswer(200, roleDocument("2030-01-01T00:00:00Z"));
    script.zone = httpAnswer(200, "local\r\n");
    LoopbackServer metadata(script);
    ::setenv("PLENARIX_AWS_METADATA_ADDRESS", metadata.address().c_str(), 1);
    StringMap map;
    EXPECT_EQ(fetchInstanceCredentials(map, nullptr), 0);
    EXPECT_EQ(map["Region"], "");
}

std::time_t fixedClock() {
    return 1706745599;
}

TEST_F(Credentials, AWSAuthSignsWithTheProvidersValues) {
    ::setenv("AWS_ACCESS_KEY_ID", "AKE", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "SKE", 1);
    ::setenv("AWS_SESSION_TOKEN", "TKE", 1);
    ::setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);
    AWSCredentials credentials;
    setSigningClockForTesting(&fixedClock);
    HTTPRequest viaProvider, direct;
    for (HTTPRequest* r : {&viaProvider, &direct}) {
        r->method = "GET";
        r->host = "bucket.s3.amazonaws.com";
        r->path = "/k";
    }
    AWSAuth("s3", &credentials).authorize(viaProvider);
    SigV4Auth("s3", "eu-west-1", "AKE", "SKE", "TKE").authorize(direct);
    setSigningClockForTesting(nullptr);
    EXPECT_EQ(viaProvider.headers, direct.headers);
    EXPECT_NE(viaProvider.headers["Authorization"].find("/eu-west-1/s3/aws4_request"),
              std::string::npos);
}

// The one getAWSCredentials call of this program: a failed construction
// publishes nothing, and the next call tries again.
TEST_F(Credentials, ProviderIsBuiltOnceAfterAFailure) {
    EXPECT_EQ(testsupport::errorOf([] { getAWSCredentials(); }), "No aws credential configured");
    ::setenv("AWS_ACCESS_KEY_ID", "AKE", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "SKE", 1);
    AWSCredentials* first = getAWSCredentials();
    ASSERT_NE(first, nullptr);
    ::setenv("AWS_ACCESS_KEY_ID", "OTHER", 1);
    EXPECT_EQ(getAWSCredentials(), first);
    EXPECT_EQ(first->current().accessKeyId, "AKE");
}

}  // namespace

}  // namespace plx
