// Object-store credentials from the environment, the shared credentials
// file or the instance-metadata service, and the process-wide provider.
#include "readdata/remote/awscredentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/errorformat.h"
#include "base/settings.h"
#include "readdata/http/httpclient.h"

namespace plx {

namespace {

// Guards the publication of the provider and the four credential values.
std::mutex credentialsMutex;
std::atomic<AWSCredentials*> provider{nullptr};

// Credentials and configuration files are small; a bigger one (or a device
// that never ends) is refused rather than read into memory.
constexpr size_t kMaxIniFile = 1 << 20;
// Role names, role documents and zones are a few hundred bytes.
constexpr size_t kMaxMetadataDocument = 64 << 10;
// File credentials are re-read no sooner than this after the loaded
// modification time; role credentials are renewed this long before expiry.
constexpr int64_t kRenewSeconds = 300;

int64_t now() {
    return int64_t(std::time(nullptr));
}

std::string settingOr(Setting setting, const char* fallback) {
    const char* value = settingValue(setting);
    return value ? value : fallback;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string homeDirectory() {
    if (const char* home = settingValue(Setting::kHome)) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

// The whole file, or false when it cannot be read or is implausibly large.
bool readSmallFile(const std::string& path, std::string& text) {
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    char buffer[8192];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        if (text.size() + got > kMaxIniFile) return false;
        text.append(buffer, got);
    }
    return !std::ferror(file.get());
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// The text between the first and the last double quote when they differ,
// else the text as it is.
std::string unquote(const std::string& s) {
    const size_t first = s.find('"');
    const size_t last = s.rfind('"');
    if (first == std::string::npos || first == last) return s;
    return s.substr(first + 1, last - first - 1);
}

// Both forms of a UTC time: 20240131T235959Z and 2024-01-31T23:59:59Z.
bool parseUtcTime(const std::string& text, int64_t& seconds) {
    for (const char* format : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), format, &tm);
        if (end && *end == '\0') {
            seconds = int64_t(timegm(&tm));
            return true;
        }
    }
    return false;
}

// Role names are [A-Za-z0-9+=,.@_-]+; anything else would steer the path.
bool isRoleName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '=' || c == ',' ||
                        c == '.' || c == '@' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

struct MetadataService {
    std::string host;
    std::string port;
    std::string hostHeader;
};

// "address", "address:port" or "[v6 address]:port".
MetadataService metadataService() {
    MetadataService s;
    s.hostHeader = settingOr(Setting::kAWSMetadataAddress, "169.254.169.254");
    const std::string& a = s.hostHeader;
    if (!a.empty() && a[0] == '[') {
        const size_t close = a.find(']');
        s.host = a.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':')
            s.port = a.substr(close + 2);
        return s;
    }
    const size_t colon = a.find(':');
    s.host = a.substr(0, colon);
    if (colon != std::string::npos) s.port = a.substr(colon + 1);
    return s;
}

// One document from the metadata service: status 200, from the service
// itself (a redirect elsewhere is refused), at most kMaxMetadataDocument.
// The exchange goes direct: role credentials must not cross a proxy.
bool metadataGet(const MetadataService& service, const std::string& path, std::string& content) {
    HTTPRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = service.host;
    request.port = service.port;
    request.path = path;
    request.direct = 1;
    request.headers["Host"] = service.hostHeader;
    request.headers["Connection"] = "close";
    HTTPResponse response;
    response.maxContent = kMaxMetadataDocument;
    HTTPAuth noAuth;
    if (!executeOnMetadataClient(request, response, noAuth)) {
        // A silent service is worth naming: the lookup then ends as "No aws
        // credential configured", which does not say that it waited.
        if (response.reason == kTimedOutReason)
            PLX_PRINT_ERROR("Instance metadata service at %s: %s\n", service.hostHeader.c_str(),
                            response.content.substr(0, response.content.find('\n')).c_str());
        return false;
    }
    if (request.scheme != "http" || request.host != service.host || request.port != service.port)
        return false;
    if (response.status != 200) return false;
    content = std::move(response.content);
    return true;
}

}  // namespace

