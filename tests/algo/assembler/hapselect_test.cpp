#include "algo/assembler/hapselect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/testreads.h"

namespace plx {
namespace {

// "{hapIndex,coverCount,initialUniqueCount,uniqueCount,cumulativeUniqueCount}" per entry.
std::string text(const std::vector<HapCoverInfo>& infos) {
    std::string s;
    for (const HapCoverInfo& i : infos)
        s += "{" + std::to_string(i.hapIndex) + "," + std::to_string(i.coverCount) + "," +
             std::to_string(i.initialUniqueCount) + "," + std::to_string(i.uniqueCount) + "," +
             std::to_string(i.cumulativeUniqueCount) + "}";
    return s;
}

// A sequence list over bases it keeps alive.
struct Sequences {
    // The sequence is bases[start, stop).
    void add(const std::string& bases, int32_t start = 0, int32_t stop = -1) {
        texts.push_back(bases);
        list.addSequence("read", GRAPH::kNoSampleKey, texts.back().c_str(), start,
                         stop < 0 ? int32_t(bases.size()) : stop, 1, false);
    }
    std::deque<std::string> texts;
    GRAPH::ReadSequenceList list{1, 0};
};

std::vector<HapCoverInfo> evaluate(const Sequences& reads, const std::vector<std::string>& haps) {
    std::vector<const char*> bases;
    for (const std::string& h : haps) bases.push_back(h.c_str());
    std::vector<HapCoverInfo> out{{9, 9, 9, 9, 9}};  // replaced
    evaluateHaps(reads.list, bases, out);
    return out;
}

TEST(EvaluateHaps, SharedReadBecomesUniqueToTheLastOneLeft) {
    Sequences reads;
    reads.add("AAAA");  // in all three
    reads.add("CCCC");
    reads.add("GGGG");
    reads.add("xGGGGx", 1, 5);  // only its range counts
    reads.add("TTTT");
    reads.add("TTTT");
    reads.add("ATTTT");
    reads.add("TTTTA");  // overhangs the end: in none
    const std::vector<HapCoverInfo> out = evaluate(reads, {"AAAACCCC", "AAAAGGGG", "AAAATTTT"});
    // Removed: 0 (1 unique), then 1 (2 unique), leaving AAAA to haplotype 2.
    EXPECT_EQ(text(out), "{2,4,3,4,4}{1,3,2,2,6}{0,2,1,1,7}");
}

TEST(EvaluateHaps, TiesRemoveTheLowerIndexFirst) {
    Sequences reads;
    reads.add("ACGTA");
    reads.add("TTGCA");
    reads.add("CC");  // in both
    // Equal unique and cover counts: 0 is removed first and so ranks last,
    // after which CC is unique to 1.
    EXPECT_EQ(text(evaluate(reads, {"ACGTACC", "TTGCACC"})), "{1,2,1,2,2}{0,2,1,1,3}");
    // Fewer covered reads lose a tie of unique counts.
    reads.add("GG");
    EXPECT_EQ(evaluate(reads, {"ACGTACCGG", "TTGCACC"}).back().hapIndex, 1);
}

TEST(EvaluateHaps, UniqueCountsAddUpToTheCoveredReadsOverManyHaplotypes) {
    std::mt19937 rng(17);
    std::string genome(400, 'A');
    for (char& c : genome) c = "ACGT"[rng() % 4];
    std::vector<std::string> haps;
    for (int i = 0; i < 150; ++i) haps.push_back(genome.substr(rng() % 300, 40 + rng() % 60));
    Sequences reads;
    for (int i = 0; i < 300; ++i) reads.add(genome.substr(rng() % 380, 5 + rng() % 15));
    const std::vector<HapCoverInfo> out = evaluate(reads, haps);
    ASSERT_EQ(out.size(), haps.size());
    int covered = 0;
    for (const std::string& r : reads.texts)
        for (const std::string& h : haps)
            if (h.find(r) != std::string::npos) {
                ++covered;
                break;
            }
    EXPECT_EQ(out.back().cumulativeUniqueCount, covered);
    std::set<int32_t> indexes;
    for (const HapCoverInfo& i : out) indexes.insert(i.hapIndex);
    EXPECT_EQ(indexes.size(), haps.size());
}

// Clips of reads of one length at the given starts; the clip of read i
// points at reads[i].
struct Clips {
    Clips(const std::vector<int32_t>& starts, int32_t length) {
        const std::string cigar = std::to_string(length) + "M";
        for (int32_t s : starts) reads.push_back(std::make_unique<testsupport::TextRead>(s, cigar));
        for (auto& r : reads) {
            ReadClip c;
            c.read = r.get();
            clips.push_back(c);
        }
    }
    size_t indexOf(const ReadClip& c) const {
        for (size_t i = 0; i < reads.size(); ++i)
            if (reads[i].get() == c.read) return i;
        return SIZE_MAX;
    }
    std::vector<std::unique_ptr<testsupport::TextRead>> reads;
    std::vector<ReadClip> clips;
};

TEST(ResampleReadClips, KeepsShallowRegionsAndCapsDeepBins) {
    // Reference 300, reads of 100, depth 1000: target 4000 over 400 bins.
    std::vector<int32_t> shallow;
    for (int i = 0; i < 3000; ++i) shallow.push_back(5000 + i % 400);
    Clips few(shallow, 100);
    std::vector<ReadClip> out;
    resampleReadClips(few.clips, out, 300, 1000);
    ASSERT_EQ(out.size(), 3000u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].read, few.clips[i].read);

