// The record walk under a decode range and the seeks of region reading, on
// small files samtools writes here: what is skipped unread, what is
// filtered record by record and how it is counted, seeks by landmark and by
// slice number, restarts, and the walk over damaged files (cuts and flipped
// bytes past the first container must end in an error, never a short clean
// read).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_walk.h"
#include "cram_fixtures.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::ApiFile;
using testsupport::quote;
using testsupport::TempDir;

// Two references of 2000 bases: chr1 with reads r1-r10 at 100, 200, ...,
// 1000, chr2 with s1-s3 at 100, 200, 300 (all 10M), then the unplaced u1, u2.
cramtest::SamSource tinySam(const TempDir& tmp) {
    std::mt19937 rng(5);
    std::map<std::string, std::string> ref;
    const std::string fa = tmp.file("tiny.fa"), sam = tmp.file("tiny.sam");
    std::ofstream f(fa);
    for (const char* name : {"chr1", "chr2"}) {
        std::string& s = ref[name];
        for (int i = 0; i < 2000; i++) s += "ACGT"[rng() % 4];
        f << ">" << name << "\n";
        for (size_t i = 0; i < s.size(); i += 60) f << s.substr(i, 60) << "\n";
    }
    f.close();
    std::ofstream out(sam);
    out << "@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:2000\n";
    auto read = [&](const std::string& name, const char* chr, int pos) {
        out << name << "\t0\t" << chr << "\t" << pos << "\t30\t10M\t*\t0\t0\t" << ref[chr].substr(size_t(pos - 1), 10)
            << "\t*\n";
    };
    for (int i = 1; i <= 10; i++) read("r" + std::to_string(i), "chr1", 100 * i);
    for (int i = 1; i <= 3; i++) read("s" + std::to_string(i), "chr2", 100 * i);
    out << "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*\n";
    out << "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*\n";
    out.close();
    testsupport::run("samtools faidx " + quote(fa));
    return {sam, fa, "tiny"};
}

std::string nameOf(const std::string& line) {
    return line.substr(0, line.find('\t'));
}

struct RangeCase {
    const char* what;
    bool multiRef;  // one slice holding every reference
    cram_range range;
    std::vector<std::string> names;
    int skipped;
    int dropped;
    int slices;  // decoded
};

// The walk from the first container with a range set directly.
TEST(CramWalkRange, FiltersCountsAndSkips) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    const cramtest::SamSource src = tinySam(tmp);
    std::string what;
    const std::string perRef = tmp.file("per_ref.cram"), multi = tmp.file("multi.cram");
    ASSERT_TRUE(cramtest::samtoolsCram(env, src, "3.0", {}, perRef, &what));
    ASSERT_TRUE(cramtest::samtoolsCram(env, src, "3.0", {"multi_seq_per_slice=1"}, multi, &what));

    const std::vector<RangeCase> cases = {
        {"no range: every record in file order", false, {-2, 0, 0},
         {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "s1", "s2", "s3", "u1", "u2"}, 0, 0, 3},
        {"before the range skipped, after it dropped", false, {0, 351, 650}, {"r4", "r5", "r6"}, 3, 4, 1},
        {"a read starting before the range but reaching into it", false, {0, 405, 406}, {"r4"}, 3, 6, 1},
        // samtools writes the unplaced reads in a container of several
        // references, ended record by record.
        {"a container wholly before the range is not decoded", false, {1, 1, INT_MAX}, {"s1", "s2", "s3"}, 0, 2, 2},
        {"the unplaced reads after every placed container", false, {-1, 0, 0}, {"u1", "u2"}, 0, 0, 1},
        {"a slice of several references filtered record by record", true, {1, 150, INT_MAX}, {"s2", "s3"}, 11, 2, 1},
        {"unplaced reads from a slice of several references", true, {-1, 0, 0}, {"u1", "u2"}, 13, 0, 1},
        {"a range past every read of its reference", false, {0, 1500, 1600}, {}, 0, 0, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ApiFile file(c.multiRef ? multi : perRef, src.fa);
        ASSERT_NE(file.fd, nullptr);
        file.fd->range = c.range;
        std::vector<std::string> names;
        for (const std::string& line : file.readAll()) names.push_back(nameOf(line));
        EXPECT_EQ(cram_api_error_flags(file.fd), 0);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(file.counter(CRAM_COUNT_SKIPPED), c.skipped);
        EXPECT_EQ(file.counter(CRAM_COUNT_DROPPED), c.dropped);
        EXPECT_EQ(file.counter(CRAM_COUNT_SLICES), c.slices);
        // Once the range is over, further calls read nothing more.
        const int64_t containers = file.counter(CRAM_COUNT_CONTAINERS);
        EXPECT_LT(cram_api_get_record(file.fd, &file.rec), 0);
        if (c.range.refid != -2) {
            EXPECT_EQ(file.counter(CRAM_COUNT_CONTAINERS), containers);
        }
    }
}

