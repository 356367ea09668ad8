#include "base/tempfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/cleanup.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using testsupport::TempDir;

TEST(TempFile, NamesAndCreatesUniqueFiles) {
    TempDir dir;
    // No directory: the name is returned as it is and nothing is made.
    EXPECT_EQ(makeTempFile("", "/data/out_12.vcf.gz", 7), "/data/out_12.vcf.gz");

    const std::string a = makeTempFile(dir.path, "/data/out_12.vcf.gz", 7);
    const std::string b = makeTempFile(dir.path, "/data/out_12.vcf.gz", 7);
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        ASSERT_EQ(p.size(), dir.path.size() + std::string("/out_12_XXXXXX.vcf.gz").size());
        EXPECT_EQ(p.compare(0, dir.path.size() + 8, dir.path + "/out_12_"), 0) << p;
        EXPECT_EQ(p.substr(p.size() - 7), ".vcf.gz");
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    // Keeping nothing appends the unique part.
    const std::string c = makeTempFile(dir.path, "out.bam_3", 0);
    EXPECT_EQ(c.compare(0, dir.path.size() + 11, dir.path + "/out.bam_3_"), 0) << c;
    EXPECT_EQ(c.size(), dir.path.size() + 17);
}

TEST(TempFile, FailuresAreReported) {
    TempDir dir;
    EXPECT_THROW(makeTempFile(dir.path + "/missing", "x.vcf", 0), std::runtime_error);
    EXPECT_THROW(makeTempFile(dir.path, "a.gz", 4), std::runtime_error);
}

TEST(TempFile, AnOutputAndItsIndexTakeTheirFinalNamesTogether) {
    // blocker: a final name that is a directory, or none.
    for (const std::string blocker : {"", "out.bam", "out.bam.bai"}) {
        SCOPED_TRACE(blocker);
        TempDir dir;
        const std::string data = dir.file("out.bam"), index = dir.file("out.bam.bai");
        testsupport::writeFile(data, "earlier");
        const std::string dataPart = createPartFile(data);
        const std::string indexPart = createIndexPart(dataPart, data, index);
        ASSERT_FALSE(dataPart.empty() || indexPart.empty());
        // Beside its data part under the index's suffix, for readers of the part.
        EXPECT_EQ(indexPart, dataPart + ".bai");
        testsupport::writeFile(dataPart, "data");
        testsupport::writeFile(indexPart, "index");
        if (!blocker.empty()) {
            std::filesystem::remove(dir.file(blocker));
            std::filesystem::create_directory(dir.file(blocker));
        }
        std::string from, to;
        const int err = stageIntoPlace(dataPart, data, indexPart, index, &from, &to);
        if (blocker.empty()) {
            EXPECT_EQ(err, 0);
            // Staged, not yet renamed.
            EXPECT_EQ(testsupport::readFile(data), "earlier");
            EXPECT_FALSE(std::filesystem::exists(index));
            testsupport::commitOutputs();
            EXPECT_EQ(testsupport::readFile(data), "data");
            EXPECT_EQ(testsupport::readFile(index), "index");
            EXPECT_FALSE(std::filesystem::exists(dataPart) || std::filesystem::exists(indexPart));
            continue;
        }
        // Nothing staged: the earlier data stays, the parts are still there.
        EXPECT_EQ(err, EISDIR);
        EXPECT_EQ(to, dir.file(blocker));
        testsupport::commitOutputs();
        EXPECT_TRUE(std::filesystem::is_directory(dir.file(blocker)));
        if (blocker != "out.bam") {
            EXPECT_EQ(testsupport::readFile(data), "earlier");
        }
        EXPECT_TRUE(std::filesystem::exists(dataPart) && std::filesystem::exists(indexPart));
        EXPECT_TRUE(removeCreated(dataPart) && removeCreated(indexPart));
    }
}

