// The end of a run against SIGTERM at each step of the commit and of the
// clean-up: the watcher thread and the committing thread never both end
// the run, and every output ends up wholly earlier or wholly new. The steps
// are the commit's renames and the clean-up's removals, each taken through
// this program's own renameat2 and unlink, which raise the signal before
// the step when asked; each case runs in a child, whose run it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/tempfile.h"
#include "main/runend.h"
#include "support/testsupport.h"

namespace {

// The step before which SIGTERM is raised: the n-th call, from 0; -1 never.
std::atomic<int> raiseBeforeRename{-1};
std::atomic<int> raiseBeforeUnlink{-1};
std::atomic<int> renames{0};
std::atomic<int> unlinks{0};

void raiseAt(std::atomic<int>& calls, const std::atomic<int>& at) {
    if (calls.fetch_add(1) == at.load()) ::raise(SIGTERM);
}

}  // namespace

// Every renameat2 and unlink of this program, the product's included.
extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned flags) {
    raiseAt(renames, raiseBeforeRename);
    return int(::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}

extern "C" int unlink(const char* path) {
    raiseAt(unlinks, raiseBeforeUnlink);
    return int(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace plx {

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Two outputs over earlier files, one new, and an index beside the first.
const std::vector<std::string> kOutputs = {"calls.vcf.gz", "calls.vcf.gz.tbi", "tranches.txt",
                                           "plot.txt"};

enum class Ends {
    beforeTheCommit,  // the signal comes before commitRun
    inTheCommit,      // ... before the rename of step
    afterTheCommit,   // ... once commitRun has returned
    byAFailure,       // the run fails; the signal comes before the removal of step
};

struct Case {
    Ends ends;
    int step = 0;
};

// What a child's run left: the status and each output's text ("" when
// there is none).
struct Outcome {
    int status = -1;
    std::vector<std::string> texts;
    std::string hidden;  // names beginning with "."
};

Outcome runInChild(const Case& c, const std::string& dir) {
    for (const std::string& name : kOutputs) {
        if (name != "tranches.txt") writeFile(dir + "/" + name, "earlier " + name);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        renames = 0;
        unlinks = 0;
        installInterruptHandlers();
        watchForInterrupts();
        std::vector<std::string> parts;
        for (const std::string& name : kOutputs) {
            const std::string path = dir + "/" + name;
            parts.push_back(createPartFile(path));
            writeFile(parts.back(), "new " + name);
        }
        std::string from, to;
        if (stageIntoPlace(parts[0], dir + "/" + kOutputs[0], parts[1], dir + "/" + kOutputs[1],
                           &from, &to) != 0 ||
            stageIntoPlace(parts[2], dir + "/" + kOutputs[2], parts[3], dir + "/" + kOutputs[3],
                           &from, &to) != 0) {
            ::_exit(90);
        }
        switch (c.ends) {
            case Ends::beforeTheCommit:
                ::raise(SIGTERM);
                commitRun();
                break;
            case Ends::inTheCommit:
                raiseBeforeRename = c.step;
                commitRun();
                break;
            case Ends::afterTheCommit:
                commitRun();
                ::raise(SIGTERM);
                // Time for the watcher to act, were it to.
                ::usleep(200000);
                break;
            case Ends::byAFailure:
                raiseBeforeUnlink = c.step;
                endRunAfterFailure("the run failed", 1);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    Outcome o;
    if (::waitpid(child, &o.status, 0) != child) o.status = -1;
    for (const std::string& name : kOutputs) {
        const std::string path = dir + "/" + name;
        o.texts.push_back(std::filesystem::exists(path) ? readFile(path) : "");
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') o.hidden += name + "\n";
    }
    return o;
}

std::vector<std::string> texts(const char* which) {
    std::vector<std::string> all;
    for (const std::string& name : kOutputs) {
        const bool earlier = std::string(which) == "earlier";
        all.push_back(earlier && name == "tranches.txt" ? "" : std::string(which) + " " + name);
    }
    return all;
}

bool endedBy(int status, int signo) {
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

}  // namespace

TEST(RunEnd, ASignalNeverLeavesAMixOfEarlierAndNewOutputs) {
    std::vector<Case> cases = {{Ends::beforeTheCommit}, {Ends::afterTheCommit}};
    for (int step = 0; step < int(kOutputs.size()); ++step) {
        cases.push_back({Ends::inTheCommit, step});
        cases.push_back({Ends::byAFailure, step});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.ends));
        SCOPED_TRACE(c.step);
        TempDir dir;
        const Outcome o = runInChild(c, dir.path);
        switch (c.ends) {
            case Ends::beforeTheCommit:
                EXPECT_TRUE(endedBy(o.status, SIGTERM)) << o.status;
                EXPECT_EQ(o.texts, texts("earlier"));
                break;
            case Ends::inTheCommit:
                // The commit goes on to its end; the run then ends as the
                // signal would have ended it.
                EXPECT_TRUE(endedBy(o.status, SIGTERM)) << o.status;
                EXPECT_EQ(o.texts, texts("new"));
                break;
            case Ends::afterTheCommit:
                EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
                EXPECT_EQ(o.texts, texts("new"));
                break;
            case Ends::byAFailure:
                // The failure ends the run, its clean-up undisturbed.
                EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << o.status;
                EXPECT_EQ(o.texts, texts("earlier"));
                break;
        }
        EXPECT_EQ(o.hidden, "");
    }
}

}  // namespace plx
