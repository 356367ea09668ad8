/*
 * Checks the log10 helpers in double and in float: the lookup tables behind them, exact and
 * table-driven sums of log10 values, normalisation, factorials and binomials. Expected values are
 * independent constants, and most cases sit on a boundary such as the last table entry, an empty
 * range, an infinity or NaN. The tables are shared by the whole process, so the length checks hold
 * only while no test grows them in this process. Growth is therefore exercised in a child process
 * at the end.
 */
#include "stats/log10math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace plx {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const float kInff = std::numeric_limits<float>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected values below were computed once with mpmath at 50 digits and
// rounded to double (float expectations are those doubles rounded to float):
// log10(n), log10(n!) = log10(factorial(n)), log10(binomial(n, k)),
// log10(1 + 10^-x), 10^(-q/10) and 1 - 10^(-b/10) - 10^(-a/10).
const double kLog10Of2 = 0.3010299956639812;
const double kLog10Of3 = 0.47712125471966244;

// Runs in the static initialisation of this file, which may come before that
// of the tables' own file.
const double kSumBeforeMain = approximateLog10SumLog10(0.0, 0.0);
// Stored rather than tested here, because the value has to be computed before main and gtest
// assertions belong inside a test.
const float kSumBeforeMainf = approximateLog10SumLog10f(0.0f, 0.0f);

// Plain equality already covers infinities of the same sign, but NaN never equals itself and needs
// its own branch. Callers add a tolerance check with ||, which a NaN or an infinite difference
// cannot pass.
bool sameValue(double expected, double actual) {
    return expected == actual || (std::isnan(expected) && std::isnan(actual));
}

TEST(Log10Tables, UsableFromStaticInitialisers) {
    EXPECT_EQ(kLog10Of2, kSumBeforeMain);
    EXPECT_FLOAT_EQ(static_cast<float>(kLog10Of2), kSumBeforeMainf);
}

// Must run with the tables as first built: 201 entries cover the integers 0 to 200. Any growth in
// the same process would break these counts.
TEST(Log10Tables, StartUpLengthsAndEntries) {
    const Log10TableRefs<double>& d = log10TableRefs();
    const Log10TableRefs<float>& f = log10TableRefsf();
    const Log10Tables<double>& dt = log10math_detail::doubleTables();
    const Log10Tables<float>& ft = log10math_detail::floatTables();
    EXPECT_EQ(254, d.qualPairMax);
    EXPECT_EQ(254, f.qualPairMax);
    for (size_t size : {d.log10Values.size(), d.log10Factorials.size(), f.log10Values.size(),
                        f.log10Factorials.size()})
        EXPECT_EQ(201u, size);
    // One correction for each difference from 0 to 8 in steps of 0.0001, both ends included: 8 /
    // 0.0001 + 1 = 80001.
    EXPECT_EQ(80001u, dt.log10SumCorrection.size());
    EXPECT_EQ(80001u, ft.log10SumCorrection.size());
    EXPECT_EQ(128u, d.phredErrorProb.size());
    EXPECT_EQ(128u, f.phredErrorProb.size());
    // One entry per unordered pair of qualities 0 to 254, stored as a triangle: 255 * 256 / 2 =
    // 32640.
    EXPECT_EQ(32640u, d.qualPairNoErrorProb.size());
    EXPECT_EQ(32640u, f.qualPairNoErrorProb.size());

    // Entry 0 is the logarithm of zero and must be minus infinity, so that a zero count acts as
    // probability zero in later sums.
    EXPECT_EQ(-kInf, d.log10Values[0]);
    EXPECT_EQ(-kInff, f.log10Values[0]);
    EXPECT_DOUBLE_EQ(2.298853076409707, d.log10Values[199]);
    EXPECT_FLOAT_EQ(2.298853076409707f, f.log10Values[199]);
    EXPECT_EQ(0.0, d.log10Factorials[0]);
    EXPECT_EQ(0.0, d.log10Factorials[1]);
    EXPECT_NEAR(18.386124616877716, d.log10Factorials[20], 1e-14);
    EXPECT_NEAR(374.89688864004023, d.log10Factorials[200], 1e-11);
    // A float running sum of 200 terms.
    EXPECT_NEAR(374.89688864004023, f.log10Factorials[200], 2e-3);

    // Index i stands for a difference of i / 10000, so 12345 holds log10(1 + 10^-1.2345) and 80000
    // holds the value for a difference of 8.
    const struct {
        int index;
        double expected;
    } corrections[] = {{0, kLog10Of2},
                       {1, 0.3009799985422126},
                       {12345, 0.02459951242555513},
                       {80000, 4.342944797317794e-09}};
    for (const auto& c : corrections) {
        // Within the rounding of 1 + 10^-x to double.
        EXPECT_NEAR(c.expected, dt.log10SumCorrection[c.index], 1e-16) << c.index;
        EXPECT_FLOAT_EQ(static_cast<float>(c.expected), ft.log10SumCorrection[c.index]) << c.index;
    }

    // Samples both ends of the 128 entries, 0 and 127. Quality 0 means certain error, hence
    // probability 1.
    const struct {
        int q;
        double expected;
    } phred[] = {{0, 1.0},
                 {3, 0.5011872336272722},
                 {10, 0.1},
                 {37, 0.00019952623149688796},
                 {127, 1.9952623149688797e-13}};
    // Tolerances cover the rounding of -q/10 before the power (the float
    // table divides in float).
    for (const auto& p : phred) {
        // The tolerance scales with the value; a fixed one would accept almost anything for
        // entries as small as 2e-13.
        EXPECT_NEAR(p.expected, d.phredErrorProb[p.q], p.expected * 1e-14) << p.q;
        EXPECT_NEAR(p.expected, f.phredErrorProb[p.q], p.expected * 3e-6) << p.q;
    }
}

