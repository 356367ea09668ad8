// BuggyTNPhaser on hand-made regions of four haplotypes: 0 the reference,
// 1 the anchor (the lowest selected non-reference haplotype), 2 and 3.
#include "algo/zavuzevuredo/tnphaser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {

namespace {

struct Region {
    std::vector<Allele> haplotypes = std::vector<Allele>(4);
    std::vector<VCFRecord> records;
    std::vector<int> selected = {1, 1, 1, 1};
    BuggyTNPhaser phaser{&haplotypes, &records, &selected};

    // A record at pos whose single ALT is carried by the given haplotypes.
    void add(uint32_t pos, const char* ref, const char* alt, std::vector<int32_t> carriers,
             bool risk = false, int passing = 1) {
        records.emplace_back();
        VCFRecord& r = records.back();
        r.chrom = "chr1";
        r.pos = pos;
        r.ref = Allele{ref, int32_t(std::char_traits<char>::length(ref)), 0};
        r.alts.push_back(Allele{alt, int32_t(std::char_traits<char>::length(alt)), 0});
        std::vector<Allele> alleles(size_t(passing), r.alts[0]);
        std::vector<std::vector<int32_t>> table(size_t(passing) + 1);
        table[1] = carriers;
        phaser.add(alleles, table, risk);
    }
    std::string pid(size_t i, const char* sample = "T") const {
        const auto& v = records[i].getFormat(sample, "PID");
        std::string text;
        for (const auto& s : v) text += (text.empty() ? "" : ",") + s;
        return text;
    }
    std::string pgt(size_t i, const char* sample = "T") const {
        const auto& v = records[i].getFormat(sample, "PGT");
        std::string text;
        for (const auto& s : v) text += (text.empty() ? "" : ",") + s;
        return text;
    }
};

TEST(BuggyTNPhaser, SamePatternFormsOneGroup) {
    Region g;
    g.add(100, "A", "C", {2});        // anchor lacks it: pattern {2}
    g.add(120, "G", "T", {0, 1, 3});  // anchor carries it: also {2}, opposite phase
    g.add(150, "AT", "A", {2});
    g.phaser.phase("T");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.pid(i), "101_A_C") << i;
    EXPECT_EQ(g.pgt(0), "0|1");
    EXPECT_EQ(g.pgt(1), "1|0");
    EXPECT_EQ(g.pgt(2), "0|1");
    EXPECT_EQ(g.phaser.phasedSpan(), 50);

    // The normal too: both samples get values, the span counts twice.
    g.phaser.phase("N");
    EXPECT_EQ(g.pid(1, "N"), "101_A_C");
    EXPECT_EQ(g.pgt(1, "N"), "1|0");
    EXPECT_EQ(g.pid(1), "101_A_C");
    EXPECT_EQ(g.phaser.phasedSpan(), 100);
}

TEST(BuggyTNPhaser, RecordsLeftUnphased) {
    struct Case {
        const char* what;
        std::vector<int> selected;
        std::vector<int32_t> first, second;
        bool risk;
        int passing;
    };
    const Case cases[] = {
        // Carried only by unselected haplotypes: the empty pattern.
        {"empty pattern", {1, 1, 0, 1}, {2}, {2}, false, 1},
        // A germline-risk record of two passing alleles is not added.
        {"risk with two alleles", {1, 1, 1, 1}, {2}, {2}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region g;
        g.selected = c.selected;
        g.add(100, "A", "C", c.first, c.risk, c.passing);
        g.add(110, "A", "G", c.second);
        g.phaser.phase("T");
        EXPECT_EQ(g.pid(0), "");
        EXPECT_EQ(g.pid(1), "");
        EXPECT_EQ(g.phaser.phasedSpan(), 0);
    }
}

TEST(BuggyTNPhaser, GermlineRiskGroupTakesNestedGroup) {
    {
        Region g;
        g.add(100, "A", "C", {2}, true);  // {2}
        g.add(130, "A", "G", {2, 3});     // {2, 3} contains it
        g.phaser.phase("T");
        EXPECT_EQ(g.pid(0), "101_A_C");
        EXPECT_EQ(g.pid(1), "101_A_C");
        EXPECT_EQ(g.pgt(1), "0|1");
        EXPECT_EQ(g.phaser.phasedSpan(), 30);
    }
    {
        Region g;
        g.add(100, "A", "C", {2}, true);
        g.add(130, "A", "G", {3});  // disjoint: two groups of one
        g.phaser.phase("T");
        EXPECT_EQ(g.pid(0), "");
        EXPECT_EQ(g.pid(1), "");
    }
}

// A group joined to two germline-risk groups keeps the values of the first
// group in pattern order ({3} sorts before {2}), one PID and one PGT.
TEST(BuggyTNPhaser, GroupJoinedTwiceKeepsFirstValues) {
    Region g;
    g.add(100, "A", "C", {2}, true);
    g.add(110, "C", "T", {3}, true);
    g.add(130, "G", "A", {2, 3});
    g.phaser.phase("T");
    EXPECT_EQ(g.pid(0), "101_A_C");
    EXPECT_EQ(g.pid(1), "111_C_T");
    EXPECT_EQ(g.pid(2), "111_C_T");
    EXPECT_EQ(g.pgt(2), "0|1");
    // Both groups count in the span.
    EXPECT_EQ(g.phaser.phasedSpan(), 20 + 30);
}

// The identifier is a value, not a format: a '%' in an allele is kept.
TEST(BuggyTNPhaser, IdentifierIsNotAFormat) {
    Region g;
    g.add(100, "A", "%s%n", {2});
    g.add(110, "A", "G", {2});
    g.phaser.phase("T");
    EXPECT_EQ(g.pid(1), "101_A_%s%n");
}

}  // namespace

}  // namespace plx
