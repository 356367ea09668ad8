// Tables of the SV evidence and detection units: packed bases, type lists,
// output lines, point merging, pair classes, clip candidates and the check
// against spanning normal reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "algo/sv/evidence.h"
#include "algo/sv/packedseq.h"
#include "algo/sv/svdetect.h"
#include "algo/sv/svlines.h"
#include "base/coop.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfsort.h"
#include "support/commit.h"
#include "support/testreads.h"
#include "support/testsupport.h"
#include "svtestsupport.h"

namespace plx {
namespace {

using testsupport::TextRead;
using namespace svtest;


PointMtStruct pointOf(char side, const std::string& alt, const std::string& ref,
                      PackedSeqArena& arena) {
    PointMtStruct p;
    p.side = side;
    packPointBases(p, alt, ref, arena);
    return p;
}

TEST(PackedSeq, PackingAndParts) {
    PackedSeqArena arena;
    const PointMtStruct l = pointOf('L', "AC", "GT", arena);
    EXPECT_EQ(l.bases[0] & 0xFF, 0b11100100u);
    EXPECT_EQ(leftPart(l), "AC");
    EXPECT_EQ(rightPart(l), "GT");
    const PointMtStruct r = pointOf('R', "AC", "GT", arena);
    // GT (the reverse complement of AC) then AC.
    EXPECT_EQ(r.bases[0] & 0xFF, 0b01001110u);
    EXPECT_EQ(leftPart(r), "AC");
    EXPECT_EQ(rightPart(r), "GT");
    const size_t before = arena.used;
    pointOf('L', std::string(16, 'A'), std::string(16, 'C'), arena);
    EXPECT_EQ(arena.used - before, 1u);
    pointOf('L', std::string(16, 'A'), std::string(17, 'C'), arena);
    EXPECT_EQ(arena.used - before, 3u);
}

TEST(PackedSeq, ArenaBlocks) {
    PackedSeqArena arena(4);
    arena.take(2);
    EXPECT_EQ(arena.blocks.size(), 1u);
    arena.take(10);  // more than a block: a block of its own size
    EXPECT_EQ(arena.blocks.size(), 2u);
    EXPECT_EQ(arena.used, 10u);
    arena.take(1);
    EXPECT_EQ(arena.blocks.size(), 3u);
}

TEST(PackedSeq, TablesAndComplements) {
    EXPECT_EQ(reverseComplementTable[0], 0xFFFF);
    EXPECT_EQ(reverseComplementTable[1], 0xBFFF);
    EXPECT_EQ(reverseComplementTable[0xFFFF], 0x0000);
    EXPECT_EQ(svPrefixCode("DD"), 3);
    EXPECT_EQ(svPrefixCode("XX"), -1);
    EXPECT_EQ(baseComplement('n'), 'N');
    EXPECT_EQ(reverseComplementString("AnC"), "GnT");
    int32_t o1, o2, len;
    EXPECT_EQ(sequencesAgreeAtShift("ACGT", "GT", 2, o1, o2, len), 0);
    EXPECT_EQ(sequencesAgreeAtShift("ACGT", "GT", -1, o1, o2, len), 1);
    EXPECT_EQ(o1, 0);
    EXPECT_EQ(o2, 1);
    EXPECT_EQ(len, 1);
    // A whole word: the reverse complement of 32 packed bases.
    PackedSeqArena arena;
    const std::string s = "ACGTTGCAACCGGTTAAGCTTACGATCGATCG";
    const PointMtStruct p = pointOf('L', s, "", arena);
    const BASE_BIN_TYPE rc = reverseComplementWord(p.bases[0]);
    std::string back;
    for (size_t k = 0; k < 32; ++k) back += packedBaseAt(&rc, k);
    EXPECT_EQ(back, reverseComplementString(s));
}

TEST(SVTypes, Lists) {
    const struct {
        const char* list;
        uint32_t bits;
    } cases[] = {
        {"ALL,-INV", kSvDel | kSvDup | kSvFus},
        {"-INV,all", kSvDel | kSvDup | kSvFus},
        {"del,dup", kSvDel | kSvDup},
        {"-INV", 0},
        {"XYZ", 0},
        {"DEL,-DEL", kSvDel},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSVTypeList(c.list), c.bits) << c.list;
}

struct TextFixture {
    SVText text;
    TextFixture() { text.file = std::tmpfile(); }
    std::string contents() { return readAll(text.file); }
};

TEST(SVLines, BreakendScoreRounding) {
    const struct {
        double score;
        const char* qualFilter;
    } cases[] = {{29.4, "\t29\tq30\t"}, {29.5, "\t30\tPASS\t"}};
    for (const auto& c : cases) {
        TextFixture f;
        f.text.normalColumn = true;
        printBreakendPair(f.text, true, true, "AC", "", "chr1", c.score, 30.0, "chr2", 100, 200, 'A',
                          'G', 5, 3, 4, 10);
        const std::string out = f.contents();
        EXPECT_EQ(out,
                  std::string("chr1\t100\t.\tA\t]chr2:200]ACA") + c.qualFilter +
                      "SVTYPE=BND;SOMATIC\tGT:AD\t./.:0,5\t./.:.,.\n"
                      "chr2\t200\t.\tG\tG[chr1:100[" + c.qualFilter +
                      "SVTYPE=BND;SOMATIC\tGT:AD\t./.:6,4\t./.:.,.\n");
    }
}

TEST(SVLines, InsertionAndImprecise) {
    TextFixture f;
    f.text.normalColumn = false;
    printInsertion(f.text, "chr1", 50, 'A', 2, 31.0, 30.0, 10, 3, 8);
    uint32_t count = 0;
    printImpreciseSV(f.text, "DEL", "chr1", 1500, 1000, count, 'C', false, "=");
    printSizedSV(f.text, "DEL", "DUP", "chr1", "chr2", 100, 5000, 1, count, 150, 200, 'G');
    // Outside the size window on one contig: nothing.
    printSizedSV(f.text, "DEL", "DUP", "chr1", "=", 100, 5000, 1, count, 150, 200, 'G');
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(f.contents(),
              "chr1\t50\t.\tA\t<INS>\t31\tPASS\tSVTYPE=INS;SVLEN=.;SOMATIC\tGT:AD\t./.:13,5\n"
              "chr1\t1000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=501;"
              "SOMATIC;CIEND=-100,100;END=1501\tGT\t./.\n"
              // Another mate contig: a BND pair naming both contigs.
              "chr1\t100\tbnd_1_1\tG\tG[chr2:5000[\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
              "MATEID=bnd_1_2\tGT\t./.\n"
              "chr2\t5000\tbnd_1_2\tN\t]chr1:100]N\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
              "MATEID=bnd_1_1\tGT\t./.\n");
}

// With a reference every REF column, and the REF base inside a breakend
// ALT, is the reference's base at POS whatever the evidence suggested; where
// the reference holds no base the evidence's stays.
TEST(SVLines, ReferenceBases) {
    testsupport::TempDir dir;
    const std::string fa = dir.file("ref.fa");
    // chr1: ACGTACGTAC GTACGTACGT (position p holds "ACGT"[(p - 1) % 4]),
    // an IUPAC code at 21 and a soft-masked base at 22; chr2: TTTTTTTTTT.
    testsupport::writeFile(fa, ">chr1\nACGTACGTACGTACGTACGTRc\n>chr2\nTTTTTTTTTT\n");
    testsupport::writeFile(fa + ".fai", "chr1\t22\t6\t22\t23\nchr2\t10\t35\t10\t11\n");
    FAHandle reference(fa.c_str());
    TextFixture f;
    f.text.normalColumn = false;
    f.text.reference = &reference;
    EXPECT_EQ(f.text.refBase("chr1", 21, 'A'), 'N');
    EXPECT_EQ(f.text.refBase("chr1", 22, 'A'), 'C');
    for (const auto& [contig, pos] : {std::pair{"chr1", 0}, {"chr1", 23}, {"chrX", 5}})
        EXPECT_EQ(f.text.refBase(contig, pos, 'G'), 'G') << contig << ":" << pos;

    uint32_t count = 0;
    printImpreciseSV(f.text, "DEL", "chr1", 9, 3, count, 'T', false, "=");
    printInsertion(f.text, "chr1", 6, 'A', 2, 31.0, 30.0, 10, 3, 8);
    printBreakendPair(f.text, false, false, "", "", "chr1", 40.0, 30.0, "chr2", 2, 7, 'G', 'G', 1,
                      2, 1, 2);
    // The mate contig of an imprecise fusion gets its own reference base.
    printSizedSV(f.text, "DEL", "DUP", "chr1", "chr2", 8, 5, 1, count, 150, 200, 'A');
    EXPECT_EQ(f.contents(),
              "chr1\t3\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=7;"
              "SOMATIC;CIEND=-100,100;END=10\tGT\t./.\n"
              "chr1\t6\t.\tC\t<INS>\t31\tPASS\tSVTYPE=INS;SVLEN=.;SOMATIC\tGT:AD\t./.:13,5\n"
              "chr1\t2\t.\tC\tC[chr2:7[\t40\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:1,1\n"
              "chr2\t7\t.\tT\t]chr1:2]T\t40\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:1,1\n"
              "chr1\t8\tbnd_1_1\tT\tT[chr2:5[\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
              "MATEID=bnd_1_2\tGT\t./.\n"
              "chr2\t5\tbnd_1_2\tT\t]chr1:8]T\t100\tPASS\tIMPRECISE;SVTYPE=BND;SOMATIC;"
              "MATEID=bnd_1_1\tGT\t./.\n");
}

TEST(SVLines, RecordLists) {
    TextFixture f;
    f.text.normalColumn = true;
    uint32_t count = 0;
    std::vector<SVRealignRecord> inversions(2);
    inversions[0].contig = "chr2";
    inversions[0].posA = 5000;  // the order of the two positions does not matter
    inversions[0].posB = 3000;
    inversions[0].base = 'T';
    inversions[1] = inversions[0];
    inversions[1].posB = 4950;  // 51 bases: below the window
    printImpreciseList(inversions, f.text, "INV", count, 100, 10000, false);
    std::vector<SVRealignRecord> dupdel(3);
    for (SVRealignRecord& r : dupdel) {
        r.contig = "chr1";
        r.base = 'A';
        r.junction = 1;
    }
    dupdel[0].posA = 2000, dupdel[0].posB = 1000;  // q > p: DEL
    dupdel[1].posA = 2000, dupdel[1].posB = 1000, dupdel[1].realignEnd = 1;  // exchanged: DUP
    dupdel[2].posA = 1050, dupdel[2].posB = 1000;  // 50 bases: too small
    printDupDelList(dupdel, f.text, count, 100, 10000);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(f.contents(),
              "chr2\t3000\t.\tT\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=2001;"
              "SOMATIC;CIEND=-100,100;END=5001\tGT\t./.\t./.\n"
              "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1000;"
              "SOMATIC;CIEND=-100,100;END=2000\tGT\t./.\t./.\n"
              "chr1\t1000\t.\tA\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1000;"
              "SOMATIC;CIEND=-100,100;END=2000\tGT\t./.\t./.\n");
}

TEST(SVLines, HeaderColumns) {
    for (const char* normal : {"N", ""}) {
        TextFixture f;
        f.text.writeHeader(false, "T", normal);
        const std::string out = f.contents();
        EXPECT_NE(out.find("##FORMAT=<ID=AD,Number=R,Type=Integer"), std::string::npos);
        EXPECT_NE(out.find("##ALT=<ID=BND"), std::string::npos);
        const std::string last = out.substr(out.rfind("#CHROM"));
        EXPECT_EQ(last, std::string("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT") +
                            (*normal ? "\tN\n" : "\n"));
        EXPECT_EQ(f.text.normalColumn, *normal != '\0');
    }
}

TEST(SVLines, UnsortedTextCreatedExclusively) {
    char dir[] = "/tmp/svtextXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.unsorted";
    std::FILE* other = std::fopen(path.c_str(), "w");
    std::fclose(other);
    SVText text;
    EXPECT_THROW(text.create(path), std::runtime_error);
    std::remove(path.c_str());
    text.create(path);
    text.close();
    std::remove(path.c_str());
    // A write error is reported when the text is closed, naming it.
    SVText full;
    full.path = "/dev/full";
    full.file = std::fopen("/dev/full", "w");
    ASSERT_NE(full.file, nullptr);
    full.writeHeader(false, "T", "N");
    try {
        full.close();
        ADD_FAILURE() << "no error for a full device";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    }
}

TEST(PointMerge, Cases) {
    PackedSeqArena arena;
    std::vector<PMUGroup> groups;
    // Identical L points: a new group of both.
    PointMtStruct a = pointOf('L', "ACGTACGTAA", "TTGCAGGCTA", arena);
    PointMtStruct b = pointOf('L', "ACGTACGTAA", "TTGCAGGCTA", arena);
    EXPECT_TRUE(mergeOverlappingPoints(a, b, groups, {"c", 0}, {"c", 1}, arena));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(a.group, 0);
    EXPECT_EQ(leftPart(b), "ACGTACGTAA");
    // Both grouped: never merged again.
    EXPECT_FALSE(mergeOverlappingPoints(a, b, groups, {"c", 0}, {"c", 1}, arena));
    // One mismatch everywhere: nothing.
    PointMtStruct c = pointOf('L', "ACGTACGTAA", "TTGCAGGCTA", arena);
    PointMtStruct d = pointOf('L', "ACGTACGTCA", "TTGCAGGCTA", arena);
    EXPECT_FALSE(mergeOverlappingPoints(c, d, groups, {"c", 2}, {"c", 3}, arena));
    EXPECT_EQ(c.group, -1);
    // An L point and its reverse complement as an R point: merged through the
    // second search, b keeps its own orientation.
    const std::string seq = "ACGTACGTAATTGCAGGCTA";
    const std::string rc = reverseComplementString(seq);
    PointMtStruct e = pointOf('L', seq.substr(0, 10), seq.substr(10), arena);
    PointMtStruct f = pointOf('R', rc.substr(10), rc.substr(0, 10), arena);
    const std::string fLeft = leftPart(f), fRight = rightPart(f);
    EXPECT_TRUE(mergeOverlappingPoints(e, f, groups, {"c", 4}, {"c", 5}, arena));
    EXPECT_EQ(e.group, f.group);
    EXPECT_EQ(leftPart(f), fLeft);
    EXPECT_EQ(rightPart(f), fRight);
    // b already in a group: a joins it, the table does not grow.
    PointMtStruct g = pointOf('L', "ACGTACGTAA", "TTGCAGGCTA", arena);
    const size_t size = groups.size();
    EXPECT_TRUE(mergeOverlappingPoints(g, a, groups, {"c", 6}, {"c", 0}, arena));
    EXPECT_EQ(g.group, a.group);
    EXPECT_EQ(groups.size(), size);
    EXPECT_EQ(groups[0].members.size(), 3u);
}

TEST(PointMerge, ShortSequencesEndAtOnce) {
    // The step bound min(a, |B| - b - 1) is -1 here: no step, no overlap.
    std::string parts[4];
    EXPECT_TRUE(findExactOverlap("A", "A", parts, 1, 1));
    EXPECT_TRUE(findExactOverlap("AC", "AC", parts, 2, 2));
}

// --- evidence ---


std::unique_ptr<TextRead> pairedRead(int32_t pos, int32_t matePos, bool reverse, bool mateReverse,
                                     int32_t tid = 0, int32_t mateTid = 0) {
    auto r = std::make_unique<TextRead>(pos, "100M");
    r->flag = uint16_t(0x1 | (reverse ? 0x10 : 0) | (mateReverse ? 0x20 : 0));
    r->tid = tid;
    r->mateTid = mateTid;
    r->matePos = matePos;
    r->mapq = 60;
    return r;
}

TEST(Evidence, AbnormalPairClasses) {
    const struct {
        int32_t pos, matePos;
        bool reverse, mateReverse;
        int32_t mateTid;
        int cls;
    } cases[] = {
        {1000, 2000, false, true, 0, 0},   // distance exactly MaxGap
        {1000, 1999, false, true, 0, -1},  // 999
        {1500, 2000, true, false, 0, 0},   // reverse: 1500 - 2000 = MinGap
        {1499, 1998, true, false, 0, -1},  // -499
        {1000, 1200, false, false, 0, 1},  // same strand
        {1000, 1200, false, true, 1, 0},   // mate on another contig, distance in range
    };
    for (const auto& c : cases) {
        auto r = pairedRead(c.pos, c.matePos, c.reverse, c.mateReverse, 0, c.mateTid);
        EXPECT_EQ(abnormalPairClass(*r, -500, 1000), c.cls) << c.pos << " " << c.matePos;
    }
    auto unmappedMate = pairedRead(1000, 1000, false, true);
    unmappedMate->flag |= 0x8;
    EXPECT_EQ(abnormalPairClass(*unmappedMate, -500, 1000), 2);
}

TEST(Evidence, QueryOffsetOutsideBlocks) {
    const std::vector<AlignedBlock> blocks = {{100, 110, 5}, {120, 130, 15}};
    EXPECT_EQ(queryOffsetAt(105, blocks), 10);
    EXPECT_EQ(queryOffsetAt(115, blocks), -1);  // in the deletion
    EXPECT_EQ(queryOffsetAt(125, blocks), 20);
}

const std::string kRef =
    "GATTACAGGCTTACGATCCGATGCAAGTCCTAGGATCCATGCTTGACTGACCATGGTACCGATATCGAATTCTGCAGGATCCA"
    "AGCTTGGGCCCTCTAGAGTCGACCTGCAGGCATGCAAGCTTGGCACTGGCCGTCGTTTTACAACGTCGTGACTGGGAAAACC";
const std::string kClip = "TTTTGGGGCCCCAAAATTTTGGGG";  // 24 foreign bases


// A tumor read at 40 with a leading clip of the given bases before the
// reference from 40 on.
std::unique_ptr<TextRead> leadingClipRead(const std::string& clip, size_t anchor, ReadGroupInfo* group) {
    auto r = std::make_unique<TextRead>(40, std::to_string(clip.size()) + "S" + std::to_string(anchor) + "M",
                                        clip + kRef.substr(40, anchor));
    r->mapq = 60;
    r->readGroup = group;
    return r;
}

TEST(Evidence, ClipCandidates) {
    Samples s;
    TNsv::OncoSVAlgoParam param;
    param.min_mut_len = 10;
    const struct {
        std::string clip;
        size_t anchor;
        bool line;
    } cases[] = {
        {kClip.substr(0, 10), 6, false},  // 10 >= 1.5 x 6: bad
        {kClip.substr(0, 10), 7, true},
        // Bases before the last N of a leading clip are dropped: 9 are left.
        {"AN" + kClip.substr(0, 9), 60, false},
        {"N" + kClip.substr(0, 12), 60, true},
    };
    for (const auto& c : cases) {
        auto a = leadingClipRead(c.clip, c.anchor, &s.tumor);
        auto b = leadingClipRead(c.clip, c.anchor, &s.tumor);
        const std::string out = dataLines({a.get(), b.get()}, param);
        EXPECT_EQ(!out.empty(), c.line) << c.clip << " " << c.anchor << "\n" << out;
    }
    // One read makes no group; two matching make one with rct 2.
    auto one = leadingClipRead(kClip, 60, &s.tumor);
    EXPECT_EQ(dataLines({one.get()}), "");
    auto two = leadingClipRead(kClip, 60, &s.tumor);
    const std::string line = dataLines({one.get(), two.get()});
    EXPECT_EQ(line, "chr1\t41\t*\t*\t*\t*\t*\tend=42;rct=2;type=L;ref=" + kRef.substr(40, 60) +
                        ";alt=" + kClip + ";tmapq=120;rd=2\n");
}

TEST(Evidence, ClippedAtBothEnds) {
    // Two tumor reads clipped at both ends: an L and an R breakpoint; in
    // synthetic mode none, the reads only checked against.
    Samples s;
    const std::string tail = "CCCCAAAATTTTGGGGAAAA";
    std::vector<std::unique_ptr<TextRead>> reads;
    std::list<Read*> list;
    for (int i = 0; i < 2; ++i) {
        reads.push_back(std::make_unique<TextRead>(40, "24S60M20S", kClip + kRef.substr(40, 60) + tail));
        reads.back()->mapq = 60;
        reads.back()->readGroup = &s.tumor;
        list.push_back(reads.back().get());
    }
    const std::string both = dataLines(list);
    EXPECT_NE(both.find("chr1\t41\t*\t*\t*\t*\t*\tend=42;rct=2;type=L;"), std::string::npos) << both;
    // The anchor is the rest of the read, the other clip included.
    EXPECT_NE(both.find("chr1\t101\t*\t*\t*\t*\t*\tend=102;rct=2;type=R;ref=" + kClip + kRef.substr(40, 60) +
                        ";alt=" + tail + ";"),
              std::string::npos)
        << both;
    TNsv::OncoSVAlgoParam syn;
    syn.syn_mode = 1;
    syn.min_read_support = 0;
    EXPECT_EQ(dataLines(list, syn), "");
}

TEST(Evidence, NormalReadCheck) {
    Samples s;
    auto a = leadingClipRead(kClip, 60, &s.tumor);
    auto b = leadingClipRead(kClip, 60, &s.tumor);
    // A normal read spanning the breakpoint with the clipped bases aligned:
    // the breakpoint is germline.
    const std::string germline = kClip + kRef.substr(40, 60);
    auto normal = std::make_unique<TextRead>(40 - int32_t(kClip.size()), std::to_string(germline.size()) + "M",
                                             germline);
    normal->readGroup = &s.normal;
    normal->mapq = 60;
    EXPECT_EQ(dataLines({a.get(), b.get(), normal.get()}), "");
    // A normal read with a deletion over the breakpoint has no base there:
    // it neither removes the breakpoint nor is read at a wrong offset.
    auto deleted = std::make_unique<TextRead>(5, "35M10D40M", kRef.substr(5, 35) + kRef.substr(50, 40));
    deleted->readGroup = &s.normal;
    deleted->mapq = 60;
    EXPECT_NE(dataLines({a.get(), b.get(), deleted.get()}), "");
}


TEST(Evidence, MateLineWithoutMateContig) {
    // Mate unmapped, no mate contig: class 2 with CHROM "*" in the shard's
    // lines, which the sorter drops.
    Samples s;
    auto r = pairedRead(500, -1, false, false, 0, -1);
    r->flag |= 0x8;
    r->readGroup = &s.normal;
    r->name = "lonely";
    std::string mates;
    dataLines({r.get()}, {}, nullptr, &mates);
    EXPECT_EQ(mates, "*\t0\tlonely\t*\t*\t9\t*\tAR=2;TN=0;OR=1;aprrname=*;aprpos=500;aprmapq=60;aprend=600\n");
    char dir[] = "/tmp/svmateXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string text = std::string(dir) + "/m.txt", out = std::string(dir) + "/m.vcf";
    std::FILE* f = std::fopen(text.c_str(), "w");
    std::fputs(mates.c_str(), f);
    std::fclose(f);
    const std::vector<Contig> contigs{{"chr1", 0, 100000}};
    const VCFHeader header;
    sortVcfFiles("test", contigs, {text}, out.c_str(), dir, &header, nullptr);
    testsupport::commitOutputs();
    f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const std::string sorted = readAll(f);
    std::fclose(f);
    EXPECT_EQ(sorted.find("lonely"), std::string::npos) << sorted;
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Breakpoints, AutomaticReadSupport) {
    PointMap points;
    points["chr1"].resize(100000);
    for (PointMtStruct& p : points["chr1"]) p.support = 4;
    points["chr2"].resize(5);  // support 0: not counted
    uint64_t well = 0;
    EXPECT_EQ(autoMinReadSupport(points, &well), 3);
    EXPECT_EQ(well, 100000u);
    points["chr2"][0].support = 9;
    EXPECT_EQ(autoMinReadSupport(points, &well), 5);
    EXPECT_EQ(autoMinReadSupport(PointMap(), nullptr), 3);
    EXPECT_EQ(countPoints(points), 100005u);
    // Contig numbers: only listed contigs with points, in name order.
    std::map<std::string, int32_t> index;
    std::vector<Contig> ordered;
    buildContigIndex({{"chr2", 0, 10}, {"chr3", 0, 10}, {"chr1", 0, 10}}, points, index, ordered);
    EXPECT_EQ(index, (std::map<std::string, int32_t>{{"chr1", 0}, {"chr2", 1}}));
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[1].name, "chr2");
}

}  // namespace
}  // namespace plx
