// Unique temporary files for shard outputs and sort chunks.
#pragma once

#include <string>

// With an empty tempDir: file unchanged, nothing created. Otherwise creates
// tempDir/<base name of file> with "_XXXXXX" made unique before its last
// keep characters, exclusively and readable by the owner only, and returns
// its path. Throws std::runtime_error naming the path when it cannot be
// created or when the base name is not longer than keep.
std::string makeTempFile(const std::string& tempDir, const std::string& file, int keep);
