// Scaffolds of reads over features and their colouring into haplotypes.
#include "algo/featureassembler/scaffold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testreads.h"

namespace plx {
namespace {

using testsupport::TextRead;

// A feature at pos with the given alleles and counts.
PositionAlleles feature(Locus pos, char refBase,
                        const std::vector<std::pair<std::string, int32_t>>& alleles) {
    PositionAlleles f;
    f.pos = pos;
    f.refBase = refBase;
    // The order of the list matters: an allele's place in it is the number that scaffold vectors
    // use. With {"A", 3}, {"G", 2} a 0 means A and a 1 means G, while -1 stands for an undecided
    // feature.
    for (const auto& [a, n] : alleles) f.add(a, n);
    return f;
}

TEST(Scaffold, OrderAndText) {
    ScaffoldLess less;
    EXPECT_TRUE(less({0, 1}, {0, -1}));   // -1 sorts above any allele
    // {1, -1} is decided at feature 0 and {-1, 0} only at feature 1, so the first sorts ahead
    // although its allele number is larger.
    EXPECT_TRUE(less({1, -1}, {-1, 0}));  // grouped by the first decided feature
    EXPECT_TRUE(less({0, 0}, {0, 1}));
    // Equal vectors must compare false, as a strict weak ordering requires; otherwise an ordered
    // container could not recognise a key it already holds.
    EXPECT_FALSE(less({0, 1}, {0, 1}));

    const std::vector<PositionAlleles> features = {feature(1000, 'A', {{"A", 3}, {"G", 2}}),
                                                   feature(1003, 'C', {{"C", 3}, {"T", 2}}),
                                                   feature(1005, 'G', {{"G", 3}, {"", 2}})};
    // Feature 1 is undecided and leaves no trace in the text, so the feature numbers jump from 0
    // to 2. The empty allele is written as "-", and each entry ends in "+", the last one too.
    EXPECT_EQ(scaffoldText({1, -1, 1}, features), "0:1000_G+2:1005_-+");
}

// Reads over [100, 120) of reference A..., showing T at 105 and/or 110.
struct ScaffoldRegion {
    // Clips keep raw pointers to these reads. Holding each read by unique_ptr keeps its address
    // fixed while the vector grows.
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<PositionAlleles> features = {feature(105, 'A', {{"A", 2}, {"T", 2}}),
                                             feature(110, 'A', {{"A", 2}, {"T", 2}})};

