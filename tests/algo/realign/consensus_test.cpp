// Consensus search and read cleaning: consensus building, placement scores,
// the mismatch-column rule, both searches' tie-break, and whole targets
// cleaned over a small reference with known indels.
#include "algo/realign/consensus.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/realign/targets.h"
#include "base/coop.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/vcfcache.h"
#include "realigntestreads.h"
#include "support/testreads.h"
#include "support/testsupport.h"
#include "support/vcfcache_fixtures.h"

namespace plx {
namespace {

using realigntest::cigarOf;
using realigntest::cigarText;
using testsupport::TextRead;

// The window starts at 100, so position 103 is index 3, the T. For the insertion, ACGT is kept, GG
// comes after it and the remaining six bases follow: 4M2I6M. For the deletion, the T is kept and
// the next two bases go: 4M2D4M.
TEST(ConsensusBuild, FromKnownIndel) {
    const std::string reference = "ACGTACGTAC";
    const struct {
        const char* what;
        int32_t position;
        std::string ref, alt;
        std::string bases, cigar;
    } cases[] = {
        {"insertion", 103, "T", "TGG", "ACGTGGACGTAC", "4M2I6M"},
        {"deletion", 103, "TAC", "T", "ACGTGTAC", "4M2D4M"},
        {"deletion at the window start", 100, "ACG", "A", "ATACGTAC", "1M2D7M"},
    };
    for (const auto& c : cases) {
        Consensus con;
        // A value other than zero, so that the check below shows createConsensus resetting it.
        con.totalScore = 9;
        createConsensus(reference, 100, c.position, int32_t(c.ref.size()), c.alt, con);
        EXPECT_EQ(con.bases, c.bases) << c.what;
        EXPECT_EQ(cigarText(con.cigar), c.cigar) << c.what;
        EXPECT_EQ(con.refOffset, 0) << c.what;
        EXPECT_EQ(con.totalScore, 0) << c.what;
    }
    // Alleles of equal length, here two bases for two, are no indel and end in an error.
    Consensus con;
    EXPECT_EQ(testsupport::errorOf([&] { createConsensus(reference, 100, 103, 2, "GT", con); }),
              "altLen == refLen in createConsensus");
}

// The consensus is the whole window with the read's indel applied, while its CIGAR covers only the
// read's aligned part and refOffset says where that part starts. For the deletion row: AC before
// the read, GTA from index 2, two bases skipped, then the reference from index 7 to its end.
TEST(ConsensusBuild, FromRead) {
    const std::string reference = "ACGTACGTACGTACGT";
    const struct {
        const char* what;
        int32_t pos;
        std::string readCigar, bases;
        std::string newCigar;
        // With -1 the read's own position counts. In the row with 104 the offset becomes 104 - 100
        // = 4 although the read is mapped at 102.
        int32_t ns;
        bool ok;
        std::string consensus, cigar;
        int32_t refOffset;
    } cases[] = {
        // Aligned parts come from the reference, inserted bases from the read.
        {"deletion", 102, "3M2D3M", "GTATAC", "3M2D3M", -1, true, "ACGTATACGTACGT", "3M2D3M", 2},
        {"insertion", 102, "3M2I3M", "GTATTCGT", "3M2I3M", -1, true, "ACGTATTCGTACGTACGT", "3M2I3M",
         2},
        {"new start used", 102, "6M", "GTAGTA", "3M2D3M", 104, true, "ACGTACGCGTACGT", "3M2D3M", 4},
        {"soft clip skipped", 102, "2S3M2I3M", "NNGTATTCGT", "3M2I3M", -1, true,
         "ACGTATTCGTACGTACGT", "3M2I3M", 2},
        {"skip becomes M", 100, "2M3N2M1D2M", "ACCGAC", "2M3N2M1D2M", -1, true, "ACGTACGACGTACGT",
         "2M3M2M1D2M", 0},
        {"inserted N", 102, "3M2I3M", "GTANTCGT", "3M2I3M", -1, false, "", "", 0},
        {"two indels", 102, "3M2D1M1I3M", "GTACTACG", "3M2D1M1I3M", -1, false, "", "", 0},
        {"no indel", 102, "6M", "GTACGT", "6M", -1, false, "", "", 0},
        {"left of the window", 99, "3M2D3M", "GTAGTA", "3M2D3M", -1, false, "", "", 0},
        {"past the reference", 110, "3M2D3M", "GTAGTA", "3M2D3M", -1, false, "", "", 0},
    };
    for (const auto& c : cases) {
        TextRead read(c.pos, c.readCigar, c.bases);
        int lead, trail;
        read.countSoftClips(lead, trail, 0);
        AlignedRead r(&read, lead, trail);
        r.newCigar = cigarOf(c.newCigar);
        r.ns = c.ns;
        Consensus con;
        EXPECT_EQ(consensusFromRead(reference, 100, r, con), c.ok) << c.what;
        // For a refused read only the return value matters; what is left in con is not checked.
        if (!c.ok) continue;
        EXPECT_EQ(con.bases, c.consensus) << c.what;
        EXPECT_EQ(cigarText(con.cigar), c.cigar) << c.what;
        EXPECT_EQ(con.refOffset, c.refOffset) << c.what;
    }
}

// Each quality is a different power of two, so a sum can come from only one set of bases. In the
// second row A against T at base 0 gives 1 and C against A at base 5 gives 32. A base past the end
// of the text costs 99 whatever its quality, and one before the start costs nothing.
TEST(ConsensusScore, PlacementMismatchScore) {
    // Qualities 1, 2, 4, ... tell which bases were counted.
    std::vector<uint8_t> quals;
    for (int i = 0; i < 7; ++i) quals.push_back(uint8_t(1 << i));
    const struct {
        const char* what;
        std::string readCigar, bases;
        std::string text;
        // The cap is exceeded only by a larger sum. The first four bases add up to 7: with cap 3
        // the count stops there, with cap 7 it goes on to 119.
        int32_t j, cap;
        int32_t expected;
    } cases[] = {
        {"match", "7M", "ACGTACG", "TTACGTACGTT", 2, INT32_MAX, 0},
        {"mismatches", "7M", "ACGTACG", "TTTCGTAAGTT", 2, INT32_MAX, 1 + 32},
        {"N and lower case never count", "7M", "NCGTACG", "TTTCGTaCGTT", 2, INT32_MAX, 0},
        {"past the end", "7M", "ACGTACG", "TTACGT", 2, INT32_MAX, 3 * 99},
        {"before the start", "7M", "ACGTACG", "CGTACG", -1, INT32_MAX, 0},
        {"soft clips not laid", "2S5M1S", "TTGTACGA", "GTACG", 0, INT32_MAX, 0},
        // Above the cap after the first four bases: the rest is not counted.
        {"cap", "7M", "ACGTACG", "TTTTTTTTTTT", 0, 3, 1 + 2 + 4},
        {"cap not reached", "7M", "ACGTACG", "TTTTTTTTTTT", 0, 7, 1 + 2 + 4 + 16 + 32 + 64},
    };
    for (const auto& c : cases) {
        TextRead read(0, c.readCigar, c.bases);
        read.qualData.assign(quals.begin(), quals.end());
        // The soft-clipped read has eight bases, one more than there are qualities.
        read.qualData.resize(read.baseText.size(), 1);
        // quals_ is a plain pointer into qualData, and resizing may have moved the buffer, so it
        // is set again.
        read.quals_ = read.qualData.data();
        int lead, trail;
        read.countSoftClips(lead, trail, 0);
        // The table row for this read expects 0, which would not show which qualities are used.
        // GTACG against GTTCA differs at its third and fifth base, and the expected 16 + 64 shows
        // that qualities are indexed from the start of the read, clip included.
        if (std::string(c.what) == "soft clips not laid") {
            // Clipped bases get qualities 4, 8, 16, 32, 64.
            EXPECT_EQ(placementMismatchScore(read, "GTTCA", 0, lead, trail, INT32_MAX), 16 + 64);
        }
        EXPECT_EQ(placementMismatchScore(read, c.text, c.j, lead, trail, c.cap), c.expected)
            << c.what;
    }
}

TEST(ConsensusScore, BestPlacement) {
    const struct {
        const char* what;
        std::string text;
        int32_t pos;  // leftMostIndex 100
        // Index on the text, then the score there. One mismatch costs 30, the quality these reads
        // have by default.
        std::pair<int32_t, int32_t> expected;
    } cases[] = {
        {"initial placement exact", "ACGTTTTACGT", 107, {7, 0}},
        {"initial wins a tie", "ACGATTTACGA", 107, {7, 30}},
        {"lowest other index wins a tie", "ACGATTTTACGA", 105, {0, 30}},
        {"better elsewhere", "TTACGTTTTT", 106, {2, 0}},
        {"initial off the text", "TTACGTTTTT", 120, {2, 0}},
    };
    for (const auto& c : cases) {
        // The initial index is pos - 100. In the third row it is 5, where TTTA is worse than both
        // ACGA copies at 0 and 8, so the lower of those two wins. In the last row it is 20, beyond
        // the text, and the search still finds index 2.
        TextRead read(c.pos, "4M", "ACGT");
        AlignedRead r(&read, 0, 0);
        EXPECT_EQ(bestPlacementOnConsensus(c.text, 100, r), c.expected) << c.what;
    }
}

TEST(ConsensusScore, AlignedMismatchScore) {
    const std::string reference = "ACGTACGTACGT";
    TextRead read(101, "2S3M2D2M1I2M", "TTCGAAACTG");
    //  clips TT; CGA on 101..103 (one mismatch, 'A' vs 'T'); deletion;
    //  AA on 106..107 vs GT; insertion C; TG on 108..109 vs AC.
    read.qualData = {1, 1, 1, 2, 4, 8, 16, 32, 64, 128};
    read.quals_ = read.qualData.data();
    // The clipped bases and the inserted C, whose quality is 32, are missing from the sum, and the
    // deletion costs nothing.
    EXPECT_EQ(alignedMismatchScore(read, reference, 100), 4 + 8 + 16 + 64 + 128);
}

// In the first row the read mismatches at columns 5 and 6, C against A and A against C. With
// 5M1D5M its C lands on column 6 and both are gone. In the second row the mismatch only goes from
// column 5 to column 7, one before and one after, which is no reduction.
TEST(ConsensusColumns, CleanedReducesMismatchColumns) {
    const struct {
        const char* what;
        std::string reference, readCigar, bases;
        // Offset from 100, added below to give the absolute start.
        int32_t ns;
        std::string newCigar;
        bool expected;
    } cases[] = {
        // Both mismatching columns become clean.
        {"mismatches removed", "AAAAAACAAAAAAA", "10M", "AAAAACAAAA", 0, "5M1D5M", true},
        // The mismatch moves to another column.
        {"mismatch moved", "AAAAAAAAAAAAAA", "10M", "AAAAACAAAA", 2, "10M", false},
        // A read with two aligned blocks is not looked at.
        {"two blocks passed over", "AAAAAAAAAAAAAA", "5M1D5M", "AAAAACAAAA", 2, "10M", true},
    };
    for (const auto& c : cases) {
        TextRead read(100, c.readCigar, c.bases);
        AlignedRead r(&read, 0, 0);
        r.ns = 100 + c.ns;
        r.newCigar = cigarOf(c.newCigar);
        EXPECT_EQ(cleanedReducesMismatchColumns({&r}, c.reference, 100), c.expected) << c.what;
    }
}

// Aligned reads over text reads, scored as cleaning scores them.
struct SearchReads {
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;

