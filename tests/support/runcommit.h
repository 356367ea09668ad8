// For the benches and test tools that drive writers and algos themselves, as
// programs of their own: the end of the run, where the driver gives every
// staged output its final name. No test framework here.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "base/cleanup.h"

// Commits what the run staged; on failure prints it, naming program, and
// removes the run's parts, as a failed run does: false then.
inline bool commitRunOutputs(const char* program) {
    std::string part, path;
    const int err = plx::commitOutputs(&part, &path);
    if (err == 0) return true;
    std::fprintf(stderr, "%s: Failed to rename %s to %s: %s\n", program, part.c_str(), path.c_str(),
                 std::strerror(err));
    plx::removeEverythingCreated();
    return false;
}
