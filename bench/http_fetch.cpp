// Fetches an HTTP(S) object in ranged GETs through one client and writes
// its bytes to standard output: timed against curl by http.sh. By default
// each body goes straight into one reused buffer, as the remote file
// handles read; "content" collects it in the response instead.
//
//   http_fetch <url> <object bytes> [range bytes, default 1 MiB] [buffer|content]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readdata/http/httpclient.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_fetch <url> <object bytes> [range bytes] [buffer|content]\n");
        return 2;
    }
    const size_t size = std::strtoull(argv[2], nullptr, 10);
    const size_t range = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t(1) << 20;
    const bool intoBuffer = argc <= 4 || std::string(argv[4]) != "content";
    if (range == 0) return 2;

    plx::HTTPClient client;
    plx::HTTPRequest request;
    request.parse(argv[1]);
    plx::HTTPResponse response;
    std::vector<char> buffer(range);
    if (intoBuffer) response.receiveInto(buffer.data(), buffer.size());
    plx::HTTPAuth none;
    for (size_t offset = 0; offset < size; offset += range) {
        const size_t last = std::min(size, offset + range) - 1;
        request.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(last);
        response.headers.clear();
        const bool ok = client.execute(request, response, none);
        const std::string_view body = response.body();
        if (!ok || response.status != 206 || body.size() != last - offset + 1) {
            std::fprintf(stderr, "http_fetch: %s at %zu: %d %s %s\n", argv[1], offset, response.status,
                         response.reason.c_str(), response.content.c_str());
            return 1;
        }
        std::fwrite(body.data(), 1, body.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
