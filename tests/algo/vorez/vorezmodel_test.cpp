// The VOrez models and small helpers against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "algo/vorez/vorez.h"
#include "algo/vorez/vorezmodel.h"
#include "readdata/reads/read.h"

namespace plx {
namespace {

using namespace vorez;

// Ties genotypeOf to the kGenotypeAlleles table: the two letters of an entry, turned into indexes
// A 0, C 1, G 2, T 3, must give back that entry's number in either order.
TEST(VOrezModel, GenotypeNumbersFollowVcfOrder) {
    for (int g = 0; g < kGenotypes; ++g) {
        const int a = std::strchr("ACGT", kGenotypeAlleles[g][0]) - "ACGT";
        const int b = std::strchr("ACGT", kGenotypeAlleles[g][1]) - "ACGT";
        EXPECT_EQ(genotypeOf(a, b), g);
        EXPECT_EQ(genotypeOf(b, a), g);
    }
    // Lower case is not folded: 'a' gets 4, the index for no base, not 0.
    EXPECT_EQ(kBaseIndex['a'], 4);
    EXPECT_EQ(kBaseIndex['T'], 3);
}

// At quality 0 the error rate e is 1 and log10(1 - e) would be minus infinity, so the model has to
// treat such a base as adding 0 to the genotypes.
TEST(VOrezModel, QualityZeroAddsNothingAndCacheMatchesModel) {
    VarAlleleDiploidModelWithCache cached;
    cached.fill(0.2, 0);
    const VarAlleleDiploidModel model(0.2);
    for (int r = 0; r < 4; ++r) {
        for (int b = 0; b < 4; ++b) {
            // 256 does not fit in a byte; cut to eight bits it would become 0 and add nothing.
            for (int q : {0, 1, 13, 30, 60, 256}) {
                double a[kGenotypes] = {}, c[kGenotypes] = {};
                model.addBase(r, b, q, a);
                cached.addBase(r, b, q, c);
                for (int g = 0; g < kGenotypes; ++g) {
                    EXPECT_NEAR(a[g], c[g], 1e-12);
                    if (q == 0) {
                        EXPECT_NEAR(a[g], 0.0, 1e-12);
                    }
                }
            }
        }
    }
}

TEST(VOrezModel, HeterozygousWeightsFollowTheFraction) {
    // Reference A, read base C at quality 30: genotype AC = log10(0.8 e/3 + 0.2 (1 - e)) at f 0.2.
    const double e = 0.001;
    double v[kGenotypes] = {};
    VarAlleleDiploidModel(0.2).addBase(0, 1, 30, v);
    EXPECT_NEAR(v[genotypeOf(0, 1)], std::log10(0.8 * e / 3 + 0.2 * (1 - e)), 1e-9);
    // CG holds no reference base: 50/50 whatever f.
    EXPECT_NEAR(v[genotypeOf(1, 2)], std::log10(0.5 * (1 - e) + 0.5 * e / 3), 1e-9);
    double h[kGenotypes] = {};
    // With f 0.5 the weights of AC are even, so it gets about -0.3013, as CG does above; with f
    // 0.2 it got about -0.6988.
    VarAlleleDiploidModel(0.5).addBase(0, 1, 30, h);
    EXPECT_NEAR(h[genotypeOf(0, 1)], std::log10(0.5 * e / 3 + 0.5 * (1 - e)), 1e-9);
}

// The arguments are log10 values but the correction is a natural logarithm, so the result is no
// exact log10 sum: two zeros give 0.693, not 0.301.
TEST(VOrezModel, MixedLogSumUsesTheNaturalLogarithm) {
    EXPECT_NEAR(mixedLogSum(0, 0), std::log(2.0), 1e-12);
    // The larger argument is the base and the gap of 4 gives the 1e-4, here with the smaller one
    // passed first.
    EXPECT_NEAR(mixedLogSum(-1, 3), 3 + std::log(1 + 1e-4), 1e-12);
}

TEST(VOrezModel, MedianAndMad) {
    std::vector<double> scratch;
    std::vector<int64_t> values = {3, 8};
    EXPECT_EQ(medianAndMad(values, scratch), std::make_pair(5.5, 2.5));
    // No values give -1 for both results, which no real deviation can equal.
    values = {};
    EXPECT_EQ(medianAndMad(values, scratch), std::make_pair(-1.0, -1.0));
    // Unsorted input: the median is 4, the distances from it are 6, 3 and 0, and their median is
    // 3.
    values = {10, 1, 4};
    EXPECT_EQ(medianAndMad(values, scratch), std::make_pair(4.0, 3.0));
}

TEST(VOrezModel, AlleleFractionLodSelectsByMask) {
    const QualityTables tables(5);
    Read read;
    std::vector<PileupEntry> pileup(3);
    for (auto& e : pileup) {
        e.read = &read;
        e.quality = 30;
        e.flags = kFinal;
    }
    pileup[0].base = 0;
    pileup[1].base = 1;
    pileup[2].base = 2;           // neither allele: adds nothing
    // Without kClean this entry fails the kFinal mask but still passes kFinalBasic, so the ALT
    // term counts in the second sum alone.
    pileup[1].flags &= ~PileupEntry::kClean;
    const double e = 0.001, f = 0.4;
    // Both terms compare a read's likelihood at allele fraction f with that at fraction 0: about
    // -0.222 for the REF read and +3.079 for the ALT read.
    const double refTerm = std::log10(f * e / 3 + (1 - f) * (1 - e)) - std::log10(1 - e);
    const double altTerm = std::log10((1 - e) * f + (1 - f) * e / 3) - std::log10(e / 3);
    EXPECT_NEAR(alleleFractionLod(pileup, kFinal, 0, 1, f, tables), refTerm, 1e-12);
    EXPECT_NEAR(alleleFractionLod(pileup, kFinalBasic, 0, 1, f, tables), refTerm + altTerm, 1e-12);
    EXPECT_EQ(alleleFractionLod({}, kFinal, 0, 1, f, tables), 0.0);
}

// True from continues means that a new block is needed: a position equal to next gives false,
// while 101 after next 100 leaves a gap.
TEST(VOrezHelpers, WiggleCursorAsksForBlocksOnlyAtGaps) {
    WiggleCursor cursor;
    EXPECT_TRUE(cursor.continues("chr1", 0));
    cursor.next = 100;
    EXPECT_FALSE(cursor.continues("chr1", 100));
    EXPECT_TRUE(cursor.continues("chr1", 101));
    // The position equals next here, so the change of contig alone must cause the true.
    cursor.next = 50;
    EXPECT_TRUE(cursor.continues("chr2", 50));
}

// Comma-separated counts are added up, and the key has to match whole: MLEAC ends in AC but must
// not count.
TEST(VOrezHelpers, ObservedInNormalsSumsTheAcKeyOnly) {
    const struct {
        const char* info;
        int expected;
    } cases[] = {
        {"AC=2,3;AF=0.1", 5}, {"AF=0.1;AC=2,3", 5}, {"MLEAC=7;AC=1", 1},
        {"MLEAC=7", 0},       {".", 0},             {"AC=4", 4},
    };
    for (const auto& c : cases) {
        std::string text = std::string("chr1\t10\t.\tA\tC\t.\t.\t") + c.info;
        std::vector<char> line(text.begin(), text.end());
        // parseVcfLine takes a plain char pointer with no length, so the terminator has to be in
        // place before the call.
        line.push_back('\0');
        VCFRecordView view;
        ASSERT_EQ(parseVcfLine(view, line.data()), 0);
        EXPECT_EQ(observedInNormalsCount(&view), c.expected) << c.info;
    }
    EXPECT_EQ(observedInNormalsCount(nullptr), 0);
}

}  // namespace
}  // namespace plx

