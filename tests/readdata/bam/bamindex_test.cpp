/*
 * Tests the .bai index of BAM files with indexes filled by hand, with streams of generated reads,
 * and with real files checked against samtools. The hand-made ones pin exact results for merging,
 * queries, file layout, errors, dump and comparison. Generated reads are written as records to
 * BGZF files while the offsets where they start feed the incremental builder; one builder, merged
 * shards and a scan of the finished file must then give the same index. Those offsets hold the
 * address of a compressed block above the low 16 bits and the position inside the block in them,
 * so adding a size shifted left by 16 moves an index to another place in a file. A builder stores
 * its last count when it goes, and an index being built is written when it is destroyed, so scopes
 * decide when a result can be checked.
 */
#include "readdata/bam/bamindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/profile.h"
#include "readdata/io/bgzfhandle.h"
#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

using ::testing::HasSubstr;
using Chunks = std::vector<BamIndexChunk>;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// ---------------------------------------------------------------------------
// Indexes made by hand

std::unique_ptr<BamIndex> emptyIndex(int nRef, const char* path = "mem") {
    // The 0 opens the index in the mode that does not build a missing file. The reference count
    // and both vectors are set together because queries and comparisons use one reference number
    // for all three.
    auto index = std::make_unique<BamIndex>(path, 0);
    index->n_ref = nRef;
    index->bins.resize(size_t(nRef));
    index->linear.resize(size_t(nRef));
    return index;
}

// Compares references one by one, so it relies on bins and linear having the same length within an
// index. In the linear index it reports the first differing window of a reference and then goes on
// with the next reference.
void expectSameIndex(const BamIndex& a, const BamIndex& b) {
    EXPECT_EQ(a.n_ref, b.n_ref);
    EXPECT_EQ(a.n_no_coor, b.n_no_coor);
    // Must be fatal: the loop below indexes b with positions taken from a.
    ASSERT_EQ(a.bins.size(), b.bins.size());
    for (size_t i = 0; i < a.bins.size(); ++i) {
        EXPECT_TRUE(a.bins[i] == b.bins[i]) << "bins of reference " << i;
        EXPECT_EQ(a.linear[i].size(), b.linear[i].size()) << "linear index of reference " << i;
        for (size_t w = 0; w < std::min(a.linear[i].size(), b.linear[i].size()); ++w) {
            if (a.linear[i][w] != b.linear[i][w]) {
                ADD_FAILURE() << "linear index of reference " << i << " window " << w << ": "
                              << a.linear[i][w] << " != " << b.linear[i][w];
                break;
            }
        }
    }
}

// A header with only a reference count, for indexes built while writing.
BamHeader countOnlyHeader(int nRef) {
    // The braces zero every other field, so the name and length tables are null. Such a header
    // suits code that reads the count alone; tests that need names or lengths set them afterwards.
    BamHeader h{};
    h.n_targets = nRef;
    return h;
}

// An index to be filled by a builder, not written when destroyed.
std::unique_ptr<BamIndex> indexToBuild(int nRef) {
    // This header is gone when the function returns, so the index must have taken what it needs
    // from it during construction.
    BamHeader h = countOnlyHeader(nRef);
    auto index = std::make_unique<BamIndex>("unused.bai", &h);
    // The constructor that takes a header switches writing on; left so, each test would leave an
    // unused.bai in the working directory.
    index->writeOnDestroy = 0;
    return index;
}

// Reads an index file at any path (load appends ".bai" to its argument).
std::unique_ptr<BamIndex> loadBai(const std::string& baiPath) {
    // The path must have at least four characters, or substr throws. A wrong ending is only
    // recorded as a failure, and the load then looks for another file.
    EXPECT_EQ(".bai", baiPath.substr(baiPath.size() - 4));
    const std::string stem = baiPath.substr(0, baiPath.size() - 4);
    auto index = std::make_unique<BamIndex>(stem.c_str(), 0);
    index->load(stem.c_str());
    return index;
}

// ---------------------------------------------------------------------------
// mergeChunks

TEST(MergeChunks, SortsAndMergesByShiftedOffsets) {
    // Offsets are sorted as signed numbers, so this value comes before 5 although it is larger as
    // an unsigned one; the last case depends on it.
    constexpr uint64_t kTop = uint64_t(1) << 63;  // negative as a signed number
    struct Case {
        const char* name;
        Chunks in;
        unsigned shift;
        Chunks out;
    };
    // Two chunks are joined when the end of one, shifted right, reaches the shifted begin of the
    // next. With shift 16, an end of 0x10010 and a begin of 0x10020 both give 1 and are joined,
    // while a begin of 0x20000 gives 2 and stays apart. With shift 0, 50 meets 50 and is joined,
    // but 20 and 21 are not. An empty list becomes one {0, 0} chunk, and a single chunk is left
    // alone even with its end before its begin.
    const Case cases[] = {
        {"empty list", {}, 16, {{0, 0}}},
        {"single chunk untouched", {{9, 3}}, 0, {{9, 3}}},
        {"same compressed block",
         {{0x10000, 0x10010}, {0x10020, 0x20000}},
         16,
         {{0x10000, 0x20000}}},
        {"next compressed block",
         {{0x10000, 0x10010}, {0x20000, 0x20010}},
         16,
         {{0x10000, 0x10010}, {0x20000, 0x20010}}},
        {"unsorted, contained and touching", {{50, 80}, {10, 50}, {20, 40}}, 0, {{10, 80}}},
        {"gap stays", {{21, 30}, {10, 20}}, 0, {{10, 20}, {21, 30}}},
        {"larger end kept", {{10, 100}, {20, 30}, {30, 40}}, 0, {{10, 100}}},
        {"signed order", {{5, 6}, {kTop, kTop + 1}}, 0, {{kTop, kTop + 1}, {5, 6}}},
    };
    for (const Case& c : cases) {
        // The merge works in place, so it gets a copy and the case keeps its input.
        Chunks chunks = c.in;
        mergeChunks(chunks, c.shift);
        EXPECT_EQ(c.out, chunks) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Queries

TEST(BamIndexQuery, VisitsExactlyTheBinsOverlappingTheRegion) {
    // One chunk per bin, far enough apart never to merge: the chunks that
    // come back name the bins the query looked at.
    auto index = emptyIndex(1);
    // The loop includes the metadata bin on purpose, so the check at the end can show that a query
    // never returns its chunk.
    for (int bin = 0; bin <= BamIndex::kMetaBin; ++bin) {
        // Bin 4681, for example, gets {37456, 37457}. Neighbouring chunks are 7 apart, so merging
        // with shift 0 leaves them single, and (37456 - 8) / 8 leads back to the bin.
        index->bins[0][bin] = {{8 * uint64_t(bin) + 8, 8 * uint64_t(bin) + 9}};
    }
    struct Level {
        int first;
        int shift;
    };
    // First bin and window size, as a power of two, of the levels below bin 0. A level has 2^(29 -
    // shift) bins and the next starts right after it: 1 + 8 = 9, 9 + 64 = 73, 73 + 512 = 585, 585
    // + 4096 = 4681.
    const Level levels[] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};
    // Works out the bins by testing each window of each level for overlap, slow but independent of
    // the arithmetic a query uses.
    auto expected = [&](uint32_t beg, uint32_t end) {
        std::set<int> want;
        // An empty region wants no bin at all, not even bin 0, which otherwise is in every answer.
        if (beg >= end) return want;
        want.insert(0);
        // Bins below the root end at 2^29, so a region starting there or later wants bin 0 alone.
        const uint64_t limit = std::min<uint64_t>(end, uint64_t(1) << 29);
        for (const Level& l : levels) {
            const int count = 1 << (29 - l.shift);
            for (int k = 0; k < count; ++k) {
                const uint64_t lo = uint64_t(k) << l.shift, hi = uint64_t(k + 1) << l.shift;
                // Both ranges are half-open: [16383, 16384) touches window 0 only, while [16383,
                // 16385) also touches window 1 and so wants bins 4681 and 4682.
                if (lo < limit && beg < hi) want.insert(l.first + k);
            }
        }
        return want;
    };

    // The edges: ends past the binned range, one-base regions at the first and last position, both
    // sides of a window border, a start on a level border and an empty region.
    std::vector<std::pair<uint32_t, uint32_t>> regions = {
        {0, 1u << 31},
        {0, 1},
        {16383, 16384},
        {16383, 16385},
        {(1u << 29) - 1, 1u << 29},
        {1u << 29, (1u << 29) + 5},
        {1u << 26, 3u << 26},
        {123456, 123456},
    };
    // The fixed seed gives the same regions in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int k = 0; k < 40; ++k) {
        const uint32_t beg = rng() % (1u << 29);
        // Odd rounds take short spans that stay in few bins, even ones spans up to 2^27 that cross
        // many. The sum with beg stays far below 2^32, so it cannot wrap.
        const uint32_t span = k % 2 ? rng() % 100000 : rng() % (1u << 27);
        regions.emplace_back(beg, beg + span);
    }
    for (const auto& [beg, end] : regions) {
        Chunks chunks;
        ASSERT_EQ(0, index->query(0, beg, end, chunks));
        std::set<int> got;
        for (const BamIndexChunk& c : chunks) {
            // A chunk of another length would mean that neighbours were merged, and its begin
            // would no longer name one bin.
            ASSERT_EQ(c.begin + 1, c.end);
            got.insert(int((c.begin - 8) / 8));
        }
        EXPECT_EQ(expected(beg, end), got) << "[" << beg << ", " << end << ")";
        EXPECT_FALSE(got.count(BamIndex::kMetaBin));
    }
}

