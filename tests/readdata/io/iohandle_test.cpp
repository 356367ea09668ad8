/*
 * Exercises local file handles and the functions that choose a handle for a path. The fixture
 * gives each test its own directory and helpers to make files in it; most tests open a handle,
 * drive it through reads, writes or seeks, and compare results, error codes and the bytes on disk.
 * Many expected numbers follow from the 16 KiB buffer: what is on disk before a flush, and where
 * reading resumes once a buffer is dropped. The later tests cover the choice of BGZF by file name,
 * registered schemes, recorded part files and file sizes.
 */
#include "readdata/io/iohandle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cleanup.h"
#include "base/tempfile.h"
#include "readdata/io/bgzfhandle.h"
#include "support/testsupport.h"

namespace plx {

namespace {

class IOHandleTest : public testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir.file(name); }

    std::string makeFile(const std::string& name, const std::string& content) {
        std::string p = path(name);
        testsupport::writeFile(p, content);
        return p;
    }

    // Within 26 bytes no letter repeats, since 7 and 26 share no factor, and each following row is
    // shifted by one: byte 0 is 'a', byte 1 is 'h', byte 26 is 'b'. The sequence repeats only
    // after 676 bytes, so reading at a slightly wrong offset shows up as different content.
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
        return s;
    }

    std::unique_ptr<IOHandle> openLocal(const std::string& p, const char* mode) {
        // The temporary handle serves only to call open(); the caller owns the handle returned and
        // must check it for null.
        return POSIXIOHandle().open(p.c_str(), mode);
    }

    testsupport::TempDir dir;
};

TEST_F(IOHandleTest, ReadsShortAtTheEndAndZeroAfterIt) {
    std::string content = pattern(40000);  // spans three 16 KiB fills
    auto h = openLocal(makeFile("f", content), "r");
    ASSERT_TRUE(h);
    EXPECT_EQ(40000, h->size());
    char buf[50000];
    EXPECT_EQ(0, h->read(buf, 0));
    EXPECT_EQ(39990, h->read(buf, 39990));
    // Only 10 of the 100 bytes asked for are left. A short count marks the end, and the next read
    // returns 0, not an error.
    EXPECT_EQ(10, h->read(buf + 39990, 100));
    EXPECT_EQ(content, std::string(buf, 40000));
    EXPECT_EQ(0, h->read(buf, 100));
    EXPECT_EQ(0, h->close());
}

// The input is consumed as "ab\n", "cd", "ef\n" and "gh". The delimiter is part of the result and
// of the count, so a caller has to look at the last byte to tell a full line from a cut one.
TEST_F(IOHandleTest, ReadUntilStopsAtDelimiterCountOrEnd) {
    auto h = openLocal(makeFile("f", "ab\ncdef\ngh"), "r");
    char buf[16];
    EXPECT_EQ(3, h->read_until(buf, 10, '\n'));  // "ab\n"
    EXPECT_EQ("ab\n", std::string(buf, 3));
    EXPECT_EQ(2, h->read_until(buf, 2, '\n'));  // no delimiter within n
    EXPECT_EQ(3, h->read_until(buf, 3, '\n'));  // delimiter as the n-th byte
    EXPECT_EQ("ef\n", std::string(buf, 3));
    EXPECT_EQ(2, h->read_until(buf, 10, '\n'));  // end of file
    EXPECT_EQ(0, h->read_until(buf, 10, '\n'));
}

