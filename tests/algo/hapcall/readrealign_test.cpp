#include "algo/hapcall/readrealign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TextRead;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

std::string readCigar(const Read& read) {
    return cigarToString(read.cigarCount, read.cigar);
}

// A haplotype over its own bases, placed at start with the CIGAR text.
struct TestHaplotype {
    TestHaplotype(std::string text, int32_t start, const std::string& cigarText, bool ref = false)
        : bases(std::move(text)) {
        hap.bases = bases.data();
        hap.length = bases.size();
        hap.location = {0, start,
                        start + int32_t(cigarReferenceLength(parseCigarString(cigarText))), "chr"};
        hap.cigar = parseCigarString(cigarText);
        hap.isRef = ref;
    }
    std::string bases;
    Haplotype hap;
};

std::string randomBases(std::mt19937& rng, size_t n) {
    static constexpr char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

TEST(RealignedReadTest, RestrictsReadToClip) {
    struct Case {
        int32_t pos;
        const char* cigar;
        int32_t qbeg, qend;
        Locus rbeg, rend;
        const char* expected;
    };
    const Case cases[] = {
        // 3 bases into a 5-base leading soft clip: the 2 kept bases merge
        // into the match.
        {1000, "5S50M", 3, 55, 998, 1050, "52M"},
        {1000, "5S50M", 5, 55, 1000, 1050, "50M"},
        // Hard clips hold none of the read's bases and do not show.
        {1000, "4H5S50M", 3, 55, 998, 1050, "52M"},
        {1000, "50M5S4H", 0, 53, 1000, 1053, "53M"},
        {1000, "4H50M4H", 10, 50, 1010, 1050, "40M"},
        {100, "10M2I10M", 2, 20, 102, 118, "8M2I8M"},
        // Ends 3 bases into a trailing soft clip.
        {50, "20M5S", 0, 23, 50, 73, "23M"},
        // Starts at an insertion: it becomes a soft clip.
        {0, "5M3I5M", 5, 13, 5, 10, "3S5M"},
        {0, "5M3I5M", 1, 7, 1, 5, "4M2S"},
        {0, "10M4D10M", 0, 20, 0, 24, "10M4D10M"},
        {0, "10M4D10M", 4, 16, 4, 20, "6M4D6M"},
    };
    for (const Case& c : cases) {
        TextRead source(c.pos, c.cigar);
        source.mapq = 37;
        source.flag = 0x63;
        source.tid = 2;
        source.matePos = 77;
        ReadClip clip;
        clip.read = &source;
        clip.qbeg = c.qbeg;
        clip.qend = c.qend;
        clip.rbeg = c.rbeg;
        clip.rend = c.rend;
        const RealignedRead read(clip);
        SCOPED_TRACE(std::string(c.cigar) + " clip " + std::to_string(c.qbeg));
        EXPECT_EQ(readCigar(read), c.expected);
        EXPECT_EQ(read.pos, int32_t(c.rbeg));
        EXPECT_EQ(read.end, int32_t(c.rend));
        EXPECT_EQ(read.length, c.qend - c.qbeg);
        EXPECT_EQ(testsupport::cigarQueryLength(
                      std::vector<uint32_t>(read.cigar, read.cigar + read.cigarCount)),
                  read.length);
        EXPECT_EQ(read.bases_, source.baseText.data() + c.qbeg);
        EXPECT_EQ(read.quals_, source.qualData.data() + c.qbeg);
        EXPECT_EQ(read.name, source.name);
        EXPECT_EQ(read.mapq, 37);
        EXPECT_EQ(read.flag, 0x63);
        EXPECT_EQ(read.tid, 2);
        EXPECT_EQ(read.matePos, 77);
        // The clip stays as it was.
        EXPECT_EQ(clip.read, &source);
        EXPECT_EQ(clip.qbeg, c.qbeg);
        EXPECT_EQ(clip.rbeg, c.rbeg);
    }
}

TEST(RealignedReadTest, PlacesClipWithCigar) {
    struct Case {
        const char* cigar;
        int32_t position;
        const char* expected;
        int32_t pos, end;
    };
    const Case cases[] = {
        {"20M", 100, "20M", 100, 120},
        // A leading deletion is dropped and the read starts after it.
        {"3D20M", 100, "20M", 103, 123},
        {"2D3I17M", 100, "3S17M", 102, 119},
        // Insertions at either end become soft clips.
        {"18M2I", 100, "18M2S", 100, 118},
        {"2I18M", 100, "2S18M", 100, 118},
        {"5M2D5M3I7M", 10, "5M2D5M3I7M", 10, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        // The clip keeps bases 4..23 of a 30-base read.
        TextRead source(90, "30M");
        source.mapq = 60;
        source.inputIndex = 3;
        ReadClip clip;
        clip.read = &source;
        clip.qbeg = 4;
        clip.qend = 24;
        clip.rbeg = 94;
        clip.rend = 114;
        const RealignedRead read(clip, Locus(c.position), parseCigarString(c.cigar));
        EXPECT_EQ(readCigar(read), c.expected);
        EXPECT_EQ(read.pos, c.pos);
        EXPECT_EQ(read.end, c.end);
        EXPECT_EQ(read.length, 20);
        EXPECT_EQ(read.bases_, source.baseText.data() + 4);
        EXPECT_EQ(read.mapq, 60);
        EXPECT_EQ(read.inputIndex, 3);
        // The clip now describes the whole new read.
        EXPECT_EQ(clip.qbeg, 0);
        EXPECT_EQ(clip.qend, 20);
        EXPECT_EQ(clip.rbeg, Locus(c.pos));
        EXPECT_EQ(clip.rend, Locus(c.end));
    }
}

// Region fixture: a reference haplotype at 1000 and haplotypes holding one
// indel, reads taken from them.
class RealignChunkTest : public ::testing::Test {
  protected:
    static constexpr int32_t kStart = 1000;

    void SetUp() override {
        std::mt19937 rng(19);
        refBases = randomBases(rng, 120);
    }

    // The clip of a read of bases placed (wrongly) at kStart.
    void addRead(const std::string& bases) {
        auto read = std::make_unique<TextRead>(kStart, std::to_string(bases.size()) + "M", bases);
        ReadClip clip;
        clip.read = read.get();
        clip.qbeg = 0;
        clip.qend = int32_t(bases.size());
        clip.rbeg = kStart;
        clip.rend = kStart + Locus(bases.size());
        clips.push_back(clip);
        reads.push_back(std::move(read));
    }

    void realign(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& rows,
                 const Haplotype& ref, const RealignRule& rule = RealignRule{}) {
        best.assign(clips.size(), -1);
        realigned.clear();
        realigned.resize(clips.size());
        realignReadChunk(haplotypes, rows.data(), ref, clips, best, realigned, 0, clips.size(), 16,
                         rule);
    }

    std::string refBases;
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int32_t> best;
    std::vector<std::unique_ptr<RealignedRead>> realigned;
};

TEST_F(RealignChunkTest, ChoosesBestHaplotypeAndSkipsUnscoredRows) {
    TestHaplotype ref(refBases, kStart, "120M", true);
    // Reference with bases 60..62 deleted.
    TestHaplotype del(refBases.substr(0, 60) + refBases.substr(63), kStart, "60M3D57M");
    for (int i = 0; i < 5; ++i) addRead(del.bases.substr(40, 40));
    const std::vector<const Haplotype*> haplotypes{&ref.hap, &del.hap};
    const std::vector<double> rows{
        -10.0,     -1.0,       // the deletion haplotype
        -2.0,      -2.0,       // tie: the lower index
        kMinusInf, kMinusInf,  // nothing models it
        kNaN,      -1.0,       // left out of scoring
        -kNaN,     -1.0,       // likewise
    };
    realign(haplotypes, rows, ref.hap);
    EXPECT_EQ(best, (std::vector<int32_t>{1, 0, -1, -1, -1}));

    // The deletion read is placed through its haplotype onto the reference.
    ASSERT_TRUE(realigned[0]);
    EXPECT_EQ(clips[0].read, realigned[0].get());
    const Read& placed = *realigned[0];
    const int32_t shift = [&] {
        // Left-alignment may move the deletion within a repeat.
        int32_t at = 60;
        while (at > 40 && refBases[size_t(at - 1)] == refBases[size_t(at + 2)]) --at;
        return at - 40;
    }();
    EXPECT_EQ(readCigar(placed), std::to_string(shift) + "M3D" + std::to_string(40 - shift) + "M");
    EXPECT_EQ(placed.pos, kStart + 40);
    EXPECT_EQ(placed.end, kStart + 83);
    EXPECT_EQ(clips[0].rbeg, Locus(kStart + 40));
    EXPECT_EQ(clips[0].rend, Locus(kStart + 83));
    EXPECT_EQ(clips[0].qend, 40);

    // Aligned to the reference haplotype: mismatches, but no move.
    ASSERT_TRUE(realigned[1]);
    EXPECT_EQ(realigned[1]->pos, kStart + 40);
    // Rows that choose nothing keep their read.
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_FALSE(realigned[i]) << i;
        EXPECT_EQ(clips[i].read, reads[i].get()) << i;
        EXPECT_EQ(clips[i].rbeg, Locus(kStart)) << i;
    }
}

TEST_F(RealignChunkTest, InsertionAtReadEndBecomesSoftClip) {
    TestHaplotype ref(refBases, kStart, "120M", true);
    // Unlike the base before it, so that the insertion stays where it is.
    const std::string inserted(6, refBases[79] == 'T' ? 'G' : 'T');
    TestHaplotype ins(refBases.substr(0, 80) + inserted + refBases.substr(80), kStart, "80M6I40M");
    // Ends in the middle of the insertion.
    addRead(ins.bases.substr(50, 33));
    const std::vector<const Haplotype*> haplotypes{&ref.hap, &ins.hap};
    realign(haplotypes, {-5.0, -1.0}, ref.hap);
    ASSERT_EQ(best[0], 1);
    const Read& placed = *realigned[0];
    EXPECT_EQ(placed.pos, kStart + 50);
    EXPECT_EQ(readCigar(placed), "30M3S");
    EXPECT_EQ(placed.end, kStart + 80);
}

// The somatic rule: a haplotype must beat the best so far by more than 1e-4
// to take a read, and an insertion at a read's end stays an insertion.
TEST_F(RealignChunkTest, SomaticRuleKeepsNearTiesAndEndInsertions) {
    const RealignRule somatic{1e-4, false};
    TestHaplotype ref(refBases, kStart, "120M", true);
    TestHaplotype del(refBases.substr(0, 60) + refBases.substr(63), kStart, "60M3D57M");
    const std::vector<double> rows{
        -1.0, -1.0 + 5e-5,  // near-tie: the first
        -1.0, -1.0 + 2e-4,  // a clear gain: the second
    };
    // Realigned clips refer to reads of their own: each rule starts afresh.
    auto choices = [&](const RealignRule& rule) {
        clips.clear();
        reads.clear();
        for (int i = 0; i < 2; ++i) addRead(del.bases.substr(40, 40));
        realign({&ref.hap, &del.hap}, rows, ref.hap, rule);
        return best;
    };
    EXPECT_EQ(choices(somatic), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(choices(RealignRule{}), (std::vector<int32_t>{1, 1}));

    const std::string inserted(6, refBases[79] == 'T' ? 'G' : 'T');
    TestHaplotype ins(refBases.substr(0, 80) + inserted + refBases.substr(80), kStart, "80M6I40M");
    const struct {
        size_t from;  // in the haplotype; 33 bases
        const char *germline, *somatic;
        int32_t pos;
    } cases[] = {
        {50, "30M3S", "30M3I", kStart + 50},  // ends 3 bases into the insertion
        {83, "3S30M", "3I30M", kStart + 80},  // starts 3 bases before its end
    };
    for (const auto& c : cases) {
        for (const bool isSomatic : {false, true}) {
            clips.clear();
            reads.clear();
            addRead(ins.bases.substr(c.from, 33));
            realign({&ref.hap, &ins.hap}, {-5.0, -1.0}, ref.hap,
                    isSomatic ? somatic : RealignRule{});
            ASSERT_EQ(best[0], 1);
            const Read& placed = *realigned[0];
            EXPECT_EQ(readCigar(placed), isSomatic ? c.somatic : c.germline) << c.from;
            EXPECT_EQ(placed.pos, c.pos) << c.from;
            EXPECT_EQ(placed.end, c.pos + 30) << c.from;
            EXPECT_EQ(clips[0].qend, 33);
        }
    }
}

TEST_F(RealignChunkTest, NoHaplotypesLeaveReadsAlone) {
    TestHaplotype ref(refBases, kStart, "120M", true);
    addRead(refBases.substr(0, 30));
    realign({}, {}, ref.hap);
    EXPECT_EQ(best[0], -1);
    EXPECT_EQ(clips[0].read, reads[0].get());
}

// Reads taken from a haplotype with an indel, realigned, get a CIGAR against
// the reference that covers the whole read and whose span is the read's;
// their aligned bases are the reference's, checked by samtools calmd too.
TEST_F(RealignChunkTest, ReadsFromIndelHaplotypesMatchReference) {
    std::mt19937 rng(1911);
    std::ostringstream sam;
    const std::string flank = randomBases(rng, kStart);
    std::string fasta;
    std::string header;
    int64_t expectedEdits = 0;
    int readNumber = 0;
    for (int round = 0; round < 40; ++round) {
        refBases = randomBases(rng, 150);
        // Tandem repeats make the left-alignment work.
        refBases.replace(70, 12, round % 2 ? "CACACACACACA" : "AAAAAAAAAAAA");
        TestHaplotype ref(refBases, kStart, "150M", true);
        const int32_t at = 40 + int32_t(rng() % 60);
        const int32_t size = 1 + int32_t(rng() % 12);
        const bool isDeletion = rng() % 2;
        std::string alt;
        std::string cigar;
        if (isDeletion) {
            alt = refBases.substr(0, size_t(at)) + refBases.substr(size_t(at + size));
            cigar = std::to_string(at) + "M" + std::to_string(size) + "D" +
                    std::to_string(150 - at - size) + "M";
        } else {
            alt = refBases.substr(0, size_t(at)) + randomBases(rng, size_t(size)) +
                  refBases.substr(size_t(at));
            cigar = std::to_string(at) + "M" + std::to_string(size) + "I" +
                    std::to_string(150 - at) + "M";
        }
        TestHaplotype hap(alt, kStart, cigar);
        clips.clear();
        reads.clear();
        for (int r = 0; r < 10; ++r) {
            const size_t length = 30 + rng() % 60;
            addRead(alt.substr(rng() % (alt.size() - length + 1), length));
        }
        std::vector<double> rows;
        for (size_t r = 0; r < clips.size(); ++r) rows.insert(rows.end(), {-9.0, -1.0});
        realign({&ref.hap, &hap.hap}, rows, ref.hap);

        for (size_t r = 0; r < clips.size(); ++r) {
            SCOPED_TRACE("round " + std::to_string(round) + " read " + std::to_string(r));
            ASSERT_EQ(best[r], 1);
            const Read& read = *realigned[r];
            const std::vector<uint32_t> ops(read.cigar, read.cigar + read.cigarCount);
            ASSERT_FALSE(ops.empty());
            EXPECT_EQ(testsupport::cigarQueryLength(ops), read.length);
            EXPECT_EQ(read.length, reads[r]->length);
            EXPECT_EQ(int64_t(read.end) - read.pos, cigarReferenceLength(ops));
            EXPECT_NE(cigarOp(ops.front()), kCigarDel);
            EXPECT_NE(cigarOp(ops.front()), kCigarIns);
            EXPECT_NE(cigarOp(ops.back()), kCigarIns);
            EXPECT_NE(cigarOp(ops.back()), kCigarDel);
            EXPECT_GE(read.pos, kStart);
            EXPECT_LE(read.end, kStart + 150);
            // Every aligned base is the reference's.
            int64_t refAt = read.pos - kStart;
            int64_t readAt = 0;
            for (uint32_t e : ops) {
                const uint32_t op = cigarOp(e);
                const int64_t len = cigarLength(e);
                if (op == kCigarMatch) {
                    EXPECT_EQ(std::string(read.bases_ + readAt, size_t(len)),
                              refBases.substr(size_t(refAt), size_t(len)));
                }
                if (op == kCigarIns || op == kCigarDel) expectedEdits += len;
                if (consumesReference(op)) refAt += len;
                if (consumesQuery(op)) readAt += len;
            }
            sam << "r" << readNumber++ << "\t0\tchr" << round << "\t" << read.pos + 1 << "\t60\t"
                << readCigar(read) << "\t*\t0\t0\t" << std::string(read.bases_, size_t(read.length))
                << "\t*\n";
        }
        fasta += ">chr" + std::to_string(round) + "\n" + flank + refBases + "\n";
        header += "@SQ\tSN:chr" + std::to_string(round) +
                  "\tLN:" + std::to_string(flank.size() + refBases.size()) + "\n";
    }

    REQUIRE_SAMTOOLS();
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("ref.fa"), fasta);
    testsupport::writeFile(dir.file("reads.sam"), header + sam.str());
    // calmd checks each CIGAR against its read and the reference; NM counts
    // only the indel bases when every aligned base matches.
    const std::string out = testsupport::checkedCapture(
        "samtools calmd " + testsupport::quote(dir.file("reads.sam")) + " " +
        testsupport::quote(dir.file("ref.fa")) + " | samtools view -");
    int64_t edits = 0;
    int records = 0;
    for (const std::string& line : testsupport::lines(out)) {
        const size_t nm = line.find("NM:i:");
        ASSERT_NE(nm, std::string::npos) << line;
        edits += std::stoll(line.substr(nm + 5));
        ++records;
    }
    EXPECT_EQ(records, readNumber);
    EXPECT_EQ(edits, expectedEdits);
}

}  // namespace
}  // namespace plx