// A multi-container 3.0 file of several references with its .crai, and the
// whole file as samtools reads it.
class CramSeek : public testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::haveSamtools()) return;
        env = cramtest::offlineSamtoolsEnv(tmp);
        src = cramtest::syntheticSam(tmp, 31, 150);
        std::string what;
        path = tmp.file("seek.cram");
        ASSERT_TRUE(cramtest::samtoolsCram(env, src, "3.0", {"seqs_per_slice=30", "slices_per_container=3"}, path, &what));
        ASSERT_EQ(testsupport::run(env + "samtools index " + quote(path)), 0);
        all = cramtest::samtoolsLines(env + "samtools view -T " + quote(src.fa) + " " + quote(path));
        ASSERT_GT(all.size(), 300u);
    }

    // The first container of reference 0 with at least two slices: its
    // offset and its slices' landmarks.
    bool containerWithSlices(int64_t* offset, std::vector<int>* landmarks) {
        ApiFile file(path, src.fa);
        if (!file.useIndex(path)) return false;
        std::map<int64_t, std::vector<int>> byContainer;
        const cram_index_node& top = file.index[1];
        for (int k = 0; k < top.nslice; k++) byContainer[top.e[k].offset].push_back(top.e[k].slice);
        for (const auto& [off, marks] : byContainer) {
            if (marks.size() >= 2 && off != byContainer.begin()->first) {
                *offset = off;
                *landmarks = marks;
                return true;
            }
        }
        return false;
    }

    // Whether lines, normalised, are the last lines of the whole file.
    bool isTailOfFile(const std::vector<std::string>& lines) {
        if (lines.empty() || lines.size() >= all.size()) return false;
        for (size_t i = 0; i < lines.size(); i++) {
            if (cramtest::normalise(lines[i]) != all[all.size() - lines.size() + i]) return false;
        }
        return true;
    }

    TempDir tmp;
    std::string env;
    cramtest::SamSource src;
    std::string path;
    std::vector<std::string> all;
};

TEST_F(CramSeek, ByLandmarkAndBySliceNumberReachTheSameSlice) {
    REQUIRE_SAMTOOLS();
    int64_t offset = 0;
    std::vector<int> landmarks;
    ASSERT_TRUE(containerWithSlices(&offset, &landmarks));
    std::vector<std::string> byLandmark, byNumber;
    {
        ApiFile file(path, src.fa);
        ASSERT_EQ(cram_api_seek_to_slice(file.fd, offset, landmarks[1], 1), 0);
        byLandmark = file.readAll();
        EXPECT_EQ(cram_api_error_flags(file.fd), 0);
    }
    {
        ApiFile file(path, src.fa);
        ASSERT_EQ(cram_api_seek_to_slice(file.fd, offset, 1, 0), 0);
        byNumber = file.readAll();
        EXPECT_EQ(cram_api_error_flags(file.fd), 0);
    }
    EXPECT_TRUE(isTailOfFile(byLandmark));
    EXPECT_EQ(byLandmark, byNumber);
    // Through the index entry as well.
    ApiFile file(path, src.fa);
    ASSERT_TRUE(file.useIndex(path));
    cram_index_node* e = nullptr;
    for (int k = 0; k < file.index[1].nslice && !e; k++) {
        if (file.index[1].e[k].offset == offset && file.index[1].e[k].slice == landmarks[1]) e = &file.index[1].e[k];
    }
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(cram_api_seek_to_index_entry(file.fd, e, 1), 0);
    EXPECT_EQ(file.readAll(), byLandmark);
}

