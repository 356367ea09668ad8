// Score-file lines: which reads get one, the line text, and reading the INFO
// column back (names with ';' included).
#include "algo/dedup/scorefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "windowfixture.h"

namespace plx {

namespace {

using testsupport::NamedRead;
using testsupport::TextRead;
using testsupport::WindowFixture;

// Score-file lines of a window of hand-made reads.
struct ScoreFixture : WindowFixture {
    // A paired read on contig tid at pos with its mate at mateTid:matePos.
    NamedRead* add(const std::string& name, int32_t tid, int32_t pos, int32_t mateTid, int32_t matePos,
                   uint16_t flag = 0x41, const std::string& cigar = "10M") {
        // Quality 30 lies above the 15 that a base needs to count, so a read scores 30 for each of
        // its bases unless a test edits qualData: a 5S10M read gives 15 * 30 = 450.
        return addRead(name, tid, pos, cigar, flag, mateTid, matePos, 30);
    }

    // Returns what writeScoreInfo prints for the reads with low <= pos < high, as one string; it
    // is empty when no read gets a line.
    std::string write(uint32_t low, uint32_t high, int32_t reduce, int32_t includeAll,
                      int32_t threshold = 600) {
        FILE* out = std::tmpfile();
        ScoreInfoParams params;
        params.pairStartDistThr = threshold;
        params.scoreInfoReduce = reduce;
        writeScoreInfo(context, low, high, reads, params, out, includeAll, &scratch);
        // The file position after writing is the byte count, so it must be read before the rewind
        // sets it back to 0.
        std::string text(size_t(std::ftell(out)), '\0');
        std::rewind(out);
        // With no output both sides are 0, so an empty result passes this check too.
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        std::fclose(out);
        return text;
    }

