/*
 * Checks how a haplotype is cut to a reference window and how an active region is shrunk around
 * its variants before that cut. A table first drives the cigar cut alone, giving the kept cigar
 * and the matching range of read bases. A fixture then builds haplotypes from one seeded
 * reference, sets a region and runs the trimmer, which fills two regions and a list of cut
 * haplotypes. The reference has to stay first in the fixture's list, because the trim helper
 * passes that element as the reference. Expected coordinates are half-open throughout.
 */
#include "algo/assembler/regiontrimmer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace plx {
namespace {

// The window [from, to) counts reference bases from the start of the cigar, while [firstBase,
// endBase) counts bases of the read. They drift apart at clips and indels: in 5M3D5M the window
// [6, 10) starts inside the deletion, keeps 2D2M and needs only read bases [5, 7).
struct CutCase {
    const char* cigar;
    int64_t from, to;
    const char* expected;  // "" when the cut throws
    int64_t firstBase, endBase;
};

TEST(CutCigarToReference, Table) {
    const CutCase cases[] = {
        {"10M", 2, 5, "3M", 2, 5},
        {"3M2M", 1, 4, "3M", 1, 4},
        {"2S10M", 0, 4, "2S4M", 0, 6},   // leading clip kept at the start
        {"2S10M", 1, 4, "3M", 3, 6},     // and skipped past it
        {"10M3S", 5, 10, "5M3S", 5, 13},  // trailing clip kept at the end
        {"5M2I5M", 3, 8, "2M2I3M", 3, 10},
        {"5M2I5M", 5, 8, "2I3M", 7, 10},  // an insertion at the start is kept
        {"5M2I5M", 0, 5, "5M", 0, 5},     // and one at the end is not
        {"5I5M", 0, 3, "5I3M", 5, 8},
        {"5M3D5M", 3, 10, "2M3D2M", 3, 7},
        {"5M3D5M", 6, 10, "2D2M", 5, 7},
        {"5M3D5M", 0, 7, "5M2D", 0, 5},
        {"5M1N5M", 0, 4, "4M", 0, 4},  // the N is never reached
        {"5M1N5M", 3, 8, "", 0, 0},    // Unsupported cigar operator
        {"5M", 6, 8, "", 0, 0},        // nothing placed
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " [" + std::to_string(c.from) + "," + std::to_string(c.to) + ")");
        // No row expects a negative offset, so an output the cut failed to set would not match.
        int64_t first = -2;
        int64_t end = -2;
        if (*c.expected == 0) {
            EXPECT_THROW(cutCigarToReference(parseCigarString(c.cigar), c.from, c.to, first, end),
                         std::runtime_error);
            continue;
        }
        const Cigar cut = cutCigarToReference(parseCigarString(c.cigar), c.from, c.to, first, end);
        EXPECT_EQ(cigarToString(cut), c.expected);
        EXPECT_EQ(first, c.firstBase);
        EXPECT_EQ(end, c.endBase);
    }
    // The table checks only the exception type. The two failures share that type, so their
    // messages are compared here to tell an operator that cannot be cut from a window beyond the
    // alignment.
    int64_t first = 0;
    int64_t end = 0;
    try {
        cutCigarToReference(parseCigarString("5M1N5M"), 3, 8, first, end);
        // Reached only if the cut did not throw; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar");
    }
    try {
        cutCigarToReference(parseCigarString("5M"), 6, 8, first, end);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "aln_start < 0 || aln_end < 0");
    }
}

// A reference haplotype over [850, 1200) of chr1 and haplotypes made from it.
class TrimFixture : public ::testing::Test {
  protected:
    // The window is 350 bases long, which is why the cigars built below add up to 350 reference
    // bases.
    static constexpr int32_t kRefStart = 850;
    static constexpr int32_t kRefEnd = 1200;

    void SetUp() override {
        // The fixed seed gives the same reference on each run, so the tests that compare bases are
        // repeatable.
        std::mt19937 rng(19);
        for (int32_t i = kRefStart; i < kRefEnd; ++i) refBases += "ACGT"[rng() % 4];
        haplotypes.push_back(make(refBases, "350M", true));
        region.contig = "chr1";
        region.contigIndex = 0;
    }

