// The feature graph assembler end to end on small regions: haplotypes from
// features and single features, their priority order into the result set,
// and deep regions whose scores pass 32 bits once scaled.
#include "algo/featureassembler/featureassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/testreads.h"

namespace plx {
namespace {

using testsupport::TextRead;

// A seeded reference of 120 bases for the region [1000, 1120).
constexpr Locus kStart = 1000, kEnd = 1120;
const std::string& reference() {
    static const std::string ref = [] {
        // The standard fixes the output of mt19937 for a given seed, and rng() % 4 uses it
        // directly, so every platform gets the same 120 bases. A library distribution could give
        // different bases per implementation. Changing the seed changes the reference under all
        // the tests.
        std::mt19937 rng(19);
        std::string s;
        for (Locus i = kStart; i < kEnd; ++i) s += "ACGT"[rng() % 4];
        return s;
    }();
    return ref;
}
// Takes region coordinates, half open: ref(1070, 1081) is the 11 bases at offsets 70 to 80. substr
// shortens a range that runs past 1120 without an error, so a wrong end shows up only as a string
// too short for its CIGAR.
std::string ref(Locus from, Locus to) {
    return reference().substr(from - kStart, to - from);
}

std::unique_ptr<Haplotype> referenceHaplotype() {
    auto h = std::make_unique<Haplotype>();
    h->bases = copyBases(reference().data(), reference().size());
    h->ownsBases = true;
    h->length = reference().size();
    h->isRef = true;
    h->location = GenomeLoc{0, int32_t(kStart), int32_t(kEnd), "chr1"};
    h->cigar = {cigarElement(kEnd - kStart, kCigarMatch)};
    return h;
}

// Reads of the region and their clips (soft clips laid beside the alignment).
struct Reads {
    // Clips keep raw pointers to these reads. Holding each read through a unique_ptr keeps its
    // address fixed when the vector grows or when a Reads object is returned by value.
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;

