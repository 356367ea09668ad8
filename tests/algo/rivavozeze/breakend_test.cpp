/*
 * Checks how soft-clipped haplotypes become breakend alleles in VCF records, first function by
 * function and then through the engine. The unit tests follow the data: a clip event becomes
 * allele text, the text decides which clip is cut from a haplotype for BNDHAP, read likelihoods
 * pick that haplotype, and trimAlleles shortens REF and the alternatives together. The region
 * tests build haplotypes around one junction, draw reads from them, run calcRegion and compare the
 * record written there. Alleles and haplotypes hold bare pointers into strings owned by the tests,
 * so those strings must stay in place while in use.
 */
#include "algo/hapcall/breakend.h"

#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/haplotype/cigar.h"
#include "algo/haplotype/haplotype.h"
#include "algo/rivavozeze/enginefixture.h"

namespace plx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A haplotype over its own bases, placed at start with the CIGAR text.
struct TestHaplotype {
    TestHaplotype(std::string text, int32_t start, const std::string& cigarText, bool ref = false)
        : bases(std::move(text)) {
        // Points into the member string, so a TestHaplotype has to stay where it was built: a copy
        // or a move would leave hap.bases on the text of the old object.
        hap.bases = bases.data();
        hap.length = bases.size();
        hap.cigar = parseCigarString(cigarText);
        // The end is exclusive and counts only the bases that consume reference: 6M3S at 0 ends at
        // 6, and 2S6M at 2 ends at 8. The start is that of the first aligned base, not of the
        // clip.
        hap.location = {0, start, start + int32_t(cigarReferenceLength(hap.cigar)), "chr1"};
        hap.isRef = ref;
    }
    std::string bases;
    Haplotype hap;
};

std::string text(const Allele& a) {
    // The symbolic allele is known by its pointer and not by its characters, so an allele that
    // merely spells <NON_REF> would take the path below.
    if (a.bases == nonRefAllele.bases) return "<NON_REF>";
    return std::string(a.bases, size_t(a.length));
}

// The breakend allele of a haplotype's soft clip comes from the clip event
// that getEvents reports, so the offsets of both are checked together.
TEST(BreakendAllele, TextFromSoftClipEvent) {
    struct Case {
        const char* name;
        const char* reference;  // at 0
        const char* bases;
        int32_t start;
        const char* cigar;
        bool leading;  // which of the haplotype's clips
        // REF length at the position before trimming; above 1 when another allele there needs a
        // longer REF.
        int32_t maxRef;
        int32_t anchor;  // expected event position
        const char* expected;
    };
    // In the first case the event starts at 5, the last aligned base, and covers CGGG: four bases,
    // since a clip event includes its anchor. The closing dot makes five characters. For a leading
    // clip the anchor is the first aligned base, so TT and the A at position 2 give .TTA with the
    // dot in front.
    const Case cases[] = {
        {"trailing clip", "ACGTACTTTT", "ACGTACGGG", 0, "6M3S", false, 1, 5, "CGGG."},
        {"leading clip", "CCACGTACCC", "TTACGTAC", 2, "2S6M", true, 1, 2, ".TTA"},
        // A mismatching anchor is a SNP of its own; the breakend takes the
        // reference base.
        {"anchor from the reference", "ACGTACTTTT", "ACGTAGGGG", 0, "6M3S", false, 1, 5,
         "CGGG."},
        {"clips at both ends, leading", "CCACGTACCC", "GGACGTACTT", 2, "2S6M2S", true, 1, 2,
         ".GGA"},
        {"clips at both ends, trailing", "CCACGTACCC", "GGACGTACTT", 2, "2S6M2S", false, 1, 7,
         "CTT."},
        {"one clipped base", "ACGTACTTTT", "ACGTACG", 0, "6M1S", false, 3, 5, "CG."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reference = c.reference;
        // The reference is a haplotype too, aligned end to end from 0, so event positions can be
        // used directly as indexes into its text.
        TestHaplotype ref(reference, 0, std::to_string(reference.size()) + "M", true);
        TestHaplotype h(c.bases, c.start, c.cigar);
        std::vector<Event> events;
        h.hap.getEvents(ref.hap, events);
        const Event* clip = nullptr;
        for (const Event& ev : events) {
            // Mismatches arrive in the same list, so everything but the clips is passed over.
            if (ev.type != Event::kSoftClip) continue;
            // A leading clip begins at the first haplotype base. A trailing one begins at its
            // anchor, which has other bases before it in these cases, so its offset is above 0: 5
            // for 6M3S, 7 for 2S6M2S.
            const bool leading = ev.offset == 0;
            if (leading == c.leading) clip = &ev;
        }
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->start, c.anchor);
        // One byte more than the event, for the dot; the anchor is already part of clip->length. A
        // byte left unwritten would show up as a question mark in the text.
        std::string out(size_t(clip->length) + 1, '?');
        // These bases still hold the haplotype's own anchor, G in the mismatch case. The reference
        // base passed below has to replace it, so that the text is CGGG. and not GGGG. there.
        const Allele alt{h.hap.bases + clip->offset, clip->length, 0};
        const Allele a =
            writeBreakendAllele(c.leading, alt, reference[size_t(clip->start)], c.maxRef, out.data());
        EXPECT_EQ(text(a), c.expected);
        // The allele is written into the caller's buffer and refers to it, so the buffer has to
        // outlive the allele.
        EXPECT_EQ(a.bases, out.data());
        // With maxRef 3 the tail is 2: a breakend needs only its one anchor base of REF, so the
        // other two may be trimmed as far as it is concerned.
        EXPECT_EQ(a.tail, c.maxRef - 1);
        EXPECT_EQ(out.size(), size_t(a.length));
    }
}

