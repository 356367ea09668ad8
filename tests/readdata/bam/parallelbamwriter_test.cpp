// The sharded BAM output: shards appended in order with their index, standard
// output and devices, failures, and the names taken in the run's commit.
#include "readdata/bam/parallelbamwriter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

struct ShardCase {
    int64_t shardSize;
    int threads;
};

class ShardedOutputTest : public testing::TestWithParam<ShardCase> {};

// Shards written with and without the pool and
// merged give the input's records, an output samtools accepts, and an index
// that answers regions as samtools' own does and equals a rebuilt one.
TEST_P(ShardedOutputTest, MergedOutputMatchesInputAndIndexes) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string in = generateMediumBam(dir);
    ASSERT_FALSE(in.empty());
    BamContents input = readBam(in);
    const std::string work = dir.file("work");
    std::filesystem::create_directory(work);
    Pool pool(GetParam().threads);
    Results shards =
        writeShards(input.header.get(), input.records, GetParam().shardSize, &pool.coop, work);
    ASSERT_GT(shards.size(), 4u);
    const std::string out = dir.file("out.bam");
    mergeShards(shards, input.header.get(), out, {}, work);
    // Every shard and the header part are gone.
    EXPECT_TRUE(filesIn(work).empty());

    expectIndexedCopy(in, out, dir);
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardedOutputTest,
                         testing::Values(ShardCase{1000000, 0}, ShardCase{1000000, 4},
                                         ShardCase{37000, 4}),
                         [](const auto& info) {
                             return "shard" + std::to_string(info.param.shardSize) + "threads" +
                                    std::to_string(info.param.threads);
                         });

// Shards merged out of genome order are refused; the output is then left
// unfinished: neither it nor its index reaches its name.
TEST(ParallelBamWriterTest, UnsortedShardsAreRefused) {
    struct Case {
        const char* name;
        std::vector<int> order;  // of the shards of one contig each / of halves
        int64_t shardSize;
        const char* message;
    };
    const Case cases[] = {
        {"contigs", {1, 0}, 1 << 30, "Reads are not sorted: refID 1 > refID 0"},
        {"positions", {1, 0}, 25000, "Reads are not sorted:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HeaderPtr header = makeHeader({{"c1", 50000}, {"c2", 50000}});
        std::vector<RecordPtr> reads = makeReads(header.get(), 100, 0, 8);
        if (c.shardSize < 50000) reads.erase(reads.begin() + 100, reads.end());
        Results shards = writeShards(header.get(), reads, c.shardSize, nullptr, dir.path);
        shards.erase(shards.begin() + 1);  // the empty one
        ASSERT_EQ(shards.size(), 2u);
        const std::string out = dir.file("out.bam");
        ParallelBamWriter merger(out, {}, -1, dir.path);
        merger.open(header.get());
        try {
            for (int k : c.order) merger.mergeShard(std::move(shards[size_t(k)]));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        merger.close();
        commitOutputs();
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// "-" goes to standard output and writes no "-.bai" (unless the index file is
// named) nor any other file beside it; the temporary directory is left empty.
TEST(ParallelBamWriterTest, StandardOutput) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 80000}, {"c2", 30000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 300, 5, 12);
    for (bool withName : {false, true}) {
        SCOPED_TRACE(withName);
        const std::string sub = dir.file(withName ? "named" : "plain");
        const std::string work = sub + "-work";
        std::filesystem::create_directory(sub);
        std::filesystem::create_directory(work);
        const std::string captured = sub + ".out";
        std::map<std::string, std::string> options;
        if (withName) options["output_index_file"] = sub + "/stdout.bai";
        Results shards = writeShards(header.get(), reads, 20000, nullptr, work);
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            int status = 0;
            try {
                if (chdir(sub.c_str()) != 0) _exit(3);
                FILE* sink = std::fopen(captured.c_str(), "w");
                if (!sink || dup2(fileno(sink), 1) < 0) _exit(3);
                mergeShards(shards, header.get(), "-", options, work);
            } catch (...) {
                status = 2;
            }
            _exit(status);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        BamContents back = readBam(captured);
        ASSERT_EQ(back.records.size(), reads.size());
        for (size_t k = 0; k < reads.size(); ++k) {
            EXPECT_TRUE(sameRecord(back.records[k].get(), reads[k].get())) << k;
        }
        EXPECT_EQ(filesIn(sub),
                  withName ? std::set<std::string>{"stdout.bai"} : std::set<std::string>{});
        EXPECT_TRUE(filesIn(work).empty());
        if (withName) {
            std::filesystem::create_symlink(captured, dir.file("link.bam"));
            std::filesystem::create_symlink(sub + "/stdout.bai", dir.file("link.bam.bai"));
            BamIndex rebuilt(captured.c_str(), 0);
            ASSERT_EQ(rebuilt.build(captured.c_str()), 0);
            EXPECT_EQ(loadIndex(dir.file("link.bam"))->compare(rebuilt, stderr), 1);
        }
    }
}

// The header part is compressed into a new file of the temporary directory:
// a file named after the output is left alone, and a missing directory is
// an error naming the file.
TEST(ParallelBamWriterTest, HeaderPartTemporaryFile) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 1000}});
    const std::string out = dir.file("out.bam");
    const std::string bystander = out + "_-1";
    std::ofstream(bystander) << "keep me";
    const std::string work = dir.file("work");
    std::filesystem::create_directory(work);
    {
        ParallelBamWriter merger(out, {}, -1, work);
        merger.open(header.get());
        EXPECT_TRUE(filesIn(work).empty());
        merger.close();
    }
    commitOutputs();
    std::ifstream kept(bystander);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    ParallelBamWriter missing(dir.file("other.bam"), {}, -1, dir.file("nowhere"));
    try {
        missing.open(header.get());
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file " + dir.file("nowhere")),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.bam.bai")));
}