    // The location is the full window even for haplotypes with indels, since their cigars still
    // span 350 reference bases; only the length follows the actual bases.
    std::unique_ptr<Haplotype> make(const std::string& bases, const char* cigar, bool isRef = false) {
        auto h = std::make_unique<Haplotype>();
        // The bases are copied because callers pass strings local to the helpers below, which are
        // gone once those return.
        h->bases = copyBases(bases.data(), bases.size());
        h->ownsBases = true;
        h->length = bases.size();
        h->location = {0, kRefStart, kRefEnd, "chr1"};
        h->isRef = isRef;
        h->cigar = parseCigarString(cigar);
        return h;
    }
    // Turns A into C and any other base into A, so the result differs from the reference whatever
    // the seed produced there.
    void addSNP(int32_t pos) {
        std::string b = refBases;
        char& c = b[size_t(pos - kRefStart)];
        c = c == 'A' ? 'C' : 'A';
        haplotypes.push_back(make(b, "350M"));
    }
    // Deletes the bases after the anchor at pos: event [pos, pos + n + 1).
    void addDeletion(int32_t pos, int32_t n) {
        // Counts the bases up to and including the anchor. For pos 925 and n 9 that is 76, giving
        // 76M9D265M, and the event covers [925, 935).
        const int32_t kept = pos - kRefStart + 1;
        std::string b = refBases.substr(0, size_t(kept)) + refBases.substr(size_t(kept + n));
        const std::string cigar = std::to_string(kept) + "M" + std::to_string(n) + "D" +
                                  std::to_string(350 - kept - n) + "M";
        haplotypes.push_back(make(b, cigar.c_str()));
    }
    // Inserts n bases after the anchor at pos: event [pos, pos + 1).
    void addInsertion(int32_t pos, int32_t n) {
        const int32_t kept = pos - kRefStart + 1;
        std::string b = refBases.substr(0, size_t(kept)) + std::string(size_t(n), 'G') +
                        refBases.substr(size_t(kept));
        // An insertion uses no reference bases, so n is not taken off the last run: pos 1020 with
        // n 2 gives 171M2I179M.
        const std::string cigar = std::to_string(kept) + "M" + std::to_string(n) + "I" +
                                  std::to_string(350 - kept) + "M";
        haplotypes.push_back(make(b, cigar.c_str()));
    }
    void trim(TrimSettings settings, int32_t rs, int32_t re, bool gvcf = false, FILE* debug = nullptr) {
        region.start = rs;
        region.stop = re;
        // Recognisable placeholders show whether the trimmer wrote its outputs at all. They are
        // reset on each call so that a second trim in the same test cannot pass on the first one's
        // results.
        trimmedRegion = {7, -1, -1, "untouched"};
        extendedRegion = {7, -1, -1, "untouched"};
        trimmed.clear();
        trimActiveRegion(settings, region, 100, *haplotypes[0], haplotypes, extraEvents, trimmedRegion,
                         extendedRegion, trimmed, gvcf, debug);
    }
    static std::string text(const GenomeLoc& l) { return locationText(l.contig, l.start, l.stop); }

    std::string refBases;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<Event> extraEvents;
    GenomeLoc region;
    GenomeLoc trimmedRegion;
    GenomeLoc extendedRegion;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
};

