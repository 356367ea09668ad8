// Feature collection and soft-clip extension on small hand-made regions.
#include "algo/featureassembler/featurecollect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/featureassembler/softclipextend.h"
#include "support/testreads.h"

namespace plx {
namespace {

using testsupport::TextRead;

// 40 reference bases of the region [100, 140).
const std::string kRef = "ACGTTGCAAGCTAGCTTACGGATCCATGCAGTCAGGTACC";
constexpr Locus kFeaturecollectStart = 100, kFeaturecollectEnd = 140;

// Reads and their whole clips (soft clips included, as the callers cut
// them for the feature assembler).
struct Region {
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;

    TextRead& add(int32_t pos, const std::string& cigar, const std::string& bases,
                  uint8_t qual = 30) {
        reads.push_back(std::make_unique<TextRead>(pos, cigar, bases, qual));
        TextRead& r = *reads.back();
        r.mapq = 60;
        return r;
    }
    // Clips of every read, soft clips laid on the reference beside the
    // alignment.
    void clipAll() {
        clips.clear();
        for (auto& r : reads) {
            int32_t lead = 0, trail = 0;
            const auto& ops = r->ops;
            if (!ops.empty() && cigarOp(ops.front()) == kCigarSoftClip)
                lead = int32_t(cigarLength(ops.front()));
            if (ops.size() > 1 && cigarOp(ops.back()) == kCigarSoftClip)
                trail = int32_t(cigarLength(ops.back()));
            ReadClip c;
            c.read = r.get();
            c.qbeg = 0;
            c.qend = r->length;
            c.rbeg = Locus(r->pos - lead);
            c.rend = Locus(r->end + trail);
            clips.push_back(c);
        }
    }
};

// Reference bases [from, to) of the region.
std::string featurecollectRef(Locus from, Locus to) {
    return kRef.substr(from - kFeaturecollectStart, to - from);
}

// "A(2) G(3)" of a record's alleles, "-" for the empty one.
std::string allelesText(const PositionAlleles& p) {
    std::string s;
    for (const auto& a : p.alleles)
        s += (s.empty() ? "" : " ") + (a.allele.empty() ? "-" : a.allele) + "(" +
             std::to_string(a.count) + ")";
    return s;
}

struct Tallies {
    std::vector<PositionAlleles> positions;
    std::vector<SoftClipTally> softClips;
    std::vector<PositionAlleles> features, singles;
};

Tallies collect(Region& region, const FeatureGraphParams& p = {}) {
    region.clipAll();
    Tallies t;
    collectPositionAlleles(kFeaturecollectStart, kFeaturecollectEnd, region.clips, kRef.data(), t.positions, t.softClips,
                           p.minBaseQual, p.extendSoftClips, p.minClipLength, p.minMapQual);
    selectFeatures(t.positions, t.features, t.singles, p);
    return t;
}

TEST(FeatureCollection, EmptyRegionLeavesOutputsAlone) {
    Region region;
    region.add(100, "20M", featurecollectRef(100, 120));
    region.clipAll();
    std::vector<PositionAlleles> positions(1);
    positions[0].depth = 7;
    std::vector<SoftClipTally> softClips(2);
    collectPositionAlleles(kFeaturecollectStart, kFeaturecollectStart, region.clips, kRef.data(), positions, softClips, 15,
                           true, 10, 20);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].depth, 7);
    EXPECT_EQ(softClips.size(), 2u);
}