TEST(BreakendAllele, HaplotypeValue) {
    struct Case {
        const char* bases;
        const char* cigar;
        const char* allele;
        const char* expected;
    };
    // In the last case 3 of the 11 bases are clipped. The inserted base counts towards the 8 that
    // remain (2 + 1 + 2 + 1 + 2), and the deletion adds none.
    const Case cases[] = {
        {"ACGTACGGG", "6M3S", "CGGG.", "ACGTAC|6M3S"},
        {"TTACGTAC", "2S6M", ".TTA", "ACGTAC|2S6M"},
        {"GGACGTACTT", "2S6M2S", ".GGA", "ACGTACTT|2S6M2S"},
        {"GGACGTACTT", "2S6M2S", "CTT.", "GGACGTAC|2S6M2S"},
        {"ACGTTACGAAA", "2M1I2=1X1D2M3S", "GAAA.", "ACGTTACG|2M1I2=1X1D2M3S"},
    };
    // Shared by the cases and filled beforehand, so a function that appended to the string instead
    // of replacing it would fail.
    std::string value = "left over";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allele);
        TestHaplotype h(c.bases, 0, c.cigar);
        const std::string allele = c.allele;
        breakendHaplotypeValue(Allele{allele.data(), int32_t(allele.size()), 0}, h.hap, value);
        EXPECT_EQ(value, c.expected);
    }
}