    // Reads are mapped gap-free and unclipped at pos. Both scores are filled in here because the
    // search takes them as given.
    void add(const std::string& reference, int32_t leftMostIndex, int32_t pos,
             const std::string& bases, uint16_t flag = 0) {
        reads.push_back(std::make_unique<TextRead>(pos, std::to_string(bases.size()) + "M", bases));
        reads.back()->flag = flag;
        owned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
        AlignedRead* r = owned.back().get();
        r->mismatchScore =
            placementMismatchScore(*reads.back(), reference, pos - leftMostIndex, 0, 0, INT32_MAX);
        r->alignedScore = alignedMismatchScore(*reads.back(), reference, leftMostIndex);
        altReads.push_back(r);
    }
};

TEST(ConsensusSearch, TiesKeepTheFirstInBothSearches) {
    const std::string reference = "ACGTTGCAAGGCTTACGATCGGATCCATGCA";
    SearchReads reads;
    reads.add(reference, 0, 4, "TGCATAGGCTTA");
    reads.add(reference, 0, 9, "GCTTACGTTCGG");
    // Equal texts score equally; the second and third are tied, after a worse
    // first.
    std::vector<Consensus> list(4);
    list[0].bases = reference;
    list[1].bases = "ACGTTGCATAGGCTTACGTTCGGATCCATGCA";
    list[2].bases = list[1].bases;
    list[3].bases = "ACGTTGCAAGGCTTACGTTCGGATCCATGCA";
    // refOffset serves as a label: entries 1 and 2 have the same bases, and only this tells which
    // of them was returned.
    for (int k = 0; k < 4; ++k) list[size_t(k)].refOffset = k;

    std::vector<int> serialIndexes, serialPlacements;
    std::vector<Consensus> serialList = list;
    const Consensus* serialBest = cleanReads_findBestCon(reference, 0, reads.altReads, serialList,
                                                         serialIndexes, serialPlacements);
    ASSERT_NE(serialBest, nullptr);
    EXPECT_EQ(serialBest->refOffset, 1);
    EXPECT_EQ(serialBest->totalScore, 0);
    // Indexes into altReads, matched entry by entry with the placements below. The T inserted in
    // the winning consensus lies before the second read's bases, so that read fits at 11 and not
    // at its mapped 9.
    EXPECT_EQ(serialIndexes, (std::vector<int>{0, 1}));
    EXPECT_EQ(serialPlacements, (std::vector<int>{4, 11}));

    thread_coop pool;
    for (int t = 0; t < 3; ++t) pool.addThread([] {});
    // From the smallest chunk to one far larger than the work of two reads and four consensuses.
    for (int chunk : {1, 2, 3, 100}) {
        std::vector<int> indexes, placements;
        std::vector<Consensus> coopList = list;
        const Consensus* best = cleanReads_findBestConCoop(&pool, reference, 0, reads.altReads,
                                                           coopList, indexes, placements, chunk);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->refOffset, 1) << chunk;
        EXPECT_EQ(indexes, serialIndexes) << chunk;
        EXPECT_EQ(placements, serialPlacements) << chunk;
    }
    pool.shutdown();

