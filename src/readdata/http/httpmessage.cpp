// HTTP/1.1 messages: URL splitting, request writing, response reading.
#include "readdata/http/httpmessage.h"

namespace plx {

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port,
              std::string& user, std::string& password, std::string& path, std::string& query) {
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    std::string rest = url;
    const size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        rest = url.substr(separator + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        const size_t colon = userInfo.find(':');
        user = userInfo.substr(0, colon);
        if (colon != std::string::npos) password = userInfo.substr(colon + 1);
    }
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
    const size_t question = path.find('?');
    if (question != std::string::npos) {
        query = path.substr(question + 1);
        path.resize(question);
    }
    return true;
}

bool HTTPRequest::parse(const std::string& url) {
    if (!parseUrl(url, scheme, host, port, user, password, path, query)) return false;
    method = "GET";
    return true;
}

void HTTPAuth::authorize(HTTPRequest&) {}

}  // namespace plx
