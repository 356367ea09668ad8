// The release identifier: printed by --version, logged and written into the
// headers of our outputs.
#pragma once

namespace plx {

inline constexpr const char* kReleaseIdentifier = "1.0";

}  // namespace plx