    // With no consensus there is no best one, and the result is null.
    std::vector<Consensus> none;
    EXPECT_EQ(
        cleanReads_findBestCon(reference, 0, reads.altReads, none, serialIndexes, serialPlacements),
        nullptr);
}

// A random reference of one contig "c1" with a CA repeat at 193..200
// (0-based; "G" before it, "T" after), a FASTA and index for it, known sites
// and BAM-backed reads.
class CleaningTarget : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(31);
        reference.resize(800);
        for (char& b : reference) b = "ACGT"[rng() & 3];
        // The G and T are written along with the repeat so that random neighbours cannot lengthen
        // it. That fixes the leftmost place of a CA deletion right after index 192.
        reference.replace(192, 10, "GCACACACAT");
        fasta = dir.file("ref.fa");
        testsupport::writeFile(fasta, ">c1\n" + reference + "\n");
        // Index columns: name, 800 bases, sequence starting at byte 4 after ">c1" and its newline,
        // then 800 bases and 801 bytes per line. They must agree with the FASTA written above.
        testsupport::writeFile(fasta + ".fai", "c1\t800\t4\t800\t801\n");
        fa = std::make_unique<FAHandle>(fasta.c_str());
        setup.reference = fa.get();
        setup.contig = "c1";
        setup.pool = nullptr;
        // The reference without the CA at 199..200.
        deleted = reference.substr(0, 199) + reference.substr(201);
    }

    void addKnownSites(const std::string& lines) {
        // Numbered by the caches held now, so a test that clears known writes the same file name
        // again.
        const std::string path = dir.file("known" + std::to_string(known.size()) + ".vcf");
        const std::string text = vcfcachetest::vcfHeader({{"c1", 800}}) + lines;
        testsupport::writeFile(path, text);
        vcfcachetest::writeIdx(path, text, LinearIndex::kLinear);
        known.push_back(std::make_unique<VCFCache>(path.c_str()));
        // The contig is set and all of its 800 bases fetched here, before the cache is handed to
        // the setup.
        known.back()->setContig("c1");
        known.back()->fetch(0, 800);
        // A plain pointer; known owns the cache, so both lists have to be cleared together.
        setup.knownSites.push_back(known.back().get());
    }

    BAMRead* addRead(realigntest::ReadFields fields) {
        // The running number gives each read in the list its own name. The returned pointer stays
        // valid until reads is cleared.
        fields.name = "r" + std::to_string(reads.size());
        reads.push_back(realigntest::makeBamRead(fields));
        return reads.back().get();
    }

    // Qualities for bases laid on the reference gap-free from pos: 30 where
    // they match, and mismatches summing to mismatchSum.
    std::vector<uint8_t> qualsFor(int32_t pos, const std::string& bases, int mismatchSum) {
        std::vector<size_t> mismatches;
        for (size_t i = 0; i < bases.size(); ++i)
            if (bases[i] != reference[size_t(pos) + i]) mismatches.push_back(i);
        std::vector<uint8_t> quals(bases.size(), 30);
        // Each mismatch needs a quality of at least 1, so the sum cannot be smaller than their
        // number.
        EXPECT_GE(mismatchSum, int(mismatches.size()));
        // The first mismatch takes what the others leave. For a sum of 50 over five mismatches it
        // gets 50 - 5 + 1 = 46 and the other four get 1 each.
        for (size_t k = 0; k < mismatches.size(); ++k)
            quals[mismatches[k]] = uint8_t(k == 0 ? mismatchSum - int(mismatches.size()) + 1 : 1);
        return quals;
    }

    // A read of the reference without the deletion, mapped gap-free at pos.
    BAMRead* addShiftedRead(int32_t truePos, int32_t mappedPos, int mismatchSum, uint8_t mapq = 60,
                            uint16_t flag = 0) {
        // truePos counts in the deleted sequence, which agrees with the reference up to index 198;
        // beyond that the reference is two bases ahead.
        const std::string bases = deleted.substr(size_t(truePos), 60);
        return addRead({.pos = mappedPos,
                        .cigar = "60M",
                        .bases = bases,
                        .quals = qualsFor(mappedPos, bases, mismatchSum),
                        .mapq = mapq,
                        .flag = flag});
    }

    // A read matching the reference across the repeat.
    void addReferenceRead() {
        addRead({.pos = 150, .cigar = "100M", .bases = reference.substr(150, 100)});
    }

    CleanedMap clean(int32_t start = 193, int32_t stop = 194) {
        TargetEvent target("c1", uint32_t(start), uint32_t(stop), stop + 50,
                           TargetEvent::kIndelType, true);
        target.start = start;
        target.stop = stop;
        std::vector<Read*> list;
        for (auto& r : reads) list.push_back(r.get());
        // Hands the reads over in position order, whatever order the test added them in.
        std::sort(list.begin(), list.end(), [](Read* a, Read* b) { return a->pos < b->pos; });
        CleanedMap cleaned;
        cleanReads(setup, target, list, cleaned);
        // The map is keyed by the pointers held in reads, so it is of use only until reads is
        // cleared.
        return cleaned;
    }

    // Declared first and so destroyed last, after the FASTA handle and the VCF caches whose files
    // lie in it.
    testsupport::TempDir dir;
    std::string reference, deleted, fasta;
    std::unique_ptr<FAHandle> fa;
    std::vector<std::unique_ptr<VCFCache>> known;
    std::vector<std::unique_ptr<BAMRead>> reads;
    CleaningSetup setup;
};

