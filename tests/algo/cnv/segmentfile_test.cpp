/*
 * Checks the tab-separated segment file in both directions against six fixed targets. Segments
 * cover half-open ranges of target indices in memory but 1-based coordinates and a target count in
 * the file, so the reader has to rebuild the indices by walking the target list. One test writes
 * segments and reads them back; the other feeds the reader single damaged lines and expects an
 * error naming the file and, where one is at fault, the line.
 */
#include "algo/cnv/segmentfile.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;

// Targets are 50 bases long and start every 100, with indices 0 to 2 on chr1, 3 and 4 on chr2 and
// 5 on chrU. The deque keeps element addresses stable while the pointers are collected.
struct Fixture {
    std::deque<IntervalEntry> entries;
    std::vector<const IntervalEntry*> targets;
    Fixture() {
        const char* contigs[] = {"chr1", "chr1", "chr1", "chr2", "chr2", "chrU"};
        for (int i = 0; i < 6; ++i) {
            IntervalEntry& e = entries.emplace_back();
            e.contig = contigs[i];
            e.start = 100 * i;
            e.end = 100 * i + 50;
            e.name = "t" + std::to_string(i);
            targets.push_back(&e);
        }
    }
};

TEST(SegmentFile, WriteAndReadBack) {
    testsupport::TempDir dir;
    Fixture f;
    std::vector<double> values(6, 0.0);
    Segments s(f.targets, values.data());
    struct Piece {
        const char* contig;
        int start, end, call;
        double mean;
    };
    // Ends are exclusive: the first piece covers targets 0 and 1, so it is written from 0 + 1 = 1
    // to target 1's end, 150, with 2 probes.
    for (Piece p : {Piece{"chr1", 0, 2, 1, 1.4142135623}, Piece{"chr1", 2, 3, 0, 1}, Piece{"chr2", 3, 5, -1, 0.5},
                    Piece{"chrU", 5, 6, 0, 1.1}}) {
        auto seg = std::make_unique<CnvSegment>(p.contig, p.start, p.end, &s, values.data());
        seg->call = p.call;
        seg->mean = p.mean;
        s.segments.push_back(std::move(seg));
    }
    const std::string path = dir.file("out.seg");
    // chrU is not in the reference's contigs: not written.
    writeSegments(s, path.c_str(), "S1", {"chr1", "chr2"});
    EXPECT_EQ(testsupport::readFile(path),
              "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
              "S1\tchr1\t1\t150\t2\t1.414214\t+\nS1\tchr1\t201\t250\t1\t1.000000\t0\n"
              "S1\tchr2\t301\t450\t2\t0.500000\t-\n");
    auto back = readSegments("S1", path.c_str(), f.targets, values.data());
    ASSERT_EQ(back->segments.size(), 3u);
    EXPECT_EQ(back->segments[0]->end, 2);
    // The file stores no indices; 3 follows from the 2 + 1 targets of the segments before it.
    EXPECT_EQ(back->segments[2]->start, 3);
    EXPECT_EQ(back->segments[2]->call, -1);
    // The mean comes back in single precision from the six decimals written, so the exact
    // comparison needs the float literal widened to double.
    EXPECT_EQ(back->segments[0]->mean, static_cast<double>(1.414214f));
}

TEST(SegmentFile, ReaderRejects) {
    testsupport::TempDir dir;
    Fixture f;
    const std::string path = dir.file("in.seg");
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    struct Case {
        std::string body;
        const char* error;  // null: reads, with the calls given
        std::vector<int> calls;
    };
    const Case cases[] = {
        {"S1\tchr1\t1\t250\t3\t1\t+1\nS1\tchr2\t301\t450\t2\t1\tgain\n", nullptr, {0, 0}},
        {"S1\tchr1\t1\t250\t3\t1\t-\n\n", " is ill-formed: line 3 has 1 tab-separated fields, 7 expected", {}},
        {"S1\tchr1\t1\t250\t3\t1\n", " is ill-formed: line 2 has 6 tab-separated fields", {}},
        {"S2\tchr1\t1\t250\t3\t1\t+\n", " does not match: line 2 is of sample S2, not S1", {}},
        {"S1\tchr1\t1\t249\t3\t1\t+\n", ": line 2 has chr1:1-249, the targets from 0 are at chr1:1-250", {}},
        {"S1\tchr2\t1\t250\t3\t1\t+\n", ": line 2 has chr2:1-250", {}},
        {"S1\tchr1\t1\t250\t0\t1\t+\n", ", line 2 has a segment of 0 targets", {}},
        {"S1\tchr1\t1\t550\t7\t1\t+\n", ", line 2 has a segment of 7 targets", {}},
        {"S1\tchr1\t1\t250\t3\tnan\t+\n", " is ill-formed: line 2 has the segment mean nan, not a finite number", {}},
        {"S1\tchr1\t1\t250\t3\t1e39\t+\n", " is ill-formed: line 2 has the segment mean 1e39, not", {}},
        {"S1\tchr1\t1\t250\t3\t\t+\n", " is ill-formed: line 2 has the segment mean , not", {}},
        {"S1\tchr1\t1\t250\t3\t1x\t+\n", " is ill-formed: line 2 has the segment mean 1x, not", {}},
        {"", " has no segment lines", {}},
    };
    for (const Case& c : cases) {
        // The same path is rewritten for each case, and an empty body leaves the header alone.
        testsupport::writeFile(path, header + c.body);
        if (c.error) {
            EXPECT_THAT(testsupport::errorOf([&] { readSegments("S1", path.c_str(), f.targets, nullptr); }),
                        HasSubstr(path + c.error))
                << c.body;
            continue;
        }
        auto s = readSegments("S1", path.c_str(), f.targets, nullptr);
        std::vector<int> calls;
        for (const auto& seg : s->segments) calls.push_back(seg->call);
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_THAT(testsupport::errorOf([&] { readSegments("S1", dir.file("none").c_str(), f.targets, nullptr); }),
                HasSubstr("Failed to open segment file " + dir.file("none") + ": No such file"));
}

}  // namespace
}  // namespace plx
