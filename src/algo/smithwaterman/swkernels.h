// The fills and tracebacks behind the aligners, open to the tests and the
// benchmark: scalar fills with a traceback matrix, and the vectorised fill
// that keeps the gap matrices instead and is traced back by recomputation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/smithwaterman.h"

namespace plx::swkernel {

// Where every gap state starts: low enough never to win, high enough that a
// few extensions cannot overflow.
inline constexpr int32_t kGapStateStart = -1073741824;

// Traceback markers of the alternative-path fill, added to a step value:
// far above any gap length the aligner accepts (kMaxMarkedLength).
inline constexpr int32_t kTieMarker = 1 << 30;
inline constexpr int32_t kWideMarker = 1 << 29;
inline constexpr int32_t kMaxMarkedLength = kWideMarker - 1;

enum class ScalarFill {
    kPlain,    // byte equality, no floor (tests compare the vectorised fill with it)
    kFloored,  // byte equality, negative cells raised to 0
    kTable,    // substitution table over an alphabet
    kMarkers,  // byte equality, tie markers in the traceback matrix
};

// Fills H and the traceback matrix T, both (n + 1) x (m + 1) row-major with
// stride m + 1: T holds 0 for a diagonal step, +L for a deletion of L
// reference bases, -L for an insertion of L alternate bases (plus markers).
void fillScalar(ScalarFill kind, int32_t* H, int32_t* T, const char* reference, int32_t n,
                const char* alternate, int32_t m, const SWParameters& parameters,
                OverhangStrategy strategy, const char* alphabet = nullptr,
                int32_t alphabetLength = 0);

// Rows of the vectorised fill: H, V (deletion states) and W (insertion
// states) share the row stride, a multiple of the widest usable kernel's
// lane count (4, 8 or 16) not below m + 1; row i of a matrix starts at
// matrix + i * stride, aligned to that kernel's vectors. H has one vector
// of readable entries before its row 0. profile holds five rows (A, C, G,
// T, N) whose column j >= 1 is the substitution score of that base against
// alternate byte j - 1.
struct VectorMatrices {
    int32_t* H = nullptr;
    int32_t* V = nullptr;
    int32_t* W = nullptr;
    int32_t* profile = nullptr;
    size_t stride = 0;
};

// Profile row of each reference byte: A, C, G, T their own, any other byte
// the N row (so it matches only an N in the alternate).
inline constexpr std::array<uint8_t, 256> kProfileRowOfBase = [] {
    std::array<uint8_t, 256> rows{};
    for (auto& r : rows) r = 4;
    rows['A'] = 0;
    rows['C'] = 1;
    rows['G'] = 2;
    rows['T'] = 3;
    return rows;
}();

// int32 entries a vectorised block for n x m needs (alignment included);
// throws std::invalid_argument when it cannot be addressed.
size_t vectorBlockEntries(int32_t n, int32_t m);
// Lays the matrices out in a block of vectorBlockEntries(n, m) entries.
VectorMatrices layoutVectorBlock(int32_t* block, int32_t n, int32_t m);

// The vectorised fill: AVX-512, AVX2 or SSE4.1 where the processor has it,
// else SSE2. The kernels give identical matrices.
void fillVector(const VectorMatrices& mx, const char* reference, int32_t n, const char* alternate,
                int32_t m, const SWParameters& parameters, OverhangStrategy strategy);
void fillVectorSSE2(const VectorMatrices& mx, const char* reference, int32_t n,
                    const char* alternate, int32_t m, const SWParameters& parameters,
                    OverhangStrategy strategy);
void fillVectorSSE41(const VectorMatrices& mx, const char* reference, int32_t n,
                     const char* alternate, int32_t m, const SWParameters& parameters,
                     OverhangStrategy strategy);
void fillVectorAVX2(const VectorMatrices& mx, const char* reference, int32_t n,
                    const char* alternate, int32_t m, const SWParameters& parameters,
                    OverhangStrategy strategy);
void fillVectorAVX512(const VectorMatrices& mx, const char* reference, int32_t n,
                      const char* alternate, int32_t m, const SWParameters& parameters,
                      OverhangStrategy strategy);
// Whether the processor and the operating system run these kernels.
bool vectorAVX2Usable();
bool vectorAVX512Usable();
// The rows after row 0: the kernels' shared entry (all write every column
// of the stride).
void fillVectorRowsSSE2(const VectorMatrices& mx, const char* reference, int32_t n,
                        const SWParameters& parameters, bool gapBoundary);
void fillVectorRowsSSE41(const VectorMatrices& mx, const char* reference, int32_t n,
                         const SWParameters& parameters, bool gapBoundary);
void fillVectorRowsAVX2(const VectorMatrices& mx, const char* reference, int32_t n,
                        const SWParameters& parameters, bool gapBoundary);
void fillVectorRowsAVX512(const VectorMatrices& mx, const char* reference, int32_t n,
                          const SWParameters& parameters, bool gapBoundary);

// Where the anchored aligner's gap states start, forward and backward, and
// the bits of its backward choice codes (SWAnchorMatrices::backwardChoice).
inline constexpr int32_t kAnchorForwardGapStart = -1073741824;
inline constexpr int32_t kAnchorBackwardGapStart = -1000000000;
inline constexpr int32_t kAnchorInsertionTie = 0x100;
inline constexpr int32_t kAnchorDeletionTie = 0x10;
inline constexpr int32_t kAnchorChoiceTieMask = 7;

// The fills of the anchored aligner (SWPairwiseAlignment::alignAroundAnchor)
// in its matrices: forward rows from..to of alternate A against reference R
// (n bases), and backward rows from..to of the last bases of A (m bases).
// Every kernel writes the same cells with the same values; the vector
// kernels take scores small enough for their lane scans and leave the rest
// to the scalar one.
enum class AnchorFillKernel { kScalar, kAVX2, kAVX512 };
// The kernel the fills use: the widest this processor runs, at most the cap.
AnchorFillKernel anchorFillKernel();
// Caps the kernel for the whole process (tests and the benchmark compare the
// kernels on one processor); kAVX512 lifts the cap.
void capAnchorFillKernel(AnchorFillKernel most);
void fillAnchorForward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                       int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorBackward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                        int32_t m, int32_t from, int32_t to, const SWParameters& parameters);
// The kernels behind them; the vector ones only where anchorFillKernel()
// allows them.
void fillAnchorForwardScalar(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                             int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorBackwardScalar(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                              int32_t m, int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorForwardAVX2(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                           int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorBackwardAVX2(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                            int32_t m, int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorForwardAVX512(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                             int32_t from, int32_t to, const SWParameters& parameters);
void fillAnchorBackwardAVX512(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                              int32_t m, int32_t from, int32_t to, const SWParameters& parameters);

// Start cell, walk and CIGAR into result from a traceback matrix (decoding
// the markers into tieMarkerSeen and wideMarkerSeen).
void tracebackMatrix(SWAlignmentResult& result, const int32_t* H, const int32_t* T, int32_t n,
                     int32_t m, OverhangStrategy strategy);
// The same from the vectorised fill, recomputing each step; with markTies,
// tieMarkerSeen as the tie markers on the path would set it (an insertion,
// or a diagonal step tied with a gap state).
void tracebackVector(SWAlignmentResult& result, const VectorMatrices& mx, const char* reference,
                     int32_t n, int32_t m, const SWParameters& parameters,
                     OverhangStrategy strategy, bool markTies = false);

}  // namespace plx::swkernel
