// Test set-up shared by the credential tests: a clean environment with an
// empty home, a metadata address and a proxy that both refuse connections,
// so that nothing reaches the real metadata service, the user's own files or
// a proxy (the metadata requests must go direct).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "loopbackserver.h"
#include "support/testsupport.h"

namespace plx::testsupport {

class CredentialsEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        for (const char* name :
             {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
              "AWS_DEFAULT_PROFILE", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "no_proxy",
              "NO_PROXY"})
            ::unsetenv(name);
        ::setenv("HOME", home_->path.c_str(), 1);
        const std::string refused = "127.0.0.1:" + std::to_string(closedLoopbackPort());
        ::setenv("PLENARIX_AWS_METADATA_ADDRESS", refused.c_str(), 1);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    }

    const std::string& home() const { return home_->path; }

    void writeHomeFile(const std::string& relative, const std::string& text) const {
        const std::string path = home() + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeFile(path, text);
    }

  private:
    std::unique_ptr<TempDir> home_;
};

}  // namespace plx::testsupport