TEST_F(IOHandleTest, WriterTruncatesAndBuffersUntilFull) {
    std::string p = makeFile("w", "old contents");
    auto h = openLocal(p, "w");
    ASSERT_TRUE(h);
    EXPECT_EQ(0, h->size());
    std::string data = pattern(20000);
    EXPECT_EQ(20000, h->write(data.data(), data.size()));
    EXPECT_EQ(0, h->size());  // measured at open
    // The position includes bytes still in the buffer: 16384 are on disk and 3616 are waiting.
    EXPECT_EQ(20000, h->seek(0, SEEK_CUR));
    EXPECT_EQ(16384u, testsupport::readFile(p).size());  // one full buffer on disk
    // A writer can report its position, but seeking to an absolute offset fails, even to 0.
    EXPECT_EQ(-1, h->seek(0, SEEK_SET));
    EXPECT_EQ(EBADF, h->error());
    char c;
    EXPECT_EQ(-1, h->read(&c, 1));
    // close() returns -1 yet still writes out the waiting 3616 bytes, as the comparison below
    // shows.
    EXPECT_EQ(-1, h->close());  // the usage errors above stay reported
    EXPECT_EQ(data, testsupport::readFile(p));
}

TEST_F(IOHandleTest, SeeksInsideTheBufferAndUpToTheSize) {
    std::string content = pattern(1000);
    auto h = openLocal(makeFile("f", content), "r");
    char buf[200];
    ASSERT_EQ(100, h->read(buf, 100));
    EXPECT_EQ(10, h->seek(10, SEEK_SET));
    ASSERT_EQ(20, h->read(buf, 20));
    EXPECT_EQ(content.substr(10, 20), std::string(buf, 20));
    // Offset -10 from the end of 1000 bytes is 990; reading 10 bytes then moves to 1000, from
    // where -490 leads to 510.
    EXPECT_EQ(990, h->seek(-10, SEEK_END));
    ASSERT_EQ(10, h->read(buf, 100));
    EXPECT_EQ(content.substr(990), std::string(buf, 10));
    EXPECT_EQ(510, h->seek(-490, SEEK_CUR));
    ASSERT_EQ(5, h->read(buf, 5));
    EXPECT_EQ(content.substr(510, 5), std::string(buf, 5));
    // The size itself is a valid target and reads nothing there; one byte further is refused with
    // EINVAL.
    EXPECT_EQ(1000, h->seek(1000, SEEK_SET));
    EXPECT_EQ(0, h->read(buf, 10));
    EXPECT_EQ(-1, h->seek(1001, SEEK_SET));
    EXPECT_EQ(EINVAL, h->error());
    EXPECT_EQ(-1, h->seek(-1, SEEK_SET));
}

TEST_F(IOHandleTest, PipeTellsButDoesNotSeek) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Five bytes fit in the pipe's buffer, so this write does not wait for a reader. The write end
    // is closed next so that the read of 8 bytes meets the end of input instead of waiting for
    // more.
    ASSERT_EQ(5, ::write(fds[1], "hello", 5));
    ::close(fds[1]);
    POSIXIOHandle h(fds[0], false);
    EXPECT_EQ(-1, h.size());
    char buf[8];
    EXPECT_EQ(5, h.read(buf, 8));
    // The position comes from counting the bytes delivered, as a pipe has no offset to ask for.
    EXPECT_EQ(5, h.seek(0, SEEK_CUR));
    EXPECT_EQ(-1, h.seek(0, SEEK_SET));
    EXPECT_EQ(EBADF, h.error());
}

TEST_F(IOHandleTest, ClonesReadIndependentlyFromTheStart) {
    std::string content = pattern(50000);
    auto h = openLocal(makeFile("f", content), "r");
    char buf[100];
    ASSERT_EQ(100, h->read(buf, 100));
    // The parent has already read 100 bytes, but the clone starts at 0 with a position of its own.
    auto c = h->clone();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->sharesSource());
    char cbuf[100];
    ASSERT_EQ(100, c->read(cbuf, 100));
    EXPECT_EQ(content.substr(0, 100), std::string(cbuf, 100));
    // Offset 30000 lies beyond the first 16384-byte fill, so the clone has to fetch other data
    // from the file the parent also reads.
    ASSERT_EQ(30000, c->seek(30000, SEEK_SET));
    ASSERT_EQ(100, c->read(cbuf, 100));
    EXPECT_EQ(content.substr(30000, 100), std::string(cbuf, 100));
    ASSERT_EQ(100, h->read(buf, 100));  // the parent's position is untouched
    EXPECT_EQ(content.substr(100, 100), std::string(buf, 100));
    c.reset();
    ASSERT_EQ(100, h->read(buf, 100));  // the clone did not close the descriptor

    // Only readers can be cloned; on a writer clone() returns null and sets EBADF.
    auto w = openLocal(path("w"), "w");
    EXPECT_EQ(nullptr, w->clone());
    EXPECT_EQ(EBADF, w->error());
}