// A query takes the chunks of the overlapping bins, drops those that end before the offset given
// by the linear index, then sorts and merges the rest. The hand-made numbers make each step
// visible in the result.
TEST(BamIndexQuery, LinearIndexClipsAndChunksAreMerged) {
    auto index = emptyIndex(3);
    BamIndex::BinMap& bins = index->bins[0];
    // Both chunks lie inside chunks of bin 4681, so they vanish from the first case but show up
    // once the query is in another window.
    bins[0] = {{150, 180}, {340, 350}};
    bins[4681] = {{100, 200}, {300, 400}};
    bins[4684] = {{500, 600}};
    // Windows without reads of their own hold 0.
    index->linear[0] = {0, 0, 350, 0, 0};
    index->bins[1][0] = {{50, 80}, {10, 50}};
    index->bins[1][1] = {{20, 40}};
    // The window size of the linear index. In the second case window 3 holds 0, so the bound is
    // 350 from window 2: {150, 180} is dropped, while {340, 350} ends exactly there and is kept
    // whole, its begin not moved up to 350.
    const uint32_t w = 16384;

    struct Case {
        const char* name;
        int tid;
        uint32_t beg, end;
        int result;
        Chunks chunks;
    };
    // The return value tells bad input from an empty answer: a negative reference or an end before
    // beg gives 1, while an empty region, a reference without reads and a number beyond the index
    // give 0 with no chunks.
    const Case cases[] = {
        {"no earlier entry: nothing clipped, contained chunk dropped",
         0,
         0,
         100,
         0,
         {{100, 200}, {300, 400}}},
        {"zero entry takes the nearest earlier one; a chunk ending there stays",
         0,
         3 * w,
         3 * w + 10,
         0,
         {{340, 350}, {500, 600}}},
        {"window past the linear index", 0, 10 * w, 10 * w + 1, 0, {{340, 350}}},
        {"contained dropped, touching merged", 1, 0, 1, 0, {{10, 80}}},
        {"empty region", 0, 100, 100, 0, {}},
        {"end before beg", 0, 100, 99, 1, {}},
        {"negative tid", -1, 0, 100, 1, {}},
        {"reference without reads", 2, 0, 1u << 31, 0, {}},
        {"reference beyond the index", 3, 0, 100, 0, {}},
    };
    for (const Case& c : cases) {
        Chunks chunks;
        EXPECT_EQ(c.result, index->query(c.tid, c.beg, c.end, chunks)) << c.name;
        EXPECT_EQ(c.chunks, chunks) << c.name;
    }

    // The same through the abstract slot.
    BamIndex::IndexQueryResult result;
    // The base class passes results through an abstract result type, so this checks that the
    // virtual overload ends up in the same query.
    BamIndexBase* base = index.get();
    EXPECT_EQ(0, base->query(1, 0, 1, &result));
    EXPECT_EQ((Chunks{{10, 80}}), result.chunks);
}

// Without reads the answer is -1 with true. With false as argument the end in the metadata bin is
// preferred, and the flag returned is true; if it has to come from ordinary chunks the flag is
// false.
TEST(BamIndex, LastMappedOffsetAndReadCount) {
    auto index = emptyIndex(4);
    EXPECT_EQ(std::make_pair(int64_t(-1), true), index->lastMappedOffset(false));
    EXPECT_EQ(std::make_pair(int64_t(-1), true), index->lastMappedOffset(true));
    EXPECT_EQ(0u, index->indexedReadCount());

    index->n_no_coor = 7;
    index->bins[0][4681] = {{100, 200}};
    // The metadata bin holds two pairs that look like chunks. The first is the offset range of the
    // reference, the second its mapped and unmapped read counts, so {3, 2} is five reads and no
    // range, and an end before its begin is normal here.
    index->bins[0][BamIndex::kMetaBin] = {{100, 200}, {3, 2}};
    index->bins[2][4681] = {{300, 400}, {900, 950}};
    index->bins[2][585] = {{400, 900}};
    index->bins[2][BamIndex::kMetaBin] = {{300, 960}, {5, 1}};
    // Reference 3 has none, so reference 2 answers.
    EXPECT_EQ(std::make_pair(int64_t(960), true), index->lastMappedOffset(false));
    // With true the metadata is passed over and the answer is 900, where the last chunk {900, 950}
    // begins.
    EXPECT_EQ(std::make_pair(int64_t(900), false), index->lastMappedOffset(true));
    EXPECT_EQ(7u + 3 + 2 + 5 + 1, index->indexedReadCount());

    // Without metadata the end falls back to the largest ordinary chunk end, 950, and the reads of
    // this reference are no longer counted.
    index->bins[2].erase(BamIndex::kMetaBin);
    EXPECT_EQ(std::make_pair(int64_t(950), false), index->lastMappedOffset(false));
    EXPECT_EQ(7u + 3 + 2, index->indexedReadCount());
}

// ---------------------------------------------------------------------------
// Loading and writing

// Three references: bins and metadata, nothing, a linear index only.
std::unique_ptr<BamIndex> sampleIndex(const char* path = "mem") {
    // Several tests compare against exact numbers from this sample: 0x10020 is 65568, 0x20010 is
    // 131088, and reference 1 stays empty so that a file also holds one with two zero counts.
    // Changing a value here means changing their expected text and sizes.
    auto index = emptyIndex(3, path);
    index->bins[0][4681] = {{0x10000, 0x10020}, {0x30000, 0x30040}};
    index->bins[0][73] = {{0x10020, 0x20010}};
    index->bins[0][BamIndex::kMetaBin] = {{0x10000, 0x30040}, {4, 1}};
    index->linear[0] = {0x10000, 0x10020, 0x10020};
    index->linear[2] = {0, 0x40000};
    index->n_no_coor = 12;
    return index;
}

// Checks the fields after loading and also the bytes after writing again, which pins the order and
// width of what is written.
TEST(BamIndexFile, WriteAndLoadRoundTrip) {
    TempDir dir;
    auto index = sampleIndex();
    ASSERT_EQ(0, index->write(dir.file("a.bam.bai").c_str()));
    // The sum below, piece by piece: 8 bytes of magic and n_ref; 136 for reference 0, where a bin
    // takes 8 plus 16 per chunk and the linear index 4 plus 8 per window; 8 for the empty
    // reference 1; 24 for reference 2; 8 for the trailing count. That makes 184.
    const std::string bytes = readFile(dir.file("a.bam.bai"));
    // Fixed layout: magic, n_ref, per reference bins then the linear index,
    // the count of reads without coordinate last.
    ASSERT_EQ(4 + 4 + (4 + (8 + 32) + (8 + 16) + (8 + 32) + 4 + 24) + 8 + (8 + 16) + 8,
              int(bytes.size()));
    EXPECT_EQ(0, bytes.compare(0, 4, "BAI\1"));

    // The index is given the name of the BAM file, which need not exist: loading looks only for
    // the .bai beside it.
    BamIndex loaded(dir.file("a.bam").c_str(), 0);
    EXPECT_EQ(0, loaded.load(dir.file("a.bam").c_str()));
    expectSameIndex(*index, loaded);
    ASSERT_EQ(0, loaded.write(dir.file("b.bai").c_str()));
    EXPECT_EQ(bytes, readFile(dir.file("b.bai")));

    // A file without the trailing count loads with none.
    writeFile(dir.file("c.bai"), bytes.substr(0, bytes.size() - 8));
    auto shortened = loadBai(dir.file("c.bai"));
    EXPECT_EQ(0u, shortened->n_no_coor);
    // The shortened file lost the count, so the original has to drop it too before the two can be
    // equal.
    index->n_no_coor = 0;
    expectSameIndex(*index, *shortened);
}

// Writing from a map cannot give the same bin twice, so the file is made with two neighbouring
// bins and then patched.
TEST(BamIndexFile, RepeatedBinReplacesTheFirst) {
    TempDir dir;
    auto index = emptyIndex(1);
    index->bins[0][4681] = {{1, 2}};
    index->bins[0][4682] = {{3, 4}, {5, 6}};
    ASSERT_EQ(0, index->write(dir.file("x.bai").c_str()));
    std::string bytes = readFile(dir.file("x.bai"));
    // Renumber the second bin to 4681.
    const size_t secondBin = 4 + 4 + 4 + (4 + 4 + 16);
    // Confirms that the offset really hits the bin number before it is changed. 4682 is 0x124a and
    // 4681 is 0x1249, so changing the low byte is enough.
    ASSERT_EQ(char(4682 & 0xff), bytes[secondBin]);
    bytes[secondBin] = char(4681 & 0xff);
    writeFile(dir.file("y.bai"), bytes);
    auto loaded = loadBai(dir.file("y.bai"));
    // The later entry wins as a whole: the chunks {3, 4} and {5, 6} replace {1, 2} and are not
    // added to it.
    EXPECT_EQ(1u, loaded->bins[0].size());
    EXPECT_EQ((Chunks{{3, 4}, {5, 6}}), loaded->bins[0][4681]);
}

TEST(BamIndexFile, CandidateNames) {
    TempDir dir;
    // The files differ in their number of references, so the n_ref that comes back tells which one
    // was loaded.
    auto one = emptyIndex(1);
    auto two = emptyIndex(2);
    one->write(dir.file("reads.bam.bai").c_str());
    two->write(dir.file("reads.bai").c_str());
    two->write(dir.file("UPPER.bai").c_str());
    two->write(dir.file("reads.sam.bai.bai").c_str());

    // Opens in mode 0, so a missing file raises an error and nothing is built in its place.
    auto load = [&](const std::string& name) {
        BamIndex index(dir.file(name).c_str(), 0);
        index.load(dir.file(name).c_str());
        return index.n_ref;
    };
    EXPECT_EQ(1, load("reads.bam"));  // name + ".bai" first
    // While this file exists it hides reads.bai, so it must go before the second name can be
    // tested.
    std::filesystem::remove(dir.file("reads.bam.bai"));
    EXPECT_EQ(2, load("reads.bam"));  // then the .bam ending replaced
    EXPECT_EQ(2, load("UPPER.BAM"));  // in any case

    // Without the .bam ending only name + ".bai" is tried; the message names
    // every candidate tried and the file they were to index.
    const std::string err = errorOf([&] { load("reads.sam"); });
    EXPECT_THAT(err, HasSubstr("No index " + dir.file("reads.sam.bai") + " for " +
                               dir.file("reads.sam") + "\n"));
    EXPECT_THROW(load("reads.sam"), std::invalid_argument);
    // The ending .bai gets no special treatment: the file found is reads.sam.bai.bai.
    EXPECT_EQ(2, load("reads.sam.bai"));
    EXPECT_THAT(errorOf([&] { load("gone.bam"); }),
                HasSubstr("No index " + dir.file("gone.bam.bai") + " or " + dir.file("gone.bai") +
                          " for " + dir.file("gone.bam") + "\n"));
    // A candidate that cannot be read is named with the reason.
    std::filesystem::create_directory(dir.file("dir.bam.bai"));
    EXPECT_THAT(errorOf([&] { load("dir.bam"); }),
                HasSubstr("Failed to open index file " + dir.file("dir.bam.bai") + " for " +
                          dir.file("dir.bam") + ": Is a directory\n"));
}

