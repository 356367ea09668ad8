// What a run created and must not leave behind when it fails or is
// interrupted: temporary files and directories, and outputs still under
// their hidden names. Also the flag that SIGINT and SIGTERM raise. The
// registry only records and removes; ending the process is main's job.
#pragma once

#include <string>

namespace plx {

// Records a file the run created (a directory with isDirectory: removed
// only when empty, after the files). Safe from any thread. Once the
// created paths have been removed, a path recorded later is removed at once.
void registerCreated(const std::string& path, bool isDirectory = false);
// The path is no longer the run's to remove: renamed to its final name.
void forgetCreated(const std::string& path);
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
