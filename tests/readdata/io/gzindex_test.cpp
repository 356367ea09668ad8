/*
 * Builds gzip files from generated text, indexes them with GzipIndex and checks that line runs
 * extracted through the index match the text. Plain multi-member gzip and BGZF take the same path:
 * raw bytes go in through an IOHandle, build() writes the points to a file, a second index loads
 * that file, and extract() hands pieces to a Collect sink. linesOf() computes the expected lines
 * from the uncompressed text, so the expectation does not depend on the index. Other tests cover
 * single-point extraction, error messages and the zlib status texts.
 */
#include "readdata/io/gzindex.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "readdata/io/bgzfhandle.h"
#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

// Lines of mixed length, a few longer than the 32 KiB window, some empty.
std::string makeText(size_t lines, unsigned seed) {
    // With a fixed seed the engine's sequence is set by the C++ standard, and plain modulo avoids
    // library-specific distributions, so a seed gives the same text everywhere.
    std::mt19937 rng(seed);
    std::string text;
    for (size_t k = 0; k < lines; ++k) {
        text += "line" + std::to_string(k);
        const unsigned kind = rng() % 1000;
        // Of 1000 kinds, 0 adds 40000 to 59999 characters, 1 to 19 add nothing after the line
        // number, and the rest add up to 119.
        const size_t length = kind == 0 ? 40000 + rng() % 20000 : kind < 20 ? 0 : rng() % 120;
        for (size_t i = 0; i < length; ++i) text += "ACGT\t"[rng() % 5];
        text += '\n';
    }
    return text;
}