// Starts from a good file and damages it by cutting, by changing the magic and by raising counts.
// The type of the exception matters as well as the text: a wrong magic is an invalid argument,
// lost data a runtime error.
TEST(BamIndexFile, CorruptedFilesAreRejectedWithoutOverreading) {
    TempDir dir;
    auto index = sampleIndex();
    index->write(dir.file("good.bai").c_str());
    const std::string bytes = readFile(dir.file("good.bai"));

    auto loadBytes = [&](const std::string& data) {
        // The same path is overwritten for each damaged file, so the expected messages can name it
        // once.
        writeFile(dir.file("bad.bai"), data);
        loadBai(dir.file("bad.bai"));
    };
    // Loads twice, because the type is checked by one call and the text by another.
    auto expectTruncated = [&](const std::string& data, const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_THROW(loadBytes(data), std::runtime_error);
        EXPECT_THAT(errorOf([&] { loadBytes(data); }),
                    HasSubstr("Failed to read index file " + dir.file("bad.bai") +
                              ", corrupted/truncated file at offset"));
    };

    // Every cut before the end of the last reference fails; a cut inside the
    // trailing count only loses the count.
    const size_t lastRefEnd = bytes.size() - 8;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        const std::string part = bytes.substr(0, cut);
        if (cut < lastRefEnd) {
            expectTruncated(part, "cut at " + std::to_string(cut));
        } else {
            EXPECT_NO_THROW(loadBytes(part)) << "cut at " << cut;
        }
    }
    {
        std::string data = bytes;
        // Changes the last byte of the magic and leaves the length alone, so the error cannot come
        // from missing data.
        data[3] = 2;
        EXPECT_THROW(loadBytes(data), std::invalid_argument);
        EXPECT_THAT(errorOf([&] { loadBytes(data); }),
                    HasSubstr("Incorrect bam index file format for file " + dir.file("bad.bai")));
    }
    // Counts far beyond the bytes left must fail before anything is sized
    // by them.
    auto patch32 = [&](size_t at, uint32_t v) {
        // Each patch starts from the good bytes, so one file carries one damage. The value is
        // stored lowest byte first, as the format wants.
        std::string data = bytes;
        for (int k = 0; k < 4; ++k) data[at + size_t(k)] = char(v >> (8 * k));
        return data;
    };
    // Offsets of the counts in the file: n_ref follows the magic, the first n_bin follows n_ref,
    // and the first n_chunk comes after n_bin and a bin number, at 8 + 4 + 4 = 16. Reference 1
    // starts at 144, so its n_intv is at 148.
    const size_t nRefAt = 4, nBinAt = 8, nChunkAt = 16,
                 nIntvRef1At = 8 + 4 + (8 + 32) + (8 + 16) + (8 + 32) + 4 + 24 + 4;
    ASSERT_EQ(0, bytes.compare(nIntvRef1At - 4, 8, std::string(8, '\0')));  // reference 1: empty
    // The largest int, two values that are negative as an int, and 2^28, which times the 16 bytes
    // of a chunk is 2^32 and would wrap to 0 in 32-bit arithmetic, so a size check done in 32 bits
    // would let it pass.
    for (uint32_t huge : {0x7fffffffu, 0x80000000u, 0xffffffffu, 0x10000000u}) {
        expectTruncated(patch32(nRefAt, huge), "n_ref " + std::to_string(huge));
        expectTruncated(patch32(nBinAt, huge), "n_bin " + std::to_string(huge));
        expectTruncated(patch32(nChunkAt, huge), "n_chunk " + std::to_string(huge));
        expectTruncated(patch32(nIntvRef1At, huge), "n_intv " + std::to_string(huge));
    }
}

TEST(BamIndexFile, WriteFailuresAreReported) {
    auto index = sampleIndex();
    EXPECT_THROW(index->write("/nonexistent-dir/x.bai"), std::invalid_argument);
    EXPECT_THAT(errorOf([&] { index->write("/nonexistent-dir/x.bai"); }),
                HasSubstr("Failed to create index file /nonexistent-dir/x.bai, No such file"));
    // Writes to this Linux device fail with no space left, which tests an error after the file was
    // opened; where the device does not exist the check is left out.
    if (exists("/dev/full")) {
        EXPECT_THAT(errorOf([&] { index->write("/dev/full"); }),
                    HasSubstr("Failed to write to index file /dev/full, No space left"));
    }
}

// The constructor with a header takes the path of the index itself, unlike the one used for
// loading, which takes the name of the BAM file.
TEST(BamIndexFile, IndexBeingBuiltIsWrittenWhenDestroyed) {
    TempDir dir;
    BamHeader h = countOnlyHeader(2);
    const std::string path = dir.file("w.bai");
    {
        // The inner scope matters: the file appears when this object is destroyed, so it can be
        // loaded only after the closing brace.
        BamIndex index(path.c_str(), &h);
        EXPECT_EQ(1, index.writeOnDestroy);
        EXPECT_EQ(2, index.n_ref);
        index.bins[1][4681] = {{5, 6}};
        index.n_no_coor = 3;
    }
    auto loaded = loadBai(path);
    EXPECT_EQ(2, loaded->n_ref);
    EXPECT_EQ(3u, loaded->n_no_coor);
    EXPECT_EQ((Chunks{{5, 6}}), loaded->bins[1][4681]);

    // Reads out of range: reported instead of written.
    const std::string skipped = dir.file("skipped.bai");
    testing::internal::CaptureStderr();
    {
        BamIndex index(skipped.c_str(), &h);
        // The same value a builder returns from add for a read out of range; it makes the
        // destructor print a message and leave the file out.
        index.status = -2;
    }
    EXPECT_EQ(
        "Error: Read alignments are out of range for bam index. Skip generating " + skipped + "\n",
        testing::internal::GetCapturedStderr());
    EXPECT_FALSE(exists(skipped));

    // A failed write cannot leave the destructor: it is printed.
    testing::internal::CaptureStderr();
    { BamIndex("/nonexistent-dir/x.bai", &h); }
    // The temporary is destroyed at the end of its own statement, so the message is already
    // captured here. An exception leaving the destructor would end the whole test program.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Failed to create index file /nonexistent-dir/x.bai"));
}

// ---------------------------------------------------------------------------
// Dump and comparison

TEST(BamIndex, DumpPrintsOnlyWhenAsked) {
    auto index = emptyIndex(2);
    index->bins[0][4681] = {{0x10002, 0x20003}};
    index->linear[0] = {0x10002};
    // Collects what the dump writes to a stream. The setting is looked up on each dump, so setting
    // and unsetting it between calls takes effect within one process.
    auto dumped = [&] {
        char* text = nullptr;
        size_t size = 0;
        // The stream allocates the buffer itself. text and size are set for good once it is
        // closed, so the string is made after fclose, and the caller has to free the buffer.
        FILE* out = open_memstream(&text, &size);
        index->dump(out);
        std::fclose(out);
        std::string s(text, size);
        std::free(text);
        return s;
    };
    // The variable may be set in the environment the tests run in, so it is cleared before silence
    // is expected.
    unsetenv("bam_index_print");
    EXPECT_EQ("", dumped());
    setenv("bam_index_print", "1", 1);
    EXPECT_EQ(
        "n = 2\n"
        "i = 0\n"
        "    imap[0].size = 1\n"
        "        key = 4681 value = \n"
        "        65538 131075\n"
        "    lmap[0].size() = 1\n"
        "        65538\n"
        "i = 1\n"
        "    imap[1].size = 0\n"
        "    lmap[1].size() = 0\n",
        dumped());
    unsetenv("bam_index_print");
}

// Returns the differences printed by the comparison and puts its verdict in result: 1 for equal, 0
// for different.
std::string compared(const BamIndex& a, const BamIndex& b, int* result) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    *result = a.compare(b, out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

// Indexes of the same reads at different places in a file differ by one constant, which the
// comparison accepts. The cases after that change a single value, which no constant shift
// explains, and must be reported.
TEST(BamIndex, CompareToleratesOneShiftOfAllOffsets) {
    auto a = sampleIndex();
    auto b = sampleIndex();
    int result = -1;
    EXPECT_EQ("", compared(*a, *b, &result));
    EXPECT_EQ(1, result);

    // The same reads written 5 blocks further into a file.
    const uint64_t shift = 5 << 16;
    for (auto& map : b->bins) {
        for (auto& [bin, chunks] : map) {
            for (size_t k = 0; k < chunks.size(); ++k) {
                // The second pair holds read counts, not offsets, so moving it would make it a
                // real difference.
                if (bin == BamIndex::kMetaBin && k == 1) continue;
                chunks[k].begin += shift;
                chunks[k].end += shift;
            }
        }
    }
    for (auto& lin : b->linear) {
        for (uint64_t& v : lin) {
            // Zero stands for a window with nothing before it and not for a place in the file, so
            // it stays 0 in a moved index.
            if (v) v += shift;
        }
    }
    EXPECT_EQ("", compared(*a, *b, &result));
    EXPECT_EQ(1, result);

    auto c = sampleIndex();
    // One end moves from 131088 to 131089 while the other offsets stay, so the pair is printed
    // from both sides.
    c->bins[0][73][0].end += 1;
    EXPECT_EQ("< imap[0][73][0] 65568 131088\n> imap[0][73][0] 65568 131089\n",
              compared(*a, *c, &result));
    EXPECT_EQ(0, result);

    auto d = sampleIndex();
    d->linear[2][0] = 7;
    EXPECT_EQ("< lmap[2][0] 0\n> lmap[2][0] 7\n", compared(*a, *d, &result));
    EXPECT_EQ(0, result);

    auto e = sampleIndex();
    // The sizes already differ, 3 against 4, and a single pair of lines says so; the chunks of the
    // extra bin are not listed.
    e->bins[0][4682] = {{1, 2}};
    EXPECT_EQ("< imap[0] size 3\n> imap[0] size 4\n", compared(*a, *e, &result));
    EXPECT_EQ(0, result);

    auto f = sampleIndex();
    f->n_no_coor = 13;
    EXPECT_EQ("< no_coor 12\n> no_coor 13\n", compared(*a, *f, &result));
    EXPECT_EQ(0, result);

    // With different reference counts there is nothing to pair up, so that is the whole report
    // although the contents differ too.
    auto g = emptyIndex(2);
    EXPECT_EQ("< contigs size 3\n> contigs size 2\n", compared(*a, *g, &result));
    EXPECT_EQ(0, result);
}

TEST(BamIndex, CheckBamIndexRange) {
    EXPECT_TRUE(checkBamIndexRange(nullptr));
    BamHeader none = countOnlyHeader(0);
    EXPECT_TRUE(checkBamIndexRange(&none));

    // Arrays and not literals, because the header's name table holds pointers to non-const
    // characters.
    char n1[] = "fits", n2[] = "long", n3[] = "longer";
    char* names[] = {n1, n2, n3};
    // The first length is 2^29 - 1, the largest that fits, the second 2^29, the smallest that does
    // not. The third would be negative as a signed number and has to be printed as 4294967295.
    uint32_t lengths[] = {0x1fffffff, 0x20000000, 0xffffffff};
    BamHeader h = countOnlyHeader(1);
    h.target_name = names;
    h.target_len = lengths;
    EXPECT_TRUE(checkBamIndexRange(&h));
    // Raising the count from 1 to 3 brings the two long contigs into view, which also shows that
    // entries beyond the count are not looked at.
    h.n_targets = 3;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkBamIndexRange(&h));
    EXPECT_EQ(
        "Error: Contig long length 536870912 is out of range for bam index\n"
        "Error: Contig longer length 4294967295 is out of range for bam index\n",
        testing::internal::GetCapturedStderr());
}

