// CramWriter on its own: containers end at contig changes and at the base
// limit, with and without a pool (which keeps the order they were
// finished in), samtools reads the records back in order, a complete file
// and its indexes take their names in the run's commit, a failing write is
// raised, and the containers held at once stay few however many are
// written.
#include "readdata/cramhandle/cramwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <random>
#include <thread>

#include "base/tempfile.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cramhandle/cramimpl.h"
#include "cramhandle_fixtures.h"
#include "support/commit.h"

namespace plx {
namespace {

using namespace cramhandletest;
using bamtest::makeRecord;
using bamtest::RecordPtr;

// A random reference at fa, its contigs of length bases each, and its .fai.
bool writeRandomReference(const std::string& fa, std::initializer_list<const char*> names, int length,
                          unsigned seed) {
    {
        std::ofstream out(fa);
        std::mt19937 rng(seed);
        for (const char* name : names) {
            out << ">" << name << "\n";
            for (int i = 0; i < length; ++i) out << "ACGT"[rng() & 3] << (i % 60 == 59 ? "\n" : "");
            out << "\n";
        }
    }
    return run("samtools faidx " + quote(fa)) == 0;
}

TEST(CramWriter, ContainersEndAtContigChangesAndTheBaseLimit) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    ASSERT_TRUE(writeRandomReference(fa, {"c1", "c2"}, 5000, 3));
    bamtest::HeaderPtr header = bamtest::makeHeader({{"c1", 5000}, {"c2", 5000}});
    // 20 reads of 150 bases on c1, then 3 on c2: with a limit of 1000
    // bases the 7th and 14th reads end containers (1050 >= 1000), the
    // change of contig the third.
    std::mt19937 rng(9);
    std::vector<RecordPtr> reads;
    std::string names;
    for (int i = 0; i < 23; ++i) {
        reads.push_back(makeRecord("r" + std::to_string(i), i < 20 ? 0 : 1, 10 * i, 150, 0, &rng));
        names += "r" + std::to_string(i) + "\n";
    }
    Reference reference(fa);
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        bamtest::Pool pool(threads);
        const std::string out = dir.file("out" + std::to_string(threads) + ".cram");
        CramWriter writer(out, {}, -1, reference.get(), 1000, std::nullopt);
        writer.open(nullptr, header.get(), true, true);
        writer.setThreads(threads ? &pool.coop : nullptr);
        for (const RecordPtr& r : reads) writer.write(r.get());
        writer.close();
        EXPECT_EQ(writer.data, nullptr);
        for (const char* suffix : {"", ".crai", ".bai"}) {
            EXPECT_FALSE(std::filesystem::exists(out + suffix)) << suffix;
        }
        testsupport::commitOutputs();

        // One slice per container: tid and container offset per .crai line.
        std::vector<int> tids;
        std::vector<int64_t> offsets;
        for (const std::string& l : lines(checkedCapture("gzip -dc " + quote(out + ".crai")))) {
            const std::vector<std::string> f = splitTabs(l);
            ASSERT_EQ(f.size(), 6u) << l;
            tids.push_back(std::stoi(f[0]));
            offsets.push_back(std::stoll(f[3]));
        }
        EXPECT_EQ(tids, (std::vector<int>{0, 0, 0, 1}));
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()) &&
                    std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end());
        EXPECT_EQ(checkedCapture(cramtest::offlineSamtoolsEnv(dir) + "samtools view -T " + quote(fa) + " " +
                                 quote(out) + " | cut -f 1"),
                  names);
        EXPECT_TRUE(std::filesystem::exists(out + ".bai"));

        // A full disk is raised by write or close, with or without a pool;
        // many reads make containers that reach the file before close.
        CramWriter full("/dev/full", {}, -1, reference.get(), 1000, std::string());
        const std::string error = errorOf([&] {
            full.open(nullptr, header.get(), false, true);
            full.setThreads(threads ? &pool.coop : nullptr);
            for (int i = 0; i < 40; ++i) {
                for (const RecordPtr& r : reads) full.write(r.get());
            }
            full.close();
        });
        EXPECT_TRUE(error.find("CramWriter: Failed to flush container") != std::string::npos ||
                    error.find("Failed to write to cram file /dev/full: No space left on device") !=
                        std::string::npos)
            << error;
    }
}