// One gzip member of data at level.
std::string gzipMember(const std::string& data, int level) {
    z_stream z{};
    // Window bits of 31 are 15 for a 32 KiB window plus 16, which asks zlib for a gzip header and
    // trailer instead of its own.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Sizing the output by deflateBound lets the single Z_FINISH call below reach Z_STREAM_END
    // without a loop.
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out has to be read before deflateEnd releases the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Several members cut at arbitrary bytes, so lines straddle members.
std::string multiMember(const std::string& text) {
    // For 3000 bytes the cuts are a = 1017 and b = 2005, giving members of 1017, 988 and 995
    // bytes. The text must be at least a few dozen bytes long, or b falls below a and b - a wraps
    // around.
    const size_t a = text.size() / 3 + 17, b = 2 * text.size() / 3 + 5;
    return gzipMember(text.substr(0, a), 6) + gzipMember(text.substr(a, b - a), 1) +
           gzipMember(text.substr(b), 9);
}

// ASSERT macros return from this helper only, so the calling test goes on after a failure here.
void gzindexWriteBGZF(const std::string& path, const std::string& text) {
    BGZFHandle out;
    ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
    ASSERT_EQ(out.write(text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(out.close(), 0);
}

// Collects the pieces, checking each flag against the piece's last byte.
class Collect : public GzipIndex::Sink {
  public:
    void write(const char* data, size_t length, bool lineEnd) override {
        // An empty piece must carry a false flag; the length test also keeps data[length - 1] in
        // bounds.
        EXPECT_EQ(lineEnd, length > 0 && data[length - 1] == '\n');
        text.append(data, length);
    }
    std::string text;
};

// Lines [first, first + count) of text (all from first when count < 0).
std::string linesOf(const std::string& text, int64_t first, int64_t count) {
    size_t at = 0;
    // When each line has its end, a first beyond the last line leaves at at text.size(), and the
    // result is empty.
    for (int64_t k = 0; k < first && at < text.size(); ++k) at = text.find('\n', at) + 1;
    size_t end = at;
    for (int64_t k = 0; (count < 0 || k < count) && end < text.size(); ++k) {
        const size_t nl = text.find('\n', end);
        // A last line without a newline counts as a line and runs to the end of the text.
        end = nl == std::string::npos ? text.size() : nl + 1;
    }
    return text.substr(at, end - at);
}

std::unique_ptr<IOHandle> openRaw(const std::string& path) {
    // The prototype's open reads the compressed bytes as they are.
    POSIXIOHandle prototype;
    return prototype.open(path.c_str(), "r");
}

}  // namespace

// Points every span lines over plain multi-member gzip and BGZF; random line
// runs extracted through them equal the text, also after the points are
// read back from the point file, and equal zcat | sed -n for a few.
TEST(GzipIndexTest, ExtractsLineRunsThroughPoints) {
    const std::string text = makeText(60000, 3);
    const int64_t lineCount = 60000;
    TempDir dir;
    const std::string gz = dir.file("multi.txt.gz");
    writeFile(gz, multiMember(text));
    const std::string bgzf = dir.file("blocked.txt.gz");
    gzindexWriteBGZF(bgzf, text);
    REQUIRE_AVAILABLE(run("command -v zcat >/dev/null 2>&1") == 0, "zcat is missing");

    for (const std::string& path : {gz, bgzf}) {
        SCOPED_TRACE(path);
        // Confirms the fixture itself decompresses to the text, so a later mismatch points at the
        // index.
        ASSERT_EQ(checkedCapture("zcat " + quote(path)), text);
        // The index gets only a raw pointer, so source is declared before each index and outlives
        // it.
        std::unique_ptr<IOHandle> source = openRaw(path);
        ASSERT_NE(source, nullptr);
        const std::string pointPath = path + ".points";
        const int64_t span = 2000;
        {
            // With true the index creates the point file and build() fills it; with false, as
            // further down, the constructor loads the points from it.
            GzipIndex index(source.get(), pointPath, true, span);
            const size_t n = index.build();
            // The bound is 60000 / 6000 = 10 points, a third of the 30 that exact spacing would
            // give, leaving room for gaps wider than span.
            ASSERT_GE(n, size_t(lineCount / (span * 3)));
            const auto& points = index.points();
            EXPECT_EQ(points.front()->out, 0);
            EXPECT_EQ(points.front()->line, 0);
            for (size_t k = 1; k < points.size(); ++k) {
                // A new point needs more than span lines since the previous one, so the comparison
                // is strict.
                EXPECT_GT(points[k]->line - points[k - 1]->line, span);
                EXPECT_GT(points[k]->in, points[k - 1]->in);
            }
            // Nothing is asked of BGZF here, since each of its blocks is a gzip member of its own
            // and starts on a whole byte.
            if (path == gz) {
                // Mid-byte block boundaries are the common case of zlib.
                EXPECT_TRUE(std::any_of(points.begin(), points.end(),
                                        [](const auto& p) { return p->bits != 0; }));
            }
            // Closed before the file's size is checked and its points are loaded again.
            index.close();
        }
        EXPECT_EQ(std::filesystem::file_size(pointPath) % GzipIndex::kPointSize, 0u);

        GzipIndex index(source.get(), pointPath, false, span);
        ASSERT_GT(index.points().size(), 1u);
        std::mt19937 rng(4);
        for (int k = 0; k < 60; ++k) {
            // Starts range from 0 to 60009, so a few lie past the last line and must yield
            // nothing.
            const int64_t first = rng() % (lineCount + 10);
            // A third of the runs are 1 to 5 lines; the others reach 9000 lines and can cross
            // several points 2000 lines apart.
            const int64_t count = rng() % 3 == 0 ? 1 + rng() % 5 : 1 + rng() % 9000;
            Collect sink;
            const int64_t got = index.extract(sink, first, count);
            const std::string want = linesOf(text, first, count);
            ASSERT_EQ(sink.text, want) << first << "+" << count;
            // A start of 59998 with count 5 gives 2 lines; a start of 60005 gives -5, raised to 0.
            EXPECT_EQ(got, std::max<int64_t>(0, std::min(count, lineCount - first)));
            if (k < 4) {
                // sed counts from 1 and includes both ends, so first 10 and count 5 become
                // '11,15p'. Only four runs are compared, as each one decompresses the whole file
                // again.
                const std::string sed = "zcat " + quote(path) + " | sed -n '" +
                                        std::to_string(first + 1) + "," +
                                        std::to_string(first + count) + "p'";
                EXPECT_EQ(checkedCapture(sed), sink.text);
            }
        }
        // A negative count runs to the end; a count of 0 extracts nothing.
        Collect tail;
        EXPECT_EQ(index.extract(tail, lineCount - 3, -1), 3);
        EXPECT_EQ(tail.text, linesOf(text, lineCount - 3, -1));
        Collect none;
        EXPECT_EQ(index.extract(none, 10, 0), 0);
        EXPECT_TRUE(none.text.empty());
    }
}

// With one point only, extraction inflates from the start across every
// member boundary; a last line without its end still counts.
TEST(GzipIndexTest, OnePointReadsAcrossMembers) {
    const std::string text = makeText(3000, 5) + "unterminated";
    TempDir dir;
    const std::string gz = dir.file("one.gz");
    writeFile(gz, multiMember(text));
    std::unique_ptr<IOHandle> source = openRaw(gz);
    // A span of 1000000 exceeds the 3001 lines, so no point follows the one at the start.
    GzipIndex index(source.get(), dir.file("one.points"), true, 1000000);
    EXPECT_EQ(index.build(), 1u);
    Collect sink;
    EXPECT_EQ(index.extract(sink, 2990, 100), 11);
    EXPECT_EQ(sink.text, linesOf(text, 2990, 100));

    testing::internal::CaptureStdout();
    index.dump(stdout);
    // The first point lies at byte 10 because the gzip header written by gzipMember() is 10 bytes
    // long.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "in 10 out 0 line_no 0 bits 0\n");
}

TEST(GzipIndexTest, FailuresThrowWithTheirMessages) {
    TempDir dir;
    const std::string text = makeText(20000, 7);
    const std::string good = gzipMember(text, 6);

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string corrupt = good;
    // XOR with a nonzero mask changes all 64 bytes, while the gzip header stays intact, so the
    // error arises inside the compressed data.
    for (size_t k = corrupt.size() / 2; k < corrupt.size() / 2 + 64; ++k) corrupt[k] ^= 0x5a;
    const Case cases[] = {
        {"corrupt data", corrupt, "Failed to build gzip index file"},
        {"input ends inside a member", good.substr(0, good.size() - 100),
         "Failed to build gzip index file"},
        {"not gzip", "plain text\n", "Failed to build gzip index file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.gz");
        writeFile(path, c.bytes);
        std::unique_ptr<IOHandle> source = openRaw(path);
        GzipIndex index(source.get(), dir.file("bad.points"), true, 100);
        const std::string error = errorOf([&] { index.build(); });
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The message has to name the point file, not the gzip input.
        EXPECT_NE(error.find(dir.file("bad.points")), std::string::npos) << error;
    }

    // A point file cut short, and one that is not there.
    const std::string gz = dir.file("good.gz");
    writeFile(gz, good);
    std::unique_ptr<IOHandle> source = openRaw(gz);
    const std::string points = dir.file("good.points");
    {
        GzipIndex index(source.get(), points, true, 100);
        ASSERT_GT(index.build(), 1u);
    }
    // The intact copy is taken before the truncation, because the last case below still needs
    // valid points.
    std::filesystem::copy_file(points, points + "2");
    // One byte less leaves a size that is no longer a multiple of the point size.
    std::filesystem::resize_file(points, std::filesystem::file_size(points) - 1);
    EXPECT_NE(errorOf([&] {
                  GzipIndex(source.get(), points, false, 100);
              }).find("Failed to read " + points + ": corrupted or truncated file"),
              std::string::npos);
    // The parent directory does not exist, so opening fails both for reading and for creating the
    // file.
    const std::string missing = dir.file("missing/points");
    EXPECT_NE(errorOf([&] {
                  GzipIndex(source.get(), missing, false, 100);
              }).find("Failed to open " + missing + ": No such file or directory"),
              std::string::npos);
    EXPECT_NE(errorOf([&] {
                  GzipIndex(source.get(), missing, true, 100);
              }).find("Failed to open " + missing),
              std::string::npos);

    // A point file that cannot be written: the error names it, and the
    // index's destructor reports rather than ends the process.
    if (::access("/dev/full", W_OK) == 0) {
        testing::internal::CaptureStderr();
        {
            // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the error appears
            // in build(), not in the constructor. The inner scope makes the destructor run while
            // stderr is still captured.
            GzipIndex full(source.get(), "/dev/full", true, 100);
            EXPECT_NE(errorOf([&] { full.build(); }).find("Failed to write to /dev/full"),
                      std::string::npos);
        }
        testing::internal::GetCapturedStderr();
    }

    // Data that ends inside a member after its points were taken.
    const std::string cut = dir.file("cut.gz");
    writeFile(cut, good.substr(0, good.size() * 3 / 4));
    std::unique_ptr<IOHandle> shorter = openRaw(cut);
    GzipIndex read(shorter.get(), points + "2", false, 100);
    ASSERT_GT(read.points().size(), 1u);
    Collect sink;
    const std::string error = errorOf([&] { read.extract(sink, 14000, 3000); });
    EXPECT_NE(error.find("Failed to extract from gzip by index file " + points + "2: data error"),
              std::string::npos)
        << error;
}

TEST(GzipIndexTest, StatusTexts) {
    const std::pair<int, const char*> cases[] = {
        {Z_OK, ""},
        {Z_STREAM_END, "stream end"},
        {Z_NEED_DICT, "need dictionary"},
        {Z_STREAM_ERROR, "stream error"},
        {Z_DATA_ERROR, "data error"},
        {Z_MEM_ERROR, "insufficient memory"},
        {Z_BUF_ERROR, "buffer error"},
        {Z_VERSION_ERROR, "incompatible version"},
        {42, ""},
    };
    for (const auto& [status, text] : cases) EXPECT_STREQ(zlibStatusText(status), text) << status;
    // For Z_ERRNO the text depends on errno: the fixed "file error" when it is 0, otherwise the
    // system's message. Each check therefore sets errno just before the call.
    errno = 0;
    EXPECT_STREQ(zlibStatusText(Z_ERRNO), "file error");
    errno = ENOENT;
    EXPECT_STREQ(zlibStatusText(Z_ERRNO), std::strerror(ENOENT));
}

}  // namespace plx
