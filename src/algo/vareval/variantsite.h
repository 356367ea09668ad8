// What the variant evaluation modules read of one VCF record: its allele
// classes, first ALT and genotype tallies (VariantSite), the eval and comp
// records paired at one position (SitePair), and the comparisons between
// them. Everything is read in place from the record's line.
#pragma once

#include <cstdint>

#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

// Allele class bits of VariantSite::type.
enum : int32_t {
    kSiteSnp = 1,
    kSiteIndel = 2,
    kSiteMnp = 4,
    kSiteSymbolic = 8,  // symbolic and breakend alleles
};

// Genotype codes of a sample column.
enum : int8_t {
    kGenotypeUnread = -1,  // haploid or unreadable
    kGenotypeNoCall = 0,
    kGenotypeHomRef = 1,
    kGenotypeHomVar = 2,
    kGenotypeHet = 3,
};

struct VariantSite {
    // Null record: the side has none; type, counts and alleles stay empty.
    void init(const VCFRecordView* view, int32_t trackIndex);

    // The FILTER column is neither empty, "." nor "PASS".
    bool isFiltered() const;
    // The record has no sample column.
    bool sitesOnly() const;
    // 0 no match, 1 weak (same class, other alleles), 2 exact.
    int match(const VariantSite& comp) const;
    // This eval site's alleles are those of the comp site.
    bool concordant(const VariantSite& comp) const;
    int32_t altCopies() const { return 2 * homVars + hets; }

    const VCFRecordView* record = nullptr;
    int32_t track = -1;
    int32_t type = 0;
    int32_t altCount = 0;  // ALT alleles other than "."
    Allele ref;
    Allele alt;  // the first ALT allele
    // Genotype tallies over the sample columns; a record without samples has
    // one unreadable code.
    int32_t samples = 0;
    int32_t hets = 0;
    int32_t homVars = 0;
    int32_t homRefs = 0;
    int32_t noCalls = 0;
};

// An eval record with at most one comp record, or an unmatched comp record.
struct SitePair {
    VariantSite eval;
    VariantSite comp;
};

// The code of the genotype at the start of one sample column.
int genotypeCode(const char* column);

// f(sample index, code) for every sample column of the record, or f(0, -1)
// once for a record without samples.
template <class F>
void forEachGenotype(const VCFRecordView& view, F&& f) {
    const char* p = view.column(VCFRecordView::kSamples);
    if (!*p) {
        f(0, int(kGenotypeUnread));
        return;
    }
    for (int sample = 0;; ++sample) {
        f(sample, genotypeCode(p));
        while (*p && *p != '\t') ++p;
        if (!*p) return;
        ++p;
    }
}

// f(text, length) for every ALT entry in column order, as the allele list
// holds them: "." stays with length 1, a symbolic text becomes its code.
template <class F>
void forEachAlt(const VCFRecordView& view, F&& f) {
    const char* p = view.column(VCFRecordView::kAlt);
    for (;;) {
        const char* q = p;
        while (*q && *q != ',') ++q;
        const int length = int(q - p);
        if (length > 2 && p[0] == '<' && p[length - 1] == '>') {
            f(symbolicAllele(p, length), 1);
        } else {
            f(p, length);
        }
        if (!*q) return;
        p = q + 1;
    }
}

inline bool sameAllele(const char* a, int aLength, const char* b, int bLength) {
    if (aLength != bLength) return false;
    for (int i = 0; i < aLength; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

inline bool sameAllele(const Allele& a, const Allele& b) {
    return sameAllele(a.bases, a.length, b.bases, b.length);
}

// A<->G and C<->T, upper case only; anything else is a transversion.
inline bool isTransition(char a, char b) {
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') ||
           (a == 'T' && b == 'C');
}

}  // namespace plx