// ---------------------------------------------------------------------------
// The incremental builder

TEST(BamIndexHelper, ChunksLinearIndexAndMetadata) {
    // Follows seven placed reads and three without reference through the builder. The offset given
    // with a read is where it starts and so also where the one before it ends: when the bin
    // changes, the open chunk is closed there.
    auto index = indexToBuild(4);
    {
        BamIndexHelper helper(*index, 0x10000, true);
        // Offsets: reads A to F in blocks 1 to 3.
        EXPECT_EQ(0, helper.add(0, 100, 150, 0, 0x10000, "A"));      // bin 4681
        // It crosses position 16384, so the smallest bin holding it is 585, one level up. That
        // closes A's chunk at 0x10010 and makes B the first read of window 1.
        EXPECT_EQ(0, helper.add(0, 16000, 17000, 0, 0x10010, "B"));  // 585: windows 0-1
        // Going back to bin 4681 opens a second chunk there, starting at 0x10020. Flag 4 makes it
        // the one unmapped read in the counts of reference 0.
        EXPECT_EQ(0, helper.add(0, 16100, 16200, 4, 0x10020, "C"));  // 4681 again
        EXPECT_EQ(0, helper.add(0, 20000, 20100, 0, 0x20000, "D"));  // 4682
        EXPECT_EQ(0, helper.add(0, 20050, 20060, 0, 0x20010, "E"));  // 4682, same chunk
        EXPECT_EQ(0, helper.add(0, 70000, 70100, 0, 0x30000, "F"));  // 4685, window 4
        EXPECT_EQ(0, helper.add(2, 40000, 40100, 0, 0x30020, "G"));  // first of reference 2
        // The first read without reference closes reference 2 at its own
        // offset; later ones are only counted.
        EXPECT_EQ(-1, helper.add(-1, -1, 0, 4, 0x40000, "U1"));
        // Position 40000 is in window 2, hence bin 4683. No finish was needed for these: the first
        // read without reference ended the last chunk and stored the metadata.
        EXPECT_EQ((Chunks{{0x30020, 0x40000}}), index->bins[2][4683]);
        EXPECT_EQ((Chunks{{0x30020, 0x40000}, {1, 0}}), index->bins[2][BamIndex::kMetaBin]);
        // Only the step from placed reads to those without reference returns -1; the reads after
        // it return 0 again.
        EXPECT_EQ(0, helper.add(-1, -1, 0, 4, 0x40010, "U2"));
        EXPECT_EQ(0, helper.add(-1, -1, 0, 4, 0x40020, "U3"));

        // Before normalising: chunks as accumulated, unset windows all ones.
        helper.finish(0x50000, true);
        // The end 0x50000 given to finish shows up nowhere, because the last reference was already
        // closed at 0x40000.
        const BamIndex::BinMap& r0 = index->bins[0];
        EXPECT_EQ((Chunks{{0x10000, 0x10010}, {0x10020, 0x20000}}), r0.at(4681));
        EXPECT_EQ((Chunks{{0x10010, 0x10020}}), r0.at(585));
        EXPECT_EQ((Chunks{{0x20000, 0x30000}}), r0.at(4682));
        EXPECT_EQ((Chunks{{0x30000, 0x30020}}), r0.at(4685));
        // The range runs from the start of A to the start of G, the first read of the next
        // reference. The mapped reads are A, B, D, E and F, and C is the unmapped one.
        EXPECT_EQ((Chunks{{0x10000, 0x30020}, {5, 1}}), r0.at(BamIndex::kMetaBin));
        const uint64_t unset = BamIndexHelper::kUnset;
        // Window 0 starts with A and window 1 with B; D and E also lie in window 1 but come later.
        // Nothing touches windows 2 and 3, and F is the first read of window 4.
        EXPECT_EQ((std::vector<uint64_t>{0x10000, 0x10010, unset, unset, 0x30000}),
                  index->linear[0]);
        EXPECT_EQ((std::vector<uint64_t>{unset, unset, 0x30020}), index->linear[2]);

        // A raw finish may be followed by a full one, which then tidies up the same index.
        helper.finish(0x50000, false);
        // Chunks meeting inside one block are joined; unset windows take
        // the one before, or 0 at the start.
        EXPECT_EQ((Chunks{{0x10000, 0x20000}}), index->bins[0][4681]);
        EXPECT_EQ((std::vector<uint64_t>{0x10000, 0x10010, 0x10010, 0x10010, 0x30000}),
                  index->linear[0]);
        EXPECT_EQ((std::vector<uint64_t>{0, 0, 0x30020}), index->linear[2]);
        EXPECT_TRUE(index->bins[1].empty());
        EXPECT_TRUE(index->bins[3].empty());
        EXPECT_EQ(0u, index->n_no_coor);  // stored when the builder goes
    }
    EXPECT_EQ(3u, index->n_no_coor);
    // Three reads without reference, six on reference 0 and one on reference 2.
    EXPECT_EQ(3u + 6 + 1, index->indexedReadCount());
}

// With no read after the last one, the end offset given to finish closes both the open chunk and
// the range in the metadata.
TEST(BamIndexHelper, FinishClosesTheLastReferenceAtTheEnd) {
    auto index = indexToBuild(1);
    BamIndexHelper helper(*index, 0x10000, false);
    EXPECT_EQ(0, helper.add(0, 5, 10, 0, 0x10000, "a"));
    EXPECT_EQ(0, helper.add(0, 6, 10, 0, 0x10040, "b"));
    helper.finish(0x90000, false);
    EXPECT_EQ((Chunks{{0x10000, 0x90000}}), index->bins[0][4681]);
    EXPECT_EQ((Chunks{{0x10000, 0x90000}, {2, 0}}), index->bins[0][BamIndex::kMetaBin]);
    // One ordinary bin and the metadata bin: both reads share a bin, so no other entry may appear.
    EXPECT_EQ(2u, index->bins[0].size());
}

// The bins cover 2^29 positions, yet the position just past them is still accepted. The next
// window has no bin, and a read there is refused with -2.
TEST(BamIndexHelper, PositionRange) {
    auto index = indexToBuild(1);
    BamIndexHelper helper(*index, 0, false);
    const int last = 1 << 29;
    // Only position 2^29: the last bin there is.
    EXPECT_EQ(0, helper.add(0, last, last + 1, 0, 0x10000, "edge"));
    const size_t windows = index->linear[0].size();
    // 2^29 >> 14 is 32768, the number of that window, so the vector has 32769 entries.
    EXPECT_EQ(size_t(last >> 14) + 1, windows);

    testing::internal::CaptureStderr();
    // The message counts from 1: 2^29 + 16384 = 536887296 becomes 536887297, and the exclusive end
    // is the same number as an inclusive one.
    EXPECT_EQ(-2, helper.add(0, last + 16384, last + 16385, 0, 0x20000, "far"));
    EXPECT_EQ(
        "Error: Read far with refID 0 alignments (536887297, 536887297) are out of range for bam "
        "index\n",
        testing::internal::GetCapturedStderr());
    // The refused read leaves no trace: neither the last position nor the size of the linear index
    // moves, and the open chunk goes on to the end offset given below.
    EXPECT_EQ(last, helper.lastPos);
    EXPECT_EQ(windows, index->linear[0].size());

    helper.finish(0x30000, false);
    EXPECT_EQ((Chunks{{0x10000, 0x30000}}), index->bins[0][BamIndex::kMaxBin]);
}

// The order is checked by reference first and by position within a reference, both between single
// reads and between the shards that are merged.
TEST(BamIndexHelper, UnsortedInputRaises) {
    {
        auto index = indexToBuild(4);
        BamIndexHelper helper(*index, 0, false);
        helper.add(3, 10, 20, 0, 0x10000, "r1");
        EXPECT_THAT(errorOf([&] { helper.add(2, 10, 20, 0, 0x10010, "r2"); }),
                    HasSubstr("Read r2 is not sorted: refID 3 > refID 2\n"));
    }
    {
        auto index = indexToBuild(4);
        BamIndexHelper helper(*index, 0, false);
        helper.add(1, 100, 120, 0, 0x10000, "r1");
        EXPECT_THROW(helper.add(1, 99, 120, 0, 0x10010, "r2"), std::runtime_error);
        // The same call again gives the same message, 100 > 99, so the failed add before it has
        // not replaced the last position.
        EXPECT_THAT(errorOf([&] { helper.add(1, 99, 120, 0, 0x10010, "r2"); }),
                    HasSubstr("Read r2 is not sorted: 100 > 99 on refID 1\n"));
    }
    {
        // Merging shards out of order.
        auto index = indexToBuild(4);
        BamIndexHelper whole(*index, 0, false);
        // A shard builder has no index to fill; it is told the reference and position of its first
        // read, which the merge compares with the last read taken so far.
        BamIndexHelper first(2, 500), second(1, 0), third(2, 400);
        first.add(2, 500, 600, 0, 0, "a");
        second.add(1, 0, 10, 0, 0, "b");
        third.add(2, 400, 410, 0, 0, "c");
        // Shards are finished raw here, as the merge expects to be tidied once at the end of the
        // whole.
        for (BamIndexHelper* h : {&first, &second, &third}) h->finish(0x10000, true);
        whole.merge_one(&first, 2, 0x10000, true);
        EXPECT_THAT(errorOf([&] { whole.merge_one(&second, 1, 0x20000, true); }),
                    HasSubstr("Reads are not sorted: refID 2 > refID 1\n"));
        // Still compared with 500 on reference 2, so the failed merge just before has not changed
        // the last position.
        EXPECT_THAT(errorOf([&] { whole.merge_one(&third, 2, 0x20000, true); }),
                    HasSubstr("Reads are not sorted: 500 > 400 on refID 2\n"));
    }
}

