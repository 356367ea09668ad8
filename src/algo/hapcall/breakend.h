// Single-breakend alleles: the allele text made from a soft clip
// of an assembled haplotype, the finishing of a position's alleles before
// emission (the shared reference suffix, BNDHAP values), and the choice of the
// haplotype whose aligned part and CIGAR a BNDHAP value shows. Plain
// functions over region calling's buffers; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/vcfrecord.h"

namespace plx {

class Haplotype;

// Writes at out the breakend allele of a soft-clip event whose alternate
// bases (alt) are the clipped bases with the haplotype's anchor base, anchor
// last for a leading clip and first for a trailing one: "." + clipped bases +
// refBase for a leading clip, refBase + clipped bases + "." for a trailing
// one. The anchor comes from the reference, not the haplotype. out holds
// alt.length + 1 bytes. The result's tail is maxRef - 1, which keeps the
// allele from lowering the reference suffix that the other alleles of the
// position share; no reference bases follow a breakend allele.
Allele writeBreakendAllele(bool leadingClip, const Allele& alt, char refBase, int32_t maxRef,
                           char* out);

// The haplotype (an index into the region's list) whose aligned part the
// BNDHAP value of the breakend allele in column k shows. alleleLikelihoods
// has nReads rows of `columns` values (column 0 the reference); likelihoods
// has nReads rows of nHaps values. A read supports the allele when no other
// column of its row exceeds its column k value minus 0.2 (NaN in another
// column does not count against it); reads with NaN in column 0 take no
// part. Each haplotype of support[k] scores the sum of its likelihoods over
// the supporting reads; the highest wins, the first of support[k] on a tie
// (so also without supporting reads). -1 when support[k] is empty.
int32_t selectBreakendHaplotype(size_t k, size_t columns, size_t nReads, size_t nHaps,
                                const std::vector<std::vector<int32_t>>& support,
                                const double* likelihoods, const double* alleleLikelihoods);

// Replaces out with the BNDHAP value of a breakend allele carried by
// haplotype: its bases without the clip the allele holds, "|", its CIGAR.
void breakendHaplotypeValue(const Allele& allele, const Haplotype& haplotype, std::string& out);

// The REF length of a finished position, and whether a breakend allele took
// part in the trimming.
struct TrimmedAlleles {
    int32_t refLength = 0;
    bool breakends = false;
};

// Drops the reference bases that every allele of the position ends with
// (at most maxRef - 1): the alleles that count are those other than
// <NON_REF>, and of those only the ones of non-zero length when
// dropEmptyAlleles is set (a position going out as a call). Their appended
// counts become 0; every non-empty allele but <NON_REF> and the breakend
// alleles loses the trimmed bases.
TrimmedAlleles trimAlleles(std::vector<Allele>& alleles, int32_t maxRef, bool dropEmptyAlleles);

// What the BNDHAP values of one position are chosen from: the region's
// haplotypes and their read likelihoods (nReads x haplotypes), and the
// position's allele likelihoods (nReads x (alleles + 1)) and support lists.
struct BreakendEvidence {
    const std::vector<const Haplotype*>* haplotypes = nullptr;
    const double* likelihoods = nullptr;
    const double* alleleLikelihoods = nullptr;
    size_t nReads = 0;
    const std::vector<std::vector<int32_t>>* support = nullptr;
};

// Appends one BNDHAP value to record per non-empty allele, in list order:
// for a breakend allele that of its selected haplotype, "." for any other
// (VCF has no empty list element). For a position where trimAlleles found a
// breakend allele.
void appendBreakendHaplotypes(const std::vector<Allele>& alleles,
                              const BreakendEvidence& evidence, VCFRecord& record);

}  // namespace plx