// The left-normalised known deletion of CA (anchor G at 192).
const char* const kKnownDeletion = "c1\t193\t.\tGCA\tG\t.\t.\t.\tGT\t0/1\n";

// The improvement is a tenth of the mismatch sum removed, and 5.0 is just enough: 50 moves the
// read, 49 does not. A moved read gains 10 in mapping quality, held at 254, so 250 gives 254,
// while 255 is left as it is.
TEST_F(CleaningTarget, ImprovementThresholdAndMappingQuality) {
    const struct {
        const char* what;
        int mismatchSum;
        uint8_t mapq;
        // Its sum is 50 in each row that has it. If it counted, the row with 49 would reach 9.9
        // and the read would move.
        bool duplicateCopy;  // a duplicate of the read with mismatch sum 50
        bool moved;
        // Not looked at in rows where nothing moves.
        int mappedQuality;
    } cases[] = {
        {"improvement 5.0", 50, 60, false, true, 70},
        {"improvement 4.9", 49, 60, false, false, 0},
        {"quality 250", 200, 250, false, true, 254},
        {"quality 255 kept", 200, 255, false, true, 255},
        // The duplicate moves too but adds nothing to the improvement.
        {"4.9 with a duplicate", 49, 60, true, false, 0},
        {"5.0 with a duplicate", 50, 60, true, true, 70},
    };
    for (const auto& c : cases) {
        reads.clear();
        // These pointers lead into known, so they go before their owners do.
        setup.knownSites.clear();
        known.clear();
        addKnownSites(kKnownDeletion);
        addReferenceRead();
        BAMRead* shifted = addShiftedRead(170, 170, c.mismatchSum, c.mapq);
        BAMRead* duplicate =
            c.duplicateCopy ? addShiftedRead(170, 170, 50, c.mapq, 0x400) : nullptr;
        CleanedMap cleaned = clean();
        ASSERT_EQ(cleaned.count(shifted), size_t(c.moved)) << c.what;
        if (duplicate) {
            EXPECT_EQ(cleaned.count(duplicate), size_t(c.moved)) << c.what;
        }
        if (!c.moved) continue;
        const AlignedRead& r = *cleaned[shifted];
        EXPECT_EQ(r.ns, 170) << c.what;
        // 170 + 23 = 193, the first base of the repeat, where the left-normalised deletion starts.
        // The edit distance of 2 checked below is the two deleted bases.
        EXPECT_EQ(cigarText(r.newCigar), "23M2D37M") << c.what;
        EXPECT_EQ(r.realignedMappingQual, c.mappedQuality) << c.what;
        EXPECT_EQ(r.editDistance, 2) << c.what;
        // The read that matches the reference is not in the map; only moved reads are.
        EXPECT_EQ(cleaned.size(), c.duplicateCopy ? 2u : 1u) << c.what;
    }
}