TEST_F(IOHandleTest, SetBufferSizeDropsUnreadBytes) {
    std::string content = pattern(40000);
    auto h = openLocal(makeFile("f", content), "r");
    char buf[10];
    ASSERT_EQ(10, h->read(buf, 10));  // buffered 16384
    // The first fill took bytes 0 to 16383 and 10 were used. Changing the size discards the other
    // 16374 without moving back, so the next read starts at 16384. A size of 0 still gives
    // 16384-byte fills, which is why the change after that resumes at 32768. Call it before the
    // first read if no bytes may be lost.
    EXPECT_EQ(0, h->setBufferSize(0));
    ASSERT_EQ(10, h->read(buf, 10));
    EXPECT_EQ(content.substr(16384, 10), std::string(buf, 10));
    EXPECT_EQ(0, h->setBufferSize(100));  // drops the rest of the second fill
    ASSERT_EQ(10, h->read(buf, 10));
    EXPECT_EQ(content.substr(32768, 10), std::string(buf, 10));
}

TEST_F(IOHandleTest, PrintfWritesLongTextsWhole) {
    std::string p = path("p");
    auto h = openLocal(p, "w");
    // With its terminator the first text takes exactly 1024 bytes and the second one more, so the
    // pair checks both sides of that limit.
    std::string t1023(1023, 'x'), t1024(1024, 'y');
    EXPECT_EQ(1023, h->printf("%s", t1023.c_str()));
    EXPECT_EQ(1024, h->printf("%s", t1024.c_str()));
    EXPECT_EQ(7, h->printf("n=%d;%s", 42, "ab"));
    EXPECT_EQ(0, h->close());
    EXPECT_EQ(t1023 + t1024 + "n=42;ab", testsupport::readFile(p));
}

// After close() each call fails, a second close() included, which therefore cannot be repeated as
// a harmless no-op.
TEST_F(IOHandleTest, ClosedHandleRefusesEverything) {
    auto h = openLocal(makeFile("f", "abc"), "r");
    EXPECT_EQ(0, h->close());
    char c;
    EXPECT_EQ(-1, h->read(&c, 1));
    EXPECT_EQ(EBADF, h->error());
    EXPECT_EQ(-1, h->seek(0, SEEK_CUR));
    EXPECT_EQ(nullptr, h->clone());
    EXPECT_EQ(-1, h->close());
}

TEST_F(IOHandleTest, FailedWriteIsReportedByClose) {
    auto h = openLocal("/dev/full", "w");
    ASSERT_TRUE(h);
    std::string data = pattern(100);
    // write() reports success because 100 bytes fit in the buffer; the device's error comes only
    // with the flush. Callers that skip flush() have to check close() to notice lost data.
    EXPECT_EQ(100, h->write(data.data(), data.size()));  // still buffered
    EXPECT_EQ(-1, h->flush());
    EXPECT_EQ(ENOSPC, h->error());
    // The earlier error is kept, so close() fails too and strerror() still gives the ENOSPC text.
    EXPECT_EQ(-1, h->close());
    EXPECT_STREQ(strerror(ENOSPC), h->strerror());
}

