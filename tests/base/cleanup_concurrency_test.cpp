/*
 * Races four writer threads against the clean-up in a forked child and reports through the exit
 * status whether the directory ended up empty. The parent waits, then looks at the same directory
 * itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanup.h"
#include "base/tempfile.h"
#include "support/testsupport.h"

namespace plx {

// Writers make parts and reopen them while a failing run's clean-up goes
// through: whatever the interleaving, no file is left afterwards. Run in a
// child, whose registry the clean-up ends.
TEST(CleanupConcurrency, PartsReopenedDuringTheCleanUpDoNotSurviveIt) {
    testsupport::TempDir dir;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        std::atomic<int> made{0};
        std::atomic<int> stopped{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                struct Stop {
                    // Counted on each way out of the thread, so the main thread's wait ends even
                    // if writers fail before 200 parts are made.
                    std::atomic<int>& count;
                    ~Stop() { count.fetch_add(1); }
                } stop{stopped};
                const std::string path = dir.file("out" + std::to_string(t) + ".bam.bai");
                for (;;) {
                    const std::string part = createPartFile(path);
                    if (part.empty()) return;  // refused: the run is over
                    made.fetch_add(1);
                    // The clean-up may run between the two calls; O_CREAT would then bring the
                    // removed part back unless the open is refused.
                    const int fd = openForWriting(part, O_WRONLY | O_CREAT | O_TRUNC);
                    if (fd < 0) return;
                    const bool wrote = ::write(fd, "index", 5) == 5;
                    ::close(fd);
                    if (!wrote) return;
                }
            });
        }
        while (made.load() < 200 && stopped.load() == 0) std::this_thread::yield();
        removeEverythingCreated();
        // Joined before the directory is read, since a writer still running could add a file after
        // the check.
        for (std::thread& w : writers) w.join();
        // _exit skips dir's destructor, leaving the directory for the parent to inspect.
        _exit(std::filesystem::is_empty(dir.path) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace plx