TEST_F(CramSeek, RestartingTheCurrentSliceReadsNothing) {
    REQUIRE_SAMTOOLS();
    int64_t offset = 0;
    std::vector<int> landmarks;
    ASSERT_TRUE(containerWithSlices(&offset, &landmarks));
    ApiFile file(path, src.fa);
    ASSERT_EQ(cram_api_seek_to_slice(file.fd, offset, landmarks[1], 1), 0);
    std::string first, line;
    ASSERT_TRUE(file.next(&first));
    ASSERT_TRUE(file.next(&line));
    ASSERT_TRUE(file.next(&line));
    const int64_t at = cram_api_tell(file.fd);
    const int64_t slices = file.counter(CRAM_COUNT_SLICES), containers = file.counter(CRAM_COUNT_CONTAINERS);
    ASSERT_EQ(cram_api_seek_to_slice(file.fd, offset, landmarks[1], 1), 0);
    EXPECT_EQ(file.counter(CRAM_COUNT_REWIND_SLICES), 1);
    EXPECT_EQ(cram_api_tell(file.fd), at);
    EXPECT_EQ(file.counter(CRAM_COUNT_SLICES), slices);
    EXPECT_EQ(file.counter(CRAM_COUNT_CONTAINERS), containers);
    ASSERT_TRUE(file.next(&line));
    EXPECT_EQ(line, first);
    // Moving to the container's other slice drops what was not returned.
    ASSERT_EQ(cram_api_seek_to_slice(file.fd, offset, 0, 0), 0);
    EXPECT_GT(file.counter(CRAM_COUNT_DROPPED), 0);
}

TEST_F(CramSeek, SeeksThatCannotBeServedFail) {
    REQUIRE_SAMTOOLS();
    int64_t offset = 0;
    std::vector<int> landmarks;
    ASSERT_TRUE(containerWithSlices(&offset, &landmarks));
    {
        SCOPED_TRACE("a landmark that matches no slice");
        ApiFile file(path, src.fa);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_api_seek_to_slice(file.fd, offset, landmarks[1] + 1, 1), -1);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find("slice offset within container does not match to numbers in landmarks: container "
                                "offset " +
                                std::to_string(offset) + ", slice offset " + std::to_string(landmarks[1] + 1)),
                  std::string::npos)
            << messages;
    }
    {
        SCOPED_TRACE("a slice number past the container's slices");
        ApiFile file(path, src.fa);
        EXPECT_EQ(cram_api_seek_to_slice(file.fd, offset, int(landmarks.size()) + 5, 0), -1);
        EXPECT_EQ(cram_api_seek_to_slice(file.fd, offset, -1, 0), -1);
    }
    {
        SCOPED_TRACE("a container offset where no container starts");
        ApiFile file(path, src.fa);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_api_seek_to_slice(file.fd, offset + 3, 0, 0), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(cram_api_error_flags(file.fd), 0);
    }
    {
        SCOPED_TRACE("a range without an index keeps the position and the range");
        ApiFile file(path, src.fa);
        std::string line;
        for (int i = 0; i < 5; i++) ASSERT_TRUE(file.next(&line));
        const int64_t at = cram_api_tell(file.fd);
        cram_container* current = file.fd->ctr;
        EXPECT_EQ(cram_api_set_range(file.fd, 0, 1000, 2000), -1);
        EXPECT_EQ(cram_api_tell(file.fd), at);
        EXPECT_EQ(file.fd->ctr, current);
        EXPECT_EQ(file.fd->range.refid, 0);
        EXPECT_EQ(file.fd->range.start, 1001);
        EXPECT_EQ(file.fd->range.end, 2000);
    }
}

// The unplaced reads are reachable by range: refid -1 is their slot of the
// .crai, not "no range".
TEST_F(CramSeek, RangeOfUnplacedReadsSeeksToThem) {
    REQUIRE_SAMTOOLS();
    ApiFile file(path, src.fa);
    ASSERT_TRUE(file.useIndex(path));
    ASSERT_EQ(cram_api_set_range(file.fd, -1, 0, 0), 0);
    std::vector<std::string> ours;
    for (const std::string& l : file.readAll()) ours.push_back(cramtest::normalise(l));
    EXPECT_EQ(cram_api_error_flags(file.fd), 0);
    EXPECT_EQ(ours, cramtest::samtoolsLines(env + "samtools view -T " + quote(src.fa) + " " + quote(path) + " '*'"));
    // Straight to the unplaced reads' container, not through the file.
    EXPECT_LT(file.counter(CRAM_COUNT_SLICES), 4);
}

