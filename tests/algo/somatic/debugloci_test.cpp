// The parsing of the traced loci and their levels.
#include "algo/somatic/debugloci.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

TEST(DebugLoci, EntriesAndLevel) {
    DebugLoci loci;
    loci.parse("chr1:101-200,bad:x-y,chr2#3");
    EXPECT_EQ(loci.level, 3);
    EXPECT_EQ(loci.levelAt("chr1", 100), 3);
    EXPECT_EQ(loci.levelAt("chr1", 99), 0);
    EXPECT_EQ(loci.levelAt("chr1", 200), 0);
    EXPECT_EQ(loci.levelAt("chr2", 5), 3);
    loci.parse("*");
    EXPECT_EQ(loci.levelAt("anything", 5), 1);
}

}  // namespace
}  // namespace plx
