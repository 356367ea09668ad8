#include "algo/kmergraph/kmerfactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/profile.h"

namespace plx {
namespace {

uint64_t idOf(KMerFactory& f, const char* bases, uint64_t k) { return f.getKmerId(bases, k, kmerHash(bases, k)); }

// The 5-mer spelling i in base 4.
std::string kmerNumber(int i) {
    std::string s(5, 'A');
    for (int p = 4; p >= 0; --p, i /= 4) s[size_t(p)] = "ACGT"[i % 4];
    return s;
}

TEST(KMerFactory, SameBasesFromAnyBufferShareOneIdAndNewOnesAreDense) {
    KMerFactory f;
    const std::string a = "ACGTACGT", b = "TTACGTT";
    EXPECT_EQ(idOf(f, a.data(), 4), 0u);             // ACGT
    EXPECT_EQ(idOf(f, a.data() + 1, 4), 1u);         // CGTA
    EXPECT_EQ(idOf(f, b.data() + 2, 4), 0u);         // ACGT, other buffer
    EXPECT_EQ(idOf(f, a.data() + 4, 4), 0u);         // ACGT, other position
    EXPECT_EQ(f.size(), 2u);
    // The record refers to where the k-mer was first seen.
    EXPECT_EQ(f.kmerBases(0), a.data());
    EXPECT_EQ(f.kmer(1)->hash, kmerHash(a.data() + 1, 4));
    EXPECT_EQ(f.kmer(1)->length, 4u);
    // Same hash, other bases: still two k-mers.
    EXPECT_EQ(f.getKmerId("GGGG", 4, kmerHash(a.data(), 4)), 2u);
    // A find gives the same ids and adds nothing.
    EXPECT_EQ(f.findKmerId(b.data() + 2, 4, kmerHash(b.data() + 2, 4)), 0);
    EXPECT_EQ(f.findKmerId("GGGG", 4, kmerHash(a.data(), 4)), 2);
    EXPECT_EQ(f.findKmerId("TTAC", 4, kmerHash("TTAC", 4)), -1);
    EXPECT_EQ(f.findKmerId("ACG", 3, kmerHash("ACG", 3)), -1);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(idOf(f, "TTAC", 4), 3u);
}

TEST(KMerFactory, BlocksRollOverAfterTheirLastRecordWithoutGapsInIds) {
    ProfileCounter* counter = getProfileCounter("\"KMerFactory::allocateBuff\"");
    const uint64_t before = counter->threadCalls();
    std::vector<std::string> kmers;
    for (int i = 0; i < 300; ++i) kmers.push_back(kmerNumber(i));
    KMerFactory f;
    ASSERT_EQ(f.blocks().size(), 1u);
    EXPECT_EQ(f.blockUsed(), 1u);  // the first probe record is taken
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(idOf(f, kmers[size_t(i)].data(), 5), uint64_t(i));
        if (i == 254) {
            EXPECT_EQ(f.blocks().size(), 2u) << "the probe took the block's last record";
        }
        if (i == 255) {
            EXPECT_EQ(f.kmer(255), f.blocks()[0] + 255);
            EXPECT_EQ(f.blockUsed(), 1u);
        }
        // Known k-mers take no record.
        ASSERT_EQ(idOf(f, kmers[0].data(), 5), 0u);
    }
    EXPECT_EQ(f.kmer(256), f.blocks()[1]);
    EXPECT_EQ(f.blocks().size(), 2u);
    EXPECT_EQ(counter->threadCalls() - before, 2u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(std::string(f.kmerBases(uint64_t(i)), 5), kmers[size_t(i)]);
}

// Enough k-mers to grow the index several times, some sharing a hash: every
// one keeps its id and is found again, from another buffer too.
TEST(KMerFactory, IdsSurviveTheIndexGrowing) {
    std::vector<std::string> kmers;
    for (int i = 0; i < 1024; ++i) kmers.push_back(kmerNumber(i) + kmerNumber(i * 7 % 1024));
    for (int i = 0; i < 1024; ++i) kmers.push_back(kmerNumber(i) + kmerNumber((i * 13 + 5) % 1024));
    KMerFactory f;
    std::vector<uint64_t> ids;
    for (const std::string& k : kmers) ids.push_back(idOf(f, k.data(), 10));
    // "GGGGG..." under the first k-mer's hash: a new id beside it.
    const std::string odd = "GGGGGGGGGT";
    const uint64_t oddId = f.getKmerId(odd.data(), 10, kmerHash(kmers[0].data(), 10));
    EXPECT_EQ(oddId, f.size() - 1);
    std::vector<uint64_t> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size() + 1, f.size());
    EXPECT_GT(f.size(), 2000u);
    for (size_t i = 0; i < kmers.size(); ++i) {
        const std::string copy = kmers[i];
        ASSERT_EQ(idOf(f, copy.data(), 10), ids[i]) << kmers[i];
        ASSERT_EQ(std::string(f.kmerBases(ids[i]), 10), kmers[i]);
    }
    EXPECT_EQ(f.getKmerId(odd.data(), 10, kmerHash(kmers[0].data(), 10)), oddId);
    EXPECT_EQ(idOf(f, kmers[0].data(), 10), ids[0]);
}

TEST(KMerFactory, SuccessorCacheHoldsOnlyACGT) {
    KMerFactory f;
    idOf(f, "ACG", 3);
    for (int32_t n : f.info(0).next) EXPECT_EQ(n, -1);
    f.setSuccessor(0, 'T', 7);
    EXPECT_EQ(f.successor(0, 'T'), 7);
    EXPECT_EQ(f.successor(0, 't'), 7);
    EXPECT_EQ(f.successor(0, 'A'), -1);
    // N and R would share one slot: neither is cached.
    f.setSuccessor(0, 'N', 3);
    f.setSuccessor(0, 'R', 4);
    EXPECT_EQ(f.successor(0, 'N'), -1);
    EXPECT_EQ(f.successor(0, 'R'), -1);
    EXPECT_EQ(f.info(0).next[4], -1);
}

TEST(KMerFactory, RollingHashMatchesTheHashOfEachWindow) {
    std::string s = "ACGTTGCANNacgt";
    s += char(0xC3);  // a byte above 127 counts as negative
    s += "GATTACA";
    for (uint64_t k : {1u, 3u, 7u, 15u}) {
        const uint64_t lead = kmerHashLeadWeight(k);
        uint64_t h = kmerHash(s.data(), k);
        for (size_t p = 1; p + k <= s.size(); ++p) {
            h = rollKmerHash(h, lead, s[p - 1], s[p + k - 1]);
            ASSERT_EQ(h, kmerHash(s.data() + p, k)) << "k " << k << " at " << p;
        }
    }
    EXPECT_EQ(kmerHash("AC", 2), uint64_t('A') * 33 + 'C');
    EXPECT_EQ(kmerHash("\xC3", 1), uint64_t(-61));
}

}  // namespace
}  // namespace plx
