// Building the .crai of an existing CRAM file, checked line for line against
// samtools index on real files (htslib-test and samtools-test CRAMs and
// copies samtools writes here in 2.0, 2.1 and 3.0 with several slices per
// container, several references per slice, embedded or no reference, only
// unmapped reads); the failures that must leave no index behind; and the
// gzip compression of whole files that finishes the build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cram_fixtures.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::kHtsData;
using cramtest::kSamtoolsData;
using testsupport::quote;
using testsupport::TempDir;

// The decompressed text of a gzip file; "<unreadable>" when it is none.
std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return "<unreadable>";
    std::string out;
    char buf[65536];
    int got;
    while ((got = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, size_t(got));
    int code = Z_OK;
    gzerror(gz, &code);
    gzclose(gz);
    return got < 0 || (code != Z_OK && code != Z_STREAM_END) ? "<unreadable>" : out;
}

bool isGzip(const std::string& path) {
    const std::string bytes = testsupport::readFile(path);
    return bytes.size() >= 2 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b;
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    explicit ScopedEnv(const char* name) : name(name) { setenv(name, "1", 1); }
    ~ScopedEnv() { unsetenv(name); }
    const char* name;
};

struct Build {
    int rc = -2;
    int err = 0;
    std::string messages;
};

// Opens cram, builds out + ".crai" from its first data container.
Build buildIndex(const std::string& cram, const std::string& out) {
    Build b;
    testing::internal::CaptureStderr();
    if (cram_fd* fd = cram_open(cram.c_str(), "rb")) {
        b.rc = cram_api_index_build(fd, out.c_str());
        b.err = fd->err;
        cram_close(fd);
    }
    b.messages = testing::internal::GetCapturedStderr();
    return b;
}

class CramIndexBuild : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveSamtools() || access((kHtsData + "ce.fa").c_str(), R_OK) != 0) return;
        tmp = new TempDir();
        fixtures = new std::vector<cramtest::CramFixture>();
        for (const std::string& f :
             {kHtsData + "auxf#values_java.cram", kHtsData + "ce#5b_java.cram",
              kHtsData + "xx#large_aux_java.cram", kHtsData + "range.cram",
              kSamtoolsData + "mpileup/ce#5b.cram",
              kSamtoolsData + "quickcheck/6.quickcheck.cram21.ok.cram",
              kSamtoolsData + "quickcheck/7.quickcheck.cram30.ok.cram",
              kSamtoolsData + "dat/test_input_1_a.cram"}) {
            if (access(f.c_str(), R_OK) == 0) fixtures->push_back({f, "", f});
        }
        const auto made =
            cramtest::samtoolsCopies(*tmp,
                                     {{"ce#1000.sam", "ce.fa"},
                                      {"index.sam", "ce.fa"},
                                      {"ce#5b.sam", "ce.fa"},
                                      {"ce#unmap.sam", "ce.fa"},
                                      {"ce#unmap2.sam", "ce.fa"},
                                      {"xx#triplet.sam", "xx.fa"},
                                      {"c1#noseq.sam", "c1.fa"}},
                                     {"2.0", "2.1", "3.0"},
                                     {{},
                                      {"embed_ref=1"},
                                      {"no_ref=1"},
                                      {"multi_seq_per_slice=1", "seqs_per_slice=7"},
                                      {"seqs_per_slice=90", "slices_per_container=4"}});
        fixtures->insert(fixtures->end(), made.begin(), made.end());
        // Slices of several references whose runs end with reads without
        // reference span: such a read still covers its first base.
        const std::string zeroSpan = tmp->file("zerospan.sam");
        testsupport::writeFile(zeroSpan,
                               "@SQ\tSN:CHROMOSOME_II\tLN:5000\n@SQ\tSN:CHROMOSOME_III\tLN:5000\n"
                               "r1\t0\tCHROMOSOME_II\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
                               "r2\t0\tCHROMOSOME_II\t150\t60\t10I\t*\t0\t0\tACGTACGTAC\t*\n"
                               "r3\t0\tCHROMOSOME_III\t50\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
                               "r4\t0\tCHROMOSOME_III\t300\t60\t5S5I\t*\t0\t0\tACGTACGTAC\t*\n");
        const auto zero = cramtest::samtoolsCopiesOf(*tmp, {{zeroSpan, kHtsData + "ce.fa", "zero-span reads"}},
                                                     {"2.1", "3.0"}, {{"multi_seq_per_slice=1", "seqs_per_slice=7"}});
        fixtures->insert(fixtures->end(), zero.begin(), zero.end());
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
        delete tmp;
        tmp = nullptr;
    }
    static TempDir* tmp;
    static std::vector<cramtest::CramFixture>* fixtures;
};
TempDir* CramIndexBuild::tmp = nullptr;
std::vector<cramtest::CramFixture>* CramIndexBuild::fixtures = nullptr;

