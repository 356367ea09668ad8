// Reducing an assembly's input and output: read clips thinned to an even
// coverage before the graphs are built, and candidate haplotypes ranked by
// the read sequences only they contain.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/kmergraph/readsequencelist.h"
#include "algo/vcall/readclip.h"

namespace plx {

// One ranked haplotype.
struct HapCoverInfo {
    int32_t hapIndex;               // position in the list ranked
    int32_t coverCount;             // read sequences it contains
    int32_t initialUniqueCount;     // ... that no other haplotype contains
    int32_t uniqueCount;            // ... that no haplotype ranked above it contains
    int32_t cumulativeUniqueCount;  // uniqueCount summed over this and the entries before
};

// Replaces out with one entry per haplotype, best first: repeatedly the
// haplotype with the fewest read sequences of its own (then the fewest
// covered, then the lowest index) is dropped, and the drop order reversed.
// Every sequence of reads counts, the reference and alleles included.
void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                  std::vector<HapCoverInfo>& out);

// Replaces out with a subset of clips (copies, mate links untouched) of
// about depth times the region's length in read lengths: clips are binned
// by start, and every bin above a common cap keeps a fixed pseudo-random
// choice of cap clips. Deterministic: every oversized bin is shuffled by the
// same draws.
void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                       int32_t refLength, int32_t depth);

}  // namespace plx
