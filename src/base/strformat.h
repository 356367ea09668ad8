// printf-style text appended to a std::string, for writers that build their
// lines in a buffer.
#pragma once

#include <cstdarg>
#include <string>

namespace plx {

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vappendf(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace plx
