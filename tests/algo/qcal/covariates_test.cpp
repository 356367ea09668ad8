/*
 * Checks the per-base covariate keys of quality recalibration and the quality estimate that goes
 * with them. Most tests run a table of literal cases through a small wrapper that allocates the
 * output arrays and returns them. Cycle keys take two steps: a key table is built for a cycle
 * range and a length M, then the per-read call looks its keys up in it with the same range and M.
 * Positions without a usable context or cycle get a missing key that lies outside the valid ones,
 * such as 16 for two-base contexts or 1001 for cycles -500..500.
 */
#include "algo/qcal/covariates.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace plx {

namespace {

std::vector<int32_t> contextKeys(const std::string& bases, const std::vector<uint8_t>& quals,
                                 int32_t k, bool reverse) {
    // No case expects -7, so a position the function leaves unwritten shows up as a difference.
    std::vector<int32_t> keys(bases.size(), -7);
    // The literal 2 is the tail threshold: bases of quality 2 or less at either end of the read
    // are left out before windows are formed.
    computeContextKeys(bases.data(), quals.data(), int32_t(bases.size()), k, reverse, 2,
                       keys.data());
    return keys;
}

struct CycleKeys {
    std::vector<int32_t> mismatch, indel;
};

CycleKeys cycleKeys(const std::string& bases, int32_t platform, bool second, bool reverse,
                    int32_t cycleMin, int32_t cycleMax, int32_t m) {
    std::vector<int32_t> table;
    buildCycleKeyTable(m, cycleMin, cycleMax, table);
    CycleKeys keys{std::vector<int32_t>(bases.size(), -7), std::vector<int32_t>(bases.size(), -7)};
    // M has to be the one the table was built with, because it fixes where each run of the table
    // begins. A reverse read of 3 bases with M 10 starts 7 entries into its run and so reads the
    // cycles 3, 2, 1. Exceptions pass through to the caller, which CycleKeyErrors relies on.
    computeCycleKeys(bases.data(), int32_t(bases.size()), platform, second, reverse, cycleMin,
                     cycleMax, table.data(), m, keys.mismatch.data(), keys.indel.data());
    return keys;
}

// Cycles -> keys of the counting range -500..500.
std::vector<int32_t> keysOf(std::vector<int32_t> cycles) {
    // A cycle in range maps to its distance from the low end: cycle 1 gives 501, cycle -1 gives
    // 499. The vector is a copy, so the case's own list keeps its cycles.
    for (int32_t& c : cycles) c = cycleKey(c, -500, 500);
    return cycles;
}

}  // namespace

TEST(CovariatesTest, StaticTables) {
    EXPECT_EQ(kQualCalBaseCode['A'], 0);
    EXPECT_EQ(kQualCalBaseCode['*'], 0);
    EXPECT_EQ(kQualCalBaseCode['c'], 1);
    EXPECT_EQ(kQualCalBaseCode['G'], 2);
    EXPECT_EQ(kQualCalBaseCode['t'], 3);
    EXPECT_EQ(kQualCalBaseCode['N'], 4);
    EXPECT_EQ(kQualCalBaseCode['='], 4);
    EXPECT_EQ(kQualCalComplement['a'], 'T');
    EXPECT_EQ(kQualCalComplement['G'], 'C');
    EXPECT_EQ(kQualCalComplement['N'], 'N');
    EXPECT_EQ(kQualCalComplement['*'], '*');
    EXPECT_DOUBLE_EQ(kQualityPrior[0], std::log10(0.9));
    EXPECT_DOUBLE_EQ(kQualityPrior[1], std::log10(0.9 * std::exp(-2.0)));
    // The log of zero is stored here as the lowest finite double, while kLog10Correct[0] below is
    // a true negative infinity.
    EXPECT_EQ(kQualityPrior[40], -DBL_MAX);  // exp underflows to 0
    EXPECT_DOUBLE_EQ(kLog10Error[60], -6.0);
    EXPECT_TRUE(std::isinf(kLog10Correct[0]) && kLog10Correct[0] < 0);
    // Quality 10 is an error rate of 0.1, which leaves 0.9 correct; quality 0 leaves nothing
    // correct, hence the infinity above.
    EXPECT_DOUBLE_EQ(kLog10Correct[10], std::log10(0.9));
    QCalDataUnit cell;
    EXPECT_EQ(cell.empiricalQuality, -1.0);
    EXPECT_EQ(cell.observations, 0u);
}