// An output named through a link is written where the link leads, as open(2)
// of the name would write, and the link stays; its index keeps its own name
// beside the link, as samtools puts it there. Each part lies beside the name
// it takes, so that no rename crosses file systems.
TEST(TempFile, AnOutputNamedThroughALinkReachesItsTarget) {
    struct Case {
        const char* links;   // name -> target, in lk/; the first is the output
        const char* target;  // in far/
    };
    const Case cases[] = {
        {"out.bam>../far/real.bam", "real.bam"},
        {"out.bam>@/far/real.bam", "real.bam"},
        {"out.bam>../far/new.bam", "new.bam"},
        {"out.bam>mid.bam mid.bam>../far/real.bam", "real.bam"},
        // The index itself a link: its part goes where it leads.
        {"out.bam>../far/real.bam out.bam.bai>../far/real.bam.bai", "real.bam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.links);
        TempDir dir;
        std::filesystem::create_directory(dir.file("lk"));
        std::filesystem::create_directory(dir.file("far"));
        testsupport::writeFile(dir.file("far/real.bam"), "earlier");
        std::string indexLeads = dir.file("lk/out.bam.bai");
        std::istringstream links(c.links);
        for (std::string link; links >> link;) {
            const size_t arrow = link.find('>');
            std::string target = link.substr(arrow + 1);
            if (target[0] == '@') target = dir.path + target.substr(1);
            std::filesystem::create_symlink(target, dir.file("lk/" + link.substr(0, arrow)));
            if (link.rfind("out.bam.bai>", 0) == 0) indexLeads = dir.file("far/real.bam.bai");
        }
        const std::string data = dir.file("lk/out.bam"), index = data + ".bai";
        const std::string dataPart = createPartFile(data);
        const std::string indexPart = createIndexPart(dataPart, data, index);
        ASSERT_FALSE(dataPart.empty() || indexPart.empty());
        const auto parent = [](const std::string& path) {
            return std::filesystem::canonical(std::filesystem::path(path).parent_path());
        };
        EXPECT_EQ(parent(dataPart), parent(dir.file("far/x")));
        EXPECT_EQ(parent(indexPart), parent(indexLeads));
        testsupport::writeFile(dataPart, "data");
        testsupport::writeFile(indexPart, "index");
        // A reader of the data part finds its index beside it.
        EXPECT_EQ(testsupport::readFile(dataPart + ".bai"), "index");
        std::string from, to;
        ASSERT_EQ(stageIntoPlace(dataPart, data, indexPart, index, &from, &to), 0);
        testsupport::commitOutputs();
        // Nothing hidden is left.
        for (const char* sub : {"lk", "far"}) {
            for (const auto& entry : std::filesystem::directory_iterator(dir.file(sub))) {
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
            }
        }
        EXPECT_TRUE(std::filesystem::is_symlink(data));
        EXPECT_EQ(testsupport::readFile(dir.file("far/") + c.target), "data");
        EXPECT_EQ(testsupport::readFile(data), "data");
        EXPECT_EQ(testsupport::readFile(index), "index");
        EXPECT_EQ(testsupport::readFile(indexLeads), "index");
        EXPECT_FALSE(std::filesystem::exists(dataPart) || std::filesystem::exists(indexPart));
    }

    // A failing run removes the index part and the link to it beside the
    // data part.
    TempDir dir;
    std::filesystem::create_directory(dir.file("lk"));
    std::filesystem::create_directory(dir.file("far"));
    std::filesystem::create_symlink("../far/real.bam", dir.file("lk/out.bam"));
    const std::string data = dir.file("lk/out.bam");
    const std::string dataPart = createPartFile(data);
    const std::string indexPart = createIndexPart(dataPart, data, data + ".bai");
    ASSERT_TRUE(std::filesystem::is_symlink(dataPart + ".bai"));
    EXPECT_TRUE(removeCreated(dataPart) && removeCreated(indexPart));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("far")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("lk")),
                            std::filesystem::directory_iterator()),
              1);
}

// A name in /dev or /proc (/dev/fd/N, /proc/self/fd/N, a link to one) is
// written in place, whatever its descriptor holds, even a regular file: no
// part and no index is ever made there.
TEST(TempFile, ANameInDevOrProcIsWrittenInPlace) {
    TempDir dir;
    const std::string file = dir.file("held.txt");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    std::filesystem::create_symlink("/proc/self/fd/" + n, dir.file("link.txt"));
    // An index beside the link keeps its own name there, outside /dev.
    const std::pair<std::string, bool> names[] = {
        {"/dev/fd/" + n, true}, {"/proc/self/fd/" + n, true}, {dir.file("link.txt"), false}};
    for (const auto& [name, noIndex] : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(writesInPlace(name.c_str()));
        errno = 0;
        EXPECT_EQ(createPartFile(name), "");
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(writesNoIndex(name + ".bai"), noIndex);
        PartOutput report;
        ASSERT_TRUE(report.open(name));
        std::fputs(name.c_str(), report.file());
        EXPECT_EQ(report.close(), 0);
        // Written where the descriptor leads, at once.
        EXPECT_EQ(testsupport::readFile(file), name);
    }
    ::close(fd);
    // An existing device takes an index written in place; a plain name none.
    EXPECT_FALSE(writesNoIndex("/dev/null"));
    EXPECT_FALSE(writesNoIndex(dir.file("out.bam.bai")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2);
}

// A report takes its final name only in the commit after its close; one
// dropped before leaves the earlier file as it was and no part behind.
TEST(TempFile, APartOutputTakesItsNameOnlyInTheCommit) {
    TempDir dir;
    const std::string path = dir.file("report.txt");
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close);
        testsupport::writeFile(path, "earlier");
        {
            PartOutput report;
            ASSERT_TRUE(report.open(path));
            std::fputs("new", report.file());
            std::fflush(report.file());
            EXPECT_EQ(testsupport::readFile(path), "earlier");
            if (close) {
                EXPECT_EQ(report.close(), 0);
                EXPECT_EQ(report.file(), nullptr);
                EXPECT_EQ(testsupport::readFile(path), "earlier");
            }
        }
        testsupport::commitOutputs();
        EXPECT_EQ(testsupport::readFile(path), close ? "new" : "earlier");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                                std::filesystem::directory_iterator()),
                  1);
    }

    // A device is written in place; a path that cannot be made leaves nothing.
    PartOutput device;
    ASSERT_TRUE(device.open("/dev/null"));
    EXPECT_EQ(device.close(), 0);
    PartOutput missing;
    EXPECT_FALSE(missing.open(dir.file("no/such/report.txt")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(missing.open(""));
    EXPECT_EQ(errno, ENOENT);
    // A directory under the final name refuses the rename and drops the part.
    const std::string blocked = dir.file("blocked");
    std::filesystem::create_directory(blocked);
    PartOutput report;
    ASSERT_TRUE(report.open(blocked));
    EXPECT_EQ(report.close(), EISDIR);
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2);

    // A temporary this run made is written where it is.
    const std::string temp = makeTempFile(dir.path, "shard.txt", 4);
    PartOutput shard;
    ASSERT_TRUE(shard.open(temp));
    std::fputs("shard", shard.file());
    EXPECT_EQ(shard.close(), 0);
    EXPECT_EQ(testsupport::readFile(temp), "shard");
    EXPECT_TRUE(removeCreated(temp));
}

}  // namespace plx
