// Credentials never reach standard error or a failure text: the debug dump
// of failed exchanges, the opener names and the responses of failing
// proxies are searched for every secret the requests carried.
#include <gtest/gtest.h>

#include "readdata/http/httpclient.h"
#include "readdata/http/opener.h"
#include "support/loopback.h"

namespace plx {
namespace {

using loopback::ClientEnvironment;

// Standard error into a file while in scope.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { release(); }
    std::string release() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            std::cerr.flush();
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return testsupport::readFile(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

TEST(LoopbackSecrets, NoSecretInDumpsNamesOrFailures) {
    REQUIRE_PROGRAM("python3");
    ClientEnvironment env;
    testsupport::TempDir dir;
    auto server = loopback::httpServer(dir.path, "server", R"({"*": {"status": 500,
        "reason": "Internal Server Error", "headers": [["Set-Cookie", "session=setcookiesecret"]],
        "body": "server trouble"}})");
    loopback::StandIn refusing(dir.path, "refusing", "connectproxy.py", {"--status", "403"});
    ASSERT_TRUE(server->ready() && refusing.ready());
    const std::string closed = "127.0.0.1:" + std::to_string(loopback::freePort());
    const std::string target = "http://bob:urlpass@127.0.0.1:" + std::to_string(server->port()) +
                               "/fail?X-Amz-Signature=sigsecret&X-Amz-Security-Token=querytoken&keep=1";

    std::string texts;  // every name, reason and content seen
    StderrCapture capture(dir.file("stderr"));
    const auto run = [&](const std::string& proxy, HTTPAuth& auth) {
        if (proxy.empty()) {
            ::unsetenv("http_proxy");
        } else {
            ClientEnvironment::set("http_proxy", proxy);
        }
        HTTPClient client;
        texts += client.opener().name() + "\n";
        HTTPRequest request;
        request.parse(target);
        request.headers["Authorization"] =
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/s3/aws4_request, "
            "SignedHeaders=host, Signature=authsecret";
        request.headers["X-Amz-Security-Token"] = "tokensecret";
        request.headers["Cookie"] = "c=cookiesecret";
        request.headers["Proxy-Authorization"] = "Basic cHJveHk6cHJveHlzZWNyZXQ=";
        HTTPResponse response;
        client.execute(request, response, auth);
        texts += response.reason + "\n" + response.content + "\n";
        dumpHttpExchange(request, response);
    };
    HTTPAuth none;
    BasicAuth basic(false);
    run("", none);
    // Basic credentials from the URL's user information.
    HTTPRequest basicRequest;
    basicRequest.parse(target);
    {
        ::unsetenv("http_proxy");
        HTTPClient client;
        HTTPResponse response;
        client.execute(basicRequest, response, basic);
        texts += response.reason + "\n" + response.content + "\n";
        dumpHttpExchange(basicRequest, response);
    }
    run("http://proxyuser:proxypass@" + closed, none);
    run("socks5://sockuser:sockpass@" + closed, none);
    run("http://proxyuser:proxypass@127.0.0.1:" + std::to_string(refusing.port()), none);
    const std::string err = capture.release();

    // The dumps were written, with what is not secret.
    EXPECT_NE(err.find("Request GET"), std::string::npos) << err;
    EXPECT_NE(err.find("HOST: 127.0.0.1"), std::string::npos) << err;
    EXPECT_NE(err.find("Response 500 Internal Server Error"), std::string::npos) << err;
    EXPECT_NE(err.find("server trouble"), std::string::npos) << err;
    EXPECT_NE(texts.find("127.0.0.1"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Refused"), std::string::npos) << texts;  // the refusing proxy's answer
    EXPECT_EQ(basicRequest.headers.count("Authorization"), 1u);

    const std::string secrets[] = {
        "urlpass",         "Ym9iOnVybHBhc3M",       // bob:urlpass in Basic
        "sigsecret",       "querytoken",      "authsecret", "tokensecret", "cookiesecret", "setcookiesecret",
        "proxysecret",     "cHJveHk6cHJveHlzZWNyZXQ",  // proxy:proxysecret
        "proxypass",       "cHJveHl1c2VyOnByb3h5cGFzcw",  // proxyuser:proxypass
        "sockpass"};
    for (const std::string& secret : secrets) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error:\n" << err;
        EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in a name or failure:\n" << texts;
    }
}

}  // namespace
}  // namespace plx
