// Duplicate detection of one window: which pair, far-mate and single records
// stay, optical-duplicate counting, the counters of owned reads, and the mate
// fixes of pairs, score-file mates and the "fixmate" pass.
#include "algo/dedup/markdup.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/mateinfo.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "windowfixture.h"

namespace plx {

namespace {

using testsupport::NamedRead;
using testsupport::WindowFixture;

// Score-file mates by read name; counts the lookups.
class FakeMates : public MateInfoBase {
  public:
    const MateInfoRecord* lookup(const Read* read) const override {
        ++lookups;
        auto it = records.find(read->name);
        return it == records.end() ? nullptr : &it->second;
    }
    std::map<std::string, MateInfoRecord> records;
    mutable int lookups = 0;
};

constexpr uint16_t kPairedFirst = 0x41;    // paired, first in pair, forward
constexpr uint16_t kPairedSecondRev = 0x91;  // paired, second in pair, reverse

// A window on chr1 (chr2 beside it) with one library, reads added in list
// order.
struct MarkFixture : WindowFixture {
    NamedRead* add(const std::string& name, int32_t pos, const std::string& cigar, uint16_t flag,
                   int32_t mateTid = 0, int32_t matePos = -1, int32_t tid = 0, uint8_t qual = 30) {
        return addRead(name, tid, pos, cigar, flag, (flag & 0x1) ? mateTid : -1, matePos, qual);
    }

    void run(uint32_t lower, uint32_t start, uint32_t end, int32_t pixelDistance = -1,
             bool fixing = false) {
        markDup(params, context, mates, lower, start, end, reads, duplicates, libraries, counters,
                pixelDistance, histograms, fixing ? &fixes : nullptr);
    }
    void run() { run(0, 0, 1000000); }

    std::set<std::string> duplicateNames() const {
        std::set<std::string> names;
        for (const Read* read : duplicates) names.insert(read->name);
        return names;
    }
    bool isDuplicate(const Read* read) const { return duplicates.count(read) != 0; }

    FakeMates mates;
    ZorarParams params;
    std::vector<int32_t> libraries{0};  // reads without a read group: library 0
    std::vector<LibraryCounters> counters{1};
    std::vector<Histogram> histograms{Histogram::opticalDuplicates()};
    DuplicateSet duplicates;
    MateFixMap fixes;
};

}  // namespace

TEST(MarkDup, PairTieBreaks) {
    struct PairSpec {
        const char* name;
        int32_t pos;
        const char* cigar;  // all have ten bases and a 5' end at 100
        uint8_t qual;
    };
    struct Case {
        const char* what;
        int32_t nameTieBreak;
        std::vector<PairSpec> pairs;  // in list order
        const char* kept;
    };
    const Case cases[] = {
        {"higher score stays", 0, {{"hi", 100, "10M", 31}, {"lo", 100, "10M", 30}}, "hi"},
        {"end 1 further left stays, later in list", 0, {{"right", 102, "2S8M", 30}, {"left", 100, "10M", 30}}, "left"},
        {"equal starts: earlier in list", 0, {{"b", 100, "10M", 30}, {"a", 100, "10M", 30}}, "b"},
        {"name switch: smallest name", 1, {{"b", 100, "10M", 30}, {"a", 100, "10M", 30}}, "a"},
        {"name switch beats position", 1, {{"a", 102, "2S8M", 30}, {"b", 100, "10M", 30}}, "a"},
        {"name switch, score first", 1, {{"b", 100, "10M", 31}, {"a", 100, "10M", 30}}, "b"},
    };
    for (const Case& c : cases) {
        for (bool reversedList : {false, true}) {
            if (reversedList && c.nameTieBreak == 0) continue;  // order matters there
            MarkFixture f;
            f.params.nameTieBreak = c.nameTieBreak;
            // The list order is the table's, whatever the positions.
            std::vector<PairSpec> pairs = c.pairs;
            if (reversedList) std::swap(pairs[0], pairs[1]);
            for (const PairSpec& p : pairs) {
                f.add(p.name, p.pos, p.cigar, kPairedFirst | 0x20, 0, 300, 0, p.qual);
            }
            for (const PairSpec& p : pairs) f.add(p.name, 300, "10M", kPairedSecondRev, 0, p.pos, 0, p.qual);
            f.run();
            std::set<std::string> expected;
            for (const PairSpec& p : c.pairs)
                if (std::string(p.name) != c.kept) expected.insert(p.name);
            EXPECT_EQ(f.duplicateNames(), expected) << c.what << (reversedList ? ", list reversed" : "");
            EXPECT_EQ(f.duplicates.size(), 2u) << c.what;  // both reads of the duplicate pair
        }
    }
}

TEST(MarkDup, EqualFivePrimeEndsMakeTheFirstReadEndOne) {
    // Both pairs have both 5' ends at 100. End 1 is the reverse read, first
    // in the list: c's starts further left, so c stays, although d's forward
    // read comes first.
    MarkFixture f;
    f.add("c", 91, "10M", kPairedSecondRev, 0, 100);
    f.add("d", 95, "6M", kPairedSecondRev, 0, 100, 0, 50);  // 6 x 50 = 10 x 30
    f.add("d", 100, "10M", kPairedFirst | 0x20, 0, 95);
    f.add("c", 100, "10M", kPairedFirst | 0x20, 0, 91);
    f.run();
    EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"d"});
}

