/*
 * Checks the two-sided Fisher exact test on 2x2 tables stored row by row in four ints. Small
 * tables are compared with hand-counted answers, deep ones with their downscaled form, and random
 * ones with scipy. The table argument is writable and a deep table is scaled in place, so a test
 * that needs the original cells again must keep its own copy.
 */
#include "stats/fisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

TEST(FisherExactTest, EmptyTiedAndUnitTables) {
    const int target = 200;
    int empty[4] = {0, 0, 0, 0};
    EXPECT_EQ(fisherExactTest(&target, empty), 1.0);
    // The two tables {0,3,3,0} and {3,0,0,3} are equally likely: both count.
    int tied[4] = {0, 3, 3, 0};
    // With all margins 3 there are C(6,3) = 20 arrangements, and each of the two extreme tables
    // covers one of them, so p = 2/20.
    EXPECT_NEAR(fisherExactTest(&target, tied), 0.1, 1e-12);
    const int unit[4] = {1, 1, 1, 1};
    // C(2,1) * C(2,1) / C(4,2) = 4/6, the probability of this one table and not a p-value.
    EXPECT_NEAR(hypergeometricProb(unit), 4.0 / 6.0, 1e-12);
}

TEST(FisherExactTest, ScalesOnlyTablesAboveTwiceTheTarget) {
    const int target = 200;
    int big[4] = {500, 100, 300, 100};  // 1000 reads: scaled by 0.2
    int scaledCopy[4] = {100, 20, 60, 20};
    EXPECT_DOUBLE_EQ(fisherExactTest(&target, big), fisherExactTest(&target, scaledCopy));
    // The call above has already rewritten big, so this checks the side effect on the caller's
    // array.
    EXPECT_EQ(std::vector<int>(big, big + 4), (std::vector<int>{100, 20, 60, 20}));
    int four[4] = {150, 50, 120, 80};  // 400 reads: left as is
    fisherExactTest(&target, four);
    EXPECT_EQ(std::vector<int>(four, four + 4), (std::vector<int>{150, 50, 120, 80}));
    // The sum is 1001, so the factor is 200/1001: 333 becomes 66.5, 334 becomes 66.7 and 1 becomes
    // 0.2, all cut down to whole reads.
    int odd[4] = {333, 333, 334, 1};  // cells truncated after scaling
    fisherExactTest(&target, odd);
    EXPECT_EQ(std::vector<int>(odd, odd + 4), (std::vector<int>{66, 66, 66, 0}));
}

// Two-sided p-values of random unscaled tables against scipy. Tables with a
// same-margin neighbour whose exact probability is within 1e-6 of the
// observed one (but not equal) are left out: the two tie rules differ there.
TEST(FisherExactTest, MatchesScipyOnRandomTables) {
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import scipy' 2>/dev/null") == 0,
                      "/usr/bin/python3 with scipy is missing");
    std::mt19937 rng(8119);
    std::vector<std::array<int, 4>> tables;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // The largest bound gives at most 4 * 100 = 400 reads, exactly twice the target, so none
        // of these tables is scaled and scipy sees the same cells.
        const int bound = i % 3 == 0 ? 8 : i % 3 == 1 ? 40 : 100;
        std::array<int, 4> t{};
        for (int& cell : t) cell = int(rng() % uint32_t(bound + 1));
        if (i % 5 == 0) t[rng() % 4] = 0;
        tables.push_back(t);
        input += std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) +
                 " " + std::to_string(t[3]) + "\n";
    }
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("tables.txt"), input);
    // With fixed margins a table's probability is proportional to 1 / product of its cell
    // factorials, so the script compares neighbours in exact integers.
    testsupport::writeFile(dir.file("fisher.py"), R"(
import math, sys
from scipy.stats import fisher_exact
def weight(t):
    return math.prod(math.factorial(x) for x in t)
for line in open(sys.argv[1]):
    t = [int(x) for x in line.split()]
    p = fisher_exact([[t[0], t[1]], [t[2], t[3]]], alternative='two-sided')[1]
    obs = weight(t)
    ambiguous = 0
    for sign in (1, -1):
        k = 1
        while True:
            u = [t[0] - sign * k, t[1] + sign * k, t[2] + sign * k, t[3] - sign * k]
            if min(u) < 0:
                break
            w = weight(u)
            if w != obs and abs(w - obs) * 10**6 < max(w, obs):
                ambiguous = 1
            k += 1
    print(repr(p), ambiguous)
)");
    const std::string out = testsupport::checkedCapture(
        "/usr/bin/python3 " + dir.file("fisher.py") + " " + dir.file("tables.txt"));
    std::istringstream lines(out);
    const int target = 200;
    int compared = 0;
    for (const auto& t : tables) {
        double expected = 0;
        int ambiguous = 0;
        ASSERT_TRUE(lines >> expected >> ambiguous) << "scipy gave fewer values";
        // Skipped only after its line has been read, which keeps the output in step with the
        // tables.
        if (ambiguous) continue;
        int table[4] = {t[0], t[1], t[2], t[3]};
        const double p = fisherExactTest(&target, table);
        const std::string what = std::to_string(t[0]) + "," + std::to_string(t[1]) + "," +
                                 std::to_string(t[2]) + "," + std::to_string(t[3]);
        // Below 1e-6 a relative bound would fall under 1e-12, so the absolute 1e-12 applies.
        if (expected < 1e-6)
            EXPECT_NEAR(p, expected, std::max(1e-12, expected * 1e-6)) << what;
        else
            EXPECT_NEAR(p, expected, expected * 1e-6) << what;
        ++compared;
    }
    // Fails if the tie filter drops so many tables that the comparison means little.
    EXPECT_GT(compared, 250);
}

}  // namespace

}  // namespace plx