    // Kept across write() calls, so a test that writes several times from one fixture also shows
    // that leftover candidates do not leak into the next result.
    std::vector<ScoreCandidate> scratch;
};

}  // namespace

// A line holds the mate contig, the mate position plus 1 (6000 gives 6001), five stars, and then
// 5' position, alignment end, score, flag, ordinal and name. Flags print in decimal: 0x61 is 97
// and 0x91 is 145.
TEST(ScoreFile, LineTextAndFivePrimePositions) {
    ScoreFixture f;
    // 5H10S80M at 1000: reverse 5' end 1079, forward 990.
    TextRead* reverse = f.add("rev", 0, 1000, 1, 5000, 0x1 | 0x10 | 0x80, "5H10S80M");
    TextRead* forward = f.add("fwd", 0, 1000, 1, 6000, 0x1 | 0x20 | 0x40, "5H10S80M");
    reverse->qualData.assign(reverse->qualData.size(), 14);  // below 15: no score
    // Exactly 15 still counts and 14 does not. Of the 90 bases (10S and 80M; hard-clipped ones are
    // not stored), 87 keep quality 30, which gives 15 + 40 + 2610 = 2665.
    forward->qualData[0] = 15;
    forward->qualData[1] = 40;
    forward->qualData[2] = 14;
    // The end is exclusive and only the 80M moves it: 1000 + 80. The last aligned base, 1079, is
    // the reverse read's 5' end as no clip follows it.
    EXPECT_EQ(reverse->end, 1080);
    EXPECT_EQ(unclippedFivePrime(reverse, true), 1079u);
    // Without the clip flag the aligned start is returned; with it the 10 soft-clipped bases are
    // subtracted, but not the 5 hard-clipped ones, which would give 985.
    EXPECT_EQ(unclippedFivePrime(forward, false), 1000u);
    EXPECT_EQ(unclippedFivePrime(forward, true), 990u);
    EXPECT_EQ(readScore(reverse), 0);
    EXPECT_EQ(readScore(forward), 15 + 40 + 30 * 87);
    // Sorted by 5' position: the forward read (990) first; ordinals keep the
    // list order.
    EXPECT_EQ(f.write(0, 2000, 0, 0),
              "chr2\t6001\t*\t*\t*\t*\t*\t990;1080;" + std::to_string(15 + 40 + 30 * 87) +
                  ";97;2;fwd\n"
                  "chr2\t5001\t*\t*\t*\t*\t*\t1079;1080;0;145;1;rev\n");
}

TEST(ScoreFile, WhichReadsGetALine) {
    struct Case {
        const char* what;
        int32_t tid, pos, mateTid, matePos;
        uint16_t flag;
        int32_t includeAll;
        bool written;
    };
    // includeAll lifts the exclusion of unmapped reads and mates, but not that of supplementary
    // reads or of mates without a known contig: the header has contigs 0 and 1 only, so 7 is
    // unknown. The distance limit is inclusive, 1600 - 1000 = 600 being enough, and applies only
    // when both mates share a contig.
    const Case cases[] = {
        {"mate 599 away", 0, 1000, 0, 1599, 0x41, 0, false},
        {"mate 600 away", 0, 1000, 0, 1600, 0x41, 0, true},
        {"mate 600 before", 0, 1600, 0, 1000, 0x81, 0, true},
        {"mate on another contig, near", 0, 1000, 1, 1000, 0x41, 0, true},
        {"not paired", 0, 1000, 1, 1000, 0x40, 0, false},
        {"secondary", 0, 1000, 1, 1000, 0x141, 0, false},
        {"supplementary", 0, 1000, 1, 1000, 0x841, 1, false},
        {"unmapped", 0, 1000, 1, 1000, 0x45, 0, false},
        {"unmapped, includeAll", 0, 1000, 1, 1000, 0x45, 1, true},
        {"mate unmapped", 0, 1000, 1, 1000, 0x49, 0, false},
        {"mate unmapped, includeAll", 0, 1000, 1, 1000, 0x49, 2, true},
        {"mate without contig", 0, 1000, -1, 1000, 0x41, 1, false},
        {"mate contig unknown", 0, 1000, 7, 1000, 0x41, 1, false},
        {"position below low", 0, 99, 1, 1000, 0x41, 0, false},
        {"position at high", 0, 2000, 1, 1000, 0x41, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh window for each case keeps earlier reads out of the output, so any text comes
        // from this one read. Reduction is off, or a lone read would be dropped for want of a
        // neighbour.
        ScoreFixture f;
        f.add("x", c.tid, c.pos, c.mateTid, c.matePos, c.flag);
        EXPECT_EQ(!f.write(100, 2000, 0, c.includeAll).empty(), c.written) << c.what;
    }
}

TEST(ScoreFile, ReductionKeepsOnlySharedKeys) {
    ScoreFixture f;
    f.add("alone", 0, 1000, 1, 100);
    // pairA and pairB have different mate positions, 200 and 300, yet both are kept: the mate's
    // position is not part of the shared key.
    f.add("pairA", 0, 2000, 1, 200);
    f.add("pairB", 0, 2000, 1, 300);
    f.add("otherStrand", 0, 2000, 1, 400, 0x61);   // mate reverse: another key
    // The mate is on the same contig but 87000 away, well past the 600 threshold, so only
    // reduction can drop this read.
    f.add("otherContig", 0, 3000, 0, 90000);       // same 5' as nextContig...
    f.add("nextContig", 0, 3000, 1, 500);          // ...but mate contigs differ
    // The window bounds test the aligned position, 2005, while the key uses the 5' position, 2005
    // - 5 = 2000. That is why the range 2001 to 3000 below writes this read alone, although its
    // neighbours at 2000 fall outside.
    f.add("clipped", 0, 2005, 1, 600, 0x41, "5S10M");  // 5' 2000, as pairA's
    const std::string reduced = f.write(0, 5000, 1, 0);
    EXPECT_EQ(reduced.find("alone"), std::string::npos);
    EXPECT_NE(reduced.find("pairA"), std::string::npos);
    EXPECT_NE(reduced.find("pairB"), std::string::npos);
    EXPECT_EQ(reduced.find("otherStrand"), std::string::npos);
    // The common part of both names checks otherContig and nextContig at once.
    EXPECT_EQ(reduced.find("Contig"), std::string::npos);
    // A neighbour outside [low, high) still counts as a neighbour.
    EXPECT_EQ(f.write(2001, 3000, 1, 0), "chr2\t601\t*\t*\t*\t*\t*\t2000;2015;450;65;7;clipped\n");
    // No reduction without the setting or with includeAll (either bit).
    for (const auto& [reduce, includeAll] : {std::pair{0, 0}, {1, 1}, {1, 2}, {1, 3}}) {
        const std::string all = f.write(0, 5000, reduce, includeAll);
        EXPECT_NE(all.find("alone"), std::string::npos) << reduce << includeAll;
        EXPECT_NE(all.find("nextContig"), std::string::npos) << reduce << includeAll;
    }
}

TEST(ScoreFile, ParsesTheInfoColumn) {
    struct Case {
        const char* info;
        std::vector<int32_t> numbers;  // empty: fails
        const char* nameOrError;
    };
    // Expected when four numbers are followed by a name, or five by an empty name; fewer numbers
    // or a malformed one give kCorrupt.
    const char* kChanged = "Zorar: score_info format changed. Please rerun algo LocusCollector.";
    const char* kCorrupt = "Zorar: score info file is in incorrect format or corrupted";
    // The numbers must fit int32_t: 2147483648 is one too large, while -2147483648 is just
    // accepted. A blank after a digit is an error too.
    const Case cases[] = {
        {"990;1080;2715;97;2;fwd", {990, 1080, 2715, 97, 2}, "fwd"},
        {"-5;80;0;65;1;r", {-5, 80, 0, 65, 1}, "r"},
        // Names may hold ';': everything after the fifth number is the name.
        {"1;2;3;4;5;run;7:1;2", {1, 2, 3, 4, 5}, "run;7:1;2"},
        {"1;2;3;4;5;;", {1, 2, 3, 4, 5}, ";"},
        {"1;2;3;4;5;", {}, kChanged},
        {"1;2;3;4;name", {}, kChanged},
        {"1;2;3;name", {}, kCorrupt},
        {"", {}, kCorrupt},
        {"1;x;3;4;5;name", {}, kCorrupt},
        {"1;;3;4;5;name", {}, kCorrupt},
        {"1;2;3;4;5 ;name", {}, kCorrupt},
        {"2147483648;2;3;4;5;name", {}, kCorrupt},
        {"-2147483648;2;3;4;5;name", {INT32_MIN, 2, 3, 4, 5}, "name"},
    };
    for (const Case& c : cases) {
        ScoreInfoEntry entry;
        if (c.numbers.empty()) {
            try {
                parseScoreInfo(c.info, entry);
                // Reached only when the parser does not throw; without it a wrongly accepted text
                // would pass unnoticed.
                ADD_FAILURE() << c.info << " was accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.nameOrError) << c.info;
            }
            // A refused text has no expected fields, so the comparisons below must be skipped.
            continue;
        }
        parseScoreInfo(c.info, entry);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::vector<int32_t>{entry.unclippedPos, entry.alignEnd, entry.score,
                                        entry.flagWord, entry.ordinal}),
                  c.numbers)
            << c.info;
        // The name is taken by its length, so a ';' inside it is compared as well.
        EXPECT_EQ(std::string(entry.name, entry.nameLength), c.nameOrError) << c.info;
    }
}

}  // namespace plx