TEST(MarkDup, DifferentKeysAreNoDuplicates) {
    MarkFixture f;
    f.add("base", 100, "10M", kPairedFirst | 0x20, 0, 300);
    f.add("otherMateEnd", 100, "10M", kPairedFirst | 0x20, 0, 301);
    f.add("otherStrand", 100, "10M", kPairedFirst, 0, 300);
    f.add("base", 300, "10M", kPairedSecondRev, 0, 100);
    f.add("otherStrand", 300, "10M", 0x81, 0, 100);
    f.add("otherMateEnd", 301, "10M", kPairedSecondRev, 0, 100);
    f.run();
    EXPECT_TRUE(f.duplicates.empty());
}

TEST(MarkDup, FarMatesFromTheScoreFile) {
    // Reads on chr1 with mates on chr2: the mate's 5' end and score come from
    // its record.
    {
        MarkFixture f;
        f.add("x", 100, "10M", kPairedFirst, 1, 500);
        f.add("y", 100, "10M", kPairedFirst, 1, 500, 0, 31);
        f.mates.records["x"] = {600, 495, 0x91, 1000, 4};
        f.mates.records["y"] = {600, 495, 0x91, 100, 2};
        f.run();
        EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"y"});  // x's mate scores higher
        f.mates.records["y"].unclippedPos = 496;
        f.duplicates.clear();
        f.run();
        EXPECT_TRUE(f.duplicates.empty());
    }
    // On chr2 with mates on chr1 the records flip and take the mate's
    // ordinal: the smaller ordinal stays whatever the window order.
    {
        MarkFixture f;
        f.add("first", 100, "10M", kPairedFirst, 0, 500, 1);
        f.add("second", 100, "10M", kPairedFirst, 0, 500, 1);
        f.mates.records["first"] = {510, 500, 0x81, 300, 9};
        f.mates.records["second"] = {510, 500, 0x81, 300, 3};
        f.run();
        EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"first"});
    }
    // Window orders count back from the calc start: a pair before it beats
    // a flipped record of ordinal 1 with the same key and start.
    {
        MarkFixture f;
        f.add("u1", 100, "10M", 0x0);
        f.add("u2", 200, "10M", 0x0);
        f.add("pair", 300, "10M", kPairedFirst | 0x20, 0, 1000);
        f.add("pair", 1000, "10M", kPairedSecondRev, 0, 300);
        f.add("far", 1000, "10M", kPairedSecondRev, 0, 300);  // its mate is not in the list
        f.mates.records["far"] = {310, 300, 0x61, 300, 1};
        f.run(1000, 1000, 2000);
        EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"far"});
    }
    // Mates missing from the score file are never duplicates.
    {
        MarkFixture f;
        f.add("x", 100, "10M", kPairedFirst, 1, 500);
        f.add("y", 100, "10M", kPairedFirst, 1, 500, 0, 40);
        f.add("z", 100, "10M", kPairedFirst, 1, 500, 0, 50);
        f.run();
        EXPECT_TRUE(f.duplicates.empty());
        EXPECT_EQ(f.mates.lookups, 3);
    }
}

