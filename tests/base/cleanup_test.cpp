#include "base/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/tempfile.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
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

// The run's outputs take their final names all or none. Three outputs
// (two over earlier files, one new) are committed, with the part of the
// k-th rename removed behind the registry's back, so that the commit fails
// there: every final name must then be as before the commit, whatever k.
TEST(Cleanup, TheCommitGivesEveryOutputItsNameOrNone) {
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"a.vcf", "new a"}, {"b.txt", "new b"}, {"c.tsv", "new c"}};
    for (int lost = -1; lost < int(outputs.size()); ++lost) {
        SCOPED_TRACE(lost);
        TempDir dir;
        testsupport::writeFile(dir.file("a.vcf"), "earlier a");
        testsupport::writeFile(dir.file("c.tsv"), "earlier c");
        std::vector<std::string> parts;
        for (const auto& [name, text] : outputs) {
            parts.push_back(createPartFile(dir.file(name)));
            ASSERT_FALSE(parts.back().empty());
            testsupport::writeFile(parts.back(), text);
            ASSERT_EQ(stageOutput(parts.back(), dir.file(name)), 0);
        }
        if (lost >= 0) ASSERT_EQ(::unlink(parts[size_t(lost)].c_str()), 0);

        std::string part, path;
        const int err = commitOutputs(&part, &path);
        if (lost < 0) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(testsupport::readFile(dir.file("a.vcf")), "new a");
            EXPECT_EQ(testsupport::readFile(dir.file("b.txt")), "new b");
            EXPECT_EQ(testsupport::readFile(dir.file("c.tsv")), "new c");
            // The earlier files kept aside are gone with the parts.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                                    std::filesystem::directory_iterator()),
                      3);
            for (const std::string& p : parts) EXPECT_FALSE(isRecorded(p)) << p;
            continue;
        }
        EXPECT_EQ(err, ENOENT);
        EXPECT_EQ(part, parts[size_t(lost)]);
        EXPECT_EQ(path, dir.file(outputs[size_t(lost)].first));
        EXPECT_EQ(testsupport::readFile(dir.file("a.vcf")), "earlier a");
        EXPECT_FALSE(exists(dir.file("b.txt")));
        EXPECT_EQ(testsupport::readFile(dir.file("c.tsv")), "earlier c");
        // Each part holds its own output again, still to be removed.
        for (size_t i = 0; i < parts.size(); ++i) {
            if (int(i) == lost) continue;
            EXPECT_EQ(testsupport::readFile(parts[i]), outputs[i].second) << i;
            EXPECT_TRUE(removeCreated(parts[i]));
        }
        removeCreated(parts[size_t(lost)]);
        // Nothing is left staged.
        EXPECT_EQ(commitOutputs(&part, &path), 0);
        EXPECT_EQ(testsupport::readFile(dir.file("a.vcf")), "earlier a");
    }
}

// A directory under a final name, or where a link under it leads, stops
// the commit before anything moves.
TEST(Cleanup, ADirectoryUnderAFinalNameStopsTheCommitFirst) {
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink);
        TempDir dir;
        testsupport::writeFile(dir.file("a.vcf"), "earlier a");
        if (throughLink) {
            std::filesystem::create_directory(dir.file("d"));
            std::filesystem::create_directory_symlink("d", dir.file("b.txt"));
        } else {
            std::filesystem::create_directory(dir.file("b.txt"));
        }
        const std::string a = createPartFile(dir.file("a.vcf")),
                          b = createPartFile(dir.file("b.txt"));
        ASSERT_EQ(stageOutput(a, dir.file("a.vcf")), 0);
        ASSERT_EQ(stageOutput(b, dir.file("b.txt")), 0);
        std::string part, path;
        EXPECT_EQ(commitOutputs(&part, &path), EISDIR);
        EXPECT_EQ(path, dir.file("b.txt"));
        EXPECT_EQ(testsupport::readFile(dir.file("a.vcf")), "earlier a");
        EXPECT_TRUE(std::filesystem::is_directory(dir.file("b.txt")));
        EXPECT_EQ(std::filesystem::is_symlink(dir.file("b.txt")), throughLink);
        EXPECT_TRUE(removeCreated(a) && removeCreated(b));
        EXPECT_EQ(commitOutputs(&part, &path), 0);
        // Only recorded parts are staged.
        EXPECT_EQ(stageOutput(dir.file("a.vcf"), dir.file("b.txt")), EINVAL);
    }
}

