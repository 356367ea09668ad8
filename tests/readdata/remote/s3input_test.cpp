// s3:// inputs end to end: s3inputDriver runs on the objects of a loopback stand-in
// of the object store (tests/support/s3server.py: HTTPS with the test CA's
// wildcard certificate for the bucket's virtual host, every request's
// signature recomputed with botocore), reached through the CONNECT
// stand-in, which tunnels every host to it, so that no name is resolved.
// samtools reads the local copies of the objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "support/loopback.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using loopback::Logged;
using loopback::StandIn;
using testsupport::quote;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr char kHostSuffix[] = ".s3.loopback.test";
constexpr char kBucketHost[] = "bucket.s3.loopback.test";
constexpr char kKeyId[] = "AKIDLOOPBACKSTORE";
constexpr char kSecret[] = "loopback/Store+Secret=Key1";
constexpr char kRegion[] = "eu-loop-1";
// Object keys as the user names them: one plain, one with blanks, a '%'
// (which must not survive as an escape) and non-ASCII bytes.
constexpr char kPlainKey[] = "dir/x.bam";
constexpr char kOddKey[] = "dir/a b%41\xc3\xa9.bam";
constexpr char kOddKeyPath[] = "/dir/a%20b%2541%C3%A9.bam";

// A session token shaped like the store's: long, with '/', '+' and '='.
std::string sessionToken() {
    std::string token = "FwoGZXIvYXdzE";
    for (int k = 0; token.size() < 400; ++k) token += "Q" + std::to_string(k * 7919) + "/+=";
    return token;
}

bool haveBotocore() {
    return testsupport::run(quote(loopback::python()) + " -c 'import botocore' 2>/dev/null") == 0;
}

// One bucket served by the stand-in, with or without a session token it
// demands (and, with getStatus, answering every GET with that status), and
// the proxy that tunnels every CONNECT to it.
class ObjectStore {
  public:
    ObjectStore(const std::string& dir, const std::string& name, const std::string& root,
                const std::string& certs, const std::string& token, int getStatus = 0) {
        std::vector<std::string> args = {"--root",       root,
                                         "--host",       kBucketHost,
                                         "--access-key", kKeyId,
                                         "--secret",     kSecret,
                                         "--region",     kRegion,
                                         "--cert",       certs + "/s3.pem",
                                         "--key",        certs + "/s3.key"};
        if (!token.empty()) args.insert(args.end(), {"--token", token});
        if (getStatus) args.insert(args.end(), {"--get-status", std::to_string(getStatus)});
        server = std::make_unique<StandIn>(dir, name, "s3server.py", args);
        if (server->ready()) {
            proxy = std::make_unique<StandIn>(
                dir, name + "-proxy", "connectproxy.py",
                std::vector<std::string>{"--route-to", std::to_string(server->port())});
        }
    }

    bool ready() const { return proxy && proxy->ready(); }

    std::unique_ptr<StandIn> server;
    std::unique_ptr<StandIn> proxy;
};