TEST_F(TrimFixture, RegionsFromTheVariantSpan) {
    struct Case {
        const char* name;
        int32_t snp, delPos, delLen;  // -1: none
        bool gvcf;
        const char* trimmedRegion;
        const char* extendedRegion;
    };
    // A SNP at 1000 is the event [1000, 1001), and 20 bases of padding make it [980, 1021). The
    // deletion's padding reaches further and stops 25 bases outside the region, at 925 and 1125.
    // With the only event outside the region, the whole region is kept and padded by 20.
    const Case cases[] = {
        {"SNP only", 1000, -1, 0, false, "chr1:980-1021", "chr1:980-1021"},
        {"deletion", -1, 1000, 3, false, "chr1:950-1100", "chr1:925-1125"},
        {"gVCF: the span itself", 1000, -1, 0, true, "chr1:1000-1001", "chr1:980-1021"},
        {"events outside the region", 900, -1, 0, false, "chr1:950-1100", "chr1:930-1120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's variants but keeps the reference at index 0.
        haplotypes.resize(1);
        if (c.snp >= 0) addSNP(c.snp);
        if (c.delPos >= 0) addDeletion(c.delPos, c.delLen);
        trim(TrimSettings{}, 950, 1100, c.gvcf);
        EXPECT_EQ(text(trimmedRegion), c.trimmedRegion);
        EXPECT_EQ(text(extendedRegion), c.extendedRegion);
        EXPECT_EQ(trimmedRegion.contigIndex, 0);
        // Every haplotype is cut to the extended region.
        for (const auto& h : trimmed) {
            EXPECT_EQ(h->location.start, extendedRegion.start);
            EXPECT_EQ(h->location.stop, extendedRegion.stop);
            // Cigar, location and bases must be cut together: the cigar has to span exactly the
            // region on the reference and use exactly the bases that are left.
            EXPECT_EQ(cigarReferenceLength(h->cigar), extendedRegion.stop - extendedRegion.start);
            EXPECT_EQ(cigarQueryLength(h->cigar), int64_t(h->length));
        }
    }
}

// The simple form takes the haplotypes' events only: an extra deletion that
// widens the full form's padding leaves it at the SNP's.
TEST_F(TrimFixture, SimpleFormIgnoresExtraEvents) {
    addSNP(1000);
    Event extra;
    // The same event [1000, 1004) that a 3-base deletion anchored at 1000 would give, but carried
    // by no haplotype.
    extra.type = Event::kDeletion;
    extra.start = 1000;
    extra.end = 1004;
    extra.contig = "chr1";
    extra.haplotype = haplotypes[0].get();
    extraEvents.push_back(extra);
    trim(TrimSettings{}, 950, 1100);
    EXPECT_EQ(text(trimmedRegion), "chr1:950-1100");
    EXPECT_EQ(text(extendedRegion), "chr1:925-1125");

    GenomeLoc simpleTrimmed{7, -1, -1, "untouched"};
    GenomeLoc simpleExtended{7, -1, -1, "untouched"};
    std::vector<std::unique_ptr<Haplotype>> simple;
    trimActiveRegionSimple(TrimSettings{}, region, 100, *haplotypes[0], haplotypes, simpleTrimmed,
                           simpleExtended, simple, false, nullptr);
    EXPECT_EQ(text(simpleTrimmed), "chr1:980-1021");
    EXPECT_EQ(text(simpleExtended), "chr1:980-1021");
    ASSERT_EQ(simple.size(), 2u);
    for (const auto& h : simple) {
        EXPECT_EQ(h->location.start, 980);
        EXPECT_EQ(h->location.stop, 1021);
        EXPECT_EQ(cigarToString(h->cigar), "41M");
    }
    // The SNP lies inside the cut, so the two haplotypes must remain distinct.
    EXPECT_NE(simple[0]->sequence(), simple[1]->sequence());

    // Without any event the simple form too leaves its outputs alone.
    haplotypes.resize(1);
    simple.clear();
    trimActiveRegionSimple(TrimSettings{}, region, 100, *haplotypes[0], haplotypes, simpleTrimmed,
                           simpleExtended, simple, false, nullptr);
    EXPECT_EQ(text(simpleTrimmed), "chr1:980-1021");
    EXPECT_TRUE(simple.empty());
}

// Five haplotypes go in and two come out. The SNPs at 900 and 860 fall outside the cut and
// collapse into the reference, and the deletion's cut would open with the deleted bases 930 to
// 934. Only the SNP at 1110 still differs.
TEST_F(TrimFixture, CutHaplotypesDropIndelEndsAndDuplicates) {
    addSNP(900);          // outside the cut [930, 1120): same bases as the reference
    addDeletion(925, 9);  // deletes 926..934, so its cut begins with a deletion
    addSNP(1110);         // outside the region, inside the cut
    addSNP(860);          // the same bases as the reference again
    trim(TrimSettings{}, 950, 1100);
    ASSERT_EQ(text(extendedRegion), "chr1:930-1120");
    ASSERT_EQ(trimmed.size(), 2u);
    // Equal length: bytewise order; the reference copy is the first in list order.
    const std::string cutRef = refBases.substr(930 - kRefStart, 190);
    // Which of the two sorts first depends on the seeded bases, so the reference is looked up
    // instead of assumed.
    int refIndex = trimmed[0]->sequence() == cutRef ? 0 : 1;
    EXPECT_EQ(trimmed[size_t(refIndex)]->sequence(), cutRef);
    EXPECT_TRUE(trimmed[size_t(refIndex)]->isRef);
    EXPECT_FALSE(trimmed[size_t(1 - refIndex)]->isRef);
    EXPECT_LT(std::string(trimmed[0]->sequence()), std::string(trimmed[1]->sequence()));
    EXPECT_EQ(cigarToString(trimmed[0]->cigar), "190M");
}

TEST_F(TrimFixture, NoEventsLeavesTheOutputsAlone) {
    // The reference alone.
    trim(TrimSettings{}, 950, 1100);
    EXPECT_EQ(text(trimmedRegion), "untouched:-1--1");
    // The region's own contig index is 0, so 7 can only be the placeholder.
    EXPECT_EQ(trimmedRegion.contigIndex, 7);
    EXPECT_EQ(text(extendedRegion), "untouched:-1--1");
    EXPECT_TRUE(trimmed.empty());
}

TEST_F(TrimFixture, ExtendOverIndelsMovesTheEndPastAnInsertion) {
    addSNP(1000);
    addInsertion(1020, 2);  // outside the region [950, 1010): no indel padding
    TrimSettings settings;
    trim(settings, 950, 1010);
    // The padded end 1001 + 20 = 1021 lies 11 bases past the trimmed end 1010, and the start lies
    // the same 11 bases before 980. A cut ending at 1021 stops right at the insertion, and an
    // insertion at the end of a window is not kept.
    EXPECT_EQ(text(extendedRegion), "chr1:969-1021");
    settings.extendOverIndels = true;
    trim(settings, 950, 1010);
    EXPECT_EQ(text(trimmedRegion), "chr1:980-1010");
    EXPECT_EQ(text(extendedRegion), "chr1:969-1023");  // 1019..1021 are marked
    bool sawInsertion = false;
    // From 969 to the anchor 1020 are 52 bases, then come the 2 inserted ones, then 1021 and 1022.
    // Moving the end to 1023 is what gives the insertion matched bases on both sides.
    for (const auto& h : trimmed) sawInsertion |= cigarToString(h->cigar) == "52M2I2M";
    EXPECT_TRUE(sawInsertion);
}

TEST_F(TrimFixture, WidenByDeletionsCutsWiderThanItReturns) {
    addSNP(1000);
    addDeletion(1015, 4);  // event [1015, 1020) outside the region [950, 1010)
    TrimSettings settings;
    settings.widenByDeletions = true;
    trim(settings, 950, 1010);
    // Returned as computed; the haplotypes are cut 5 bases wider each side.
    EXPECT_EQ(text(extendedRegion), "chr1:969-1021");
    ASSERT_FALSE(trimmed.empty());
    for (const auto& h : trimmed) {
        // The deletion event [1015, 1020) is 5 long, so the cut runs from 969 - 5 to 1021 + 5.
        EXPECT_EQ(h->location.start, 964);
        EXPECT_EQ(h->location.stop, 1026);
    }
}

TEST_F(TrimFixture, BadHaplotypeIsDroppedAndLoggedOnlyWithADebugStream) {
    addSNP(1000);
    std::string b = refBases;
    b.erase(size_t(1005 - kRefStart), 1);
    // The 155M covers 850 to 1004, so the skipped base is 1005, inside the cut [980, 1021). The
    // cut throws on it, yet the trim must go on and return the reference and the SNP haplotype.
    haplotypes.push_back(make(b, "155M1N194M"));  // skipped reference inside the cut
    trim(TrimSettings{}, 950, 1100);
    EXPECT_EQ(trimmed.size(), 2u);

    testing::internal::CaptureStderr();
    trim(TrimSettings{}, 950, 1100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    FILE* debug = std::tmpfile();
    ASSERT_NE(debug, nullptr);
    // The debug stream receives the trace, while the message about the dropped haplotype goes to
    // stderr, so both are collected.
    testing::internal::CaptureStderr();
    trim(TrimSettings{}, 950, 1100, false, debug);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Trimmer"), std::string::npos);
    EXPECT_NE(log.find("Unsupported cigar operator in trimCigar"), std::string::npos);
    EXPECT_EQ(trimmed.size(), 2u);
    // The trimmer left the stream positioned after its own output; reading has to start again from
    // the beginning.
    std::rewind(debug);
    std::string trace;
    for (int c; (c = std::fgetc(debug)) != EOF;) trace += char(c);
    std::fclose(debug);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. The maximum span is the region [950, 1100) widened by 25 on each side.
    EXPECT_EQ(trace.rfind("after trimm :\ncallableSpan : chr1:1000-1001\npadding      : 20\n"
                          "maxSpan      : chr1:925-1125\nextendedSpan : chr1:980-1021\n"
                          "active region chr1:980-1021\nextened active region chr1:980-1021\n"
                          "return extened active region chr1:980-1021\nrefHaplotype : bases=",
                          0),
              0u);
    EXPECT_NE(trace.find("0 : bases="), std::string::npos);
    EXPECT_NE(trace.find("1 : bases="), std::string::npos);
    EXPECT_NE(trace.find("chr1:1000-1001/"), std::string::npos);  // the SNP's event
}

// The count decides how much is copied, not the source's terminator, and the copy gets a
// terminator of its own. The caller frees it as an array.
TEST(CopyBases, EmptyGivesEmptyText) {
    std::unique_ptr<char[]> empty(copyBases("xyz", 0));
    EXPECT_STREQ(empty.get(), "");
    std::unique_ptr<char[]> two(copyBases("xyz", 2));
    EXPECT_STREQ(two.get(), "xy");
}

}  // namespace
}  // namespace plx
