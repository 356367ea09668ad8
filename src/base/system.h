// Process-level services: crash diagnostics, the system description for the
// run log, clock and memory readings, and a private-offset read stream over
// an open file.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace plx {

// Installs printCrashContext for SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV
// (one-shot, with siginfo) and printUncaughtException as the terminate
// handler. Called first thing in main.
void installCrashHandlers();

// Fatal-signal handler: writes the registers of the interrupted context and
// a backtrace to standard error, then returns with the default action
// restored so that the signal ends the process.
void printCrashContext(int signal, siginfo_t* info, void* context);

// Terminate handler: writes "Uncaught exception \"<type>\": <text>" for the
// exception in flight (if any) and aborts.
[[noreturn]] void printUncaughtException();

// Operating system and processor description, built on the first call and
// kept. Not synchronised: call it before other threads start.
const char* getSystemInfo();

// Seconds since the epoch with microsecond resolution.
double getWallTime();

// Peak resident set size of the process, in bytes.
int64_t getPeakRss();

// Current resident set size in bytes, from /proc/self/statm; 0 when it
// cannot be read.
int64_t getCurrentRss();
// The same reading from the given statm file.
int64_t getCurrentRss(const char* statmPath);

// Raises the soft limit of open descriptors to the hard limit and returns
// the soft limit then in force (unchanged when it cannot be raised).
int64_t raiseOpenFileLimit();

// Initialises and ends one deflate stream, so that the compression library
// has done its one-time set-up before any thread starts.
void warmUpZlib();

// A new read-only stream over the descriptor of a regular file, reading with
// pread at its own offset from 0, buffered with bufSize bytes (65536 when 0).
// Seeks may not leave [0, size of the file now]. Closing it leaves the
// descriptor open. Null with errno ESPIPE when the file is not regular, or
// with the errno of the failing call.
FILE* openPreadStream(FILE* file, int bufSize);

// True when a and b name one file: the same text, or two local paths (links
// and hard links included) of one existing file.
bool namesSameFile(const std::string& a, const std::string& b);

// Closes a stream that was written to and sets it to null: 0, or the error
// of a write that failed earlier (EIO when errno no longer tells) or of the
// close, so that a report the disk did not take never looks complete.
int closeWrittenStream(FILE*& file);

}  // namespace plx
