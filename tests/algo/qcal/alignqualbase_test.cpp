/*
 * Checks the registry and key layout behind base quality recalibration counts. Platform names map
 * to ids, read groups map to an index shared by groups, cells and keyIndex, and the maximum cycle
 * sets how many cells a read group needs. Registration comes first, because the const lookup finds
 * only what was registered earlier. Each test builds its own AlignQualBase, so no state passes
 * between them.
 */
#include "algo/qcal/alignqualbase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {

TEST(AlignQualBaseTest, RegisterPlatform) {
    struct Case {
        const char* pl;
        int32_t id;
        const char* warning;
    };
    const Case cases[] = {
        {"Illumina HiSeq", 0, ""},
        {"ls454", 5, ""},
        // SOLiD is known but refused when counting; the warning keeps the text as given.
        {"solid", -1,
         "Warning: Unsupported platform: solid, no recalibration will be performed. \n"},
        {"nanopore", -1,
         "Warning: Unsupported platform: nanopore, no recalibration will be performed. \n"},
        {nullptr, -1, ""},
    };
    // One object takes all cases, so the map checked after the loop shows what they left together:
    // refused and null names add no entry.
    AlignQualBase counts;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(counts.registerPlatform(c.pl), c.id);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
    EXPECT_EQ(counts.platformOfPL,
              (std::map<std::string, int32_t>{{"Illumina HiSeq", 0}, {"ls454", 5}}));
}

TEST(AlignQualBaseTest, ReadGroupRegistry) {
    AlignQualBase counts;
    testing::internal::CaptureStderr();
    counts.getRGId("rg1", "FC1", "ILLUMINA");
    counts.getRGId("rg2", "FC1", "illumina");  // same PU: same index, first platform kept
    counts.getRGId("rg3", nullptr, "SOLEXA");
    counts.getRGId("pb", "FC9", "PACBIO");   // keyed by its bare ID
    counts.getRGId("sd", nullptr, "SOLiD");  // registered, never counted
    testing::internal::GetCapturedStderr();

    // Five registrations give four groups because rg1 and rg2 share PUFC1. The assertions stop the
    // test before the loop could index past a shorter vector.
    ASSERT_EQ(counts.groups.size(), 4u);
    ASSERT_EQ(counts.cells.size(), 4u);
    const std::vector<std::pair<int32_t, std::string>> groups = {
        {0, "PUFC1"}, {0, "RGrg3"}, {2, "pb"}, {-1, "RGsd"}};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(counts.groups[i].platform, groups[i].first) << i;
        EXPECT_EQ(counts.groups[i].key, groups[i].second) << i;
        EXPECT_EQ(counts.keyIndex.at(groups[i].second), int32_t(i));
        // Registering a read group leaves its cell pointer null, so code that reads cells must
        // expect that.
        EXPECT_EQ(counts.cells[i], nullptr);
    }
    // The bare key pb is in groups and keyIndex but has no entry here.
    EXPECT_EQ(counts.keyMembers,
              (std::map<std::string, std::vector<std::string>>{
                  {"PUFC1", {"rg1", "rg2"}}, {"RGrg3", {"rg3"}}, {"RGsd", {"sd"}}}));

    const AlignQualBase& lookup = counts;
    struct Case {
        const char *rg, *pu, *pl;
        int32_t index;
    };
    // A given PU decides the key with no fallback to the ID: rg3 with FC3 seeks PUFC3 and gets -1,
    // though RGrg3 exists. The bare key needs the exact text PACBIO, so PacBio or a null PL misses
    // pb.
    const Case cases[] = {
        {"rg2", "FC1", nullptr, 0},   {"other", "FC1", "ILLUMINA", 0},
        {"rg3", nullptr, nullptr, 1}, {"rg3", "FC3", nullptr, -1},
        {"pb", "FC9", "PACBIO", 2},   {"pb", "FC9", nullptr, -1},
        {"pb", nullptr, nullptr, -1}, {"pb", "FC9", "PacBio", -1},
        {"sd", nullptr, "SOLiD", 3},  {"none", nullptr, nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lookup.getRGId(c.rg, c.pu, c.pl), c.index)
            << c.rg << " " << (c.pl ? c.pl : "(no PL)");
}

TEST(AlignQualBaseTest, MaxCycleSizesTheCycleCovariate) {
    AlignQualBase counts;
    EXPECT_EQ(counts.cycleMin, -500);
    EXPECT_EQ(counts.cycleMax, 500);
    ASSERT_EQ(counts.cycleKeyTable.size(), 2000u);
    // Quality cells, then (4^K + 1) context and 1002 cycle keys per quality.
    EXPECT_EQ(counts.eventCells[RecalEvent::kMismatch], 95 + 17 * 94 + 1002 * 94);
    EXPECT_EQ(counts.eventCells[RecalEvent::kInsertion], 95 + 65 * 94 + 1002 * 94);
    EXPECT_EQ(counts.eventCells[RecalEvent::kDeletion], counts.eventCells[RecalEvent::kInsertion]);
    // 95881 mismatch cells plus twice 100393 for insertions and deletions.
    EXPECT_EQ(counts.cellsPerReadGroup, 296667);

    counts.setMaxCycle(1000);
    EXPECT_EQ(counts.args.maximum_cycle_value, 1000);
    EXPECT_EQ(counts.cycleMin, -1000);
    EXPECT_EQ(counts.cycleMax, 1000);
    // Raising the limit by 500 adds 500 cycles on each side of zero, so 1000 keys for each of 94
    // qualities in each of three event kinds.
    EXPECT_EQ(counts.cellsPerReadGroup, 296667 + 3 * 1000 * 94);
    // A 1000-cycle read is now within range, reverse second of pair: cycle -1000 is key 0.
    const std::string bases(1000, 'C');
    std::vector<int32_t> mismatch(bases.size()), indel(bases.size());
    computeCycleKeys(bases.data(), 1000, kPlatformIllumina, true, true, counts.cycleMin,
                     counts.cycleMax, counts.cycleKeyTable.data(), counts.args.maximum_cycle_value,
                     mismatch.data(), indel.data());
    EXPECT_EQ(mismatch.front(), 0);
    // The last base is cycle -1, and -1 - (-1000) = 999.
    EXPECT_EQ(mismatch.back(), 999);
    // Cycles -1000 to 1000 take keys 0 to 2000; 2001 is the extra last key, so this base gets no
    // indel cycle.
    EXPECT_EQ(indel.front(), 2001);
}

}  // namespace plx
