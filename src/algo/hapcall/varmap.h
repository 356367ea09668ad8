// Candidate alleles of an active region by position: the events of the
// assembled haplotypes against the reference haplotype, the given sites of
// a VCF, and the normalised alleles of one position with the haplotypes
// that carry each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algo/haplotype/haplotype.h"
#include "readdata/regions/interval.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class VCFRecordView;

// One candidate allele at a position of a region.
struct VarMapEntry {
    // What an entry holds: a SNP, an insertion or deletion, or a single
    // breakend before (leading soft clip) or after (trailing soft clip) the
    // aligned part of its haplotype.
    enum : int32_t { kSNPEntry = 0, kIndelEntry = 1, kBreakendBefore = 2, kBreakendAfter = 3 };

    int32_t hapIndex = -1;  // carrying haplotype; -1 for a given allele
    Allele ref;             // into the reference haplotype's bases
    // tail: reference bases appended by normalisation. Empty: a given site
    // without an ALT, or a haplotype that shows neither REF nor a given
    // allele there.
    Allele alt;
    int32_t kind = kSNPEntry;
};
using VarMap = std::map<uint32_t, std::vector<VarMapEntry>>;

// The haplotypes' events of the types in variantTypes (kAllele* bits) into
// varMap. With givenOnly, varMap holds the given alleles and each
// haplotype is judged against them by sequence, whatever variantTypes
// says. An allele's stretch is its REF's bases, or for an indel every place
// along its repeat it can slide to; widened to the haplotype's events that
// overlap it (as they are, or each slid along its own repeat), a haplotype
// whose bases there are the reference's with the allele applied carries
// it, wherever its events put it, and gets an entry with the given REF and
// ALT; one whose events there make other bases gets an entry without ALT.
// hapAlleles and hapList receive one entry per haplotype, in order.
// Returns the reference haplotype, which must be among them.
const Haplotype* addHaplotypeEvents(std::span<const std::unique_ptr<Haplotype>> haplotypes,
                                    int32_t variantTypes, bool givenOnly, VarMap& varMap,
                                    std::vector<Allele>& hapAlleles,
                                    std::vector<const Haplotype*>& hapList);

// A stretch [start, end) of the reference.
struct RefStretch {
    Locus start = 0;
    Locus end = 0;
};

// The reference bases the given alleles among entries, at pos, take at
// their left-aligned places (each indel slid left along the repeat it sits
// in; bases hold the reference's [lo, hi)): the site's reads judged over
// them count as for the left-aligned records, wherever along their repeats
// the alleles were given.
RefStretch givenSiteSpan(std::span<const VarMapEntry> entries, Locus pos, const char* bases,
                         Locus lo, Locus hi);

// A given site into given (pos as the record says, 0-based): REF and the
// plain ALTs trimmed of their common trailing, then leading bases, one ALT
// an entry; a site without a usable ALT holds its place with an empty one.
// Sites reaching past paddedEnd and ALTs equal to REF are left out. The
// bases go to givenBases, which keeps them in place.
void addGivenSite(const VCFRecordView& record, Locus paddedEnd, std::deque<std::string>& givenBases,
                  VarMap& given);

// The bytes the normalised alleles of the positions [first, last) take.
size_t normalisedAlleleBytes(VarMap::const_iterator first, VarMap::const_iterator last);

// The alleles of one position and who carries them.
struct SiteAlleles {
    int32_t maxRef = 0;  // the longest REF at the position
    bool allSNP = true;
    std::vector<Allele> alleles;  // alternate alleles
    // support[0]: haplotypes without an event here; support[k]: those of
    // alleles[k - 1].
    std::vector<std::vector<int32_t>> support;
};

// The normalised alternate alleles of entries at a position: each padded
// with the reference bases up to maxRef (written at cursor, which moves on;
// normalisedAlleleBytes sizes the buffer), breakends as VCF breakend
// alleles, equal ones merged. reference holds the bases from the position
// on. With givenOnly, only given alleles open a column and haplotype events
// longer than every given REF are left out. A haplotype with an entry at
// the position, kept or not, never supports REF there. hapSeen (one entry
// per haplotype, zero) is scratch.
void collectSiteAlleles(std::span<const VarMapEntry> entries, const char* reference,
                            bool givenOnly, std::span<uint8_t> hapSeen, char*& cursor,
                            SiteAlleles& out);

}  // namespace plx