// The objects, their local copies and the two stores, made once for all
// tests of this file.
class S3Site {
  public:
    static S3Site& get() {
        static S3Site site;
        return site;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    TempDir dir;
    std::string local;  // the BAM every object holds, indexed
    std::string certs;
    std::unique_ptr<ObjectStore> plain;    // long-term keys
    std::unique_ptr<ObjectStore> tokens;   // temporary keys: a session token
    std::unique_ptr<ObjectStore> failing;  // temporary keys; opens, then every GET fails
    bool ok = false;

  private:
    S3Site() {
        if (!testsupport::haveSamtools() || !haveBotocore()) return;
        certs = loopback::certificates();
        // The s3inputDriver takes only inputs with a read group.
        const std::string medium = bamtest::generateMediumBam(dir);
        local = file("local.bam");
        if (certs.empty() || medium.empty() ||
            testsupport::run("samtools addreplacerg --no-PG -r '@RG\tID:g1\tSM:s3' -o " +
                             quote(local) + " " + quote(medium) + " && samtools index " +
                             quote(local)) != 0) {
            return;
        }
        const std::string root = file("objects");
        std::filesystem::create_directories(root + "/dir");
        for (const char* key : {kPlainKey, kOddKey}) {
            std::filesystem::create_hard_link(local, root + "/" + key);
            std::filesystem::create_hard_link(local + ".bai", root + "/" + key + ".bai");
        }
        std::filesystem::create_directories(file("home"));
        plain = std::make_unique<ObjectStore>(dir.path, "plain", root, certs, "");
        tokens = std::make_unique<ObjectStore>(dir.path, "tokens", root, certs, sessionToken());
        failing =
            std::make_unique<ObjectStore>(dir.path, "failing", root, certs, sessionToken(), 500);
        ok = plain->ready() && tokens->ready() && failing->ready();
    }
};

#define REQUIRE_SITE()                                                                   \
    do {                                                                                 \
        REQUIRE_SAMTOOLS();                                                              \
        REQUIRE_AVAILABLE(haveBotocore(), "python3-botocore is missing");                \
        ASSERT_TRUE(S3Site::get().ok) << "setting up the object-store stand-ins failed"; \
    } while (0)

struct S3Outcome {
    int status = -1;
    std::string err;
};

// The s3inputDriver on store with args (a shell fragment), in a clean environment
// but for the proxy, the CA and the keys given: an empty home, no other
// proxy or credential setting, a metadata address that refuses.
S3Outcome s3inputDriver(const ObjectStore& store, const std::string& args, const std::string& secret,
               const std::string& token = "") {
    const S3Site& site = S3Site::get();
    std::string env = "env";
    for (const char* name :
         {"AWS_SESSION_TOKEN", "AWS_DEFAULT_PROFILE", "AWS_CONFIG_FILE",
          "AWS_SHARED_CREDENTIALS_FILE", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy",
          "NO_PROXY", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
        env += std::string(" -u ") + name;
    }
    const auto set = [&env](const std::string& name, const std::string& value) {
        env += " " + quote(name + "=" + value);
    };
    set("HOME", site.file("home"));
    set("http_proxy", "http://127.0.0.1:" + std::to_string(store.proxy->port()));
    set("SSL_CERT_FILE", site.certs + "/ca.pem");
    set("PLENARIX_S3_HOST_SUFFIX", kHostSuffix);
    set("PLENARIX_AWS_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(loopback::freePort()));
    set("AWS_ACCESS_KEY_ID", kKeyId);
    set("AWS_SECRET_ACCESS_KEY", secret);
    set("AWS_DEFAULT_REGION", kRegion);
    if (!token.empty()) set("AWS_SESSION_TOKEN", token);
    const std::string err = site.file("driver.err");
    S3Outcome o;
    o.status = testsupport::run("cd " + quote(site.dir.path) + " && " + env + " " + quote(DRIVER) +
                                " " + args + " >/dev/null 2>" + quote(err));
    o.err = readFile(err);
    return o;
}

std::string samtoolsView(const std::string& args) {
    return testsupport::checkedCapture("cd " + quote(S3Site::get().dir.path) +
                                       " && samtools view " + args);
}

// The records a run's log gained since it held `from` records.
std::vector<Logged> since(const StandIn& standIn, size_t from) {
    std::vector<Logged> all = standIn.log();
    return {all.begin() + long(std::min(from, all.size())), all.end()};
}

// Every request of a successful run: on the bucket's host (and TLS name),
// for the object or its index, signed over the required headers (and the
// token when one is given) and verified by the store; every tunnel asked
// for the bucket's host.
void expectSignedAndVerified(const std::vector<Logged>& requests,
                             const std::vector<Logged>& tunnels, const std::string& path,
                             const std::string& key, const std::string& token) {
    ASSERT_FALSE(requests.empty());
    bool head = false, index = false;
    for (const Logged& r : requests) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.field(":auth"), "verified");
        EXPECT_EQ(r.field("Host"), kBucketHost);
        EXPECT_EQ(r.field(":sni"), kBucketHost);
        EXPECT_TRUE(r.line == "HEAD " + path + " HTTP/1.1" ||
                    r.line == "GET " + path + " HTTP/1.1" ||
                    r.line == "HEAD " + path + ".bai HTTP/1.1" ||
                    r.line == "GET " + path + ".bai HTTP/1.1");
        const std::string keyLogged = r.field(":key").value_or("");
        EXPECT_TRUE(keyLogged == key || keyLogged == key + ".bai") << keyLogged;
        head = head || r.line.rfind("HEAD " + path + " ", 0) == 0;
        index = index || r.line.rfind("GET " + path + ".bai ", 0) == 0;
        const std::string authorization = r.field("Authorization").value_or("");
        const std::string signedHeaders =
            token.empty()
                ? "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                : "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,";
        EXPECT_NE(authorization.find(signedHeaders), std::string::npos) << authorization;
        EXPECT_EQ(r.field("X-Amz-Security-Token").value_or(""), token);
    }
    EXPECT_TRUE(head) << "no HEAD of the object";
    EXPECT_TRUE(index) << "the index was not read";
    EXPECT_EQ(tunnels.size(), requests.size()) << "one tunnel per request";
    for (const Logged& t : tunnels)
        EXPECT_EQ(t.line, std::string("CONNECT ") + kBucketHost + ":443 HTTP/1.1");
}

// Seeded regions of 1 base to 100 kb over the local BAM's contigs, as a BED
// file.
void writeRandomRegions(const std::string& bed, unsigned seed, int count) {
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& line :
         testsupport::lines(samtoolsView("-H " + quote(S3Site::get().local)))) {
        const size_t sn = line.find("\tSN:"), ln = line.find("\tLN:");
        if (line.rfind("@SQ", 0) != 0 || sn == std::string::npos || ln == std::string::npos)
            continue;
        contigs.emplace_back(line.substr(sn + 4, line.find('\t', sn + 1) - sn - 4),
                             std::stol(line.substr(ln + 4)));
    }
    std::mt19937 rng(seed);
    std::string text;
    for (int k = 0; k < count && !contigs.empty(); ++k) {
        const auto& [name, length] = contigs[rng() % contigs.size()];
        const long sizes[] = {1, 100, 5000, 100000};
        const long beg = long(rng() % unsigned(length));
        const long end = std::min(length, beg + 1 + sizes[rng() % 4]);
        text += name + "\t" + std::to_string(beg) + "\t" + std::to_string(end) + "\n";
    }
    writeFile(bed, text);
}