TEST(CovariatesTest, ReadGroupKeysAndPlatforms) {
    // The platform unit wins over the read-group id when there is one, and the prefix tells the
    // two kinds of key apart.
    EXPECT_EQ(readGroupKey("rg1", "FC1.3"), "PUFC1.3");
    EXPECT_EQ(readGroupKey("rg1", nullptr), "RGrg1");
    struct Case {
        const char* pl;
        int32_t id;
    };
    // Matching ignores case and finds a known name inside a longer text, so "Illumina HiSeq" hits.
    // The space in "ION TORRENT" breaks the match that "IonTorrent" gets. Unknown, empty and null
    // names all give -1.
    const Case cases[] = {{"ILLUMINA", 0},
                          {"Illumina HiSeq", 0},
                          {"solexa", 0},
                          {"SLX", 0},
                          {"solid", 1},
                          {"SOLiD 5500", 1},
                          {"PacBio", 2},
                          {"complete", 3},
                          {"ls454", 5},
                          {"454", 5},
                          {"IonTorrent", 6},
                          {"capillary", 8},
                          {"helicos", 9},
                          {"ION TORRENT", -1},
                          {"ONT", -1},
                          {"", -1},
                          {nullptr, -1},
                          // Names are tried in byte order: ILLUMINA before SOLID.
                          {"solid-illumina", 0}};
    for (const Case& c : cases) EXPECT_EQ(platformIdOf(c.pl), c.id) << (c.pl ? c.pl : "(null)");
}

TEST(CovariatesTest, ContextKeys) {
    const std::vector<uint8_t> q30(8, 30);
    struct Case {
        std::string bases;
        std::vector<uint8_t> quals;
        int32_t k;
        bool reverse;
        std::vector<int32_t> keys;
    };
    // A key is a base-4 number whose lowest digit is the oldest base of the window. With K 2, AC
    // is 0 + 1*4 = 4 and GT is 2 + 3*4 = 14; with K 3, ACG is 0 + 1*4 + 2*16 = 36. The missing key
    // is 4^K, so 16 or 64, and also marks positions with fewer than K good bases up to them in
    // sequencing order.
    const Case cases[] = {
        {"ACGTAC", q30, 2, false, {16, 4, 9, 14, 3, 4}},
        // Reverse: position 0 holds the complements of bases 1 and 0, oldest first.
        {"ACGTAC", q30, 2, true, {14, 9, 4, 3, 14, 16}},
        {"ACGTAC", q30, 3, false, {64, 64, 36, 57, 14, 19}},
        // Tails of quality <= 2 lie outside the good region.
        {"ACGTACGT", {2, 2, 30, 30, 30, 30, 30, 1}, 2, false, {16, 16, 16, 14, 3, 4, 9, 16}},
        {"ACGTACGT", {2, 2, 30, 30, 30, 30, 30, 1}, 2, true, {16, 16, 4, 3, 14, 9, 16, 16}},
        {"ACGTA", {3, 30, 30, 30, 3}, 2, false, {16, 4, 9, 14, 3}},
        {"ACGTA", {2, 2, 1, 0, 2}, 2, false, {16, 16, 16, 16, 16}},
        {"ACGTA", {30, 2, 2, 2, 2}, 2, false, {16, 16, 16, 16, 16}},
        // An N spoils the K windows that hold it; lower case counts as its base.
        {"ACNTAC", q30, 2, false, {16, 4, 16, 16, 3, 4}},
        {"ACNTAC", q30, 2, true, {14, 16, 16, 3, 14, 16}},
        {"acgtac", q30, 2, false, {16, 4, 9, 14, 3, 4}},
    };
    for (const Case& c : cases) {
        // q30 has eight entries for every case, so it is cut to the read's length.
        std::vector<uint8_t> quals(c.quals.begin(), c.quals.begin() + c.bases.size());
        EXPECT_EQ(contextKeys(c.bases, quals, c.k, c.reverse), c.keys)
            << c.bases << " k " << c.k << (c.reverse ? " reverse" : " forward");
    }
}

