// Pairwise Smith-Waterman aligners with affine gaps: an alternate sequence
// (read, haplotype, graph branch) against a reference, giving a CIGAR, the
// alignment's start in the reference and its score. Empty sequences throw
// std::runtime_error; storage exhaustion throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/cigar.h"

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

// What an align call fills; the CIGAR list belongs to the caller and must be
// empty on entry.
struct SWAlignmentResult {
    explicit SWAlignmentResult(Cigar& list) : cigar(list) {}

    Cigar& cigar;
    int32_t alignmentOffset = -1;  // first reference base the alignment covers
    int32_t score = 0;
    int32_t referenceEnd = -1;  // row of the traceback start cell
    int32_t alternateEnd = -1;  // column of the traceback start cell
    bool reservedFlag = false;
    bool wideMarkerSeen = false;
    bool tieMarkerSeen = false;   // the path took a tied diagonal or an insertion
    bool slideAmbiguity = false;  // a peeled exact end could slide into a gap
};

// The matrices of an anchored alignment (SWPairwiseAlignment::
// alignAroundAnchor), owned by the caller and kept between the haplotypes of
// one batch. Rows stand for alternate bases, columns for reference bases;
// every matrix is row-major with n + 1 columns (n the reference length) and
// rows 0 up to the batch's longest alternate. Before a batch the caller sets
// row 0 and column 0 of forwardScore and backwardScore to 0, row 0 of
// forwardInsertionScore to -1073741824, row 0 of backwardInsertionScore to
// -1000000000, and replayFlags to 0; the aligner keeps the flags clear
// between calls.
struct SWAnchorMatrices {
    int32_t* forwardScore = nullptr;            // best path from row 0 or column 0 into the cell
    int32_t* forwardTrace = nullptr;            // 0 diagonal, +L deletion, -L insertion into it
    int32_t* forwardInsertionScore = nullptr;   // ... whose last step is an insertion
    int32_t* forwardInsertionLength = nullptr;  // length of that insertion
    // Row r, column c: the last r alternate against the last c reference
    // bases, from their first bases on to the end.
    int32_t* backwardScore = nullptr;
    int32_t* backwardTrace = nullptr;  // first step out of the cell, encoded as forwardTrace
    int32_t* backwardInsertionScore = nullptr;
    int32_t* backwardInsertionLength = nullptr;
    // 0x100: insertion open and extend tied; 0x10: deletion open and extend
    // tied; low bits: 1 deletion tied the diagonal, 2 deletion tied the
    // insertion (3 both), 4 diagonal tied the insertion.
    int32_t* backwardChoice = nullptr;
    int32_t* replayScore = nullptr;  // anchor row: join scores; below: rebuilt path scores
    int32_t* replayTrace = nullptr;  // below the anchor row: step into the cell
    uint8_t* replayFlags = nullptr;  // the cell holds a replay value of the current call
    // Scratch for the steps out of one replayed cell; any capacity of at
    // least 1 works, n + m avoids intermediate flushes.
    int32_t* candidateCells = nullptr;
    int32_t* candidateCodes = nullptr;
    int32_t* candidateScores = nullptr;
    size_t candidateCapacity = 0;
};

// Sets the state a batch starts from, as described above, in matrices for a
// reference of n bases and alternates of up to maxM bases.
void startAnchorBatch(const SWAnchorMatrices& matrices, int32_t n, int32_t maxM);

// The rows of one alternate of a sorted batch for alignAroundAnchor: what it
// may reuse of its neighbour before it, and what it fills for the one
// after. Forward rows are reused only as far as the previous call filled
// them (its anchor row), backward rows only when the previous call joined,
// and a join needs at least 3 backward rows and an anchor row of at least 1.
struct SWAnchorRows {
    int32_t validForwardRows;
    int32_t anchorRow;
    int32_t validBackwardRows;
    int32_t neededBackwardRows;
};

// One entry per alternate; alternates sorted lexicographically, no two equal.
std::vector<SWAnchorRows> planAnchorRows(const std::vector<std::string>& alternates);

// Off, and no option sets it: a debugging session sets it to have every
// alternative-path alignment print its score and traceback matrices to
// standard output.
extern std::atomic<bool> swPrintAlterPathMatrices;

// Score and traceback matrices of a scalar fill (row i: the first i
// reference bases, column j: the first j alternate bases, row-major), one
// line per row under a line of the alternate bases.
void printAlignmentMatrices(FILE* out, const int32_t* score, const int32_t* trace,
                            const char* reference, int32_t referenceLength,
                            const char* alternate, int32_t alternateLength);

namespace SMITHWATERMAN {

class SmithWaterman {
  public:
    // Aligns alternate against reference (byte arrays compared byte for byte,
    // no terminator needed). alphabet, when given, selects the substitution
    // table fill: bytes outside it mismatch everything, themselves included.
    virtual SWAlignmentResult& align(SWAlignmentResult& result, const char* reference,
                                     int32_t referenceLength, const char* alternate,
                                     int32_t alternateLength, const SWParameters& parameters,
                                     const char* alphabet = nullptr,
                                     int32_t alphabetLength = 0) = 0;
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

    // Aligns one of a batch of alternates sorted lexicographically against
    // one reference, reusing the rows its neighbours share with it.
    // Forward rows 0..validForwardRows are valid (filled for an alternate
    // with the same first validForwardRows bases); rows up to anchorRow are
    // filled. Backward rows 0..validBackwardRows - 1 are valid (filled for
    // an alternate with the same last validBackwardRows - 1 bases); with
    // neededBackwardRows >= 3 rows up to neededBackwardRows - 1 are filled
    // and the two halves joined at anchorRow = m - neededBackwardRows, else
    // anchorRow = m and the alignment comes from the forward rows alone.
    // Writes cigar (empty on entry), alignmentOffset and score. Throws
    // std::runtime_error unless the strategy is SOFTCLIP, and
    // std::invalid_argument for rows or lengths outside that contract.
    void alignAroundAnchor(SWAlignmentResult& result, const char* reference, int32_t n,
                           const char* alternate, int32_t m, const SWParameters& parameters,
                           const SWAnchorMatrices& matrices, int32_t validForwardRows,
                           int32_t anchorRow, int32_t validBackwardRows,
                           int32_t neededBackwardRows) const;

    bool localScoring;
    OverhangStrategy overhangStrategy;
    std::unique_ptr<int32_t[]> matrixBuffer;  // reused by the vectorised fill
    size_t matrixCapacity = 0;                // int32 entries in matrixBuffer

  protected:
    // The vectorised fill and its traceback in matrixBuffer.
    void alignVector(SWAlignmentResult& result, const char* reference, int32_t referenceLength,
                     const char* alternate, int32_t alternateLength, const SWParameters& parameters,
                     bool markTies);
};

// Also reports ties on its path: tieMarkerSeen is set when the path takes
// an insertion or a diagonal step that tied with a gap. The vectorised fill
// serves it too; the scalar fill with tie markers remains for local scoring,
// an alphabet and the matrix print.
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
    bool retryWhole;         // realign the whole pair plainly after a marked or ambiguous result
    bool trimPrefixByLengthDifference;
};

}  // namespace SMITHWATERMAN

}  // namespace plx
