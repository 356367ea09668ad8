/*
 * Checks how a haplotype's CIGAR is walked into events, how a haplotype prints itself, and how the
 * assembly result set copies, orders and rejects duplicates. The event and printing tests mostly
 * build haplotypes through TestHap, which ties base text, location and a parsed CIGAR together,
 * and hand getEvents a reference haplotype beside the one under test. Event lists are flattened
 * into one string, so type, position, offset, allele and order are compared together.
 */
#include "algo/haplotype/haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

// A haplotype over text that the test keeps alive.
struct TestHap {
    // The location's end is the start plus the number of bases, not the span of the CIGAR: ACGTA
    // with 5M3D at 100 ends at 105 although the walk reaches 108.
    TestHap(const std::string& text, int32_t start, const char* cigar, bool ref = false)
        : bases(text) {
        // The pointer refers to this object's own copy of the text, so a copied or moved TestHap
        // could leave hap pointing at another object's string.
        hap.bases = bases.c_str();
        hap.length = bases.size();
        hap.location = {1, start, start + int32_t(bases.size()), "chr2"};
        hap.isRef = ref;
        hap.cigar = parseCigarString(cigar);
    }
    std::string bases;
    Haplotype hap;
};

// Writes type:start-end@offset=allele and a space for each event. The offset is an index into the
// haplotype's bases, while start and end are reference positions. In 1:104-105@4=AGG the anchor is
// haplotype base 4 and the allele is that base plus the inserted GG.
std::string eventsText(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) {
        s += std::to_string(e.type) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end) +
             "@" + std::to_string(e.offset) + "=" + std::string(e.allele()) + " ";
    }
    return s;
}

TEST(HaplotypeTest, BaseIndexTable) {
    for (int b = 0; b < 256; ++b) {
        // Values above 127 turn negative where char is signed, so the table is indexed with the
        // int b and not with the character.
        const std::string s(1, char(b));
        const int want = std::string("Aa").find(char(b)) != std::string::npos   ? 0
                         : std::string("Cc").find(char(b)) != std::string::npos ? 1
                         : std::string("Gg").find(char(b)) != std::string::npos ? 2
                         : std::string("Tt").find(char(b)) != std::string::npos ? 3
                                                                                : 4;
        EXPECT_EQ(baseIndexTable[b], b == 0 ? 4 : want) << b;
    }
}

// Each case gives the haplotype's own start, which need not be the window's. Starting at 102,
// haplotype base 0 is compared with reference base 2, so A against G makes the first event.
TEST(HaplotypeTest, EventsFromCigars) {
    // The reference window starts at 100.
    const std::string ref = "ACGTACGTACGTACGTACGT";
    struct Case {
        std::string hap;
        int32_t start;
        const char* cigar;
        const char* want;
    } cases[] = {
        {ref, 100, "20M", ""},
        // One SNP per differing called base, none against or with N.
        {"ACCTACNTAC", 100, "10M", "0:102-103@2=C "},
        {"AGTTACGTAC", 100, "10M", "0:101-102@1=G 0:102-103@2=T "},
        {"ACGTACGTAC", 102, "10X",
         "0:102-103@0=A 0:103-104@1=C 0:104-105@2=G 0:105-106@3=T "
         "0:106-107@4=A 0:107-108@5=C 0:108-109@6=G 0:109-110@7=T "
         "0:110-111@8=A 0:111-112@9=C "},
        {"ACGTA", 104, "5X", ""},  // equal bases make nothing, whatever the op
        // An insertion is anchored on the base before it.
        {"ACGTAGGCGTAC", 100, "5M2I5M", "1:104-105@4=AGG "},
        {"GGACGTA", 100, "2I5M", ""},
        {"ACGTAGG", 100, "5M2I", ""},
        {"ACGTANCGTAC", 100, "5M1I5M", ""},
        // A deletion covers its anchor and the deleted bases.
        {"ACGTAACGT", 100, "5M3D4M", "2:104-108@4=A "},
        {"TACGT", 100, "3D5M", ""},
        {"ACGTA", 100, "5M3D", "2:104-108@4=A "},
        // Clips: leading anchored on the first aligned base, trailing on
        // the last.
        {"TTTTACGTA", 104, "4S5M", "3:104-105@0=TTTTA "},
        {"ACGTATTTT", 100, "5M4S", "3:104-105@4=ATTTT "},
        {"TTNTACGTA", 104, "4S5M", ""},
        // Nothing merges; N moves the reference only.
        {"ACTACGTT", 100, "2M1X1D2M3N3M",
         "0:102-103@2=T 2:102-104@2=T 0:109-110@5=G 0:110-111@6=T "},
        {"ACGTACGTAC", 100, "5H10M5H", ""},
    };
    TestHap refHap(ref, 100, "20M", true);
    for (const Case& t : cases) {
        TestHap h(t.hap, t.start, t.cigar);
        std::vector<Event> events(1);  // existing entries stay
        h.hap.getEvents(refHap.hap, events);
        // Removes the placeholder that was there before the call. If getEvents cleared the vector,
        // this would drop a real event and the text would no longer match.
        events.erase(events.begin());
        EXPECT_EQ(eventsText(events), t.want) << t.hap << " " << t.cigar;
        for (const Event& e : events) {
            EXPECT_EQ(e.contigIndex, 1);
            EXPECT_EQ(e.contig, "chr2");
            // An event refers back to its haplotype by address, so the haplotype has to stay alive
            // and in place while its events are used.
            EXPECT_EQ(e.haplotype, &h.hap);
        }
    }
    // A zero-length insertion still makes an event, of the anchor alone.
    TestHap h("ACGTACGTAC", 100, "10M");
    // The elements are built directly, without going through the text parser, to put a length of
    // zero between two matches.
    h.hap.cigar = {cigarElement(5, kCigarMatch), cigarElement(0, kCigarIns),
                   cigarElement(5, kCigarMatch)};
    std::vector<Event> events;
    h.hap.getEvents(refHap.hap, events);
    EXPECT_EQ(eventsText(events), "1:104-105@4=A ");
}