TEST(CovariatesTest, CycleKeyTable) {
    std::vector<int32_t> table;
    buildCycleKeyTable(3, -3, 3, table);
    // The table is four runs of M entries: first read forward (cycles 1, 2, 3), first read reverse
    // (3, 2, 1), second read forward (-1, -2, -3), second read reverse (-3, -2, -1). Each entry is
    // the cycle minus the low end, so cycle 1 gives 1 + 3 = 4.
    EXPECT_EQ(table, (std::vector<int32_t>{4, 5, 6, 6, 5, 4, 2, 1, 0, 0, 1, 2}));
    // A narrower range than the table: cycles outside it get the missing key 4.
    buildCycleKeyTable(3, -1, 2, table);
    EXPECT_EQ(table, (std::vector<int32_t>{2, 3, 4, 4, 3, 2, 0, 4, 4, 4, 4, 0}));
    // The low end lies above the high end, so no cycle is valid and all 4 * 2 entries hold the
    // missing key.
    buildCycleKeyTable(2, 1, 0, table);
    EXPECT_EQ(table, (std::vector<int32_t>(8, 1)));
}

TEST(CovariatesTest, DiscreteCycleKeys) {
    struct Case {
        int32_t length;
        bool second, reverse;
        std::vector<int32_t> cycles;
    };
    const Case cases[] = {
        {9, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {9, false, true, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {9, true, false, {-1, -2, -3, -4, -5, -6, -7, -8, -9}},
        {9, true, true, {-9, -8, -7, -6, -5, -4, -3, -2, -1}},
        {8, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {500, false, true, {}},
    };
    const int32_t missing = 1001;
    for (const Case& c : cases) {
        const std::string bases(c.length, 'A');
        CycleKeys keys = cycleKeys(bases, kPlatformIllumina, c.second, c.reverse, -500, 500, 500);
        std::vector<int32_t> cycles = c.cycles;
        if (cycles.empty())
            for (int32_t i = 0; i < c.length; ++i) cycles.push_back(c.length - i);
        EXPECT_EQ(keys.mismatch, keysOf(cycles)) << c.length << c.second << c.reverse;
        // Indels: the first and last four positions have no cycle.
        for (int32_t i = 0; i < c.length; ++i) {
            // At length 8 the two ends meet and no position has an indel cycle; at length 9 only
            // position 4 has one.
            const bool end = i < 4 || i >= c.length - 4;
            EXPECT_EQ(keys.indel[i], end ? missing : keys.mismatch[i]) << c.length << " at " << i;
        }
    }
    // The table's own M, not the range, sets where a reverse read starts.
    EXPECT_EQ(cycleKeys("ACG", kPlatformPacBio, false, true, -10, 10, 10).mismatch,
              (std::vector<int32_t>{13, 12, 11}));
}

TEST(CovariatesTest, CycleKeyErrors) {
    const std::string bases(501, 'A');
    try {
        cycleKeys(bases, kPlatformIllumina, false, false, -500, 500, 500);
        FAIL() << "no error for a 501-base read";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max "
            "argument "
            "to increase the maximum allowed value, which will increase the memory consumption");
    }
    // Flow platforms have no limit: the cycles past the range are missing.
    EXPECT_NO_THROW(cycleKeys(bases, kPlatformIonTorrent, false, false, -500, 500, 500));
    // -1 is also what platformIdOf returns for a name it does not know, so such a read group fails
    // here.
    for (int32_t id : {-1, 4, 10}) {
        try {
            cycleKeys("ACGT", id, false, false, -500, 500, 500);
            FAIL() << "no error for platform " << id;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: the specified platform index " +
                                                 std::to_string(id) + " is not supported");
        }
    }
}

TEST(CovariatesTest, FlowCycleKeys) {
    struct Case {
        std::string bases;
        bool second, reverse;
        std::vector<int32_t> cycles;
    };
    // One cycle is the flow order T, A, C, G, and a run of equal bases is read in one flow. In
    // TTACGGAT the bases TT, A, C, GG fit cycle 1; the next A needs a new round, cycle 2, and the
    // last T opens cycle 3.
    const Case cases[] = {
        {"TTACGGAT", false, false, {1, 1, 1, 1, 1, 1, 2, 3}},
        {"TTACGGAT", true, false, {-1, -1, -1, -1, -1, -1, -2, -3}},
        // Reverse: sequenced from the last base, the stored bases as they are.
        {"TTACGGAT", false, true, {4, 4, 3, 2, 1, 1, 1, 1}},
        // A base no flow reads takes the next cycle; so does any other byte
        // (which would otherwise never be consumed).
        {"TNA", false, false, {1, 2, 2}},
        {"TaA", false, false, {1, 2, 2}},
        {"G*T", true, false, {-1, -2, -2}},
    };
    for (const Case& c : cases) {
        CycleKeys keys = cycleKeys(c.bases, kPlatformLS454, c.second, c.reverse, -500, 500, 500);
        EXPECT_EQ(keys.mismatch, keysOf(c.cycles)) << c.bases << c.second << c.reverse;
        // Unlike the discrete platforms, flow platforms keep indel cycles at the read ends.
        EXPECT_EQ(keys.indel, keys.mismatch) << c.bases;
    }
    // Range -2..2: cycle 3 gets the missing key 5.
    EXPECT_EQ(cycleKeys("TATATA", kPlatformHelicos, false, false, -2, 2, 2).mismatch,
              (std::vector<int32_t>{3, 3, 4, 4, 5, 5}));
}

TEST(CovariatesTest, EstimateEmpiricalQuality) {
    struct Case {
        int64_t observations;
        int32_t maxQuality;
        double prior, errors;
        double quality, uncapped;
    };
    // Without observations the prior decides alone. 50 errors in 100 would be about quality 3 by
    // themselves, but the prior of 20 holds the estimate at 17. With 4000000 errors in 4000000000
    // the data win over the prior of 25: a rate of 1/1000 is quality 30. The maximum caps quality
    // only, so a maximum of 20 gives 20 while uncapped stays 30.
    const Case cases[] = {
        {0, 93, 30, 0, 30, 30},
        {0, 93, 0, 0, 1, 1},  // bin 0 has an infinite likelihood
        {100, 93, 20, 50, 17, 17},
        {1000, 93, 25, 10, 25, 25},
        {0, 20, 30, 0, 20, 30},
        // The distance to the prior is truncated, not rounded: 30.7 is as
        // near to 30 as to 31, and 30 explains the data better.
        {0, 93, 30.7, 0, 30, 30},
        {0, 93, 31, 0, 31, 31},
        // Past 2147483646 observations n and k scale down together.
        {4000000000, 93, 25, 4000000, 30, 30},
        {4000000000, 93, 25, 40000000, 20, 20},
    };
    for (const Case& c : cases) {
        const EmpiricalQuality q =
            estimateEmpiricalQuality(c.observations, c.maxQuality, c.prior, c.errors);
        EXPECT_EQ(q.quality, c.quality) << c.observations << " " << c.prior << " " << c.errors;
        EXPECT_EQ(q.uncapped, c.uncapped) << c.observations << " " << c.prior << " " << c.errors;
    }
}

}  // namespace plx
