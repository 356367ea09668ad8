// Object-store credentials: the process-wide provider that finds keys and
// the region in the environment, the shared credentials file or the
// instance-metadata service and renews them, and its two readers (ini
// profiles, role credentials). Construction throws std::runtime_error when
// no credentials load; renewal answers false and keeps the last values.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace plx {

class AWSCredentials {
  public:
    struct Values {
        std::string accessKeyId;
        std::string secretAccessKey;
        std::string sessionToken;  // empty for long-term keys
        std::string region;
    };

    // Chooses profile, region and source from the environment and loads
    // the credentials once.
    AWSCredentials();
    AWSCredentials(const AWSCredentials&) = delete;
    AWSCredentials& operator=(const AWSCredentials&) = delete;

    // Renews the credentials when their source says so; true when the values
    // are current (loaded now or still valid).
    bool refresh();
    // A consistent copy of the four values (never mixes two renewals).
    Values current() const;

    const std::string& profile() const { return profile_; }
    // Empty: the environment; ".": the instance-metadata service; otherwise
    // the credentials file's path.
    const std::string& source() const { return source_; }
    // Environment: load time; file: its modification time at the last load;
    // metadata service: the credentials' expiry (0 until one parsed).
    int64_t stamp() const { return stamp_.load(); }

  private:
    Values values_;
    std::string profile_;
    std::string source_;
    std::atomic<int64_t> stamp_{0};
};

// The process-wide provider, built on the first call; the constructor's
// exceptions pass through (a later call tries again).
AWSCredentials* getAWSCredentials();

// Reads the [section] of an ini file into out: 0 read, 1 unchanged (only
// with a stamp: the file's modification time when last read), -1 unreadable
// (keeps what out already received).
int loadIniProfile(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& out, std::atomic<int64_t>* stamp);

// Role credentials and the region ("AccessKeyId", "SecretAccessKey",
// "Token", "Expiration", "Region") from the instance-metadata service:
// 0 fetched, 1 the recorded expiry is at least 300 s away, -1 failed.
int fetchInstanceCredentials(std::map<std::string, std::string>& out,
                             std::atomic<int64_t>* expiry);

}  // namespace plx
