#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/alignqualbase.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr uint64_t kOneError = uint64_t(1) << 24;

// A read with its own BI and BD texts (the shared 'N' text when empty) and a read group.
struct QualRead : testsupport::TextRead {
    QualRead(int32_t start, const std::string& cigarText, const std::string& readBases,
             uint16_t readFlag, ReadGroupInfo* group)
        : TextRead(start, cigarText, readBases) {
        flag = readFlag;
        readGroup = group;
        mapq = 60;
        // Distinct qualities 30, 31, .. make each base's quality cell its own.
        for (size_t i = 0; i < qualData.size(); ++i) qualData[i] = uint8_t(30 + i % 60);
    }
    const char* insertionQuals() override {
        return bi.empty() ? Read::insertionQuals() : bi.data();
    }
    const char* deletionQuals() override { return bd.empty() ? Read::deletionQuals() : bd.data(); }
    std::string bi, bd;
};

// A fixed reference without short repeats, so that base alignment quality
// is sure of every base of the reads taken from it.
std::string makeReference(size_t n) {
    std::string ref(n, 'A');
    uint32_t state = 12345;
    for (char& c : ref) {
        state = state * 1103515245u + 12345u;
        c = "ACGT"[(state >> 16) & 3];
    }
    return ref;
}

char otherBase(char b) {
    return b == 'A' ? 'C' : 'A';
}

// A base equal to neither neighbour, so that an insertion of it has one place.
char insertedBase(char before, char after) {
    for (char b : std::string("ACGT"))
        if (b != before && b != after) return b;
    return 'N';
}

// One ILLUMINA read group (index 0), one refused SOLiD read group (index 1),
// a reference of 1000 bases, and the cell indexes of the layout table.
struct CountingFixture {
    CountingFixture() : ref(makeReference(1000)) {
        testing::internal::CaptureStderr();
        counts.getRGId("rg1", nullptr, "ILLUMINA");
        counts.getRGId("rg2", nullptr, "SOLID");
        testing::internal::GetCapturedStderr();
        illumina.index = 0;
        solid.index = 1;
    }

    QualRead* add(int32_t pos, const std::string& cigar, const std::string& bases,
                  uint16_t flag = 0, ReadGroupInfo* group = nullptr) {
        owned.push_back(
            std::make_unique<QualRead>(pos, cigar, bases, flag, group ? group : &illumina));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }

    void count(const std::vector<KnownSite>& sites = {}) {
        counts.countReads(0, ref.data(), int64_t(ref.size()), 0, sites, reads, 8,
                          int32_t(ref.size()), groupMap);
    }

    // Cells of read group 0, event e.
    int64_t block(int e) const {
        int64_t at = 0;
        for (int i = 0; i < e; ++i) at += counts.eventCells[i];
        return at;
    }
    int64_t contextKeys(int e) const {
        return (int64_t(1) << (2 * (e == 0 ? counts.args.mismatches_context_size
                                           : counts.args.indels_context_size))) +
               1;
    }
    const QCalDataUnit& groupCell(int e) const { return counts.cells[0][block(e)]; }
    const QCalDataUnit& qualityCell(int e, int q) const {
        return counts.cells[0][block(e) + 1 + q];
    }
    const QCalDataUnit& contextCell(int e, int q, int key) const {
        return counts.cells[0][block(e) + 95 + q * contextKeys(e) + key];
    }
    const QCalDataUnit& cycleCell(int e, int q, int cycle) const {
        const int64_t keys = 2 * counts.args.maximum_cycle_value + 2;
        const int key = cycle == 0 ? int(keys - 1) : cycle + counts.args.maximum_cycle_value;
        return counts.cells[0][block(e) + 95 + 94 * contextKeys(e) + q * keys + key];
    }

    std::string ref;
    AlignQualBase counts;
    ReadGroupInfo illumina, solid;
    std::vector<int32_t> groupMap = {0, 1};
    std::vector<std::unique_ptr<QualRead>> owned;
    std::list<Read*> reads;
};

}  // namespace