// Two parts staged for one final name, however it is spelt, a link to it
// included, would lose one of the two outputs: the commit refuses before
// anything moves, naming both.
TEST(Cleanup, ANameStagedTwiceStopsTheCommitFirst) {
    for (const char* second : {"c.tsv", "./c.tsv", "sub/../c.tsv", "alias.tsv", "sub/alias.tsv"}) {
        SCOPED_TRACE(second);
        TempDir dir;
        std::filesystem::create_directory(dir.file("sub"));
        std::filesystem::create_symlink("c.tsv", dir.file("alias.tsv"));
        std::filesystem::create_symlink("../alias.tsv", dir.file("sub/alias.tsv"));
        testsupport::writeFile(dir.file("a.vcf"), "earlier a");
        testsupport::writeFile(dir.file("c.tsv"), "earlier c");
        const std::vector<std::string> names = {dir.file("a.vcf"), dir.file("c.tsv"),
                                                dir.file(second)};
        std::vector<std::string> parts;
        for (const std::string& name : names) {
            parts.push_back(createPartFile(name));
            ASSERT_FALSE(parts.back().empty());
            testsupport::writeFile(parts.back(), "new");
            ASSERT_EQ(stageOutput(parts.back(), name), 0);
        }
        std::string part, path, other;
        EXPECT_EQ(commitOutputs(&part, &path, &other), EEXIST);
        EXPECT_EQ(part, parts[2]);
        EXPECT_EQ(other, parts[1]);
        EXPECT_EQ(path, names[2]);
        EXPECT_EQ(testsupport::readFile(dir.file("a.vcf")), "earlier a");
        EXPECT_EQ(testsupport::readFile(dir.file("c.tsv")), "earlier c");
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("alias.tsv")));
        for (const std::string& p : parts) {
            EXPECT_TRUE(isRecorded(p)) << p;
            EXPECT_TRUE(removeCreated(p));
        }
        EXPECT_EQ(commitOutputs(&part, &path), 0);
    }
}

// An output name leads where open(2) of it would write: the links of its
// last component followed, each relative one in its own directory, up to a
// name in /dev or /proc, whose entries are written in place and never read
// as links (/proc/self/fd/1 reads "pipe:[…]" for a pipe).
TEST(Cleanup, AnOutputNameLeadsWhereItsLinksLead) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("lk"));
    std::filesystem::create_directory(dir.file("far"));
    testsupport::writeFile(dir.file("far/real.txt"), "real");
    const auto link = [&](const std::string& target, const std::string& name) {
        std::filesystem::create_symlink(target, dir.file(name));
    };
    link("../far/real.txt", "lk/rel.txt");
    link(dir.file("far/real.txt"), "lk/abs.txt");
    link("rel.txt", "lk/chain.txt");
    link("../far/new.txt", "lk/dangling.txt");
    link("loop2", "lk/loop1");
    link("loop1", "lk/loop2");
    link("/dev/stdout", "lk/stdout");
    link("/proc/self/fd/2", "lk/stderr");
    struct Case {
        std::string name;
        std::string leads;  // "far/…" in dir, else as it stands
        bool inPlace;
    };
    const Case cases[] = {
        {dir.file("far/real.txt"), "far/real.txt", false},
        {dir.file("lk/rel.txt"), "far/real.txt", false},
        {dir.file("lk/abs.txt"), "far/real.txt", false},
        {dir.file("lk/chain.txt"), "far/real.txt", false},
        {dir.file("lk/dangling.txt"), "far/new.txt", false},
        {dir.file("lk/stdout"), "/dev/stdout", true},
        {dir.file("lk/stderr"), "/proc/self/fd/2", true},
        {"/dev/stdout", "/dev/stdout", true},
        {"/dev/fd/1", "/dev/fd/1", true},
        {"/proc/self/fd/1", "/proc/self/fd/1", true},
        {"/dev/shm/out.txt", "/dev/shm/out.txt", false},
        {"/devices/out.txt", "/devices/out.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string leads = whereOutputLeads(c.name);
        if (c.leads.rfind("far/", 0) == 0) {
            // Spelt through the link's directory: compared as the system sees it.
            EXPECT_EQ(std::filesystem::weakly_canonical(leads),
                      std::filesystem::weakly_canonical(dir.file(c.leads)));
            // The link and its target are one final name.
            EXPECT_EQ(resolvedFinalName(c.name), resolvedFinalName(dir.file(c.leads)));
        } else {
            EXPECT_EQ(leads, c.leads);
        }
        EXPECT_EQ(liesUnderDevOrProc(leads), c.inPlace);
    }
    // Links that do not end.
    errno = 0;
    EXPECT_EQ(whereOutputLeads(dir.file("lk/loop1")), "");
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(resolvedFinalName(dir.file("lk/loop1")),
              (std::filesystem::canonical(dir.file("lk")) / "loop1").string());
}

// Once the run's files are removed nothing is staged or committed, and
// nothing committed before is removed.
TEST(Cleanup, TheCleanUpRemovesPartsNeverCommittedOutputs) {
    TempDir dir;
    const int status = inChild(
        [](const std::string& d) -> int {
            const std::string done = createPartFile(d + "/done.txt");
            if (stageOutput(done, d + "/done.txt") != 0) return 10;
            std::string part, path;
            if (commitOutputs(&part, &path) != 0) return 11;
            const std::string late = createPartFile(d + "/late.txt");
            if (stageOutput(late, d + "/late.txt") != 0) return 12;
            removeEverythingCreated();
            if (!exists(d + "/done.txt") || exists(late) || exists(d + "/late.txt")) return 13;
            if (commitOutputs(&part, &path) != ECANCELED) return 14;
            if (stageOutput(late, d + "/late.txt") != ECANCELED) return 15;
            return 0;
        },
        dir.path);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(capture("ls -A " + testsupport::quote(dir.path)), "done.txt\n");
}

}  // namespace plx