TEST_F(IOHandleTest, CopyFromReportsShortAndFailedCopies) {
    std::string content = pattern(5000);
    std::string src = makeFile("src", content);
    std::string dst = path("dst");
    {
        auto in = openLocal(src, "r");
        auto out = openLocal(dst, "w");
        // The range is half open: from 100 up to but not including 3100 makes 3000 bytes.
        EXPECT_EQ(0, out->copyFrom(in.get(), 100, 3100, nullptr));
        EXPECT_EQ(0, out->close());
        EXPECT_EQ(content.substr(100, 3000), testsupport::readFile(dst));
    }
    {
        // A range past the source's end is a short copy, not a success.
        auto in = openLocal(src, "r");
        auto out = openLocal(dst, "w");
        // Only 1000 of the 2000 bytes exist. A source that falls short gives -2, a destination
        // that cannot be written gives -3, so the caller can tell the sides apart.
        EXPECT_EQ(-2, out->copyFrom(in.get(), 4000, 6000, nullptr));
        // A start the source cannot reach fails before copying anything.
        EXPECT_EQ(-2, out->copyFrom(in.get(), 7000, 8000, nullptr));
    }
    {
        auto in = openLocal(src, "r");
        auto notWritable = openLocal(src, "r");
        EXPECT_EQ(-3, notWritable->copyFrom(in.get(), 0, 10, nullptr));
    }
}

TEST_F(IOHandleTest, OpenerChoosesBgzfByTheLastExtensionOfTheBaseName) {
    // The directories have to exist first, as opening for writing makes only the file. The one
    // named a.gz checks that an extension on a directory has no effect.
    ASSERT_EQ(0, mkdir(path("x").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("a.gz").c_str(), 0755));
    struct Case {
        const char* name;
        bool bgzf;
    } cases[] = {
        {"x/y.gz", true},   {"x/.gz", true},       {"x/y.GZ", false},
        {"x/y.tgz", false}, {"x/y.gz.tmp", false}, {"a.gz/plain", false},
    };
    for (const Case& c : cases) {
        std::string p = path(c.name);
        {
            auto w = openIOHandle(p.c_str(), "w");
            ASSERT_TRUE(w) << c.name;
            // The dynamic type is the direct evidence of the choice; reading "hello" back alone
            // would also succeed with a plain handle on both sides.
            EXPECT_EQ(c.bgzf, dynamic_cast<BGZFHandle*>(w.get()) != nullptr) << c.name;
            EXPECT_EQ(5, w->write("hello", 5));
            EXPECT_EQ(0, w->close());
        }
        auto r = openIOHandle(p.c_str(), "r");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(c.bgzf, dynamic_cast<BGZFHandle*>(r.get()) != nullptr) << c.name;
        char buf[8];
        EXPECT_EQ(5, r->read(buf, sizeof buf)) << c.name;
        EXPECT_EQ("hello", std::string(buf, 5));
    }
}

TEST_F(IOHandleTest, OpenerFailsWithErrno) {
    errno = 0;
    EXPECT_EQ(nullptr, openIOHandle(path("missing").c_str(), "r"));
    EXPECT_EQ(ENOENT, errno);
    // The .gz at the end of the last address does not help: an unsupported scheme fails whatever
    // the extension.
    for (const char* remote : {"s3://bucket/key", "http://host/x", "https://host/x.gz"}) {
        errno = 0;
        EXPECT_EQ(nullptr, openIOHandle(remote, "r")) << remote;
        EXPECT_EQ(EPROTONOSUPPORT, errno) << remote;
    }
}

