/*
 * Checks how a genome index is chosen, filled and moved to new file offsets. The first test drives
 * createGenomeIndex with index files beside local and remote names and looks at the dynamic type
 * it returns. The contig tests build finished per-contig indexes through a helper and hand them
 * over to a LinearIndex, which keeps the contig order and the record total. The last tests call
 * OffsetRebaser directly, first with an empty block map, where one shift serves the whole shard,
 * then with a map whose segments each have their own shift.
 */
#include "readdata/vcf/genomeindex.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/tabix.h"
#include "support/remotescheme.h"
#include "support/testsupport.h"

namespace plx {

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The concrete class expected behind the GenomeIndex pointer, LinearIndex or Tabix.
enum class Kind { kLinear, kTabix };

struct KindCase {
    const char* path;  // relative to the temporary directory
    bool withIdx;
    bool withTbi;
    Kind expected;
};

// An existing ".idx" gives the linear kind and, failing that, a ".tbi" gives tabix. With neither,
// a name ending in exactly ".gz" gives tabix; the match is case-sensitive, so ".GZ" stays linear.
TEST(CreateGenomeIndex, ChoosesKindFromIndexFilesThenExtension) {
    const KindCase cases[] = {
        {"a.vcf", true, false, Kind::kLinear},
        {"b.vcf", true, true, Kind::kLinear},  // ".idx" wins over ".tbi"
        {"c.vcf", false, true, Kind::kTabix},
        {"d.vcf.gz", false, false, Kind::kTabix},
        {"e.vcf.gz", true, false, Kind::kLinear},
        {"f.vcf.GZ", false, false, Kind::kLinear},
        {"g.vcf.gzip", false, false, Kind::kLinear},
        {"h.vcf", false, false, Kind::kLinear},
        {"dir.gz/plain", false, false, Kind::kLinear},  // only the base name counts
        {"dir.x/i.gz", false, false, Kind::kTabix},
    };
    // Each row has its own file name, because index files written for one row stay in the
    // directory while the later ones run.
    TempDir dir;
    std::filesystem::create_directories(dir.file("dir.gz"));
    std::filesystem::create_directories(dir.file("dir.x"));
    GenomeIndex::Param param;
    param.format = "vcf";
    param.coarse = true;
    // The index files beside a remote name are found through its scheme.
    testsupport::RemoteScheme scheme(dir.path);
    for (const KindCase& c : cases) {
        const std::string path = dir.file(c.path);
        // The index files are empty and the data file itself is never created, so the choice can
        // rest only on names and on which files exist.
        if (c.withIdx) writeFile(path + ".idx", "");
        if (c.withTbi) writeFile(path + ".tbi", "");
        // The remote name must lead to the same kind as the local path, since both refer to the
        // same directory.
        for (const std::string& name : {path, testsupport::RemoteScheme::url(c.path)}) {
            SCOPED_TRACE(name);
            std::unique_ptr<GenomeIndex> index = createGenomeIndex(name.c_str(), param);
            ASSERT_TRUE(index);
            if (c.expected == Kind::kLinear)
                EXPECT_TRUE(dynamic_cast<LinearIndex*>(index.get()));
            else
                EXPECT_TRUE(dynamic_cast<Tabix*>(index.get()));
            // Constructed with the parameters, empty and unloaded.
            EXPECT_EQ(index->format, "vcf");
            EXPECT_TRUE(index->coarse);
            EXPECT_FALSE(index->keepAll);
            EXPECT_TRUE(index->contigs.empty());
            EXPECT_TRUE(index->indices.empty());
        }
    }
}

// Builds an index of the given number of one-base records at 0, 100, 200 and so on, with the third
// argument growing as 10, 20, 30. It calls init, add and finish in that order and passes ownership
// to the caller.
std::unique_ptr<GenomeIndex::ContigIndex> finishedContigIndex(GenomeIndex& index, const char* name,
                                                              int records) {
    auto ci = index.newContigIndex(name);
    ci->init(0);
    for (int k = 0; k < records; ++k)
        ci->add(uint32_t(100 * k), uint32_t(100 * k + 1), 10 * (k + 1));
    ci->finish();
    return ci;
}

TEST(GenomeIndexContigs, SetContigsThenAddContigIndexKeepsOrderAndTotals) {
    LinearIndex index{GenomeIndex::Param{}};
    index.setContigs({{"chr2", 0, 500}, {"chr1", 0, 700}});
    ASSERT_EQ(index.indices.size(), 2u);
    // A null result does not tell a contig without an index from an unknown one; the contigs list
    // has to be consulted for that.
    EXPECT_EQ(index.getContigIndex("chr1"), nullptr);  // known, no index yet
    EXPECT_EQ(index.getContigIndex("chrX"), nullptr);  // unknown

    index.addContigIndex(finishedContigIndex(index, "chr1", 3));
    // A name missing from the list goes to its end, with length 0.
    index.addContigIndex(finishedContigIndex(index, "chrUn", 4));

    // Adding an index for a listed contig fills its place and keeps the length from setContigs, so
    // chr1 stays second with 700.
    ASSERT_EQ(index.contigs.size(), 3u);
    EXPECT_EQ(index.contigs[0].name, "chr2");
    EXPECT_EQ(index.contigs[1].name, "chr1");
    EXPECT_EQ(index.contigs[1].length, 700u);
    EXPECT_EQ(index.contigs[2].name, "chrUn");
    EXPECT_EQ(index.contigs[2].length, 0u);
    // The total sums the records of the added indexes, 3 + 4.
    EXPECT_EQ(index.total, 7);
    ASSERT_NE(index.getContigIndex("chrUn"), nullptr);
    EXPECT_EQ(index.getContigIndex("chrUn")->count, 4);
    EXPECT_EQ(index.getContigIndex("chr2"), nullptr);
    EXPECT_EQ(index.getContigIndex(nullptr), nullptr);
}

// EXPECT_DEATH runs its statement in a child process, so the second addContigIndex ends only that
// child and the parent's index keeps its single entry.
TEST(GenomeIndexContigsDeathTest, SecondIndexForOneContigIsAProgrammingError) {
    LinearIndex index{GenomeIndex::Param{}};
    index.addContigIndex(finishedContigIndex(index, "chr1", 1));
    EXPECT_DEATH(index.addContigIndex(finishedContigIndex(index, "chr1", 1)), "");
}

struct RebaseCase {
    int64_t offset;
    int64_t expected;
};

// Without a map the shift is the receiver's end minus the shard's begin. For the second rebaser
// that is 5000 - 100 = 4900, so 450 becomes 5350.
TEST(OffsetRebaser, EmptyMapShiftsByReceiverEndMinusShardBegin) {
    const BlockMap map;
    // Shard bytes [0, 300) land at output offset 5000.
    OffsetRebaser rebase(map, 0, 5000);
    for (RebaseCase c : {RebaseCase{0, 5000}, {120, 5120}, {300, 5300}})
        EXPECT_EQ(rebase(c.offset), c.expected) << c.offset;
    OffsetRebaser shifted(map, 100, 5000);
    EXPECT_EQ(shifted(100), 5000);
    EXPECT_EQ(shifted(450), 5350);
}

TEST(OffsetRebaser, BlockMapTakesTheGreatestKeyNotAbove) {
    // Builds a BGZF virtual offset: the block's file offset above the low 16 bits, the position
    // within the uncompressed block in them.
    auto voff = [](int64_t block, int64_t within) { return (block << 16) | within; };
    // The copy began inside source block 100 and its tail landed in output
    // block 7000 at 20; whole blocks from source block 160 on land at 7010.
    const BlockMap map{{voff(100, 500), voff(7000, 20)}, {voff(160, 0), voff(7010, 0)}};
    // The receiver end is 0 here and has no part in the expected values, which follow from the map
    // alone.
    OffsetRebaser rebase(map, voff(100, 500), 0);
    // The distance from the chosen key is added to its mapped value. Offset (170, 5) lies 10
    // blocks and 5 bytes past key (160, 0) and gives (7020, 5); (100, 900) lies 400 past (100,
    // 500) and gives (7000, 420). The last row steps backwards, so a lookup may not assume rising
    // offsets.
    const RebaseCase cases[] = {
        {voff(100, 500), voff(7000, 20)},  {voff(100, 900), voff(7000, 420)},
        {voff(160, 0), voff(7010, 0)},     {voff(170, 5), voff(7020, 5)},
        {voff(175, 30), voff(7025, 30)},    // the shard's end, in its last block
        {voff(100, 600), voff(7000, 120)},  // back to the first segment
    };
    for (const RebaseCase& c : cases) EXPECT_EQ(rebase(c.offset), c.expected) << c.offset;
}

}  // namespace

}  // namespace plx