TEST(FeatureCollection, SnpsBecomeFeaturesOrSingleFeatures) {
    Region region;
    // Position 110 (featurecollectRef C): three reads show T, two the reference. Position
    // 115 (featurecollectRef T): every read shows A. Position 118 (featurecollectRef C): one read shows
    // G, dropped with the default support of 2. Position 125: one read's
    // base has quality 15, equal to the minimum, and is not counted.
    for (int i = 0; i < 5; ++i) {
        std::string b = featurecollectRef(100, 130);
        if (i < 3) b[10] = 'T';
        b[15] = 'A';
        if (i == 0) b[18] = 'G';
        TextRead& r = region.add(100, "30M", b);
        if (i == 1) r.qualData[25] = 15;
    }
    region.add(100, "30M", featurecollectRef(100, 130)).mapq = 19;  // below minMapQual: not used
    const Tallies t = collect(region);
    EXPECT_EQ(allelesText(t.positions[10]), "T(3) C(2)");
    EXPECT_EQ(t.positions[10].depth, 5);
    EXPECT_EQ(allelesText(t.positions[18]), "G(1) C(4)");  // order of first observation
    EXPECT_EQ(t.positions[25].depth, 4);
    EXPECT_EQ(t.positions[30].depth, 0);

    ASSERT_EQ(t.features.size(), 1u);
    EXPECT_EQ(t.features[0].pos, 110u);
    EXPECT_EQ(t.features[0].refBase, 'C');
    EXPECT_EQ(t.features[0].depth, 7);  // the position's depth plus two accepted alleles
    EXPECT_EQ(allelesText(t.features[0]), "T(3) C(2)");
    ASSERT_EQ(t.singles.size(), 1u);
    EXPECT_EQ(t.singles[0].pos, 115u);
    EXPECT_EQ(allelesText(t.singles[0]), "A(5)");
}

TEST(FeatureCollection, InsertionsJoinTheFollowingBaseAndDeletionsAreEmpty) {
    Region region;
    // TT inserted before the G at 119; bases 124 and 125 deleted.
    const std::string withIns = featurecollectRef(100, 119) + "TT" + featurecollectRef(119, 124) + featurecollectRef(126, 135);
    for (int i = 0; i < 2; ++i) region.add(100, "19M2I5M2D9M", withIns);
    const Tallies t = collect(region);
    EXPECT_EQ(allelesText(t.positions[19]), "TTG(2)");
    EXPECT_EQ(allelesText(t.positions[24]), "-(2)");
    EXPECT_EQ(allelesText(t.positions[25]), "-(2)");
    EXPECT_EQ(allelesText(t.positions[26]), featurecollectRef(126, 127) + "(2)");
    ASSERT_EQ(t.singles.size(), 3u);
    EXPECT_EQ(t.singles[0].pos, 119u);
}

TEST(FeatureCollection, MateOverlapDisagreementDropsTheBase) {
    Region region;
    std::string a = featurecollectRef(100, 130), b = featurecollectRef(110, 140);
    a[15] = 'A';  // the mates disagree at 115
    for (int i = 0; i < 2; ++i) {
        region.add(100, "30M", a);
        region.add(110, "30M", b);
    }
    region.clipAll();
    for (size_t i = 0; i < region.clips.size(); i += 2)
        ASSERT_TRUE(region.clips[i].linkMate(region.clips[i + 1]));
    Tallies t;
    collectPositionAlleles(kFeaturecollectStart, kFeaturecollectEnd, region.clips, kRef.data(), t.positions, t.softClips, 15,
                           true, 10, 20);
    EXPECT_EQ(t.positions[15].depth, 0);
    EXPECT_EQ(t.positions[14].depth, 4);  // agreeing bases keep a quality of 20
}

TEST(FeatureCollection, SoftClipTallies) {
    Region region;
    // Leading clip GGG before 110, its middle base poor; trailing clip after
    // 120; a read aligned from the region end whose clip reaches into it.
    TextRead& lead = region.add(110, "3S10M", "GGG" + featurecollectRef(110, 120));
    lead.qualData[1] = 10;
    region.add(105, "15M4S", featurecollectRef(105, 120) + "CATG");
    region.add(140, "5S10M", "AAAAACCCCCCCCCC");
    const Tallies t = collect(region);
    ASSERT_EQ(t.softClips[10].leading.size(), 1u);
    EXPECT_EQ(t.softClips[10].leading.begin()->first, "G");  // stops at the poor base
    ASSERT_EQ(t.softClips[20].trailing.size(), 1u);
    EXPECT_EQ(t.softClips[20].trailing.begin()->first, "CATG");
    EXPECT_EQ(t.softClips[20].trailing.begin()->second.front(), region.reads[1].get());
    for (const SoftClipTally& s : t.softClips) {
        if (&s == &t.softClips[10] || &s == &t.softClips[20]) continue;
        EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
    }
}

// Soft-clip groups laid on the reference.
struct Placed {
    std::vector<PositionAlleles> positions;
    std::vector<SoftClipExtensions> extensions;
};