int loadIniProfile(const std::string& path, const std::string& section,
                   std::map<std::string, std::string>& out, std::atomic<int64_t>* stamp) {
    if (stamp) {
        const int64_t loaded = stamp->load();
        if (now() <= loaded + kRenewSeconds) return 1;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return -1;
        if (int64_t(st.st_mtime) <= loaded) return 1;
        stamp->store(int64_t(st.st_mtime));
    }
    std::string text;
    if (!readSmallFile(path, text)) return -1;

    bool inSection = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            inSection = trim(line.substr(1, line.size() - 2)) == section;
            continue;
        }
        if (!inSection) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return -1;
        out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return 0;
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out,
                             std::atomic<int64_t>* expiry) {
    if (expiry && now() + kRenewSeconds - 1 < expiry->load()) return 1;

    const MetadataService service = metadataService();
    const std::string rolesPath = "/latest/meta-data/iam/security-credentials/";
    std::string content;
    if (!metadataGet(service, rolesPath, content)) return -1;
    const std::string role = firstLine(content);
    if (!isRoleName(role)) return -1;
    if (!metadataGet(service, rolesPath + role, content)) return -1;

    size_t at = 0;
    while (at < content.size()) {
        size_t eol = content.find_first_of("\r\n", at);
        if (eol == std::string::npos) eol = content.size();
        const std::string line = content.substr(at, eol - at);
        at = eol + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out[unquote(line.substr(0, colon))] = unquote(line.substr(colon + 1));
    }
    // A document without keys (an error answer) is no credentials.
    if (out["AccessKeyId"].empty() || out["SecretAccessKey"].empty()) return -1;

    if (!metadataGet(service, "/latest/meta-data/placement/availability-zone", content))
        return -1;
    std::string region = firstLine(content);
    while (!region.empty() && !(region.back() >= '0' && region.back() <= '9')) region.pop_back();
    out["Region"] = region;

    // Recorded only once everything arrived: an expiry kept from a failed
    // fetch would stop renewal while the old credentials run out.
    int64_t expires = 0;
    if (expiry && !out["Expiration"].empty() && parseUtcTime(out["Expiration"], expires))
        expiry->store(expires);
    return 0;
}

AWSCredentials::AWSCredentials() {
    profile_ = settingOr(Setting::kAWSDefaultProfile, "default");
    const std::string home = homeDirectory();

    std::map<std::string, std::string> settings{{"region", "us-east-1"}};
    if (const char* region = settingValue(Setting::kAWSDefaultRegion)) {
        settings["region"] = region;
    } else if (const char* config = settingValue(Setting::kAWSConfigFile)) {
        if (loadIniProfile(config, profile_, settings, nullptr) != 0)
            throwUntranslated<std::runtime_error>(std::string("Failed to load from AWS_CONFIG_FILE ") +
                                                  config);
    } else if (!home.empty()) {
        loadIniProfile(home + "/.aws/config", profile_, settings, nullptr);  // often absent
    }
    values_.region = settings["region"];

    // A credentials file counts only when its profile holds a key id: one
    // without would sign every request with empty keys instead of asking
    // the metadata service.
    std::map<std::string, std::string> probe;
    if (settingIsSet(Setting::kAWSAccessKeyId) || settingIsSet(Setting::kAWSSecretAccessKey)) {
        source_.clear();
    } else if (!home.empty() &&
               loadIniProfile(home + "/.aws/credentials", profile_, probe, nullptr) == 0 &&
               !probe["aws_access_key_id"].empty()) {
        source_ = home + "/.aws/credentials";
    } else {
        source_ = ".";
    }

    stamp_ = 0;
    if (!refresh()) {
        if (source_.empty())
            throwUntranslated<std::runtime_error>(
                "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to "
                "be set");
        if (source_ == ".") throwUntranslated<std::runtime_error>("No aws credential configured");
        throwUntranslated<std::runtime_error>("Failed to load aws credential from " + source_);
    }
}

bool AWSCredentials::refresh() {
    if (source_.empty()) {
        if (stamp_.load() != 0) return true;
        std::lock_guard<std::mutex> lock(credentialsMutex);
        const char* id = settingValue(Setting::kAWSAccessKeyId);
        if (!id) {
            std::fputs("Environment variable AWS_ACCESS_KEY_ID is not set", stderr);
            return false;
        }
        const char* secret = settingValue(Setting::kAWSSecretAccessKey);
        if (!secret) {
            std::fputs("Environment variable AWS_SECRET_ACCESS_KEY is not set", stderr);
            return false;
        }
        values_.accessKeyId = id;
        values_.secretAccessKey = secret;
        values_.sessionToken = settingOr(Setting::kAWSSessionToken, "");
        stamp_ = now();
        return true;
    }

    std::map<std::string, std::string> loaded;
    if (source_ == ".") {
        const int r = fetchInstanceCredentials(loaded, &stamp_);
        if (r != 0) return r == 1;
        std::lock_guard<std::mutex> lock(credentialsMutex);
        values_.accessKeyId = loaded["AccessKeyId"];
        values_.secretAccessKey = loaded["SecretAccessKey"];
        values_.sessionToken = loaded["Token"];
        values_.region = loaded["Region"];
        return true;
    }

    const int r = loadIniProfile(source_, profile_, loaded, &stamp_);
    if (r != 0) return r == 1;
    if (loaded["aws_access_key_id"].empty()) return false;
    std::lock_guard<std::mutex> lock(credentialsMutex);
    values_.accessKeyId = loaded["aws_access_key_id"];
    values_.secretAccessKey = loaded["aws_secret_access_key"];
    values_.sessionToken = loaded["aws_session_token"];
    return true;
}

AWSCredentials::Values AWSCredentials::current() const {
    std::lock_guard<std::mutex> lock(credentialsMutex);
    return values_;
}

AWSCredentials* getAWSCredentials() {
    if (AWSCredentials* p = provider.load(std::memory_order_acquire)) return p;
    auto made = std::make_unique<AWSCredentials>();
    std::lock_guard<std::mutex> lock(credentialsMutex);
    AWSCredentials* p = provider.load(std::memory_order_relaxed);
    if (!p) {
        p = made.release();
        provider.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace plx
