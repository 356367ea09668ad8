// The Genotyper's likelihood tables: shape, the values against an
// independent recomputation of the error model, and the ploidy limit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/genotyper/genotyper.h"
#include "algo/genotyper/recomputedrows.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::recomputeRows;

// Returning by value is fine although single and pair point into the block that rows owns: the
// block stays where it is when its owner moves.
Genotyper::Lookup buildLookup(int32_t ploidy, int32_t minBaseQual = 17) {
    Genotyper::Param param;
    param.ploidy = ploidy;
    param.minBaseQual = minBaseQual;
    Genotyper::Lookup lookup;
    Genotyper::initLookup(lookup, param);
    return lookup;
}

// Infinities are compared for equality because the difference of two equal infinities is NaN. Only
// the genotypes in expected are checked, not any padding after them.
void expectRowsEqual(const double* row, const std::vector<double>& expected,
                     const std::string& what) {
    for (size_t g = 0; g < expected.size(); ++g) {
        if (std::isinf(expected[g])) {
            EXPECT_EQ(row[g], expected[g]) << what << " genotype " << g;
        } else {
            EXPECT_NEAR(row[g], expected[g], 1e-12) << what << " genotype " << g;
        }
    }
}

// Four bases at ploidy p give C(p + 3, 3) genotypes, 35 at ploidy 4. Odd counts are padded to
// even, here 36, so every row of 8-byte doubles starts on a 16-byte boundary. The 1024 single rows
// are 256 qualities times 4 bases; pair rows, 1024 times 1024, exist for ploidy 2 only.
TEST(GenotyperLookup, ShapeByPloidy) {
    struct Case {
        int32_t ploidy, genotypes, rowLength;
    };
    for (const Case& c :
         {Case{1, 4, 4}, Case{2, 10, 10}, Case{3, 20, 20}, Case{4, 35, 36}, Case{20, 1771, 1772}}) {
        SCOPED_TRACE("ploidy " + std::to_string(c.ploidy));
        const Genotyper::Lookup lookup = buildLookup(c.ploidy, 5);
        EXPECT_EQ(lookup.ploidy, c.ploidy);
        EXPECT_EQ(lookup.minBaseQual, 5);
        EXPECT_EQ(lookup.rowLength, c.rowLength);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(lookup.rows.get()) % 16, 0u);
        ASSERT_EQ(lookup.single.size(), 1024u);
        EXPECT_EQ(lookup.pair.size(), c.ploidy == 2 ? 1048576u : 0u);
        // Every row in the block, in layout order; the padding value stays 0.
        for (size_t i = 0; i < lookup.single.size(); ++i) {
            ASSERT_EQ(lookup.single[i], lookup.rows.get() + i * size_t(c.rowLength));
            for (int32_t g = c.genotypes; g < c.rowLength; ++g) EXPECT_EQ(lookup.single[i][g], 0.0);
        }
    }
}

TEST(GenotyperLookup, DiploidHasAllPairRows) {
    const Genotyper::Lookup lookup = buildLookup(2);
    // 1024 single rows, then one pair row for each (q1, q2, b1, b2).
    size_t rows = lookup.single.size();
    // The count runs on from the single rows, since both kinds share one block with 10 doubles per
    // diploid row: 1024 + 1048576 = 1049600.
    for (size_t i = 0; i < lookup.pair.size(); ++i, ++rows)
        ASSERT_EQ(lookup.pair[i], lookup.rows.get() + rows * 10) << i;
    EXPECT_EQ(rows, 1049600u);
    // The four arguments all differ, so swapped qualities or bases would pick another row. The
    // index works out as (65287 * 4 + 3) * 4 + 1 = 1044605.
    EXPECT_EQ(lookup.pairRow(255, 7, 3, 1), lookup.pair[((255 * 256 + 7) * 4 + 3) * 4 + 1]);
}