TEST(S3Input, RegionReadsEqualTheLocalFile) {
    REQUIRE_SITE();
    const S3Site& site = S3Site::get();
    const ObjectStore& store = *site.plain;
    writeRandomRegions(site.file("regions.bed"), 2024, 40);
    const size_t requestsFrom = store.server->log().size(), tunnelsFrom = store.proxy->log().size();
    const S3Outcome o = s3inputDriver(store,
                             std::string("-t 4 -i s3://bucket/") + kPlainKey +
                                 " --interval regions.bed --algo ReadWriter regions.bam",
                             kSecret);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string want = samtoolsView("-M -L regions.bed " + quote(site.local));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(samtoolsView("regions.bam"), want);
    expectSignedAndVerified(since(*store.server, requestsFrom), since(*store.proxy, tunnelsFrom),
                            std::string("/") + kPlainKey, kPlainKey, "");
}

// The key is percent-encoded once into the request path and signed as
// sent; a whole read on many threads (clones of the handle) gives the file.
TEST(S3Input, KeyWithBlanksAndNonAsciiBytesReadsWhole) {
    REQUIRE_SITE();
    const S3Site& site = S3Site::get();
    const ObjectStore& store = *site.plain;
    const size_t requestsFrom = store.server->log().size(), tunnelsFrom = store.proxy->log().size();
    const S3Outcome o = s3inputDriver(
        store,
        "-t 8 -i " + quote(std::string("s3://bucket/") + kOddKey) + " --algo ReadWriter whole.bam",
        kSecret);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(samtoolsView("whole.bam"), samtoolsView(quote(site.local)));
    expectSignedAndVerified(since(*store.server, requestsFrom), since(*store.proxy, tunnelsFrom),
                            kOddKeyPath, kOddKey, "");
}