// The read's bases belong at 170 but it is mapped 200 or 201 bases further right. The first
// distance is still allowed, the second is not.
TEST_F(CleaningTarget, MoveOfAtMost200) {
    for (int32_t move : {200, 201}) {
        reads.clear();
        setup.knownSites.clear();
        known.clear();
        addKnownSites(kKnownDeletion);
        addReferenceRead();
        BAMRead* far =
            addRead({.pos = 170 + move, .cigar = "60M", .bases = deleted.substr(170, 60)});
        CleanedMap cleaned = clean();
        EXPECT_EQ(cleaned.count(far), size_t(move <= 200)) << move;
        // Looking up a missing read with [] would insert an empty entry and then dereference it.
        if (cleaned.count(far)) {
            const BamRecord* rec = cleaned[far]->buildRecord(false);
            EXPECT_EQ(rec->pos, 170);
            // OP holds the old start counted from 1, hence 170 + move + 1.
            EXPECT_EQ(bam_aux_to_int(bam_aux_find(rec, "OP")), 171 + move);
        }
    }
}

// No known sites are added, so the consensus has to come from the carrier. Its deletion starts at
// 170 + 29 = 199 and is moved left over three CA units to 193, giving 23M for the carrier and 193
// - 175 = 18M for the other read.
TEST_F(CleaningTarget, ConsensusFromAReadIsLeftAligned) {
    // The read's deletion sits at the right end of the repeat; the other
    // read has no deletion. Both end on the left-normalised deletion.
    BAMRead* carrier = addRead({.pos = 170, .cigar = "29M2D31M", .bases = deleted.substr(170, 60)});
    BAMRead* plain = addRead({.pos = 175, .cigar = "60M", .bases = deleted.substr(175, 60)});
    CleanedMap cleaned = clean();
    ASSERT_EQ(cleaned.size(), 2u);
    EXPECT_EQ(cigarText(cleaned[carrier]->newCigar), "23M2D37M");
    EXPECT_EQ(cigarText(cleaned[plain]->newCigar), "18M2D42M");
    const BamRecord* rec = cleaned[carrier]->buildRecord(false);
    // OC keeps the CIGAR from before cleaning. OP is absent because the start stayed at 170.
    EXPECT_EQ(std::string(bam_aux_to_string(bam_aux_find(rec, "OC"))), "29M2D31M");
    EXPECT_EQ(bam_aux_find(rec, "OP"), nullptr);
}