TEST_F(CramIndexBuild, EqualsSamtoolsIndexLineForLine) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kHtsData + "ce.fa", R_OK);
    ASSERT_TRUE(fixtures && fixtures->size() > 50);
    // The record-counter check holds on every real file; it changes no line.
    ScopedEnv check("cram_check_record_counter");
    int multiRefLines = 0, unmappedLines = 0, severalSlices = 0;
    int n = 0;
    for (const auto& f : *fixtures) {
        SCOPED_TRACE(f.what);
        const std::string theirs = tmp->file("theirs" + std::to_string(n) + ".crai");
        const std::string ours = tmp->file("ours" + std::to_string(n++));
        ASSERT_EQ(testsupport::run("samtools index -o " + quote(theirs) + " " + quote(f.path) +
                                   " 2>/dev/null"),
                  0);
        const Build b = buildIndex(f.path, ours);
        ASSERT_EQ(b.rc, 0) << b.messages;
        EXPECT_EQ(b.err, 0);
        ASSERT_TRUE(isGzip(ours + ".crai"));
        const std::string want = gunzip(theirs);
        ASSERT_EQ(gunzip(ours + ".crai"), want);
        // What the fixtures must exercise for the comparison to mean anything.
        std::string lastContainer;
        for (const std::string& line : testsupport::lines(want)) {
            const auto cols = testsupport::splitTabs(line);
            if (cols[0] == "-1") unmappedLines++;
            if (cols[3] == lastContainer) severalSlices++;
            lastContainer = cols[3];
        }
        if (f.what.find("multi_seq") != std::string::npos)
            multiRefLines += int(testsupport::lines(want).size());
    }
    EXPECT_GT(multiRefLines, 20);
    EXPECT_GT(unmappedLines, 10);
    EXPECT_GT(severalSlices, 10);
}

// Files samtools indexes with only a warning when their end-of-file marker
// is missing; a reader here treats a 2.1 or 3.0 file without one as cut, so
// the build fails and claims no index.
TEST_F(CramIndexBuild, CutFilesFailAndLeaveNoIndex) {
    REQUIRE_SAMTOOLS();
    ASSERT_TRUE(fixtures && !fixtures->empty());
    // The 3.0 copy of ce#1000 in several containers, cut at a container
    // boundary, inside a container header, and inside a slice.
    std::string whole;
    for (const auto& f : *fixtures) {
        if (f.what == "ce#1000.sam 3.0 seqs_per_slice=90 slices_per_container=4")
            whole = testsupport::readFile(f.path);
    }
    ASSERT_FALSE(whole.empty());
    std::vector<std::pair<std::string, std::string>> cases;
    // Container offsets from our own index of the whole file.
    const std::string full = tmp->file("whole.cram");
    testsupport::writeFile(full, whole);
    ASSERT_EQ(buildIndex(full, full).rc, 0);
    std::vector<int64_t> containers;
    for (const std::string& line : testsupport::lines(gunzip(full + ".crai"))) {
        const int64_t off = std::stoll(testsupport::splitTabs(line)[3]);
        if (containers.empty() || containers.back() != off) containers.push_back(off);
    }
    ASSERT_GE(containers.size(), 3u);
    cases.push_back({"at a container boundary", whole.substr(0, size_t(containers[2]))});
    cases.push_back({"inside a container header", whole.substr(0, size_t(containers[2] + 5))});
    cases.push_back({"inside a slice", whole.substr(0, size_t(containers[2] + 200))});
    cases.push_back({"without the end marker", whole.substr(0, whole.size() - 38)});
    for (const std::string q :
         {"5.quickcheck.scramble30.truncated.cram", "8.quickcheck.cram21.truncated.cram",
          "9.quickcheck.cram30.truncated.cram"}) {
        const std::string p = kSamtoolsData + "quickcheck/" + q;
        if (access(p.c_str(), R_OK) == 0) cases.push_back({q, testsupport::readFile(p)});
    }
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const std::string path = tmp->file("cut.cram");
        testsupport::writeFile(path, bytes);
        unlink((path + ".crai").c_str());
        const Build b = buildIndex(path, path);
        EXPECT_EQ(b.rc, -1);
        EXPECT_NE(b.err & kCramErrIO, 0) << b.messages;
        EXPECT_FALSE(std::filesystem::exists(path + ".crai"));
        EXPECT_FALSE(std::filesystem::exists(path + ".crai.gz"));
    }
}