// A part the run recorded is reopened, never made again once removed: a
// failing run's clean-up may have deleted it already.
TEST_F(IOHandleTest, WriterDoesNotMakeAgainARecordedFileThatIsGone) {
    // createPartFile() both makes the file and records it, and the first open below succeeds
    // because the file is still there.
    const std::string part = createPartFile(path("out.bam.bai"));
    ASSERT_FALSE(part.empty());
    {
        auto h = openIOHandle(part.c_str(), "w");
        ASSERT_TRUE(h);
        EXPECT_EQ(3, h->write("bai", 3));
        EXPECT_EQ(0, h->close());
    }
    EXPECT_EQ("bai", testsupport::readFile(part));
    // Removing the file directly leaves its record in place. Opening for writing would normally
    // create a missing file; for a recorded path it must fail with ENOENT, and the stat() check
    // confirms nothing was made.
    ASSERT_EQ(0, ::unlink(part.c_str()));
    errno = 0;
    EXPECT_EQ(nullptr, openIOHandle(part.c_str(), "w"));
    EXPECT_EQ(ENOENT, errno);
    struct stat st;
    EXPECT_NE(0, ::stat(part.c_str(), &st));
    removeCreated(part);
}

// A scheme whose objects are local files under the test's directory.
std::string gSchemeRoot;
std::unique_ptr<IOHandle> openUnderRoot(const char* path, const char* mode) {
    return POSIXIOHandle().open((gSchemeRoot + (path + std::strlen("plxtest://"))).c_str(), mode);
}
std::unique_ptr<IOHandle> refuseAll(const char*, const char*) {
    errno = EACCES;
    return nullptr;
}

TEST_F(IOHandleTest, RegisteredSchemesOpenTheirPathsAndDecoratorsStillApply) {
    gSchemeRoot = path("");
    makeFile("object", "abc");
    // The refusing opener goes in first, so the successful open below proves that the second
    // registration took its place.
    registerIOScheme("plxtest://", refuseAll);
    registerIOScheme("plxtest://", openUnderRoot);  // replaces
    auto plain = openIOHandle("plxtest://object", "r");
    ASSERT_TRUE(plain);
    char buf[8];
    EXPECT_EQ(3, plain->read(buf, sizeof buf));
    EXPECT_EQ("abc", std::string(buf, 3));

    {
        auto w = openIOHandle("plxtest://object.gz", "w");
        ASSERT_TRUE(w);
        EXPECT_NE(dynamic_cast<BGZFHandle*>(w.get()), nullptr);
        EXPECT_EQ(5, w->write("hello", 5));
        EXPECT_EQ(0, w->close());
    }
    // The raw opener resolves the scheme too but leaves out the BGZF layer, despite the .gz name.
    auto raw = openRawIOHandle("plxtest://object.gz", "r");
    ASSERT_TRUE(raw);
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(raw.get()), nullptr);
    // Reading through the ordinary path shows that the scheme's writer put a valid BGZF file under
    // the root.
    auto r = openIOHandle(path("object.gz").c_str(), "r");
    ASSERT_TRUE(r);
    EXPECT_EQ(5, r->read(buf, sizeof buf));
    EXPECT_EQ("hello", std::string(buf, 5));
    // Leaves the scheme refusing all opens, so nothing can reach this test's directory through it
    // afterwards.
    registerIOScheme("plxtest://", refuseAll);
}

TEST_F(IOHandleTest, FileSizeIsTheStoredLength) {
    // -1 means the file is missing, which keeps it distinct from an empty file's 0.
    EXPECT_EQ(-1, getFileSize(path("missing").c_str()));
    EXPECT_EQ(0, getFileSize(makeFile("empty", "").c_str()));
    EXPECT_EQ(3, getFileSize(makeFile("three", "abc").c_str()));
    std::string gz = path("z.gz");
    {
        auto w = openIOHandle(gz.c_str(), "w");
        std::string data = pattern(100000);
        w->write(data.data(), data.size());
        ASSERT_EQ(0, w->close());
    }
    struct stat st;
    ASSERT_EQ(0, stat(gz.c_str(), &st));
    // The expected value is the compressed size that stat() reports, not the 100000 bytes written
    // through the handle.
    EXPECT_EQ(st.st_size, getFileSize(gz.c_str()));
}

}  // namespace

}  // namespace plx