// Feeds one scenario to a fresh builder and tells how many references got
// the pseudo-bin; for the child processes of the start-up settings.
int metaBinCount() {
    // Both references get a read, so the answer is 2 by default and 0 when the metadata bins are
    // switched off.
    auto index = indexToBuild(2);
    BamIndexHelper helper(*index, 0x10000, false);
    helper.add(0, 100, 150, 0, 0x10000, "a");
    helper.add(1, 100, 150, 0, 0x10010, "b");
    helper.add(-1, -1, 0, 4, 0x10020, "c");
    helper.finish(0x20000, false);
    return int(index->bins[0].count(BamIndex::kMetaBin) + index->bins[1].count(BamIndex::kMetaBin));
}

// Runs statement in a process started afresh with the environment variable
// name set, for the settings read once per process; the child runs the
// test body up to the statement, then exits.
#define EXPECT_WITH_SETTING(name, statement, stderrRegex) \
    do {                                                  \
        GTEST_FLAG_SET(death_test_style, "threadsafe");   \
        setenv(name, "", 1);                              \
        EXPECT_EXIT(                                      \
            {                                             \
                statement;                                \
                std::exit(0);                             \
            },                                            \
            testing::ExitedWithCode(0), stderrRegex);     \
        unsetenv(name);                                   \
    } while (0)

// Each child runs this body again from its start, so objects made before a statement exist there
// as well. A wrong result has to leave through the exit code or the text on stderr, because a
// failed expectation in a child would not reach this process.
TEST(BamIndex, SettingsReadOncePerProcess) {
    // Any value, even empty, counts as set.
    EXPECT_WITH_SETTING("disable_bam_max_bin", if (metaBinCount() != 0) std::exit(1), "");

    // The numbers are those given to add: reference, begin, end, flag and offset, where 65536 is
    // 0x10000. The anchors at both ends leave no room for further output.
    EXPECT_WITH_SETTING("bam_index_dump", metaBinCount(),
                        "^bi_add: 0 100 150 0 65536\n"
                        "bi_add: 1 100 150 0 65552\n"
                        "bi_add: -1 -1 0 4 65568\n$");

    // Offsets of the dump as block address and offset inside the block.
    setenv("bam_index_print", "1", 1);
    auto dumped = emptyIndex(1);
    // 0x10002 is printed as 1/2 under this setting, block address before the slash, and as 65538
    // without it.
    dumped->bins[0][4681] = {{0x10002, 0x20003}};
    dumped->linear[0] = {0x10002};
    EXPECT_WITH_SETTING("cram_index_print", dumped->dump(stderr),
                        "        1/2 2/3\n    lmap\\[0\\].size\\(\\) = 1\n        1/2\n$");
    unsetenv("bam_index_print");

    // Every difference reported, not only the first.
    auto a = sampleIndex();
    auto b = sampleIndex();
    b->bins[0][73][0].end += 1;
    b->n_no_coor = 13;
    EXPECT_WITH_SETTING("bam_index_cmp_print_all", if (a->compare(*b, stderr) != 0) std::exit(1),
                        "^< imap\\[0\\]\\[73\\]\\[0\\] 65568 131088\n"
                        "> imap\\[0\\]\\[73\\]\\[0\\] 65568 131089\n"
                        "< no_coor 12\n> no_coor 13\n$");
    // The setting was never present in this process, so the comparison stops at the first
    // difference and the changed count of reads without coordinate stays unmentioned.
    int result = -1;
    EXPECT_EQ("< imap[0][73][0] 65568 131088\n> imap[0][73][0] 65568 131089\n",
              compared(*a, *b, &result));
    // Unset here: the pseudo-bins are made.
    EXPECT_EQ(2, metaBinCount());
}

// ---------------------------------------------------------------------------
// Synthetic read streams written as real BAM files

struct SynthRead {
    // The defaults describe an unmapped read without reference. Its position of -1 counts from 0
    // and becomes 0 in SAM text, which counts from 1.
    std::string name;
    int tid = -1;
    int pos = -1;
    int flag = 4;
    int mapq = 0;
    std::vector<uint32_t> cigar;  // length << 4 | op
    std::string seq;

    int refLength() const {
        int n = 0;
        for (uint32_t c : cigar) {
            // The mask has the bits of the operations that advance along the reference: M, D, N, =
            // and X, numbered 0, 2, 3, 7 and 8.
            if ((0x18Du >> (c & 0xF)) & 1) n += int(c >> 4);
        }
        return n;
    }
    // The exclusive reference end the index works with.
    int end() const {
        const int n = refLength();
        // A read without aligned bases counts as one base long, so its range is never empty. For a
        // read without reference this gives -1 and 0, the pair the builder tests pass to add.
        return n > 0 ? pos + n : pos + 1;
    }
};

struct SynthFile {
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    std::vector<SynthRead> reads;  // sorted by reference, then position
};

// Seeded reads over contigs of several sizes: one past 8 Mbp (every bin
// level), one never touched, one whose reads start far from 0; short reads,
// indels and clips, long skips across higher-level bins, unmapped reads
// placed at a mate, and reads without reference at the end.
SynthFile makeSynthFile(uint32_t seed, int nReads) {
    SynthFile f;
    f.names = {"chrA", "chrB", "chrC", "chrD"};
    f.lengths = {12000000, 300000, 50000, 3000000};
    std::mt19937 rng(seed);
    const char bases[] = "ACGT";
    auto pick = [&](uint32_t n) { return int(rng() % n); };
    std::vector<SynthRead> reads;
    for (int k = 0; k < nReads; ++k) {
        SynthRead r;
        r.name = "r" + std::to_string(k);
        const int which = pick(10);
        // Six reads in ten go to chrA, two to chrB and two to chrD. Reference 2 is never picked,
        // so chrC stays empty.
        r.tid = which < 6 ? 0 : which < 8 ? 1 : 3;
        const int lo = r.tid == 3 ? 1000000 : 0;
        // On chrA the subtraction leaves starts below 7995000, so that even a skip of 3 Mbp ends
        // before the contig does.
        r.pos = lo + pick(f.lengths[size_t(r.tid)] - uint32_t(lo) - 4000000 * (r.tid == 0) - 5000);
        const int kind = pick(100);
        const int len = 50 + pick(100);
        if (kind < 3) {
            r.flag = 4 | (rng() & 0x10);  // unmapped, placed at its mate
        } else {
            r.flag = int(rng() & 0x10);
            r.mapq = 1 + pick(60);
            if (kind < 85) {
                r.cigar = {uint32_t(len) << 4};
            } else if (kind < 95) {
                // Soft clip, match, insertion, deletion, match. With len 101 that is 5 + 50 + 3 +
                // 50 = 108 bases of sequence but 50 + 7 + 50 = 107 on the reference.
                r.cigar = {5u << 4 | 4, uint32_t(len / 2) << 4, 3u << 4 | 1, 7u << 4 | 2,
                           uint32_t(len / 2) << 4};
            } else {
                // A long skip: these reach the 1, 8 and 64 Mbp levels.
                const uint32_t skip = 1000 + uint32_t(pick(3000000));
                r.cigar = {uint32_t(len / 2) << 4, skip << 4 | 3, uint32_t(len / 2) << 4};
            }
        }
        int queryLength = len;
        if (!r.cigar.empty()) {
            // The sequence must have exactly the length the CIGAR implies, which differs from len
            // through halving, clips and insertions.
            queryLength = 0;
            for (uint32_t c : r.cigar) {
                // The bits of the operations that use up bases of the read: M, I, S, = and X.
                if ((0x193u >> (c & 0xF)) & 1) queryLength += int(c >> 4);
            }
        }
        for (int b = 0; b < queryLength; ++b) r.seq += bases[rng() & 3];
        reads.push_back(std::move(r));
    }
    // The stable sort keeps reads that start at the same place in the order they were made, so the
    // order does not depend on the library's sorting method.
    std::stable_sort(reads.begin(), reads.end(), [](const SynthRead& a, const SynthRead& b) {
        return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos;
    });
    // Added after the sort, because reference -1 would otherwise put them in front of the placed
    // reads.
    for (int k = 0; k < nReads / 40; ++k) {
        SynthRead r;
        r.name = "u" + std::to_string(k);
        for (int b = 0; b < 60; ++b) r.seq += bases[rng() & 3];
        reads.push_back(std::move(r));
    }
    f.reads = std::move(reads);
    return f;
}

std::string samText(const SynthFile& f) {
    std::string out = "@HD\tVN:1.6\tSO:coordinate\n";
    for (size_t i = 0; i < f.names.size(); ++i) {
        out += "@SQ\tSN:" + f.names[i] + "\tLN:" + std::to_string(f.lengths[i]) + "\n";
    }
    for (const SynthRead& r : f.reads) {
        std::string cigar;
        // The characters stand in the order of the operation numbers, so the low four bits pick
        // the letter.
        for (uint32_t c : r.cigar) cigar += std::to_string(c >> 4) + "MIDNSHP=X"[c & 0xF];
        out += r.name + "\t" + std::to_string(r.flag) + "\t" +
               (r.tid < 0 ? "*" : f.names[size_t(r.tid)]) + "\t" + std::to_string(r.pos + 1) +
               "\t" + std::to_string(r.mapq) + "\t" + (cigar.empty() ? "*" : cigar) +
               "\t*\t0\t0\t" + r.seq + "\t*\n";
    }
    return out;
}

void put32(std::string& out, uint32_t v) {
    // Writes the lowest byte first by shifting, so the result is the same on a host with another
    // byte order.
    for (int k = 0; k < 4; ++k) out += char(v >> (8 * k));
}

