#include "main/runend.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "algo/redact.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "main/progress.h"

namespace plx {

namespace {

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();
}

// Set by the thread that ends the run.
std::atomic<bool> runEnding{false};
thread_local bool endsTheRun = false;

// True for the thread that ends the run, which may take this way more than
// once (a failure after the commit); any other thread waits.
void claimTheEnd() {
    if (endsTheRun) return;
    if (runEnding.exchange(true)) waitForTheEnd();
    endsTheRun = true;
}


// Ends the process as signo would have, its clean-up done.
[[noreturn]] void dieBy(int signo) {
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    // Not reached: each of the run's signals ends a process by default. The
    // shells' status for it else.
    std::_Exit(128 + signo);
}

}  // namespace

void endRunAfterFailure(const std::string& message, int status) {
    if (const int signo = interruptSignal()) endRunOnSignal(signo);
    claimTheEnd();
    // Other threads may still print (a decoder's diagnostics, a progress
    // line): standard error stays this thread's until the exit, so that the
    // message is the last line of the log.
    stopProgressLines();
    flockfile(stderr);
    if (!message.empty()) {
        // Messages from the error catalogue may carry their own line end.
        const std::string text = redactCommandLine(message);
        std::fprintf(stderr, !text.empty() && text.back() == '\n' ? "%s" : "%s\n", text.c_str());
    }
    removeEverythingCreated();
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads are still running: no static object may be destroyed.
    std::quick_exit(status);
}

void endRunOnSignal(int signo) {
    claimTheEnd();
    removeEverythingCreated();
    dieBy(signo);
}

void endIfInterrupted() {
    if (const int signo = interruptSignal()) endRunOnSignal(signo);
}

void watchForInterrupts() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            for (;;) {
                endIfInterrupted();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();
    });
}

void commitRun() {
    // A signal already here ends the run with nothing committed.
    endIfInterrupted();
    claimTheEnd();
    std::string part, path, other;
    if (const int err = commitOutputs(&part, &path, &other)) {
        if (!other.empty()) {
            PLX_PRINT_ERROR("Failed to commit the outputs: two were written for %s (%s and %s)\n",
                            redactCommandLine(path).c_str(), redactCommandLine(other).c_str(),
                            redactCommandLine(part).c_str());
        } else {
            PLX_PRINT_ERROR("Failed to rename %s to %s: %s\n", redactCommandLine(part).c_str(),
                            redactCommandLine(path).c_str(), std::strerror(err));
        }
        removeEverythingCreated();
        std::fflush(stdout);
        std::fflush(stderr);
        std::quick_exit(1);
    }
    // The outputs are in place; what is left to remove is temporary.
    if (const int signo = interruptSignal()) {
        removeEverythingCreated();
        dieBy(signo);
    }
}

}  // namespace plx