namespace plx {
namespace {

TEST(VOrezHelpers, OverlappingMateChoice) {
    // Bases A 0, C 1; 4 none. Reference A.
    const struct {
        int b1, q1;
        bool del1;
        int b2, q2;
        bool del2;
        bool prefer;
        // 1 or 2 names the mate whose base is kept, 0 means neither.
        int expected;
    } cases[] = {
        {1, 30, false, 1, 20, false, false, 1},  // equal: the better quality
        {1, 20, false, 1, 30, false, false, 2},
        {1, 30, false, 1, 30, false, false, 1},  // tie: the first
        {0, 30, false, 1, 30, false, false, 0},  // disagree: neither
        {0, 30, false, 1, 30, false, true, 2},   // unless the non-reference one is preferred
        {1, 30, false, 0, 30, false, true, 1},
        {1, 30, false, 4, 0, true, false, 0},    // a deletion in the other mate wins
        {1, 30, false, 4, 0, false, false, 1},
        {4, 0, true, 1, 30, false, false, 0},
        {4, 0, true, 1, 30, false, true, 2},     // a preferred non-reference base does not
        {4, 0, true, 0, 30, false, true, 0},
        {4, 0, false, 0, 30, false, false, 2},
        {4, 0, false, 4, 0, false, true, 0},
    };
    for (const auto& c : cases) {
        // The literal 0 is the reference base A, which makes C the non-reference base in the
        // table.
        EXPECT_EQ(overlapMateChoice(c.b1, c.q1, c.del1, c.b2, c.q2, c.del2, 0, c.prefer), c.expected)
            << c.b1 << "/" << c.q1 << "/" << c.del1 << " " << c.b2 << "/" << c.q2 << "/" << c.del2
            << " prefer " << c.prefer;
    }
}

TEST(VOrezHelpers, ContextAtContigStartAndWindowEdge) {
    const std::string bases = "ACGTACGTAC";
    const std::vector<char> window(bases.begin(), bases.end());
    // Three bases, the x for the site itself, three bases and the terminating null.
    char out[8];
    referenceContext(0, 0, window, out);
    EXPECT_STREQ(out, "---xCGT");
    referenceContext(1, 0, window, out);
    EXPECT_STREQ(out, "--AxGTA");
    // A window starting at 100: 99 lies before it; 110 past its end.
    referenceContext(101, 100, window, out);
    EXPECT_STREQ(out, "NNAxGTA");
    // Positions 105 to 107 give CGT and 109 gives C; 110 and 111 lie past the window and become N,
    // whereas places before the contig start become dashes.
    referenceContext(108, 100, window, out);
    EXPECT_STREQ(out, "CGTxCNN");
}

}  // namespace
}  // namespace plx
