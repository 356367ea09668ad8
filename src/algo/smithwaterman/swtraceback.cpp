// Tracebacks: the start cell by strategy, the walk towards the origin, and
// the CIGAR built from the end of the alignment and reversed at the end.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "algo/smithwaterman/swkernels.h"

namespace plx::swkernel {

namespace {

// step(i, j) gives 0 for a diagonal step, +L for a deletion of L reference
// bases, -L for an insertion of L alternate bases, ending at (i, j).
template <class Step>
void walk(SWAlignmentResult& result, const int32_t* H, size_t stride, int32_t n, int32_t m,
          OverhangStrategy strategy, Step step) {
    auto score = [H, stride](int32_t i, int32_t j) { return H[size_t(i) * stride + j]; };

    int32_t bi = n, bj = m;
    if (strategy == LOCAL) {
        int64_t best = INT64_MIN;
        for (int32_t i = 0; i <= n; ++i) {
            const int32_t* row = H + size_t(i) * stride;
            for (int32_t j = 0; j <= m; ++j) {
                if (row[j] > best ||
                    (row[j] == best && std::abs(i - j) < std::abs(int64_t(bi) - bj))) {
                    best = row[j];
                    bi = i;
                    bj = j;
                }
            }
        }
    } else if (strategy != GAP_AT_BOTH_ENDS) {
        // Ties in the last column go to the later row; in the last row to the
        // cell nearer the main diagonal.
        bi = 0;
        for (int32_t i = 1; i <= n; ++i)
            if (score(i, m) >= score(bi, m)) bi = i;
        if (strategy == SOFTCLIP || strategy == ABSORB_OVERHANG) {
            for (int32_t j = 0; j <= m; ++j) {
                const int32_t s = score(n, j), best = score(bi, bj);
                if (s > best || (s == best && std::abs(int64_t(n) - j) < std::abs(int64_t(bi) - bj))) {
                    bi = n;
                    bj = j;
                }
            }
        }
    }
    result.score = score(bi, bj);
    result.referenceEnd = bi;
    result.alternateEnd = bj;

    std::vector<uint32_t>& cigar = result.cigar;
    const bool clipEnds = strategy == SOFTCLIP || strategy == LOCAL;
    if (clipEnds) appendCigarOpChecked(cigar, int64_t(m) - bj, kCigarSoftClip);

    int32_t i = bi, j = bj;
    int64_t op = -1, pending = 0;
    auto take = [&](uint32_t next, int64_t length) {
        if (int64_t(next) == op) {
            pending += length;
            return;
        }
        if (op >= 0) appendCigarOpChecked(cigar, pending, uint32_t(op));
        op = next;
        pending = length;
    };
    if (!(strategy == LOCAL && score(i, j) == 0)) {
        if (j == 0 && i > 0) {
            take(kCigarDel, i);
            i = 0;
        } else if (i == 0 && j > 0) {
            take(kCigarIns, j);
            j = 0;
        }
        while (i > 0 && j > 0) {
            if (strategy == LOCAL && score(i, j) == 0) break;
            const int32_t t = step(i, j);
            if (t == 0) {
                take(kCigarMatch, 1);
                --i;
                --j;
            } else if (t > 0) {
                take(kCigarDel, t);
                i -= t;
            } else {
                take(kCigarIns, -int64_t(t));
                j += t;
            }
        }
    }

    if (strategy == ABSORB_OVERHANG) {
        if (op >= 0) appendCigarOpChecked(cigar, pending + j, uint32_t(op));
        result.alignmentOffset = i - j;
    } else {
        if (op >= 0) appendCigarOpChecked(cigar, pending, uint32_t(op));
        if (clipEnds) {
            appendCigarOpChecked(cigar, j, kCigarSoftClip);
            result.alignmentOffset = i;
        } else {
            if (i > 0)
                appendCigarOpChecked(cigar, i, kCigarDel);
            else
                appendCigarOpChecked(cigar, j, kCigarIns);
            result.alignmentOffset = 0;
        }
    }
    std::reverse(cigar.begin(), cigar.end());
}

}  // namespace

void tracebackMatrix(SWAlignmentResult& result, const int32_t* H, const int32_t* T, int32_t n,
                     int32_t m, OverhangStrategy strategy) {
    const size_t stride = size_t(m) + 1;
    walk(result, H, stride, n, m, strategy, [&](int32_t i, int32_t j) {
        int32_t t = T[size_t(i) * stride + j];
        if (t >= kTieMarker) {
            t -= kTieMarker;
            result.tieMarkerSeen = true;
        }
        if (t >= kWideMarker) {
            t -= kWideMarker;
            result.wideMarkerSeen = true;
        }
        if (t <= -kTieMarker) {
            t += kTieMarker;
            result.tieMarkerSeen = true;
        }
        if (t <= -kWideMarker) {
            t += kWideMarker;
            result.wideMarkerSeen = true;
        }
        return t;
    });
}

void tracebackVector(SWAlignmentResult& result, const VectorMatrices& mx, const char* reference,
                     int32_t n, int32_t m, const SWParameters& p, OverhangStrategy strategy,
                     bool markTies) {
    const size_t S = mx.stride;
    walk(result, mx.H, S, n, m, strategy, [&](int32_t i, int32_t j) -> int32_t {
        const size_t cell = size_t(i) * S + j;
        const int64_t h = mx.H[cell];
        const int32_t sub = mx.profile[size_t(kProfileRowOfBase[uint8_t(reference[i - 1])]) * S + j];
        if (h == int64_t(mx.H[cell - S - 1]) + sub) {
            // The diagonal wins ties, so it tied when a gap state reaches it.
            if (markTies && h == std::max(mx.V[cell], mx.W[cell])) result.tieMarkerSeen = true;
            return 0;
        }
        // A gap extends as far as the states match an extension exactly, as
        // the fill's tie rule keeps extensions.
        if (h == mx.W[cell]) {
            if (markTies) result.tieMarkerSeen = true;
            int32_t length = 1;
            while (length < j && mx.W[cell - length] == h - int64_t(length) * p.gapExtend) ++length;
            return -length;
        }
        int32_t length = 1;
        while (length < i && mx.V[cell - length * S] == h - int64_t(length) * p.gapExtend) ++length;
        return length;
    });
}

}  // namespace plx::swkernel