TEST_F(CleaningTarget, SoftClippedReadMakesItsOwnConsensus) {
    // GGGGG inserted after a run of period 5: the carrier's insertion cannot
    // move left, but its five clipped bases would make the run look like it
    // could if they were counted as aligned.
    for (int k = 0; k < 10; ++k) reference.replace(size_t(150 + 5 * k), 5, "ACGTT");
    // The run of ACGTT ends at 199 and would go on with an A, so a C here breaks it.
    reference[200] = 'C';
    // The sequence keeps its length, so the index file still fits. The handle is opened again on
    // the new file, and setup.reference must follow, since the old handle is destroyed by the
    // assignment.
    testsupport::writeFile(fasta, ">c1\n" + reference + "\n");
    fa = std::make_unique<FAHandle>(fasta.c_str());
    setup.reference = fa.get();
    const std::string inserted = reference.substr(0, 200) + "GGGGG" + reference.substr(200);
    // After the clip, 40 bases from 160 reach 200, where the insertion stands. The other read gets
    // there after 200 - 165 = 35 bases, hence the 35M5I20M expected below.
    BAMRead* carrier =
        addRead({.pos = 160, .cigar = "5S40M5I25M", .bases = "CCCCC" + inserted.substr(160, 70)});
    BAMRead* plain = addRead({.pos = 165, .cigar = "60M", .bases = inserted.substr(165, 60)});
    CleanedMap cleaned = clean(199, 200);
    EXPECT_EQ(cleaned.count(carrier), 0u) << "already on the consensus";
    ASSERT_EQ(cleaned.count(plain), 1u);
    // The start does not change; a new CIGAR alone is enough to put a read in the map.
    EXPECT_EQ(cleaned[plain]->ns, 165);
    EXPECT_EQ(cigarText(cleaned[plain]->newCigar), "35M5I20M");
}

