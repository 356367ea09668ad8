// For tests that drive writers and algos themselves: the end of the run,
// where the driver gives every staged output its final name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/cleanup.h"

namespace plx::testsupport {

inline void commitOutputs() {
    std::string part, path;
    const int err = ::plx::commitOutputs(&part, &path);
    EXPECT_EQ(err, 0) << "committing " << part << " as " << path << ": " << std::strerror(err);
}

}  // namespace plx::testsupport