TEST(CramWriter, AtMostTwoContainersWaitForThePool) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    ASSERT_TRUE(writeRandomReference(fa, {"c1"}, 5000, 5));
    bamtest::HeaderPtr header = bamtest::makeHeader({{"c1", 5000}});
    // 7 reads of 150 bases fill a container at a limit of 1000 bases: 28
    // reads close 4 containers.
    std::mt19937 rng(11);
    std::vector<RecordPtr> reads;
    std::string names;
    for (int i = 0; i < 28; ++i) {
        reads.push_back(makeRecord("r" + std::to_string(i), 0, 10 * i, 150, 0, &rng));
        names += "r" + std::to_string(i) + "\n";
    }
    Reference reference(fa);
    // Every pool thread is held, so queued encodings wait: the writer must
    // encode and write the older containers itself.
    bamtest::Pool pool(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::future<void>> holds;
    for (int i = 0; i < 4; ++i) {
        holds.push_back(pool.coop.submit([released, &holding] {
            ++holding;
            released.wait();
        }));
    }
    // A hold still queued would be run by the writer's own waits.
    while (holding < 4) std::this_thread::yield();
    // A temporary, written where it is, so that its size shows what has
    // reached it.
    const std::string out = makeTempFile(dir.path, "out.cram", 5);
    CramWriter writer(out, {}, -1, reference.get(), 1000, std::nullopt);
    writer.open(nullptr, header.get(), true, false);
    writer.setThreads(&pool.coop);
    const auto headerSize = std::filesystem::file_size(out);
    for (const RecordPtr& r : reads) writer.write(r.get());
    const auto written = std::filesystem::file_size(out) - headerSize;
    release.set_value();
    for (auto& h : holds) h.get();
    writer.close();
    // Two containers reached the file; the last two waited.
    EXPECT_GT(written, 0u);
    const auto total = std::filesystem::file_size(out) - headerSize;
    EXPECT_LT(written, total);
    EXPECT_EQ(checkedCapture(cramtest::offlineSamtoolsEnv(dir) + "samtools view -T " + quote(fa) + " " +
                             quote(out) + " | cut -f 1"),
              names);
}

// However many containers a writer writes, it holds no more at once than
// those waiting for the pool and the one being finished: a shard's go
// whole to its file and nothing of them stays in memory. The shard's
// containers then merge into a file samtools reads and indexes alike.
TEST(CramWriter, ContainersHeldStayBoundedWhateverTheirNumber) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    ASSERT_TRUE(writeRandomReference(fa, {"c1", "c2"}, 4000, 17));
    bamtest::HeaderPtr header = bamtest::makeHeader({{"c1", 4000}, {"c2", 4000}});
    // A limit of one base: each read is a container of its own.
    constexpr int kReads = 300;
    std::mt19937 rng(19);
    std::vector<RecordPtr> reads;
    std::string names;
    for (int i = 0; i < kReads; ++i) {
        reads.push_back(makeRecord("r" + std::to_string(i), i < 200 ? 0 : 1, 10 * (i % 200), 50, 0, &rng));
        names += "r" + std::to_string(i) + "\n";
    }
    Reference reference(fa);
    const std::string env = cramtest::offlineSamtoolsEnv(dir);
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        bamtest::Pool pool(threads);
        const size_t bound = threads ? CramWriter::kMaxPendingContainers + 1 : 1;
        const std::string tag = std::to_string(threads);
        const std::string shardPath = makeTempFile(dir.path, "shard" + tag + ".cram", 5);
        CramWriter shard(shardPath, {}, -1, reference.get(), 1, std::nullopt);
        shard.open(shardPath.c_str(), header.get(), false, true);
        shard.setThreads(threads ? &pool.coop : nullptr);
        for (const RecordPtr& r : reads) shard.write(r.get());
        shard.close();
        EXPECT_LE(shard.peakContainersHeld(), bound);
        auto* data = dynamic_cast<CramData*>(shard.data.get());
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->entries.size(), size_t(kReads));  // one slice a container

        const std::string out = dir.file("merged" + tag + ".cram");
        ParallelCramWriter merged(out, {}, -1, reference.get(), std::nullopt);
        merged.open(header.get());
        auto result = std::make_unique<ParallelReadWriter::Result>();
        result->path = shardPath;
        result->data = std::move(shard.data);
        merged.mergeShard(std::move(result));
        merged.close();
        testsupport::commitOutputs();
        EXPECT_FALSE(std::filesystem::exists(shardPath));
        EXPECT_EQ(checkedCapture(env + "samtools view -T " + quote(fa) + " " + quote(out) + " | cut -f 1"), names);
        const std::string copy = dir.file("copy" + tag + ".cram");
        std::filesystem::copy_file(out, copy);
        ASSERT_EQ(run("samtools index " + quote(copy)), 0);
        EXPECT_EQ(checkedCapture("gzip -dc " + quote(out + ".crai")), checkedCapture("gzip -dc " + quote(copy + ".crai")));

        // A complete file, written with its index as it goes.
        const std::string whole = dir.file("whole" + tag + ".cram");
        CramWriter writer(whole, {}, -1, reference.get(), 1, std::nullopt);
        writer.open(nullptr, header.get(), true, true);
        writer.setThreads(threads ? &pool.coop : nullptr);
        for (const RecordPtr& r : reads) writer.write(r.get());
        writer.close();
        EXPECT_LE(writer.peakContainersHeld(), bound);
        testsupport::commitOutputs();
        EXPECT_EQ(checkedCapture(env + "samtools view -T " + quote(fa) + " " + quote(whole) + " | cut -f 1"), names);
    }
}