    TextRead* read(const std::string& bases) {
        reads.push_back(std::make_unique<TextRead>(100, "20M", bases));
        reads.back()->mapq = 60;
        return reads.back().get();
    }
    // A clip of read over [from, to).
    void clip(TextRead* r, Locus from, Locus to) {
        ReadClip c;
        c.read = r;
        // Reads start at 100 and align as 20M, so a query offset is just the reference position
        // less 100. This would not hold for a read with an indel.
        c.qbeg = int32_t(from - 100);
        c.qend = int32_t(to - 100);
        c.rbeg = from;
        c.rend = to;
        clips.push_back(c);
    }
    // Can be called repeatedly on the same clips, since the counts start empty each time. With
    // minSupport 0 each scaffold stays; with 2 those counted once are dropped.
    ScaffoldCounts build(int32_t minSupport = 0) {
        ScaffoldCounts counts;
        buildScaffolds(100, 120, clips, 15, features, {}, counts, minSupport, false, 5, 20);
        return counts;
    }
};

std::string withT(std::initializer_list<int> offsets) {
    std::string s(20, 'A');
    // Offset 5 falls on the feature at 105 and offset 10 on the one at 110; other offsets would
    // touch no feature.
    for (int o : offsets) s[size_t(o)] = 'T';
    return s;
}

TEST(Scaffold, ReadsBuildCountedScaffolds) {
    ScaffoldRegion r;
    r.clip(r.read(withT({5})), 100, 120);
    r.clip(r.read(withT({5})), 100, 120);
    r.clip(r.read(withT({})), 112, 120);  // covers no feature
    // Two clips of one read in a row make one scaffold.
    TextRead* split = r.read(withT({10}));
    // This clip sees only 105, where the read shows A (0), and the next sees only 110, where it
    // shows T (1). Joined they count once as {0, 1}.
    r.clip(split, 100, 108);
    r.clip(split, 108, 120);
    // The same read again after another read's clip starts a new scaffold.
    TextRead* other = r.read(withT({5, 10}));
    r.clip(other, 100, 120);
    r.clip(split, 100, 108);
    const ScaffoldCounts counts = r.build();
    // The entry {0, -1} comes from the last clip, which ends at 108 and so leaves the feature at
    // 110 undecided.
    const ScaffoldCounts expected = {{{1, 0}, 2}, {{0, 1}, 1}, {{1, 1}, 1}, {{0, -1}, 1}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(r.build(2), (ScaffoldCounts{{{1, 0}, 2}}));
}

// Colours of counted scaffolds, as allele vectors and weights.
struct ColourCase {
    const char* name;
    ScaffoldCounts scaffolds;
    int32_t maxHaplotypes;
    std::vector<std::pair<std::vector<int32_t>, double>> colours;
};

TEST(Scaffold, Colouring) {
    const std::vector<PositionAlleles> features = {feature(10, 'A', {{"A", 5}, {"T", 5}}),
                                                   feature(20, 'A', {{"A", 5}, {"T", 5}}),
                                                   feature(30, 'A', {{"A", 5}, {"T", 5}})};
    // In the second case {-1, 0, 1} agrees with {0, 0, -1} at the middle feature but contradicts
    // {1, 1, -1}, so it fills in the third allele of the former and the weight becomes 5 + 3 = 8.
    // In the third case {-1, -1, 1} contradicts neither colour, and the tie at weight 3 decides
    // where it goes.
    const ColourCase cases[] = {
        {"disagreement starts a colour",
         {{{0, 0, -1}, 5}, {{0, 1, -1}, 2}},
         128,
         {{{0, 0, -1}, 5}, {{0, 1, -1}, 2}}},
        {"compatible scaffold joins the heaviest colour",
         {{{0, 0, -1}, 5}, {{1, 1, -1}, 4}, {{-1, 0, 1}, 3}},
         128,
         {{{0, 0, 1}, 8}, {{1, 1, -1}, 4}}},
        // Within a group, equal counts go larger vector first.
        {"equal weights: the colour created first",
         {{{0, 0, -1}, 3}, {{1, -1, -1}, 3}, {{-1, -1, 1}, 1}},
         128,
         {{{1, -1, 1}, 4}, {{0, 0, -1}, 3}}},
        {"one haplotype keeps the heaviest", {{{0, 0, 0}, 2}, {{1, 1, 1}, 7}}, 1, {{{1, 1, 1}, 7}}},
        {"none kept", {{{0, 0, 0}, 2}, {{1, 1, 1}, 7}}, 0, {}},
        {"negative keeps all, equal weights larger first",
         {{{0, 0, 0}, 2}, {{1, 1, 1}, 2}},
         -1,
         {{{1, 1, 1}, 2}, {{0, 0, 0}, 2}}},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Colour> colours = colourScaffolds(c.scaffolds, features, c.maxHaplotypes);
        // Stops the test on a size mismatch, because the loop below indexes both vectors by the
        // same i.
        ASSERT_EQ(colours.size(), c.colours.size());
        for (size_t i = 0; i < colours.size(); ++i) {
            EXPECT_EQ(colours[i].alleles, c.colours[i].first) << i;
            // Exact comparison of doubles works here because the weights are sums of small whole
            // numbers.
            EXPECT_EQ(colours[i].weight, c.colours[i].second) << i;
        }
    }
}

TEST(Scaffold, FillUndecidedTakesTheLastCountedAllele) {
    const std::vector<PositionAlleles> features = {feature(10, 'A', {{"A", 9}, {"T", 5}, {"G", 1}}),
                                                   feature(20, 'A', {{"A", 5}}),
                                                   feature(30, 'A', {{"A", 5}, {"T", 0}})};
    std::vector<Colour> colours = {{{-1, -1, -1}, 1}, {{0, 0, 1}, 1}};
    fillUndecided(colours, features);
    // The first feature takes G (2) although it has the lowest count, 1. At the third, T has count
    // 0 and is passed over, which leaves A (0).
    EXPECT_EQ(colours[0].alleles, (std::vector<int32_t>{2, 0, 0}));
    // Decided alleles stay as they are, even the T at the third feature whose count is 0.
    EXPECT_EQ(colours[1].alleles, (std::vector<int32_t>{0, 0, 1}));
}

}  // namespace
}  // namespace plx
