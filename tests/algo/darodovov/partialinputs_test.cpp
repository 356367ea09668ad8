// Where a partial gVCF of a sharded run does not stand for the sample's
// whole gVCF, from what it holds around a contig's records: its edge lines
// and the runs of records between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/darodovov/darodovov.h"

namespace plx {

namespace {

// A run of records has its extent in start and end of the item itself and leaves edge at its
// default, whereas the edge lines built below carry theirs in item.block.
GvcfEdgeItem records(uint32_t start, uint32_t end) {
    GvcfEdgeItem item;
    item.start = start;
    item.end = end;
    return item;
}

// An edge line holding the block [start, end).
GvcfEdgeItem block(uint32_t start, uint32_t end) {
    GvcfEdgeItem item;
    item.edge = true;
    item.block.reset(start);
    // Written after reset, so the end given here stands whatever reset leaves in the block.
    item.block.end = end;
    return item;
}

// An edge line that only marks where the run's calls stopped.
GvcfEdgeItem mark(uint32_t pos) {
    // Start and end coincide, so the block is empty: mark(500) is [500,500) and gives a position
    // without holding a base.
    return block(pos, pos);
}

// Ranges are joined without a separator and an empty list gives "", which is how a case says that
// it expects no seam.
std::string text(const std::vector<Range>& ranges) {
    std::string out;
    for (const Range& r : ranges)
        out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    return out;
}

// A seam is a stretch around a range's edge for which this file alone cannot answer. With
// records(0, 538) and block(538, 549) over [0,500), it is [500,549): the calls ran past the end
// and the block after them was cut. An edge at base 0 or at kLength gives none, since the contig
// itself ends there.
TEST(PartialGvcfSeams, FromEdgeLinesAndRecords) {
    constexpr Locus kLength = 1000;
    const struct {
        const char* name;
        // What the file answers for, which may reach beyond ranges. With covered [200,1000) and
        // ranges [250,1000) the block [300,330) counts as whole; with both starting at 200 the
        // same block yields the seam [200,330).
        std::vector<Range> covered;
        std::vector<Range> ranges;  // empty: the covered stretches themselves
        // In position order along the contig; the items of two ranges share one list, as in the
        // last case.
        std::vector<GvcfEdgeItem> items;
        std::string seams;
    } cases[] = {
        {"a whole contig: its first block is whole",
         {{0, 1000}},
         {},
         {block(0, 6), records(6, 1000), mark(1000)},
         ""},
        {"a range whose edges meet nothing of another run",
         {{200, 500}},
         {},
         {mark(200), records(200, 500), mark(500)},
         ""},
        {"the last block cut at the range's end",
         {{0, 500}},
         {},
         {block(0, 6), records(6, 400), block(400, 500)},
         "[400,500)"},
        {"calls that ran on past the end",
         {{0, 500}},
         {},
         {records(0, 540), mark(540)},
         "[500,540)"},
        {"calls past the end, then a block cut where the next run began",
         {{0, 500}},
         {},
         {records(0, 538), block(538, 549)},
         "[500,549)"},
        {"a start after the calls of the run before, with a cut block",
         {{500, 1000}},
         {},
         {block(551, 554), records(554, 1000), mark(1000)},
         "[500,554)"},
        {"a block cut at the range's start",
         {{500, 1000}},
         {},
         {block(500, 520), records(520, 1000), mark(1000)},
         "[500,520)"},
        {"a start after the run before's calls, no block between",
         {{500, 1000}},
         {},
         {mark(530), records(530, 1000)},
         "[500,530)"},
        {"records without edge lines begin after the start",
         {{500, 1000}},
         {},
         {records(510, 1000)},
         "[500,510)"},
        {"a one-base range inside the calls of the run before",
         {{500, 501}},
         {},
         {mark(540)},
         "[500,540)"},
        {"a range holding nothing at all", {{500, 600}}, {}, {}, "[500,600)"},
        {"a range widened over stretches without work on both sides",
         {{0, 499}},
         {{200, 450}},
         {block(299, 329), records(329, 400), mark(400)},
         ""},
        {"a range widened before its start: its first block is whole",
         {{200, 1000}},
         {{250, 1000}},
         {block(300, 330), records(330, 1000), mark(1000)},
         ""},
        {"the same block where the range was not widened",
         {{200, 1000}},
         {},
         {block(300, 330), records(330, 1000), mark(1000)},
         "[200,330)"},
        {"a range widened after its end: its last block is whole",
         {{0, 600}},
         {{0, 500}},
         {records(0, 400), block(400, 450)},
         ""},
        {"two ranges of one file, the second cut at its end",
         {{100, 200}, {600, 700}},
         {},
         {mark(100), records(100, 200), mark(200), mark(600), records(600, 690), block(690, 700)},
         "[690,700)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(seamStretches(c.covered, c.ranges.empty() ? c.covered : c.ranges, kLength,
                                     c.items)),
                  c.seams);
    }
}

}  // namespace

}  // namespace plx