// Temporary keys: the token travels in X-Amz-Security-Token, signed.
TEST(S3Input, SessionTokenIsSentAndSigned) {
    REQUIRE_SITE();
    const S3Site& site = S3Site::get();
    const ObjectStore& store = *site.tokens;
    writeRandomRegions(site.file("token.bed"), 7, 10);
    const size_t requestsFrom = store.server->log().size(), tunnelsFrom = store.proxy->log().size();
    const S3Outcome o = s3inputDriver(store,
                             std::string("-t 2 -i s3://bucket/") + kPlainKey +
                                 " --interval token.bed --algo ReadWriter token.bam",
                             kSecret, sessionToken());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(samtoolsView("token.bam"), samtoolsView("-M -L token.bed " + quote(site.local)));
    expectSignedAndVerified(since(*store.server, requestsFrom), since(*store.proxy, tunnelsFrom),
                            std::string("/") + kPlainKey, kPlainKey, sessionToken());
}

// Keys the store refuses: the input cannot be opened (access denied). Reads
// the store fails after the open: the failed exchanges are shown on standard
// error. Either way the run fails naming the input, and neither secret nor
// token reaches standard error.
TEST(S3Input, RefusedRequestsFailTheRunWithoutShowingSecrets) {
    REQUIRE_SITE();
    const S3Site& site = S3Site::get();
    const std::string wrong = "wrong/Secret+Key=99";
    const std::string token = sessionToken();
    struct Case {
        const char* name;
        const ObjectStore* store;
        std::string secret;
        std::string token;
        bool opens;  // signed as the store wants: the HEAD answers, GETs fail
    };
    const std::string input = std::string("s3://bucket/") + kPlainKey;
    for (const Case& c : std::vector<Case>{
             {"wrong secret", site.plain.get(), wrong, "", false},
             {"wrong secret with a token", site.tokens.get(), wrong, token, false},
             {"token missing", site.tokens.get(), kSecret, "", false},
             {"token the store did not issue", site.plain.get(), kSecret, token, false},
             {"reads failing after the open", site.failing.get(), kSecret, token, true}}) {
        SCOPED_TRACE(c.name);
        const size_t requestsFrom = c.store->server->log().size();
        const S3Outcome o =
            s3inputDriver(*c.store, "-i " + input + " --algo ReadWriter refused.bam", c.secret, c.token);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(input), std::string::npos) << o.err;
        if (c.opens) {
            // The exchange dump is there, with the token's header but not its value.
            EXPECT_NE(o.err.find("X-Amz-Security-Token"), std::string::npos) << o.err;
            // Said as a failed read with the store's answer, not as a file
            // of the wrong format.
            EXPECT_NE(o.err.find("Failed to read " + input + ": GET bytes=0-"), std::string::npos)
                << o.err;
            EXPECT_NE(o.err.find(": the server answered GET with 500 Refused, tried 3 times"),
                      std::string::npos)
                << o.err;
        } else {
            EXPECT_NE(o.err.find(std::strerror(EACCES)), std::string::npos) << o.err;
        }
        for (const std::string& secret : {std::string(kSecret), wrong, token}) {
            EXPECT_EQ(o.err.find(secret), std::string::npos) << "a secret on standard error:\n"
                                                             << o.err;
        }
        const std::vector<Logged> requests = since(*c.store->server, requestsFrom);
        ASSERT_FALSE(requests.empty());
        for (const Logged& r : requests)
            EXPECT_EQ(r.field(":auth").value_or("") == "verified", c.opens) << r.line;
        EXPECT_FALSE(std::filesystem::exists(site.file("refused.bam")));
    }
}

}  // namespace

}  // namespace plx
