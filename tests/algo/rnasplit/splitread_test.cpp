// Splitting reads at N operations and clipping overhangs: worked examples,
// and random CIGARs whose pieces and clips must keep the read's unclipped
// ends, bases and reference placement.
#include "algo/rnasplit/splitread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/reads/read.h"
#include "support/testreads.h"

namespace plx {

namespace {

// A BAMRead named "r" on contig 0; base i has quality i % 250, so that a
// piece's first quality tells where its bases came from. One aux field.
std::unique_ptr<BAMRead> makeRead(int32_t pos, const std::string& cigarText,
                                  const std::string& bases) {
    std::vector<uint32_t> ops;
    const int32_t refLength = testsupport::parseCigarText(cigarText, ops);
    std::vector<uint8_t> quals(bases.size());
    for (size_t i = 0; i < quals.size(); ++i) quals[i] = uint8_t(i % 250);
    const uint8_t aux[] = {'X', 'S', 'A', '+'};
    BamRecord rec{};
    EXPECT_EQ(bam_record_set(&rec, "r", 1, 0x1, 0, pos, pos + std::max(refLength, 1), 60,
                             int(ops.size()), ops.data(), 0, 5000, 300, int(bases.size()),
                             bases.c_str(), quals.data(), int(sizeof aux), aux),
              0);
    auto read = std::make_unique<BAMRead>(&rec, nullptr, false, 0);
    std::free(rec.data);
    return read;
}

std::string basesOf(BAMRead& read) {
    return std::string(read.bases(), size_t(read.length));
}

// "pos CIGAR first+count": where the piece's bases begin in its read (by
// their qualities) and how many it holds.
std::string describe(BAMRead& read) {
    return std::to_string(read.pos) + " " + read.getCigarString() + " " +
           std::to_string(read.length ? read.quals()[0] : -1) + "+" + std::to_string(read.length);
}

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Unclipped ends counting hard and soft clips, written apart from the code
// under test.
struct Ends {
    int64_t start, end;
    bool operator==(const Ends&) const = default;
};

Ends unclippedEnds(const Read& read) {
    int64_t lead = 0, trail = 0, ref = 0;
    int i = 0;
    for (; i < read.cigarCount; ++i) {
        const uint32_t op = cigarOp(read.cigar[i]);
        if (op != kCigarHardClip && op != kCigarSoftClip) break;
        lead += cigarLength(read.cigar[i]);
    }
    int j = read.cigarCount - 1;
    for (; j >= i; --j) {
        const uint32_t op = cigarOp(read.cigar[j]);
        if (op != kCigarHardClip && op != kCigarSoftClip) break;
        trail += cigarLength(read.cigar[j]);
    }
    for (int k = 0; k < read.cigarCount; ++k)
        if (consumesReference(cigarOp(read.cigar[k]))) ref += cigarLength(read.cigar[k]);
    return {read.pos - lead, read.pos + ref + trail};
}

// Reference position of each read base, -1 for bases not aligned (I, S).
std::vector<int64_t> placement(const Read& read) {
    std::vector<int64_t> at;
    int64_t ref = read.pos;
    for (int k = 0; k < read.cigarCount; ++k) {
        const uint32_t op = cigarOp(read.cigar[k]);
        const int64_t len = cigarLength(read.cigar[k]);
        const bool aligned = op == kCigarMatch || op == kCigarEqual || op == kCigarDiff;
        if (consumesQuery(op))
            for (int64_t i = 0; i < len; ++i) at.push_back(aligned ? ref + i : -1);
        if (consumesReference(op)) ref += len;
    }
    return at;
}

// H? S? then blocks of aligned operations with insertions and deletions
// inside, joined by N, then S? H?.
std::string randomSplicedCigar(std::mt19937& rng) {
    auto pick = [&rng](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
    std::string cigar;
    auto add = [&cigar](int len, char op) { cigar += std::to_string(len) + op; };
    if (rng() % 4 == 0) add(pick(1, 6), 'H');
    if (rng() % 2 == 0) add(pick(1, 12), 'S');
    const int blocks = pick(1, 4);
    for (int b = 0; b < blocks; ++b) {
        if (b > 0) add(pick(1, 400), 'N');
        const int parts = pick(1, 3);
        for (int p = 0; p < parts; ++p) {
            if (p > 0) add(pick(1, 5), "ID"[rng() % 2]);
            add(pick(1, 40), "MMM=X"[rng() % 5]);
        }
    }
    if (rng() % 2 == 0) add(pick(1, 12), 'S');
    if (rng() % 4 == 0) add(pick(1, 6), 'H');
    return cigar;
}

}  // namespace

TEST(SplitReadTest, PiecesOfReadsWithSkips) {
    struct Case {
        const char* cigar;
        int64_t winStart, winEnd;
        std::vector<std::string> pieces;
    };
    // The read sits at 1000 in every case.
    const Case cases[] = {
        {"10M100N10M", 0, 1 << 30, {"1000 10M110H 0+10", "1110 110H10M 10+10"}},
        {"5S10M100N10M3S", 0, 1 << 30, {"1000 5S10M113H 0+15", "1110 115H10M3S 15+13"}},
        // The read's own hard clips stay part of the clips of its pieces.
        {"3H10M100N10M2H", 0, 1 << 30, {"1000 3H10M112H 0+10", "1110 113H10M2H 10+10"}},
        // Deletions next to a new hard clip join it.
        {"10M5D100N3I10M", 0, 1 << 30, {"1000 10M115H 0+10", "1115 115H3I10M 10+13"}},
        {"10M100N2D10M", 0, 1 << 30, {"1000 10M112H 0+10", "1112 112H10M 10+10"}},
        {"5M10N5M10N5M", 0, 1 << 30, {"1000 5M30H 0+5", "1015 15H5M15H 5+5", "1030 30H5M 10+5"}},
        // A piece may align nothing; the writer leaves such pieces out.
        {"5S100N50M", 0, 1 << 30, {"1000 5S150H 0+5", "1100 105H50M 5+50"}},
        // Only the pieces overlapping the window.
        {"10M100N10M", 1050, 2000, {"1110 110H10M 10+10"}},
        {"10M100N10M", 0, 1005, {"1000 10M110H 0+10"}},
        {"5M10N5M10N5M", 1016, 1020, {"1015 15H5M15H 5+5"}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> ops;
        testsupport::parseCigarText(c.cigar, ops);
        auto read =
            makeRead(1000, c.cigar, std::string(size_t(testsupport::cigarQueryLength(ops)), 'C'));
        PieceMaker maker;
        std::vector<ReadPiece> out;
        splitRead(read.get(), out, c.winStart, c.winEnd, nullptr, maker);
        std::vector<std::string> got;
        for (ReadPiece& piece : out) {
            EXPECT_TRUE(piece.owned());
            got.push_back(describe(*piece.read));
            // Everything else of the record is the read's.
            EXPECT_EQ(piece.read->flag, read->flag);
            EXPECT_EQ(piece.read->mapq, read->mapq);
            EXPECT_EQ(piece.read->matePos, 5000);
            EXPECT_EQ(piece.read->insertSize, 300);
            EXPECT_EQ(bam_aux_to_char(bam_aux_find(&piece.read->record, "XS")), '+');
            if (piece.read->getCigarString().find('M') != std::string::npos) {
                EXPECT_EQ(unclippedEnds(*piece.read), unclippedEnds(*read)) << c.cigar;
            }
        }
        EXPECT_EQ(got, c.pieces) << c.cigar;
    }

    // A record without SEQ (as secondary alignments often are) gives pieces
    // without SEQ.
    auto bare = makeRead(1000, "10M100N10M", "");
    PieceMaker maker;
    std::vector<ReadPiece> out;
    splitRead(bare.get(), out, 0, 1 << 30, nullptr, maker);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(describe(*out[0].read), "1000 10M110H -1+0");
    EXPECT_EQ(describe(*out[1].read), "1110 110H10M -1+0");
}

TEST(SplitReadTest, ReadWithoutSkipIsHandedOnAsItIs) {
    auto read = makeRead(2000, "5S90M5S", std::string(100, 'A'));
    PieceMaker maker;
    std::vector<ReadPiece> out;
    splitRead(read.get(), out, 5000, 6000, nullptr, maker);  // whatever the window
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].read, read.get());
    EXPECT_FALSE(out[0].owned());
    EXPECT_EQ(out[0].softStart, 1995);
    EXPECT_EQ(out[0].softEnd, 2095);
}

// Random spliced CIGARs: the pieces hold the read's bases in order, each
// aligned base where the read had it, each piece the read's unclipped
// ends; random clamps on the pieces keep all of that and cut the read at
// the offsets the clamp gives.
TEST(SplitReadTest, RandomPiecesAndClipsKeepEndsBasesAndPlacement) {
    std::mt19937 rng(20261214);
    PieceMaker maker;
    int clipped = 0, kept = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string cigar = randomSplicedCigar(rng);
        std::vector<uint32_t> ops;
        testsupport::parseCigarText(cigar, ops);
        const std::string bases = randomBases(rng, size_t(testsupport::cigarQueryLength(ops)));
        auto read = makeRead(int32_t(20 + rng() % 3000), cigar, bases);
        const Ends ends = unclippedEnds(*read);
        const std::vector<int64_t> where = placement(*read);

        std::vector<ReadPiece> out;
        splitRead(read.get(), out, 0, 1 << 30, nullptr, maker);
        std::string joined;
        for (ReadPiece& piece : out) {
            BAMRead& p = *piece.read;
            SCOPED_TRACE(cigar + " piece " + p.getCigarString());
            EXPECT_EQ(unclippedEnds(p), ends);
            EXPECT_EQ(p.getCigarString().find('N'), std::string::npos);
            const std::vector<int64_t> at = placement(p);
            for (size_t i = 0; i < at.size(); ++i) {
                EXPECT_EQ(p.quals()[i], uint8_t((joined.size() + i) % 250));
                if (at[i] >= 0) {
                    EXPECT_EQ(at[i], where[joined.size() + i]);
                }
            }
            const std::string own = basesOf(p);
            joined += own;

            // A random clamp inside the piece's soft span.
            const int32_t span = piece.softEnd - piece.softStart;
            piece.clampStart =
                std::max(0, piece.softStart + int32_t(rng() % uint32_t(span / 2 + 1)));
            piece.clampEnd = piece.softEnd - int32_t(rng() % uint32_t(span / 2 + 1));
            const int64_t leftCut = piece.clampStart - piece.softStart;
            const int64_t rightCut = piece.softEnd - piece.clampEnd;
            std::unique_ptr<BAMRead> cut = piece.clip(maker);
            const int64_t window = p.length - leftCut - rightCut;
            int64_t alignedInWindow = 0;
            for (int64_t i = std::max<int64_t>(leftCut, 0); i < p.length - rightCut; ++i)
                alignedInWindow += at[size_t(i)] >= 0;
            const bool unchanged = leftCut == 0 && rightCut == 0;
            if (unchanged || piece.clampStart >= piece.clampEnd || alignedInWindow == 0) {
                EXPECT_EQ(cut, nullptr);
                ++kept;
                continue;
            }
            ASSERT_NE(cut, nullptr) << leftCut << " " << rightCut;
            ++clipped;
            SCOPED_TRACE("clipped " + cut->getCigarString());
            EXPECT_EQ(unclippedEnds(*cut), ends);
            ASSERT_EQ(cut->length, window);
            EXPECT_EQ(basesOf(*cut), own.substr(size_t(leftCut), size_t(window)));
            const std::vector<int64_t> cutAt = placement(*cut);
            for (size_t i = 0; i < cutAt.size(); ++i) {
                EXPECT_EQ(cut->quals()[i], p.quals()[size_t(leftCut) + i]);
                if (cutAt[i] >= 0) {
                    EXPECT_EQ(cutAt[i], at[size_t(leftCut) + i]);
                }
            }
        }
        EXPECT_EQ(joined, bases) << cigar;
        for (ReadPiece& piece : out) maker.recycle(std::move(piece.own));
    }
    // Both outcomes were met often.
    EXPECT_GT(clipped, 100);
    EXPECT_GT(kept, 20);
}

