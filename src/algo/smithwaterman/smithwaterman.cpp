// The aligners: argument checks and the choice of fill and traceback.
#include "algo/smithwaterman/smithwaterman.h"

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/smithwaterman/swkernels.h"
#include "base/errorformat.h"

namespace plx {

// Each align call checks the lengths, picks one fill, lets the matching traceback write into the
// caller's result and returns that same result. Local scoring or an alphabet goes to a scalar
// fill, whose matrices live for one call. Other input goes to the vectorised fill in a block the
// aligner object keeps, so an object holds state between calls. The plain aligner first tries a
// string search on soft-clip input, while the alternative-path aligner has the traceback mark ties
// and falls back to a scalar fill when this flag asks for a print.
std::atomic<bool> swPrintAlterPathMatrices{false};

void printAlignmentMatrices(FILE* out, const int32_t* score, const int32_t* trace,
                            const char* reference, int32_t referenceLength,
                            const char* alternate, int32_t alternateLength) {
    std::fprintf(out, "%19s", "");
    for (int32_t j = 0; j < alternateLength; ++j) std::fprintf(out, " %25c", alternate[j]);
    std::fputc('\n', out);
    // Row 0 and column 0 stand for empty prefixes, so a row has one cell more than the alternate
    // has bases, and row i is labelled with reference[i - 1].
    const size_t columns = size_t(alternateLength) + 1;
    for (int32_t i = 0; i <= referenceLength; ++i) {
        std::fprintf(out, "%c  ", i == 0 ? ' ' : reference[i - 1]);
        for (size_t j = 0; j < columns; ++j) {
            const size_t cell = size_t(i) * columns + j;
            std::fprintf(out, " %+15d|%-+5d", score[cell], trace[cell]);
        }
        std::fputc('\n', out);
    }
}

namespace SMITHWATERMAN {

namespace {

// Runs before any matrix is sized, because the size_t casts further on would turn a negative
// length into a huge one. Callers can tell the cases apart by type: negative lengths give
// std::invalid_argument, empty sequences std::runtime_error.
void checkLengths(int32_t referenceLength, int32_t alternateLength) {
    if (referenceLength < 0 || alternateLength < 0)
        PLX_THROW(std::invalid_argument,
                  "Smith-Waterman: negative sequence length (reference %d, alternate %d)",
                  referenceLength, alternateLength);
    if (referenceLength == 0) throwUntranslated<std::runtime_error>("strlen(reference) == 0");
    if (alternateLength == 0) throwUntranslated<std::runtime_error>("strlen(read) == 0");
}

// Score and traceback matrices of a scalar fill, zeroed.
struct ScalarMatrices {
    ScalarMatrices(int32_t n, int32_t m) {
        size_t cells = 0;
        // The product is checked before either vector allocates, and the second test keeps the
        // bytes of both matrices together within size_t. For n = 3 and m = 2 there are 4 * 3 = 12
        // cells in each.
        if (__builtin_mul_overflow(size_t(n) + 1, size_t(m) + 1, &cells) ||
            cells > SIZE_MAX / sizeof(int32_t) / 2)
            PLX_THROW(std::invalid_argument,
                      "Smith-Waterman matrices for %d reference and %d alternate bases are too "
                      "large",
                      n, m);
        H.assign(cells, 0);
        T.assign(cells, 0);
    }
    std::vector<int32_t> H, T;
};

// Soft-clip alignment of an alternate found whole in the reference: with
// every gap and mismatch scoring below a match, only exact placements reach
// m matches, and the fill's traceback takes the last of them. Off for
// non-ACGT alternate bytes, which the profile matches differently.
bool alignExactSoftClip(SWAlignmentResult& result, const char* reference, int32_t n,
                        const char* alternate, int32_t m, const SWParameters& p) {
    // The shortcut holds only if nothing can equal m matches: a mismatch must score less than a
    // match and opening a gap must cost something. The product is formed in 64 bits, so m *
    // p.match below cannot overflow; with a match of 200 the limit is 5368709 bases.
    if (m > n || p.match <= 0 || p.mismatch >= p.match || p.gapOpen >= 0 || p.gapExtend > 0 ||
        int64_t(m) * p.match > INT32_MAX / 2)
        return false;
    for (int32_t j = 0; j < m; ++j) {
        const char c = alternate[j];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    // rfind gives the last placement, as a tie in the last row goes to the later column. ACGT in
    // ACGTACGT is found at 4, which gives offset 4, reference end 8, CIGAR 4M and, at 200 a match,
    // score 800.
    const size_t at = std::string_view(reference, size_t(n)).rfind(std::string_view(alternate, size_t(m)));
    if (at == std::string_view::npos) return false;
    result.score = m * p.match;
    result.referenceEnd = int32_t(at) + m;
    result.alternateEnd = m;
    appendCigarOpChecked(result.cigar, m, kCigarMatch);
    result.alignmentOffset = int32_t(at);
    return true;
}

}  // namespace

SWAlignmentResult& SWPairwiseAlignment::align(SWAlignmentResult& result, const char* reference,
                                              int32_t referenceLength, const char* alternate,
                                              int32_t alternateLength,
                                              const SWParameters& parameters,
                                              const char* alphabet, int32_t alphabetLength) {
    checkLengths(referenceLength, alternateLength);
    // Local scoring wins over an alphabet when both are given. This branch comes before the exact
    // search, which knows neither a score floor nor a substitution table.
    if (localScoring || alphabet) {
        ScalarMatrices mx(referenceLength, alternateLength);
        swkernel::fillScalar(localScoring ? swkernel::ScalarFill::kFloored
                                          : swkernel::ScalarFill::kTable,
                             mx.H.data(), mx.T.data(), reference, referenceLength, alternate,
                             alternateLength, parameters, overhangStrategy, alphabet,
                             alphabetLength);
        swkernel::tracebackMatrix(result, mx.H.data(), mx.T.data(), referenceLength,
                                  alternateLength, overhangStrategy);
        return result;
    }
    if (overhangStrategy == SOFTCLIP &&
        alignExactSoftClip(result, reference, referenceLength, alternate, alternateLength,
                           parameters))
        return result;
    alignVector(result, reference, referenceLength, alternate, alternateLength, parameters, false);
    return result;
}

void SWPairwiseAlignment::alignVector(SWAlignmentResult& result, const char* reference,
                                      int32_t referenceLength, const char* alternate,
                                      int32_t alternateLength, const SWParameters& parameters,
                                      bool markTies) {
    // The block only grows, with some room so that slightly longer pairs do
    // not reallocate; its contents are not kept.
    const size_t needed = swkernel::vectorBlockEntries(referenceLength, alternateLength);
    if (needed > matrixCapacity) {
        // The old block is freed first, so the two never exist together, and the capacity drops to
        // 0 before the allocation. If new throws, the object is left with no block and capacity 0,
        // and the next call allocates again.
        matrixBuffer.reset();
        matrixCapacity = 0;
        matrixBuffer.reset(new int32_t[needed + 512]);
        matrixCapacity = needed + 512;
    }
    const swkernel::VectorMatrices mx =
        swkernel::layoutVectorBlock(matrixBuffer.get(), referenceLength, alternateLength);
    swkernel::fillVector(mx, reference, referenceLength, alternate, alternateLength, parameters,
                         overhangStrategy);
    swkernel::tracebackVector(result, mx, reference, referenceLength, alternateLength, parameters,
                              overhangStrategy, markTies);
}

SWAlignmentResult& SWPairwiseAlignmentWithAlterPath::align(
    SWAlignmentResult& result, const char* reference, int32_t referenceLength,
    const char* alternate, int32_t alternateLength, const SWParameters& parameters,
    const char* alphabet, int32_t alphabetLength) {
    checkLengths(referenceLength, alternateLength);
    // Gap lengths share the traceback value with the markers.
    if (referenceLength > swkernel::kMaxMarkedLength ||
        alternateLength > swkernel::kMaxMarkedLength)
        PLX_THROW(std::invalid_argument,
                  "Smith-Waterman: sequences of %d and %d bases are too long for the "
                  "alternative-path aligner",
                  referenceLength, alternateLength);
    // Read once, so that the choice of fill and the print at the end agree even if another thread
    // changes the flag during the call. Relaxed order is enough because no other data depends on
    // it.
    const bool printMatrices = swPrintAlterPathMatrices.load(std::memory_order_relaxed);
    if (!localScoring && !alphabet && !printMatrices) {
        // The vectorised fill's traceback finds the ties the markers record.
        result.reservedFlag = false;
        alignVector(result, reference, referenceLength, alternate, alternateLength, parameters,
                    true);
        return result;
    }
    ScalarMatrices mx(referenceLength, alternateLength);
    swkernel::ScalarFill kind = swkernel::ScalarFill::kMarkers;
    // The floored and table fills replace the marker fill, also when matrices are printed.
    // reservedFlag is cleared only for the marker fill and the vector path; otherwise it keeps the
    // caller's value.
    if (localScoring)
        kind = swkernel::ScalarFill::kFloored;
    else if (alphabet)
        kind = swkernel::ScalarFill::kTable;
    else
        result.reservedFlag = false;
    swkernel::fillScalar(kind, mx.H.data(), mx.T.data(), reference, referenceLength, alternate,
                         alternateLength, parameters, overhangStrategy, alphabet, alphabetLength);
    swkernel::tracebackMatrix(result, mx.H.data(), mx.T.data(), referenceLength, alternateLength,
                              overhangStrategy);
    if (printMatrices)
        printAlignmentMatrices(stdout, mx.H.data(), mx.T.data(), reference, referenceLength,
                               alternate, alternateLength);
    return result;
}

}  // namespace SMITHWATERMAN

}  // namespace plx
