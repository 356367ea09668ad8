/*
 * Checks genotype calling from allele comparison up to the written VCF columns. GenotypeIndex
 * walks allele counts in VCF order, and its position is the index into a sample's likelihoods; the
 * tests compare it with hand-written lists and with a separate enumeration. Sample tests run
 * callSampleGenotype and then writeSampleGenotype on a record, since the second prints the call
 * that the first fills in. Extreme likelihoods recur throughout, because phred values saturate at
 * the 32-bit limits and later sums and differences must not wrap.
 */
#include "algo/vcall/genotype.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace plx {

namespace {

Allele allele(const char* s, int tail = 0) {
    return Allele{s, int32_t(std::strlen(s)), tail};
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMaxPL = std::numeric_limits<int32_t>::max();

TEST(AlleleTest, EqualityIgnoresTrailingCountAndFindIsLinear) {
    // Two arrays have different addresses, so equality has to compare the bases and not the
    // pointers.
    const char a1[] = "A", a2[] = "A";
    EXPECT_TRUE(allele(a1, 0) == allele(a2, 2));
    EXPECT_FALSE(allele("A") == allele("AC"));
    EXPECT_FALSE(allele("AG") == allele("AC"));
    EXPECT_TRUE(emptyAllele == allele(""));
    std::vector<Allele> list = {allele("C"), allele("AT"), allele("C", 1)};
    // The list holds C twice, with different trailing counts; the first match is returned.
    EXPECT_EQ(findAllele(list, allele("C", 3)), 0);
    EXPECT_EQ(findAllele(list, allele("AT")), 1);
    EXPECT_EQ(findAllele(list, allele("G")), -1);
    EXPECT_EQ(findAllele(emptyAlleleList, allele("G")), -1);
}

TEST(AlleleTest, TypeMaskTable) {
    struct Case {
        const char* ref;
        std::vector<const char*> alts;
        int mask;
    };
    // Bit 1 is a differing single base, 2 a length change, 4 a longer substitution of equal
    // length, and 8 an ALT with a dot at either end. "C." against "AC" has equal length but sets
    // just 8, so the dot decides first. Empty ALTs and ALTs equal to REF set nothing: {"C", "AT",
    // ""} gives 1 | 2 = 3.
    const Case cases[] = {
        {"A", {"C", "AT", ""}, 3},
        {"AC", {"GT"}, 4},
        {"AC", {"A."}, 8},
        {"AC", {".A"}, 8},
        {"AC", {"AC"}, 0},
        {"A", {"A", ""}, 0},
        {"AC", {"A", "GT", "C."}, 2 | 4 | 8},
        {"A", {"CT"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts;
        for (const char* a : c.alts) alts.push_back(allele(a));
        EXPECT_EQ(alleleTypeMask(allele(c.ref), alts), c.mask) << c.ref;
    }
    // A symbolic ALT is compared by its code byte.
    EXPECT_EQ(alleleTypeMask(allele("A"), {nonRefAllele}), 1);
}

// The sum decides, not the single values: -0.05 and -0.06 add up to -0.11, which is below the
// limit, though neither is on its own.
TEST(GenotypeLikelihoodsTest, UninformativeWhenSumIsNotBelowMinusPointOne) {
    EXPECT_TRUE(isUninformative({0, 0, 0}));
    EXPECT_TRUE(isUninformative({-0.05, -0.05, 0}));
    EXPECT_FALSE(isUninformative({-0.05, -0.06, 0}));
    EXPECT_FALSE(isUninformative({0, -3, -8}));
}

// Every genotype as allele counts in the order the cursor visits.
std::vector<std::vector<int>> walk(size_t nAlts, int ploidy, std::vector<int>* indexes = nullptr) {
    std::vector<std::vector<int>> seen;
    GenotypeIndex g(nAlts, ploidy);
    // An index of -1 marks the end. A cursor of ploidy 0 starts there, so the walk is then empty.
    for (; g.index >= 0; g.next()) {
        seen.push_back(g.counts);
        if (indexes) indexes->push_back(g.index);
        // Keeps a cursor that never ends from hanging the test. The longest real walk here, 6
        // alleles at ploidy 4, has 126 genotypes.
        if (seen.size() > 10000) break;
    }
    return seen;
}

TEST(GenotypeIndexTest, OrderOfSmallCases) {
    struct Case {
        size_t nAlts;
        int ploidy;
        std::vector<std::vector<int>> order;
    };
    // Each vector holds the copies per allele, so {1, 0, 1} is 0/2. It comes after {0, 2, 0}, or
    // 1/1, because genotypes are ordered by their highest allele first.
    const Case cases[] = {
        {2, 2, {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}},
        {1, 3, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
        {2, 1, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {2,
         3,
         {{3, 0, 0},
          {2, 1, 0},
          {1, 2, 0},
          {0, 3, 0},
          {2, 0, 1},
          {1, 1, 1},
          {0, 2, 1},
          {1, 0, 2},
          {0, 1, 2},
          {0, 0, 3}}},
        {0, 2, {{2}}},
        {3, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> indexes;
        EXPECT_EQ(walk(c.nAlts, c.ploidy, &indexes), c.order) << c.nAlts << " " << c.ploidy;
        for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], int(i));
    }
    // Four alleles, diploid: ten genotypes, the last 3/3 at index 9.
    GenotypeIndex g(3, 2);
    for (int i = 0; i < 9; ++i) g.next();
    EXPECT_EQ(g.index, 9);
    EXPECT_EQ(g.counts, (std::vector<int>{0, 0, 0, 2}));
    // Stepping past the last genotype is a defined end state, with the index at -1 and the counts
    // cleared.
    g.next();
    EXPECT_EQ(g.index, -1);
    EXPECT_EQ(g.counts, (std::vector<int>{0, 0, 0, 0}));
}

TEST(GenotypeIndexTest, ResetSetAndRecalc) {
    GenotypeIndex g(2, 2);
    g.set(0, 1);
    g.set(1, 0);
    g.set(2, 1);
    // Setting counts does not move the index; it is valid again only after recalc. The counts {1,
    // 0, 1} are 0/2, at 2 * 3 / 2 + 0 = 3.
    EXPECT_EQ(g.index, -1);
    g.recalc();
    EXPECT_EQ(g.ploidy, 2);
    EXPECT_EQ(g.index, 3);
    // Counts of another ploidy than the cursor was made with.
    g.set(0, 0);
    g.set(1, 1);
    g.set(2, 2);
    // The ploidy is taken from the sum of the counts, here 0 + 1 + 2 = 3. The genotype 1/2/2 is
    // entry 8 of the triploid list above.
    g.recalc();
    EXPECT_EQ(g.ploidy, 3);
    EXPECT_EQ(g.index, 8);
    // A zero-sum vector: ploidy 0, the index is left as set.
    for (size_t a = 0; a < 3; ++a) g.set(a, 0);
    g.recalc();
    EXPECT_EQ(g.ploidy, 0);
    EXPECT_EQ(g.index, -1);
    // Resetting puts all copies on REF, which is genotype 0; with ploidy 0 there is no genotype
    // and the cursor is at its end.
    g.reset(1);
    EXPECT_EQ(g.counts, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(g.index, 0);
    g.reset(0);
    EXPECT_EQ(g.index, -1);
    // The statement runs in a separate process, which has to die with a message containing the
    // condition.
    EXPECT_DEATH(g.set(1, -1), "c >= 0");
}

// Independent model of VCF order: genotypes as ascending allele tuples,
// ordered by their last allele, then the one before, and so on.
TEST(GenotypeIndexTest, MatchesIndependentEnumeration) {
    for (int ploidy = 1; ploidy <= 4; ++ploidy) {
        for (int nAlleles = 1; nAlleles <= 6; ++nAlleles) {
            std::vector<std::vector<int>> tuples;
            std::vector<int> t(size_t(ploidy), 0);
            // Steps through the non-descending tuples: the rightmost entry below the last allele
            // goes up by one, and the entries after it take the same value. With three alleles,
            // {0, 2} is followed by {1, 1}.
            for (;;) {
                tuples.push_back(t);
                int i = ploidy - 1;
                while (i >= 0 && t[size_t(i)] == nAlleles - 1) --i;
                if (i < 0) break;
                int v = t[size_t(i)] + 1;
                for (int k = i; k < ploidy; ++k) t[size_t(k)] = v;
            }
            // Reverse iterators compare the last allele first, which puts {1, 1} before {0, 2}.
            std::sort(tuples.begin(), tuples.end(), [](const auto& a, const auto& b) {
                return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
            });
            std::vector<std::vector<int>> expected;
            for (const auto& tuple : tuples) {
                std::vector<int> counts(size_t(nAlleles), 0);
                for (int a : tuple) ++counts[size_t(a)];
                expected.push_back(counts);
            }
            SCOPED_TRACE(testing::Message() << "ploidy " << ploidy << " alleles " << nAlleles);
            ASSERT_EQ(walk(size_t(nAlleles - 1), ploidy), expected);
            EXPECT_EQ(genotypeCount(nAlleles, ploidy), int64_t(expected.size()));

            // Made with ploidy 0 so that recalc has to find both ploidy and index from the counts
            // alone.
            GenotypeIndex g(size_t(nAlleles - 1), 0);
            for (size_t i = 0; i < expected.size(); ++i) {
                for (int a = 0; a < nAlleles; ++a) g.set(size_t(a), expected[i][size_t(a)]);
                g.recalc();
                EXPECT_EQ(g.index, int(i));
                EXPECT_EQ(g.ploidy, ploidy);
            }
            // Closed forms: j <= k at k(k+1)/2 + j for diploids; the
            // homozygote of allele j at C(j + p, p) - 1.
            for (int j = 0; j < nAlleles; ++j) {
                std::vector<int> hom(size_t(nAlleles), 0);
                hom[size_t(j)] = ploidy;
                auto at = std::find(expected.begin(), expected.end(), hom) - expected.begin();
                // The homozygote of allele j is the last genotype that uses alleles 0 to j only,
                // so its index is their count less one. For j = 1 and ploidy 3 that is 4 - 1 = 3.
                EXPECT_EQ(at, genotypeCount(j + 1, ploidy) - 1);
                if (ploidy != 2) continue;
                for (int k = j; k < nAlleles; ++k) {
                    std::vector<int> c(size_t(nAlleles), 0);
                    // When j equals k both increments hit the same entry and give the homozygote.
                    ++c[size_t(j)];
                    ++c[size_t(k)];
                    auto pos = std::find(expected.begin(), expected.end(), c) - expected.begin();
                    EXPECT_EQ(pos, k * (k + 1) / 2 + j);
                }
            }
        }
    }
}

TEST(PhredScaledLikelihoodTest, RoundsHalfAwayAndSaturates) {
    struct Case {
        double log10;
        int32_t pl;
    };
    // The value is -10 times the log, with halves rounded away from zero: -0.25 gives 2.5 and then
    // 3, and 0.25 gives -3. For -3e8 the product 3e9 exceeds the 32-bit maximum and is held there.
    // NaN also becomes the maximum, making it the least likely.
    const Case cases[] = {
        {0.0, 0},
        {-3.2, 32},
        {-7.9, 79},
        {-0.25, 3},
        {0.25, -3},
        {-0.24, 2},
        {-3e8, kMaxPL},
        {3e8, std::numeric_limits<int32_t>::min()},
        {-kInf, kMaxPL},
        {kInf, std::numeric_limits<int32_t>::min()},
        {std::nan(""), kMaxPL},
    };
    for (const Case& c : cases) EXPECT_EQ(phredScaledLikelihood(c.log10), c.pl) << c.log10;
}

struct SampleResult {
    std::string gt;
    std::vector<std::string> pl;
    std::vector<std::string> gq;
    // Set when the call cleared the likelihoods, which happens for no-calls.
    bool glEmptied;
    SampleGenotypeCall call;
};

// The likelihoods are taken by value because the call may empty them; callers can pass the same
// vector again.
SampleResult callAndWrite(std::vector<double> gl, int ploidy, const std::vector<Allele>& alts,
                          bool readsDiploid = false) {
    GenotypeIndex cursor(alts.size(), 0);
    SampleResult r;
    VCFRecord record;
    callSampleGenotype(gl, ploidy, alts, alleleTypeMask(allele("A"), alts), readsDiploid, cursor,
                       r.call);
    writeSampleGenotype(record, "S", ploidy, alts, r.call);
    const auto& gt = record.getFormat("S", "GT");
    r.gt = gt.empty() ? "<none>" : gt[0];
    r.pl = record.getFormat("S", "PL");
    r.gq = record.getFormat("S", "GQ");
    r.glEmptied = gl.empty();
    return r;
}

std::vector<std::string> strs(std::initializer_list<const char*> l) {
    return std::vector<std::string>(l.begin(), l.end());
}

TEST(SampleGenotypeTest, WorkedCases) {
    const std::vector<Allele> snp = {allele("C")};
    // With its one ALT inactive a flat sample is called 0/0 and keeps its likelihoods, while an
    // active ALT turns the same input into a no-call.
    const std::vector<Allele> dropped = {allele("")};
    const std::vector<Allele> firstDropped = {allele(""), allele("G")};
    struct Case {
        const char* name;
        std::vector<double> gl;
        int ploidy;
        const std::vector<Allele>* alts;
        const char* gt;
        std::vector<std::string> pl;
        std::vector<std::string> gq;
        bool emptied;
    };
    // PLs are the phred values less the smallest, and GQ is the smallest one outside the called
    // genotype: {-5, 0, -2} gives 50, 0, 20 and GQ 20. With the first of two ALTs inactive,
    // entries 0, 3 and 5 remain, so -3, 0, -4 become 30, 0, 40, and the values for the dropped
    // allele do not lower GQ.
    const Case cases[] = {
        {"hom ref", {0, -3.2, -7.9}, 2, &snp, "0/0", strs({"0", "32", "79"}), strs({"32"}), false},
        {"het", {-5, 0, -2}, 2, &snp, "0/1", strs({"50", "0", "20"}), strs({"20"}), false},
        {"tie keeps first", {0, 0, -3}, 2, &snp, "0/0", strs({"0", "0", "30"}), strs({"0"}), false},
        {"GQ capped",
         {0, -25, -30},
         2,
         &snp,
         "0/0",
         strs({"0", "250", "300"}),
         strs({"99"}),
         false},
        // 0/0, 0/2, 2/2 only; 0/2 is written with the active numbering.
        {"inactive ALT",
         {-3, -1, -1, 0, -1, -4},
         2,
         &firstDropped,
         "0/1",
         strs({"30", "0", "40"}),
         strs({"30"}),
         false},
        {"flat", {0, 0, 0}, 2, &snp, "./.", {}, {}, true},
        {"flat without ALT", {0, 0, 0}, 2, &dropped, "0/0", {}, {}, false},
        {"no data, haploid", {}, 1, &snp, ".", {}, {}, true},
        {"no data, diploid", {}, 2, &snp, "./.", {}, {}, true},
        {"haploid", {-4, 0}, 1, &snp, "1", strs({"40", "0"}), strs({"40"}), false},
        {"triploid",
         {-2, -1, 0, -3},
         3,
         &snp,
         "0/1/1",
         strs({"20", "10", "0", "30"}),
         strs({"10"}),
         false},
        // Saturated PLs sum past 32 bits; the call must not turn into a
        // no-call, nor the PLs relative to the best wrap.
        {"saturated others",
         {0, -kInf, -kInf},
         2,
         &snp,
         "0/0",
         strs({"0", "2147483647", "2147483647"}),
         strs({"99"}),
         false},
        {"saturated, best positive",
         {0.5, -kInf, -kInf},
         2,
         &snp,
         "0/0",
         strs({"0", "2147483647", "2147483647"}),
         strs({"99"}),
         false},
        // Nothing to call: an explicit no-call.
        {"all saturated", {-kInf, -kInf, -kInf}, 2, &snp, "./.", {}, {}, true},
        {"all saturated, no ALT", {-kInf, -kInf, -kInf}, 2, &dropped, "./.", {}, {}, true},
    };
    for (const Case& c : cases) {
        SampleResult r = callAndWrite(c.gl, c.ploidy, *c.alts);
        EXPECT_EQ(r.gt, c.gt) << c.name;
        EXPECT_EQ(r.pl, c.pl) << c.name;
        EXPECT_EQ(r.gq, c.gq) << c.name;
        EXPECT_EQ(r.glEmptied, c.emptied) << c.name;
    }
    // The call keeps the full GQ; the limit of 99 applies to the written text.
    EXPECT_EQ(callAndWrite({0, -25, -30}, 2, snp).call.gq, 250);
    EXPECT_EQ(callAndWrite({0, -kInf, -kInf}, 2, snp).call.gq, 2147483647);
}

TEST(SampleGenotypeTest, PLLeftOutBeyondHundredGenotypesUnlessDiploidWithReads) {
    // Fourteen ALTs, diploid: 120 genotypes.
    static const char* const bases[] = {"C",  "G",  "T",  "CA", "CC", "CG", "CT",
                                        "GA", "GC", "GG", "GT", "TA", "TC", "TG"};
    std::vector<Allele> alts;
    for (const char* b : bases) alts.push_back(allele(b));
    // Fifteen alleles with REF give 15 * 16 / 2 = 120 genotypes. Entry 4 below is 1/2, from 2 * 3
    // / 2 + 1.
    std::vector<double> gl(120, -5.0);
    gl[4] = 0;  // 1/2
    // Only the PL column is dropped; GT and GQ are still worked out from the full likelihoods.
    SampleResult without = callAndWrite(gl, 2, alts, false);
    EXPECT_EQ(without.gt, "1/2");
    EXPECT_TRUE(without.pl.empty());
    EXPECT_EQ(without.gq, strs({"50"}));
    SampleResult with = callAndWrite(gl, 2, alts, true);
    EXPECT_EQ(with.pl.size(), 120u);
    EXPECT_EQ(with.pl[4], "0");
    EXPECT_EQ(with.pl[0], "50");
}

TEST(GQStatisticsTest, MeanAndDeviation) {
    GQStatistics none;
    EXPECT_TRUE(std::isnan(none.mean()));
    EXPECT_TRUE(std::isnan(none.stdDev()));
    GQStatistics one;
    one.add(250);
    EXPECT_EQ(one.mean(), 250);
    EXPECT_TRUE(std::isnan(one.stdDev()));
    GQStatistics two;
    two.add(20);
    two.add(20);
    EXPECT_EQ(two.mean(), 20);
    EXPECT_EQ(two.stdDev(), 0);
    GQStatistics spread;
    for (int g : {10, 20, 30, 40}) spread.add(g);
    EXPECT_DOUBLE_EQ(spread.mean(), 25);
    // The squared distances from 25 are 225, 25, 25 and 225, and their sum of 500 is divided by n
    // - 1 = 3. That divisor is why a single value has a mean but no deviation.
    EXPECT_DOUBLE_EQ(spread.stdDev(), std::sqrt(500.0 / 3.0));
    // Saturated GQs stay finite.
    GQStatistics big;
    // Eight maxima overflow a 32-bit sum, and their squares add up to about 2^65, past 64-bit
    // integers as well. A wrapped sum could turn the variance negative and its root into NaN.
    for (int i = 0; i < 8; ++i) big.add(kMaxPL);
    EXPECT_DOUBLE_EQ(big.mean(), double(kMaxPL));
    EXPECT_FALSE(std::isnan(big.stdDev()));
}

TEST(FormatSiteTest, SiteColumns) {
    VCFRecord record;
    const std::vector<Allele> alts = {allele("C"), allele(""), allele("A.")};
    Allele ref = allele("AT");
    // The end is exclusive: 99 plus the two bases of REF is 101. The empty ALT is left out of the
    // record, and "A." sets the mask bit that leads to SVTYPE.
    formatSite(record, "chr2", 99, ref, alts, 31.5, alleleTypeMask(ref, alts));
    EXPECT_EQ(record.chrom, "chr2");
    EXPECT_EQ(record.pos, 99u);
    EXPECT_EQ(record.end, 101u);
    EXPECT_TRUE(record.ref == ref);
    ASSERT_EQ(record.alts.size(), 2u);
    EXPECT_TRUE(record.alts[0] == allele("C"));
    EXPECT_TRUE(record.alts[1] == allele("A."));
    EXPECT_EQ(record.qual, 31.5);
    EXPECT_EQ(record.getInfo("SVTYPE"), strs({"BND"}));

    VCFRecord plain;
    // The ALT "C" against "AT" is a plain length change, so no INFO entry is written.
    formatSite(plain, "chr2", 5, ref, {allele("C")}, 10, alleleTypeMask(ref, {allele("C")}));
    EXPECT_TRUE(plain.info.empty());
}

}  // namespace

}  // namespace plx
