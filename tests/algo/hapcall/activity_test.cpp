// The activity stage's pileup: which positions a read counts and in which
// sample's rows, cases a one-sample engine over unpaired reads never shows.
#include "algo/hapcall/activity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"

namespace plx {
namespace {

// Each case lays one read over the same window and checks every position of it. A forward read
// whose mate is reverse ends at its start plus insertSize, so 100 + 30 gives 130 and 100 + 100
// gives 200, while a size of 101 leaves the end at 220. A reverse read begins at matePos, as at
// 120, though not when the mate starts on its last base, 219.
TEST(AccumulatePileup, CountedSpanBySampleAndFragment) {
    constexpr uint32_t kPaired = 0x1, kReverse = 0x10, kMateReverse = 0x20, kMateUnmapped = 0x8;
    struct Case {
        const char* name;
        uint32_t flag;
        int32_t matePos, insertSize;
        int32_t sample;  // the read group's; -1: none
        size_t samples;
        uint8_t mapq;
        Locus first, end;  // the counted span; first == end: none
    };
    // A 120M read at 100 whose bases agree with the reference.
    const Case cases[] = {
        {"unpaired", 0, 0, 0, 0, 1, 60, 100, 220},
        {"forward, ends at its fragment's end", kPaired | kMateReverse, 80, 30, 0, 1, 60, 100, 130},
        {"forward, fragment of 100", kPaired | kMateReverse, 80, 100, 0, 1, 60, 100, 200},
        {"forward, fragment over 100", kPaired | kMateReverse, 80, 101, 0, 1, 60, 100, 220},
        {"forward, fragment ends before it", kPaired | kMateReverse, 10, 30, 0, 1, 60, 100, 220},
        {"forward, mate on the same strand", kPaired, 80, 30, 0, 1, 60, 100, 220},
        {"forward, mate unmapped", kPaired | kMateReverse | kMateUnmapped, 80, 30, 0, 1, 60, 100,
         220},
        {"reverse, starts at its mate", kPaired | kReverse, 120, 50, 0, 1, 60, 120, 220},
        {"reverse, mate at its end", kPaired | kReverse, 219, 50, 0, 1, 60, 100, 220},
        {"second sample", 0, 0, 0, 1, 2, 60, 100, 220},
        {"sample past the output's", 0, 0, 0, 1, 1, 60, 100, 100},
        {"no read group", 0, 0, 0, -1, 1, 60, 100, 100},
        {"mapping quality below", 0, 0, 0, 0, 1, 19, 100, 100},
    };
    // The window reaches 10 positions before the read and 20 past its end at 220, so a count that
    // spills over either side shows up.
    const Locus from = 90, to = 240;
    const std::string reference(to - from, 'A');
    BaseLikelihoodTable table(2);
    // Both groups exist even when the output has one sample, so index 1 with one sample tests that
    // the read is dropped and does not read past the array.
    ReadGroupInfo groups[2];
    groups[0].sampleIndex = 0;
    groups[1].sampleIndex = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TextRead read(100, "120M");
        read.flag = uint16_t(c.flag);
        read.matePos = c.matePos;
        read.insertSize = c.insertSize;
        read.mapq = c.mapq;
        read.readGroup = c.sample < 0 ? nullptr : &groups[c.sample];
        const std::list<Read*> reads{&read};
        PileupBuffers pile;
        // A new pile for each case keeps one case's sums out of the next.
        pile.reset(to - from, c.samples, 2);
        accumulatePileup(from, to, reference.data(), reads, c.samples, PileupSettings{2, 10, 20},
                         table, pile);
        for (Locus p = from; p < to; ++p) {
            const bool counted = p >= c.first && p < c.end;
            // Evidence is kept per position and shared by the samples, the rows are kept per
            // sample: for the second sample's read the evidence is 1 while row 0 must stay at 0.
            EXPECT_EQ(pile.evidence[p - from], counted ? 1u : 0u) << p;
            for (size_t s = 0; s < c.samples; ++s) {
                // An agreeing base of quality 30 adds its row forwards.
                const bool rows = counted && s == size_t(c.sample);
                EXPECT_EQ(pile.row(s, p - from)[0], rows ? table[257 + 30][0] : 0.0) << p;
            }
        }
    }
}

}  // namespace
}  // namespace plx
