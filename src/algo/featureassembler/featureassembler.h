// The feature graph assembler: candidate haplotypes of one active region
// without a k-mer graph. The alleles the reads show at each position and
// their soft clips laid on the reference become features, the reads link
// them into scaffolds, and the scaffolds' colours become haplotypes. Stage
// errors (std::runtime_error with fixed texts, aligner errors) propagate with
// nothing added to the caller's result set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/featureassembler/featureparams.h"
#include "algo/featureassembler/scaffold.h"
#include "algo/haplotype/haplotype.h"

namespace plx {

// The order in which a region's haplotypes are offered: the reference
// first, then the higher score (compared as the integer part of
// score x 1000000, in 64 bits: scores are read counts and deep regions pass
// 2^31 / 1000000), then the shorter, then byte-wise.
bool compareHaplotypePriority(const Haplotype& a, const Haplotype& b);

class FeatureGraphAssembler {
  public:
    // params is borrowed and read only; any non-zero debugFlags prints the
    // colour coverage, bit 4 the detailed trace (both on stderr).
    FeatureGraphAssembler(const FeatureGraphParams* params, int32_t debugFlags)
        : params(params), debugFlags(debugFlags) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the haplotypes of the region of referenceHaplotype (its bases,
    // location and reference flag) that clips show to result, in priority
    // order.
    void assemble(const Haplotype& referenceHaplotype, const std::vector<ReadClip>& clips,
                  AssemblyResultSet& result) const;

    const FeatureGraphParams* params;
    int32_t debugFlags;
};

// The reference of [regionStart, regionEnd) (refBases) with the allele
// alleles[f] of each feature f where it is >= 0 and every single feature's
// allele applied; with alignHaplotypes its CIGAR comes from the padded
// alignment to the reference. Location and score are left to the caller.
std::unique_ptr<Haplotype> buildFeatureHaplotype(const std::vector<PositionAlleles>& features,
                                                 const std::vector<int32_t>& alleles,
                                                 const std::vector<PositionAlleles>& singleFeatures,
                                                 Locus regionStart, Locus regionEnd,
                                                 const char* refBases, bool alignHaplotypes);

}  // namespace plx
