// The python3 with numpy that the copy-number numerics are checked against:
// the first one found, "" when none has it.
#pragma once

#include <cstdlib>
#include <string>

namespace plx::testsupport {

inline std::string numpyPython() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return candidate;
    }
    return "";
}

}  // namespace plx::testsupport

#define REQUIRE_NUMPY()                                                        \
    const std::string numpyPython = ::plx::testsupport::numpyPython();        \
    REQUIRE_AVAILABLE(!numpyPython.empty(), "python3 with numpy is missing")
