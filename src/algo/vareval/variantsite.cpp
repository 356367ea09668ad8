/*
 * Reads one VCF line into allele class bits and genotype tallies, and compares an eval site with a
 * comp site. init() must run before isFiltered(), sitesOnly() or the long path of concordant(),
 * because these read the record pointer it stores. match() needs just the class bits and first
 * alleles kept in the site, while concordant() walks the ALT column again unless both sides have
 * one ALT. Alleles that are not symbolic point into the record's text, so that text must outlive
 * the site.
 */
#include "algo/vareval/variantsite.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace plx {

namespace {

// The length test keeps "<>" out. forEachAlt() applies the same test, so both ways of reading an
// ALT give the same allele.
bool isSymbolicText(const char* text, int length) {
    return length > 2 && text[0] == '<' && text[length - 1] == '>';
}

Allele alleleOf(const char* text, int length) {
    if (isSymbolicText(text, length)) return Allele{symbolicAllele(text, length), 1, 0};
    return Allele{text, length, 0};
}

// A signed decimal as "%d" scans it (leading blanks skipped); false when no
// digit follows.
bool scanInt(const char*& p, int& value) {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    bool negative = false;
    if (*q == '-' || *q == '+') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        // From INT_MAX on, digits are still consumed but no longer added, so v stays below about
        // 2.2e10 and a long run of digits cannot overflow it.
        if (v < INT_MAX) v = v * 10 + (*q - '0');
    }
    value = int(negative ? -v : v);
    p = q;
    return true;
}

}  // namespace

int genotypeCode(const char* column) {
    if (column[0] == '.' && (column[1] == '/' || column[1] == '|') && column[2] == '.')
        return kGenotypeNoCall;
    const char* p = column;
    int first = 0;
    int second = 0;
    if (!scanInt(p, first)) return kGenotypeUnread;
    const char separator = *p;
    if (!separator) return kGenotypeUnread;
    ++p;
    if (!scanInt(p, second)) return kGenotypeUnread;
    // Tested after the second scan, so a haploid "1:35" reads 1 and 35 and is still turned down
    // for its ':'. A tab before the next sample's column fails the same way.
    if (separator != '/' && separator != '|') return kGenotypeUnread;
    // Any two different numbers are het, so 1/2 is as much a het as 0/1, and 2/2 is a homozygous
    // variant.
    if (first != second) return kGenotypeHet;
    return first == 0 ? kGenotypeHomRef : kGenotypeHomVar;
}

void VariantSite::init(const VCFRecordView* view, int32_t trackIndex) {
    *this = VariantSite();
    record = view;
    track = trackIndex;
    if (!view) return;

    const char* refText = view->column(VCFRecordView::kRef);
    const int refLength = int(std::strlen(refText));
    const char* p = view->column(VCFRecordView::kAlt);
    for (bool first = true;; first = false) {
        const char* q = p;
        while (*q && *q != ',') ++q;
        int length = int(q - p);
        // Length 0 marks "." as no allele, which keeps it out of both altCount and the class bits
        // below.
        if (length == 1 && *p == '.') {
            length = 0;
        } else {
            ++altCount;
        }
        if (first) {
            ref = alleleOf(refText, refLength);
            alt = length == 0 && *p == '.' ? Allele{p, 1, 0} : alleleOf(p, length);
        }
        // The bits add up over all ALTs: REF "A" with ALT "G,AT" gives kSiteSnp | kSiteIndel, 3.
        // An ALT equal to REF adds none.
        if (length > 0 && !sameAllele(p, length, refText, refLength)) {
            // A breakend is no indel, whatever its length: it joins this
            // base to another place.
            if (isSymbolicOrBreakend(std::string_view(p, size_t(length)))) {
                type |= kSiteSymbolic;
            } else if (length == refLength) {
                type |= length == 1 ? kSiteSnp : kSiteMnp;
            } else {
                type |= kSiteIndel;
            }
        }
        if (!*q) break;
        p = q + 1;
    }

    forEachGenotype(*view, [this](int, int code) {
        // Unread codes raise only this count, so the four tallies can sum to less than samples.
        ++samples;
        switch (code) {
            case kGenotypeNoCall: ++noCalls; break;
            case kGenotypeHomRef: ++homRefs; break;
            case kGenotypeHomVar: ++homVars; break;
            case kGenotypeHet: ++hets; break;
            default: break;
        }
    });
}

bool VariantSite::isFiltered() const {
    const char* filter = record->column(VCFRecordView::kFilter);
    return !(filter[0] == '\0' || std::strcmp(filter, ".") == 0 || std::strcmp(filter, "PASS") == 0);
}

bool VariantSite::sitesOnly() const {
    return *record->column(VCFRecordView::kSamples) == '\0';
}

int VariantSite::match(const VariantSite& comp) const {
    if (type == 0 || comp.type == 0) return 1;
    // The whole bit set must agree: a site with SNP and indel ALTs (3) does not match a pure SNP
    // site (1).
    if (type != comp.type) return 0;
    if (!sameAllele(alt, comp.alt)) return 1;
    return sameAllele(ref, comp.ref) ? 2 : 1;
}

// The test runs one way: A to G is concordant with a comp of A to G,T, but not the reverse, since
// T is then not found.
bool VariantSite::concordant(const VariantSite& comp) const {
    if (altCount == 1 && comp.altCount == 1) {
        return (sameAllele(ref, comp.ref) || sameAllele(ref, comp.alt)) &&
               (sameAllele(alt, comp.ref) || sameAllele(alt, comp.alt));
    }
    if (!comp.record) return false;
    // Every entry of this allele list (REF, then the ALTs) in the comp list.
    const auto inComp = [&comp](const char* text, int length) {
        if (sameAllele(text, length, comp.ref.bases, comp.ref.length)) return true;
        bool found = false;
        forEachAlt(*comp.record, [&](const char* t, int l) {
            found = found || sameAllele(text, length, t, l);
        });
        return found;
    };
    if (!inComp(ref.bases, ref.length)) return false;
    bool all = true;
    forEachAlt(*record, [&](const char* text, int length) { all = all && inComp(text, length); });
    return all;
}

}  // namespace plx