TEST(Log10Tables, QualPairNoErrorProb) {
    const Log10TableRefs<double>& d = log10TableRefs();
    const Log10TableRefs<float>& f = log10TableRefsf();
    // The first quality must not be the smaller one, because the triangle stores only a >= b. For
    // (30, 20) the errors are 0.001 and 0.01, which leaves 0.989. Where the two errors add up to 1
    // or more the entry is 0, not a negative number.
    const struct {
        int a, b;
        double expected;
    } cases[] = {
        {0, 0, 0.0},  // error probabilities sum to 2
        {3, 3, 0.0},  // sum just above 1
        {4, 3, 0.10070559581923047},
        {30, 20, 0.989},
        {100, 20, 0.9899999999},  // difference 80: both terms
        {101, 20, 0.99},          // difference 81: the smaller one dropped
        {254, 254, 1.0},          // 1 - 2e-25.4 rounds to 1
    };
    for (const auto& c : cases) {
        // Row a starts after the 1 + 2 + ... + a entries of the rows before it, so (4, 3) is at 10
        // + 3 = 13.
        int index = c.a * (c.a + 1) / 2 + c.b;
        EXPECT_NEAR(c.expected, d.qualPairNoErrorProb[index], 4e-16) << c.a << "," << c.b;
        // Exact equality: the float table must hold the double entries rounded once, not results
        // of separate float arithmetic.
        EXPECT_EQ(static_cast<float>(d.qualPairNoErrorProb[index]), f.qualPairNoErrorProb[index]);
    }
    // (254, 254) is the last entry.
    EXPECT_EQ(d.qualPairNoErrorProb.size() - 1, 254u * 255 / 2 + 254);
}