// Three haplotypes (0 the reference); columns: reference, another allele,
// the breakend (column 2), optionally <NON_REF>.
TEST(BreakendAllele, SelectHaplotype) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> alleleRows;  // per read, per column
        std::vector<std::vector<double>> hapRows;     // per read, per haplotype
        std::vector<int32_t> carriers;                // support list of column 2
        int32_t expected;
    };
    // Read 0 prefers the breakend clearly and favours haplotype 1; read 1
    // favours haplotype 2 strongly enough to turn the choice when it counts.
    const std::vector<double> read0 = {-3, -3, -1};
    // Read 0 alone puts haplotype 1 ahead, -1 against -2. With read 1 added the sums are -10 and
    // -2.1 and haplotype 2 wins, so the result shows whether read 1 was counted.
    const std::vector<std::vector<double>> haps = {{-4, -1, -2}, {-4, -9, -0.1}};
    // A read counts when the breakend leads the best other column by enough: -1 over -1.15 is too
    // little, -1 over -1.25 suffices. A NaN in another column is passed over, while a read that is
    // NaN throughout has no say. Ties, and positions without a counting read, go to the first
    // haplotype in the order of the carriers: with no supporting read {1, 2} gives 1 and {2, 1}
    // gives 2.
    const Case cases[] = {
        {"only the supporting read counts", {read0, {-1.15, -5, -1}}, haps, {1, 2}, 1},
        {"a margin of 0.25 supports", {read0, {-1.25, -5, -1}}, haps, {1, 2}, 2},
        {"another allele within 0.2", {read0, {-5, -0.9, -1}}, haps, {1, 2}, 1},
        {"excluded read", {read0, {kNaN, kNaN, kNaN}}, haps, {1, 2}, 1},
        {"NaN in another column", {read0, {-3, kNaN, -1}}, haps, {1, 2}, 2},
        {"<NON_REF> is another column", {{-3, -3, -1, -3}, {-3, -3, -1, -1.1}}, haps, {1, 2}, 1},
        {"tie goes to the first", {read0}, {{-4, -1, -1}}, {2, 1}, 2},
        {"no supporting read: the first", {{-1, -3, -1.1}}, {{-4, -9, -0.1}}, {1, 2}, 1},
        {"no supporting read, other order", {{-1, -3, -1.1}}, {{-4, -9, -0.1}}, {2, 1}, 2},
        {"no carrier", {read0}, {{-4, -1, -2}}, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t columns = c.alleleRows[0].size();
        // Both matrices are passed flat, one read after another: an allele value sits at read *
        // columns + column, a haplotype value at read * 3 + haplotype.
        std::vector<double> alleleMatrix, hapMatrix;
        for (const auto& row : c.alleleRows) alleleMatrix.insert(alleleMatrix.end(), row.begin(), row.end());
        for (const auto& row : c.hapRows) hapMatrix.insert(hapMatrix.end(), row.begin(), row.end());
        // Indexed by column. The choice is made among the carriers of column 2, so an empty list
        // there has to give -1 whatever the likelihoods say.
        const std::vector<std::vector<int32_t>> support = {{0}, {}, c.carriers};
        EXPECT_EQ(selectBreakendHaplotype(2, columns, c.alleleRows.size(), 3, support,
                                          hapMatrix.data(), alleleMatrix.data()),
                  c.expected);
    }
}

