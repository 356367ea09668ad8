#include "stats/ranksum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plx {

namespace {

const double kInfinity = std::numeric_limits<double>::infinity();

struct InverseCase {
    double arg;
    double expected;
};

void expectRelative(double expected, double actual, double tolerance, double arg) {
    EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected))
        << "argument " << std::hexfloat << arg << " expected " << expected << " got " << actual;
}

// Expected values: mpmath at 50 digits on the exact binary argument (erfinv,
// or Newton steps on ln erfc(x) = ln a for the tails). Hex arguments are the
// doubles next to a region border.
TEST(ErfInv, MatchesHighPrecisionValuesAcrossRegions) {
    const InverseCase cases[] = {
        {1e-300, 8.86226925452758e-301},
        {0.1, 0.08885599049425769},
        {0.5, 0.4769362762044699},
        {0.8, 0.9061938024368233},  // last central argument
        {0x1.999999999999bp-1, 0.9061938024368236},
        {0.9, 1.1630871536766743},
        {0.9975, 2.1378252338818555},  // last middle argument
        {0x1.feb851eb851edp-1, 2.137825233881865},
        {0.99751, 2.138682657665477},
        {0.999999, 3.458910737275499},
        {0.999999999999, 5.042031898572696},
        {0x1.ffffffffffffcp-1, 5.74587239219118},
        {-0.5, -0.4769362762044699},
        {-0.99999, -3.123413274341571},
    };
    for (const auto& c : cases) expectRelative(c.expected, erfInv(c.arg), 1e-15, c.arg);
    // Above 1 - 5e-16 the tail series is used slightly outside [-1, 1].
    expectRelative(5.8635847487551676, erfInv(0x1.fffffffffffffp-1), 1e-12, 0x1.fffffffffffffp-1);
}

TEST(ErfInv, DomainEdges) {
    EXPECT_EQ(kInfinity, erfInv(1));
    EXPECT_EQ(-kInfinity, erfInv(-1));
    EXPECT_EQ(0, erfInv(0));
    EXPECT_EQ(0, erfInv(1.5));
    EXPECT_EQ(0, erfInv(-2));
    EXPECT_TRUE(std::isnan(erfInv(std::nan(""))));
}

TEST(ErfcInv, MatchesHighPrecisionValuesAcrossRegions) {
    const InverseCase cases[] = {
        {0.5, 0.4769362762044699},
        {0.2, 0.9061938024368232},  // last central argument
        {0x1.9999999999999p-3, 0.9061938024368232},
        {1.5, -0.4769362762044699},
        {1.8, -0.9061938024368233},
        {0x1.ccccccccccccep+0, -0.9061938024368238},
        {0.0025, 2.1378252338818506},  // last middle argument
        {0x1.47ae147ae147ap-9, 2.137825233881851},
        {1e-10, 4.572824967389486},
        {5e-16, 5.735694354927136},  // last tail argument
        {0x1.203af9ee75615p-51, 5.735694354927136},
        {1e-100, 15.065574702592645},
        {1e-300, 26.209469960516124},
        {5e-324, 27.21329321081295},
        {0x1.fffffffffffffp+0, -5.805018683193453},
        {1.9975, -2.1378252338818555},
        {0x1.ff5c28f5c28f7p+0, -2.137825233881874},
        {0x1.0000000000001p+0, -1.9678190753608283e-16},
    };
    for (const auto& c : cases) expectRelative(c.expected, erfcInv(c.arg), 1e-15, c.arg);
}

TEST(ErfcInv, DomainEdges) {
    EXPECT_EQ(0, erfcInv(1));
    EXPECT_EQ(kInfinity, erfcInv(0));
    EXPECT_EQ(-kInfinity, erfcInv(2));
    EXPECT_TRUE(std::isnan(erfcInv(-0.1)));
    EXPECT_TRUE(std::isnan(erfcInv(2.1)));
    EXPECT_TRUE(std::isnan(erfcInv(std::nan(""))));
}

TEST(ChebyshevSeries, CentralSeriesSpansTheCentralRegion) {
    // At t = -1 (y -> 0) the quotient erfinv(y)/y tends to sqrt(pi)/2; at
    // t = 1 (y = 0.8) it is erfinv(0.8)/0.8 (mpmath).
    EXPECT_NEAR(0.886226925452758, chebyshevSeries(ErfInvSeries::central, -1), 1e-15);
    EXPECT_NEAR(1.132742253046029, chebyshevSeries(ErfInvSeries::central, 1), 1e-15);
}

// Expected z-scores from the raw samples, independently of the tie-group rank
// arithmetic (Python fractions + mpmath): U counts pairs with sample 1 higher
// (ties 1/2); the exact z enumerates every m-subset of the pooled values
// (itertools.combinations), p = P(U < U_obs) + P(U = U_obs) / 2 and
// z = sqrt(2) erfinv(2p - 1); the normal z is
// (2U - mn - g) / sqrt(mn(N + 1)/3 (1 - sum(t^3 - t)/(N^3 - N))).
struct RankSumCase {
    const char* name;
    int m;
    int n;
    RankTieGroups groups;
    int direction;
    double expected;
};

