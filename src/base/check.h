// Internal invariants that stay checked in release builds: a broken one is a
// programming error, reported with its source unit and the process aborted.
#pragma once

namespace plx {

[[noreturn]] void plxAssertFail(const char* expr, const char* file, int line, const char* function);

#define PLX_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : plxAssertFail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

}  // namespace plx
