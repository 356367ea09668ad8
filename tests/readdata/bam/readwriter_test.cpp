#include "readdata/bam/readwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

void writeComplete(const BamHeader* header, const std::vector<RecordPtr>& reads,
                   const std::string& out, thread_coop* pool,
                   const std::map<std::string, std::string>& options = {}) {
    BamWriter writer(out, options, -1);
    writer.open(nullptr, const_cast<BamHeader*>(header), true, true);
    writer.setThreads(pool);
    for (const RecordPtr& r : reads) writer.write(r.get());
    writer.close();
    EXPECT_EQ(writer.data, nullptr);
}

class BamWriterPoolTest : public testing::TestWithParam<int> {};

// A complete file from the generated BAM: samtools reads the same records,
// and the index written on the way equals the one rebuilt from the file and
// answers regions as samtools' own does.
TEST_P(BamWriterPoolTest, CompleteFileMatchesInputAndIndexes) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string in = generateMediumBam(dir);
    ASSERT_FALSE(in.empty());
    BamContents input = readBam(in);
    Pool pool(GetParam());
    const std::string out = dir.file("out.bam");
    writeComplete(input.header.get(), input.records, out, &pool.coop);

    expectIndexedCopy(in, out, dir);
}

// Records that do not fit into what is left of a block start a new block:
// their entries name offset 0 of that block; a record that ends exactly at
// a block's end and a record larger than a block keep their own offsets.
TEST_P(BamWriterPoolTest, EntriesNameTheBlockWhereTheRecordStarts) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 4000000}});
    // Record sizes in the block payload of 65280: two of 30000 fit, the
    // third does not; 65280 - 36 - 2 * 32600 ends a block exactly; 100000
    // spans blocks. Each record starts its own 16 kbp window.
    std::vector<int> paddings = {30000, 30000, 30000, 500, 100000, 40, 32600, 32600, 200, 0};
    std::vector<RecordPtr> reads;
    for (size_t k = 0; k < paddings.size(); ++k) {
        reads.push_back(makeRecord("p" + std::to_string(k), 0, int(k) * 65536, 100, paddings[k]));
    }
    // Tune the record that should end the block exactly.
    const int ends = 65280 - (reads[6]->data_len + 36);
    reads[7] = makeRecord("p7", 0, 7 * 65536, 100, 32600 + ends - (reads[7]->data_len + 36));
    ASSERT_EQ(reads[6]->data_len + reads[7]->data_len + 72, 65280);

    Pool pool(GetParam());
    const std::string out = dir.file("blocks.bam");
    writeComplete(header.get(), reads, out, &pool.coop);

    // Where each record must start: the BAM layer's rule, on the blocks
    // of the file (block 0 holds the header).
    const std::vector<int64_t> blocks = blockAddresses(readFile(out));
    std::vector<int64_t> expected;
    size_t block = 1;
    int fill = 0;
    for (const RecordPtr& r : reads) {
        const int size = r->data_len + 36;
        if (fill > 0 && fill + size > 65280) {
            ++block;
            fill = 0;
        }
        ASSERT_LT(block, blocks.size());
        expected.push_back(blocks[block] << 16 | fill);
        fill += size;
        while (fill >= 65280) {
            ++block;
            fill -= 65280;
        }
    }
    std::unique_ptr<BamIndex> index = loadIndex(out);
    std::unique_ptr<BAMHandle> bam = openBAMHandle(out.c_str(), nullptr, false);
    BamRecord* raw = nullptr;
    for (size_t k = 0; k < reads.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_GT(index->linear[0].size(), size_t(k * 4));
        EXPECT_EQ(int64_t(index->linear[0][k * 4]), expected[k]);
        // The file agrees: the record is found at that offset.
        ASSERT_EQ(static_cast<BAMImpl*>(bam.get())->bgzf->seek(expected[k], SEEK_SET), 0);
        ASSERT_GT(bam->read(&raw), 0);
        EXPECT_STREQ(bam_get_qname(raw), bam_get_qname(reads[k].get()));
    }
    FreeRecord()(raw);
    BamIndex rebuilt(out.c_str(), 0);
    ASSERT_EQ(rebuilt.build(out.c_str()), 0);
    EXPECT_EQ(index->compare(rebuilt, stderr), 1);
}

// With a pool, records that all stay in the one block never handed to it
// get their offsets when the pool is detached at close.
TEST_P(BamWriterPoolTest, FewRecordsInTheLastBlock) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 100000}, {"c2", 100000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 3, 2, 5);
    Pool pool(GetParam());
    const std::string out = dir.file("few.bam");
    writeComplete(header.get(), reads, out, &pool.coop);
    BamContents back = readBam(out);
    ASSERT_EQ(back.records.size(), reads.size());
    BamIndex rebuilt(out.c_str(), 0);
    ASSERT_EQ(rebuilt.build(out.c_str()), 0);
    std::unique_ptr<BamIndex> written = loadIndex(out);
    EXPECT_EQ(written->compare(rebuilt, stderr), 1);
    EXPECT_EQ(written->n_no_coor, 2u);
}

