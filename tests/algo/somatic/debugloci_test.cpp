// The parsing of the traced loci and their levels.
#include "algo/somatic/debugloci.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/allelecontigs.h"

namespace plx {
namespace {

TEST(DebugLoci, EntriesAndLevel) {
    DebugLoci loci;
    loci.parse("chr1:101-200,bad:x-y,chr2#3", {});
    EXPECT_EQ(loci.level, 3);
    EXPECT_EQ(loci.levelAt("chr1", 100), 3);
    EXPECT_EQ(loci.levelAt("chr1", 99), 0);
    EXPECT_EQ(loci.levelAt("chr1", 200), 0);
    EXPECT_EQ(loci.levelAt("chr2", 5), 3);
    loci.parse("*", {});
    EXPECT_EQ(loci.levelAt("anything", 5), 1);
}

// Among the reference's contigs a piece reads as --interval reads it: a
// contig's whole name is that contig, and a piece naming two is skipped,
// saying which.
TEST(DebugLoci, PiecesNameContigsAsIntervalDoes) {
    const ContigLengths contigs = contigLengthsOf(testsupport::kAlleleContigs);
    DebugLoci loci;
    testing::internal::CaptureStderr();
    loci.parse("HLA-A*01:01:01:01,HLA-B*07:02:01:01,chr1:100-200#2", contigs);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Interval string HLA-B*07:02:01:01 in dbgloc is ambiguous: it "
                                   "names the whole of contig HLA-B*07:02:01:01 "
                                   "(HLA-B*07:02:01:01:1-600) and HLA-B*07:02:01:1-1"));
    const struct {
        const char* contig;
        int64_t position;
        int32_t level;
    } cases[] = {
        {"HLA-A*01:01:01:01", 3000, 2}, {"HLA-A*01:01:01", 0, 0}, {"HLA-B*07:02:01:01", 0, 0},
        {"HLA-B*07:02:01", 0, 0},       {"chr1", 99, 2},          {"chr1", 200, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(loci.levelAt(c.contig, c.position), c.level) << c.contig;
}

}  // namespace
}  // namespace plx
