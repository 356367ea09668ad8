// Progress output of a traversal run: the level chosen with --progress and
// the one writer that keeps lines from different threads whole.
#pragma once

#include <cstdint>
#include <string>

namespace plx {

// 0 prints nothing, 1 or more the 5% progress lines, 2 or more also one line
// per finished shard. Set during set-up, before any walker runs.
extern int32_t progressLevel;

// Writes line to standard error under the process-wide output mutex. Callers
// holding the scheduler's mutex take it first.
void writeProgressLine(const std::string& line);
// Ends the progress lines: one being written is finished, and none follows.
// A run that fails calls it before its message, which so stays the last
// line of the log.
void stopProgressLines();

}  // namespace plx
