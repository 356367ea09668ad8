// Worker threads walking one BAM through their own clones, as the driver's
// read cache does; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/bam_fixtures.h"
#include "readdata/bam/bamimpl.h"

namespace plx {

using namespace bamtest;

namespace {

// Doubles as the stride by which walkContigs deals out contigs, so worker 3 takes tids 3, 11, 19
// and no contig goes to two workers.
constexpr int kThreads = 8;
constexpr int kWindow = 1000;

// Every placed record, from consecutive windows over the contigs given to
// this worker.
std::vector<std::string> walkContigs(BAMHandle& source, int worker, int nTargets,
                                     const uint32_t* lengths) {
    std::vector<std::string> keys;
    // Cloned inside the worker, so the clone calls themselves run concurrently on the shared
    // source.
    std::unique_ptr<BAMHandle> clone = source.clone();
    std::unique_ptr<BAMHandle::FetchState> it = clone->newFetchState();
    for (int tid = worker; tid < nTargets; tid += kThreads) {
        // Capped at 2^29 before the cast, which also keeps prevEnd + kWindow within int.
        const int length = int(std::min<uint32_t>(lengths[tid], 1 << 29));
        for (int prevEnd = 0; prevEnd < length; prevEnd += kWindow) {
            // A record across a window border overlaps both windows. Passing the window's start as
            // the fourth argument keeps the later one from reporting it again.
            for (it->seek(tid, prevEnd, prevEnd + kWindow, prevEnd); it->record; it->advance()) {
                keys.push_back(recordKey(it->record));
            }
        }
    }
    it.reset();
    return keys;
}

TEST(BAMConcurrencyTest, EightClonesWalkingWindowsSeeEveryPlacedRecordOnce) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    std::vector<std::string> inputs = {generateMediumBam(dir), indexedCopy(dir, smallBam(), 0)};
    int serial = 1;
    for (const std::string& bam : packageBams()) {
        const std::string copy = indexedCopy(dir, bam, serial++);
        if (!copy.empty()) inputs.push_back(copy);
    }
    // samtools indexes all but one of the package files.
    ASSERT_GE(inputs.size(), 1 + packageBams().size());
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        ASSERT_FALSE(bam.empty());
        // Records with a reference and a position.
        std::vector<std::string> expected =
            lines(capture("samtools view " + quote(bam) +
                          " 2>/dev/null | awk -F'\\t' '$3 != \"*\" && $4 > 0' "
                          "| cut -f1,2,4"));
        auto handle = openBAMHandle(bam.c_str(), nullptr, true);
        // Read before the threads start: they share the header's lengths without a lock.
        handle->readHeader();
        const BamHeader* h = handle->header;

        // Sized up front so that each worker assigns its own element and the vector never
        // reallocates under them.
        std::vector<std::vector<std::string>> found(kThreads);
        std::vector<std::thread> workers;
        for (int w = 0; w < kThreads; ++w) {
            workers.emplace_back([&, w] {
                // w is captured by value, since the loop variable moves on while the thread runs.
                found[size_t(w)] = walkContigs(*handle, w, h->n_targets, h->target_len);
            });
        }
        for (std::thread& t : workers) t.join();

        std::vector<std::string> got;
        for (const auto& keys : found) got.insert(got.end(), keys.begin(), keys.end());
        // Workers finish contigs out of file order, so both lists are sorted. Duplicates stay, and
        // a record seen twice fails like a missed one.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

}  // namespace

}  // namespace plx
