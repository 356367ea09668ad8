// Walks real CRAM files block by block and checks what the walk sees against
// samtools: slice positions against its .crai, record totals against
// `view -c`, header text against `view -H`. Also the failures a damaged, cut
// or foreign file must give. Fixtures: the Debian htslib-test and
// samtools-test files, and copies of htslib-test SAM files that samtools
// writes here in CRAM 2.0, 2.1 and 3.0 with various options.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/sam_header.h"
#include "cram_samtools.h"
#include "cram_deleters.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::TempDir;

// Both roots end in a slash because the tests append file names to them directly.
const std::string kWalkHtsData = "/usr/share/htslib-test/test/";
const std::string kWalkSamtoolsData = "/usr/share/samtools/test/";

// One slice as the walk and the .crai both describe it: file position of its container, offset
// from the container's data start, and size in bytes. Equality covers all three fields, so
// comparing two vectors also catches a slice that is missing or out of order.
struct SliceAt {
    int64_t container;
    int64_t landmark;
    int64_t size;
    bool operator==(const SliceAt&) const = default;
    bool operator<(const SliceAt& o) const {
        return std::tie(container, landmark, size) < std::tie(o.container, o.landmark, o.size);
    }
};

// Filled by walkFile and its helpers as they go. After a failure the counts and vectors keep what
// was gathered up to the stop, so they are totals of the file only when clean is true.
struct Walk {
    bool clean = false;        // reached the end of the file without error
    std::string error;         // why not
    std::string messages;      // what the library printed
    std::string header;
    int64_t records = 0;
    int containers = 0;
    int64_t blocks = 0;
    std::map<int, int> methods;  // stored method -> blocks
    std::vector<SliceAt> slices;
    std::vector<int64_t> containerStarts;  // data containers, then the end marker
    int laterCodec = 0;                    // the CRAM 3.1 method that stopped it
};


// Decompresses a block, checking it reaches its stated size.
bool expand(cram_fd* fd, cram_block* b, Walk& w) {
    // Counted before decompression, so the block that stops a walk is included in both tallies.
    w.blocks++;
    w.methods[b->stored_method]++;
    // The size is copied before the call, since the check below would otherwise compare the field
    // with itself and miss a change made by decompression.
    const int32_t stated = b->uncomp_size;
    if (cram_uncompress_file_block(fd, b) != 0 || b->uncomp_size != stated) {
        w.error = "block of content id " + std::to_string(b->content_id) + " (method " +
                  std::to_string(b->stored_method) + ") does not decompress";
        return false;
    }
    return true;
}

// Expects the stream just behind the container header. It consumes the compression header block,
// then each slice at its landmark, and leaves the stream at the container's end, where walkFile
// reads the next header. Each false return comes with w.error set.
bool walkContainer(cram_fd* fd, cram_container* c, Walk& w) {
    // Landmarks and length count from the first byte after the container header. With a container
    // at 1000 and an offset of 30, data starts at 1030 and a landmark of 200 means file position
    // 1230.
    const int64_t dataStart = c->file_position + int64_t(c->offset);
    std::unique_ptr<cram_block, BlockDeleter> comp(cram_read_block(fd));
    if (!comp) {
        w.error = "no compression header block";
        return false;
    }
    if (!expand(fd, comp.get(), w)) return false;
    // num_blocks includes the compression header block, which has just been read.
    int blocksLeft = c->num_blocks - 1;
    for (int i = 0; i < c->num_landmarks; i++) {
        // Checked before the read, so a slice that consumed too many or too few bytes is caught
        // here and not later as a confusing parse error in its successor.
        if (ftello(fd->fp) != dataStart + c->landmark[i]) {
            w.error = "slice " + std::to_string(i) + " is not at its landmark";
            return false;
        }
        std::unique_ptr<cram_slice, SliceDeleter> s(cram_read_slice(fd));
        if (!s) {
            w.error = "slice " + std::to_string(i) + " cannot be read";
            return false;
        }
        // cram_read_slice has already read the slice's blocks. Expanding them here decompresses
        // and counts them, the header block as well as the data blocks.
        if (!expand(fd, s->hdr_block, w)) return false;
        for (int k = 0; k < s->hdr->num_blocks; k++) {
            if (!expand(fd, s->block[k], w)) return false;
        }
        blocksLeft -= 1 + s->hdr->num_blocks;
        // A slice ends where the next one begins, and the last ends with the container. Landmarks
        // 200 and 900 in a container of length 1500 give sizes 700 and 600.
        const int64_t end = i + 1 < c->num_landmarks ? c->landmark[i + 1] : c->length;
        const int64_t size = end - c->landmark[i];
        if (s->hdr_size + s->data_size != size) {
            w.error = "slice " + std::to_string(i) + " takes " + std::to_string(s->hdr_size + s->data_size) +
                      " bytes, its landmarks say " + std::to_string(size);
            return false;
        }
        // Added only after the size check, in file order, which is the order craiSlices keeps for
        // the comparison.
        w.slices.push_back({c->file_position, c->landmark[i], size});
    }
    // Blocks outside slices (containers without landmarks).
    for (; c->num_landmarks == 0 && blocksLeft > 0; blocksLeft--) {
        std::unique_ptr<cram_block, BlockDeleter> b(cram_read_block(fd));
        if (!b || !expand(fd, b.get(), w)) {
            // expand has set its own error when decompression failed; only a null block arrives
            // here with the text still empty.
            if (w.error.empty()) w.error = "block cannot be read";
            return false;
        }
    }
    // The closing check that the blocks read fill the container exactly. It also guards the next
    // header read, which starts from this position.
    if (ftello(fd->fp) != dataStart + c->length) {
        w.error = "container at " + std::to_string(c->file_position) + " does not end at its length";
        return false;
    }
    return true;
}

