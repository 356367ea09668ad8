// Soft-clip extension of features: the good soft-clipped sequences of a
// region are grouped (a string joins the longest one it is a prefix of),
// each group is aligned to the reference next to where its clips start, and
// the aligned bases become position alleles weighted by the group's reads.
// Broken walks throw std::runtime_error with fixed texts; aligner errors
// pass through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/featureassembler/featurecollect.h"

namespace plx {

// An allele a soft-clip group laid on the reference.
struct PlacedAllele {
    int32_t pos = 0;
    std::string allele;
};

// One group of soft-clipped reads.
struct SoftClipExtension {
    std::string sequence;               // as stored in the tally (a leading one reversed)
    std::vector<const Read*> reads;     // sorted by address, for binary search
    std::vector<PlacedAllele> alleles;  // in laying order; none when rejected
};

struct SoftClipExtensions {
    std::vector<SoftClipExtension> leading;
    std::vector<SoftClipExtension> trailing;
};

// Groups and lays the soft clips of every region position (leading then
// trailing tally), adding the laid alleles to positions. extensions gets one
// record per position (none for an empty region).
void placeSoftClipAlleles(Locus regionStart, Locus regionEnd, const char* refBases,
                          const std::vector<SoftClipTally>& softClips,
                          std::vector<PositionAlleles>& positions,
                          std::vector<SoftClipExtensions>& extensions,
                          int32_t softClipScoreThreshold);

}  // namespace plx