TEST(RankSum, MatchesIndependentlyComputedZ) {
    const RankSumCase cases[] = {
        // {1, 2, 2} against {2, 3, 3, 5}: p = 3/70.
        {"small tied exact", 3, 4, {{1, 0}, {2, 1}, {0, 2}, {0, 1}}, 0, -1.718451543391025},
        // Groups with both counts 0 contribute nothing.
        {"empty groups",
         3,
         4,
         {{0, 0}, {1, 0}, {2, 1}, {0, 0}, {0, 2}, {0, 1}},
         0,
         -1.718451543391025},
        // {1,1,2,3,5,5,6,8,9} against {2,3,3,4,4,6,7,7,9}: exact, p = 14659/48620;
        // the normal approximation would give -0.48844215265275154.
        {"nine by nine is exact",
         9,
         9,
         {{2, 0}, {1, 1}, {1, 2}, {0, 2}, {2, 0}, {1, 1}, {0, 2}, {1, 0}, {1, 1}},
         0,
         -0.5200870850773074},
        // The same samples with 10 added to sample 1, and then swapped.
        {"ten by nine is normal",
         10,
         9,
         {{2, 0}, {1, 1}, {1, 2}, {0, 2}, {2, 0}, {1, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 0}},
         0,
         -0.08204645576412417},
        {"nine by ten is normal",
         9,
         10,
         {{0, 2}, {1, 1}, {2, 1}, {2, 0}, {0, 2}, {1, 1}, {2, 0}, {0, 1}, {1, 1}, {0, 1}},
         0,
         0.08204645576412417},
        // Observed deviation 2U - mn = -3: a positive direction moves the
        // correction's sign, by 2/sqrt(V) in all.
        {"direction of the same sign",
         10,
         9,
         {{2, 0}, {1, 1}, {1, 2}, {0, 2}, {2, 0}, {1, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 0}},
         -1,
         -0.08204645576412417},
        {"direction of the opposite sign",
         10,
         9,
         {{2, 0}, {1, 1}, {1, 2}, {0, 2}, {2, 0}, {1, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 0}},
         5,
         -0.16409291152824834},
        // Standard normal quantile of 0.25.
        {"one against one", 1, 1, {{1, 0}, {0, 1}}, 0, -0.6744897501960817},
        {"one against one, higher", 1, 1, {{0, 1}, {1, 0}}, 0, 0.6744897501960817},
    };
    for (const auto& c : cases) {
        RankSumTest test{c.direction};
        EXPECT_NEAR(c.expected, test.mannWhitneyZ(c.m, c.n, c.groups), 1e-14) << c.name;
    }
}

TEST(RankSum, TenByTenWithoutTiesFullySeparated) {
    RankTieGroups lower, higher;
    for (int i = 0; i < 10; ++i) lower.push_back({1, 0});
    for (int i = 0; i < 10; ++i) lower.push_back({0, 1});
    for (int i = 0; i < 10; ++i) higher.push_back({0, 1});
    for (int i = 0; i < 10; ++i) higher.push_back({1, 0});
    // W = 0, sgn = -1, V = 700.
    EXPECT_DOUBLE_EQ(-99 / std::sqrt(700.0), RankSumTest{}.mannWhitneyZ(10, 10, lower));
    EXPECT_DOUBLE_EQ(99 / std::sqrt(700.0), RankSumTest{}.mannWhitneyZ(10, 10, higher));
}

TEST(RankSum, EmptySampleIsNaN) {
    EXPECT_TRUE(std::isnan(RankSumTest{}.mannWhitneyZ(0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(RankSumTest{}.mannWhitneyZ(3, 0, {{3, 0}})));
    EXPECT_TRUE(std::isnan(RankSumTest{}.mannWhitneyZ(12, 0, {{12, 0}})));
}

TEST(RankSum, AllValuesTied) {
    // Normal path: exactly 0, whatever the direction.
    EXPECT_EQ(0.0, RankSumTest{}.mannWhitneyZ(15, 12, {{15, 12}}));
    EXPECT_EQ(0.0, RankSumTest{3}.mannWhitneyZ(15, 12, {{15, 12}}));
    // Exact path: p2 = 1, so z is -sqrt(2) * 0.
    double z = RankSumTest{}.mannWhitneyZ(3, 4, {{3, 4}});
    EXPECT_EQ(0.0, z);
    EXPECT_TRUE(std::signbit(z));
}

TEST(RankSum, DirectionDoesNotChangeTheExactPath) {
    const RankTieGroups groups = {{1, 0}, {2, 1}, {0, 2}, {0, 1}};
    const double z = mannWhitneyZExact(3, 4, groups);
    for (int direction : {-1, 0, 1, 7})
        EXPECT_EQ(z, RankSumTest{direction}.mannWhitneyZ(3, 4, groups));
}

}  // namespace

}  // namespace plx