// Opens the file, copies its header text and hands each container to walkContainer until none is
// left or one fails. Failures are returned in the Walk and not asserted, so that tests can expect
// them.
Walk walkFile(const std::string& path) {
    Walk w;
    // Capturing starts before the open because version errors are printed there. googletest allows
    // one stderr capture at a time, so every return path must end it, as the early return below
    // does.
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) {
        w.messages = testing::internal::GetCapturedStderr();
        w.error = "cannot open";
        return w;
    }
    // Copied, because the Walk outlives the descriptor.
    w.header.assign(sam_header_text(fd->header), sam_header_length(fd->header));
    for (;;) {
        std::unique_ptr<cram_container, ContainerDeleter> c(cram_read_container(fd));
        if (!c) {
            // A null container alone does not tell an end from a failure. Only eof 1 with no error
            // bit counts as clean; eof 2 is reported as a cut file.
            if (fd->eof == 1 && fd->err == 0) {
                w.clean = true;
            } else {
                w.error = fd->eof == 2 ? "truncated" : "container header cannot be read";
            }
            break;
        }
        // These totals are taken from the container header before its blocks are walked, so a
        // container that then fails is still included. The end marker passes through here as well,
        // which puts its position last in containerStarts.
        w.containers++;
        w.containerStarts.push_back(c->file_position);
        w.records += c->num_records;
        if (!walkContainer(fd, c.get(), w)) break;
    }
    // Must be read before cram_close, which ends the descriptor's life.
    w.laterCodec = (fd->err & kCramErrLaterCodec) ? fd->later_method : 0;
    cram_close(fd);
    // Taken after the close, so that anything printed while closing is part of the messages too.
    w.messages = testing::internal::GetCapturedStderr();
    return w;
}

// Slice triples of `samtools index`: columns 4-6 of the .crai, in order,
// one per slice (a multi-reference slice has one line per reference).
std::vector<SliceAt> craiSlices(const std::string& cram, const TempDir& tmp) {
    // The same name serves every call in a test run; each index overwrites the last. If samtools
    // fails, the empty result makes the comparison fail for any file that has slices.
    const std::string crai = tmp.file("walk.crai");
    std::vector<SliceAt> out;
    if (testsupport::run("samtools index -o " + quote(crai) + " " + quote(cram) + " 2>/dev/null") != 0) return out;
    for (const std::string& line : testsupport::lines(capture("zcat " + quote(crai)))) {
        const auto cols = testsupport::splitTabs(line);
        if (cols.size() < 6) continue;
        const SliceAt s{std::stoll(cols[3]), std::stoll(cols[4]), std::stoll(cols[5])};
        // Only neighbouring repeats are dropped: a slice over three references gives three lines
        // with the same triple and becomes one entry.
        if (out.empty() || !(out.back() == s)) out.push_back(s);
    }
    return out;
}