TEST(CountingTest, ReadSpan) {
    struct Case {
        const char* what;
        int32_t pos;
        const char* cigar;
        uint16_t flag;
        int32_t matePos, insertSize;
        std::vector<int32_t> ops, lengths;
        int32_t frontCut, lengthLeft, firstAligned, lastAlignedEnd, windowStart, windowEnd;
        int32_t leadingOpsToDrop;
        bool refGap;
    };
    // clang-format off
    const Case cases[] = {
        {"plain", 100, "20M", 0, -1, 0, {1}, {20}, 0, 20, 100, 120, 97, 123, 0, false},
        {"soft clips", 100, "3S20M2S", 0, -1, 0, {16, 1, 16}, {3, 20, 2}, 0, 25, 100, 120, 97, 123, 0, false},
        {"indels", 100, "5M2I5M3D8M", 0, -1, 0, {1, 2, 1, 4, 1}, {5, 2, 5, 3, 8}, 0, 20, 100, 121, 97, 124, 0, false},
        // An insertion at an unclipped end widens the window by its length.
        {"end insertions", 100, "2I16M3I", 0, -1, 0, {2, 1, 2}, {2, 16, 3}, 0, 21, 100, 116, 95, 122, 0, false},
        {"clipped insertion", 100, "1S2I16M", 0, -1, 0, {16, 2, 1}, {1, 2, 16}, 0, 19, 100, 116, 97, 119, 0, false},
        {"leading deletion", 100, "2D18M", 0, -1, 0, {4, 1}, {2, 18}, 0, 18, 102, 120, 99, 123, 1, false},
        {"reference gap", 100, "5M10N5M", 0, -1, 0, {1, -1, 1}, {5, 10, 5}, 0, 10, 100, 120, 97, 123, 0, true},
        // Forward read, insert of 12: the bases past the mate's end go.
        {"adapter forward", 100, "20M", 0x1 | 0x20, 100, 12, {1}, {12}, 0, 12, 100, 112, 97, 115, 0, false},
        {"adapter forward, deletion at the cut", 100, "10M5D10M", 0x1 | 0x20, 100, 12, {1}, {10}, 0, 10, 100, 110, 97, 113, 0, false},
        // Reverse read whose mate starts at 105: its first 5 bases go.
        {"adapter reverse", 100, "20M", 0x1 | 0x10, 105, -15, {1}, {15}, 5, 15, 105, 120, 102, 123, 0, false},
        {"same strand: no cut", 100, "20M", 0x1 | 0x10 | 0x20, 105, -15, {1}, {20}, 0, 20, 100, 120, 97, 123, 0, false},
        {"contig end", 985, "15M", 0, -1, 0, {1}, {15}, 0, 15, 985, 1000, 982, 1000, 0, false},
    };
    // clang-format on
    AlignQualBase counts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TextRead read(c.pos, c.cigar);
        read.flag = c.flag;
        read.matePos = c.matePos;
        read.insertSize = c.insertSize;
        std::vector<int32_t> ops(size_t(AlignQualBase::maxSpanOps(read.cigarCount)));
        std::vector<int32_t> lengths(ops.size());
        const ReadSpan span = counts.readSpan(read, 1000, ops.data(), lengths.data());
        ops.resize(size_t(span.opCount));
        lengths.resize(size_t(span.opCount));
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(span.frontCut, c.frontCut);
        EXPECT_EQ(span.lengthLeft, c.lengthLeft);
        EXPECT_EQ(span.firstAligned, c.firstAligned);
        EXPECT_EQ(span.lastAlignedEnd, c.lastAlignedEnd);
        EXPECT_EQ(span.windowStart, c.windowStart);
        EXPECT_EQ(span.windowEnd, c.windowEnd);
        EXPECT_EQ(span.windowPastEnd, c.lastAlignedEnd + 3 > 1000);
        EXPECT_EQ(span.leadingOpsToDrop, c.leadingOpsToDrop);
        EXPECT_EQ(span.refGap, c.refGap);
        // Without arrays the same span.
        const ReadSpan bare = counts.readSpan(read, 1000);
        EXPECT_EQ(bare.opCount, span.opCount);
        EXPECT_EQ(bare.windowEnd, span.windowEnd);
    }
}

