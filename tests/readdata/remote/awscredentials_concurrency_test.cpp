// The credential provider under several threads: one published provider,
// and signatures that never mix the values of two renewals.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "credentialsenv.h"
#include "loopbackserver.h"
#include "readdata/remote/awscredentials.h"
#include "readdata/remote/sigv4.h"

namespace plx {

namespace {

using testsupport::httpAnswer;

class CredentialsConcurrency : public testsupport::CredentialsEnvironment {};

TEST_F(CredentialsConcurrency, OneProviderIsPublished) {
    ::setenv("AWS_ACCESS_KEY_ID", "AKE", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "SKE", 1);
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<AWSCredentials*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = getAWSCredentials(); });
    for (std::thread& t : threads) t.join();
    // Needed beside the set check: eight null pointers would also collapse to one element.
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(std::set<AWSCredentials*>(seen.begin(), seen.end()).size(), 1u);
}

// A constant time keeps the date part of a signature equal between the expected values and the
// threads' results, which can then be compared as whole strings.
std::time_t fixedClock() {
    return 1706745599;
}

// Role credentials that expire within the renewal margin are fetched again
// before every signature; the stand-in hands out two alternating sets, and
// each signed request must be wholly one of them.
TEST_F(CredentialsConcurrency, SigningWhileRenewingNeverMixesTwoSets) {
    // Declared before the server because the handler holds a reference to it, so it is destroyed
    // after the server.
    std::atomic<int> documents{0};
    auto handler = [&documents](const std::string& path) {
        if (path == "/latest/meta-data/iam/security-credentials/") return httpAnswer(200, "r\n");
        if (path == "/latest/meta-data/placement/availability-zone")
            return httpAnswer(200, "xx-east-1a");
        // The post-increment is one atomic step, so overlapping calls draw different numbers: 0
        // gives A, 1 gives B, 2 gives A again.
        const std::string set = documents++ % 2 ? "B" : "A";
        return httpAnswer(200, "{\n\"AccessKeyId\" : \"AK" + set + "\",\n\"SecretAccessKey\" : \"SK" +
                                   set + "\",\n\"Token\" : \"TK" + set +
                                   "\",\n\"Expiration\" : \"2000-01-01T00:00:00Z\"\n}\n");
    };
    testsupport::LoopbackServer metadata(handler);
    ::setenv("PLENARIX_AWS_METADATA_ADDRESS", metadata.address().c_str(), 1);
    AWSCredentials credentials;
    setSigningClockForTesting(&fixedClock);

    auto request = [] {
        HTTPRequest r;
        r.method = "GET";
        r.host = "bucket.s3.amazonaws.com";
        r.path = "/k";
        return r;
    };
    // Reference signatures come from explicit keys, without the provider, so renewals cannot
    // affect them.
    std::map<std::string, std::string> expected;  // key id -> Authorization
    for (const char* set : {"A", "B"}) {
        HTTPRequest r = request();
        SigV4Auth("s3", "xx-east-1", std::string("AK") + set, std::string("SK") + set,
                  std::string("TK") + set)
            .authorize(r);
        expected[std::string("AK") + set] = r.headers["Authorization"];
    }

    constexpr int kThreads = 4, kSigns = 5;
    // One inner vector per thread, all created up front; each thread appends only to its own, so
    // no lock is needed.
    std::vector<std::vector<HTTPRequest>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The signer is local to the thread, while the provider behind it is shared; that
            // sharing is what the test exercises.
            AWSAuth auth("s3", &credentials);
            for (int i = 0; i < kSigns; ++i) {
                HTTPRequest r = request();
                auth.authorize(r);
                results[t].push_back(std::move(r));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // The clock is reset only after the joins, since a worker still signing would otherwise
    // produce a date that matches no reference.
    setSigningClockForTesting(nullptr);

    for (const auto& perThread : results) {
        for (const HTTPRequest& r : perThread) {
            const std::string& authorization = r.headers.at("Authorization");
            // Anything but key AKA is treated as set B, so an unexpected key id fails the
            // comparison below. A key from one set signed with the other's secret fails it too, as
            // the signature differs.
            const std::string set = authorization.find("Credential=AKA/") != std::string::npos ? "A" : "B";
            EXPECT_EQ(authorization, expected["AK" + set]);
            EXPECT_EQ(r.headers.at("X-Amz-Security-Token"), "TK" + set);
        }
    }
    // One fetch costs three requests: role name, credential document and zone. With 4 threads
    // signing 5 times, plus one more fetch, the minimum is 3 * 21 = 63.
    EXPECT_GE(metadata.requests(), 3 * (1 + kThreads * kSigns));
}

}  // namespace

}  // namespace plx
