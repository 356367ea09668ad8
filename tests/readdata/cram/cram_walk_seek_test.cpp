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
#include <functional>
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

// A read of 10M at a 1-based position.
struct Placed {
    std::string name;
    const char* chr;
    int pos;
};

// Two references of 2000 bases, with reads in the order given (a header
// with SO:coordinate when sortedHeader, none otherwise), then the unplaced
// u1, u2.
cramtest::SamFile tinySamOf(const TempDir& tmp, const std::vector<Placed>& reads, bool sortedHeader = false) {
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
    if (sortedHeader) out << "@HD\tVN:1.6\tSO:coordinate\n";
    out << "@SQ\tSN:chr1\tLN:2000\n@SQ\tSN:chr2\tLN:2000\n";
    for (const Placed& r : reads) {
        out << r.name << "\t0\t" << r.chr << "\t" << r.pos << "\t30\t10M\t*\t0\t0\t"
            << ref[r.chr].substr(size_t(r.pos - 1), 10) << "\t*\n";
    }
    out << "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*\n";
    out << "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\t*\n";
    out.close();
    testsupport::run("samtools faidx " + quote(fa));
    return {sam, fa, "tiny"};
}

// chr1 with reads r1-r10 at 100, 200, ..., 1000, chr2 with s1-s3 at 100,
// 200, 300, then the unplaced u1, u2.
std::vector<Placed> tinyReads() {
    std::vector<Placed> reads;
    for (int i = 1; i <= 10; i++) reads.push_back({"r" + std::to_string(i), "chr1", 100 * i});
    for (int i = 1; i <= 3; i++) reads.push_back({"s" + std::to_string(i), "chr2", 100 * i});
    return reads;
}