TEST(CountingTest, KnownSiteMask) {
    struct Case {
        const char* what;
        std::vector<int32_t> ops, lengths;  // from the first aligned base, at 100
        std::vector<KnownSite> sites;       // sorted by start
        std::string mask;
    };
    const Case cases[] = {
        {"inside", {1}, {10}, {{103, 105}}, "0001100000"},
        {"over both ends", {1}, {10}, {{90, 101}, {109, 200}}, "1000000001"},
        {"next to the read", {1}, {10}, {{90, 100}, {110, 120}}, "0000000000"},
        // A position in a deletion stands for the base before it.
        {"in a deletion", {1, 4, 1}, {5, 3, 5}, {{106, 107}}, "0000100000"},
        {"over a deletion", {1, 4, 1}, {5, 3, 5}, {{104, 109}}, "0000110000"},
        // Insertion bases inside a site are marked with it.
        {"over an insertion", {1, 2, 1}, {5, 2, 3}, {{104, 106}}, "0000111100"},
        {"past the last aligned base: to the end", {1, 16}, {8, 2}, {{107, 109}}, "0000000111"},
        // A long site found behind a later short one.
        {"nested", {1}, {10}, {{95, 120}, {98, 99}}, "1111111111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> maxEnd;
        for (const KnownSite& s : c.sites)
            maxEnd.push_back(maxEnd.empty() ? s.end : std::max(maxEnd.back(), s.end));
        int32_t ref = 100;
        for (size_t o = 0; o < c.ops.size(); ++o)
            if (c.ops[o] == 1 || c.ops[o] == 4) ref += c.lengths[o];
        std::string mask(c.mask.size(), '?');
        std::vector<uint8_t> bytes(mask.size(), 7);
        AlignQualBase::markKnownSites(c.sites.data(), maxEnd.data(), c.sites.size(), 100, ref,
                                      c.ops.data(), c.lengths.data(), int32_t(c.ops.size()),
                                      bytes.data(), int32_t(bytes.size()));
        for (size_t i = 0; i < bytes.size(); ++i) mask[i] = char('0' + bytes[i]);
        EXPECT_EQ(mask, c.mask);
    }
}

// Which reads are counted: cells appear only with the first counted read.
TEST(CountingTest, SkippedReads) {
    struct Case {
        const char* what;
        int32_t pos;
        const char* cigar;
        int mismatchAt;  // -1: none
        uint16_t flag;
        int group;  // 0 ILLUMINA, 1 SOLiD, 2 no read group, 3 not in the map
        bool counted;
        const char* stderrText;
    };
    const Case cases[] = {
        {"plain", 100, "30M", -1, 0, 0, true, ""},
        {"refused platform", 100, "30M", -1, 0, 1, false, ""},
        {"no read group", 100, "30M", -1, 0, 2, false, ""},
        {"read group not counted", 100, "30M", -1, 0, 3, false, ""},
        // Base alignment quality refuses duplicates, but runs only for reads with events.
        {"duplicate without events", 100, "30M", -1, 0x400, 0, true, ""},
        {"duplicate with a mismatch", 100, "30M", 10, 0x400, 0, false, ""},
        {"QC-failed with a mismatch", 100, "30M", 10, 0x200, 0, false, ""},
        // The window would pass the contig end.
        {"contig end without events", 975, "25M", -1, 0, 0, true, ""},
        {"contig end with a mismatch", 975, "25M", 10, 0, 0, false, ""},
        {"one-base query", 100, "1M", 0, 0, 0, false,
         "Warning: query length is 1. Skip this read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingFixture f;
        f.groupMap = {0, 1, -1};
        ReadGroupInfo unmapped;
        unmapped.index = 2;
        const int32_t length = testsupport::cigarQueryLength([&] {
            std::vector<uint32_t> ops;
            testsupport::parseCigarText(c.cigar, ops);
            return ops;
        }());
        std::string bases = f.ref.substr(size_t(c.pos), size_t(length));
        if (c.mismatchAt >= 0) bases[size_t(c.mismatchAt)] = otherBase(bases[size_t(c.mismatchAt)]);
        ReadGroupInfo* groups[] = {&f.illumina, &f.solid, nullptr, &unmapped};
        QualRead* read = f.add(c.pos, c.cigar, bases, c.flag);
        read->readGroup = groups[c.group];
        testing::internal::CaptureStderr();
        f.count();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        ASSERT_EQ(f.counts.cells[0] != nullptr, c.counted);
        EXPECT_EQ(f.counts.cells[1], nullptr);
        if (c.counted) {
            EXPECT_EQ(f.groupCell(0).observations, uint64_t(length));
        }
    }
}

// Event flags of mismatches, insertions and deletions: each base has its own
// mismatch cycle cell and its own insertion and deletion quality (BI, BD),
// so these cells show its flags. Quality 20 leaves base alignment quality
// sure of every base: no spreading.
TEST(CountingTest, EventsOfMismatchesInsertionsDeletions) {
    struct Case {
        const char* what;
        const char* cigar;
        bool reverse;
        std::vector<int> mismatches, insertions, deletions;  // read offsets
    };
    const Case cases[] = {
        {"mismatches", "30M", false, {3, 17}, {}, {}},
        {"insertion, forward: the base before it", "12M2I16M", false, {}, {11}, {}},
        {"insertion, reverse: the base after it", "12M2I16M", true, {}, {14}, {}},
        {"deletion, forward", "12M3D18M", false, {}, {}, {11}},
        {"deletion, reverse", "12M3D18M", true, {}, {}, {12}},
        // No base before the insertion on a forward read.
        {"leading insertion, forward", "2I28M", false, {}, {}, {}},
        {"leading insertion, reverse", "2I28M", true, {}, {2}, {}},
        {"trailing insertion, reverse", "28M2I", true, {}, {}, {}},
        {"trailing insertion, forward", "28M2I", false, {}, {27}, {}},
        {"all three", "10M1I12M2D7M", false, {5}, {9}, {22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingFixture f;
        // The read's bases from the reference; inserted bases differ from both neighbours.
        std::vector<uint32_t> ops;
        testsupport::parseCigarText(c.cigar, ops);
        std::string bases;
        size_t r = 200;
        for (uint32_t word : ops) {
            const uint32_t n = cigarLength(word);
            switch (cigarOp(word)) {
                case kCigarMatch:
                    bases += f.ref.substr(r, n);
                    r += n;
                    break;
                case kCigarIns:
                    bases.append(n, insertedBase(f.ref[r - 1], f.ref[r]));
                    break;
                case kCigarDel:
                    r += n;
                    break;
            }
        }
        for (int m : c.mismatches) bases[size_t(m)] = otherBase(bases[size_t(m)]);
        QualRead* read = f.add(200, c.cigar, bases, c.reverse ? 0x10 : 0);
        read->qualData.assign(bases.size(), 20);
        read->bi.resize(bases.size());
        read->bd.resize(bases.size());
        for (size_t i = 0; i < bases.size(); ++i) {
            read->bi[i] = char(33 + i);
            read->bd[i] = char(33 + 30 + i);
        }
        f.count();
        ASSERT_NE(f.counts.cells[0], nullptr);
        const std::vector<int>* expected[] = {&c.mismatches, &c.insertions, &c.deletions};
        for (int e = 0; e < 3; ++e) {
            EXPECT_EQ(f.groupCell(e).observations, bases.size()) << e;
            EXPECT_EQ(f.groupCell(e).errors, expected[e]->size() * kOneError) << e;
            for (size_t i = 0; i < bases.size(); ++i) {
                const int L = int(bases.size());
                const QCalDataUnit& cell =
                    e == 0 ? f.cycleCell(0, 20, c.reverse ? L - int(i) : int(i) + 1)
                           : f.qualityCell(e, e == 1 ? read->bi[i] : read->bd[i]);
                const bool flagged = std::find(expected[e]->begin(), expected[e]->end(), int(i)) !=
                                     expected[e]->end();
                EXPECT_EQ(cell.observations, 1u) << e << " at " << i;
                EXPECT_EQ(cell.errors, flagged ? kOneError : 0) << e << " at " << i;
            }
        }
    }
}

// Context and cycle cells at the indexes of the layout table.
TEST(CountingTest, CellLayout) {
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t clip;  // leading soft clip
        std::vector<int> mismatchContexts, indelContexts, cycles;
    };
    const Case cases[] = {
        {"forward", 0, 0, {16, 4, 9, 14, 3, 4}, {64, 64, 36, 57, 14, 19}, {1, 2, 3, 4, 5, 6}},
        // Counted from the first aligned base, which has cycle 1.
        {"leading soft clip",
         0,
         10,
         {16, 4, 9, 14, 3, 4},
         {64, 64, 36, 57, 14, 19},
         {1, 2, 3, 4, 5, 6}},
        {"reverse, second of pair",
         0x1 | 0x80 | 0x10,
         0,
         {14, 9, 4, 3, 14, 16},
         {57, 36, 19, 14, 64, 64},
         {-6, -5, -4, -3, -2, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingFixture f;
        f.ref.replace(300, 6, "ACGTAC");
        const std::string bases = std::string(size_t(c.clip), 'G') + "ACGTAC";
        const std::string cigar = c.clip ? std::to_string(c.clip) + "S6M" : "6M";
        QualRead* read = f.add(300, cigar, bases, c.flag);
        read->mateTid = read->tid;
        read->matePos = 400;  // no insert size: nothing cut
        for (size_t i = 0; i < 6; ++i) read->qualData[size_t(c.clip) + i] = uint8_t(30 + i);
        f.count();
        ASSERT_NE(f.counts.cells[0], nullptr);
        EXPECT_EQ(f.groupCell(0).observations, 6u);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(f.qualityCell(0, 30 + i).observations, 1u);
            EXPECT_EQ(f.contextCell(0, 30 + i, c.mismatchContexts[size_t(i)]).observations, 1u);
            EXPECT_EQ(f.cycleCell(0, 30 + i, c.cycles[size_t(i)]).observations, 1u);
            // Default indel qualities 'N' (text byte 78); six bases leave no indel cycle.
            EXPECT_EQ(f.contextCell(1, 'N', c.indelContexts[size_t(i)]).observations,
                      c.indelContexts[size_t(i)] == 64 ? 2u : 1u);
            EXPECT_EQ(f.contextCell(2, 'N', c.indelContexts[size_t(i)]).observations,
                      c.indelContexts[size_t(i)] == 64 ? 2u : 1u);
        }
        EXPECT_EQ(f.cycleCell(1, 'N', 0).observations, 6u);
        EXPECT_EQ(f.qualityCell(2, 'N').observations, 6u);
    }
}

// Low quality, N and known-site bases count nowhere, for any event.
TEST(CountingTest, SkippedBases) {
    CountingFixture f;
    f.ref.replace(519, 6, "CTAGTC");  // the deletion of 521-522 has one place
    // An insertion after base 10 (quality 5), a deletion after base 21 (at a
    // known site), and an N, which is a mismatch.
    const std::string bases = f.ref.substr(500, 11) + insertedBase(f.ref[510], f.ref[511]) +
                              f.ref.substr(511, 3) + "N" + f.ref.substr(515, 6) +
                              f.ref.substr(523, 9);
    QualRead* read = f.add(500, "11M1I10M2D9M", bases);
    read->qualData[10] = 5;
    read->bi.assign(bases.size(), '5');  // quality 20
    read->bi[3] = '~';                   // above 93: counts only in the read-group cell
    // Base 21 is aligned to 520.
    f.count({{520, 521}});
    ASSERT_NE(f.counts.cells[0], nullptr);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(f.groupCell(e).observations, bases.size() - 3) << e;
        EXPECT_EQ(f.groupCell(e).errors, 0u) << e;
    }
    EXPECT_EQ(f.qualityCell(0, 5).observations, 0u);
    EXPECT_EQ(f.qualityCell(1, '5').observations, bases.size() - 4);
    EXPECT_EQ(f.qualityCell(1, '5').errors, 0u);
    EXPECT_EQ(f.qualityCell(2, 'N').errors, 0u);
}

TEST(CountingTest, ReadLongerThanTheCycleRange) {
    CountingFixture f;
    f.add(100, "501M", f.ref.substr(100, 501));
    try {
        f.count();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Error: cycle 501 exceeding the maximum allowed: 500, please use the "
                     "--cycle_val_max argument to increase the maximum allowed value, which will "
                     "increase the memory consumption");
    }
    // With a larger range it counts.
    CountingFixture g;
    g.counts.setMaxCycle(600);
    g.add(100, "501M", g.ref.substr(100, 501));
    g.count();
    EXPECT_EQ(g.groupCell(0).observations, 501u);
}

// Engines count into copies; adding their cells up gives the counts of one
// object that saw every read.
TEST(CountingTest, AddingCells) {
    CountingFixture f;
    std::string a = f.ref.substr(100, 40), b = f.ref.substr(120, 40);
    a[10] = otherBase(a[10]);
    b[20] = otherBase(b[20]);
    f.add(100, "40M", a);
    f.add(120, "20M2D20M", b.substr(0, 20) + f.ref.substr(142, 20), 0x10);
    f.count();

    AlignQualBase master = f.counts.countingCopy();
    EXPECT_EQ(master.cells.size(), 2u);
    EXPECT_EQ(master.cells[0], nullptr);
    EXPECT_EQ(master.groups[1].platform, kPlatformNone);
    for (Read* read : f.reads) {
        AlignQualBase engine = master.countingCopy();
        engine.countReads(0, f.ref.data(), int64_t(f.ref.size()), 0, {}, {read}, 4, 1000,
                          f.groupMap);
        master.mergePartialCounts(std::move(engine.cells));
    }
    ASSERT_NE(master.cells[0], nullptr);
    EXPECT_EQ(master.cells[1], nullptr);
    uint64_t observations = 0;
    for (int64_t i = 0; i < f.counts.cellsPerReadGroup; ++i) {
        const QCalDataUnit& want = f.counts.cells[0][i];
        const QCalDataUnit& got = master.cells[0][i];
        ASSERT_EQ(got.observations, want.observations) << i;
        ASSERT_EQ(got.errors, want.errors) << i;
        EXPECT_EQ(got.empiricalQuality, -1.0);
        observations += got.observations;
    }
    EXPECT_EQ(f.groupCell(0).observations, 80u);
    EXPECT_EQ(f.groupCell(0).errors, kOneError);
    EXPECT_EQ(f.groupCell(2).errors, kOneError);
    EXPECT_GT(observations, 0u);

    // A copy keeps the maximum cycle, not other settings.
    f.counts.setMaxCycle(700);
    f.counts.args.mismatches_context_size = 3;
    const AlignQualBase copy = f.counts.countingCopy();
    EXPECT_EQ(copy.args.maximum_cycle_value, 700);
    EXPECT_EQ(copy.cycleMax, 700);
    EXPECT_EQ(copy.args.mismatches_context_size, 2);
    EXPECT_EQ(copy.cellsPerReadGroup, f.counts.cellsPerReadGroup);
    EXPECT_EQ(copy.getRGId("rg1", nullptr, nullptr), 0);
}

}  // namespace plx

namespace plx {

namespace {

// Whether base alignment quality keeps every aligned base of a read without
// leading insertions or deletions at its place with a BAQ of at least its
// quality: then no error of it is spread.
bool alignmentIsSure(CountingFixture& f, Read& read) {
    std::vector<int32_t> ops(size_t(AlignQualBase::maxSpanOps(read.cigarCount)));
    std::vector<int32_t> lengths(ops.size());
    const ReadSpan span =
        f.counts.readSpan(read, int32_t(f.ref.size()), ops.data(), lengths.data());
    int32_t from = 0, to = span.opCount;
    const int32_t lead = span.firstIsSoftClip ? lengths[size_t(from++)] : 0;
    const int32_t trail = ops[size_t(to - 1)] == kBAQOpSoftClip ? lengths[size_t(--to)] : 0;
    const int32_t L = span.lengthLeft - lead - trail;
    std::vector<int32_t> state(static_cast<size_t>(L));
    std::vector<uint8_t> baq(static_cast<size_t>(L));
    f.counts.computeBaq(f.ref.data() + span.windowStart, span.windowEnd - span.windowStart,
                        read.bases() + lead, L, read.quals() + lead, state.data(), baq.data());
    int32_t x = 0, y = span.firstAligned - span.windowStart;
    for (int32_t o = from; o < to; ++o) {
        const int32_t n = lengths[size_t(o)];
        if (ops[size_t(o)] == kBAQOpAligned) {
            for (int32_t i = 0; i < n; ++i, ++x, ++y)
                if (state[size_t(x)] != y << 2 || baq[size_t(x)] < read.quals()[lead + x])
                    return false;
        } else if (ops[size_t(o)] == kBAQOpInsertion) {
            x += n;
        } else {
            y += n;
        }
    }
    return true;
}

}  // namespace

// The mismatch quality cells of random reads against recount.py, an
// independent recount with pysam. Mismatches and indels lie away from the
// read ends, indels have one place, and reads whose alignment base
// alignment quality is unsure of are left out: it spreads no error.
TEST(CountingTest, MismatchQualityCellsEqualAnIndependentRecount) {
    const std::string python = testsupport::pysamPython();
    REQUIRE_AVAILABLE(!python.empty(), "python3 with pysam is missing");
    CountingFixture f;
    uint32_t state = 2024;
    const auto next = [&](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    std::string sam = "@SQ\tSN:chr1\tLN:1000\n";
    int kept = 0;
    for (int k = 0; k < 80; ++k) {
        const int32_t pos = 20 + int32_t(next(880));
        const uint32_t shape = next(5);
        const uint32_t a = 20 + next(20), b = 20 + next(20), n = 1 + next(3);
        std::string cigar, bases;
        size_t r = size_t(pos);
        const auto aligned = [&](uint32_t len) {
            cigar += std::to_string(len) + "M";
            bases += f.ref.substr(r, len);
            r += len;
        };
        if (shape == 1) {
            cigar = std::to_string(n) + "S";
            bases = std::string(n, 'T');
        }
        aligned(a);
        if (shape == 2) {
            cigar += std::to_string(n) + "I";
            bases.append(n, insertedBase(f.ref[r - 1], f.ref[r]));
            aligned(b);
        } else if (shape == 3 && f.ref[r] != f.ref[r + n] && f.ref[r - 1] != f.ref[r + n - 1]) {
            cigar += std::to_string(n) + "D";
            r += n;
            aligned(b);
        } else if (shape == 4) {
            cigar += std::to_string(n) + "S";
            bases.append(n, 'G');
        }
        const size_t first = shape == 1 ? n : 0, last = bases.size() - (shape == 4 ? n : 0);
        for (uint32_t m = next(3); m > 0; --m) {
            const size_t at = first + 8 + next(uint32_t(last - first - 16));
            bases[at] = next(4) == 0 ? 'N' : otherBase(bases[at]);
        }
        QualRead* read = f.add(pos, cigar, bases, next(2) ? 0x10 : 0);
        for (uint8_t& q : read->qualData) q = uint8_t(next(10) == 0 ? 2 + next(6) : 10 + next(21));
        if (!alignmentIsSure(f, *read)) {
            f.reads.pop_back();
            continue;
        }
        ++kept;
        std::string qualText;
        for (uint8_t q : read->qualData) qualText += char(q + 33);
        sam += "r" + std::to_string(k) + "\t" + std::to_string(read->flag) + "\tchr1\t" +
               std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\t" +
               qualText + "\n";
    }
    EXPECT_GE(kept, 40);
    f.count();
    ASSERT_NE(f.counts.cells[0], nullptr);

    testsupport::TempDir work;
    testsupport::writeFile(work.file("ref.fa"), ">chr1\n" + f.ref + "\n");
    testsupport::writeFile(work.file("reads.sam"), sam);
    const std::string expected = testsupport::checkedCapture(
        python + " " + testsupport::quote(PLX_QCAL_RECOUNT) + " " +
        testsupport::quote(work.file("ref.fa")) + " " + testsupport::quote(work.file("reads.sam")));
    std::string ours;
    uint64_t errorCount = 0;
    for (int q = 0; q < 94; ++q) {
        const QCalDataUnit& cell = f.qualityCell(0, q);
        if (cell.observations == 0) continue;
        ours += std::to_string(q) + " " + std::to_string(cell.observations) + " " +
                std::to_string(cell.errors) + "\n";
        errorCount += cell.errors;
    }
    EXPECT_EQ(ours, expected);
    EXPECT_GT(errorCount, 20 * kOneError);  // the fixture has mismatches to find
}

}  // namespace plx