INSTANTIATE_TEST_SUITE_P(Pool, BamWriterPoolTest, testing::Values(0, 4),
                         [](const auto& info) { return "threads" + std::to_string(info.param); });

// A shard without records is the end-of-file block alone, and hands over
// index data without builder or entries.
TEST(BamWriterTest, EmptyShard) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 1000}});
    Pool pool(2);
    BamWriter writer("unused", {}, -1);
    const std::string shard = dir.file("empty.bam");
    writer.open(shard.c_str(), header.get(), false, true);
    writer.setThreads(&pool.coop);
    writer.close();
    EXPECT_EQ(writer.currentPath, shard);
    EXPECT_EQ(std::filesystem::file_size(shard), 28u);
    auto* data = dynamic_cast<BamIndexData*>(writer.data.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->shardHelper, nullptr);
    EXPECT_TRUE(data->readyEntries.empty());
    EXPECT_FALSE(std::filesystem::exists(shard + ".bai"));
    writer.close();  // a second close finds nothing to do
}

// Unsorted records raise the index builder's "not sorted" error, from write
// or at the latest from close, and leave no index behind.
TEST(BamWriterTest, UnsortedInputIsRefused) {
    struct Case {
        const char* name;
        bool complete;
        int threads;
        std::vector<std::pair<int, int>> reads;  // tid, pos
    };
    const Case cases[] = {
        {"position", true, 0, {{0, 100}, {0, 99}}},
        {"contig", true, 0, {{1, 5}, {0, 5}}},
        {"positionPooled", true, 3, {{0, 100}, {0, 200}, {0, 99}}},
        {"shardPosition", false, 0, {{0, 500}, {0, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HeaderPtr header = makeHeader({{"c1", 10000}, {"c2", 10000}});
        Pool pool(c.threads);
        const std::string out = dir.file("unsorted.bam");
        BamWriter writer(out, {}, -1);
        writer.open(nullptr, header.get(), c.complete, true);
        writer.setThreads(&pool.coop);
        try {
            for (auto [tid, pos] : c.reads) writer.write(makeRecord("x", tid, pos, 50).get());
            writer.close();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is not sorted"), std::string::npos) << e.what();
        }
        writer.close();
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
        EXPECT_EQ(writer.data, nullptr);
    }
}

// output_index_file puts a complete file's index there (and nowhere else);
// "-" writes to standard output and gets no index without it.
TEST(BamWriterTest, IndexFileNames) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 50000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 200, 3, 9);

    const std::string out = dir.file("named.bam");
    const std::string named = dir.file("custom.bai");
    writeComplete(header.get(), reads, out, nullptr, {{"output_index_file", named}});
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
    std::filesystem::create_symlink(out, dir.file("link.bam"));
    std::filesystem::create_symlink(named, dir.file("link.bam.bai"));
    BamIndex rebuilt(out.c_str(), 0);
    ASSERT_EQ(rebuilt.build(out.c_str()), 0);
    EXPECT_EQ(loadIndex(dir.file("link.bam"))->compare(rebuilt, stderr), 1);

    // Standard output, in a child whose working directory is the temporary
    // directory, so that a stray "-.bai" would show.
    for (bool withName : {false, true}) {
        SCOPED_TRACE(withName);
        const std::string sub = dir.file(withName ? "named" : "plain");
        std::filesystem::create_directory(sub);
        const std::string captured = dir.file(withName ? "named.out" : "plain.out");
        std::map<std::string, std::string> options;
        if (withName) options["output_index_file"] = sub + "/stdout.bai";
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            int status = 0;
            try {
                if (chdir(sub.c_str()) != 0) _exit(3);
                FILE* sink = std::fopen(captured.c_str(), "w");
                if (!sink || dup2(fileno(sink), 1) < 0) _exit(3);
                writeComplete(header.get(), reads, "-", nullptr, options);
            } catch (...) {
                status = 2;
            }
            _exit(status);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readBam(captured).records.size(), reads.size());
        std::vector<std::string> made;
        for (const auto& e : std::filesystem::directory_iterator(sub)) {
            made.push_back(e.path().filename().string());
        }
        EXPECT_EQ(made,
                  withName ? std::vector<std::string>{"stdout.bai"} : std::vector<std::string>{});
    }
}

// A full disk surfaces as an error from write or close, and no index is
// written for the broken file.
TEST(BamWriterTest, FullDisk) {
    TempDir dir;
    HeaderPtr header = makeHeader({{"c1", 5000000}});
    std::vector<RecordPtr> reads = makeReads(header.get(), 3000, 0, 4);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        Pool pool(threads);
        const std::string named = dir.file("full.bai");
        BamWriter writer("/dev/full", {{"output_index_file", named}}, -1);
        try {
            writer.open(nullptr, header.get(), true, true);
            writer.setThreads(&pool.coop);
            for (const RecordPtr& r : reads) writer.write(r.get());
            writer.close();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(named));
    }
}

}  // namespace

}  // namespace plx
