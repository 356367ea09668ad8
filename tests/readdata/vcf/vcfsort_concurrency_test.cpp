#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/vcf/vcfsort.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using ::testing::HasSubstr;
using testsupport::errorOf;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// 40 contigs, three of them unlisted, lines spread over 16 streams.
struct Input {
    std::vector<Contig> contigs;
    std::vector<std::string> files;
};

Input makeInput(const TempDir& dir, int total, uint64_t seed) {
    Input in;
    for (int c = 0; c < 40; ++c) in.contigs.push_back(Contig{"c" + std::to_string(c), 0, 100000});
    std::mt19937_64 rng(seed);
    std::vector<FILE*> out;
    for (int s = 0; s < 16; ++s) {
        in.files.push_back(dir.file("in" + std::to_string(s)));
        out.push_back(std::fopen(in.files.back().c_str(), "w"));
    }
    for (int i = 0; i < total; ++i) {
        const int c = int(rng() % 43);
        std::fprintf(out[rng() % out.size()], "c%d\t%d\tid%d\tA\tC\t.\tPASS\tDP=%d\n", c,
                     int(1 + rng() % 100000), i, int(rng() % 50));
    }
    for (FILE* f : out) std::fclose(f);
    in.contigs.resize(37);
    return in;
}

// Sorts the input with 8 groups and chunks of 1500 lines, on the pool when
// it is given, from inside a pool task when fromTask is set.
void sort(const Input& in, const std::string& output, const std::string& tmpDir, thread_coop* pool,
          bool fromTask) {
    VcfSorter sorter("test", in.contigs, output, 1500, 8);
    sorter.pool = pool;
    sorter.tmpDir = tmpDir;
    for (const std::string& f : in.files) sorter.addFile(f.c_str());
    if (fromTask) {
        std::vector<std::future<void>> done;
        done.push_back(pool->submit([&sorter] { sorter.close(); }));
        pool->waitAll(done.begin(), done.end());
    } else {
        sorter.close();
    }
    testsupport::commitOutputs();
}

struct PoolCase {
    int threads;
    bool fromTask;
};

class VcfSorterPool : public ::testing::TestWithParam<PoolCase> {};

// The group tasks append in group order whatever thread runs them, so the
// output and its index are the bytes of a sequential run.
TEST_P(VcfSorterPool, GivesTheBytesOfOneThread) {
    TempDir dir;
    TempDir tmp;
    const Input in = makeInput(dir, 30000, 99);
    thread_coop pool;
    for (int i = 0; i < GetParam().threads; ++i) pool.addThread([] {});
    for (const char* suffix : {".vcf.gz", ".vcf"}) {
        SCOPED_TRACE(suffix);
        const std::string one = dir.file(std::string("one") + suffix);
        const std::string many = dir.file(std::string("many") + suffix);
        sort(in, one, tmp.path, nullptr, false);
        sort(in, many, tmp.path, &pool, GetParam().fromTask);
        EXPECT_TRUE(readFile(one) == readFile(many));
        // A ".idx" names its data file; a ".tbi" holds only offsets.
        if (std::string(suffix) == ".vcf.gz") {
            EXPECT_TRUE(readFile(one + ".tbi") == readFile(many + ".tbi"));
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    }
    pool.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Threads, VcfSorterPool,
                         ::testing::Values(PoolCase{1, false}, PoolCase{4, false},
                                           PoolCase{3, true}));

// A group that fails still passes its turn: the later groups finish, the
// error comes out of close, and no temporary file is left.
TEST(VcfSorterPool, FailedGroupPassesItsTurn) {
    TempDir dir;
    TempDir tmp;
    Input in = makeInput(dir, 20000, 5);
    testsupport::writeFile(in.files[3], readFile(in.files[3]) + "c1\t77\tno-ref-column\n");
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.addThread([] {});
    const std::string out = dir.file("out.vcf.gz");
    EXPECT_THAT(errorOf([&] { sort(in, out, tmp.path, &pool, false); }),
                HasSubstr("is in incorrect format or corrupted"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
    // Neither the output nor its index, nor their hidden parts, even after
    // the commit.
    testsupport::commitOutputs();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().filename().string().rfind("in", 0), 0u) << entry.path();
    }
    pool.shutdown();
}

}  // namespace

}  // namespace plx