TEST(MarkDup, ClipZeroUsesAlignedEnds) {
    // Same aligned ends, different soft clips; mates far on chr1 with
    // different unclipped but equal aligned ends.
    struct Case {
        int32_t clip;
        bool duplicate;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}}) {
        MarkFixture f;
        f.params.clip = c.clip;
        f.add("a", 100, "10M", kPairedFirst | 0x20, 0, 5000);
        f.add("b", 100, "3S7M", kPairedFirst | 0x20, 0, 5000, 0, 31);  // scores higher
        f.mates.records["a"] = {5010, 5012, 0x91, 300, 1};
        f.mates.records["b"] = {5010, 5015, 0x91, 300, 2};
        f.run();
        EXPECT_EQ(f.isDuplicate(f.owned[0].get()), c.duplicate) << "clip " << c.clip;
        EXPECT_FALSE(f.isDuplicate(f.owned[1].get()));
    }
    // Forward mate with clip 0: the mate position, not the record.
    MarkFixture f;
    f.params.clip = 0;
    f.add("a", 100, "10M", kPairedFirst, 0, 5000);
    f.add("b", 100, "10M", kPairedFirst, 0, 5000, 0, 31);
    f.mates.records["a"] = {5010, 4990, 0x81, 300, 1};
    f.mates.records["b"] = {5010, 4995, 0x81, 300, 2};
    f.run();
    EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"a"});
}

TEST(MarkDup, SingleReads) {
    // A mate-unmapped read at a kept pair end is a duplicate; on the other
    // strand it is not.
    {
        MarkFixture f;
        f.add("pair", 100, "10M", kPairedFirst | 0x20, 0, 300, 0, 2);  // scores nothing
        f.add("atEnd", 100, "10M", 0x49, 0, 100, 0, 60);
        f.add("otherStrand", 100, "10M", 0x59, 0, 100);
        f.add("unpaired", 100, "10M", 0x0);
        f.add("nearMate", 100, "10M", kPairedFirst, 0, 500);  // mate near, absent
        f.add("pair", 300, "10M", kPairedSecondRev, 0, 100, 0, 2);
        f.run();
        EXPECT_EQ(f.duplicateNames(), (std::set<std::string>{"atEnd", "unpaired"}));
    }
    // Without mate fixing unmapped reads take no part, and a read flagged
    // mate-unmapped pairs with nothing: a is a single read at p's kept
    // end, as m is, although its mapped mate would make a better pair.
    {
        MarkFixture f;
        f.add("m", 100, "10M", 0x49, 0, 100);
        f.add("m", 100, "10M", 0x85, 0, 100);
        f.run();
        EXPECT_TRUE(f.duplicates.empty());
        f.add("p", 100, "10M", kPairedFirst | 0x20, 0, 300, 0, 2);
        f.add("a", 100, "10M", 0x49, 0, 300, 0, 40);
        f.add("p", 300, "10M", kPairedSecondRev, 0, 100, 0, 2);
        f.add("a", 300, "10M", 0xB1, 0, 100, 0, 40);
        f.run();
        EXPECT_EQ(f.duplicateNames(), (std::set<std::string>{"a", "m"}));
        EXPECT_EQ(f.duplicates.size(), 2u);  // the mapped ones
    }
    // Among single reads the best stays; a read with a mapped mate near by
    // but absent is never marked and marks every single at its key.
    {
        MarkFixture f;
        f.add("worse", 100, "10M", 0x49, 0, 100, 0, 20);
        f.add("better", 100, "10M", 0x49, 0, 100, 0, 40);
        f.run();
        EXPECT_EQ(f.duplicateNames(), std::set<std::string>{"worse"});

        f.add("mappedMate", 100, "10M", kPairedFirst, 0, 599, 0, 2);
        f.add("mappedMate2", 100, "10M", kPairedFirst, 0, 300, 0, 2);
        f.duplicates.clear();
        f.run();
        EXPECT_EQ(f.duplicateNames(), (std::set<std::string>{"worse", "better"}));
        EXPECT_EQ(f.mates.lookups, 0);  // mates near: not looked up
    }
}