namespace {

// A fixer over a random reference covering [refStart, refEnd) of a contig
// 5000 long, with the junction [1900, 2008) recorded by a spliced read.
struct FixerCase {
    const char* name;
    int32_t pos;
    const char* cigar;
    std::vector<int> mismatchAt;  // read offsets made to differ from the reference
    Junction junction;
    int32_t refStart = 0, refEnd = 5000;
    int32_t maxBases = 40;
    bool pieceFirst = false;  // the piece arrives before the junction
    std::string expected;     // "pos CIGAR first-base-offset", or "same"
};

}  // namespace

TEST(OverhangFixerTest, ClipsMismatchingOverhangsOnly) {
    std::mt19937 rng(7);
    const std::string genome = randomBases(rng, 5000);
    // clang-format off
    const FixerCase cases[] = {
        {"left 8, two mismatches", 2000, "100M", {1, 5}, {1900, 2008}, 0, 5000, 40, false,
         "2008 8H92M 8"},
        {"left 8, one mismatch", 2000, "100M", {3}, {1900, 2008}, 0, 5000, 40, false, "same"},
        {"piece before junction", 2000, "100M", {1, 5}, {1900, 2008}, 0, 5000, 40, true,
         "2008 8H92M 8"},
        {"right 8", 2000, "100M", {95, 99}, {2092, 2500}, 0, 5000, 40, false, "2000 92M8H 0"},
        // One base: a single mismatch is half of it.
        {"left 1", 2000, "100M", {0}, {1900, 2001}, 0, 5000, 40, false, "2001 1H99M 1"},
        // The soft clip is part of the overhang; its cut becomes a hard clip.
        {"soft clip", 2005, "5S95M", {0, 1}, {1900, 2008}, 0, 5000, 40, false, "2008 8H92M 8"},
        {"41 bases", 2000, "100M", {0, 10, 20, 30, 40}, {1900, 2041}, 0, 5000, 40, false, "same"},
        {"41 bases, cap 41", 2000, "100M", {0, 10, 20, 30, 40}, {1900, 2041}, 0, 5000, 41, false,
         "2041 41H59M 41"},
        {"over half the read", 2000, "60M", {0, 10, 20, 30}, {1900, 2031}, 0, 5000, 40, false,
         "same"},
        {"reference short of the span", 2000, "100M", {1, 5}, {1900, 2008}, 2004, 5000, 40, false,
         "same"},
        {"junction beyond the piece", 2000, "100M", {1, 5}, {1900, 1999}, 0, 5000, 40, false,
         "same"},
    };
    // clang-format on
    for (const FixerCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> ops;
        const int32_t refLength = testsupport::parseCigarText(c.cigar, ops);
        const int32_t softStart = c.pos - (c.cigar[1] == 'S' ? 5 : 0);
        std::string bases =
            genome.substr(size_t(softStart), size_t(testsupport::cigarQueryLength(ops)));
        for (int at : c.mismatchAt) bases[size_t(at)] = bases[size_t(at)] == 'A' ? 'C' : 'A';
        ASSERT_LE(c.pos + refLength, 5000);
        auto read = makeRead(c.pos, c.cigar, bases);

        PieceMaker maker;
        OverhangFixer fixer(maker);
        fixer.reset(c.maxBases, 1, genome.data() + c.refStart, c.refStart, c.refEnd);
        ReadPiece piece;
        piece.init(read.get());
        if (c.pieceFirst) fixer.addPiece(std::move(piece));
        fixer.addJunction(c.junction.start, c.junction.end);
        if (!c.pieceFirst) fixer.addPiece(std::move(piece));
        ASSERT_EQ(fixer.pieces.size(), 1u);
        ReadPiece& result = fixer.pieces[0];
        if (c.expected == "same") {
            EXPECT_EQ(result.read, read.get());
            EXPECT_FALSE(result.owned());
            continue;
        }
        ASSERT_TRUE(result.owned());
        EXPECT_EQ(std::to_string(result.read->pos) + " " + result.read->getCigarString() + " " +
                      std::to_string(result.read->quals()[0]),
                  c.expected);
        EXPECT_EQ(unclippedEnds(*result.read), unclippedEnds(*read));
        // The positions follow the new read.
        EXPECT_EQ(result.softStart, result.read->pos);
        EXPECT_EQ(result.softEnd, result.read->end);
    }
}