// A stream that reads forward only: any seek to an absolute position fails,
// relative forward moves work.
struct ForwardOnly {
    std::string data;
    size_t pos = 0;
    static ssize_t read(void* c, char* buf, size_t n) {
        auto* s = static_cast<ForwardOnly*>(c);
        const size_t k = std::min(n, s->data.size() - s->pos);
        memcpy(buf, s->data.data() + s->pos, k);
        s->pos += k;
        return ssize_t(k);
    }
    static int seek(void* c, off64_t* offset, int whence) {
        auto* s = static_cast<ForwardOnly*>(c);
        if (whence != SEEK_CUR) return -1;
        const int64_t to = int64_t(s->pos) + *offset;
        if (to < 0 || to > int64_t(s->data.size())) return -1;
        s->pos = size_t(to);
        *offset = to;
        return 0;
    }
};

// Seeking a range on a stream that cannot seek back moves on from where the
// stream is, not from the first container.
TEST_F(CramSeek, RangeOnAForwardOnlyStreamReadsOnFromHere) {
    REQUIRE_SAMTOOLS();
    ForwardOnly stream{testsupport::readFile(path)};
    cookie_io_functions_t io = {ForwardOnly::read, nullptr, ForwardOnly::seek, nullptr};
    FILE* fp = fopencookie(&stream, "r", io);
    ASSERT_NE(fp, nullptr);
    const cramtest::Fasta fasta = cramtest::loadFasta(src.fa);
    cramtest::installFastaHooks();
    cram_fd* fd = cram_open_stream(fp, path.c_str(), "r");
    ASSERT_NE(fd, nullptr);
    cram_api_set_ref_provider(fd, cramtest::asProvider(fasta));
    cram_index_node* index = nullptr;
    int nindex = 0;
    ASSERT_EQ(cram_api_index_load(&index, &nindex, path.c_str()), 0);
    cram_api_set_index(fd, index, nindex);
    BamRecord* rec = nullptr;
    // Into the second container of chrA first.
    for (int i = 0; i < 100; i++) ASSERT_GE(cram_api_get_record(fd, &rec), 0);
    ASSERT_GT(cram_api_tell(fd), fd->first_container);
    ASSERT_EQ(cram_api_set_range(fd, 1, 0, 20000), 0);
    std::vector<std::string> ours;
    while (cram_api_get_record(fd, &rec) >= 0) ours.push_back(cramtest::normalise(cramtest::samLine(rec, fd->header)));
    EXPECT_EQ(cram_api_error_flags(fd), 0);
    EXPECT_EQ(ours, cramtest::samtoolsLines(env + "samtools view -T " + quote(src.fa) + " " + quote(path) + " chrB"));
    free(rec->data);
    free(rec);
    cram_close(fd);
    cram_api_index_free(index, nindex);
}

// Where the blocks of one container lie: (offset, size in the file, stored
// method, content type).
struct BlockAt {
    int64_t offset;
    int64_t size;
    int method;
    int type;
};

std::vector<BlockAt> blocksOf(const std::string& path, int64_t containerOffset) {
    std::vector<BlockAt> out;
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) return out;
    cram_seek(fd, containerOffset, SEEK_SET);
    cram_container* c = cram_read_container(fd);
    for (int i = 0; c && i < 100000; i++) {
        const int64_t at = ftello(fd->fp);
        if (at >= containerOffset + int64_t(c->offset) + c->length) break;
        cram_block* b = cram_read_block(fd);
        if (!b) break;
        out.push_back({at, cram_block_size_in_file(fd, b), b->stored_method, b->content_type});
        cram_free_block(b);
    }
    cram_free_container(c);
    cram_close(fd);
    return out;
}

struct Damage {
    std::string what;
    int64_t at;
    bool cut;  // else the byte at `at` is flipped
};

// Reads a damaged copy to its end: the records read and the flags left.
void expectFlaggedEnd(const TempDir& tmp, const std::string& path, const std::string& fa, const Damage& d,
                      size_t total) {
    SCOPED_TRACE(d.what + " at " + std::to_string(d.at));
    std::string bytes = testsupport::readFile(path);
    ASSERT_LT(size_t(d.at), bytes.size());
    if (d.cut) bytes.resize(size_t(d.at));
    else
        bytes[size_t(d.at)] = char(bytes[size_t(d.at)] ^ 0x5a);
    const std::string damaged = tmp.file("damaged.cram");
    testsupport::writeFile(damaged, bytes);
    testing::internal::CaptureStderr();
    ApiFile file(damaged, fa);
    ASSERT_NE(file.fd, nullptr);
    const size_t n = file.readAll().size();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(cram_api_error_flags(file.fd), 0) << n << " of " << total << " records read";
    EXPECT_LE(n, total);
    // The failure stays: a further call is no clean end either.
    EXPECT_LT(cram_api_get_record(file.fd, &file.rec), 0);
    EXPECT_NE(cram_api_error_flags(file.fd), 0);
}

