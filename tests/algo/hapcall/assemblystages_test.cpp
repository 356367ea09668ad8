#include "algo/hapcall/assemblystages.h"

#include <gtest/gtest.h>

#include <string>

namespace plx {
namespace {

// Which assemblers each assemble_mode runs, below and above the resampling
// depth, and with given alleles.
TEST(ChooseAssemblers, ByModeDepthAndGivenAlleles) {
    struct Case {
        int32_t mode;
        bool hasGiven;
        int32_t depth;
        const char* expected;  // local, feature, featureWhenFew, multiKmer as 0/1
    } cases[] = {
        {0, false, 50, "1000"},  {1, false, 50, "1000"},  {1, false, 500, "0100"},
        {4, false, 50, "1010"},  {4, false, 500, "0110"}, {2, false, 50, "0100"},
        {3, false, 500, "1100"}, {9, false, 50, "1001"},  {12, false, 500, "0111"},
        {5, false, 50, "0000"},  {2, true, 500, "1000"},  {10, true, 50, "1001"},
    };
    for (const Case& c : cases) {
        const AssemblerChoice a = chooseAssemblers(c.mode, c.hasGiven, c.depth, 100);
        const std::string got = std::string() + char('0' + a.local) + char('0' + a.feature) +
                                char('0' + a.featureWhenFew) + char('0' + a.multiKmer);
        EXPECT_EQ(got, c.expected) << c.mode << " given " << c.hasGiven << " depth " << c.depth;
    }
}

}  // namespace
}  // namespace plx