    // A count of 0 adds nothing. The CIGAR must have at least one operation, because its first and
    // last are read unchecked.
    void add(int count, int32_t pos, const std::string& cigar, const std::string& bases) {
        for (int i = 0; i < count; ++i) {
            reads.push_back(std::make_unique<TextRead>(pos, cigar, bases));
            TextRead& r = *reads.back();
            r.mapq = 60;
            int32_t lead = 0, trail = 0;
            if (cigarOp(r.ops.front()) == kCigarSoftClip)
                lead = int32_t(cigarLength(r.ops.front()));
            if (cigarOp(r.ops.back()) == kCigarSoftClip) trail = int32_t(cigarLength(r.ops.back()));
            ReadClip c;
            c.read = &r;
            // The query range covers the whole read, soft-clipped bases included, so the reference
            // range has to be widened by the same clips. For 36S39M at 1081 the lead is 36 and
            // rbeg becomes 1045.
            c.qbeg = 0;
            c.qend = r.length;
            c.rbeg = Locus(r.pos - lead);
            c.rend = Locus(r.end + trail);
            clips.push_back(c);
        }
    }
};

// Sequence, score and CIGAR of each haplotype, in set order.
std::vector<std::string> describe(const AssemblyResultSet& set) {
    std::vector<std::string> out;
    // The cast drops any fraction of the score, so 6.0 prints as 6. Entries stay in set order,
    // which makes a comparison of the whole list a check of the priority order too.
    for (const auto& h : set.haplotypes)
        out.push_back(std::string(h->sequence()) + " " + std::to_string(int64_t(h->score)) + " " +
                      cigarToString(h->cigar) + (h->isRef ? " ref" : ""));
    return out;
}

// Works on its own copy of the string. The index is at - kStart, so the string must begin at base
// 1000 and have no insertion or deletion before the changed position.
std::string withBase(std::string s, Locus at, char base) {
    s[at - kStart] = base;
    return s;
}

TEST(FeatureGraphAssembler, RegionOfSnpInsertionAndSoftClippedLongInsertion) {
    const std::string insertion = "CCCCCAAAAAGGGGGTTTTTCACAC";  // 25 bases after 1080
    Reads r;
    r.add(4, 1000, "120M", ref(1000, 1120));
    // Picks G, or T where the reference already has G, so the changed base is a mismatch whatever
    // the seed produced.
    const std::string snp = withBase(ref(1000, 1120), 1030, reference()[30] == 'G' ? 'T' : 'G');
    r.add(5, 1000, "120M", snp);
    r.add(6, 1000, "60M3I60M", ref(1000, 1060) + "TTT" + ref(1060, 1120));
    // The long insertion only in soft clips: reads ending at 1081 clip it
    // with the bases after it, reads beginning at 1081 with those before.
    r.add(3, 1000, "81M35S", ref(1000, 1081) + insertion + ref(1081, 1091));
    // The leading clip is the 11 bases 1070 to 1080 plus the 25 inserted ones, 36 in all; the
    // trailing clip above is 25 plus the 10 bases 1081 to 1090, 35 in all. Neither read group
    // shows the insertion in its aligned part.
    r.add(3, 1081, "36S39M", ref(1070, 1081) + insertion + ref(1081, 1120));

    const auto refHap = referenceHaplotype();
    const FeatureGraphParams params;
    AssemblyResultSet result;
    FeatureGraphAssembler(&params, 0).assemble(*refHap, r.clips, result);

    const std::string hapB = ref(1000, 1060) + "TTT" + ref(1060, 1120);
    const std::string hapC = ref(1000, 1081) + insertion + ref(1081, 1120);
    // Scores are the reads of each colour: B 6, C 3 + 3, A 5; the all-reference
    // colour equals the reference and is not added again.
    const std::vector<std::string> expected = {reference() + " 0 120M ref", hapB + " 6 60M3I60M",
                                               hapC + " 6 81M25I39M", snp + " 5 120M"};
    // The two haplotypes with score 6 tie, and the shorter one goes first: 123 bases before 145.
    EXPECT_EQ(describe(result), expected);
    for (const auto& h : result.haplotypes) {
        // The location is the reference span, not the sequence length: the haplotype with the long
        // insertion has 145 bases and still covers 1000 to 1120.
        EXPECT_EQ(h->location.start, int32_t(kStart));
        EXPECT_EQ(h->location.stop, int32_t(kEnd));
        EXPECT_EQ(h->location.contig, "chr1");
    }

    // Without soft-clip extension the long insertion is not seen.
    FeatureGraphParams noClips;
    noClips.extendSoftClips = false;
    AssemblyResultSet plain;
    FeatureGraphAssembler(&noClips, 0).assemble(*refHap, r.clips, plain);
    // The reference, the TTT insertion and the SNP remain.
    EXPECT_EQ(plain.haplotypes.size(), 3u);
    for (const auto& h : plain.haplotypes) EXPECT_NE(h->sequence(), hapC);
}

TEST(FeatureGraphAssembler, FewFeatures) {
    const auto refHap = referenceHaplotype();
    const FeatureGraphParams params;
    const char alt = reference()[50] == 'A' ? 'C' : 'A';
    struct Case {
        const char* name;
        int refReads, altReads;
        std::vector<std::string> haplotypes;  // after the reference
    } cases[] = {
        {"no feature", 6, 0, {}},
        {"no read", 0, 0, {}},
        {"single feature: applied to the only haplotype",
         0,
         4,
         {withBase(reference(), 1050, alt) + " 0 120M"}},
        {"one feature: one haplotype per allele",
         3,
         3,
         {withBase(reference(), 1050, alt) + " 0 120M"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reads r;
        r.add(c.refReads, 1000, "120M", reference());
        r.add(c.altReads, 1000, "120M", withBase(reference(), 1050, alt));
        AssemblyResultSet result;
        // The reference is in the set before assembly here, while other tests start from an empty
        // set. Both expect it exactly once, so assemble must add it when absent and not repeat it
        // when present.
        result.add(refHap.get());
        FeatureGraphAssembler(&params, 0).assemble(*refHap, r.clips, result);
        // The haplotypes expected after the reference have score 0 although 3 or 4 reads carry the
        // allele, unlike the tests with several features, where the score is a read count.
        std::vector<std::string> expected = {reference() + " 0 120M ref"};
        expected.insert(expected.end(), c.haplotypes.begin(), c.haplotypes.end());
        EXPECT_EQ(describe(result), expected);
    }
}

// Two SNP haplotypes of the given depths, never on one read.
Reads twoSnpHaplotypes(int depthA, int depthB) {
    Reads r;
    const char a = reference()[10] == 'G' ? 'T' : 'G';
    const char b = reference()[15] == 'G' ? 'T' : 'G';
    // The base is changed before the cut to 20 bases. Both SNP positions lie within the 20 bases,
    // so each read shows one changed base and the reference base at the other position.
    r.add(depthA, 1000, "20M", withBase(reference(), 1010, a).substr(0, 20));
    r.add(depthB, 1000, "20M", withBase(reference(), 1015, b).substr(0, 20));
    return r;
}

TEST(FeatureGraphAssembler, PriorityOrderIntoAFilledResultSet) {
    const auto refHap = referenceHaplotype();
    Reads r = twoSnpHaplotypes(3, 5);
    // A haplotype of another assembler comes first; the generated ones
    // follow in priority order (the heavier B before A).
    AssemblyResultSet result;
    Haplotype other;
    const std::string otherBases = std::string(120, 'A');
    // Only the pointer is stored, so otherBases has to outlive every use of this haplotype.
    other.bases = otherBases.data();
    other.length = otherBases.size();
    result.add(&other);
    FeatureGraphParams params;
    FeatureGraphAssembler(&params, 0).assemble(*refHap, r.clips, result);
    ASSERT_EQ(result.haplotypes.size(), 4u);
    EXPECT_EQ(result.haplotypes[0]->sequence(), otherBases);
    EXPECT_TRUE(result.haplotypes[1]->isRef);
    EXPECT_EQ(result.haplotypes[2]->score, 5);
    EXPECT_EQ(result.haplotypes[3]->score, 3);

    // The limit counts generated haplotypes only: with 1 the set still holds the reference plus
    // the heavier haplotype.
    params.maxHaplotypes = 1;
    AssemblyResultSet one;
    FeatureGraphAssembler(&params, 0).assemble(*refHap, r.clips, one);
    ASSERT_EQ(one.haplotypes.size(), 2u);
    EXPECT_EQ(one.haplotypes[1]->score, 5);
}

TEST(FeatureGraphAssembler, DeepRegionKeepsScoreOrder) {
    // 7000 and 4000 reads: scaled by 1000000 both pass 2^31, and in 32 bits
    // the lighter haplotype would come first.
    const auto refHap = referenceHaplotype();
    // Cut to 32 signed bits, 7000 * 1000000 becomes -1589934592 and 4000 * 1000000 becomes
    // -294967296, which would reverse the order.
    Reads r = twoSnpHaplotypes(7000, 4000);
    const FeatureGraphParams params;
    AssemblyResultSet result;
    FeatureGraphAssembler(&params, 0).assemble(*refHap, r.clips, result);
    ASSERT_EQ(result.haplotypes.size(), 3u);
    EXPECT_TRUE(result.haplotypes[0]->isRef);
    EXPECT_EQ(result.haplotypes[1]->score, 7000);
    EXPECT_EQ(result.haplotypes[2]->score, 4000);
}

TEST(FeatureGraphAssembler, DebugTrace) {
    const auto refHap = referenceHaplotype();
    Reads r = twoSnpHaplotypes(3, 5);
    const FeatureGraphParams params;
    AssemblyResultSet result;
    // Capture has to start before assemble runs, since the trace goes to stderr while it works;
    // passing 4 instead of 0 below turns it on.
    testing::internal::CaptureStderr();
    FeatureGraphAssembler(&params, 4).assemble(*refHap, r.clips, result);
    const std::string trace = testing::internal::GetCapturedStderr();
    // Repeats the base choice of twoSnpHaplotypes for position 1010; the two must change together.
    const std::string snpA(1, reference()[10] == 'G' ? 'T' : 'G');
    const std::string refA(1, reference()[10]);
    // Each piece is searched for on its own, so the order of the pieces is not checked. The depth
    // of 10 at 1010 is the 8 reads plus one for each of the two accepted alleles. The score of 5
    // is printed in thousandths, as 5000*.001.
    for (const std::string& piece :
         {"Features at chr1:1010(" + refA + ",10) " + snpA + "(3) " + refA + "(5) \n",
          "0:1010_" + snpA + "+1:1015_" + std::string(1, reference()[15]) + "+(3)\n",
          std::string("Features covered by color:\n"), std::string("haplotype: bases="),
          std::string("total haplotype: 3 \n"), std::string("select 3 haplotypes\n"),
          "haplotype 1 : bases=" + std::string(result.haplotypes[1]->sequence()) +
              ",len=120,GenomeLoc=chr1:1000-1120,isRef=f,score=5000*.001,cigar=120M \n"})
        EXPECT_NE(trace.find(piece), std::string::npos) << piece << "\nin\n" << trace;
}

TEST(FeatureGraphAssembler, HaplotypePriority) {
    auto hap = [](const char* bases, double score, bool isRef) {
        auto h = std::make_unique<Haplotype>();
        // Points at a string literal, which lives for the whole program, so nothing is copied or
        // owned.
        h->bases = bases;
        h->length = std::char_traits<char>::length(bases);
        h->score = score;
        h->isRef = isRef;
        return h;
    };
    // The rows go through the ranking: the reference wins even with score 0 against 9, then the
    // higher score, then the shorter sequence, then the smaller bases, as ACGA before ACGT.
    const struct {
        std::unique_ptr<Haplotype> a, b;
        bool aFirst;
    } cases[] = {
        {hap("ACGT", 0, true), hap("ACG", 9, false), true},
        {hap("ACGT", 7000, false), hap("ACG", 4000, false), true},  // beyond 32 bits scaled
        {hap("ACGT", 2.0000001, false), hap("ACG", 2.0000002, false), false},
        {hap("ACGT", 2.00000001, false), hap("ACG", 2.00000002, false),
         false},  // same integer part: shorter
        {hap("ACGA", 1, false), hap("ACGT", 1, false), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareHaplotypePriority(*c.a, *c.b), c.aFirst) << c.a->sequence();
        // A haplotype must not come before itself; std::sort requires such a strict order.
        EXPECT_FALSE(compareHaplotypePriority(*c.a, *c.a));
    }
}

TEST(FeatureGraphAssembler, BuiltHaplotypeCigars) {
    // Features with an insertion joined to the base before it (as a leading
    // soft clip lays it: still insertion then match), a deletion and a SNP;
    // a single feature.
    std::vector<PositionAlleles> features(3), singles(1);
    auto set = [](PositionAlleles& f, Locus pos, std::vector<std::string> alleles) {
        f.pos = pos;
        f.refBase = reference()[pos - kStart];
        // The order of adding gives each allele the index that the cases below use.
        for (const auto& a : alleles) f.add(a, 2);
    };
    set(features[0], 1010,
        {std::string(1, reference()[10]), std::string(1, reference()[10]) + "GG"});
    set(features[1], 1020, {std::string(1, reference()[20]), ""});
    set(features[2], 1030, {std::string(1, reference()[30])});
    set(singles[0], 1040, {"N"});
    struct Case {
        // One allele index per feature. An index of -1 keeps the reference base, and an empty list
        // leaves all the features unapplied.
        std::vector<int32_t> alleles;
        bool withSingle;
        std::string cigar;
        bool isRef;
    } cases[] = {
        {{1, 1, -1}, false, "10M2I10M1D99M", false},
        {{0, 0, 0}, false, "120M", true},
        {{0, -1, 0}, true, "120M", false},
        {{}, false, "120M", true},
    };
    for (const Case& c : cases) {
        const auto h = buildFeatureHaplotype(
            features, c.alleles, c.withSingle ? singles : std::vector<PositionAlleles>{}, kStart,
            kEnd, reference().data(), false);
        EXPECT_EQ(cigarToString(h->cigar), c.cigar);
        EXPECT_EQ(h->isRef, c.isRef);
        // Inserted bases count towards the length and deleted ones do not: 10M2I10M1D99M spans 120
        // reference bases but gives 121.
        EXPECT_EQ(int64_t(h->length), cigarQueryLength(h->cigar));
    }
    std::vector<PositionAlleles> clash = singles;
    // Moves the single feature onto the position of the deletion feature. The call must throw even
    // though the chosen allele there is the reference base.
    clash[0].pos = 1020;
    EXPECT_THROW(
        buildFeatureHaplotype(features, {0, 0, 0}, clash, kStart, kEnd, reference().data(), false),
        std::runtime_error);
}

}  // namespace
}  // namespace plx
