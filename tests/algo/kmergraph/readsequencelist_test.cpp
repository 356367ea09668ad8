/*
 * Checks how a read is cut into the stretches of usable bases that a k-mer graph is built from.
 * Adding a read splits the given range at each N and each base below the quality threshold, drops
 * runs under the minimum length, and updates the counters for the runs it keeps. Two tests run
 * tables of cases over whole reads, the second with reads long enough to span several blocks; the
 * last adds clipped reads with read groups and checks offsets and sample keys.
 */
#include "algo/kmergraph/readsequencelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/readclip.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "support/testreads.h"

namespace plx::GRAPH {
namespace {

// An aligned read (all M) over its own bases and qualities.
struct TestRead {
    // The Read below holds raw pointers into these three buffers, so they must stay unchanged and
    // in place while it is in use.
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    Read read;

    TestRead(const std::string& b, std::vector<uint8_t> q, int pos = 100) : bases(b), quals(std::move(q)) {
        // An empty quality list stands for quality 30 at every base, above the threshold of 10
        // used with it.
        if (quals.empty()) quals.assign(bases.size(), 30);
        testsupport::parseCigarText(std::to_string(bases.size()) + "M", cigar);
        read.name = "read1";
        read.bases_ = bases.data();
        read.quals_ = quals.data();
        read.length = int32_t(bases.size());
        read.cigar = cigar.data();
        read.cigarCount = int32_t(cigar.size());
        read.tid = 0;
        read.pos = pos;
        // Holds because the CIGAR is a single M run: 18 bases at 100 end at 118, exclusive.
        read.end = pos + read.length;
    }
};

struct Segment {
    // Half-open: {5, 9} covers positions 5 to 8.
    int32_t start, stop;
    bool operator==(const Segment&) const = default;
};

std::vector<Segment> segments(const ReadSequenceList& list) {
    std::vector<Segment> out;
    for (const ReadSequence& s : list.sequences) out.push_back({s.sequence.start, s.sequence.stop});
    return out;
}

TEST(ReadSequenceList, AddReadCutsAtNAndLowQualityAndDropsShortRuns) {
    const std::vector<uint8_t> good(9, 30);
    std::vector<uint8_t> lowAt3 = good;
    // One below the threshold of 10, so position 3 ends a run and belongs to neither side: {0, 3}
    // and {4, 9}.
    lowAt3[3] = 9;
    std::vector<uint8_t> negative = good;
    negative[6] = 200;  // -56 as a signed byte: below any threshold
    struct Case {
        const char* bases;
        std::vector<uint8_t> quals;
        // Compared with each run on its own, not with the read: in ACGNNACGT the runs are 3 and 4
        // long, so a minimum of 4 drops the first.
        int32_t minLength;
        std::vector<Segment> expected;
    } cases[] = {
        {"ACGNNACGT", good, 3, {{0, 3}, {5, 9}}},
        {"ACGNNACGT", good, 4, {{5, 9}}},
        {"NNNNNNNNN", good, 1, {}},
        {"ACGTACGTA", std::vector<uint8_t>(9, 5), 1, {}},
        {"ACGTACGTA", lowAt3, 3, {{0, 3}, {4, 9}}},
        {"ACGTACGTA", negative, 2, {{0, 6}, {7, 9}}},
        {"acgtnRYAC", good, 9, {{0, 9}}},  // only upper-case N excludes a base
        {"NACGTACGN", good, 1, {{1, 8}}},
    };
    for (const Case& c : cases) {
        TestRead r(c.bases, c.quals);
        ReadSequenceList list(c.minLength, 10);
        list.addRead(&r.read, 0, r.read.length, r.read.quals());
        EXPECT_EQ(segments(list), c.expected) << c.bases << " minLength " << c.minLength;
        // The counters cover kept runs only: {0, 3} and {5, 9} give a total of 7 and a longest of
        // 4. With no run kept, all three stay 0.
        int64_t total = 0;
        int32_t longest = 0;
        for (const Segment& s : c.expected) {
            total += s.stop - s.start;
            longest = std::max(longest, s.stop - s.start);
        }
        EXPECT_EQ(list.segmentCount, int32_t(c.expected.size()));
        EXPECT_EQ(list.totalLength, total);
        EXPECT_EQ(list.maxLength, longest);
        for (const ReadSequence& s : list.sequences) {
            // Each run keeps the pointer to the start of the added range, and start and stop
            // select the run within it.
            EXPECT_EQ(s.sequence.bases, r.read.bases());
            EXPECT_STREQ(s.sequence.name, "read1");
            EXPECT_EQ(s.sequence.weight, 1);
            EXPECT_FALSE(s.sequence.isRef);
        }
    }
}

// Reads longer than a block of sixteen bases: cuts inside and at the edges
// of blocks, and thresholds at the ends of the signed-byte range.
TEST(ReadSequenceList, AddReadCutsLongReadsAnywhere) {
    // 40 bases make two full blocks of sixteen and a rest of eight, so the cuts at 33 and 39 fall
    // in the rest.
    std::string bases;
    for (int i = 0; i < 10; ++i) bases += "ACGT";
    struct Bad {
        size_t at;
        char base;      // 0: keep the base
        uint8_t qual;   // 0: keep quality 30
    };
    struct Case {
        std::vector<Bad> bad;
        uint8_t qualAll;
        // Wider than a quality byte, so it may lie outside the signed range. Cut down to a byte,
        // -200 would become 56 and reject quality 30, and 128 would become -128 and accept
        // everything. The threshold is inclusive: 127 passes at 127.
        int32_t minBaseQual;
        std::vector<Segment> expected;
    } cases[] = {
        {{{17, 'N', 0}}, 30, 10, {{0, 17}, {18, 40}}},
        {{{0, 'N', 0}, {33, 0, 9}}, 30, 10, {{1, 33}, {34, 40}}},
        {{{15, 'N', 0}, {16, 0, 9}, {31, 'N', 0}, {32, 'N', 0}}, 30, 10, {{0, 15}, {17, 31}, {33, 40}}},
        {{{39, 'N', 0}}, 30, 10, {{0, 39}}},
        {{{20, 0, 200}}, 30, -60, {{0, 40}}},  // 200 is -56
        {{{20, 0, 200}}, 30, -50, {{0, 20}, {21, 40}}},
        {{{5, 0, 128}}, 30, -200, {{0, 40}}},  // 128 is -128
        {{}, 127, 127, {{0, 40}}},
        {{}, 127, 128, {}},
    };
    for (const Case& c : cases) {
        std::string b = bases;
        std::vector<uint8_t> quals(b.size(), c.qualAll);
        for (const Bad& x : c.bad) {
            if (x.base) b[x.at] = x.base;
            if (x.qual) quals[x.at] = x.qual;
        }
        TestRead r(b, quals);
        // With a minimum length of 1 no run is dropped for being short, so every cut shows in the
        // result.
        ReadSequenceList list(1, c.minBaseQual);
        list.addRead(&r.read, 0, r.read.length, r.read.quals());
        EXPECT_EQ(segments(list), c.expected) << b << " min quality " << c.minBaseQual;
    }
}

TEST(ReadSequenceList, ReadClipsGiveOffsetsFromTheClipStartAndOneKeyPerSample) {
    MergedBamHeader header;
    header.samples = {"S1", "S2"};
    // Sized once before the reads take pointers to the elements; a later resize could leave those
    // pointers dangling.
    header.readGroups.resize(3);
    const char* sampleOf[] = {"S1", "S2", "S1"};
    for (int i = 0; i < 3; ++i) {
        header.readGroups[size_t(i)].sample = sampleOf[i];
        // Groups 0 and 2 belong to S1 and group 1 to S2, so reads a and c share a sample through
        // different groups.
        header.readGroups[size_t(i)].sampleIndex = i == 1 ? 1 : 0;
        header.readGroups[size_t(i)].header = &header;
    }
    //                 0123456789012345
    TestRead a("TTTTACGTNACGTACCCC", {}, 100);
    TestRead b("TTTTACGTAACGTACCCC", {}, 100);
    TestRead c("GGGGGGGGGGGGGGGGGG", {}, 100);
    TestRead noGroup("CCCCCCCCCCCCCCCCCC", {}, 100);
    a.read.readGroup = &header.readGroups[0];
    b.read.readGroup = &header.readGroups[1];
    c.read.readGroup = &header.readGroups[2];

    ReadSequenceList list(3, 10);
    list.addSequence("ref", "XXX_UNNAMED_XXX", "ACGT", 0, 4, 1, true);
    std::vector<uint8_t> buffer;
    for (TestRead* r : {&a, &b, &c, &noGroup}) {
        ReadClip clip;
        ASSERT_TRUE(clipToRegion(r->read, 104, 114, clip));
        // The region starts 4 bases after the read position 100, and without indels that is also
        // the offset in the read.
        ASSERT_EQ(clip.qbeg, 4);
        list.addRead(clip.read, clip.qbeg, clip.qend, clip.getQuals(buffer));
    }
    // The reference entry leaves the counters alone.
    ASSERT_EQ(list.sequences.size(), 6u);
    // Two runs from a, whose N splits the clip, and one from each of the other three reads.
    EXPECT_EQ(list.segmentCount, 5);
    EXPECT_EQ(list.totalLength, 4 + 5 + 10 + 10 + 10);
    EXPECT_EQ(list.maxLength, 10);
    EXPECT_TRUE(list.sequences[0].sequence.isRef);
    // Offsets count from the clip start: the N at read position 8 is offset 4, so a gives {0, 4}
    // and {5, 10}.
    EXPECT_EQ(segments(list), (std::vector<Segment>{{0, 4}, {0, 4}, {5, 10}, {0, 10}, {0, 10}, {0, 10}}));
    // The base pointer moves to the clip start as well, so pointer and offsets must be used
    // together: {5, 10} is read positions 9 to 13.
    EXPECT_EQ(list.sequences[1].sequence.bases, a.read.bases() + 4);
    // Read groups of one sample share the key; other samples and reads
    // without a read group have their own.
    EXPECT_EQ(list.sequences[1].sample, list.sequences[2].sample);
    EXPECT_EQ(list.sequences[1].sample, list.sequences[4].sample);
    EXPECT_STREQ(list.sequences[1].sample, "S1");
    EXPECT_STREQ(list.sequences[3].sample, "S2");
    EXPECT_NE(list.sequences[3].sample, list.sequences[1].sample);
    EXPECT_EQ(list.sequences[5].sample, kNoSampleKey);
}

}  // namespace
}  // namespace plx::GRAPH