// A slice that holds several references (the library keeps one slice
// across references with multi_ref_per_slice=1): one index entry per run of
// records of one reference, as samtools indexes the file.
TEST(CramWriter, SlicesOfSeveralReferencesGetAnEntryPerReference) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string fa = dir.file("ref.fa");
    ASSERT_TRUE(writeRandomReference(fa, {"c1", "c2"}, 2000, 7));
    bamtest::HeaderPtr header = bamtest::makeHeader({{"c1", 2000}, {"c2", 2000}});
    std::mt19937 rng(13);
    std::vector<RecordPtr> reads;
    for (int i = 0; i < 5; ++i) reads.push_back(makeRecord("a" + std::to_string(i), 0, 100 + 40 * i, 60, 0, &rng));
    for (int i = 0; i < 4; ++i) reads.push_back(makeRecord("b" + std::to_string(i), 1, 10 + 300 * i, 80, 0, &rng));
    for (int i = 0; i < 2; ++i) reads.push_back(makeRecord("u" + std::to_string(i), -1, -1, 0, 0, &rng));
    Reference reference(fa);
    const std::string out = dir.file("multi.cram");
    std::unique_ptr<CRAMImpl> cram =
        openCramOutput(out.c_str(), reference.get(), {{"multi_ref_per_slice", "1"}}, header.get(), true);
    for (const RecordPtr& r : reads) ASSERT_GE(cram->write(r.get()), 0);
    cram_fd* fd = cram->fd;
    cram_container* c = cram_api_get_container(fd);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cram_api_close_slice(fd, c), 0);
    cram_api_detach_container(fd);
    ASSERT_EQ(cram_api_encode_container(fd, c), 0);
    const int64_t pos = cram->tell();
    ASSERT_EQ(cram_api_write_container(fd, c), 0);
    std::deque<CramIndexEntry> entries;
    collectSliceEntries(cram.get(), c, pos, entries);
    cram_api_container_free(c);
    cram->close();

    std::string ours;
    for (const CramIndexEntry& e : entries) {
        ours += std::to_string(e.tid) + "\t" + std::to_string(e.start + 1) + "\t" + std::to_string(e.span) + "\t" +
                std::to_string(e.containerOffset) + "\t" + std::to_string(e.sliceOffset) + "\t" +
                std::to_string(e.sliceSize) + "\n";
    }
    EXPECT_EQ(entries.size(), 3u);
    ASSERT_EQ(run("samtools index " + quote(out)), 0);
    EXPECT_EQ(ours, checkedCapture("gzip -dc " + quote(out + ".crai")));
}

}  // namespace
}  // namespace plx