TEST(Log10SumLog10, Ranges) {
    // An empty range and a range of zeros in linear space both give minus infinity. The third case
    // is log10(0.1 + 0.01 + 0.001) = log10(0.111). A NaN does not always win: {0, NaN} gives NaN,
    // while {-inf, NaN} stays at minus infinity.
    const struct {
        std::vector<double> values;
        double expected;
    } cases[] = {
        {{}, -kInf},
        {{-kInf, -kInf}, -kInf},
        {{0, 0}, kLog10Of2},
        {{-1, -2, -3}, -0.9546770212133425},
        {{-kInf, -1}, -1},
        {{5}, 5},
        {{kNaN, 0}, kNaN},
        {{0, kNaN}, kNaN},
        {{-kInf, kNaN}, -kInf},  // a NaN after the first never becomes the maximum
    };
    for (const auto& c : cases) {
        double sum = log10SumLog10(c.values.data(), c.values.data() + c.values.size());
        EXPECT_TRUE(sameValue(c.expected, sum) || std::fabs(c.expected - sum) < 1e-15)
            << c.values.size() << " values: " << sum;
        // Conversion to float keeps infinities and NaN, so the same cases serve the float version
        // with a wider tolerance.
        std::vector<float> fv(c.values.begin(), c.values.end());
        float sumf = log10SumLog10f(fv.data(), fv.data() + fv.size());
        EXPECT_TRUE(sameValue(static_cast<float>(c.expected), sumf) ||
                    std::fabs(c.expected - sumf) < 1e-6)
            << c.values.size() << " values: " << sumf;
    }

    // The leading 7 lies outside the ranges that start at 1. If it were read by mistake the sum
    // would be about 7 instead of log10(2). The end index is exclusive and defaults to the
    // vector's size.
    const std::vector<double> v = {7, 0, 0};
    EXPECT_NEAR(kLog10Of2, log10SumLog10(v, 1, 3), 1e-15);
    EXPECT_NEAR(kLog10Of2, log10SumLog10(v, 1), 1e-15);
    EXPECT_EQ(-kInf, log10SumLog10(v, 2, 2));
    const std::vector<float> vf = {7, 0, 0};
    EXPECT_FLOAT_EQ(static_cast<float>(kLog10Of2), log10SumLog10f(vf, 1, 3));
    EXPECT_FLOAT_EQ(static_cast<float>(kLog10Of2), log10SumLog10f(vf, 1));
    // A start equal to the size is a valid, empty range.
    EXPECT_EQ(-kInff, log10SumLog10f(vf, 3));
}

// The function takes the larger value and adds the correction stored for the difference, rounded
// to the nearest 0.0001. A difference of 7.99996 is 79999.6 steps and so lands on entry 80000.
TEST(ApproximateLog10SumLog10, TableDrivenSums) {
    EXPECT_EQ(kLog10Of2, approximateLog10SumLog10(0, 0));
    // Minus infinity is the log10 of zero and must leave the other operand unchanged, in either
    // position.
    EXPECT_EQ(-3.0, approximateLog10SumLog10(-kInf, -3));
    EXPECT_EQ(-3.0, approximateLog10SumLog10(-3, -kInf));
    EXPECT_EQ(-kInf, approximateLog10SumLog10(-kInf, -kInf));
    // A difference of exactly 8 takes no correction; just below 8 takes the last entry.
    EXPECT_EQ(2.0, approximateLog10SumLog10(2, -6));
    EXPECT_EQ(2.0, approximateLog10SumLog10(-6, 2));
    // (Neighbouring entries differ by about 1e-12 there.)
    EXPECT_NEAR(4.342944797317794e-09, approximateLog10SumLog10(0, -7.99996), 1e-16);
    // Within half a table step of the exact sum, in either order.
    EXPECT_NEAR(-0.8806689519339055, approximateLog10SumLog10(-1, -1.5), 2.5e-5);
    EXPECT_EQ(approximateLog10SumLog10(-1, -1.5), approximateLog10SumLog10(-1.5, -1));
    // The three-argument form adds the last two values first. The sums are approximate, so another
    // grouping could give slightly different bits, and this equality fixes the order.
    EXPECT_EQ(approximateLog10SumLog10(-1, approximateLog10SumLog10(-2, -3)),
              approximateLog10SumLog10(-1, -2, -3));
    // Two lookups are involved, so the bound is twice the 2.5e-5 allowed for a single one.
    EXPECT_NEAR(-0.9546770212133425, approximateLog10SumLog10(-1, -2, -3), 5e-5);
    // Outside the defined cases: no table read out of bounds.
    EXPECT_TRUE(std::isnan(approximateLog10SumLog10(kNaN, 0)));
    EXPECT_TRUE(std::isnan(approximateLog10SumLog10(0, kNaN)));
    // The difference of two equal infinities is NaN, which cannot serve as a table index, yet the
    // result must still be infinity.
    EXPECT_EQ(kInf, approximateLog10SumLog10(kInf, kInf));
    EXPECT_EQ(kInf, approximateLog10SumLog10(kInf, 0));
}