std::string walkSamtoolsEnv(const TempDir& tmp) {
    return cramtest::offlineSamtoolsEnv(tmp);
}

// The samtools-made fixtures, generated once per run.
class CramWalk : public testing::Test {
  protected:
    // The label tells the files apart in failure output, for example "ce#1000.sam 3.0 level=9".
    struct Made {
        std::string path;
        std::string what;
    };

    // Runs once before the first test. Without samtools or its data it returns with tmp still
    // null, and SetUp then meets the same conditions for each test.
    static void SetUpTestSuite() {
        if (!testsupport::haveSamtools() || access((kWalkHtsData + "ce.fa").c_str(), R_OK) != 0) return;
        tmp = new TempDir();
        std::filesystem::create_directory(tmp->file("noref"));
        made = new std::vector<Made>();
        struct Source {
            const char* sam;
            const char* fa;
        };
        const Source ce{"ce#1000.sam", "ce.fa"};
        const std::vector<Source> others = {
            {"auxf#values.sam", "auxf.fa"}, {"ce#unmap2.sam", "ce.fa"}, {"xx#large_aux.sam", "xx.fa"},
            {"c1#pad1.sam", "c1.fa"},        {"xx#pair.sam", "xx.fa"},
        };
        // The 2.0 loop below picks from this list by index, so new variants belong at the end.
        const std::vector<std::vector<std::string>> variants = {
            {},
            {"use_bzip2=1"},
            {"use_lzma=1"},
            {"level=0"},
            {"level=9"},
            {"embed_ref=1"},
            {"no_ref=1"},
            {"seqs_per_slice=100", "slices_per_container=3"},
            {"multi_seq_per_slice=1", "seqs_per_slice=300"},
        };
        int n = 0;
        // Runs samtools once for a source, version and option set. A failure is recorded without
        // stopping, so the remaining files are still made and every failing combination is named.
        auto make = [&](const Source& src, const std::string& version, const std::vector<std::string>& opts) {
            const std::string out = tmp->file("made" + std::to_string(n++) + ".cram");
            std::string cmd = walkSamtoolsEnv(*tmp) + "samtools view -C -T " + quote(kWalkHtsData + src.fa) + " -o " +
                              quote(out) + " --output-fmt-option version=" + version;
            std::string what = std::string(src.sam) + " " + version;
            for (const std::string& o : opts) {
                cmd += " --output-fmt-option " + o;
                what += " " + o;
            }
            cmd += " " + quote(kWalkHtsData + src.sam) + " 2>/dev/null";
            if (testsupport::run(cmd) == 0) made->push_back({out, what});
            else ADD_FAILURE() << "samtools could not make " << what;
        };
        // Every variant in 3.0 and 2.1; 2.0 shares their code paths but for
        // its missing end marker, so a few suffice.
        for (const char* version : {"2.1", "3.0"}) {
            for (const auto& v : variants) make(ce, version, v);
            for (const auto& src : others) make(src, version, {});
        }
        // Indexes into variants: defaults, bzip2, lzma, embed_ref, and small slices with three to
        // a container.
        for (size_t v : {size_t(0), size_t(1), size_t(2), size_t(5), size_t(7)}) make(ce, "2.0", variants[v]);
        make(others[0], "2.0", {});
        // A larger multi-container file for the error cases.
        make(ce, "3.0", {"seqs_per_slice=150", "slices_per_container=2"});
        // back() is the file for the error cases, so other files have to be made above it.
        damageSource = made->back().path;
    }