TEST(MarkDup, CountsOwnedReadsOnly) {
    MarkFixture f;
    f.add("before", 40, "10M", 0x0);                  // ends at 50 <= start
    f.add("overlaps", 45, "10M", kPairedFirst, 1, 9);  // chimeric, paired
    f.add("secondary", 60, "10M", 0x141, 1, 9);        // chimeric, secondary
    f.add("unmapped", 60, "10M", 0x45, 0, 60);
    f.add("mateUnmapped", 60, "10M", 0x49, 0, 60);
    f.add("unpaired", 60, "10M", 0x0);
    f.add("past", 100, "10M", 0x0);  // at end
    f.run(10, 50, 100);
    const LibraryCounters& c = f.counters[0];
    EXPECT_EQ(c.get(dupcounter::kReads), 5);
    EXPECT_EQ(c.get(dupcounter::kChimericPaired), 2);
    EXPECT_EQ(c.get(dupcounter::kPaired), 1);
    EXPECT_EQ(c.get(dupcounter::kSecondarySupplementary), 1);
    EXPECT_EQ(c.get(dupcounter::kUnmapped), 1);
    EXPECT_EQ(c.get(dupcounter::kUnpaired), 2);
    EXPECT_EQ(c.get(dupcounter::kOpticalDup), 0);
    EXPECT_EQ(c.counts().count(dupcounter::kOpticalDup), 1u);
    // Below lower nothing is owned.
    f.counters[0].clear();
    f.run(50, 50, 100);
    EXPECT_EQ(f.counters[0].get(dupcounter::kReads), 4);
}

TEST(MarkDup, OpticalDuplicatesOfASet) {
    // Three pairs at one key, two at one point and one 10 pixels away; the
    // best has the highest score.
    struct Case {
        int32_t pixelDistance;
        int64_t optical;
    };
    for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{9, 1}, Case{10, 2}}) {
        const int32_t pixelDistance = c.pixelDistance;
        MarkFixture f;
        const char* names[] = {"m:1:2:5:100:100", "n:1:2:5:100:100", "m:1:2:5:110:100"};
        for (int i = 0; i < 3; ++i) f.add(names[i], 100, "10M", kPairedFirst | 0x20, 0, 300, 0, uint8_t(30 + i));
        for (int i = 0; i < 3; ++i) f.add(names[i], 300, "10M", kPairedSecondRev, 0, 100, 0, uint8_t(30 + i));
        f.run(0, 0, 1000, pixelDistance);
        EXPECT_EQ(f.duplicates.size(), 4u);
        const int64_t expected = c.optical;
        EXPECT_EQ(f.counters[0].get(dupcounter::kOpticalDup), expected) << pixelDistance;
        EXPECT_EQ(f.histograms[0].total(), expected > 0 ? 1 : 0) << pixelDistance;
        EXPECT_EQ(f.histograms[0].counts().size(), size_t(expected));  // bin j: the value j + 1
    }
}

