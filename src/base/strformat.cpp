// printf-style text appended to a std::string.
#include "base/strformat.h"

#include <cstdio>

namespace plx {

void vappendf(std::string& out, const char* fmt, va_list ap) {
    // Most lines fit the stack buffer: one formatting pass.
    char buf[256];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n >= 0 && size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
    } else if (n >= 0) {
        const size_t at = out.size();
        out.resize(at + size_t(n) + 1);
        std::vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
}

void appendf(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vappendf(out, fmt, ap);
    va_end(ap);
}

}  // namespace plx
