// Single-breakend alleles of Brevalt: allele text, trimming, BNDHAP values.
#include "algo/hapcall/breakend.h"

#include <algorithm>
#include <cmath>

#include "algo/haplotype/cigar.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/genotype.h"
#include "base/check.h"

namespace plx {

namespace {

// A read prefers a breakend allele when it beats every other column by this
// much (log10 likelihood).
constexpr double kSupportMargin = 0.2;

bool isNonRef(const Allele& allele) {
    return allele.bases == nonRefAllele.bases;
}

}  // namespace

Allele writeBreakendAllele(bool leadingClip, const Allele& alt, char refBase, int32_t maxRef,
                           char* out) {
    char* w = out;
    if (leadingClip) {
        *w++ = '.';
        w = std::copy(alt.bases, alt.bases + alt.length - 1, w);
        *w++ = refBase;
    } else {
        *w++ = refBase;
        w = std::copy(alt.bases + 1, alt.bases + alt.length, w);
        *w++ = '.';
    }
    return Allele{out, alt.length + 1, maxRef - 1};
}

int32_t selectBreakendHaplotype(size_t k, size_t columns, size_t nReads, size_t nHaps,
                                const std::vector<std::vector<int32_t>>& support,
                                const double* likelihoods, const double* alleleLikelihoods) {
    const std::vector<int32_t>& carriers = support[k];
    if (carriers.empty()) return -1;
    auto supports = [&](const double* row) {
        if (std::isnan(row[0])) return false;
        const double bar = row[k] - kSupportMargin;
        for (size_t j = 0; j < columns; ++j) {
            if (j != k && !std::isnan(row[j]) && !(row[j] <= bar)) return false;
        }
        return true;
    };
    // Haplotype by haplotype, so that nothing is allocated; each sum still
    // runs over the reads in order.
    int32_t bestHap = carriers.front();
    double bestScore = 0;
    for (size_t i = 0; i < carriers.size(); ++i) {
        const size_t h = size_t(carriers[i]);
        double score = 0;
        for (size_t r = 0; r < nReads; ++r) {
            if (supports(alleleLikelihoods + r * columns)) score += likelihoods[r * nHaps + h];
        }
        if (i == 0 || score > bestScore) {
            bestHap = carriers[i];
            bestScore = score;
        }
    }
    return bestHap;
}

void breakendHaplotypeValue(const Allele& allele, const Haplotype& haplotype, std::string& out) {
    // The allele holds the clipped bases and two more (anchor and '.').
    const size_t clipped = size_t(allele.length) - 2;
    const size_t aligned = size_t(haplotype.length) - clipped;
    const size_t from = allele.bases[0] == '.' ? clipped : 0;
    out.assign(haplotype.bases + from, aligned);
    out += '|';
    out += cigarToString(haplotype.cigar);
}

TrimmedAlleles trimAlleles(std::vector<Allele>& alleles, int32_t maxRef, bool dropEmptyAlleles) {
    TrimmedAlleles result;
    int32_t trim = maxRef - 1;
    for (Allele& a : alleles) {
        if (isNonRef(a) || (dropEmptyAlleles && a.length == 0)) continue;
        result.breakends = result.breakends || isBreakendAllele(a);
        trim = std::min(trim, a.tail);
        a.tail = 0;
    }
    result.refLength = maxRef - trim;
    for (Allele& a : alleles) {
        if (a.length == 0 || isNonRef(a) || isBreakendAllele(a)) continue;
        a.length -= trim;
    }
    return result;
}

void appendBreakendHaplotypes(const std::vector<Allele>& alleles,
                              const BreakendEvidence& evidence, VCFRecord& record) {
    const size_t columns = alleles.size() + 1;
    std::string value;
    for (size_t i = 0; i < alleles.size(); ++i) {
        const Allele& a = alleles[i];
        if (a.length == 0) continue;
        if (!isBreakendAllele(a)) {
            record.appendInfo("BNDHAP", "%s", ".");
            continue;
        }
        const int32_t h = selectBreakendHaplotype(
            i + 1, columns, evidence.nReads, evidence.haplotypes->size(), *evidence.support,
            evidence.likelihoods, evidence.alleleLikelihoods);
        // Every breakend allele comes from a haplotype: given alleles hold
        // plain bases only.
        PLX_ASSERT(h >= 0);
        breakendHaplotypeValue(a, *(*evidence.haplotypes)[size_t(h)], value);
        record.appendInfo("BNDHAP", "%s", value.c_str());
    }
}

}  // namespace plx
