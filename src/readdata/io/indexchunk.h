// Chunks of an index answer: ranges of (virtual) file offsets, shared by the
// .bai, .tbi and .idx indexes.
#pragma once

#include <cstdint>
#include <vector>

namespace plx {

// A pair of virtual offsets, end exclusive. In the metadata pseudo-bin the
// same pair carries other values.
struct BamIndexChunk {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool operator==(const BamIndexChunk&) const = default;
};

// Sorts by (begin, end) as signed numbers and merges a chunk into its
// predecessor when (predecessor end >> shift) >= (chunk begin >> shift); an
// empty list becomes the single chunk (0, 0).
void mergeChunks(std::vector<BamIndexChunk>& chunks, unsigned shift);

}  // namespace plx
