// The consensus search in pool tasks against the serial search: the same
// best consensus, reads and placements over many random targets, for any
// chunk size, with several threads, and from inside pool tasks.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/realign/consensus.h"
#include "base/coop.h"
#include "support/testreads.h"

namespace plx {
namespace {

using testsupport::TextRead;

// One target's inputs and the serial search's answer.
struct RandomTarget {
    // Bases of the target window; index 0 stands at position leftMostIndex.
    std::string reference;
    int32_t leftMostIndex = 0;
    std::vector<Consensus> consensuses;
    std::vector<std::unique_ptr<TextRead>> reads;
    // Each entry points at its TextRead in reads. Both vectors hold heap objects, so those
    // pointers and the ones in altReads stay valid while the vectors grow.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;

    // An index rather than a pointer, because each search works on its own copy of the consensus
    // list.
    int serialBest = -1;
    int32_t serialScore = 0;
    std::vector<int> serialIndexes, serialPlacements;
};

// Short motifs make repeats, so that consensuses and placements often tie.
std::string randomText(std::mt19937& rng, size_t length) {
    static const char* const motifs[] = {"A", "C", "G", "T", "CA", "TTG", "ACGT", "GGGG"};
    std::string s;
    while (s.size() < length) s += motifs[rng() % 8];
    s.resize(length);
    return s;
}

// Everything random is drawn from this one seed, so the seed printed with a failed check is enough
// to rebuild its target.
std::unique_ptr<RandomTarget> makeTarget(unsigned seed) {
    std::mt19937 rng(seed);
    auto t = std::make_unique<RandomTarget>();
    t->leftMostIndex = int32_t(1000 + rng() % 5000);
    t->reference = randomText(rng, 120 + rng() % 180);
    const int32_t n = int32_t(t->reference.size());

    const int count = 1 + int(rng() % 16);
    for (int k = 0; k < count; ++k) {
        // The first consensus must be a fresh one, as there is nothing to copy yet; after that
        // about one in five is a copy.
        if (k > 0 && rng() % 5 == 0) {
            t->consensuses.push_back(t->consensuses[rng() % t->consensuses.size()]);
            continue;  // a copy: a certain tie
        }
        // The anchor lies in 1..n - 40, and n is at least 120. A deletion spans at most 31
        // reference bases from there, so it ends inside the reference.
        const int32_t i = 1 + int32_t(rng() % uint32_t(n - 40));
        const int32_t length = 1 + int32_t(rng() % 30);
        Consensus c;
        // One half are insertions: the anchor base is replaced by itself plus 1 to 30 bases. The
        // other half are deletions: length + 1 reference bases are replaced by their first one.
        if (rng() & 1) {
            const std::string alt =
                t->reference.substr(size_t(i), 1) + randomText(rng, size_t(length));
            createConsensus(t->reference, t->leftMostIndex, t->leftMostIndex + i, 1, alt, c);
        } else {
            const int32_t refLength = std::min(length + 1, n - i - 1);
            createConsensus(t->reference, t->leftMostIndex, t->leftMostIndex + i, refLength,
                            t->reference.substr(size_t(i), 1), c);
        }
        t->consensuses.push_back(std::move(c));
    }

    const int reads = int(rng() % 30);
    for (int k = 0; k < reads; ++k) {
        // From a consensus, with a few changed bases, placed near its origin.
        const std::string& source = t->consensuses[rng() % t->consensuses.size()].bases;
        const int32_t length = 20 + int32_t(rng() % 80);
        // Also keeps the modulus below above zero. Reads are 20 to 99 bases long, so a target may
        // end up with fewer reads than drawn, or with none.
        if (int32_t(source.size()) <= length) continue;
        const int32_t from = int32_t(rng() % uint32_t(int32_t(source.size()) - length));
        std::string bases = source.substr(size_t(from), size_t(length));
        for (int m = int(rng() % 4); m > 0; --m) bases[rng() % bases.size()] = "ACGTN"[rng() % 5];
        // The start moves by -10 to +10 from the true origin and is held at the window start. The
        // right end is not held, so a read may run past the reference.
        const int32_t pos = t->leftMostIndex + std::max(0, from + int32_t(rng() % 21) - 10);
        auto read = std::make_unique<TextRead>(pos, std::to_string(length) + "M", bases);
        for (uint8_t& q : read->qualData) q = uint8_t(2 + rng() % 40);
        if (rng() % 8 == 0) read->flag |= 0x400;
        auto r = std::make_unique<AlignedRead>(read.get(), 0, 0);
        r->mismatchScore =
            placementMismatchScore(*read, t->reference, pos - t->leftMostIndex, 0, 0, INT32_MAX);
        r->alignedScore = alignedMismatchScore(*read, t->reference, t->leftMostIndex);
        t->altReads.push_back(r.get());
        t->reads.push_back(std::move(read));
        t->owned.push_back(std::move(r));
    }

    // Searched on a copy, so that t->consensuses keeps its fresh totals for the parallel runs. The
    // list has at least one entry, so best is not null.
    std::vector<Consensus> list = t->consensuses;
    const Consensus* best = cleanReads_findBestCon(t->reference, t->leftMostIndex, t->altReads,
                                                   list, t->serialIndexes, t->serialPlacements);
    t->serialBest = int(best - list.data());
    t->serialScore = best->totalScore;
    return t;
}

// The parallel search's answer equals the serial one.
void expectSameAsSerial(thread_coop& pool, const RandomTarget& t, int chunkSize, unsigned seed) {
    std::vector<Consensus> list = t.consensuses;
    std::vector<int> indexes{7}, placements{7};  // stale content is replaced
    const Consensus* best = cleanReads_findBestConCoop(
        &pool, t.reference, t.leftMostIndex, t.altReads, list, indexes, placements, chunkSize);
    ASSERT_NE(best, nullptr) << seed;
    // Comparing the index and not only the score shows a tie broken differently: copied
    // consensuses score the same but stand at different indexes.
    EXPECT_EQ(int(best - list.data()), t.serialBest) << "seed " << seed << " chunk " << chunkSize;
    EXPECT_EQ(best->totalScore, t.serialScore) << seed;
    EXPECT_EQ(indexes, t.serialIndexes) << seed;
    EXPECT_EQ(placements, t.serialPlacements) << seed;
}

TEST(ConsensusSearchConcurrency, ParallelEqualsSerial) {
    std::vector<std::unique_ptr<RandomTarget>> targets;
    for (unsigned seed = 1; seed <= 80; ++seed) targets.push_back(makeTarget(seed));

    thread_coop pool;
    // Four workers, each added with an empty callback.
    for (int t = 0; t < 4; ++t) pool.addThread([] {});
    std::mt19937 rng(5);
    for (size_t k = 0; k < targets.size(); ++k) {
        const int reads = int(targets[k]->altReads.size());
        for (int chunk : {1, reads + 1, int(1 + rng() % 400)})
            expectSameAsSerial(pool, *targets[k], chunk, unsigned(k + 1));
    }

    // As engines call it: from pool tasks of their own, several at once.
    std::vector<std::future<void>> outer;
    for (size_t k = 0; k < targets.size(); ++k) {
        // There are 80 such tasks for four threads, and each starts a search on the same pool. If
        // a search only blocked its thread while waiting for its own tasks, all four could be held
        // with none left to run them. k is captured by value because the loop changes it.
        outer.push_back(pool.submit([&pool, &targets, k] {
            expectSameAsSerial(pool, *targets[k], 1 + int(k % 7), unsigned(k + 1));
        }));
    }
    // The tasks hold references to pool and targets, so all must be done before shutdown and
    // before these locals go.
    pool.waitAll(outer.begin(), outer.end());
    pool.shutdown();
}

}  // namespace
}  // namespace plx
