// Haplotypes aligned to their region's reference window: both framed by the
// same run of N, aligned, the frame cut off again, the CIGAR completed to the
// whole window with a final deletion and its indels left-aligned. A
// haplotype that cannot be placed from the window's start without clipping
// gives false; failures of the CIGAR utilities pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "algo/haplotype/cigar.h"
#include "algo/smithwaterman/smithwaterman.h"

namespace plx {

// The frame put around both sequences.
inline constexpr std::string_view alignmentPad{kSWFlankText, kSWFlankLength};

// Aligns seq to the window ref; true when cigar (replaced) now aligns the
// whole sequence to the whole window. On false cigar is not to be used.
bool alignToReferencePadded(const char* ref, int32_t refLen, const char* seq, int32_t seqLen,
                            Cigar& cigar);

// The work area of the anchored aligner for one window and the haplotypes of
// a region: its matrices, scratch and the two framed sequences in one block
// that only grows, so that a region's haplotypes share one allocation. One
// region task uses it at a time.
struct AlignmentWorkspace {
    SWAnchorMatrices matrices;
    char* paddedReference = nullptr;
    char* paddedSequence = nullptr;
    int32_t refLen = -1;  // what the workspace was last prepared for
    int32_t maxLen = -1;
    std::unique_ptr<uint64_t[]> block;  // 8-byte aligned
    size_t capacity = 0;                // bytes in block
};

// Bytes a workspace for refLen and maxLen needs. Throws
// std::invalid_argument for a negative length or matrices whose cells
// cannot all be indexed with int32.
size_t alignmentWorkspaceBytes(int32_t refLen, int32_t maxLen);

// Sizes, lays out and initialises ws for one window of refLen bases and
// haplotypes of up to maxLen bases. A block that fits is kept; otherwise it
// is replaced by one half again as large as needed (contents not kept).
void prepareAlignmentWorkspace(AlignmentWorkspace& ws, int32_t refLen, int32_t maxLen);

// alignToReferencePadded by one anchored alignment in ws, prepared for this
// window and maxLen. The haplotypes of a region come in lexicographic order
// of their framed sequences; the row ranges (framed coordinates) say which
// rows the previous call left valid and which this one must leave for the
// next (SWPairwiseAlignment::alignAroundAnchor).
bool alignToReferencePaddedInWorkspace(const char* ref, int32_t refLen, const char* seq,
                                       int32_t seqLen, int32_t forwardValid, int32_t anchorRow,
                                       int32_t backwardValid, int32_t backwardNeeded,
                                       int32_t maxLen, Cigar& cigar, AlignmentWorkspace& ws);

}  // namespace plx