    // 100 bins of 5 clips and 10 of 550: the cap comes out at 350.
    std::vector<int32_t> deep;
    for (int b = 0; b < 100; ++b)
        for (int i = 0; i < 5; ++i) deep.push_back(5000 + 2 * b);
    for (int b = 0; b < 10; ++b)
        for (int i = 0; i < 550; ++i) deep.push_back(5001 + 20 * b);
    std::shuffle(deep.begin(), deep.end(), std::mt19937(4));
    Clips many(deep, 100);
    resampleReadClips(many.clips, out, 300, 1000);
    EXPECT_EQ(out.size(), 4000u);
    std::map<int32_t, std::vector<size_t>> byStart;
    int32_t lastStart = -1;
    for (const ReadClip& c : out) {
        EXPECT_GE(c.read->pos, lastStart);  // in bin order
        lastStart = c.read->pos;
        byStart[c.read->pos].push_back(many.indexOf(c));
    }
    ASSERT_EQ(byStart.size(), 110u);
    // Clips of one bin by their order in the input, for the rank of a pick.
    std::map<int32_t, std::vector<size_t>> binMembers;
    for (size_t i = 0; i < deep.size(); ++i) binMembers[deep[i]].push_back(i);
    std::vector<size_t> firstRanks;
    for (const auto& [start, picked] : byStart) {
        const std::vector<size_t>& members = binMembers[start];
        if (members.size() == 5) {
            EXPECT_EQ(picked, members);  // kept whole, in input order
            continue;
        }
        ASSERT_EQ(picked.size(), 350u);
        // Every oversized bin of one size is shuffled by the same draws.
        std::vector<size_t> ranks;
        for (size_t p : picked)
            ranks.push_back(size_t(std::find(members.begin(), members.end(), p) - members.begin()));
        if (firstRanks.empty()) firstRanks = ranks;
        EXPECT_EQ(ranks, firstRanks) << start;
        EXPECT_EQ(std::set<size_t>(ranks.begin(), ranks.end()).size(), 350u);
    }
}

TEST(ResampleReadClips, DrawsOfTheMinimalStandardGenerator) {
    // Reads of 10 over a reference of 0: 10 bins, target = depth. Bin 0 holds
    // clips 0-2, bin 1 clips 3-7, bins 2-9 one each; depth 12 caps at 1.
    // Draws 16807, 282475249, 1622650073, 984943658 shuffle a bin of n
    // entries to [2,0,1] (n = 3) and [2,0,4,3,1] (n = 5); cap 1 takes the first of each.
    std::vector<int32_t> starts{100, 100, 100, 101, 101, 101, 101, 101};
    for (int32_t s = 102; s < 110; ++s) starts.push_back(s);
    Clips c(starts, 10);
    std::vector<ReadClip> out;
    resampleReadClips(c.clips, out, 0, 12);
    std::vector<size_t> picked;
    for (const ReadClip& clip : out) picked.push_back(c.indexOf(clip));
    EXPECT_EQ(picked, (std::vector<size_t>{2, 3 + 2, 8, 9, 10, 11, 12, 13, 14, 15}));

    // A target below one clip per bin still keeps one clip of every start.
    resampleReadClips(c.clips, out, 0, 5);
    picked.clear();
    for (const ReadClip& clip : out) picked.push_back(c.indexOf(clip));
    EXPECT_EQ(picked, (std::vector<size_t>{2, 3 + 2, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(ResampleReadClips, EmptyInputsGiveEmptyOutput) {
    std::vector<ReadClip> out(3);
    resampleReadClips({}, out, 300, 1000);
    EXPECT_TRUE(out.empty());
    Clips zero({10, 20}, 0);
    out.resize(3);
    resampleReadClips(zero.clips, out, 300, 1000);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace plx