TEST(MarkDup, CountOpticalDuplicates) {
    struct Point {
        const char* name;
        int group;  // read group index; -1 none
    };
    struct Case {
        const char* what;
        std::vector<Point> points;
        int32_t d;
        int64_t count;
    };
    const Case cases[] = {
        {"linked at exactly d", {{"a:b:1:10:10", -1}, {"a:b:1:20:0", -1}}, 10, 1},
        {"one past d", {{"a:b:1:10:10", -1}, {"a:b:1:21:10", -1}}, 10, 0},
        {"chain is one cluster", {{"a:b:1:0:0", -1}, {"a:b:1:10:0", -1}, {"a:b:1:20:0", -1}}, 10, 2},
        {"two clusters", {{"a:b:1:0:0", -1}, {"a:b:1:5:5", -1}, {"a:b:1:500:0", -1}, {"a:b:1:505:0", -1}}, 10, 2},
        {"equal points", {{"a:b:1:7:7", -1}, {"a:b:1:7:7", -1}}, 1, 1},
        {"y sorted within x", {{"a:b:1:0:100", -1}, {"a:b:1:0:0", -1}, {"a:b:1:0:50", -1}}, 50, 2},
        {"other tile", {{"a:b:1:10:10", -1}, {"a:b:2:10:10", -1}}, 10, 0},
        {"other read group", {{"a:b:1:10:10", 0}, {"a:b:1:10:10", 1}}, 10, 0},
        {"three ':' only", {{"b:1:10:10", -1}, {"b:1:10:10", -1}}, 10, 0},
        {"first character not counted", {{":b:1:10:10", -1}, {":b:1:10:10", -1}}, 10, 0},
        {"negative tile", {{"a:b:-1:10:10", -1}, {"a:b:-1:10:10", -1}}, 10, 0},
        {"tile 65535 is -1 in 16 bits", {{"a:b:65535:10:10", -1}, {"a:b:65535:10:10", -1}}, 10, 0},
        {"tile 65536 is 0 in 16 bits", {{"a:b:65536:10:10", -1}, {"a:b:65536:10:10", -1}}, 10, 1},
        {"not numbers", {{"a:b:1:x:10", -1}, {"a:b:1:x:10", -1}}, 10, 0},
        {"extra text after y", {{"a:b:1:10:10/1", -1}, {"a:b:1:10:10 x", -1}}, 10, 1},
    };
    ReadGroupInfo groups[2];
    groups[0].index = 0;
    groups[1].index = 1;
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<NamedRead>> reads;
        std::vector<PairEnds> records;
        for (const Point& p : c.points) {
            reads.push_back(std::make_unique<NamedRead>(100, "10M"));
            reads.back()->nameText = p.name;
            reads.back()->name = reads.back()->nameText.c_str();
            if (p.group >= 0) reads.back()->readGroup = &groups[p.group];
            PairEnds record;
            record.read1 = reads.back().get();
            records.push_back(record);
        }
        EXPECT_EQ(countOpticalDuplicates(records.data(), records.size(), 0, 0, 1000, c.d), c.count) << c.what;
    }
    // Only the window owning the first record's read1 counts.
    NamedRead a(100, "10M"), b(100, "10M");
    a.name = b.name = "a:b:1:10:10";
    PairEnds records[2];
    records[0].read1 = &a;
    records[1].read1 = &b;
    EXPECT_EQ(countOpticalDuplicates(records, 2, 0, 0, 1000, 10), 1);
    EXPECT_EQ(countOpticalDuplicates(records, 2, 0, 0, 100, 10), 0);    // position at end
    EXPECT_EQ(countOpticalDuplicates(records, 2, 101, 0, 1000, 10), 0);  // below lower
    records[0].read2 = records[0].read1;
    records[0].read1 = nullptr;
    EXPECT_EQ(countOpticalDuplicates(records, 2, 0, 0, 1000, 10), 0);
}

