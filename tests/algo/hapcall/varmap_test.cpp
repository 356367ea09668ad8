// Given alleles against the haplotypes that carry them, by sequence: an
// indel at any of its equivalent places, an MNP as separate SNPs, and the
// bases a given site's reads are judged over.
#include "algo/hapcall/varmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/genotype.h"

namespace plx {
namespace {

constexpr Locus kStart = 1000;

// A run of four T at 6-9 between G and A; CCA at 15-17; GTTCAAT at 23-29;
// ACCGTG at 33-38 (offsets from kStart).
const std::string kReference = "ACGTCGTTTTACGATCCAGTCAGGTTCAATCGAACCGTGACT";

// deleted reference bases from offset at replaced by inserted; equal
// lengths make mismatches.
struct Change {
    Locus at;
    int32_t deleted;
    std::string inserted;
};

std::unique_ptr<Haplotype> makeHaplotype(const std::vector<Change>& changes, bool isRef = false) {
    std::string bases, cigar;
    Locus r = 0;
    Locus matched = 0;
    const auto flush = [&] {
        if (matched > 0) cigar += std::to_string(matched) + "M";
        matched = 0;
    };
    for (const Change& c : changes) {
        bases += kReference.substr(r, c.at - r);
        matched += c.at - r;
        bases += c.inserted;
        r = c.at + Locus(c.deleted);
        if (size_t(c.deleted) == c.inserted.size()) {
            matched += Locus(c.deleted);
            continue;
        }
        flush();
        if (c.deleted > 0) cigar += std::to_string(c.deleted) + "D";
        if (!c.inserted.empty()) cigar += std::to_string(c.inserted.size()) + "I";
    }
    bases += kReference.substr(r);
    matched += Locus(kReference.size()) - r;
    flush();
    auto h = std::make_unique<Haplotype>();
    h->bases = copyBases(bases.data(), bases.size());
    h->ownsBases = true;
    h->length = bases.size();
    h->cigar = parseCigarString(cigar);
    h->location = {0, int32_t(kStart), int32_t(kStart + kReference.size()), "chr1"};
    h->isRef = isRef;
    return h;
}

// The given alleles of one record at kStart + offset, trimmed as records
// are.
struct Given {
    Locus offset;
    std::string ref;
    std::vector<std::string> alts;
};

VarMap givenSite(const Given& g) {
    VarMap map;
    for (const std::string& alt : g.alts) {
        map[kStart + g.offset].push_back(VarMapEntry{
            -1, Allele{g.ref.data(), int32_t(g.ref.size()), 0},
            Allele{alt.data(), int32_t(alt.size()), 0},
            alt.size() == g.ref.size() ? VarMapEntry::kSNPEntry : VarMapEntry::kIndelEntry});
    }
    return map;
}

// The column (0 REF, k the k-th ALT) whose support holds the haplotype
// beside the reference, or -1 when none does.
int supportedColumn(const Given& given, const std::vector<Change>& changes) {
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    haplotypes.push_back(makeHaplotype({}, true));
    haplotypes.push_back(makeHaplotype(changes));
    VarMap map = givenSite(given);
    std::vector<Allele> hapAlleles;
    std::vector<const Haplotype*> hapList;
    addHaplotypeEvents(haplotypes, kAlleleSNP | kAlleleIndel, true, map, hapAlleles, hapList);
    const auto site = map.find(kStart + given.offset);
    if (site == map.end()) {
        ADD_FAILURE() << "the given site is gone";
        return -2;
    }
    std::vector<char> bytes(normalisedAlleleBytes(site, std::next(site)));
    char* cursor = bytes.data();
    std::vector<uint8_t> seen(haplotypes.size(), 0);
    SiteAlleles alleles;
    collectSiteAlleles(site->second, kReference.data() + given.offset, true, seen, cursor, alleles);
    EXPECT_EQ(alleles.alleles.size(), given.alts.size());
    // The reference haplotype always shows REF.
    EXPECT_TRUE(!alleles.support[0].empty() && alleles.support[0].front() == 0);
    for (size_t c = 0; c < alleles.support.size(); ++c) {
        const std::vector<int32_t>& haps = alleles.support[c];
        if (std::find(haps.begin(), haps.end(), 1) != haps.end()) return int(c);
    }
    return -1;
}

TEST(GivenAlleleSupport, HaplotypesCarryGivenAllelesBySequence) {
    const Given insertionLeft{5, "G", {"GT"}};
    const Given insertionShifted{6, "T", {"TT"}};
    const Given insertionRightEnd{9, "T", {"TT"}};
    const Given deletionLeft{5, "GT", {"G"}};
    const Given deletionShifted{6, "TT", {"T"}};
    const Given deletionRightEnd{8, "TT", {"T"}};
    const Given mnp{15, "CCA", {"TGG"}};
    const Given snp{19, "T", {"A"}};
    // The alleles freebayes writes beside the run, one place right of the
    // left-aligned insertion, and an insertion of its own there.
    const Given twoInsertions{6, "T", {"TT", "TG"}};
    // As the assembler may align them: a deletion slid left of an MNP and
    // an insertion beside it, or an insertion just before a deletion.
    const Given mnpBesideRun{25, "TCAA", {"CAGC"}};
    const Given complexAfterInsertion{34, "CCGT", {"ATTC"}};

    const std::vector<Change> insertLeft{{6, 0, "T"}};
    const std::vector<Change> insertRightEnd{{10, 0, "T"}};
    const std::vector<Change> deleteLeft{{6, 1, ""}};
    const std::vector<Change> deleteRightEnd{{9, 1, ""}};
    struct Case {
        const char* name;
        const Given& given;
        std::vector<Change> haplotype;
        int column;
    } cases[] = {
        {"insertion given left-aligned", insertionLeft, insertLeft, 1},
        {"insertion given one place right", insertionShifted, insertLeft, 1},
        {"insertion given at the run's right end", insertionRightEnd, insertLeft, 1},
        {"left-aligned insertion carried at the right end", insertionLeft, insertRightEnd, 1},
        {"deletion given left-aligned", deletionLeft, deleteLeft, 1},
        {"deletion given one place right", deletionShifted, deleteLeft, 1},
        {"deletion given at the run's right end", deletionRightEnd, deleteLeft, 1},
        {"deletion against an insertion in the run", deletionShifted, insertLeft, -1},
        {"two bases inserted for one", insertionShifted, {{6, 0, "TT"}}, -1},
        {"insertion and a SNP in the run", insertionShifted, {{6, 0, "T"}, {8, 1, "C"}}, -1},
        {"insertion and a SNP past the run", insertionShifted, {{6, 0, "T"}, {12, 1, "T"}}, 1},
        {"SNP past the run", insertionShifted, {{12, 1, "T"}}, 0},
        {"MNP as three SNPs", mnp, {{15, 1, "T"}, {16, 1, "G"}, {17, 1, "G"}}, 1},
        {"one SNP of the MNP", mnp, {{15, 1, "T"}}, -1},
        {"SNP", snp, {{19, 1, "A"}}, 1},
        {"another base at the SNP", snp, {{19, 1, "C"}}, -1},
        {"deletion over the SNP", snp, {{18, 2, ""}}, -1},
        {"SNP beside the SNP", snp, {{20, 1, "A"}}, 0},
        {"first of two alleles, shifted", twoInsertions, insertLeft, 1},
        {"second of two alleles", twoInsertions, {{7, 0, "G"}}, 2},
        {"MNP with a deletion slid left",
         mnpBesideRun,
         {{24, 1, ""}, {28, 0, "G"}, {28, 1, "C"}},
         1},
        {"insertion before a deletion", complexAfterInsertion, {{34, 0, "ATT"}, {35, 3, ""}}, 1},
        {"reference", snp, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(supportedColumn(c.given, c.haplotype), c.column);
    }
}

// Given alleles are written as given: a complex one whose first base is not
// REF's keeps it, beside a longer REF too.
TEST(GivenAlleleSupport, GivenAllelesKeepTheirBases) {
    const Given given{19, "TC", {"ACG", "T"}};
    VarMap map = givenSite(given);
    const auto site = map.find(kStart + given.offset);
    std::vector<char> bytes(normalisedAlleleBytes(site, std::next(site)));
    char* cursor = bytes.data();
    std::vector<uint8_t> seen;
    SiteAlleles alleles;
    collectSiteAlleles(site->second, kReference.data() + given.offset, true, seen, cursor, alleles);
    std::vector<std::string> texts;
    for (const Allele& a : alleles.alleles) texts.emplace_back(a.bases, size_t(a.length));
    EXPECT_EQ(texts, (std::vector<std::string>{"ACG", "T"}));
}

// A given site's reads are judged over the bases of its left-aligned
// record, wherever along its run an indel is given.
TEST(GivenAlleleSupport, SiteSpanIsTheLeftAlignedRecords) {
    struct Case {
        Given given;
        Locus start, end;  // offsets
    } cases[] = {
        {{5, "G", {"GT"}}, 5, 6},
        {{6, "T", {"TT"}}, 5, 6},
        {{9, "T", {"TT"}}, 5, 6},
        {{5, "GT", {"G"}}, 5, 7},
        {{8, "TT", {"T"}}, 5, 7},
        {{15, "CCA", {"TGG"}}, 15, 18},
        {{19, "T", {"A"}}, 19, 20},
        {{19, "T", {"TA"}}, 19, 20},
        // Both alleles' records: one left of the run, one where it is given.
        {{6, "T", {"TT", "TG"}}, 5, 7},
    };
    for (const Case& c : cases) {
        const VarMap map = givenSite(c.given);
        const Locus pos = kStart + c.given.offset;
        const RefStretch s = givenSiteSpan(map.at(pos), pos, kReference.data(), kStart,
                                           kStart + Locus(kReference.size()));
        EXPECT_EQ(s.start, kStart + c.start) << c.given.offset << " " << c.given.alts[0];
        EXPECT_EQ(s.end, kStart + c.end) << c.given.offset << " " << c.given.alts[0];
    }
}

}  // namespace
}  // namespace plx