TEST_F(CramSeek, DamagePastTheFirstContainerIsAnError) {
    REQUIRE_SAMTOOLS();
    ApiFile index(path, src.fa);
    ASSERT_TRUE(index.useIndex(path));
    std::set<int64_t> containers;
    for (int r = 0; r < index.nindex; r++) {
        for (int k = 0; k < index.index[r].nslice; k++) containers.insert(index.index[r].e[k].offset);
    }
    ASSERT_GT(containers.size(), 4u);
    const int64_t size = int64_t(testsupport::readFile(path).size());
    std::vector<Damage> damages;
    // The second, a middle and the last container, cut and flipped at
    // points in their headers, compression headers, slice headers and data.
    const std::vector<int64_t> offsets(containers.begin(), containers.end());
    for (int64_t container : {offsets[1], offsets[offsets.size() / 2], offsets.back()}) {
        const std::vector<BlockAt> blocks = blocksOf(path, container);
        ASSERT_GE(blocks.size(), 3u);
        damages.push_back({"cut at the container start", container, true});
        for (int64_t d : {int64_t(1), int64_t(5)}) {
            damages.push_back({"container header cut", container + d, true});
            damages.push_back({"container header flipped", container + d, false});
        }
        for (size_t b : {size_t(0), size_t(1), size_t(2), blocks.size() / 2, blocks.size() - 1}) {
            const BlockAt& at = blocks[b];
            const std::string kind = "block " + std::to_string(b) + " of type " + std::to_string(at.type);
            damages.push_back({kind + " cut", at.offset + at.size / 2, true});
            damages.push_back({kind + " flipped in its header", at.offset + 1, false});
            damages.push_back({kind + " flipped in its data", at.offset + at.size - 5, false});
        }
    }
    damages.push_back({"cut before the end-of-file container", size - 38, true});
    damages.push_back({"cut inside the end-of-file container", size - 10, true});
    damages.push_back({"end-of-file container flipped", size - 20, false});
    for (const Damage& d : damages) expectFlaggedEnd(tmp, path, src.fa, d, all.size());
}

// Without block checksums (2.1) each later failure point on its own: a
// compression header of the wrong block type, a slice that cannot be read,
// a slice whose compressed data does not decode.
TEST(CramWalkDamage, LaterFailuresAreFlaggedWithoutChecksums) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    const cramtest::SamSource src = cramtest::syntheticSam(tmp, 41, 150);
    const std::string path = tmp.file("v21.cram");
    std::string what;
    ASSERT_TRUE(cramtest::samtoolsCram(env, src, "2.1", {"seqs_per_slice=50"}, path, &what));
    ASSERT_EQ(testsupport::run(env + "samtools index " + quote(path)), 0);
    ApiFile index(path, src.fa);
    ASSERT_TRUE(index.useIndex(path));
    ASSERT_GE(index.index[1].nslice, 3);
    const int64_t second = index.index[1].e[1].offset;
    const std::vector<BlockAt> blocks = blocksOf(path, second);
    ASSERT_GE(blocks.size(), 3u);
    ASSERT_EQ(blocks[0].type, COMPRESSION_HEADER);
    ASSERT_EQ(blocks[1].type, MAPPED_SLICE);
    const BlockAt* gzip = nullptr;
    for (const BlockAt& b : blocks) {
        if (b.method == GZIP && b.size > 40 && !gzip) gzip = &b;
    }
    ASSERT_NE(gzip, nullptr);
    const size_t total = size_t(std::stoi(testsupport::capture(env + "samtools view -c -T " + quote(src.fa) + " " +
                                                               quote(path))));
    const std::vector<Damage> damages = {
        {"compression header of another block type", blocks[0].offset + 1, false},
        {"compression header cut", blocks[0].offset + blocks[0].size / 2, true},
        {"slice header cut", blocks[1].offset + blocks[1].size / 2, true},
        {"slice data cut", blocks.back().offset + 3, true},
        {"compressed slice data damaged", gzip->offset + gzip->size - gzip->size / 3, false},
    };
    for (const Damage& d : damages) expectFlaggedEnd(tmp, path, src.fa, d, total);
}

}  // namespace
}  // namespace plx