TEST(MateFix, PairMates) {
    MarkFixture f;
    // read2 given first; read1 (0x40) becomes the first mate.
    NamedRead* second = f.add("p", 300, "10M", 0x91 | 0x20 | 0x8, 0, 100);  // wrong mate bits
    NamedRead* first = f.add("p", 100, "10M", 0x41, 0, 300);                 // lacks 0x20
    second->insertSize = -210;
    first->insertSize = 0;
    fixPairMates(f.context, f.fixes, second, first, 0, 0, 1000);
    ASSERT_EQ(f.fixes.size(), 2u);
    EXPECT_EQ(f.fixes[first].flag, 0x61u);
    EXPECT_EQ(f.fixes[first].insertSize, 210);
    EXPECT_EQ(f.fixes[second].flag, 0x91u);
    EXPECT_EQ(f.fixes[second].insertSize, -210);

    // Consistent mates: nothing; an unowned mate: no entry for it.
    f.fixes.clear();
    first->flag = 0x61;
    first->insertSize = 210;
    second->flag = 0x91;
    fixPairMates(f.context, f.fixes, first, second, 0, 0, 1000);
    EXPECT_TRUE(f.fixes.empty());
    first->insertSize = 5;
    second->insertSize = 5;
    fixPairMates(f.context, f.fixes, first, second, 0, 0, 300);
    ASSERT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.fixes.count(first), 1u);

    // Mates on different contigs have insert size 0.
    f.fixes.clear();
    second->tid = 1;
    first->mateTid = 1;
    first->insertSize = 0;
    second->insertSize = 0;
    fixPairMates(f.context, f.fixes, first, second, 0, 0, 1000);
    EXPECT_TRUE(f.fixes.empty());
}

TEST(MateFix, FromRecord) {
    MarkFixture f;
    NamedRead* read = f.add("r", 100, "10M", 0x41, 0, 5000);
    const MateInfoRecord reverseMate{5010, 5009, 0x91, 300, 1};
    fixMateFromRecord(f.context, f.fixes, read, reverseMate, 101, 0, 1000);  // not owned
    EXPECT_TRUE(f.fixes.empty());
    fixMateFromRecord(f.context, f.fixes, read, reverseMate, 0, 0, 1000);
    ASSERT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.fixes[read].flag, 0x61u);
    EXPECT_EQ(f.fixes[read].insertSize, 4910);

    f.fixes.clear();
    read->flag = 0x61;
    read->insertSize = 4910;
    fixMateFromRecord(f.context, f.fixes, read, reverseMate, 0, 0, 1000);
    EXPECT_TRUE(f.fixes.empty());
    // An unmapped mate: the mate-unmapped bit, no insert size.
    fixMateFromRecord(f.context, f.fixes, read, MateInfoRecord{5001, 5000, 0x85, 0, 1}, 0, 0, 1000);
    ASSERT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.fixes[read].flag, 0x49u);
    EXPECT_EQ(f.fixes[read].insertSize, 0);
}

TEST(MateFix, FixMatePass) {
    struct Case {
        const char* what;
        int32_t matePos;
        int32_t mateTid;
        bool fixed;
    };
    const Case cases[] = {
        {"mate 599 away", 1599, 0, false},
        {"mate 600 away", 1600, 0, true},
        {"mate 600 before", 400, 0, true},
        {"mate on another contig, near", 1000, 1, true},
    };
    for (const Case& c : cases) {
        MarkFixture f;
        f.add("single", 1000, "10M", 0x41, c.mateTid, c.matePos);
        f.mates.records["single"] = {c.matePos + 10, c.matePos, 0x91, 300, 1};
        fixMate(600, f.context, f.mates, 0, 0, 2000, f.reads, f.fixes);
        EXPECT_EQ(f.fixes.size(), c.fixed ? 1u : 0u) << c.what;
        EXPECT_EQ(f.mates.lookups, c.fixed ? 1 : 0) << c.what;
    }
    // Both mates in the step: fixed from each other, never looked up;
    // secondary reads and reads outside the step are left alone.
    MarkFixture f;
    NamedRead* a = f.add("pair", 100, "10M", 0x41, 0, 5000);
    f.add("pair", 120, "10M", 0x141, 0, 100);
    f.add("outside", 150, "10M", 0x41, 1, 100);
    NamedRead* b = f.add("pair", 5000, "10M", 0x91, 0, 100);
    f.mates.records["pair"] = {1, 1, 0x4, 0, 1};
    f.mates.records["outside"] = {1, 1, 0x4, 0, 1};
    fixMate(600, f.context, f.mates, 0, 0, 140, f.reads, f.fixes);
    EXPECT_EQ(f.mates.lookups, 0);
    ASSERT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.fixes[a].flag, 0x61u);
    EXPECT_EQ(f.fixes[a].insertSize, 4910);
    EXPECT_EQ(f.fixes.count(b), 0u);  // not owned
    f.reads.clear();
    fixMate(600, f.context, f.mates, 0, 0, 140, f.reads, f.fixes);
    EXPECT_EQ(f.fixes.size(), 1u);
}

