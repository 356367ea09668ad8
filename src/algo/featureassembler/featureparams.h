// The feature graph assembler's parameter block: read-only, owned by the
// caller (a contiguous part of the callers' parameter blocks).
#pragma once

#include <cstdint>

namespace plx {

struct FeatureGraphParams {
    int32_t minClipLength = 10;            // kept bases a read clip needs to be used
    int32_t minMapQual = 20;               // mapping quality a used read needs
    int32_t minBaseQual = 15;              // a base counts only with a quality above this
    int32_t minDepth = 0;                  // depth a position needs to be examined
    int32_t minIndelSupport = 2;           // count an allele other than one base needs
    double minIndelRatio = 0.01;           // ... and its count / depth
    int32_t minSnpSupport = 2;             // count a one-base allele needs
    double minSnpRatio = 0.01;             // ... and its count / depth
    int32_t minScaffoldSupport = 0;        // scaffolds with fewer reads are dropped
    int32_t maxHaplotypes = 128;           // colours that become haplotypes, at most
    bool alignHaplotypes = true;           // realign each built haplotype to the reference
    bool extendSoftClips = true;           // collect and lay soft-clipped sequences
    int32_t softClipScoreThreshold = -10;  // per-base score a soft-clip alignment needs
};

}  // namespace plx