TEST(CramIndexBuildFailure, UnwritableOutputNamesTheFileAndLongPathsAreRefused) {
    REQUIRE_PATH(kHtsData + "ce#5b_java.cram", R_OK);
    TempDir tmp;
    // A directory component that is a plain file cannot be written into,
    // whoever runs the test.
    testsupport::writeFile(tmp.file("plain"), "x");
    const std::string out = tmp.file("plain/x.cram");
    const Build b = buildIndex(kHtsData + "ce#5b_java.cram", out);
    EXPECT_EQ(b.rc, -1);
    EXPECT_NE(b.err, 0);
    EXPECT_NE(b.messages.find(out + ".crai: "), std::string::npos) << b.messages;

    // A path too long for the index's name is refused before anything is
    // written.
    const std::string longPath = tmp.file(std::string(4100, 'p'));
    const Build tooLong = buildIndex(kHtsData + "ce#5b_java.cram", longPath);
    EXPECT_EQ(tooLong.rc, -1);
    EXPECT_NE(tooLong.err & kCramErrUsage, 0);
}

TEST_F(CramIndexBuild, RecordCounterMismatchFailsOnlyWhenChecked) {
    REQUIRE_SAMTOOLS();
    ASSERT_TRUE(fixtures && !fixtures->empty());
    std::string path;
    for (const auto& f : *fixtures) {
        if (f.what == "ce#1000.sam 2.1 seqs_per_slice=90 slices_per_container=4") path = f.path;
    }
    ASSERT_FALSE(path.empty());
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        // A descriptor moved past the first data container sees the next
        // one's counter disagree with the records it has counted (none).
        cram_fd* fd = cram_open(path.c_str(), "rb");
        ASSERT_NE(fd, nullptr);
        cram_container* c = cram_read_container(fd);
        ASSERT_NE(c, nullptr);
        ASSERT_GT(c->num_records, 0);
        fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
        cram_free_container(c);
        const std::string out = tmp->file("skipped.cram");
        if (check) setenv("cram_check_record_counter", "1", 1);
        testing::internal::CaptureStderr();
        const int rc = cram_index_build(fd, out.c_str());
        const std::string messages = testing::internal::GetCapturedStderr();
        unsetenv("cram_check_record_counter");
        const int err = fd->err;
        cram_close(fd);
        if (!check) {
            EXPECT_EQ(rc, 0) << messages;
            EXPECT_TRUE(isGzip(out + ".crai"));
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err & kCramErrIO, 0);
        EXPECT_NE(messages.find("record counter"), std::string::npos) << messages;
        EXPECT_FALSE(std::filesystem::exists(out + ".crai"));
    }
}

TEST(GzipFile, CompressesInPlaceOrBesideAndRefusesMissingInput) {
    TempDir tmp;
    std::string text;
    for (int i = 0; i < 5000; i++) text += std::to_string(i) + "\t" + std::to_string(i * 7) + "\n";
    struct Case {
        const char* what;
        bool inPlace;
        bool nullDst;
    };
    for (const Case& c : {Case{"src = dst", true, false}, Case{"dst null", false, true},
                          Case{"other dst", false, false}}) {
        SCOPED_TRACE(c.what);
        const std::string src = tmp.file("in.txt");
        testsupport::writeFile(src, text);
        const std::string dst = c.inPlace ? src : c.nullDst ? src + ".gz" : tmp.file("out.z");
        EXPECT_EQ(gzipFile(src.c_str(), c.nullDst ? nullptr : dst.c_str()), 0);
        EXPECT_TRUE(isGzip(dst));
        EXPECT_EQ(testsupport::checkedCapture("zcat " + quote(dst)), text);
        if (!c.inPlace) {
            EXPECT_EQ(testsupport::readFile(src), text);
        }
        // Nothing else is left beside the output.
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path))
            files += e.is_regular_file();
        EXPECT_EQ(files, c.inPlace ? 1 : 2);
        std::filesystem::remove(src);
        std::filesystem::remove(dst);
    }
    // An empty file is a valid, empty gzip stream.
    testsupport::writeFile(tmp.file("empty"), "");
    EXPECT_EQ(cramGzipFile(tmp.file("empty").c_str(), tmp.file("empty").c_str()), 0);
    EXPECT_EQ(gunzip(tmp.file("empty")), "");

    const std::string missing = tmp.file("missing.txt");
    EXPECT_NE(testsupport::errorOf([&] {
                  gzipFile(missing.c_str(), nullptr);
              }).find("Failed to open file " + missing + ", No such file or directory"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(missing + ".gz"));

    // An output that cannot be created leaves the input untouched.
    testsupport::writeFile(tmp.file("keep.txt"), text);
    testsupport::writeFile(tmp.file("plain"), "x");
    const std::string bad = tmp.file("plain/out.gz");
    EXPECT_NE(testsupport::errorOf([&] {
                  gzipFile(tmp.file("keep.txt").c_str(), bad.c_str());
              }).find("Failed to open file " + bad + ", "),
              std::string::npos);
    EXPECT_EQ(testsupport::readFile(tmp.file("keep.txt")), text);
}

}  // namespace
}  // namespace plx
