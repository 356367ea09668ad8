// Pairwise Smith-Waterman aligners with affine gaps: an alternate sequence
// (read, haplotype, graph branch) against a reference, giving a CIGAR, the
// alignment's start in the reference and its score. Empty sequences throw
// std::runtime_error; storage exhaustion throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plx {

// Every value is added to a score: mismatch and gap values are negative. A
// gap of length L scores gapOpen + (L - 1) * gapExtend.
struct SWParameters {
    int32_t match;
    int32_t mismatch;
    int32_t gapOpen;
    int32_t gapExtend;
};

// The scores of haplotype and read alignment, and the flank callers put
// around both sequences before the prefix aligner; read-only.
inline constexpr SWParameters kDefaultSWParameters{200, -150, -260, -11};
inline constexpr char kSWFlankText[] = "NNNNNNNNNN";
inline constexpr int32_t kSWFlankLength = 10;

// How the two ends of an alignment are treated.
enum OverhangStrategy : int32_t {
    SOFTCLIP = 0,          // free ends; alternate bases beyond the path are soft-clipped
    GAP_AT_BOTH_ENDS = 1,  // global: both sequences aligned end to end
    GAP_AT_START = 2,      // leading gaps scored, the reference's tail free
    ABSORB_OVERHANG = 3,   // as SOFTCLIP, leading overhang folded into the first element
    LOCAL = 4,             // best-scoring local alignment (with localScoring)
};

// CIGAR elements are length << 4 | op with the BAM op numbers.
enum : uint32_t { kSWCigarM = 0, kSWCigarI = 1, kSWCigarD = 2, kSWCigarS = 4 };

inline uint32_t swCigarOp(uint32_t element) {
    return element & 0xf;
}
inline uint32_t swCigarLength(uint32_t element) {
    return element >> 4;
}

// Appends (op, length) to a CIGAR list: nothing for length <= 0, merged into
// the last element when that has the same op.
void appendCigarElement(std::vector<uint32_t>& cigar, uint32_t op, int64_t length);

// What an align call fills; the CIGAR list belongs to the caller and must be
// empty on entry.
struct SWAlignmentResult {
    explicit SWAlignmentResult(std::vector<uint32_t>& list) : cigar(list) {}

    std::vector<uint32_t>& cigar;
    int32_t alignmentOffset = -1;  // first reference base the alignment covers
    int32_t score = 0;
    int32_t referenceEnd = -1;  // row of the traceback start cell
    int32_t alternateEnd = -1;  // column of the traceback start cell
    bool reservedFlag = false;
    bool wideMarkerSeen = false;
    bool tieMarkerSeen = false;  // the path took a tied diagonal or an insertion
    bool slideAmbiguity = false;  // a peeled exact end could slide into a gap
};

namespace SMITHWATERMAN {

class SmithWaterman {
  public:
    // Aligns alternate against reference (byte arrays compared byte for byte,
    // no terminator needed). alphabet, when given, selects the substitution
    // table fill: bytes outside it mismatch everything, themselves included.
    virtual SWAlignmentResult& align(SWAlignmentResult& result, const char* reference,
                                     int32_t referenceLength, const char* alternate,
                                     int32_t alternateLength, const SWParameters& parameters,
                                     const char* alphabet = nullptr, int32_t alphabetLength = 0) = 0;
    virtual ~SmithWaterman() = default;
};

// The plain aligner: the vectorised fill in a block kept between calls, or
// a scalar fill with a traceback matrix for local scoring or an alphabet.
// One object serves one thread at a time.
class SWPairwiseAlignment : public SmithWaterman {
  public:
    SWPairwiseAlignment(bool localScoring, OverhangStrategy overhangStrategy)
        : localScoring(localScoring), overhangStrategy(overhangStrategy) {}

    SWAlignmentResult& align(SWAlignmentResult& result, const char* reference,
                             int32_t referenceLength, const char* alternate,
                             int32_t alternateLength, const SWParameters& parameters,
                             const char* alphabet = nullptr, int32_t alphabetLength = 0) override;

    bool localScoring;
    OverhangStrategy overhangStrategy;
    std::unique_ptr<int32_t[]> matrixBuffer;  // reused by the vectorised fill
    size_t matrixCapacity = 0;                // int32 entries in matrixBuffer
};

// Also reports ties on its path: tieMarkerSeen is set when the path takes
// an insertion or a diagonal step that tied with a gap.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
  public:
    using SWPairwiseAlignment::SWPairwiseAlignment;

    SWAlignmentResult& align(SWAlignmentResult& result, const char* reference,
                             int32_t referenceLength, const char* alternate,
                             int32_t alternateLength, const SWParameters& parameters,
                             const char* alphabet = nullptr, int32_t alphabetLength = 0) override;
};

// For sequences expected to share long exact ends (haplotypes against their
// reference window, both in the flank text): takes the exact common prefix
// and, where allowed, suffix as matches and aligns only the middle. Holds
// only its settings.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
  public:
    SWPairwiseAlignmentPrefix(OverhangStrategy overhangStrategy, bool alterPath, bool retryWhole,
                              bool trimPrefixByLengthDifference)
        : overhangStrategy(overhangStrategy),
          alterPathFlags{alterPath, alterPath, alterPath},
          retryWhole(retryWhole),
          trimPrefixByLengthDifference(trimPrefixByLengthDifference) {}

    SWAlignmentResult& align(SWAlignmentResult& result, const char* reference,
                             int32_t referenceLength, const char* alternate,
                             int32_t alternateLength, const SWParameters& parameters,
                             const char* alphabet = nullptr, int32_t alphabetLength = 0) override;

    OverhangStrategy overhangStrategy;
    bool alterPathFlags[3];  // any set: the middle goes to the alternative-path aligner
    bool retryWhole;  // realign the whole pair plainly after a marked or ambiguous result
    bool trimPrefixByLengthDifference;
};

}  // namespace SMITHWATERMAN

}  // namespace plx