cramtest::SamFile tinySam(const TempDir& tmp, bool sortedHeader = false) {
    return tinySamOf(tmp, tinyReads(), sortedHeader);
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
    const cramtest::SamFile src = tinySam(tmp);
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
    cramtest::SamFile src;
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
    const cramtest::SamFile src = cramtest::syntheticSam(tmp, 41, 150);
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

// samtools' CRAM of src, reads per slice as given, one slice a container;
// with oneRef, no slice of several references (which samtools otherwise
// writes of small slices, and of reads that break the order).
std::string perSliceCram(const TempDir& tmp, const cramtest::SamFile& src, const std::string& name, int perSlice,
                         const std::string& version, bool oneRef = false) {
    const std::string path = tmp.file(name + ".cram");
    std::string what;
    cramtest::Variant options = {"seqs_per_slice=" + std::to_string(perSlice)};
    if (oneRef) options.push_back("multi_seq_per_slice=0");
    EXPECT_TRUE(cramtest::samtoolsCram(cramtest::offlineSamtoolsEnv(tmp), src, version, options, path, &what));
    return path;
}

// The names of the records the walk returns before it stops, with what it
// printed held back.
std::vector<std::string> walkNames(ApiFile& file, const cram_range& range) {
    file.fd->range = range;
    testing::internal::CaptureStderr();
    std::vector<std::string> names;
    for (const std::string& line : file.readAll()) names.push_back(nameOf(line));
    testing::internal::GetCapturedStderr();
    return names;
}

// Records of a file whose header says it is sorted by coordinate, in
// another order: the walk fails at the slice that holds the first record
// to come too early, naming it and the place of the one before it, also
// when that record lies before the range and would only be passed over.
// Without that header the same file reads in file order.
TEST(CramWalkOrder, RecordsOutOfTheHeadersOrderFailTheWalk) {
    REQUIRE_SAMTOOLS();
    const std::vector<Placed> inSlice = {{"a", "chr1", 400}, {"b", "chr1", 100}, {"c", "chr1", 700}};
    const std::vector<Placed> comesBack = {{"a", "chr1", 100}, {"b", "chr2", 50}, {"c", "chr1", 300}};
    struct Case {
        const char* what;
        std::vector<Placed> reads;
        int perSlice;
        bool sortedHeader;
        cram_range range;
        std::vector<std::string> names;  // returned
        std::string fault;               // the read named, "at", "after"; empty: none
    };
    const cram_range none = {-2, 0, 0};
    const std::vector<Case> cases = {
        {"a slice's second read before its first", inSlice, 10, true, none, {}, "b 0:100 0:400"},
        {"the same read lying before the range", inSlice, 10, true, {0, 600, INT_MAX}, {}, "b 0:100 0:400"},
        {"slices of one read, a reference coming back", comesBack, 1, true, none, {"a", "b"}, "c 0:300 1:50"},
        {"the first slice under a header without a sort order", inSlice, 10, false, none,
         {"a", "b", "c", "u1", "u2"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const cramtest::SamFile src = tinySamOf(tmp, c.reads, c.sortedHeader);
        ApiFile file(perSliceCram(tmp, src, "order", c.perSlice, "3.0"), src.fa);
        ASSERT_NE(file.fd, nullptr);
        EXPECT_EQ(walkNames(file, c.range), c.names);
        const cram_order_fault* f = cram_api_unsorted(file.fd);
        if (c.fault.empty()) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(cram_api_error_flags(file.fd), 0);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(f->name) + " " + std::to_string(f->ref) + ":" + std::to_string(f->pos) + " " +
                      std::to_string(f->prev_ref) + ":" + std::to_string(f->prev_pos),
                  c.fault);
        // Not a clean end: a further call fails too.
        EXPECT_LT(cram_api_get_record(file.fd, &file.rec), 0);
        EXPECT_NE(cram_api_error_flags(file.fd), 0);
    }
}

// The slices of such a file out of order are found before any record is
// read, from their headers or from the lines of the .crai (samtools'
// rebuilt one), all a remote file offers and the only place of a slice of
// several references: two containers of two references swapped; a
// reference coming back after another, whose read samtools writes in a
// slice of several. A file in order, or one whose header gives no sort
// order, passes.
TEST(CramWalkOrder, SlicesOutOfTheHeadersOrderAreFoundBeforeTheirReads) {
    REQUIRE_SAMTOOLS();
    struct Case {
        const char* what;
        std::vector<Placed> reads;
        int perSlice;
        bool sortedHeader;
        bool swap;        // chr1's last container and chr2's first
        bool byHeaders;   // found from the slices' headers too, not only the .crai's lines
        int container;    // the slice found out of order: its container's place; -1 none
        std::string at, after;  // reference:start of it and of the slice before it
    };
    const std::vector<Case> cases = {
        {"a reference coming back", {{"a", "chr1", 100}, {"b", "chr2", 50}, {"c", "chr1", 300}}, 1, true, false,
         false, 2, "0:300", "1:50"},
        {"two containers swapped", tinyReads(), 2, true, true, true, 5, "0:900", "1:100"},
        {"in order", tinyReads(), 2, true, false, true, -1, "", ""},
        {"swapped, no sort order", tinyReads(), 2, false, true, true, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const cramtest::SamFile src = tinySamOf(tmp, c.reads, c.sortedHeader);
        const std::string path = perSliceCram(tmp, src, "slices", c.perSlice, "3.0", c.swap);
        if (c.swap) testsupport::writeFile(path, cramtest::swapContainers(path, 4, 5));
        const std::vector<cramtest::ContainerAt> containers = cramtest::containerPlaces(path);
        ASSERT_GE(containers.size(), 4u);
        ASSERT_EQ(testsupport::run("samtools index " + quote(path)), 0);

        ApiFile file(path, src.fa);
        ASSERT_NE(file.fd, nullptr);
        std::vector<cram_slice_address> walked;
        ASSERT_EQ(cram_file_slices(file.fd, ftello(file.fd->fp), &walked), 0);
        ASSERT_TRUE(file.useIndex(path));
        // Every line, an entry inside an earlier one nested below it.
        std::vector<cram_slice_address> lines;
        std::function<void(const cram_index_node&)> add = [&](const cram_index_node& n) {
            for (int k = 0; k < n.nslice; ++k) {
                const cram_index_node& e = n.e[k];
                lines.push_back({e.offset, e.slice, e.refid, e.start, e.end - e.start + 1});
                add(e);
            }
        };
        for (int slot = 0; slot < file.nindex; ++slot) add(file.index[slot]);
        ASSERT_GE(lines.size(), walked.size());
        for (const std::vector<cram_slice_address>* slices : {&walked, &lines}) {
            SCOPED_TRACE(slices == &walked ? "the slices' headers" : "the .crai's lines");
            file.fd->err = 0;
            const int rc = cram_check_slice_order(file.fd, *slices);
            const cram_order_fault* f = cram_api_unsorted(file.fd);
            if (c.container < 0 || (slices == &walked && !c.byHeaders)) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(f, nullptr);
                continue;
            }
            EXPECT_EQ(rc, -1);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->container, containers[size_t(c.container)].offset);
            EXPECT_EQ(f->landmark, containers[size_t(c.container)].landmarks.at(0));
            EXPECT_STREQ(f->name, "");
            EXPECT_EQ(std::to_string(f->ref) + ":" + std::to_string(f->pos), c.at);
            EXPECT_EQ(std::to_string(f->prev_ref) + ":" + std::to_string(f->prev_pos), c.after);
        }
    }
}

// A 2.1 container (no CRC) whose header no longer says where its slices
// lie: its reference id, start or span changed. The walk never trusts it
// to pass reads by: whether it decodes the container, ends its range there
// or passes it as lying before the range, it fails naming the container,
// and the walk over the file's headers finds it before any record is read.
TEST(CramWalkContainer, HeaderThatMisplacesItsSlicesFails) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const cramtest::SamFile src = tinySam(tmp, true);
    // Reads r3 and r4 (chr1:300-309, 400-409) in the second container.
    const std::string path = perSliceCram(tmp, src, "whole", 2, "2.1", true);
    const std::vector<cramtest::ContainerAt> containers = cramtest::containerPlaces(path);
    ASSERT_GE(containers.size(), 4u);
    const int64_t second = containers[1].offset;
    // Header fields after the four bytes of length, ITF-8: reference 0 (one
    // byte), start 300 (two: 0x81 0x2c), span 110 (one).
    const std::string whole = testsupport::readFile(path);
    const size_t ref = size_t(second + cramtest::kContainerRefIdByte);
    ASSERT_EQ(whole.substr(ref, 4), std::string("\x00\x81\x2c\x6e", 4));
    struct Case {
        const char* what;
        size_t byte;  // from the reference id's
        char value;
        cram_range range;
        std::vector<std::string> names;  // returned before the failure
    };
    const std::vector<Case> cases = {
        {"another reference, read through", 0, 1, {-2, 0, 0}, {"r1", "r2"}},
        {"another reference, ending a range of its own", 0, 1, {0, 1, INT_MAX}, {"r1", "r2"}},
        {"another reference, in a range of that one", 0, 1, {1, 1, INT_MAX}, {}},
        {"a later start", 2, 0x3c, {-2, 0, 0}, {"r1", "r2"}},
        {"a span cut short, passed as lying before the range", 3, 0x2e, {0, 350, INT_MAX}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = whole;
        bytes[ref + c.byte] = c.value;
        const std::string damaged = tmp.file("damaged.cram");
        testsupport::writeFile(damaged, bytes);
        ApiFile file(damaged, src.fa);
        ASSERT_NE(file.fd, nullptr);
        EXPECT_EQ(walkNames(file, c.range), c.names);
        const cram_container_fault* f = cram_api_bad_container(file.fd);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offset, second);
        EXPECT_EQ(f->landmark, containers[1].landmarks.at(0));
        EXPECT_EQ(f->slice_ref, 0);
        EXPECT_EQ(f->slice_start, 300);
        EXPECT_EQ(f->slice_span, 110);

        ApiFile headers(damaged, src.fa);
        std::vector<cram_slice_address> slices;
        EXPECT_EQ(cram_file_slices(headers.fd, ftello(headers.fd->fp), &slices), -1);
        ASSERT_NE(cram_api_bad_container(headers.fd), nullptr);
        EXPECT_EQ(cram_api_bad_container(headers.fd)->offset, second);
    }
    // The file as written passes both.
    ApiFile file(path, src.fa);
    EXPECT_EQ(walkNames(file, {-2, 0, 0}).size(), 15u);
    EXPECT_EQ(cram_api_error_flags(file.fd), 0);
    std::vector<cram_slice_address> slices;
    ApiFile headers(path, src.fa);
    EXPECT_EQ(cram_file_slices(headers.fd, ftello(headers.fd->fp), &slices), 0);
}

}  // namespace
}  // namespace plx