TEST(GenotyperLookup, RowsEqualRecomputedModel) {
    const int qualities[] = {0, 1, 17, 30, 93, 255};
    for (int32_t ploidy = 1; ploidy <= 4; ++ploidy) {
        const Genotyper::Lookup lookup = buildLookup(ploidy);
        // One request per line, answered by one row each in the same order. The checking loop
        // below must therefore walk qualities and bases in the same nesting, with n as the line
        // number.
        std::string requests;
        for (int q : qualities)
            for (int b = 0; b < 4; ++b)
                requests += "single " + std::to_string(ploidy) + " " + std::to_string(q) + " " +
                            std::to_string(b) + "\n";
        const std::vector<std::vector<double>> expected = recomputeRows(requests);
        ASSERT_EQ(expected.size(), 24u);
        size_t n = 0;
        for (int q : qualities) {
            for (int b = 0; b < 4; ++b, ++n) {
                ASSERT_EQ(expected[n].size(), size_t(genotypeCount(4, ploidy)));
                expectRowsEqual(lookup.singleRow(q, b), expected[n],
                                "ploidy " + std::to_string(ploidy) + " single q" +
                                    std::to_string(q) + " b" + std::to_string(b));
            }
        }
        // Quality 0 never reads the true base back: the genotype homozygous
        // for the observed base (C: every copy, index p) is impossible without a
        // library error.
        EXPECT_EQ(std::isinf(lookup.singleRow(0, 1)[ploidy]), ploidy != 2);

        if (ploidy != 2) continue;
        // A seeded sample of pair rows, with the quality-0 mates among them.
        std::mt19937 random(22);
        // Each entry is quality 1, quality 2, base 1, base 2. The fixed ones make sure that
        // quality 0 on either side and the top quality are covered whatever the random draws give.
        std::vector<std::array<int, 4>> pairs = {
            {0, 0, 1, 2}, {0, 30, 2, 2}, {40, 0, 3, 0}, {255, 255, 0, 1}};
        // Braced initialisers are evaluated left to right, so the four draws of a pair fall in the
        // same order with every compiler.
        for (int k = 0; k < 300; ++k)
            pairs.push_back(
                {int(random() % 256), int(random() % 256), int(random() % 4), int(random() % 4)});
        // The single requests must go first, or their 24 rows would come back ahead of the pairs
        // and shift every comparison.
        requests.clear();
        for (const auto& p : pairs)
            requests += "pair " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                        std::to_string(p[2]) + " " + std::to_string(p[3]) + "\n";
        const std::vector<std::vector<double>> pairRows = recomputeRows(requests);
        ASSERT_EQ(pairRows.size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            const auto& p = pairs[i];
            expectRowsEqual(lookup.pairRow(p[0], p[1], p[2], p[3]), pairRows[i],
                            "pair " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                                std::to_string(p[2]) + " " + std::to_string(p[3]));
        }
    }
}

TEST(GenotyperLookup, RefusesPloidyWhoseTablesDoNotFit) {
    struct Case {
        int32_t ploidy;
        std::string message;
    };
    // At ploidy 200 there are C(203, 3) = 1373701 genotypes, padded to 1373702; times 8 bytes and
    // 1024 rows that is about 10.5 GiB. Ploidies below 1 have no size to report, so their message
    // ends early.
    const Case cases[] = {
        {0, "Genotyper: invalid ploidy 0"},
        {-3, "Genotyper: invalid ploidy -3"},
        {200, "Genotyper: invalid ploidy 200 (the tables would need 10.5 GiB)"},
        // C(p + 3, 3) does not fit 64 bits here; the refusal must not wrap.
        {INT32_MAX, "Genotyper: invalid ploidy 2147483647 (the tables would need 1.26e+22 GiB)"},
    };
    for (const Case& c : cases) {
        Genotyper::Param param;
        param.ploidy = c.ploidy;
        Genotyper::Lookup lookup;
        EXPECT_EQ(testsupport::errorOf([&] { Genotyper::initLookup(lookup, param); }), c.message);
        // A refusal leaves the lookup without a block.
        EXPECT_EQ(lookup.rows, nullptr);
    }
}

TEST(GenotyperLookup, BaseCodes) {
    // Goes through every byte value: A, C, G and T map to 0 to 3 and the rest, N and lowercase
    // letters included, to 4, which is past the four bases that have rows.
    for (int c = 0; c < 256; ++c) {
        const std::string bases = "ACGT";
        const size_t k = bases.find(char(c));
        EXPECT_EQ(kGenotyperBaseCode[c], c != 0 && k != std::string::npos ? k : 4u) << c;
    }
}

}  // namespace
}  // namespace plx
