// The base likelihood table that the pileup stages add.
#include "algo/hapcall/pileup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace plx {
namespace {

// Entries by the formulas with exact sums; the table's sums are
// table-based, hence the tolerance.
TEST(BaseLikelihoodTable, RowsForHaploidAndDiploid) {
    auto exact = [](int ploidy, int e, double hit, double miss) {
        if (e == 0) return hit;
        if (e == ploidy) return miss;
        return std::log10((ploidy - e) * std::pow(10.0, hit) + e * std::pow(10.0, miss)) -
               std::log10(double(ploidy));
    };
    for (int ploidy : {1, 2}) {
        BaseLikelihoodTable table(ploidy);
        for (int q : {1, 2, 10, 30, 60, 255}) {
            const double error = std::pow(10.0, -q / 10.0);
            const double hit = std::log10(1 - error);
            const double miss = -q / 10.0 - std::log10(3.0);
            for (int e = 0; e <= ploidy; ++e) {
                EXPECT_NEAR(table[size_t(q)][e], exact(ploidy, e, hit, miss), 1e-3)
                    << ploidy << " q" << q << " e" << e;
            }
            // The activity rows model at least two copies.
            for (int e = 0; e <= 2; ++e) {
                EXPECT_NEAR(table[257 + size_t(q)][e], exact(2, e, hit, miss), 1e-3)
                    << ploidy << " q" << q << " e" << e;
            }
            if (ploidy == 2) {
                EXPECT_EQ(table[257 + size_t(q)], table[size_t(q)]);
            }
        }
        const double hit = std::log10(1 - std::pow(10.0, -4.5));
        for (int e = 0; e <= ploidy; ++e) {
            EXPECT_NEAR(table[256][e], exact(ploidy, e, hit, -4.5), 1e-3) << ploidy << " e" << e;
        }
        EXPECT_EQ(table[0][0], -INFINITY);  // quality 0: every base an error
    }
}

}  // namespace
}  // namespace plx