// Broken invariants of the walk end the process naming the rule, before any
// base outside the reference is read.
TEST(HaplotypeDeathTest, SoftClipsOnlyAtTheEndsAndAnchoredInsideTheReference) {
    TestHap ref("ACGTACGTAC", 100, "10M", true);
    struct Case {
        const char* hap;
        const char* cigar;
        // A regular expression matched against what the dying process prints, hence the escaped
        // bars.
        const char* rule;
    } cases[] = {
        {"ACGTTTACGT", "4M2S4M", "iC == 0 \\|\\| iC == count - 1"},
        {"GGTT", "2I2S", "refPos - delta >= 0"},
    };
    // In 4M2S4M the clip is element 1 of 3, neither first nor last. In 2I2S the insertion uses no
    // reference, so the trailing clip looks for its anchor one base before the window's start.
    for (const Case& t : cases) {
        TestHap h(t.hap, 100, t.cigar);
        std::vector<Event> events;
        EXPECT_DEATH(h.hap.getEvents(ref.hap, events), t.rule) << t.cigar;
    }
}

TEST(HaplotypeTest, ToStringAndDump) {
    TestHap h("ACGTAGGCGTAC", 100, "5M2I5M");
    h.hap.score = 1.5;
    // The score is printed in thousandths, 1.5 as 1500. With false it is printed as 0 whatever its
    // value, which keeps the text independent of scoring.
    EXPECT_EQ(h.hap.toString(true),
              "bases=ACGTAGGCGTAC,len=12,GenomeLoc=chr2:100-112,isRef=f,score=1500*.001,"
              "cigar=5M2I5M");
    EXPECT_EQ(h.hap.toString(false),
              "bases=ACGTAGGCGTAC,len=12,GenomeLoc=chr2:100-112,isRef=f,score=0*.001,"
              "cigar=5M2I5M");
    // Halves round away from zero: 2.5 thousandths print as 3 and -2.5 as -3, while -1234.4 goes
    // to the nearer -1234.
    for (auto [score, text] : {std::pair{0.0025, "3"}, {-0.0025, "-3"}, {-1.2344, "-1234"}}) {
        h.hap.score = score;
        EXPECT_NE(h.hap.toString(true).find(std::string(",score=") + text + "*.001,"),
                  std::string::npos)
            << score;
    }
    // An empty contig prints as unmapped, and a default haplotype prints without bases being set.
    Haplotype unset;
    EXPECT_EQ(unset.toString(true), "bases=,len=0,GenomeLoc=unmapped,isRef=f,score=0*.001,cigar=");

    TestHap ref("ACGTACGTAC", 100, "10M", true);
    // The file is closed before it is read, because buffered output may not have reached it
    // earlier.
    const auto dumped = [&](const Haplotype& hap) {
        testsupport::TempDir dir;
        FILE* f = std::fopen(dir.file("dump").c_str(), "w");
        hap.dump(f, ref.hap, false);
        std::fclose(f);
        return testsupport::readFile(dir.file("dump"));
    };
    EXPECT_EQ(dumped(ref.hap), ref.hap.toString(false) + ",events=EventMap{}");
    TestHap alt("ACGTAGGCGTAC", 100, "5M2I5M");
    alt.hap.cigar = parseCigarString("1M1X3M2I5M");
    // Overwrites a base in the buffer that alt.hap already points to. The length stays the same,
    // so the pointer remains valid and the haplotype sees the change.
    alt.bases[1] = 'G';
    EXPECT_EQ(dumped(alt.hap),
              alt.hap.toString(false) + ",events=EventMap{chr2:101-102/G,chr2:104-105/AGG,}");
    // Only the reference haplotype loses its contig. The events turn unmapped while alt's own text
    // still says chr2, so events take their contig from the reference.
    ref.hap.location.contig.clear();
    EXPECT_EQ(dumped(alt.hap),
              alt.hap.toString(false) + ",events=EventMap{unmapped/G,unmapped/AGG,}");
}