// Spliced reads record their junctions once each, and a read of the step
// overhanging one of them is clipped whether it came before or after.
TEST(OverhangFixerTest, JunctionsOfSplicedReadsInAStep) {
    std::mt19937 rng(3);
    const std::string genome = randomBases(rng, 5000);
    std::string overhanging = genome.substr(2000, 100);
    overhanging[2] = overhanging[2] == 'G' ? 'T' : 'G';
    overhanging[6] = overhanging[6] == 'G' ? 'T' : 'G';
    auto early = makeRead(2000, "100M", overhanging);
    auto spliced1 = makeRead(1850, "50M108N50M", randomBases(rng, 100));
    auto spliced2 = makeRead(1860, "40M108N60M", randomBases(rng, 100));
    auto other = makeRead(1700, "20M30N20M", randomBases(rng, 40));

    PieceMaker maker;
    OverhangFixer fixer(maker);
    fixer.reset(40, 1, genome.data(), 0, 5000);
    std::vector<ReadPiece> unused;
    for (BAMRead* read : {early.get(), spliced1.get(), spliced2.get(), other.get()})
        splitRead(read, unused, 0, 5000, &fixer, maker);
    EXPECT_TRUE(unused.empty());
    EXPECT_EQ(fixer.junctionCount(), 2u);  // [1900, 2008) once, [1720, 1750)
    ASSERT_EQ(fixer.pieces.size(), 7u);
    EXPECT_EQ(fixer.pieces[0].read->getCigarString(), "8H92M");
    EXPECT_EQ(fixer.pieces[0].read->pos, 2008);

    // Without a fixer nothing is recorded and nothing clipped.
    std::vector<ReadPiece> plain;
    for (BAMRead* read : {early.get(), spliced1.get()})
        splitRead(read, plain, 0, 5000, nullptr, maker);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].read, early.get());
    for (ReadPiece& piece : plain) maker.recycle(std::move(piece.own));
}

}  // namespace plx