TEST(ApproximateLog10SumLog10, FloatTwin) {
    EXPECT_EQ(static_cast<float>(kLog10Of2), approximateLog10SumLog10f(0, 0));
    EXPECT_EQ(-3.0f, approximateLog10SumLog10f(-kInff, -3));
    EXPECT_EQ(-kInff, approximateLog10SumLog10f(-kInff, -kInff));
    EXPECT_EQ(2.0f, approximateLog10SumLog10f(2, -6));
    EXPECT_FLOAT_EQ(static_cast<float>(4.342944797317794e-09),
                    approximateLog10SumLog10f(0, -7.99996f));
    // Slightly wider than the 2.5e-5 used for doubles, to leave room for float rounding on top of
    // the table step.
    EXPECT_NEAR(-0.8806689519339055, approximateLog10SumLog10f(-1, -1.5f), 3e-5);
    EXPECT_EQ(approximateLog10SumLog10f(-1, approximateLog10SumLog10f(-2, -3)),
              approximateLog10SumLog10f(-1, -2, -3));
    EXPECT_TRUE(std::isnan(approximateLog10SumLog10f(std::nanf(""), 0)));
    EXPECT_EQ(kInff, approximateLog10SumLog10f(kInff, kInff));
}

TEST(NormalizeFromLog10, Variants) {
    // subtractMaxOnly takes precedence: the first two cases differ only in keepLog10 and give the
    // same result. With both flags off, weights 1 and 3 become 0.25 and 0.75; with keepLog10 alone
    // the same fractions come back as log10 values. When every entry is minus infinity there is
    // nothing to scale by, and the result is NaN.
    const struct {
        std::vector<double> input;
        bool keepLog10, subtractMaxOnly;
        std::vector<double> expected;
    } cases[] = {
        {{-3, -1}, false, true, {-2, 0}},
        {{-3, -1}, true, true, {-2, 0}},
        {{0, kLog10Of3}, false, false, {0.25, 0.75}},
        {{0, kLog10Of3}, true, false, {-0.6020599913279624, -0.12493873660829995}},
        {{-kInf, -kInf}, false, false, {kNaN, kNaN}},
        {{-kInf, -kInf}, true, false, {kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        // Normalisation overwrites its input, so each of the three variants gets a fresh copy of
        // the case.
        std::vector<double> v = c.input;
        normalizeFromLog10(v.data(), v.data() + v.size(), c.keepLog10, c.subtractMaxOnly);
        std::vector<double> viaVector = c.input;
        normalizeFromLog10(viaVector, c.keepLog10, c.subtractMaxOnly);
        std::vector<float> vf(c.input.begin(), c.input.end());
        normalizeFromLog10f(vf, c.keepLog10, c.subtractMaxOnly);
        for (size_t i = 0; i < v.size(); ++i) {
            SCOPED_TRACE(testing::Message()
                         << "case " << c.input[0] << "," << c.input[1] << " flags " << c.keepLog10
                         << c.subtractMaxOnly << " entry " << i);
            EXPECT_TRUE(sameValue(c.expected[i], v[i]) || std::fabs(c.expected[i] - v[i]) < 1e-15)
                << v[i];
            // The pointer and the vector overload must agree exactly, not just within the
            // tolerance.
            EXPECT_TRUE(sameValue(v[i], viaVector[i]));
            EXPECT_TRUE(sameValue(static_cast<float>(c.expected[i]), vf[i]) ||
                        std::fabs(c.expected[i] - vf[i]) < 1e-6)
                << vf[i];
        }
    }

    // Start equals end, so the range is empty and the element behind the pointer must keep its
    // value.
    double untouched[1] = {-5};
    normalizeFromLog10(untouched, untouched, false, false);
    EXPECT_EQ(-5.0, untouched[0]);
    float untouchedf[1] = {-5};
    normalizeFromLog10f(untouchedf, untouchedf, true, false);
    EXPECT_EQ(-5.0f, untouchedf[0]);
}

TEST(Log10Int, TableAndComputedValues) {
    EXPECT_EQ(-kInf, log10Int(0));
    EXPECT_TRUE(std::isnan(log10Int(-1)));
    EXPECT_EQ(0.0, log10Int(1));
    // 200 is the last argument served by the start-up table; 201 is the first that has to be
    // computed.
    EXPECT_EQ(log10TableRefs().log10Values[200], log10Int(200));
    EXPECT_DOUBLE_EQ(2.303196057420489, log10Int(201));  // past the table
    EXPECT_DOUBLE_EQ(3.0, log10Int(1000));

    EXPECT_EQ(-kInff, log10Intf(0));
    EXPECT_TRUE(std::isnan(log10Intf(-1)));
    EXPECT_EQ(log10TableRefsf().log10Values[200], log10Intf(200));
    // Past the table the float version must equal the double result rounded to float.
    EXPECT_EQ(static_cast<float>(2.303196057420489), log10Intf(201));
}

TEST(Log10Factorial, TableAndLgammaBoundary) {
    EXPECT_EQ(0.0, log10Factorial(0));
    EXPECT_TRUE(std::isnan(log10Factorial(-1)));
    EXPECT_EQ(log10TableRefs().log10Factorials[200], log10Factorial(200));
    EXPECT_NEAR(374.89688864004023, log10Factorial(200), 1e-11);
    // Arguments above 200 go through lgamma and are held to a relative 4e-16, about 1.5e-13 here.
    // That is tighter than the 1e-11 allowed for the table entry just below the boundary.
    EXPECT_NEAR(377.20008469746074, log10Factorial(201), 377.2 * 4e-16);
    EXPECT_NEAR(35659.45427452078, log10Factorial(10000), 35659.5 * 4e-16);

    EXPECT_EQ(0.0f, log10Factorialf(0));
    EXPECT_TRUE(std::isnan(log10Factorialf(-1)));
    EXPECT_EQ(log10TableRefsf().log10Factorials[200], log10Factorialf(200));
    EXPECT_FLOAT_EQ(static_cast<float>(377.20008469746074), log10Factorialf(201));
    EXPECT_FLOAT_EQ(static_cast<float>(35659.45427452078), log10Factorialf(10000));
}

TEST(Log10Binomial, Coefficient) {
    // A negative n, a negative k or a k above n gives NaN rather than minus infinity. Choosing
    // none or all must give exactly 0, hence the zero tolerance. The ordinary case is log10(120)
    // for 10 over 3.
    const struct {
        int n, k;
        double expected;
        double tolerance;
    } cases[] = {
        {3, 5, kNaN, 0},
        {-1, 0, kNaN, 0},
        {5, -1, kNaN, 0},
        {5, 0, 0.0, 0},
        {5, 5, 0.0, 0},
        {10, 3, 2.0791812460476247, 1e-14},
        {300, 150, 88.9720162219214, 1e-12},  // lgamma beyond the table
    };
    for (const auto& c : cases) {
        double r = log10BinomialCoefficient(c.n, c.k);
        EXPECT_TRUE(sameValue(c.expected, r) || std::fabs(c.expected - r) <= c.tolerance)
            << c.n << "," << c.k << ": " << r;
        // The float tolerance is relative for results above 1 and absolute below, so that for 300
        // over 150 it grows to about 9e-4.
        float rf = log10BinomialCoefficientf(c.n, c.k);
        EXPECT_TRUE(sameValue(static_cast<float>(c.expected), rf) ||
                    std::fabs(c.expected - rf) <= 1e-5 * std::fmax(1, c.expected))
            << c.n << "," << c.k << ": " << rf;
    }
}

TEST(Log10Binomial, Probability) {
    // The first case is 120 * 0.3^3 * 0.7^7, about 0.267. A log10 probability slightly above 0 is
    // treated as rounding noise up to 1e-18 and rejected beyond that. At p = 0 or p = 1 a term
    // with a zero count must contribute nothing; zero times minus infinity would otherwise turn
    // the answer into NaN.
    const struct {
        int n, k;
        double log10p;
        double expected;
    } cases[] = {
        {10, 3, std::log10(0.3), -0.5737687096935901},
        {5, 3, 2e-18, kNaN},   // above the 1e-18 slack
        {5, 3, 1e-19, 1.0},    // log10(1 - p) taken as 0: log10(10) + 3e-19
        {5, 3, 0, -kInf},      // p = 1 with failures
        {5, 5, 0, 0.0},        // p = 1, all successes: probability 1
        {5, 0, -kInf, 0.0},    // p = 0, no successes: probability 1
        {5, 2, -kInf, -kInf},  // p = 0 with successes
        {0, 0, 0, 0.0},
        {3, 5, -1, kNaN},
        {-1, 0, -1, kNaN},
    };
    for (const auto& c : cases) {
        double r = log10BinomialProbability(c.n, c.k, c.log10p);
        EXPECT_TRUE(sameValue(c.expected, r) || std::fabs(c.expected - r) < 1e-14)
            << c.n << "," << c.k << "," << c.log10p << ": " << r;
        // Both 2e-18 and 1e-19 are well within float's range, so the cast keeps them on their own
        // sides of the slack.
        float rf = log10BinomialProbabilityf(c.n, c.k, static_cast<float>(c.log10p));
        EXPECT_TRUE(sameValue(static_cast<float>(c.expected), rf) ||
                    std::fabs(c.expected - rf) < 1e-5)
            << c.n << "," << c.k << "," << c.log10p << ": " << rf;
    }
}

// The tables are process-wide and only grow, so growth is checked in a child
// process; the other tests keep the start-up lengths.
std::string growthMismatches() {
    // Collects failures as text instead of using gtest assertions, because the child can report
    // only through stderr and its exit code.
    std::string bad;
    auto check = [&bad](bool ok, const char* what) {
        if (!ok) bad += std::string(what) + "\n";
    };
    // These references are taken before the growth and read after it, so they must keep showing
    // the current tables.
    const Log10TableRefs<double>& d = log10TableRefs();
    const Log10TableRefs<float>& f = log10TableRefsf();
    growLog10Caches(300);
    growLog10Cachesf(300);
    check(d.log10Values.size() == 300 && d.log10Factorials.size() == 300, "double length 300");
    check(f.log10Values.size() == 300 && f.log10Factorials.size() == 300, "float length 300");
    // Stops here on a wrong length, since the checks below index up to 299 and would read past a
    // shorter table.
    if (!bad.empty()) return bad;
    check(std::fabs(d.log10Factorials[299] - 612.0086817890539) < 1e-10, "double log10 299!");
    check(std::fabs(f.log10Factorials[299] - 612.0086817890539) < 5e-3, "float log10 299!");
    check(log10Factorial(299) == d.log10Factorials[299], "log10Factorial reads the grown table");
    // 250 lies beyond the start-up table, so a match shows that the lookup limit moved along with
    // the data.
    check(log10Int(250) == d.log10Values[250] &&
              std::fabs(d.log10Values[250] - std::log10(250.0)) < 1e-15,
          "grown log10Values");
    // Asking for 250 entries after 300 must change neither the lengths nor the stored values.
    const double before = d.log10Factorials[299];
    growLog10Caches(250);
    growLog10Cachesf(250);
    check(d.log10Values.size() == 300 && f.log10Values.size() == 300, "tables never shrink");
    check(d.log10Factorials[299] == before, "entries unchanged");
    return bad;
}

TEST(Log10TablesDeathTest, GrowthExtendsAndNeverShrinks) {
    // The child prints any mismatches and exits with 1. _Exit skips static destructors and exit
    // handlers, and the growth disappears with the child, so the parent keeps its 201 entries.
    EXPECT_EXIT(
        {
            std::string bad = growthMismatches();
            std::fputs(bad.c_str(), stderr);
            std::_Exit(bad.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace plx