std::string bamHeaderBytes(const SynthFile& f) {
    // A file without reads turns into header lines alone, which is just the text a BAM header
    // embeds.
    std::string text = samText(SynthFile{f.names, f.lengths, {}});
    std::string out = "BAM\1";
    put32(out, uint32_t(text.size()));
    out += text;
    put32(out, uint32_t(f.names.size()));
    for (size_t i = 0; i < f.names.size(); ++i) {
        // The length of a name includes the zero byte that ends it.
        put32(out, uint32_t(f.names[i].size() + 1));
        out += f.names[i];
        out += '\0';
        put32(out, f.lengths[i]);
    }
    return out;
}

// Builds the body first, because the record begins with the body's size, not counting those four
// bytes.
std::string bamRecordBytes(const SynthRead& r) {
    std::string body;
    put32(body, uint32_t(r.tid));
    put32(body, uint32_t(r.pos));
    const uint32_t bin = uint32_t(bam_reg2bin(r.pos, r.end()));
    // One word holds the bin in the upper 16 bits, the mapping quality in the next 8 and the name
    // length with its zero byte in the lowest 8, so a name can have at most 254 characters.
    put32(body, bin << 16 | uint32_t(r.mapq) << 8 | uint32_t(r.name.size() + 1));
    put32(body, uint32_t(r.flag) << 16 | uint32_t(r.cigar.size()));
    put32(body, uint32_t(r.seq.size()));
    // The two words of -1 say that there is no mate, and the 0 after them is the template length.
    put32(body, uint32_t(-1));
    put32(body, uint32_t(-1));
    put32(body, 0);
    body += r.name;
    body += '\0';
    for (uint32_t c : r.cigar) put32(body, c);
    static const std::string codes = "=ACMGRSVTWYHKDBN";
    for (size_t k = 0; k < r.seq.size(); k += 2) {
        const int hi = int(codes.find(r.seq[k]));
        // A base takes four bits, the first one in the upper half: with A as 1 and C as 2, AC
        // becomes 0x12. An odd last base leaves the lower half 0.
        const int lo = k + 1 < r.seq.size() ? int(codes.find(r.seq[k + 1])) : 0;
        body += char(hi << 4 | lo);
    }
    // 0xff in every place means that there are no qualities, the same as the * in the SAM text.
    body.append(r.seq.size(), char(0xff));
    std::string out;
    put32(out, uint32_t(body.size()));
    return out + body;
}

// A BGZF file being written, one piece of data at a time.
class BgzfOut {
  public:
    // A constructor cannot use the fatal assertions, as they return from the function, so a file
    // that fails to open shows up here and again on the first write.
    explicit BgzfOut(const std::string& path) { EXPECT_EQ(0, bgzf.reopen(path.c_str(), "w")); }
    uint64_t tell() { return uint64_t(bgzf.virtualOffset()); }
    void write(const std::string& data) {
        ASSERT_EQ(ssize_t(data.size()), bgzf.write(data.data(), data.size()));
    }
    // Ends the current block: the offset where the next data would go.
    uint64_t flush() {
        // The next write then starts a new compressed block at inner offset 0. That lets pieces be
        // joined byte by byte at this point.
        EXPECT_EQ(0, bgzf.flush());
        return tell();
    }
    void close() { EXPECT_EQ(0, bgzf.close()); }

  private:
    BGZFHandle bgzf;
};

// Reads the records in [chunk.begin, chunk.end) of a BAM file and keeps
// (name, flag, 1-based pos) of those overlapping [beg, end) on tid, with
// the reference end samtools uses for regions.
void readChunk(BGZFHandle& in, const BamIndexChunk& chunk, int tid, int64_t beg, int64_t end,
               std::string& out) {
    // A chunk starts exactly at a record, so the loop can read sizes and records from here with no
    // search for a beginning.
    ASSERT_EQ(0, in.seek(int64_t(chunk.begin), SEEK_SET));
    std::string block;
    // Compares where the next record would start, so a record starting at chunk.end belongs to
    // what follows and is not read.
    while (uint64_t(in.virtualOffset()) < chunk.end) {
        uint8_t size[4];
        ASSERT_EQ(4, in.read(size, 4));
        const uint32_t n = uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 |
                           uint32_t(size[3]) << 24;
        block.resize(n);
        ASSERT_EQ(ssize_t(n), in.read(block.data(), n));
        auto get32 = [&](size_t at) {
            uint32_t v;
            // The name has any length, so the words behind it can lie at odd addresses and are
            // copied out. Reading them this way needs a little-endian host.
            std::memcpy(&v, block.data() + at, 4);
            return v;
        };
        const int rtid = int(get32(0));
        const int pos = int(get32(4));
        const uint32_t lName = get32(8) & 0xff;
        const uint32_t flag = get32(12) >> 16, nCigar = get32(12) & 0xffff;
        int64_t refLength = 0;
        for (uint32_t c = 0; c < nCigar; ++c) {
            const uint32_t op = get32(32 + lName + 4 * c);
            if ((0x18Du >> (op & 0xF)) & 1) refLength += op >> 4;
        }
        // An unmapped read counts as one base even if it has a CIGAR, and so does a mapped one
        // without aligned bases.
        const int64_t rend = (flag & 4) || refLength == 0 ? pos + 1 : pos + refLength;
        // A chunk may also hold reads outside the region, since bins and blocks are coarser than
        // regions; they are dropped here.
        if (rtid == tid && pos < end && rend > beg) {
            out += std::string(block.data() + 32) + "\t" + std::to_string(flag) + "\t" +
                   std::to_string(pos + 1) + "\n";
        }
    }
}

// Builders' invariants after a full finish.
void expectFinished(const BamIndex& index) {
    // Checks that no bin is left without chunks, that metadata has its two pairs and that no
    // window still holds the mark for unset.
    for (int i = 0; i < index.n_ref; ++i) {
        for (const auto& [bin, chunks] : index.bins[size_t(i)]) {
            EXPECT_FALSE(chunks.empty()) << "reference " << i << " bin " << bin;
            if (bin == BamIndex::kMetaBin) {
                EXPECT_EQ(2u, chunks.size());
            }
        }
        for (uint64_t v : index.linear[size_t(i)]) ASSERT_NE(BamIndexHelper::kUnset, v);
    }
}

// Writes a synthetic file as a BAM with our own BGZF writer.
void writeSynthBam(const std::string& path, const SynthFile& f) {
    // Reads follow the header without a flush, so the first reads may share a block with it,
    // unlike in the shard test.
    BgzfOut out(path);
    out.write(bamHeaderBytes(f));
    for (const SynthRead& r : f.reads) out.write(bamRecordBytes(r));
    out.close();
}

TEST(BamIndexBuild, MissingIndexIsBuiltOnRequest) {
    TempDir dir;
    const SynthFile f = makeSynthFile(5, 3000);
    const std::string reads = dir.file("reads");  // no .bam ending
    writeSynthBam(reads, f);
    // Building is called directly here and the result serves as the reference for the automatic
    // ways below.
    BamIndex scanned(reads.c_str(), 0);
    ASSERT_EQ(0, scanned.build(reads.c_str()));
    expectFinished(scanned);
    EXPECT_EQ(f.reads.size(), scanned.indexedReadCount());
    EXPECT_EQ(uint64_t(std::count_if(f.reads.begin(), f.reads.end(),
                                     [](const SynthRead& r) { return r.tid < 0; })),
              scanned.n_no_coor);

    // The direct build left no file behind, so in mode 0 the load still fails.
    EXPECT_THROW(BamIndex(reads.c_str(), 0).load(reads.c_str()), std::invalid_argument);

    ProfileCounter* timed = getProfileCounter("bam_index_build");
    // The counter is shared by the whole process, so the test looks at how far it rises and not at
    // its value.
    const uint64_t calls = timed->totals().calls;
    testing::internal::CaptureStderr();
    // Mode 1 tries the file first and builds if that fails. The new index is written during the
    // load: it is read back below while this object still exists.
    BamIndex built(reads.c_str(), 1);
    EXPECT_EQ(0, built.load(reads.c_str()));
    EXPECT_EQ(
        "Error: Fail to load index file " + reads + ".bai. Build the index file automatically\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(calls + 1, timed->totals().calls);
    expectSameIndex(scanned, built);
    expectSameIndex(scanned, *loadBai(reads + ".bai"));

    // Mode 2 builds even when an index file is there, and replaces it.
    const std::string bam = dir.file("x.bam");
    std::filesystem::copy_file(reads, bam);
    // Reading this would raise an error, so a load without one shows that the old file was not
    // used.
    writeFile(bam + ".bai", "garbage");
    BamIndex rebuilt(bam.c_str(), 2);
    EXPECT_EQ(0, rebuilt.load(bam.c_str()));
    EXPECT_EQ(calls + 2, timed->totals().calls);
    expectSameIndex(scanned, rebuilt);
    expectSameIndex(scanned, *loadBai(bam + ".bai"));
}

TEST(BamIndexBuild, InputsThatCannotBeIndexed) {
    TempDir dir;
    const std::string path = dir.file("bad.bam");
    auto buildError = [&](const SynthFile& f) {
        writeSynthBam(path, f);
        return errorOf([&] { BamIndex(path.c_str(), 0).build(path.c_str()); });
    };
    SynthFile f = makeSynthFile(9, 200);
    SynthFile unsorted = f;
    // The swap alone would change nothing if both reads started at the same place, so the next
    // line sets the first one a base further. The error names the second, where the disorder is
    // noticed.
    std::swap(unsorted.reads[10], unsorted.reads[11]);
    unsorted.reads[10].pos = unsorted.reads[11].pos + 1;
    EXPECT_THAT(buildError(unsorted),
                HasSubstr("Read " + unsorted.reads[11].name + " is not sorted: "));

    // A placed read after the reads without reference.
    SynthFile late = f;
    // 200 / 40 gives five reads without reference at the end, and this placed one comes after
    // them.
    late.reads.push_back(late.reads.front());
    EXPECT_THAT(buildError(late), HasSubstr("Corrupted bam file " + path));

    SynthFile tooLong = f;
    // 2^29, the smallest length that is refused.
    tooLong.lengths[1] = 0x20000000;
    EXPECT_THAT(buildError(tooLong),
                HasSubstr("Failed to create bam index, contig length out of range\n"));
}

// ---------------------------------------------------------------------------
// Shard merging

// A shard of one reference written to its own BGZF file (no header), with
// its own builder, as the parallel writer makes them.
struct Shard {
    std::string path;
    std::unique_ptr<BamIndexHelper> helper;
    // Relative to the shard's own file, so they need the shard's place in the final file added
    // before use.
    std::vector<uint64_t> offsets;  // where each read starts in the shard
    size_t firstRead = 0, readCount = 0;
};

// The end marker closes every finished BGZF file and has to go before files are joined, or it
// would stand in the middle. The check makes sure that nothing else is cut off.
std::string withoutEOF(const std::string& bgzfFile) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(BGZFHandle::kEOFBlock),
                          BGZFHandle::kEOFBlockSize),
              bgzfFile.substr(bgzfFile.size() - BGZFHandle::kEOFBlockSize));
    return bgzfFile.substr(0, bgzfFile.size() - BGZFHandle::kEOFBlockSize);
}