TEST_F(CleaningTarget, WhenNothingMoves) {
    const struct {
        const char* what;
        bool shiftedRead;
        // -1 means that no flush was forced. Taken as a position it would lie within 3000 of the
        // first read at 150 and stop the move, which the second row shows it does not.
        int32_t lastFlushedPos;
        const char* contig;
        size_t moved;
    } cases[] = {
        {"every read matches the reference", false, -1, "c1", 0},
        {"a read to move", true, -1, "c1", 1},
        // The first read starts at 150; the mate fixer reaches 3000 past a
        // forced flush.
        {"the mate fixer flushed too close", true, 150 - 3000, "c1", 0},
        {"the mate fixer flushed far enough", true, 150 - 3001, "c1", 1},
        {"the reference cannot be fetched", true, -1, "c9", 0},
    };
    for (const auto& c : cases) {
        reads.clear();
        setup.knownSites.clear();
        known.clear();
        addKnownSites(kKnownDeletion);
        setup.lastFlushedPos = c.lastFlushedPos;
        // The FASTA has only c1, so c9 makes the reference fetch fail, and cleaning then returns
        // with nothing moved.
        setup.contig = c.contig;
        addReferenceRead();
        // A sum of 200 is an improvement of 20.0, far above the threshold, so only the condition
        // named in the row can hold the read back.
        if (c.shiftedRead) addShiftedRead(170, 170, 200);
        EXPECT_EQ(clean().size(), c.moved) << c.what;
    }
}

}  // namespace
}  // namespace plx
