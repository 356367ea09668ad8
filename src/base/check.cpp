/*
 * Prints a failed check in the format of glibc's assert, then ends the process.
 */
#include "base/check.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace plx {

void plxAssertFail(const char* expr, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, expr);
    // No destructors or atexit handlers run.
    std::abort();
}

}  // namespace plx
