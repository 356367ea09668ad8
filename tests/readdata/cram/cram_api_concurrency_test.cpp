// Several threads reading one CRAM file, each through its own duplicate of
// one descriptor: every thread gets every record (and a region through the
// shared .crai), and the duplicates' counters, added at close from all
// threads at once, sum in the first descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_fd.h"
#include "cram_fixtures.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
using testsupport::TempDir;

TEST(CramApiConcurrency, DuplicatesReadTheWholeFileOnTheirOwnThreads) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    const cramtest::SamSource src = cramtest::syntheticSam(tmp, 53, 200);
    const std::string path = tmp.file("shared.cram");
    std::string what;
    ASSERT_TRUE(cramtest::samtoolsCram(env, src, "3.0", {"seqs_per_slice=40", "slices_per_container=2"}, path, &what));
    ASSERT_EQ(testsupport::run(env + "samtools index " + quote(path)), 0);
    const std::vector<std::string> all = cramtest::samtoolsLines(env + "samtools view -T " + quote(src.fa) + " " + quote(path));
    const std::vector<std::string> chrB =
        cramtest::samtoolsLines(env + "samtools view -T " + quote(src.fa) + " " + quote(path) + " chrB");
    // Both floors keep the comparisons below from passing on near-empty output. At 40 records a
    // slice and two slices a container, more than 400 records need at least six containers.
    ASSERT_GT(all.size(), 400u);
    ASSERT_GT(chrB.size(), 100u);

    cramtest::ApiFile parent(path, src.fa);
    ASSERT_NE(parent.fd, nullptr);
    ASSERT_TRUE(parent.useIndex(path));

    constexpr int kThreads = 4;
    std::vector<std::vector<std::string>> wholes(kThreads), regions(kThreads);
    std::vector<int64_t> reads(kThreads, 0);
    std::vector<int> flags(kThreads, -1);
    std::atomic<int> failedDups{0};
    // Counts every thread, so each must arrive exactly once, on the failure path too, or the
    // others wait forever.
    std::barrier closing(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own slot of the presized vectors, so they need no lock.
        threads.emplace_back([&, t] {
            cram_fd* fd = cram_api_dup(parent.fd, path.c_str());
            if (!fd) {
                failedDups++;
                closing.arrive_and_wait();
                return;
            }
            cram_api_set_ref_provider(fd, cramtest::asProvider(parent.fasta));
            BamRecord* rec = nullptr;
            while (cram_api_get_record(fd, &rec) >= 0) wholes[t].push_back(cramtest::normalise(cramtest::samLine(rec, fd->header)));
            flags[t] = cram_api_error_flags(fd);
            // Target 1 has to be chrB for the final comparison to hold. If setting the range
            // fails, the region list stays empty and that comparison fails.
            if (cram_api_set_range(fd, 1, 0, 1 << 30) == 0) {
                while (cram_api_get_record(fd, &rec) >= 0)
                    regions[t].push_back(cramtest::normalise(cramtest::samLine(rec, fd->header)));
            }
            // OR keeps an error from the first pass visible after the second.
            flags[t] |= cram_api_error_flags(fd);
            // Taken before the close, after which fd must not be used.
            reads[t] = fd->counters[CRAM_COUNT_READS].load();
            if (rec) {
                free(rec->data);
                free(rec);
            }
            // Holds every thread until all have finished reading, so that the closes overlap.
            closing.arrive_and_wait();
            cram_api_close(fd);
        });
    }
    // No ASSERT may come between starting and joining: its early return would destroy joinable
    // threads and end the process.
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(failedDups.load(), 0);
    int64_t sum = 0;
    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(flags[t], 0);
        EXPECT_EQ(wholes[t], all);
        EXPECT_EQ(regions[t], chrB);
        sum += reads[t];
    }
    // The whole-file passes alone account for kThreads * all.size() reads; the region passes must
    // push the sum above that.
    EXPECT_GT(sum, int64_t(kThreads * all.size()));
    EXPECT_EQ(parent.counter(CRAM_COUNT_READS), sum);
}

}  // namespace
}  // namespace plx