// Without shards the output is the header part and the end-of-file block,
// with an index of no reads, staged by close and named by the commit; a
// second close changes nothing.
TEST(ParallelBamWriterTest, NoShardsAndCloseTwice) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 1000}, {"c2", 2000}});
    const std::string out = dir.file("out.bam");
    ParallelBamWriter merger(out, {}, -1, dir.path);
    merger.open(header.get());
    merger.close();
    EXPECT_FALSE(std::filesystem::exists(out));
    commitOutputs();
    const auto size = std::filesystem::file_size(out);
    merger.close();
    commitOutputs();
    EXPECT_EQ(std::filesystem::file_size(out), size);
    BamContents back = readBam(out);
    EXPECT_TRUE(back.records.empty());
    EXPECT_EQ(bam_header_compare(back.header.get(), header.get()), 0);
    std::unique_ptr<BamIndex> index = loadIndex(out);
    EXPECT_EQ(index->n_ref, 2);
    EXPECT_EQ(index->indexedReadCount(), 0u);
}

// Shard files that cannot be read: the merge fails naming the file, which
// stays, and the output gets no index.
TEST(ParallelBamWriterTest, BadShardFiles) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* message;
    };
    const Case cases[] = {
        {"missing", nullptr, "Failed to open file"},
        {"short", "0123456789", "Corrupted file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HeaderPtr header = makeHeader({{"c1", 1000}});
        const std::string shard = dir.file("shard.bam");
        if (c.content) std::ofstream(shard) << c.content;
        const std::string out = dir.file("out.bam");
        ParallelBamWriter merger(out, {}, -1, dir.path);
        merger.open(header.get());
        auto result = std::make_unique<ParallelReadWriter::Result>();
        result->path = shard;
        try {
            merger.mergeShard(std::move(result));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(shard), std::string::npos) << e.what();
        }
        merger.close();
        commitOutputs();
        EXPECT_EQ(std::filesystem::exists(shard), c.content != nullptr);
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// A short write of the writer thread (a full disk) is reported by the
// merger thread: by a later mergeShard once every buffer has been used, or
// by close; no index is written.
TEST(ParallelBamWriterTest, FullDisk) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 10000000}});
    std::mt19937 rng(3);
    for (int records : {10, 700}) {
        SCOPED_TRACE(records);
        // Stored blocks of random text: 700 records are about 7 MiB, more
        // than all buffers hold.
        std::vector<RecordPtr> reads;
        for (int k = 0; k < records; ++k) {
            reads.push_back(makeRecord("f" + std::to_string(k), 0, k * 100, 100, 10000, &rng));
        }
        BamWriter shardWriter("unused", {}, 0);
        const std::string shard = dir.file("full-shard.bam");
        shardWriter.open(shard.c_str(), header.get(), false, true);
        for (const RecordPtr& r : reads) shardWriter.write(r.get());
        shardWriter.close();
        auto result = std::make_unique<ParallelReadWriter::Result>();
        result->path = shard;
        result->data = std::move(shardWriter.data);

        const std::string named = dir.file("full.bai");
        ParallelBamWriter merger("/dev/full", {{"output_index_file", named}}, -1, dir.path);
        merger.open(header.get());
        std::string from;
        try {
            from = "mergeShard";
            merger.mergeShard(std::move(result));
            from = "close";
            merger.close();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to write to file /dev/full"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(from, records > 100 ? "mergeShard" : "close");
        EXPECT_FALSE(std::filesystem::exists(named));
        std::filesystem::remove(shard);
    }
}

}  // namespace

}  // namespace plx
