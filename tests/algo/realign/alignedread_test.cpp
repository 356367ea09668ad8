// AlignedRead: placement on a consensus, the commit rule, edit distance and
// the rewritten record; the CIGAR helpers and the debug text forms.
#include "algo/realign/alignedread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/realign/consensus.h"
#include "realigntestreads.h"
#include "support/testreads.h"

namespace plx {
namespace {

using realigntest::cigarOf;
using realigntest::cigarText;
using realigntest::printed;
using testsupport::TextRead;

// An empty CIGAR prints as "*", the SAM text for no CIGAR. The last case goes through ten
// operation letters with lengths 1 to 10, so a two-digit length is covered as well.
TEST(RealignCigar, PrintCigar) {
    const struct {
        std::string cigar;
        std::string expected;
    } cases[] = {
        {"", "*"},
        {"5M2D5M", "5M2D5M"},
        {"1M2I3D4N5S6H7P8=9X10B", "1M2I3D4N5S6H7P8=9X10B"},
    };
    for (const auto& c : cases) {
        const std::vector<uint32_t> ops = cigarOf(c.cigar);
        EXPECT_EQ(printed([&](FILE* f) { printCigar(f, ops); }), c.expected) << c.cigar;
    }
}

// With kMatchOnly a new element joins the last one when both are M: 3M and 4M become 7M. The 5M
// after 2I starts afresh because the last element is then an insertion, and the two 1X stay apart
// although their operation is the same.
TEST(RealignCigar, AppendMergesOnlyMatchAfterMatch) {
    Cigar ops;
    appendCigarOp(ops, 3, kCigarMatch, CigarMerge::kMatchOnly);
    appendCigarOp(ops, 4, kCigarMatch, CigarMerge::kMatchOnly);
    appendCigarOp(ops, 2, kCigarIns, CigarMerge::kMatchOnly);
    appendCigarOp(ops, 5, kCigarMatch, CigarMerge::kMatchOnly);
    appendCigarOp(ops, 1, kCigarDiff, CigarMerge::kMatchOnly);
    appendCigarOp(ops, 1, kCigarDiff, CigarMerge::kMatchOnly);
    EXPECT_EQ(cigarText(ops), "7M2I5M1X1X");
}

// An indel moves left one base at a time while the base before it equals its own last base. In
// GCACACACTTTT the deletion covers indexes 5 and 6. It can move to 1, where G at 0 differs from A
// at 2, so 5M2D5M gives up four bases of its first M and becomes 1M2D9M. CIGARs with two indels,
// with an indel or a clip in front, or reaching past the reference come back as they were.
TEST(RealignCigar, LeftAlignSingleIndel) {
    const struct {
        const char* what;
        std::string cigar;
        std::string reference;
        // The deletion cases leave the bases empty, since their shift follows from the reference
        // alone. An insertion is compared within the read: in GTATTTTACG the A at index 2 stops
        // it, giving 3M2I5M.
        std::string bases;
        // Where the CIGAR starts in the reference and in the bases. A refIndex of 3 skips the
        // leading TTT, so the first M begins at the G.
        int32_t refIndex, readIndex;
        std::string expected;
    } cases[] = {
        // The deleted CA repeats four times before it: it moves to the
        // start of the repeat.
        {"deletion in a dinucleotide repeat", "5M2D5M", "GCACACACTTTT", "", 0, 0, "1M2D9M"},
        // The repeat reaches back past the first M: at most its length.
        {"deletion limited by the first M", "5M2D5M", "ACACACACTTTT", "", 0, 0, "2D10M"},
        {"deletion after an offset", "3M2D2M", "TTTGCACACTT", "", 3, 0, "1M2D4M"},
        {"insertion in a homopolymer", "5M2I3M", "GTTTTACG", "GTTTTTTACG", 0, 0, "1M2I7M"},
        // A base of the read breaks the repeat.
        {"insertion stopped by a read base", "5M2I3M", "GTTTTACG", "GTATTTTACG", 0, 0, "3M2I5M"},
        {"nothing to move", "5M2D5M", "ACGTAGGCATGC", "", 0, 0, "5M2D5M"},
        {"two indels", "3M1D3M1I2M", "AAAAAAAAAAAA", "AAAAAAAAA", 0, 0, "3M1D3M1I2M"},
        {"indel first", "2I8M", "AAAAAAAAAA", "AAAAAAAAAA", 0, 0, "2I8M"},
        {"reference too short", "5M2D5M", "GCACAC", "", 0, 0, "5M2D5M"},
        {"clip before the aligned part", "2S5M2D5M", "GCACACACTTTT", "", 0, 0, "2S5M2D5M"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cigarText(leftAlignSingleIndel(cigarOf(c.cigar), c.reference, c.bases, c.refIndex,
                                                 c.readIndex)),
                  c.expected)
            << c.what;
    }
}

// Consensus of a reference window with one indel, as the search builds it.
Consensus consensusOf(const std::string& cigar, int32_t refOffset = 0) {
    // Bases and score keep their defaults, as the placement cases depend on the offset and the
    // CIGAR.
    Consensus c;
    c.refOffset = refOffset;
    c.cigar = cigarOf(cigar);
    return c;
}

TEST(AlignedReadPlacement, OnEachConsensusShape) {
    // Deletion at consensus index 10 (2 bases), insertion at 10..13.
    const struct {
        const char* what;
        std::string consensus;
        // Consensus bases in front of the first CIGAR element: 5M after an offset of 5 puts the
        // deletion at index 10, just as 10M with no offset does.
        int32_t refOffset;
        std::string readCigar;  // clip elements are kept around the result
        // Consensus index of the first base after the leading clips. At 6, with the indel at 10,
        // four bases lie before it, so 8M over the deletion becomes 4M2D4M.
        int32_t index;
        bool ok;
        // A start left of the indel gives leftMostIndex plus index, 106 for index 6. A start past
        // the first inserted base has no reference position of its own and takes that of the
        // insertion: index 11 gives 110, and 3I20M at offset 4 gives 104 for index 5.
        int32_t ns;            // with leftMostIndex 100; -1 unchanged
        // A read ending at or before the indel gets its start but no new CIGAR. One starting at
        // the deletion or after the insertion gets neither and so stays where it was aligned.
        std::string expected;  // empty: keeps its alignment
    } cases[] = {
        {"no indel", "40M", 0, "8M", 6, true, 106, "8M"},
        {"deletion spanned", "10M2D20M", 0, "8M", 6, true, 106, "4M2D4M"},
        {"deletion after an offset", "5M2D20M", 5, "8M", 6, true, 106, "4M2D4M"},
        {"ends before the deletion", "10M2D20M", 0, "8M", 2, true, 102, ""},
        {"ends at the deletion", "10M2D20M", 0, "8M", 0, true, 100, ""},
        {"starts at the deletion", "10M2D20M", 0, "8M", 10, true, -1, ""},
        {"insertion spanned", "10M3I20M", 0, "10M", 6, true, 106, "4M3I3M"},
        {"ends inside the insertion", "10M3I20M", 0, "6M", 6, true, 106, "4M2I"},
        {"inside the insertion", "10M3I20M", 0, "2M", 10, true, -1, "2I"},
        {"starts inside the insertion", "10M3I20M", 0, "8M", 11, true, 110, "2I6M"},
        {"starts after the insertion", "10M3I20M", 0, "8M", 13, true, -1, ""},
        {"insertion first", "3I20M", 4, "8M", 5, true, 104, "2I6M"},
        {"leading soft clip", "10M2D20M", 0, "10S8M", 6, true, 106, "10S4M2D4M"},
        {"both clips", "10M2D20M", 0, "2H3S8M4S1H", 6, true, 106, "2H3S4M2D4M4S1H"},
        {"hard clip alone", "10M2D20M", 0, "5H8M", 6, true, 106, "5H4M2D4M"},
        {"unknown shape", "10M2N20M", 0, "8M", 6, false, -1, "8M"},
    };
    for (const auto& c : cases) {
        TextRead read(500, c.readCigar);
        int lead, trail;
        read.countSoftClips(lead, trail, 0);
        // The soft clip lengths keep clipped bases out of the placement: 10S8M at index 6 splits
        // its 8M, not the clip.
        AlignedRead r(&read, lead, trail);
        // Set beforehand so that an empty result shows that the placement cleared it, while the
        // unknown shape must return false and leave it alone.
        r.newCigar = cigarOf("8M");  // what a failed placement leaves
        const bool ok = r.placeOnConsensus(consensusOf(c.consensus, c.refOffset), 100, c.index);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(r.ns, c.ns) << c.what;
        EXPECT_EQ(cigarText(r.newCigar), c.expected) << c.what;
    }
}

// A commit needs a new CIGAR that differs from the read's own and a move of at most the given
// limit, here 200 either way: from 1000, a start of 800 passes and 799 does not. When it succeeds
// with ns still -1, ns becomes the read's own start. A refused commit leaves ns as it was.
TEST(AlignedReadCommit, ChangedCigarWithinTheMove) {
    const struct {
        const char* what;
        std::string newCigar;
        int32_t ns;
        bool committed;
        int32_t nsAfter;
    } cases[] = {
        {"unchanged", "", 1200, false, 1200},
        {"same CIGAR moved", "20M", 1100, false, 1100},
        {"start kept", "5M2D15M", -1, true, 1000},
        {"moved 200 left", "5M2D15M", 800, true, 800},
        {"moved 200 right", "5M2D15M", 1200, true, 1200},
        {"moved 201 left", "5M2D15M", 799, false, 799},
        {"moved 201 right", "5M2D15M", 1201, false, 1201},
    };
    for (const auto& c : cases) {
        TextRead read(1000, "20M");
        AlignedRead r(&read, 0, 0);
        r.newCigar = cigarOf(c.newCigar);
        r.ns = c.ns;
        EXPECT_EQ(r.commit(200), c.committed) << c.what;
        EXPECT_EQ(r.ns, c.nsAfter) << c.what;
    }
}

// Adds mismatching M bases to the lengths of indels that have aligned bases on both sides. For
// ACGGGTGTA with 3M2I1M2D3M the M bases all match, so the sum is 2 inserted plus 2 deleted, 4.
// Without a new CIGAR the distance is 0, whatever the bases.
TEST(AlignedReadEditDistance, CountsMismatchesAndInnerIndels) {
    // Window from 100: the read's bases against it as the new CIGAR places them.
    const std::string reference = "ACGTACGTACGTACGTACGT";
    const struct {
        const char* what;
        std::string readCigar;
        std::string bases;
        // With -1 the read's own start, 100, is used. The window covers 100 to 119, so a read at
        // 116 has four bases compared and the four beyond ignored; at 96 the first four are
        // ignored.
        int32_t ns;
        std::string newCigar;
        int32_t expected;
    } cases[] = {
        {"no new CIGAR", "8M", "TTTTTTTT", 100, "", 0},
        {"match", "8M", "ACGTACGT", -1, "8M", 0},
        {"two mismatches", "8M", "ACCTACGA", -1, "4M4M", 2},
        {"inner insertion and deletion", "9M", "ACGGGTGTA", 100, "3M2I1M2D3M", 4},
        {"deletion first or last not counted", "4M", "GTAC", 100, "2D4M2D", 0},
        {"soft clip skipped", "3S5M", "TTTACGTA", 100, "3S5M", 0},
        {"past the window not counted", "8M", "ACGTTTTT", 116, "8M", 0},
        {"before the window not counted", "8M", "TTTTACGT", 96, "8M", 0},
    };
    for (const auto& c : cases) {
        TextRead read(100, c.readCigar, c.bases);
        AlignedRead r(&read, 0, 0);
        r.ns = c.ns;
        r.newCigar = cigarOf(c.newCigar);
        r.computeEditDistance(reference, 100);
        EXPECT_EQ(r.editDistance, c.expected) << c.what;
    }
}

// The aux field of rec with this tag as SAM text, or "".
std::string auxOf(const BamRecord* rec, const char* tag) {
    // The pointer found is at the type byte, which follows the two tag letters. The formatter
    // wants the start of the field, hence the step back by 2.
    const uint8_t* type = bam_aux_find(rec, tag);
    if (!type) return "";
    char buf[256];
    bam_aux_format(buf, sizeof buf, type - 2);
    return buf;
}

std::string cigarOfRecord(const BamRecord* rec) {
    std::vector<uint32_t> ops;
    for (int k = 0; k < rec->n_cigar; ++k) ops.push_back(bam_cigar_word(bam_get_cigar(rec), k));
    return cigarText(ops);
}

// The read moves from 1000 to 995 and gains a deletion. Fields that depend on the alignment must
// follow, while name, flag, bases and unrelated tags stay.
TEST(AlignedReadRecord, RealignedRecordFields) {
    using realigntest::auxInt;
    using realigntest::auxText;
    const std::vector<realigntest::AuxField> tags = {auxText("MD", "10"), auxInt("NM", 3),
                                                     auxText("PG", "bwa"), auxInt("XA", 7)};
    realigntest::ReadFields fields{.name = "q1",
                                   .pos = 1000,
                                   .cigar = "2S10M",
                                   .bases = "GGACGTACGTAC",
                                   .mapq = 40,
                                   .flag = 0x63,
                                   .aux = tags};
    auto read = realigntest::makeBamRead(fields);
    AlignedRead r(read.get(), 2, 0);
    r.ns = 995;
    r.newCigar = cigarOf("2S4M2D6M");
    r.realignedMappingQual = 50;
    r.editDistance = 2;
    BamRecord* rec = r.buildRecord(false);
    // The record is kept after the first call, so a second call returns the same pointer and does
    // not apply the edits again.
    EXPECT_EQ(r.buildRecord(false), rec) << "built once";
    EXPECT_EQ(rec->pos, 995);
    EXPECT_EQ(rec->mapq, 50);
    EXPECT_EQ(rec->flag, 0x63);
    // The bin depends on the reference span, which the deletion lengthens: 4 + 2 + 6 = 12 bases
    // from 995, ending before 1007. A stale bin would mislead index lookups.
    EXPECT_EQ(rec->bin, bam_reg2bin(995, 1007));
    EXPECT_EQ(cigarOfRecord(rec), "2S4M2D6M");
    EXPECT_EQ(std::string(bam_get_qname(rec)), "q1");
    std::string bases(12, ' ');
    bam_get_seq_string(rec, bases.data(), false);
    EXPECT_EQ(bases, "GGACGTACGTAC");
    // MD describes mismatches against the old alignment, so it is dropped and not carried over.
    EXPECT_EQ(auxOf(rec, "MD"), "");
    EXPECT_EQ(auxOf(rec, "PG"), "");
    EXPECT_EQ(auxOf(rec, "XA"), "XA:i:7");
    // OC and OP keep the alignment from before the move. OP is 1-based, so the 0-based start 1000
    // is stored as 1001.
    EXPECT_EQ(auxOf(rec, "OC"), "OC:Z:2S10M");
    EXPECT_EQ(auxOf(rec, "OP"), "OP:i:1001");
    const uint8_t* nm = bam_aux_find(rec, "NM");
    ASSERT_NE(nm, nullptr);
    // Type C is an unsigned byte, enough for a distance of 2.
    EXPECT_EQ(*nm, 'C');
    EXPECT_EQ(bam_aux_to_int(nm), 2);
    // Removing, resizing and adding fields shifts the aux bytes, so the whole block is walked once
    // to show it still parses.
    const uint8_t* bad = nullptr;
    EXPECT_EQ(bam_aux_check(rec, &bad), AuxDamage::kNone);

    // Passing true hands the record to the caller: the pointer is the one built before, and r lets
    // go of it, so it is freed once. rec stays valid as long as detached lives.
    OwnedBamRecord detached(r.buildRecord(true));
    EXPECT_EQ(detached.get(), rec);
    EXPECT_FALSE(r.record);
}

// NM is rewritten if the read had one, and is not added otherwise. A distance of 300 does not fit
// one byte, so the field keeps its four-byte type i. OP is written when the start changes, as from
// 1000 to 1003; with the start kept, an existing OP keeps its value.
TEST(AlignedReadRecord, AuxEditsByCase) {
    using realigntest::auxInt;
    using realigntest::auxText;
    const struct {
        const char* what;
        std::vector<realigntest::AuxField> tags;
        int32_t ns;
        int32_t editDistance;
        std::string nm, oc, op;  // SAM text, "" when absent
        // 0 skips the type check, which would otherwise dereference a field that is absent.
        char nmType;
    } cases[] = {
        {"no NM stays without", {auxText("MD", "8")}, 1000, 1, "", "OC:Z:8M", "", 0},
        {"NM of type i to C", {auxInt("NM", 0)}, 1000, 1, "NM:i:1", "OC:Z:8M", "", 'C'},
        {"large NM stays i", {auxInt("NM", 0)}, 1000, 300, "NM:i:300", "OC:Z:8M", "", 'i'},
        {"old OC and OP replaced",
         {auxText("OC", "3M"), auxInt("OP", 5)},
         1003,
         0,
         "",
         "OC:Z:8M",
         "OP:i:1001",
         0},
        {"OP kept when not moved", {auxInt("OP", 5)}, 1000, 0, "", "OC:Z:8M", "OP:i:5", 0},
    };
    for (const auto& c : cases) {
        realigntest::ReadFields fields{
            .pos = 1000, .cigar = "8M", .bases = "ACGTACGT", .aux = c.tags};
        auto read = realigntest::makeBamRead(fields);
        AlignedRead r(read.get(), 0, 0);
        r.ns = c.ns;
        // The elements use 4 + 1 + 3 = 8 bases, the read's length, and differ from 8M, so every
        // case counts as realigned and gets an OC.
        r.newCigar = cigarOf("4M1I3M");
        r.editDistance = c.editDistance;
        const BamRecord* rec = r.buildRecord(false);
        EXPECT_EQ(auxOf(rec, "NM"), c.nm) << c.what;
        if (c.nmType) {
            EXPECT_EQ(*bam_aux_find(rec, "NM"), c.nmType) << c.what;
        }
        EXPECT_EQ(auxOf(rec, "OC"), c.oc) << c.what;
        EXPECT_EQ(auxOf(rec, "OP"), c.op) << c.what;
        EXPECT_EQ(auxOf(rec, "MD"), "") << c.what;
    }
}

// With no new CIGAR the record keeps its position, its CIGAR, its MD and its mapping quality of
// 33, even though realignedMappingQual was raised to 43. PG is still removed.
TEST(AlignedReadRecord, UnchangedReadKeepsItsRecord) {
    realigntest::ReadFields fields{
        .pos = 1000,
        .cigar = "8M",
        .bases = "ACGTACGT",
        .mapq = 33,
        .aux = {realigntest::auxText("MD", "8"), realigntest::auxText("PG", "x")}};
    auto read = realigntest::makeBamRead(fields);
    AlignedRead r(read.get(), 0, 0);
    r.realignedMappingQual = 43;
    const BamRecord* rec = r.buildRecord(false);
    EXPECT_EQ(rec->pos, 1000);
    EXPECT_EQ(rec->mapq, 33);
    EXPECT_EQ(cigarOfRecord(rec), "8M");
    EXPECT_EQ(auxOf(rec, "MD"), "MD:Z:8");
    EXPECT_EQ(auxOf(rec, "OC"), "");
    EXPECT_EQ(auxOf(rec, "PG"), "");
}

// Stored positions are 0-based and printed 1-based, so 99 shows as 100 and 199 as 200. Qualities
// are printed as characters offset by 33: 10, 20, 30 and 40 become +5?I. Contigs appear as numeric
// ids.
TEST(RealignDump, TextForms) {
    realigntest::ReadFields fields{.name = "q7",
                                   .pos = 99,
                                   .cigar = "1S3M",
                                   .bases = "TACG",
                                   .quals = {10, 20, 30, 40},
                                   .mapq = 60,
                                   .flag = 0x10,
                                   .aux = {realigntest::auxInt("NM", 1)}};
    auto read = realigntest::makeBamRead(fields);
    read->record.mtid = 0;
    read->record.mpos = 199;
    read->record.isize = -150;
    EXPECT_EQ(printed([&](FILE* f) { dumpBamRecord(f, &read->record, true); }),
              "q7\t16\t0\t100\t60\t1S3M\t=\t200\t-150\tTACG\t+5?I\tNM:i:1");
    EXPECT_EQ(printed([&](FILE* f) { dumpBamRecord(f, &read->record, false); }),
              "q7\t16\t0\t100\t60\t1S3M\t=\t200\t-150\tTACG\t+5?I");
    // A mate on another contig prints its id; "=" stands for the read's own contig.
    read->record.mtid = 2;
    EXPECT_EQ(printed([&](FILE* f) { dumpBamRecord(f, &read->record, false); }),
              "q7\t16\t0\t100\t60\t1S3M\t2\t200\t-150\tTACG\t+5?I");

    // ns is still unset here, so the dump shows the read's own start, and the quality of 60 comes
    // from the record.
    AlignedRead r(read.get(), 1, 0);
    r.mismatchScore = 12;
    r.alignedScore = 9;
    EXPECT_EQ(
        printed([&](FILE* f) { dumpAlignedRead(f, r); }),
        "ns=100 mismatchScore=12 alignedScore=9 realignedMappingQual=60\tq7\tTACG\t+5?I\t1S3M\n");
    // Once set, the new start and CIGAR replace the read's own in the text; 97 prints as 98.
    r.ns = 97;
    r.newCigar = cigarOf("1S1M1D2M");
    EXPECT_EQ(printed([&](FILE* f) { dumpAlignedRead(f, r); }),
              "ns=98 mismatchScore=12 alignedScore=9 realignedMappingQual=60\tq7\tTACG\t+5?I\t"
              "1S1M1D2M\n");

    // Printed in the order offset, bases, CIGAR, score. 3M2I accounts for all five bases.
    Consensus c;
    c.refOffset = 4;
    c.bases = "ACGTT";
    c.cigar = cigarOf("3M2I");
    c.totalScore = 17;
    EXPECT_EQ(printed([&](FILE* f) { printConsensus(f, c); }), "Consensus(4:ACGTT:3M2I:17)");
}

}  // namespace
}  // namespace plx