// Trimming removes the reference bases that the alleles share at their end, and the smallest tail
// sets how many. With .TTA and AGT, both of tail 1 under a REF of 2, one base goes: REF becomes 1
// long and AGT becomes AG. The breakend's text stays whole, because its tail is not spelled out in
// it.
TEST(BreakendAllele, TrimAlleles) {
    struct In {
        const char* text;  // "<NON_REF>" for the symbolic allele
        int32_t length;    // -1: the whole text
        int32_t tail;
    };
    struct Case {
        const char* name;
        std::vector<In> alleles;
        int32_t maxRef;
        bool dropEmpty;
        int32_t refLength;
        std::vector<std::string> expected;  // texts at their final lengths
        bool breakends;
    };
    // An allele of length 0 with tail 0 would hold the trimming back. With dropEmpty it is passed
    // over, so TAG loses two bases and REF goes from 3 to 1; without it TAG and REF keep all
    // three. <NON_REF> does not hold the trimming back either. A breakend of length 0 no longer
    // sets the breakends flag.
    const Case cases[] = {
        {"breakend alone", {{"CGGG.", -1, 0}}, 1, true, 1, {"CGGG."}, true},
        {"SNP and breakend", {{"T", -1, 0}, {"CGGG.", -1, 0}}, 1, true, 1, {"T", "CGGG."}, true},
        // REF keeps the deletion's bases; the breakend keeps its one-base
        // anchor and no reference tail.
        {"deletion and breakend", {{"C", -1, 0}, {"CGGG.", -1, 2}}, 3, true, 3, {"C", "CGGG."},
         true},
        {"deletion and SNP", {{"C", -1, 0}, {"TAGA", -1, 3}}, 4, true, 4, {"C", "TAGA"}, false},
        {"failed deletion", {{"C", 0, 0}, {"TAG", -1, 2}, {"CGGG.", -1, 2}}, 3, true, 1,
         {"", "T", "CGGG."}, true},
        {"failed deletion still counts without a call", {{"C", 0, 0}, {"TAG", -1, 2}, {"CGGG.", -1, 2}},
         3, false, 3, {"", "TAG", "CGGG."}, true},
        {"gVCF", {{"TAG", -1, 2}, {"CGGG.", -1, 2}, {"<NON_REF>", -1, 0}}, 3, true, 1,
         {"T", "CGGG.", "<NON_REF>"}, true},
        {"failed breakend", {{"T", -1, 0}, {"CGGG.", 0, 0}}, 1, true, 1, {"T", ""}, false},
        {"leading-clip breakend", {{".TTA", -1, 1}, {"AGT", -1, 1}}, 2, true, 1, {".TTA", "AG"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled completely before an allele takes a pointer: growing the vector moves the
        // strings, and short strings may carry their characters along inside the object.
        std::vector<std::string> texts;
        for (const In& in : c.alleles) texts.push_back(in.text);
        std::vector<Allele> alleles;
        for (size_t i = 0; i < c.alleles.size(); ++i) {
            const In& in = c.alleles[i];
            if (texts[i] == "<NON_REF>") {
                // This has to be the shared constant, since text() and the tail check below
                // recognise the symbolic allele by its pointer.
                alleles.push_back(nonRefAllele);
                continue;
            }
            const int32_t length = in.length < 0 ? int32_t(texts[i].size()) : in.length;
            alleles.push_back(Allele{texts[i].data(), length, in.tail});
        }
        // Works on the vector in place, so the final lengths and tails are read back from the same
        // alleles.
        const TrimmedAlleles trimmed = trimAlleles(alleles, c.maxRef, c.dropEmpty);
        EXPECT_EQ(trimmed.refLength, c.refLength);
        EXPECT_EQ(trimmed.breakends, c.breakends);
        std::vector<std::string> got;
        for (const Allele& a : alleles) {
            got.push_back(text(a));
            // The trimmed or kept bases are settled by now, so no tail may be left over; the
            // symbolic allele is exempt from this check.
            if (a.bases != nonRefAllele.bases) {
                EXPECT_EQ(a.tail, 0) << text(a);
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// One read over haplotypes {reference, ACGTACGGG 6M3S, TTACGTAC 2S6M, a
// second carrier of CGGG. with another aligned part}.
TEST(BreakendAllele, HaplotypeValuesOfAPosition) {
    // The reference reads ACGTAC from position 2, so the next two haplotypes align there without a
    // mismatch. The last one differs in its first aligned base alone, which tells its value
    // TCGTAC|6M3S from ACGTAC|6M3S although both carry CGGG. as their breakend.
    TestHaplotype ref("AAACGTACAA", 0, "10M", true);
    TestHaplotype trailing("ACGTACGGG", 2, "6M3S");
    TestHaplotype leading("TTACGTAC", 2, "2S6M");
    TestHaplotype otherTrailing("TCGTACGGG", 2, "6M3S");
    const std::vector<const Haplotype*> haps = {&ref.hap, &trailing.hap, &leading.hap,
                                                &otherTrailing.hap};
    const std::string snp = "T", bnd = "CGGG.", lead = ".TTA";
    const Allele snpAllele{snp.data(), 1, 0};
    const Allele bndAllele{bnd.data(), 5, 0};
    const Allele leadAllele{lead.data(), 4, 0};
    // Length 0 marks an allele that has been dropped from the record, even though its pointer is
    // still set.
    const Allele dropped{snp.data(), 0, 0};

    struct Case {
        const char* name;
        std::vector<Allele> alleles;
        // Entry 0 belongs to the reference, so the allele at index i has its haplotypes in
        // support[i + 1] and its likelihood in column i + 1.
        std::vector<std::vector<int32_t>> support;
        std::vector<double> alleleRow;  // the read's, per column
        std::vector<double> hapRow;     // the read's, per haplotype
        std::vector<std::string> expected;
    };
    // Kept alleles get one element each, a dot if they are no breakend. A dropped allele gets none
    // but still occupies its column, so the breakend behind it is looked up in column 2, just as
    // behind a kept SNP. For the shared breakend the read's -1 for haplotype 3 beats -2 for
    // haplotype 1.
    const Case cases[] = {
        {"SNP first", {snpAllele, bndAllele}, {{0, 2, 3}, {}, {1}}, {-3, -3, -1}, {-4, -1, -4, -4},
         {".", "ACGTAC|6M3S"}},
        {"leading clip", {leadAllele}, {{0, 1, 3}, {2}}, {-3, -1}, {-4, -4, -1, -4},
         {"ACGTAC|2S6M"}},
        {"two breakends", {leadAllele, bndAllele}, {{0, 3}, {2}, {1}}, {-3, -3, -1},
         {-4, -1, -4, -4}, {"ACGTAC|2S6M", "ACGTAC|6M3S"}},
        {"gVCF", {bndAllele, nonRefAllele}, {{0, 2, 3}, {1}, {}}, {-3, -1, -3}, {-4, -1, -4, -4},
         {"ACGTAC|6M3S", "."}},
        {"dropped allele", {dropped, bndAllele}, {{0, 2, 3}, {}, {1}}, {-3, -3, -1},
         {-4, -1, -4, -4}, {"ACGTAC|6M3S"}},
        // Two carriers of one breakend: the one the read favours.
        {"shared breakend", {bndAllele}, {{0, 2}, {1, 3}}, {-3, -1}, {-4, -2, -4, -1},
         {"TCGTAC|6M3S"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The evidence only borrows: it is given addresses of the case's vectors and of haps,
        // which outlive the call. With a single read, one row serves as the whole matrix.
        BreakendEvidence evidence;
        evidence.haplotypes = &haps;
        evidence.likelihoods = c.hapRow.data();
        evidence.alleleLikelihoods = c.alleleRow.data();
        evidence.nReads = 1;
        evidence.support = &c.support;
        VCFRecord record;
        appendBreakendHaplotypes(c.alleles, evidence, record);
        EXPECT_EQ(record.getInfo("BNDHAP"), c.expected);
    }
}


// Region calling of the Brevalt over one active region [100, 200), trimmed
// [120, 180), extended [20, 280), of the fixture's reference; the
// junctions lie at kSite.
constexpr int32_t kSite = 150;

// Bases that do not continue the reference: the novel side of a junction.
std::string novelBases(size_t n) {
    // The fixed seed gives the same bases on each run, and taking the raw output modulo 4 keeps
    // them equal across standard libraries, whose distributions may differ.
    std::mt19937 rng(7);
    static constexpr char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

// Gathers the input of one calcRegion call. Haplotype 0 is the reference; the others are added
// first, then addReads draws from them by index, and call comes last. The clipped haplotypes have
// their junction around base 150 of their own text, whichever side is clipped, so one set of read
// offsets suits them all.
struct BreakendRegion {
    explicit BreakendRegion(const testsupport::EngineFixture& f)
        : reference(f.reference.substr(0, 300)) {
        haplotypes.push_back(testsupport::makeHaplotype(reference, 0, "300M", true));
    }

    // The reference up to and with kSite, then novel bases.
    std::string trailingBases(const std::string& novel) const {
        // These are 151 reference bases and 149 novel ones, which have to match the CIGAR
        // 151M149S; the total stays at 300.
        return reference.substr(0, kSite + 1) + novel.substr(0, 300 - kSite - 1);
    }
    void addTrailingClip(const std::string& novel, std::string prefix = "") {
        prefix += trailingBases(novel).substr(prefix.size());
        haplotypes.push_back(testsupport::makeHaplotype(prefix, 0, "151M149S"));
    }
    // Novel bases, then the reference from kSite on.
    void addLeadingClip(const std::string& novel) {
        // The location starts at kSite and not at 0, because the 150 clipped bases take up no
        // reference. Base kSite is then the first aligned base and so the anchor.
        haplotypes.push_back(testsupport::makeHaplotype(novel.substr(0, kSite) + reference.substr(kSite),
                                                        kSite, "150S150M"));
    }

    // 24 reads of 60 bases over the junction from the haplotypes in turn by
    // weight.
    void addReads(const std::vector<int>& weights) {
        // Weights go by haplotype index: {1, 0, 1} becomes the turn 0, 2, so reads alternate
        // between the reference and haplotype 2, and haplotype 1 gets none. At least one weight
        // must be positive, or the modulo below would divide by zero.
        std::vector<size_t> turn;
        for (size_t h = 0; h < weights.size(); ++h)
            for (int w = 0; w < weights[h]; ++w) turn.push_back(h);
        for (int i = 0; i < 24; ++i) {
            const Haplotype& h = *haplotypes[turn[size_t(i) % turn.size()]];
            // The offsets run from 96 to 142 in steps of 2. The first read covers bases 96 to 155
            // and the last 142 to 201, so they all contain base 150 and bases on both sides of it.
            auto read = testsupport::readFromHaplotype(h, 96 + (2 * i) % 50, 60,
                                                       "read" + std::to_string(i));
            // The list holds bare pointers, while owned keeps the reads alive. The pointer is
            // taken before the move, as read is empty afterwards.
            reads.push_back(read.get());
            owned.push_back(std::move(read));
        }
    }

    void call(testsupport::EngineFixture& f) {
        std::vector<ReadClip> taskClips;
        // calcRegion takes the clips as well as the reads, so the clips are built from this same
        // list and paired beforehand.
        makeReadClips(0, 300, 10, reads, taskClips, 0);
        pairOverlappingMates(taskClips);
        f.engine->calcRegion(Interval{"chr1", 100, 200}, Interval{"chr1", 120, 180},
                             Interval{"chr1", 20, 280}, haplotypes, taskClips, reads, varMap);
    }

    std::string reference;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<std::unique_ptr<testsupport::NamedRead>> owned;
    std::list<Read*> reads;
    Rivavozeze::VarMap varMap;
};

// A missing key and a key without values both give an empty list, so a caller cannot tell them
// apart.
std::vector<std::string> infoValues(const testsupport::WrittenRecord& w, const char* key) {
    auto it = w.info.find(key);
    return it == w.info.end() ? std::vector<std::string>{} : it->second;
}

TEST(BreakendCalls, RecordsOfOnePosition) {
    const std::string novel = novelBases(300);
    struct Expected {
        std::string ref;
        std::vector<std::string> alts;
        std::vector<std::string> bndhap;
    };
    struct Case {
        const char* name;
        const char* types;
        const char* emitMode;
        // Plain function pointers, so the lambdas in the table cannot capture: the region, the
        // novel bases and the weights come in as parameters. The expectation is computed from the
        // same region after the build and the call.
        void (*build)(BreakendRegion& r, const std::string& novel, std::vector<int>& weights);
        // The record at kSite; no ref: no record there.
        Expected (*expected)(const BreakendRegion& r, const std::string& novel);
    };
    // Static, because a lambda without captures may call a static local but not an automatic one.
    static auto trailingValue = [](const BreakendRegion& r) {
        return r.reference.substr(0, kSite + 1) + "|151M149S";
    };
    // One anchor base, 149 novel bases and the dot: 151 characters.
    static auto trailing = [](const BreakendRegion& r, const std::string& novel) {
        return r.reference.substr(kSite, 1) + novel.substr(0, 149) + ".";
    };
    // Differs from its argument in both branches, so the result is a real mismatch: A gives C, any
    // other base gives A.
    static auto snpBase = [](char b) { return b == 'A' ? 'C' : 'A'; };
    const Case cases[] = {
        {"trailing clip", "bnd", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             r.addTrailingClip(novel);
             w = {1, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             return Expected{r.reference.substr(kSite, 1), {trailing(r, novel)}, {trailingValue(r)}};
         }},
        {"leading clip", "bnd", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             r.addLeadingClip(novel);
             w = {1, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             // The mirror image of the trailing case: the dot, 150 novel bases and then the
             // anchor. The aligned part begins at kSite, so BNDHAP shows the reference from there
             // on.
             return Expected{r.reference.substr(kSite, 1),
                             {"." + novel.substr(0, kSite) + r.reference.substr(kSite, 1)},
                             {r.reference.substr(kSite, 150) + "|150S150M"}};
         }},
        // The SNP's haplotype comes first; its BNDHAP element is ".".
        {"SNP and breakend", "all", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             std::string snp = r.reference;
             snp[kSite] = snpBase(snp[kSite]);
             r.haplotypes.push_back(testsupport::makeHaplotype(snp, 0, "300M"));
             r.addTrailingClip(novel);
             w = {0, 1, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             return Expected{r.reference.substr(kSite, 1),
                             {std::string(1, snpBase(r.reference[kSite])), trailing(r, novel)},
                             {".", trailingValue(r)}};
         }},
        // REF takes the deleted bases; the breakend keeps its one-base anchor.
        {"deletion and breakend", "all", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             // Leaves out bases 151 and 152, which makes 151 + 147 = 298 bases. The base at kSite
             // stays, as the deletion is anchored on it just like the breakend; that puts both in
             // one record.
             const std::string del = r.reference.substr(0, kSite + 1) + r.reference.substr(kSite + 3);
             r.haplotypes.push_back(testsupport::makeHaplotype(del, 0, "151M2D147M"));
             r.addTrailingClip(novel);
             w = {0, 1, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             return Expected{r.reference.substr(kSite, 3),
                             {r.reference.substr(kSite, 1), trailing(r, novel)},
                             {".", trailingValue(r)}};
         }},
        {"gVCF", "bnd", "gvcf",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             r.addTrailingClip(novel);
             w = {1, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             return Expected{r.reference.substr(kSite, 1), {trailing(r, novel), "<NON_REF>"},
                             {trailingValue(r), "."}};
         }},
        // Two haplotypes end in the same novel bases; the reads carry the
        // one with a SNP 20 bases before the junction.
        {"shared breakend", "bnd", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             r.addTrailingClip(novel);
             std::string other = r.trailingBases(novel);
             other[kSite - 20] = snpBase(other[kSite - 20]);
             r.haplotypes.push_back(testsupport::makeHaplotype(other, 0, "151M149S"));
             // Haplotype 1 has the same breakend and comes first but gets no reads, so the value
             // must come from haplotype 2.
             w = {1, 0, 1};
         },
         [](const BreakendRegion& r, const std::string& novel) {
             std::string value = trailingValue(r);
             // The aligned part starts at reference base 0, so index 130 of the value is position
             // 130.
             value[kSite - 20] = snpBase(value[kSite - 20]);
             return Expected{r.reference.substr(kSite, 1), {trailing(r, novel)}, {value}};
         }},
        // No read carries the breakend: the SNP's record has no BNDHAP.
        {"unsupported breakend", "all", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             std::string snp = r.reference;
             snp[kSite] = snpBase(snp[kSite]);
             r.haplotypes.push_back(testsupport::makeHaplotype(snp, 0, "300M"));
             r.addTrailingClip(novel);
             w = {1, 1, 0};
         },
         [](const BreakendRegion& r, const std::string&) {
             return Expected{r.reference.substr(kSite, 1),
                             {std::string(1, snpBase(r.reference[kSite]))}, {}};
         }},
        {"breakends not asked for", "snp,indel", "variant",
         [](BreakendRegion& r, const std::string& novel, std::vector<int>& w) {
             r.addTrailingClip(novel);
             w = {1, 1};
         },
         [](const BreakendRegion&, const std::string&) { return Expected{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case keeps the written records of the cases apart.
        testsupport::EngineFixture f(c.emitMode, {"--var_type", c.types, "--phasing", "0"},
                                     "Brevalt");
        BreakendRegion region(f);
        std::vector<int> weights;
        c.build(region, novel, weights);
        region.addReads(weights);
        region.call(f);
        const Expected expected = c.expected(region, novel);
        const testsupport::WrittenRecord* atSite = nullptr;
        for (const testsupport::WrittenRecord& w : f.engine->written) {
            // Reference blocks never carry the breakend's values.
            if (!w.end.empty()) {
                EXPECT_TRUE(infoValues(w, "BNDHAP").empty()) << w.pos;
                // Skipped so that a block starting at kSite is not taken for the variant record.
                continue;
            }
            if (w.pos == uint32_t(kSite)) atSite = &w;
        }
        // An empty REF means that no breakend is expected. A record at the site is still accepted,
        // provided that no ALT contains the dot of a breakend and SVTYPE is absent.
        if (expected.ref.empty()) {
            if (atSite) {
                for (const std::string& alt : atSite->alts) EXPECT_EQ(alt.find('.'), std::string::npos);
                EXPECT_TRUE(infoValues(*atSite, "SVTYPE").empty());
            }
            continue;
        }
        ASSERT_NE(atSite, nullptr);
        EXPECT_EQ(atSite->ref, expected.ref);
        EXPECT_EQ(atSite->alts, expected.alts);
        EXPECT_EQ(infoValues(*atSite, "BNDHAP"), expected.bndhap);
        // SVTYPE goes with BNDHAP, both present or both absent. It holds a single BND for the
        // record, however many elements BNDHAP has.
        EXPECT_EQ(infoValues(*atSite, "SVTYPE"),
                  expected.bndhap.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"BND"});
    }
}

}  // namespace
}  // namespace plx