// Equality is decided by the bases alone. Location, CIGAR, score and the reference flag play no
// part, so b and e are refused as copies of a.
TEST(AssemblyResultSetTest, KeepsEachSequenceOnceInLengthThenBasesOrder) {
    AssemblyResultSet set;
    TestHap a("ACGT", 10, "4M"), b("ACGT", 20, "2M2I", true), c("TTT", 10, "3M"),
        d("ACGA", 10, "4M"), e("ACGT", 10, "4M", true), f("\xF0GG", 10, "3M", true),
        g("", 10, "4D");
    a.hap.score = 2.5;
    EXPECT_TRUE(set.add(&a.hap));
    EXPECT_FALSE(set.add(&b.hap));  // same bases, whatever else differs
    EXPECT_TRUE(set.add(&c.hap));
    EXPECT_TRUE(set.add(&d.hap));
    // The first reference haplotype added is kept; a duplicate is not added.
    EXPECT_FALSE(set.add(&e.hap));
    // Two reference haplotypes have been refused by now. Their flag is not carried over to the
    // equal sequence already stored.
    EXPECT_EQ(set.refHaplotype, nullptr);
    EXPECT_TRUE(set.add(&f.hap));
    EXPECT_TRUE(set.add(&g.hap));
    EXPECT_FALSE(set.add(&g.hap));

    std::vector<std::string> inserted, ordered;
    for (const auto& h : set.haplotypes) inserted.emplace_back(h->sequence());
    for (const Haplotype* h : set.uniqueSet) ordered.emplace_back(h->sequence());
    EXPECT_EQ(inserted, (std::vector<std::string>{"ACGT", "TTT", "ACGA", "\xF0GG", ""}));
    // Shorter sequences come first. Within a length, bytes compare as unsigned: 0xF0 sorts after
    // T, whereas a signed comparison would put it before.
    EXPECT_EQ(ordered, (std::vector<std::string>{"", "TTT", "\xF0GG", "ACGA", "ACGT"}));
    ASSERT_NE(set.refHaplotype, nullptr);
    EXPECT_EQ(set.refHaplotype->sequence(), "\xF0GG");

    // Deep copies: owned, terminated, all fields kept.
    const Haplotype& copy = *set.haplotypes[0];
    // A separate buffer lets the stored haplotype outlive the caller's text.
    EXPECT_NE(copy.bases, a.hap.bases);
    EXPECT_TRUE(copy.ownsBases);
    EXPECT_EQ(copy.bases[copy.length], '\0');
    EXPECT_EQ(copy.toString(true), a.hap.toString(true));
    EXPECT_EQ(copy.location.contigIndex, 1);
    // The empty sequence still gets a buffer holding its terminator, so its bases can be read as a
    // C string.
    EXPECT_EQ(set.haplotypes[4]->bases[0], '\0');

    set.clear();
    EXPECT_TRUE(set.haplotypes.empty());
    EXPECT_TRUE(set.uniqueSet.empty());
    EXPECT_EQ(set.refHaplotype, nullptr);
    // The same bases are accepted again, which shows that clear also forgets the sequences used to
    // find duplicates.
    EXPECT_TRUE(set.add(&a.hap));
}

// The region code catches std::exception and skips the region.
TEST(AssemblyResultSetTest, NullHaplotypeIsAStandardException) {
    AssemblyResultSet set;
    // The catch names runtime_error so that the message can be checked as well as the type.
    try {
        set.add(nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "input haplotype == NULL");
    }
    EXPECT_TRUE(set.haplotypes.empty());
}

}  // namespace

}  // namespace plx