// Builds the index of one BAM file in several ways: shard by shard, read by read with one builder,
// by scanning the file, and from two separately indexed halves. All must agree with each other.
TEST(BamIndexMerge, ShardsMergeIntoTheIndexOfTheWholeFile) {
    TempDir dir;
    const SynthFile f = makeSynthFile(11, 12000);
    // The header part, then shards of 1 Mbp of one reference each, and one
    // of the reads without reference.
    BgzfOut header(dir.file("header"));
    header.write(bamHeaderBytes(f));
    // Ending the block makes the data start on a block border, so this offset equals the size of
    // the header part shifted left by 16.
    const uint64_t dataStart = header.flush();
    header.close();
    const std::string headerPart = withoutEOF(readFile(dir.file("header")));

    std::vector<Shard> shards;
    for (size_t k = 0; k < f.reads.size(); ++k) {
        const SynthRead& r = f.reads[k];
        const SynthRead* prev = k ? &f.reads[k - 1] : nullptr;
        // Starts a shard at a new reference or a new million, so positions 999999 and 1000000 are
        // separated. The reads without reference all have -1 / 1000000 = 0 and stay together.
        if (!prev || prev->tid != r.tid || prev->pos / 1000000 != r.pos / 1000000) {
            Shard s;
            s.path = dir.file("shard" + std::to_string(shards.size()));
            s.firstRead = k;
            shards.push_back(std::move(s));
        }
        shards.back().readCount++;
    }
    ASSERT_GT(shards.size(), 10u);
    for (Shard& s : shards) {
        BgzfOut out(s.path);
        for (size_t k = s.firstRead; k < s.firstRead + s.readCount; ++k) {
            const SynthRead& r = f.reads[k];
            // The builder needs the place of the first read at construction, so it is made when
            // that read arrives.
            if (!s.helper) s.helper = std::make_unique<BamIndexHelper>(r.tid, r.pos);
            // Taken before the record is written, since an index points at the start of a read.
            s.offsets.push_back(out.tell());
            // Accepts -1, which the first read without reference returns; -2 for a read out of
            // range would fail.
            ASSERT_GE(s.helper->add(r.tid, r.pos, r.end(), r.flag, out.tell(), r.name.c_str()), -1);
            out.write(bamRecordBytes(r));
        }
        // Flushing ends the last block and gives the end of the shard, which closes its last
        // chunk. The raw finish leaves unset windows marked, so the filling and joining happen
        // once, after merging.
        s.helper->finish(out.flush(), true);
        out.close();
    }

    // The final file and, merged shard by shard, its index.
    const std::string bamPath = dir.file("whole.bam");
    BamHeader h = countOnlyHeader(int(f.names.size()));
    std::string bytes = headerPart;
    {
        // The order of these two matters. The builder is destroyed first and stores the count of
        // reads without reference in the index; the index then writes its file.
        BamIndex merged(dir.file("merged.bai").c_str(), &h);
        BamIndexHelper builder(merged, dataStart, true);
        for (Shard& s : shards) {
            // Adding this moves the block address and keeps the place inside the block: behind
            // 1000 bytes, 0x30 becomes 0x3e80030. It must be taken before the shard's bytes are
            // appended.
            const uint64_t shift = uint64_t(bytes.size()) << 16;
            builder.merge_one(s.helper.get(), s.helper->firstTid, shift, true);
            bytes += withoutEOF(readFile(s.path));
        }
        // The last chunk ends where the end marker begins, so the position is taken before the
        // marker is added.
        const uint64_t eofStart = uint64_t(bytes.size()) << 16;
        bytes.append(reinterpret_cast<const char*>(BGZFHandle::kEOFBlock),
                     BGZFHandle::kEOFBlockSize);
        writeFile(bamPath, bytes);
        builder.finish(eofStart, false);
    }
    auto merged = loadBai(dir.file("merged.bai"));
    expectFinished(*merged);
    EXPECT_EQ(f.reads.size(), merged->indexedReadCount());

    // The same reads fed at their final offsets to one builder.
    auto direct = indexToBuild(int(f.names.size()));
    {
        BamIndexHelper builder(*direct, dataStart, true);
        uint64_t shift = uint64_t(headerPart.size()) << 16;
        for (Shard& s : shards) {
            // Uses the offsets recorded while the shards were written, moved by the place of each
            // shard, so this builder sees what a single pass over the final file would.
            for (size_t k = 0; k < s.readCount; ++k) {
                const SynthRead& r = f.reads[s.firstRead + k];
                builder.add(r.tid, r.pos, r.end(), r.flag, s.offsets[k] + shift, r.name.c_str());
            }
            shift += uint64_t(withoutEOF(readFile(s.path)).size()) << 16;
        }
        builder.finish(shift, false);
    }
    expectSameIndex(*direct, *merged);
    int same = 0;
    EXPECT_EQ("", compared(*direct, *merged, &same));
    EXPECT_EQ(1, same);

    // A full scan of the final file.
    BamIndex scanned(bamPath.c_str(), 0);
    ASSERT_EQ(0, scanned.build(bamPath.c_str()));
    expectSameIndex(*merged, scanned);

    // Two complete files, each with its header, whose indexes are joined with
    // merge() when the data of the second is appended to the first.
    size_t half = 0;
    while (shards[half].helper->firstTid < 3) ++half;
    // The first half holds the shards before chrD, the second those of chrD and of the reads
    // without reference. The builders are declared after their indexes and so are destroyed before
    // them.
    std::string parts[2];
    std::unique_ptr<BamIndex> partIndex[2];
    std::unique_ptr<BamIndexHelper> partBuilder[2];
    for (int p = 0; p < 2; ++p) {
        parts[p] = headerPart;
        partIndex[p] = indexToBuild(int(f.names.size()));
        partBuilder[p] = std::make_unique<BamIndexHelper>(*partIndex[p], dataStart, true);
        for (size_t s = p == 0 ? 0 : half; s < (p == 0 ? half : shards.size()); ++s) {
            const uint64_t shift = uint64_t(parts[p].size()) << 16;
            // The shard builders were already merged above; they can be merged again with another
            // shift, as a merge leaves them usable.
            partBuilder[p]->merge_one(shards[s].helper.get(), shards[s].helper->firstTid, shift,
                                      true);
            parts[p] += withoutEOF(readFile(shards[s].path));
        }
        partBuilder[p]->finish(uint64_t(parts[p].size()) << 16, false);
    }
    // Confirms that cutting the second header and adding one end marker gives the same file as
    // before, without which the indexes could not be compared.
    ASSERT_EQ(bytes, parts[0] + parts[1].substr(headerPart.size()) +
                         std::string(reinterpret_cast<const char*>(BGZFHandle::kEOFBlock),
                                     BGZFHandle::kEOFBlockSize));
    auto joined = indexToBuild(int(f.names.size()));
    {
        BamIndexHelper builder(*joined, dataStart, true);
        builder.merge(partBuilder[0].get(), 0);
        // The second file's offsets move back by its header and on by the
        // first file.
        builder.merge(partBuilder[1].get(), uint64_t(parts[0].size() - headerPart.size()) << 16);
        // The end of the data in the joined file, with just one of the two headers counted.
        builder.finish(uint64_t(parts[0].size() + parts[1].size() - headerPart.size()) << 16,
                       false);
    }
    expectSameIndex(*merged, *joined);

    // samtools reads the merged index as its own.
    if (!haveSamtools()) {
        // Without samtools the rest is left out on a developer's machine, but automated runs must
        // have it.
        if (inCi()) {
            FAIL() << "samtools is missing";
        }
        return;
    }
    std::string regions;
    std::mt19937 rng(5);
    for (int k = 0; k < 100; ++k) {
        const size_t tid = rng() % f.names.size();
        const uint32_t beg = 1 + rng() % f.lengths[tid];
        // Every third region may span up to 3 Mbp and the others up to 20000 bases, cut off at the
        // end of the contig. Both ends count from 1 and are inclusive.
        const uint32_t end =
            std::min(f.lengths[tid], beg + uint32_t(rng() % (k % 3 ? 20000 : 3000000)));
        regions += " " + f.names[tid] + ":" + std::to_string(beg) + "-" + std::to_string(end);
    }
    // Indexing a copy keeps samtools' own index away from the merged one, which is named
    // explicitly in the second command.
    std::filesystem::copy_file(bamPath, dir.file("copy.bam"));
    checkedCapture("samtools index " + quote(dir.file("copy.bam")));
    const std::string theirs =
        checkedCapture("samtools view " + quote(dir.file("copy.bam")) + regions);
    EXPECT_EQ(theirs, checkedCapture("samtools view -X " + quote(bamPath) + " " +
                                     quote(dir.file("merged.bai")) + regions));
}

// ---------------------------------------------------------------------------
// Real BAM files against samtools

