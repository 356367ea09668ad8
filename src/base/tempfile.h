// Unique temporary files for shard outputs and sort chunks.
#pragma once

#include <string>

namespace plx {

// With an empty tempDir: file unchanged, nothing created. Otherwise creates
// tempDir/<base name of file> with "_XXXXXX" made unique before its last
// keep characters, exclusively and readable by the owner only, and returns
// its path. Throws std::runtime_error naming the path when it cannot be
// created or when the base name is not longer than keep.
std::string makeTempFile(const std::string& tempDir, const std::string& file, int keep);

// Outputs are written under a hidden sibling name and renamed when complete,
// so that a failed run never leaves a file under the final name.
//
// Creates a hidden sibling of path ".<stem>.part<unique><last extension>"
// exclusively, with the mode the output itself would get; empty with errno
// set on failure.
std::string createPartFile(const std::string& path);
// An existing path that is not a regular file (a device, a pipe) is written
// in place: a rename would replace the node itself.
bool writesInPlace(const char* path);

}  // namespace plx