Placed place(const std::vector<SoftClipTally>& tallies, int32_t threshold = -10) {
    Placed p;
    p.positions.resize(kFeaturecollectEnd - kFeaturecollectStart);
    for (Locus i = 0; i < kFeaturecollectEnd - kFeaturecollectStart; ++i) {
        p.positions[i].pos = kFeaturecollectStart + i;
        p.positions[i].refBase = kRef[i];
    }
    placeSoftClipAlleles(kFeaturecollectStart, kFeaturecollectEnd, kRef.data(), tallies, p.positions, p.extensions, threshold);
    return p;
}

TEST(SoftClipExtension, PrefixesJoinTheLongestString) {
    TextRead r1(0, "1M"), r2(0, "1M"), r3(0, "1M");
    std::vector<SoftClipTally> tallies(kFeaturecollectEnd - kFeaturecollectStart);
    // Leading clips before 120, reversed: the reference leftwards reads
    // G C A T T C G A...; GC is a prefix of both longer strings and joins
    // the byte-wise smaller one.
    auto& lead = tallies[20].leading;
    lead["GC"].push_back(&r1);
    lead["GCAT"].push_back(&r2);
    lead["GCAA"].push_back(&r3);
    const Placed p = place(tallies);
    const auto& groups = p.extensions[20].leading;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].sequence, "GCAA");
    EXPECT_EQ(groups[0].reads.size(), 2u);
    EXPECT_TRUE(
        std::is_sorted(groups[0].reads.begin(), groups[0].reads.end(), std::less<const Read*>()));
    EXPECT_EQ(groups[1].sequence, "GCAT");
    // GCAT matches the reference 116..119 and lays its bases left to right.
    ASSERT_EQ(groups[1].alleles.size(), 4u);
    EXPECT_EQ(groups[1].alleles[0].pos, 116);
    EXPECT_EQ(groups[1].alleles[0].allele, "T");
    EXPECT_EQ(groups[1].alleles[3].pos, 119);
    EXPECT_EQ(groups[1].alleles[3].allele, "G");
    // GCAA reads AACG: its A at 116 carries the group's two reads.
    EXPECT_EQ(allelesText(p.positions[16]), "A(2) T(1)");
    EXPECT_EQ(p.positions[16].depth, 2);
}

TEST(SoftClipExtension, TrailingClipsAndThresholds) {
    TextRead r1(0, "1M"), r2(0, "1M"), r3(0, "1M");
    std::vector<SoftClipTally> tallies(kFeaturecollectEnd - kFeaturecollectStart);
    tallies[30].trailing[featurecollectRef(130, 136)] = {&r1, &r2};  // continues the reference
    tallies[10].trailing["GTAGACCT"] = {&r3};          // mismatches most bases
    Placed p = place(tallies, 0);
    ASSERT_EQ(p.extensions[30].trailing.size(), 1u);
    EXPECT_EQ(p.extensions[30].trailing[0].alleles.size(), 6u);
    for (Locus i = 30; i < 36; ++i)
        EXPECT_EQ(allelesText(p.positions[i]), featurecollectRef(100 + i, 101 + i) + "(2)");
    ASSERT_EQ(p.extensions[10].trailing.size(), 1u);  // listed, though rejected
    EXPECT_TRUE(p.extensions[10].trailing[0].alleles.empty());
    EXPECT_EQ(p.positions[10].depth, 0);
}

TEST(SoftClipExtension, InsertionAtTheRegionStartStandsAlone) {
    // A leading clip longer than the reference left of 102: its extra bases
    // are an insertion before the region start.
    TextRead r1(0, "1M");
    std::vector<SoftClipTally> tallies(kFeaturecollectEnd - kFeaturecollectStart);
    tallies[2].leading["CATTT"] = {&r1};  // reversed: the clip reads TTTAC
    const Placed p = place(tallies, -100);
    const auto& alleles = p.extensions[2].leading[0].alleles;
    ASSERT_EQ(alleles.size(), 3u);
    EXPECT_EQ(alleles[0].pos, 100);
    EXPECT_EQ(alleles[0].allele, "TTT");
    EXPECT_EQ(alleles[1].pos, 100);
    EXPECT_EQ(alleles[1].allele, "A");
    EXPECT_EQ(alleles[2].pos, 101);
    EXPECT_EQ(alleles[2].allele, "C");
    EXPECT_EQ(allelesText(p.positions[0]), "TTT(1) A(1)");
}

}  // namespace
}  // namespace plx