const char* const kDebianBams[] = {
    "/usr/share/htslib-test/test/colons.bam",
    "/usr/share/htslib-test/test/mpileup/small.bam",
    "/usr/share/htslib-test/test/no_hdr_sq_1.bam",
    "/usr/share/htslib-test/test/range.bam",
    "/usr/share/samtools/test/bedcov/bedcov.bam",
    "/usr/share/samtools/test/dat/test_input_1_a.bam",
    "/usr/share/samtools/test/dat/test_input_1_b.bam",
    "/usr/share/samtools/test/dat/test_input_1_c.bam",
    "/usr/share/samtools/test/dat/view.fetch-pairs.bam",
    "/usr/share/samtools/test/mpileup/1read.bam",
    "/usr/share/samtools/test/mpileup/c1#clip.bam",
    "/usr/share/samtools/test/mpileup/c1#pad1.bam",
    "/usr/share/samtools/test/mpileup/c1#pad2.bam",
    "/usr/share/samtools/test/mpileup/c1#pad3.bam",
    "/usr/share/samtools/test/mpileup/ce#5b.bam",
    "/usr/share/samtools/test/mpileup/ce#large_seq.bam",
    "/usr/share/samtools/test/mpileup/ce#unmap.bam",
    "/usr/share/samtools/test/mpileup/ce#unmap1.bam",
    "/usr/share/samtools/test/mpileup/ce#unmap2.bam",
    "/usr/share/samtools/test/mpileup/mpileup-E.bam",
    "/usr/share/samtools/test/mpileup/mpileup.1.bam",
    "/usr/share/samtools/test/mpileup/mpileup.2.bam",
    "/usr/share/samtools/test/mpileup/mpileup.3.bam",
    "/usr/share/samtools/test/mpileup/overlap.bam",
    "/usr/share/samtools/test/mpileup/overlapIllumina.bam",
    "/usr/share/samtools/test/mpileup/xx#minimal.bam",
    "/usr/share/samtools/test/mpileup/xx#triplet.bam",
    "/usr/share/samtools/test/quickcheck/10.quickcheck.notargets.bam",
    "/usr/share/samtools/test/quickcheck/3.quickcheck.ok.bam",
    "/usr/share/samtools/test/quickcheck/4.quickcheck.ok.bam",
    "/usr/share/samtools/test/stat/11_target.bam",
    "/usr/share/samtools/test/stat/12_overlaps.bam",
};

struct Contig {
    std::string name;
    uint32_t length;
    uint64_t mapped;
};

// Keeps the order of the output, so a place in the vector is also the reference number. The last
// row, named *, covers reads without reference and is left out.
std::vector<Contig> contigsOf(const std::string& bam) {
    std::vector<Contig> contigs;
    std::stringstream in(checkedCapture("samtools idxstats " + quote(bam)));
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream cols(line);
        Contig c;
        uint64_t unmapped;
        std::string length;
        std::getline(cols, c.name, '\t');
        cols >> c.length >> c.mapped >> unmapped;
        if (c.name != "*") contigs.push_back(c);
    }
    return contigs;
}

// Byte-level agreement with samtools' own .bai, counted over all files.
struct Agreement {
    // These numbers are printed, not asserted, since two valid indexes may spread chunks
    // differently.
    int files = 0;
    int comparedEqual = 0;
    int bytesEqual = 0;
    int rewrittenEqual = 0;  // samtools' index loaded and written again
};

// Builds an index for one file and checks it against samtools' index in three steps: the fields
// that must agree, the bytes after loading and writing again, and the reads found in random
// regions. It reuses fixed file names in dir, so calls must follow one another.
void checkAgainstSamtools(const std::string& source, const TempDir& dir, uint32_t seed,
                          int nRegions, Agreement& agreement) {
    SCOPED_TRACE(source);
    const std::string bam = dir.file("in.bam");
    std::filesystem::copy_file(source, bam, std::filesystem::copy_options::overwrite_existing);
    // An index left from the file before must not be taken for this one's.
    std::filesystem::remove(bam + ".bai");
    checkedCapture("samtools index " + quote(bam));
    auto theirs = loadBai(bam + ".bai");

    BamIndex ours(bam.c_str(), 0);
    ASSERT_EQ(0, ours.build(bam.c_str()));
    expectFinished(ours);
    const std::string oursPath = dir.file("ours.bai");
    ASSERT_EQ(0, ours.write(oursPath.c_str()));

    // What does not depend on how the reads are spread over bins.
    ASSERT_EQ(theirs->n_ref, ours.n_ref);
    EXPECT_EQ(theirs->n_no_coor, ours.n_no_coor);
    EXPECT_EQ(theirs->indexedReadCount(), ours.indexedReadCount());
    EXPECT_EQ(theirs->lastMappedOffset(false), ours.lastMappedOffset(false));
    for (int i = 0; i < ours.n_ref; ++i) {
        const auto a = ours.bins[size_t(i)].find(BamIndex::kMetaBin);
        const auto b = theirs->bins[size_t(i)].find(BamIndex::kMetaBin);
        // Either both indexes have metadata for a reference or neither has, which makes the
        // dereference of b below valid.
        ASSERT_EQ(a == ours.bins[size_t(i)].end(), b == theirs->bins[size_t(i)].end()) << i;
        if (a != ours.bins[size_t(i)].end()) {
            EXPECT_EQ(b->second, a->second) << i;
        }
    }
    // The linear index agrees on every window that a read covers. Windows
    // without reads hold the window before (0 at the start) here, while
    // samtools holds a bound no earlier than that.
    for (int i = 0; i < ours.n_ref; ++i) {
        const std::vector<uint64_t>& a = ours.linear[size_t(i)];
        const std::vector<uint64_t>& b = theirs->linear[size_t(i)];
        ASSERT_EQ(b.size(), a.size()) << i;
        for (size_t w = 0; w < a.size(); ++w) {
            EXPECT_LE(a[w], b[w]) << i << " " << w;
            if (a[w] != b[w]) {
                // A difference is allowed only where this index repeats the window before, or
                // holds 0 in the first one, which marks a window without reads of its own.
                EXPECT_EQ(w ? a[w - 1] : 0, a[w]) << i << " " << w;
            }
        }
    }
    int same = 0;
    const std::string diff = compared(ours, *theirs, &same);
    ++agreement.files;
    agreement.comparedEqual += same;
    agreement.bytesEqual += readFile(oursPath) == readFile(bam + ".bai");
    // Differences in the chunks are shown but do not fail the test; the region queries further
    // down decide whether both indexes find the same reads.
    if (!same) std::cout << source << ": first difference from samtools' index\n" << diff;

    // Loading and writing again gives the same bytes.
    auto reloaded = loadBai(oursPath);
    expectSameIndex(ours, *reloaded);
    ASSERT_EQ(0, reloaded->write(dir.file("again.bai").c_str()));
    EXPECT_EQ(readFile(oursPath), readFile(dir.file("again.bai")));
    ASSERT_EQ(0, theirs->write(dir.file("theirs.bai").c_str()));
    expectSameIndex(*theirs, *loadBai(dir.file("theirs.bai")));
    agreement.rewrittenEqual += readFile(dir.file("theirs.bai")) == readFile(bam + ".bai");

    const std::vector<Contig> contigs = contigsOf(bam);
    // Without contigs there is no region to ask for.
    if (contigs.empty()) return;
    std::mt19937 rng(seed);
    std::string regions;
    std::string fromOurs, fromTheirs;
    BGZFHandle in;
    ASSERT_EQ(0, in.reopen(bam.c_str(), "r"));
    for (int k = 0; k < nRegions; ++k) {
        size_t tid = rng() % contigs.size();
        // Makes up to five more draws to avoid contigs without mapped reads, where a query tells
        // little, but accepts one if nothing better turns up.
        for (int tries = 0; tries < 5 && !contigs[tid].mapped; ++tries) {
            tid = rng() % contigs.size();
        }
        // The length is used as a divisor below and must not be 0.
        const uint32_t length = std::max<uint32_t>(contigs[tid].length, 1);
        // The regions take turns: from a random start to the end of the contig, up to 200 bases,
        // up to 100000 bases, and the whole contig.
        uint32_t beg = 1 + rng() % length, end = length;
        if (k % 4 == 1) end = std::min(length, beg + uint32_t(rng() % 200));
        if (k % 4 == 2) end = std::min(length, beg + uint32_t(rng() % 100000));
        if (k % 4 == 3) beg = 1;
        // The braces keep a name that contains a colon apart from the range, and the quoting
        // protects names with characters special to the shell.
        regions += " " + quote("{" + contigs[tid].name + "}:" + std::to_string(beg) + "-" +
                               std::to_string(end));
        for (const BamIndex* index :
             {static_cast<const BamIndex*>(&ours), static_cast<const BamIndex*>(theirs.get())}) {
            Chunks chunks;
            // Region text counts from 1 with an inclusive end, while a query takes a half-open
            // range from 0: 1-200 becomes [0, 200).
            ASSERT_EQ(0, index->query(int(tid), beg - 1, end, chunks));
            // Chunks must be in order with a gap between them. If they overlapped, reads would be
            // collected twice.
            for (size_t c = 1; c < chunks.size(); ++c)
                ASSERT_LT(chunks[c - 1].end, chunks[c].begin);
            for (const BamIndexChunk& c : chunks) {
                readChunk(in, c, int(tid), beg - 1, end, index == &ours ? fromOurs : fromTheirs);
            }
        }
    }
    // Without further options samtools lists the reads region by region, repeating those found in
    // several, just as the loop above collects them. The columns kept are name, flag and position.
    const std::string expected =
        checkedCapture("samtools view " + quote(bam) + regions + " | cut -f1,2,4");
    EXPECT_EQ(expected, fromOurs);
    EXPECT_EQ(expected, fromTheirs);
    // The other direction: samtools reads the index written here and must print the same full
    // records as with its own.
    EXPECT_EQ(checkedCapture("samtools view " + quote(bam) + regions),
              checkedCapture("samtools view -X " + quote(bam) + " " + quote(oursPath) + regions));
}

TEST(BamIndexOracle, BuiltIndexAnswersAsSamtoolsIndex) {
    REQUIRE_SAMTOOLS();
    for (const char* p : kDebianBams) REQUIRE_PATH(p, R_OK);
    TempDir dir;
    Agreement agreement;
    // Each file gets a seed of its own, so the regions differ between files but stay the same from
    // run to run.
    uint32_t seed = 1;
    for (const char* p : kDebianBams) checkAgainstSamtools(p, dir, seed++, 20, agreement);

    // A larger file with samtools' own block layout.
    writeFile(dir.file("synth.sam"), samText(makeSynthFile(3, 30000)));
    checkedCapture("samtools sort -o " + quote(dir.file("synth.bam")) + " " +
                   quote(dir.file("synth.sam")));
    // Here samtools did the sorting and compression, so blocks end at other places than in files
    // from the writer used above, and more regions are asked for.
    checkAgainstSamtools(dir.file("synth.bam"), dir, seed, 100, agreement);
    std::cout << agreement.comparedEqual << " of " << agreement.files
              << " indexes compare equal to samtools', " << agreement.bytesEqual
              << " byte-identical; " << agreement.rewrittenEqual
              << " of samtools' indexes are written back byte-identical\n";
}

}  // namespace

}  // namespace plx
