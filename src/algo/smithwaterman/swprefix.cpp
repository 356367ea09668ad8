// The prefix aligner: exact common ends peeled off as matches, the middle
// aligned, the CIGAR stitched back together.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/smithwaterman/smithwaterman.h"
#include "base/errorformat.h"

namespace plx::SMITHWATERMAN {

namespace {

// M(n) in front of the list. True when the first element is a gap whose
// last base equals the prefix's last base, so the gap could slide left.
bool prependPrefixMatch(std::vector<uint32_t>& cigar, const char* R, const char* A, int32_t n) {
    bool slides = false;
    if (!cigar.empty()) {
        const int32_t L = int32_t(cigarLength(cigar.front()));
        const uint32_t op = cigarOp(cigar.front());
        if (op == kCigarIns)
            slides = A[n - 1 + L] == R[n - 1];
        else if (op == kCigarDel)
            slides = R[n - 1 + L] == A[n - 1];
        if (op == kCigarMatch) {
            cigar.front() = cigarElement(uint32_t(L + n), kCigarMatch);
            return false;
        }
    }
    cigar.insert(cigar.begin(), cigarElement(uint32_t(n), kCigarMatch));
    return slides;
}

// M(t) after the list. True when the last element is a gap whose base
// before it equals the base before the suffix. With nothing before the gap
// (it starts the sequences) there is nothing to compare.
bool appendSuffixMatch(std::vector<uint32_t>& cigar, const char* R, int32_t r, const char* A,
                       int32_t q, int32_t t) {
    bool slides = false;
    if (!cigar.empty()) {
        const int32_t L = int32_t(cigarLength(cigar.back()));
        const uint32_t op = cigarOp(cigar.back());
        if (op == kCigarIns && q - t - L - 1 >= 0)
            slides = R[r - t - 1] == A[q - t - L - 1];
        else if (op == kCigarDel && r - t - L - 1 >= 0)
            slides = R[r - t - L - 1] == A[q - t - 1];
    }
    appendCigarOpChecked(cigar, t, kCigarMatch);
    return slides;
}

}  // namespace

SWAlignmentResult& SWPairwiseAlignmentPrefix::align(SWAlignmentResult& result, const char* R,
                                                    int32_t r, const char* A, int32_t q,
                                                    const SWParameters& parameters,
                                                    const char* alphabet, int32_t alphabetLength) {
    // Empty sequences are refused before any peeling, which would otherwise
    // read before their start.
    if (r < 0 || q < 0)
        PLX_THROW(std::invalid_argument,
                  "Smith-Waterman: negative sequence length (reference %d, alternate %d)", r, q);
    if (r == 0) throwUntranslated<std::runtime_error>("strlen(reference) == 0");
    if (q == 0) throwUntranslated<std::runtime_error>("strlen(read) == 0");

    const OverhangStrategy s = overhangStrategy;
    const bool alterPath = alterPathFlags[0] || alterPathFlags[1] || alterPathFlags[2];
    auto alignWhole = [&] {
        SWPairwiseAlignment whole(s == LOCAL, s);
        whole.align(result, R, r, A, q, parameters, alphabet, alphabetLength);
    };
    auto alignPart = [&](OverhangStrategy partStrategy, int32_t start, int32_t refLength,
                         int32_t altLength) {
        if (alterPath) {
            SWPairwiseAlignmentWithAlterPath part(false, partStrategy);
            part.align(result, R + start, refLength, A + start, altLength, parameters, alphabet,
                       alphabetLength);
        } else {
            SWPairwiseAlignment part(false, partStrategy);
            part.align(result, R + start, refLength, A + start, altLength, parameters, alphabet,
                       alphabetLength);
        }
    };

    [&] {
        bool suffixAllowed = s == GAP_AT_BOTH_ENDS;
        if (s != GAP_AT_BOTH_ENDS && s != GAP_AT_START) {
            // The flank at the reference's start is what lets a soft-clipped
            // end be taken as an exact suffix.
            suffixAllowed = r >= kSWFlankLength && std::memcmp(R, kSWFlankText, kSWFlankLength) == 0;
            if (!suffixAllowed) return alignWhole();
        }
        int32_t p = 0;
        const int32_t shorter = std::min(r, q);
        while (p < shorter && R[p] == A[p]) ++p;
        if (p == q) {
            appendCigarOpChecked(result.cigar, q, kCigarMatch);
            result.alignmentOffset = 0;
            return;
        }
        if (p == r) {
            appendCigarOpChecked(result.cigar, q - r, kCigarIns);
            result.slideAmbiguity = prependPrefixMatch(result.cigar, R, A, r);
            result.alignmentOffset = 0;
            return;
        }
        if (trimPrefixByLengthDifference) {
            const int32_t d = r > q ? r - q : q - r;
            if (d >= p) return alignWhole();
            p -= d;
        }
        if (p == 0) return alignWhole();

        if (suffixAllowed && R[r - 1] == A[q - 1]) {
            int32_t t = 0;
            while (t < shorter && R[r - 1 - t] == A[q - 1 - t]) ++t;
            p = std::min(p, shorter - t);
            const int32_t rMiddle = r - p - t, qMiddle = q - p - t;
            const bool gapOnly = rMiddle == 0 || qMiddle == 0;
            if (rMiddle == 0)
                appendCigarOpChecked(result.cigar, qMiddle, kCigarIns);
            else if (qMiddle == 0)
                appendCigarOpChecked(result.cigar, rMiddle, kCigarDel);
            else
                alignPart(GAP_AT_BOTH_ENDS, p, rMiddle, qMiddle);
            const bool before = p > 0 && prependPrefixMatch(result.cigar, R, A, p);
            const bool after = appendSuffixMatch(result.cigar, R, r, A, q, t);
            result.slideAmbiguity = before || after;
            result.alignmentOffset = 0;
            if (!gapOnly) result.score += (p + t) * parameters.match;
            return;
        }
        alignPart(GAP_AT_START, p, r - p, q - p);
        result.alignmentOffset = 0;
        result.slideAmbiguity = prependPrefixMatch(result.cigar, R, A, p);
        result.score += p * parameters.match;
    }();

    if (retryWhole && (result.wideMarkerSeen || result.tieMarkerSeen || result.slideAmbiguity)) {
        result.cigar.clear();
        result.alignmentOffset = -1;
        result.score = 0;
        result.referenceEnd = -1;
        result.alternateEnd = -1;
        result.reservedFlag = false;
        result.wideMarkerSeen = false;
        result.tieMarkerSeen = false;
        result.slideAmbiguity = false;
        alignWhole();
    }
    return result;
}

}  // namespace plx::SMITHWATERMAN
