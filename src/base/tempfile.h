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

// Outputs are written under a hidden sibling name and take their final
// names together at the end of the run (commitOutputs in base/cleanup.h),
// so that a failed or interrupted run never leaves a file under a final
// name and every earlier output stays as it was.
//
// Creates ".<stem>.part<unique><last extension>" of path's own name
// exclusively beside where path leads (whereOutputLeads in base/cleanup.h:
// beside a link's target), with the mode the output itself would get; empty
// with errno set on failure: ELOOP for links that do not end, EPERM for a
// name leading into /dev or /proc, where nothing is made.
std::string createPartFile(const std::string& path);
// The part of the index indexPath of the output dataPath written at
// dataPart: dataPart with the index's own suffix (".tbi", ".bai"), so that
// a reader of the part finds its index beside it, as it would beside the
// output. An index named otherwise gets a part of its own (createPartFile);
// so does one leading to another directory than dataPart (beside a link to
// data elsewhere), and a link to that part then takes the suffixed name
// beside dataPart until the commit. Empty with errno set on failure.
std::string createIndexPart(const std::string& dataPart, const std::string& dataPath,
                            const std::string& indexPath);
// Written where it is, without a part: a name leading into /dev or /proc
// (/dev/stdout, /proc/self/fd/1), an existing path that is not a regular
// file (a device, a pipe), which a rename would replace, and a file this run
// made itself (a temporary), where no earlier file is to be kept and which
// the run may read back under its name.
bool writesInPlace(const char* path);
// No index is written under a name leading into /dev or /proc where no file
// is (beside /dev/stdout, say): nothing is ever made there.
bool writesNoIndex(const std::string& indexPath);
// writesNoIndex, and when it holds, a warning on standard error naming the
// index and its output dataPath; a writer asks when it opens its output, so
// that the warning comes before the run reads anything.
bool warnNoIndex(const std::string& indexPath, const std::string& dataPath);

// A report written under a hidden part name (createPartFile) and handed to
// the run's commit by close, so that nothing is overwritten before the run
// has finished all of its outputs and a failed run leaves the path as it
// was; a path that writesInPlace is written directly. Destroying one not
// closed closes it and removes the part.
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
    // Closes the stream and stages the part for the run's commit: 0, or the
    // errno of the failed write or close, or EISDIR for a directory under
    // the final name; the part is removed then.
    int close();

  private:
    void discard() noexcept;

    FILE* file_ = nullptr;
    std::string path_;
    std::string part_;  // empty when written in place
};

// When part is not empty: EISDIR when path leads to a directory, which no
// rename replaces, ELOOP when its links do not end; else 0.
int renameRefused(const std::string& part, const std::string& path);
// Stages a complete output and its index for the run's commit, index first.
// An empty part name means that file was written in place (or there is no
// index). 0, or the errno of the refusal (renameRefused) with *failedPart
// and *failedPath naming it; nothing is staged then.
int stageIntoPlace(const std::string& dataPart, const std::string& dataPath,
                   const std::string& indexPart, const std::string& indexPath,
                   std::string* failedPart, std::string* failedPath);

}  // namespace plx