TEST(MarkDup, MateFixingWhileMarking) {
    MarkFixture f;
    // A pair with an unmapped mate: the mapped one becomes a single read
    // and is fixed; a far mate found in the score file is fixed from it.
    NamedRead* mapped = f.add("half", 100, "10M", 0x41, 0, 100);
    NamedRead* unmapped = f.add("half", 100, "10M", 0x85, 0, 100);
    NamedRead* far = f.add("far", 200, "10M", 0x41, 0, 9000);
    f.add("lost", 250, "10M", 0x45, 0, 9000);  // unmapped, mate not found: dropped,
    NamedRead* lonely = f.add("lonely", 250, "10M", 0x0);  // so this stays
    f.mates.records["far"] = {9010, 9000, 0x81, 300, 3};
    // Far mates that the score file shows unmapped: single reads, which
    // still claim a mapped mate and so are never marked.
    NamedRead* gone1 = f.add("gone1", 300, "10M", 0x41, 0, 5000);
    NamedRead* gone2 = f.add("gone2", 300, "10M", 0x41, 0, 5000, 0, 20);
    f.mates.records["gone1"] = {5001, 5000, 0x85, 0, 1};
    f.mates.records["gone2"] = {5001, 5000, 0x85, 0, 2};
    // An unmapped read whose far mate is found takes no part: not marked
    // below the better mapped read of its key.
    NamedRead* orphan = f.add("orphan", 400, "10M", 0x45, 0, 9000);
    f.add("mapped", 400, "10M", 0x41, 0, 9000);
    f.mates.records["orphan"] = {9010, 9000, 0x81, 0, 5};
    f.mates.records["mapped"] = {9010, 9000, 0x81, 1000, 6};
    f.run(0, 0, 1000, -1, true);
    EXPECT_FALSE(f.isDuplicate(orphan));
    EXPECT_FALSE(f.isDuplicate(lonely));
    EXPECT_EQ(f.fixes.count(orphan), 0u);  // agrees with its record
    EXPECT_EQ(f.fixes.erase(f.owned.back().get()), 1u);
    EXPECT_EQ(f.fixes[gone1].flag, 0x49u);
    EXPECT_EQ(f.fixes[gone2].flag, 0x49u);
    f.fixes.erase(gone1);
    f.fixes.erase(gone2);
    ASSERT_EQ(f.fixes.size(), 2u);
    EXPECT_EQ(f.fixes[mapped].flag, 0x49u);
    EXPECT_EQ(f.fixes.count(unmapped), 0u);  // already agrees with its mate
    EXPECT_EQ(f.fixes[far].insertSize, 8801);
    EXPECT_TRUE(f.duplicates.empty());
    EXPECT_EQ(f.counters[0].get(dupcounter::kUnmapped), 3);
}

TEST(MarkDup, EmptyWindowAndLibraries) {
    MarkFixture f;
    f.run();
    EXPECT_TRUE(f.counters[0].counts().empty());
    NamedRead* read = f.add("x", 1, "1M", 0);
    EXPECT_EQ(libraryOfRead(read, {3, 5, 7}), 7);  // no read group: the last entry
    ReadGroupInfo group;
    group.index = 1;
    read->readGroup = &group;
    EXPECT_EQ(libraryOfRead(read, {3, 5, 7}), 5);
}

}  // namespace plx
