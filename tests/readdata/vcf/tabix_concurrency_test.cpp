#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/vcf/tabix.h"
#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

// Saves an uncompacted index of synthetic records (no data file is needed
// to load or query it) over two contigs.
void saveSyntheticIndex(const std::string& dataPath) {
    Tabix tabix(GenomeIndex::Param{"vcf", true, false, false});
    std::mt19937 rng(5);
    int64_t offset = 1 << 16;
    for (const char* name : {"chrA", "chrB"}) {
        auto ci = tabix.newContigIndex(name);
        ci->init(offset);
        uint32_t pos = 0;
        for (int k = 0; k < 5000; ++k) {
            pos += 1 + rng() % 300;
            offset += 30 + rng() % 50;
            ci->add(pos, pos + 1 + (rng() % 30 == 0 ? rng() % 100000 : 0), offset);
        }
        ci->finish();
        tabix.addContigIndex(std::move(ci));
    }
    ASSERT_TRUE(tabix.save(dataPath.c_str()));
}

}  // namespace

// Threads get, query and release the same contigs of a lazily loaded index
// at once: every query sees the whole contig index (a reload or eviction
// under a reader would show here, and to the thread sanitizer), and after
// the last release every contig is evicted again.
TEST(TabixConcurrencyTest, LazyContigsAreSharedBetweenReaders) {
    TempDir dir;
    const std::string path = dir.file("shared.vcf.gz");
    saveSyntheticIndex(path);
    Tabix eager(GenomeIndex::Param{});
    ASSERT_TRUE(eager.load(path.c_str()));
    Tabix lazy(GenomeIndex::Param{"", false, false, true});
    ASSERT_TRUE(lazy.load(path.c_str()));

    struct Query {
        const char* contig;
        uint32_t start, end;
        std::vector<BamIndexChunk> expected;
    };
    std::vector<Query> queries;
    std::mt19937 rng(6);
    for (int k = 0; k < 64; ++k) {
        Query q{k % 2 ? "chrB" : "chrA", uint32_t(rng() % 800000), 0, {}};
        q.end = q.start + 1 + rng() % 50000;
        eager.getContigIndex(q.contig)->query(q.start, q.end, q.expected);
        queries.push_back(q);
    }

    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    const int threads = 8;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int round = 0; round < 40; ++round) {
                const Query& q = queries[size_t(t * 7 + round) % queries.size()];
                GenomeIndex::ContigIndex* ci = lazy.getContigIndex(q.contig);
                std::vector<BamIndexChunk> chunks;
                ci->query(q.start, q.end, chunks);
                if (chunks != q.expected) ++mismatches;
                lazy.releaseContigIndex(ci);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (const char* name : {"chrA", "chrB"}) {
        auto& ci = dynamic_cast<Tabix::Index&>(*lazy.indices.at(name));
        EXPECT_EQ(ci.refcnt, 0);
        EXPECT_EQ(ci.linearStart, -1);
        EXPECT_TRUE(ci.bins.empty());
    }
}

}  // namespace plx