    // Deleting null does nothing, so this also holds when SetUpTestSuite returned early.
    static void TearDownTestSuite() {
        delete made;
        made = nullptr;
        delete tmp;
        tmp = nullptr;
    }

    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PATH(kWalkHtsData + "ce.fa", R_OK);
        REQUIRE_PATH(kWalkSamtoolsData + "quickcheck/6.quickcheck.cram21.ok.cram", R_OK);
        ASSERT_NE(tmp, nullptr);
    }

    // samtools counts by its own reading, whereas the walk adds up the counts stated in the
    // container headers, so agreement checks those headers.
    static int64_t samtoolsCount(const std::string& path) {
        int status = -1;
        const std::string out = capture(walkSamtoolsEnv(*tmp) + "samtools view -c --input-fmt-option required_fields=0x2 " +
                                            quote(path) + " 2>/dev/null",
                                        &status);
        EXPECT_EQ(status, 0) << path;
        return std::stoll(out);
    }

    // Walks a file that must read cleanly and compares it with samtools.
    static void checkAgainstSamtools(const std::string& path, const std::string& what, std::map<int, int>* methods) {
        SCOPED_TRACE(what + " (" + path + ")");
        const Walk w = walkFile(path);
        ASSERT_TRUE(w.clean) << w.error << "\n" << w.messages;
        EXPECT_EQ(w.messages, "");
        EXPECT_EQ(w.slices, craiSlices(path, *tmp));
        EXPECT_EQ(w.records, samtoolsCount(path));
        // --no-PG keeps samtools from adding a @PG line of its own, which the file's header would
        // not have.
        EXPECT_EQ(w.header, capture(walkSamtoolsEnv(*tmp) + "samtools view -H --no-PG " + quote(path)));
        for (const auto& [m, count] : w.methods) (*methods)[m] += count;
    }

    static TempDir* tmp;
    static std::vector<Made>* made;
    static std::string damageSource;
};

TempDir* CramWalk::tmp = nullptr;
std::vector<CramWalk::Made>* CramWalk::made = nullptr;
std::string CramWalk::damageSource;

TEST_F(CramWalk, PackageFixturesMatchSamtools) {
    std::map<int, int> methods;
    const std::vector<std::string> files = {
        kWalkHtsData + "auxf#values_java.cram",
        kWalkHtsData + "ce#5b_java.cram",
        kWalkHtsData + "range.cram",
        kWalkHtsData + "xx#large_aux_java.cram",
        kWalkSamtoolsData + "quickcheck/6.quickcheck.cram21.ok.cram",
        kWalkSamtoolsData + "quickcheck/7.quickcheck.cram30.ok.cram",
        kWalkSamtoolsData + "mpileup/ce#5b.cram",
    };
    for (const std::string& f : files) checkAgainstSamtools(f, "package file", &methods);
    EXPECT_GT(methods[GZIP], 0);
}

TEST_F(CramWalk, SamtoolsMadeCopiesMatchSamtools) {
    // Setup asks for 2 x (9 + 5) = 28 files in 2.1 and 3.0, six in 2.0 and one for the error
    // cases. The floor keeps the loop below from passing over a nearly empty list.
    ASSERT_GE(made->size(), 34u);
    std::map<int, int> methods;
    for (const Made& m : *made) checkAgainstSamtools(m.path, m.what, &methods);
    // Every stored method the options ask for was met and decoded.
    for (int method : {RAW, GZIP, BZIP2, LZMA, RANS0}) EXPECT_GT(methods[method], 0) << method;
}

TEST_F(CramWalk, TruncatedPackageFilesAreReportedAsTruncated) {
    for (const char* name : {"5.quickcheck.scramble30.truncated.cram", "8.quickcheck.cram21.truncated.cram",
                             "9.quickcheck.cram30.truncated.cram"}) {
        SCOPED_TRACE(name);
        const Walk w = walkFile(kWalkSamtoolsData + "quickcheck/" + name);
        // The error text is left open, since a cut can show between containers or inside one,
        // where walkContainer reports it in other words.
        EXPECT_FALSE(w.clean);
        EXPECT_NE(w.error, "");
    }
    // A 2.0 file has no end marker: its end is clean.
    EXPECT_TRUE(walkFile(kWalkSamtoolsData + "mpileup/ce#5b.cram").clean);
}

std::string fileBytes(const std::string& path) {
    return testsupport::readFile(path);
}

