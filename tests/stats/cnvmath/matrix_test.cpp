/*
 * Checks matrix storage and arithmetic, text output and the singular value decomposition, on small
 * hand-computed cases and against numpy. The matrix tests compare the raw data arrays, so they pin
 * the storage order as well as the values. In the decomposition tests compute() runs first and
 * fills the factors that pseudoInverse() and lowRank() then work from. The numpy comparison hands
 * one generated matrix to a Python script through a text file and reads back one line per result
 * array.
 */
#include "stats/cnvmath/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "stats/cnvmath/numpy.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;

TEST(Matrix, AccessorsProductsAndErrors) {
    RowMajorMatrix a(2, 3, {1, 2, 3, 4, 5, 6});
    ColumnMajorMatrix b(a);
    EXPECT_EQ(b.data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(b.rowMajorArray(), a.data);
    EXPECT_EQ(a.transpose().data, (std::vector<double>{1, 4, 2, 5, 3, 6}));

    // The factors use different storage orders on purpose. Entry (0,1) of the product is 1*4 + 2*5
    // + 3*6 = 32.
    ColumnMajorMatrix bt(a.transpose());  // 3 x 2
    RowMajorMatrix p(2, 2);
    a.multiply(bt, p);
    EXPECT_EQ(p.data, (std::vector<double>{14, 32, 32, 77}));

    // Operands are matched by row and column, not by array position: subtracting the raw arrays
    // would give 2 - 4 in the second place instead of 0.
    RowMajorMatrix d(2, 3);
    a.subtract(b, d);
    EXPECT_EQ(d.data, std::vector<double>(6, 0));
    a.add(b, d);
    EXPECT_EQ(d.data, (std::vector<double>{2, 4, 6, 8, 10, 12}));

    // Indices are zero-based, so row 2 of a 2 x 2 matrix and column 3 of a 2 x 3 one are the first
    // ones out of range.
    RowMajorMatrix sq(2, 2);
    EXPECT_THAT(testsupport::errorOf([&] { sq.get(2, 0); }),
                HasSubstr("Row/Column index exceeds the matrix dimension."));
    EXPECT_THAT(testsupport::errorOf([&] { b.set(0, 3, 1); }),
                HasSubstr("Row/Column index exceeds the matrix dimension."));
    // A 2 x 3 matrix cannot multiply another 2 x 3, as the inner dimensions 3 and 2 differ.
    RowMajorMatrix other(2, 3);
    EXPECT_THAT(testsupport::errorOf([&] { a.multiply(other, p); }),
                HasSubstr("Invalid matrix dimension."));
    EXPECT_THAT(testsupport::errorOf([&] { a.subtract(sq, d); }),
                HasSubstr("Invalid matrix dimension."));

    // With false the result is the variance, not its root: the mean is 5, the squared deviations
    // sum to 32, and the divisor is n - 1 = 7.
    const std::vector<double> var = RowMajorMatrix(1, 8, {2, 4, 4, 4, 5, 5, 7, 9}).rowStdDev(false);
    EXPECT_DOUBLE_EQ(var[0], 32.0 / 7);
}

TEST(Matrix, WriteText) {
    testsupport::TempDir dir;
    RowMajorMatrix a(2, 2, {1, 2.5, 0, 1e-7});
    // A row with an empty name starts directly with its first value, without a leading tab.
    a.writeText(dir.file("m.txt").c_str(), "h", {"r1", ""});
    EXPECT_EQ(testsupport::readFile(dir.file("m.txt")), "h\nr1\t1\t2.5\n0\t1e-07\n");
    EXPECT_THAT(testsupport::errorOf([&] { a.writeText(dir.file("no/such").c_str(), "", {}); }),
                HasSubstr("Failed to open file"));
}

TEST(Svd, RankChoiceAndPseudoInverseOfSmallCases) {
    // A requested rank of 0 or -1 leaves the choice to the function; a positive one is taken as
    // given but capped at the number of singular values, so 9 becomes 4.
    EXPECT_EQ(chooseRank({10, 5, 1, 1}, 0), 2);
    EXPECT_EQ(chooseRank({10, 5, 1, 1}, -1), 2);
    EXPECT_EQ(chooseRank({10, 5, 1, 1}, 3), 3);
    EXPECT_EQ(chooseRank({10, 5, 1, 1}, 9), 4);

    SvdMatrix id(2, 2);
    std::vector<double> identity{1, 0, 0, 1};
    ASSERT_TRUE(id.compute(identity, 'S', 'S', true));
    ASSERT_TRUE(id.pseudoInverse());
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(id.pinv[i], identity[i], 1e-15);

    // Orthonormal columns: the pseudo-inverse is the transpose.
    const double s = std::sqrt(0.5);
    std::vector<double> q{s, s, 0, -s, s, 0};  // 3 x 2 column-major
    SvdMatrix orth(3, 2);
    ASSERT_TRUE(orth.compute(q, 'S', 'S', true));
    ASSERT_TRUE(orth.pseudoInverse());
    const std::vector<double> expected{s, -s, s, s, 0, 0};  // 2 x 3 column-major
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(orth.pinv[i], expected[i], 1e-15);

    // After a rejected job letter there are no factors, and the dependent steps must report
    // failure too.
    SvdMatrix bad(2, 2);
    EXPECT_FALSE(bad.compute(identity, 'X', 'S', true));
    EXPECT_FALSE(bad.pseudoInverse());
    EXPECT_FALSE(bad.lowRank(1));
}

// Decomposition, pseudo-inverse and the reduced-rank product of a random
// 40 x 7 matrix equal numpy's (vectors up to sign).
TEST(Svd, MatchesNumpy) {
    REQUIRE_NUMPY();
    testsupport::TempDir dir;
    const int m = 40, n = 7;
    std::vector<double> a(m * n);
    // A fixed seed makes every run use the same matrix. The shift keeps 53 bits, so the division
    // by 2^53 is exact and the entries lie in [-0.5, 0.5).
    uint64_t x = 12345;
    for (double& v : a) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
    }
    std::ostringstream text;
    // 17 significant digits let numpy read back exactly the same doubles.
    text.precision(17);
    for (double v : a) text << v << "\n";
    testsupport::writeFile(dir.file("a.txt"), text.str());
    // Each array is transposed before it is flattened, which prints it in column-major order. The
    // lines become ref[0] to ref[4]: s, U, VT, the pseudo-inverse, and the first three columns of
    // U scaled by their singular values.
    testsupport::writeFile(dir.file("svd.py"), R"(
import sys, numpy as np
a = np.loadtxt(sys.argv[1]).reshape((7, 40)).T  # column-major input
u, s, vt = np.linalg.svd(a, full_matrices=False)
p = np.linalg.pinv(a, rcond=0)
r = 3
low = u[:, :r] * s[:r]
for arr in (s, u.T.ravel(), vt.T.ravel(), p.T.ravel(), low.T.ravel()):
    print(' '.join(repr(float(v)) for v in arr))
)");
    const std::string out = testsupport::checkedCapture(numpyPython + " " + dir.file("svd.py") + " " +
                                                        dir.file("a.txt"));
    std::vector<std::vector<double>> ref;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        ref.emplace_back();
        for (double v; in >> v;) ref.back().push_back(v);
    }
    ASSERT_EQ(ref.size(), 5u);

    SvdMatrix svd(m, n);
    std::vector<double> input = a;
    ASSERT_TRUE(svd.compute(input, 'S', 'S', true));
    EXPECT_EQ(input, a);  // worked on a copy
    ASSERT_TRUE(svd.pseudoInverse());
    ASSERT_TRUE(svd.lowRank(3));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(svd.S[i], ref[0][i], 1e-10);
    for (int l = 0; l < n; ++l) {
        // Per singular vector, one sign for U's column and VT's row.
        const double sign = svd.U[l * m] * ref[1][l * m] < 0 ? -1 : 1;
        for (int i = 0; i < m; ++i) EXPECT_NEAR(sign * svd.U[l * m + i], ref[1][l * m + i], 1e-10);
        for (int j = 0; j < n; ++j)
            EXPECT_NEAR(sign * svd.VT[l + j * n], ref[2][l + j * n], 1e-10);
        // The reduced product holds scaled columns of U without VT, so it flips sign along with U.
        if (l < 3) {
            for (int i = 0; i < m; ++i)
                EXPECT_NEAR(sign * svd.lowRankProduct[l * m + i], ref[4][l * m + i], 1e-10);
        }
    }
    // No sign correction here: in the pseudo-inverse each left vector is multiplied by its right
    // partner, and a common flip cancels.
    for (int i = 0; i < m * n; ++i) EXPECT_NEAR(svd.pinv[i], ref[3][i], 1e-10);
}

}  // namespace
}  // namespace plx
