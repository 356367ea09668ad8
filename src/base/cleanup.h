// What a run created and must not leave behind when it fails or is
// interrupted: temporary files and directories, and outputs still under
// their hidden names. Also the flag that SIGINT and SIGTERM raise. The
// registry only records and removes; ending the process is main's job.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

namespace plx {

// Records a file the run created (a directory with isDirectory: removed
// only when empty, after the files). Safe from any thread. Once the
// created paths have been removed, a path recorded later is removed at once.
void registerCreated(const std::string& path, bool isDirectory = false);
// Makes a file (a directory with isDirectory) with create, which returns
// its path, or an empty one with errno set on failure, and records it, both
// under the registry's lock: the clean-up of a failing run, which takes the
// same lock, never misses a file that is being made. Once the run's files
// have been removed nothing is made: empty with errno ECANCELED.
std::string createRecorded(const std::function<std::string()>& create, bool isDirectory = false);
// Renames the recorded file from to its final name to, which is recorded in
// its place, so that a run failing later still removes it. A run whose files
// have been removed renames nothing: ECANCELED. 0, or the errno of the
// failure.
int renameCreated(const std::string& from, const std::string& to);
// Opens path for writing with open(2)'s flags and mode, close-on-exec: the
// reopen of a file made through the registry. A recorded path is opened
// without O_CREAT and O_EXCL, under the registry's lock, so that a file the
// clean-up has removed is never made again (ENOENT); a path the registry
// does not know is opened as flags ask. Once the run's files have been
// removed nothing is opened: -1 with errno ECANCELED. The descriptor, or -1
// with errno set.
int openForWriting(const std::string& path, int flags, mode_t mode = 0666);
// fopen's "w" (mode "w" or "wb") through openForWriting; nullptr with errno
// set on failure.
std::FILE* fopenForWriting(const std::string& path, const char* mode);
// Removes a recorded file (rmdir for a directory) and forgets it; returns
// false with errno set when the removal failed.
bool removeCreated(const std::string& path);
// Removes every recorded path: files first, then directories, newest
// first. Never throws.
void removeEverythingCreated() noexcept;

// Makes SIGINT and SIGTERM only record the signal (the handler does nothing
// else); whoever waits notices it through interruptSignal.
void installInterruptHandlers();
// The first SIGINT or SIGTERM received, 0 when none.
int interruptSignal();

}  // namespace plx