TEST_F(CramWalk, DamagedFilesFail) {
    const std::string source = damageSource;
    const Walk whole = walkFile(source);
    ASSERT_TRUE(whole.clean) << whole.error;
    // The offsets below need two data containers and the end marker.
    ASSERT_GE(whole.containerStarts.size(), 3u);
    const std::string bytes = fileBytes(source);
    const int64_t firstData = whole.containerStarts[0];
    const int64_t secondData = whole.containerStarts[1];
    const int64_t eofMarker = whole.containerStarts.back();

    // An empty message means that the output is not compared, apart from the two cases checked by
    // name at the end of the loop.
    struct Case {
        std::string name;
        std::string bytes;      // the damaged file
        std::string message;    // printed by the library, when one is fixed
        bool opens;             // whether the file definition and header still read
    };
    std::vector<Case> cases;
    auto flipped = [&](int64_t at) {
        std::string b = bytes;
        // Flipping one bit always changes the byte, which storing a constant would not, and the
        // file keeps its length.
        b[size_t(at)] = char(b[size_t(at)] ^ 0x10);
        return b;
    };
    // The source has two slices to a container, so slices[2] is the first slice of the second
    // container. Its landmark counts from behind the container header, and the 60 covers that
    // header and reaches into the slice.
    cases.push_back({"flipped byte in a slice block", flipped(secondData + 60 + whole.slices[2].landmark),
                     "Block CRC32 failure\n", true});
    // The end of the test takes this case as cases[1], so it must stay second.
    cases.push_back({"flipped byte in a container header", flipped(secondData + 6),
                     "Container header CRC32 failure\n", true});
    // Byte 40 lies behind the 26-byte file definition, in the container that holds the SAM header,
    // so the open itself must fail.
    cases.push_back({"flipped byte in the header container", flipped(40), "", false});
    // The cuts fall inside and right after the file definition, around the container boundaries,
    // and inside the end marker. A cut exactly at firstData or eofMarker leaves only whole
    // containers, yet must still fail because the marker is gone.
    for (int64_t cut : {int64_t(10), int64_t(26), firstData - 5, firstData, firstData + 3, secondData - 1,
                        secondData + 100, eofMarker, eofMarker + 20, int64_t(bytes.size()) - 1}) {
        // The open needs everything before the first data container, so it succeeds from a cut at
        // firstData onwards.
        cases.push_back({"cut at " + std::to_string(cut), bytes.substr(0, size_t(cut)), "", cut > firstData - 1});
    }
    std::string v4 = bytes;
    // The major version follows the four magic bytes. The minor version in byte 5 stays 0, hence
    // "4.0" in the message.
    v4[4] = 4;
    cases.push_back({"major version 4", v4, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 4.0\n", false});
    std::string v0 = bytes;
    v0[4] = 0;
    cases.push_back({"major version 0", v0, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 0.0\n", false});
    cases.push_back({"not CRAM", testsupport::readFile(kWalkHtsData + "ce#5.sam"), "", false});
    cases.push_back({"empty", "", "", false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp->file("damaged.cram");
        testsupport::writeFile(path, c.bytes);
        const Walk w = walkFile(path);
        EXPECT_FALSE(w.clean);
        // walkFile uses this text only when cram_open returns null, so any other error means that
        // the header was read.
        EXPECT_EQ(w.error != "cannot open", c.opens) << w.error;
        if (!c.message.empty()) {
            EXPECT_EQ(w.messages, c.message);
        }
        if (c.name == "not CRAM" || c.name == "empty") {
            EXPECT_EQ(w.messages, "");
        }
    }
    // The same damage read with ignore_crc32 passes the container check.
    testsupport::writeFile(tmp->file("damaged.cram"), cases[1].bytes);
    cram_fd* fd = cram_open(tmp->file("damaged.cram").c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    fd->ignore_crc32 = 1;
    cram_free_container(cram_read_container(fd));
    EXPECT_EQ(fd->err, 0);
    cram_close(fd);
}

TEST_F(CramWalk, Version31StopsAtItsFirstUnknownMethod) {
    const std::string path = tmp->file("v31.cram");
    ASSERT_EQ(testsupport::run(walkSamtoolsEnv(*tmp) + "samtools view -C -T " + quote(kWalkHtsData + "ce.fa") +
                               " --output-fmt-option version=3.1 -o " + quote(path) + " " +
                               quote(kWalkHtsData + "ce#1000.sam") + " 2>/dev/null"),
              0);
    const Walk w = walkFile(path);
    EXPECT_FALSE(w.clean);
    // This text comes from expand, which shows that the file opened and that a block stopped the
    // walk, not the version check.
    EXPECT_NE(w.error.find("does not decompress"), std::string::npos) << w.error;
    // The codec is the file's reader's to name, once: nothing printed here.
    EXPECT_GE(w.laterCodec, 5);
    EXPECT_LE(w.laterCodec, 8);
    EXPECT_EQ(w.messages, "");
}

}  // namespace
}  // namespace plx
