#include "base/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/tempfile.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Runs check in a child process, whose registry the clean-up may end
// without ending this process's; the child's exit status is check's.
int inChild(int (*check)(const std::string&), const std::string& dir) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) _exit(check(dir));
    int status = -1;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Cleanup, AReopenDoesNotMakeAgainWhatTheRegistryRecorded) {
    TempDir dir;
    // A recorded part deleted behind the registry's back stays deleted.
    const std::string part = createPartFile(dir.file("out.bam.bai"));
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(::unlink(part.c_str()), 0);
    errno = 0;
    EXPECT_EQ(openForWriting(part, O_WRONLY | O_CREAT | O_TRUNC), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fopenForWriting(part, "wb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(part));
    removeCreated(part);

    // One still there is truncated as "w" asks.
    const std::string kept = createPartFile(dir.file("out.vcf"));
    ASSERT_FALSE(kept.empty());
    testsupport::writeFile(kept, "earlier");
    const int fd = openForWriting(kept, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(testsupport::readFile(kept), "new");
    EXPECT_TRUE(removeCreated(kept));

    // A path the registry does not know is created as the flags ask.
    const std::string plain = dir.file("report.txt");
    std::FILE* file = fopenForWriting(plain, "w");
    ASSERT_NE(file, nullptr);
    EXPECT_GE(std::fputs("text", file), 0);
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_TRUE(exists(plain));
    errno = 0;
    EXPECT_EQ(openForWriting(plain, O_WRONLY | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
}

// After the clean-up of a failing run nothing is opened for writing: a part
// made before it is not made again, and no other file appears either.
TEST(Cleanup, NothingIsOpenedForWritingOnceTheRunsFilesAreRemoved) {
    TempDir dir;
    const int status = inChild(
        [](const std::string& d) -> int {
            const std::string part = createPartFile(d + "/out.bam.bai");
            if (part.empty() || !exists(part)) return 10;
            removeEverythingCreated();
            if (exists(part)) return 11;
            errno = 0;
            if (openForWriting(part, O_WRONLY | O_CREAT | O_TRUNC) != -1 || errno != ECANCELED)
                return 12;
            errno = 0;
            if (fopenForWriting(part, "w") != nullptr || errno != ECANCELED) return 13;
            errno = 0;
            if (openForWriting(d + "/other", O_WRONLY | O_CREAT) != -1 || errno != ECANCELED)
                return 14;
            if (exists(part) || exists(d + "/other")) return 15;
            return 0;
        },
        dir.path);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace plx
