// How a run ends, from whichever thread gets there first: after a failure,
// on SIGINT, SIGTERM, SIGHUP or SIGPIPE, or by committing its outputs. Exactly one thread
// ends the run; any other that tries waits for the process to end.
#pragma once

#include <string>

namespace plx {

// Prints message (when not empty), removes what the run created
// (base/cleanup.h) and exits with status, without stopping the other
// threads first. A run that was interrupted ends as interrupted instead,
// without the message, which is then most likely a consequence of the
// clean-up.
[[noreturn]] void endRunAfterFailure(const std::string& message, int status);
// Removes what the run created and ends the process by signo with its
// default action (as if the signal had not been caught), so that the
// parent sees how the run ended.
[[noreturn]] void endRunOnSignal(int signo);
// Ends the run on the signal received, if any.
void endIfInterrupted();
// Set-up steps (loading a table, opening an input) can take long and look
// at the interrupt flag nowhere: a thread of its own ends the run once a
// signal came, wherever the main thread is. One for the process; the
// signal handlers must be installed.
void watchForInterrupts();

// Gives every output of the run its final name (commitOutputs) and ends
// the run's interruptible part: from here on this thread alone ends the
// run, and a signal removes nothing. A signal that came before the commit
// began has ended the run already; one that comes during it ends the run
// once every output is in place, with the signal's status; one that comes
// later is ignored. A commit that fails is printed and ends the run with
// status 1, every output as it was before. Returns when all is in place.
void commitRun();

}  // namespace plx
