// Unique temporary files for shard outputs and sort chunks, the run's own
// temporary directory, and outputs written under hidden names until they
// are complete. Everything made here is recorded in the cleanup registry
// (base/cleanup.h), so that a failed or interrupted run removes it.
#pragma once

#include <cstdio>
#include <string>

namespace plx {

// With an empty tempDir: file unchanged, nothing created. Otherwise creates
// tempDir/<base name of file> with "_XXXXXX" made unique before its last
// keep characters, exclusively and readable by the owner only, and returns
// its path. Throws std::runtime_error naming the path when it cannot be
// created or when the base name is not longer than keep.
std::string makeTempFile(const std::string& tempDir, const std::string& file, int keep);

// Creates the directory ".<base name of beside>.tmpXXXXXX" (made unique)
// next to beside, exclusively and private to this user (0700); empty with
// errno set on failure.
std::string createHiddenDirectory(const std::string& beside);

// The system's temporary directory (TMPDIR, else /tmp). Throws
// std::runtime_error naming it when it is not a directory.
std::string systemTempDirectory();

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

// A report written under a hidden part name (createPartFile) and given its
// final name by commit, so that nothing is overwritten before the run has
// checked its outputs and a failed run leaves the path as it was; a path that
// writesInPlace is written directly. Destroying one not committed closes it
// and removes the part.
class PartOutput {
  public:
    PartOutput() = default;
    PartOutput(PartOutput&& other) noexcept;
    PartOutput& operator=(PartOutput&& other) noexcept;
    PartOutput(const PartOutput&) = delete;
    PartOutput& operator=(const PartOutput&) = delete;
    ~PartOutput();

    // Opens path for writing; false with errno set (ENOENT for an empty
    // path), nothing left behind, on failure.
    bool open(const std::string& path);
    FILE* file() const { return file_; }
    const std::string& path() const { return path_; }
    // Closes the stream and gives the part its final name: 0, or the errno
    // of the failed write, close or rename, the part removed then.
    int commit();

  private:
    void discard() noexcept;

    FILE* file_ = nullptr;
    std::string path_;
    std::string part_;  // empty when written in place
};

// Gives a complete output and its index their final names. An empty part
// name means that file was written in place (or there is no index). 0, or
// the errno of the failure with *failedPart and *failedPath set to the
// rename that could not be done; nothing is left under a final name by
// this call then. The final names stay recorded in the cleanup registry: a
// run that fails after the rename removes its complete outputs too.
// EISDIR when part is not empty and path a directory, which no rename
// replaces; else 0. For outputs that take their names together.
int renameRefused(const std::string& part, const std::string& path);
int renameIntoPlace(const std::string& dataPart, const std::string& dataPath,
                    const std::string& indexPart, const std::string& indexPath,
                    std::string* failedPart, std::string* failedPath);

}  // namespace plx
