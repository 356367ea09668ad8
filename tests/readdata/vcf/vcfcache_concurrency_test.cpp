// Per-thread copies of one record cache: several threads walk the same
// windows through their own copies, sharing the owner's index, and must see
// exactly what the owner sees. Blocks come from each thread's own pool; the
// copies made by the main thread are used by workers and destroyed back on
// the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/vcfcache.h"
#include "support/testsupport.h"
#include "support/vcfcache_fixtures.h"

namespace plx {

using testsupport::TempDir;
using testsupport::writeFile;
using namespace vcfcachetest;

namespace {

struct Request {
    std::string contig;
    Locus start, end;
};

// Forward walks over every contig with steps below and above the skip
// distance, and a step back now and then or when past the last record.
std::vector<Request> plan(const std::vector<OracleRecord>& records, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Request> out;
    std::vector<std::string> contigs;
    for (const OracleRecord& r : records) {
        if (contigs.empty() || contigs.back() != r.chrom) contigs.push_back(r.chrom);
    }
    for (const std::string& contig : contigs) {
        Locus hi = 0;
        for (const OracleRecord& r : records) {
            if (r.chrom == contig) hi = std::max(hi, r.end);
        }
        Locus start = 0;
        for (int i = 0; i < 60; ++i) {
            const Locus width = 1 + Locus(rng() % (rng() % 2 ? 500 : 15000));
            out.push_back({contig, start, start + width});
            const unsigned move = rng() % 10;
            start = move < 6   ? start + Locus(rng() % (width + 1))
                    : move < 9 ? start + width + VCFCache::minSkip() + Locus(rng() % 10000)
                               : start - std::min<Locus>(start, Locus(rng() % 5000));
            // Past the contig's records: back to somewhere before them.
            if (start > hi) start = Locus(rng() % hi);
        }
    }
    return out;
}

using Results = std::vector<std::vector<std::string>>;

Results run(VCFCache& cache, const std::vector<Request>& requests) {
    Results out;
    std::string current;
    for (const Request& r : requests) {
        if (r.contig != current) {
            cache.setContig(r.contig.c_str());
            current = r.contig;
        }
        out.push_back(window(cache, r.start, r.end));
    }
    return out;
}

void checkCopiesAgree(const std::string& path, const GenomeIndex::Param& param,
                      const std::vector<OracleRecord>& records) {
    const std::vector<Request> requests = plan(records, 3);
    VCFCache owner(path.c_str(), param);
    const Results expected = run(owner, requests);
    size_t nonEmpty = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        ASSERT_EQ(expected[i], overlapping(records, r.contig, r.start, r.end)) << i;
        nonEmpty += !expected[i].empty();
    }
    ASSERT_GT(nonEmpty, requests.size() / 4);

    constexpr int kThreads = 6;
    std::vector<Results> got(kThreads);
    std::vector<std::string> errors(kThreads);
    // Half the copies are made here and only used by the workers.
    std::vector<std::unique_ptr<VCFCache>> madeHere;
    for (int t = 0; t < kThreads / 2; ++t) madeHere.push_back(std::make_unique<VCFCache>(owner));
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    if (t < kThreads / 2) {
                        got[t] = run(*madeHere[t], requests);
                    } else {
                        VCFCache copy(owner);
                        got[t] = run(copy, requests);
                        // A second pass on the same copy starts over backwards.
                        if (run(copy, requests) != got[t]) errors[t] = "second pass differs";
                    }
                } catch (const std::exception& e) {
                    errors[t] = e.what();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    madeHere.clear();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << "thread " << t;
        EXPECT_TRUE(got[t] == expected) << "thread " << t;
    }
    // The owner still reads after its copies are gone.
    EXPECT_EQ(run(owner, requests), expected);
}

class VcfCacheThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        text = generateVcf(77, 1500, 0.01);
        records = parseRecords(text);
    }

    TempDir dir;
    std::string text;
    std::vector<OracleRecord> records;
};

TEST_F(VcfCacheThreads, CopiesOfAPlainFileWithIdx) {
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE("index type " + std::to_string(type));
        const std::string path = dir.file("t" + std::to_string(type) + ".vcf");
        writeFile(path, text);
        writeIdx(path, text, type);
        checkCopiesAgree(path, GenomeIndex::Param{}, records);
    }
}

TEST_F(VcfCacheThreads, CopiesOfABgzfFileWithTabix) {
    REQUIRE_AVAILABLE(haveTools(), "bgzip or tabix is missing");
    writeFile(dir.file("t.vcf"), text);
    const std::string gz = dir.file("t.vcf.gz");
    ASSERT_TRUE(compressAndIndex(dir.file("t.vcf"), gz));
    checkCopiesAgree(gz, GenomeIndex::Param{}, records);
    // Lazily loaded contigs are taken and given back by every thread.
    GenomeIndex::Param lazy;
    lazy.lazyLoad = true;
    checkCopiesAgree(gz, lazy, records);
}

}  // namespace

}  // namespace plx
