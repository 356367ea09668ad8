// The release identifier: printed by --version, logged and written into the
// headers of our outputs.
#pragma once

inline constexpr const char* kReleaseIdentifier = "1.0";
