// What a run created and must not leave behind when it fails or is
// interrupted: temporary files and directories, and outputs still under
// their hidden names, which take their final names together in one commit
// at the end of the run. Also the flag that the signals ending a run raise.
// The registry only records, commits and removes; ending the process is
// main's job.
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
// True for a file the registry records: one this run made (a temporary, a
// part) and has not removed or committed.
bool isRecorded(const std::string& path);
// Ties the recorded file path to the recorded part: path is removed when
// part leaves the registry, committed or removed (a link beside a data part
// to the part of its index, made elsewhere). 0; ECANCELED once the run's
// files have been removed; EINVAL when either is not recorded.
int tieToPart(const std::string& path, const std::string& part);
// Hands the recorded part, complete, to the run's commit: it takes the final
// name path in commitOutputs, together with every other output of the run.
// Until then it stays recorded, so that a run ending earlier removes it and
// leaves whatever path holds as it was. 0; ECANCELED once the run's files
// have been removed; EINVAL for a part the registry does not know.
int stageOutput(const std::string& part, const std::string& path);
// Gives every staged part its final name, in the order staged, all or none:
// the part is renamed onto the name its path leads to (whereOutputLeads), so
// that a link stays and its target takes the output; an earlier file under a
// final name is kept aside until the last rename has been done, and put back
// should one fail. The clean-up of a failing or interrupted run waits for the
// commit to end and then removes only what is still recorded: the final
// names never are. 0, or the errno of the failure with *failedPart and
// *failedPath naming the rename that could not be done; the parts are then
// still recorded, and still staged. Checked before anything moves: EISDIR
// for a directory under a final name, and EEXIST for a final name that two
// parts were staged for, however spelt or linked to (one of the two outputs
// would be lost), with *failedPart the later part and *otherPart, when
// given, the earlier one; ELOOP for links that do not end, and EPERM for a
// name leading into /dev or /proc. ECANCELED when the run's files have been
// removed.
int commitOutputs(std::string* failedPart, std::string* failedPath,
                  std::string* otherPart = nullptr);
// Where an output named path leads, as an open(2) of the name would write:
// the symbolic links of its last component followed, a relative target taken
// in the link's directory, stopping at a name under /dev or /proc. A
// dangling link leads to the name it gives, which the commit then makes.
// Empty with errno ELOOP when the links do not end.
std::string whereOutputLeads(const std::string& path);
// A name in /dev (but for the files of /dev/shm) or /proc, its directory
// resolved (/dev/fd/1 lies in /proc): a device or a process's descriptor,
// written in place and never renamed onto. No file is ever made there.
bool liesUnderDevOrProc(const std::string& path);
// The name path's output takes: where it leads (whereOutputLeads), its
// directory resolved (links, "." and ".."). A link and its target, and two
// spellings of one name, give one; path itself when its directory cannot be
// resolved.
std::string resolvedFinalName(const std::string& path);
// Opens path for writing with open(2)'s flags and mode, close-on-exec: the
// reopen of a file made through the registry. A recorded path is opened
// without O_CREAT and O_EXCL, under the registry's lock, so that a file the
// clean-up has removed is never made again (ENOENT); a path the registry
// does not know is opened as flags ask, but for a name leading into /dev or
// /proc, which is never made there (ENOENT). Once the run's files have been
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

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE only record the signal (the
// handler does nothing else; a write that raised SIGPIPE fails with EPIPE);
// whoever waits notices it through interruptSignal. SIGHUP and SIGPIPE stay
// ignored when they were at the start.
void installInterruptHandlers();
// The first of those signals received, 0 when none.
int interruptSignal();

}  // namespace plx
