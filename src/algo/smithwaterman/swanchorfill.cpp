// The anchored aligner's fills: the scalar kernel, one row after the
// other, the diagonal and the insertion for the whole row first, then the
// running deletion along it; and the choice of the kernel.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "algo/smithwaterman/swkernels.h"

namespace plx::swkernel {

// Forward rows from..to: the recurrence of the plain fill with rows for
// alternate bases. The diagonal and the insertion (vertical) come first for
// the whole row, then the running deletion along it.
void fillAnchorForwardScalar(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                             int32_t from, int32_t to, const SWParameters& p) {
    const size_t w = size_t(n) + 1;
    const int32_t open = p.gapOpen, extend = p.gapExtend;
    for (int32_t i = from; i <= to; ++i) {
        const size_t row = size_t(i) * w, prev = row - w;
        int32_t* __restrict F = mx.forwardScore + row;
        int32_t* __restrict T = mx.forwardTrace + row;
        int32_t* __restrict FI = mx.forwardInsertionScore + row;
        int32_t* __restrict FL = mx.forwardInsertionLength + row;
        const int32_t* __restrict Fp = mx.forwardScore + prev;
        const int32_t* __restrict FIp = mx.forwardInsertionScore + prev;
        const int32_t* __restrict FLp = mx.forwardInsertionLength + prev;
        const char a = A[i - 1];
        for (int32_t j = 1; j <= n; ++j) {
            const int32_t diag = Fp[j - 1] + (R[j - 1] == a ? p.match : p.mismatch);
            const int32_t insOpen = Fp[j] + open, insExtend = FIp[j] + extend;
            const bool extended = insExtend >= insOpen;
            const int32_t ins = extended ? insExtend : insOpen;
            const int32_t insLength = extended ? FLp[j] + 1 : 1;
            FI[j] = ins;
            FL[j] = insLength;
            const bool diagonal = diag >= ins;
            F[j] = diagonal ? diag : ins;
            T[j] = diagonal ? 0 : -insLength;
        }
        int32_t del = kAnchorForwardGapStart, delLength = 0;
        for (int32_t j = 1; j <= n; ++j) {
            const int32_t delOpen = F[j - 1] + open, delExtend = del + extend;
            if (delExtend >= delOpen) {
                del = delExtend;
                ++delLength;
            } else {
                del = delOpen;
                delLength = 1;
            }
            // The diagonal wins a tie with a gap, the insertion a tie
            // between the two gaps.
            if (del > F[j]) {
                F[j] = del;
                T[j] = delLength;
            }
        }
    }
}

// Backward rows from..to: row r aligns A[m - r] onwards against R[n - c]
// onwards. A tie prefers the deletion, then the diagonal over an
// insertion; every tie is recorded so that the replay can follow the
// forward rules.
void fillAnchorBackwardScalar(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                              int32_t m, int32_t from, int32_t to, const SWParameters& p) {
    const size_t w = size_t(n) + 1;
    const int32_t open = p.gapOpen, extend = p.gapExtend;
    for (int32_t r = from; r <= to; ++r) {
        const size_t row = size_t(r) * w, prev = row - w;
        int32_t* __restrict B = mx.backwardScore + row;
        int32_t* __restrict T = mx.backwardTrace + row;
        int32_t* __restrict BI = mx.backwardInsertionScore + row;
        int32_t* __restrict BL = mx.backwardInsertionLength + row;
        int32_t* __restrict C = mx.backwardChoice + row;
        const int32_t* __restrict Bp = mx.backwardScore + prev;
        const int32_t* __restrict BIp = mx.backwardInsertionScore + prev;
        const int32_t* __restrict BLp = mx.backwardInsertionLength + prev;
        const char a = A[m - r];
        for (int32_t c = 1; c <= n; ++c) {
            const int32_t diag = Bp[c - 1] + (R[n - c] == a ? p.match : p.mismatch);
            const int32_t insOpen = Bp[c] + open, insExtend = BIp[c] + extend;
            const bool extended = insExtend >= insOpen;
            const int32_t ins = extended ? insExtend : insOpen;
            const int32_t insLength = extended ? BLp[c] + 1 : 1;
            BI[c] = ins;
            BL[c] = insLength;
            const bool insertion = ins > diag;
            B[c] = insertion ? ins : diag;
            T[c] = insertion ? -insLength : 0;
            C[c] = (insOpen == insExtend ? kAnchorInsertionTie : 0) |
                   (!insertion && diag == ins ? 4 : 0);
        }
        int32_t del = kAnchorBackwardGapStart, delLength = 0;
        for (int32_t c = 1; c <= n; ++c) {
            const int32_t delOpen = B[c - 1] + open, delExtend = del + extend;
            if (delExtend < delOpen) {
                del = delOpen;
                delLength = 1;
            } else {
                del = delExtend;
                ++delLength;
            }
            int32_t code = C[c] | (delOpen == delExtend ? kAnchorDeletionTie : 0);
            if (del >= B[c]) {
                const int32_t diag = Bp[c - 1] + (A[m - r] == R[n - c] ? p.match : p.mismatch);
                code =
                    (code & ~kAnchorChoiceTieMask) | (del == diag ? 1 : 0) | (del == BI[c] ? 2 : 0);
                B[c] = del;
                T[c] = delLength;
            }
            C[c] = code;
        }
    }
}

namespace {

std::atomic<AnchorFillKernel> kernelCap{AnchorFillKernel::kAVX512};

// The kernel for rows up to `rows` of an n-column matrix. The vector
// kernels' lane scans start from -2^30 and add up to 16 gap values to it,
// which must neither wrap nor reach a score: they are exact while scores
// stay within 2^29 in size, and a score is at most (rows + n) times the
// largest parameter. Larger values go to the scalar kernel.
AnchorFillKernel kernelFor(int32_t n, int32_t rows, const SWParameters& p) {
    const AnchorFillKernel kernel = anchorFillKernel();
    if (kernel == AnchorFillKernel::kScalar) return kernel;
    const int64_t largest =
        std::max({std::abs(int64_t(p.match)), std::abs(int64_t(p.mismatch)),
                  std::abs(int64_t(p.gapOpen)), std::abs(int64_t(p.gapExtend))});
    return (int64_t(n) + rows + 64) * largest < (int64_t(1) << 29) ? kernel
                                                                   : AnchorFillKernel::kScalar;
}

}  // namespace

AnchorFillKernel anchorFillKernel() {
    static const AnchorFillKernel widest = vectorAVX512Usable() ? AnchorFillKernel::kAVX512
                                           : vectorAVX2Usable() ? AnchorFillKernel::kAVX2
                                                                : AnchorFillKernel::kScalar;
    return std::min(widest, kernelCap.load(std::memory_order_relaxed));
}

void capAnchorFillKernel(AnchorFillKernel most) {
    kernelCap.store(most, std::memory_order_relaxed);
}

void fillAnchorForward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                       int32_t from, int32_t to, const SWParameters& p) {
    switch (kernelFor(n, to, p)) {
        case AnchorFillKernel::kAVX512:
            return fillAnchorForwardAVX512(mx, R, n, A, from, to, p);
        case AnchorFillKernel::kAVX2:
            return fillAnchorForwardAVX2(mx, R, n, A, from, to, p);
        case AnchorFillKernel::kScalar:
            return fillAnchorForwardScalar(mx, R, n, A, from, to, p);
    }
}

void fillAnchorBackward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                        int32_t m, int32_t from, int32_t to, const SWParameters& p) {
    switch (kernelFor(n, to, p)) {
        case AnchorFillKernel::kAVX512:
            return fillAnchorBackwardAVX512(mx, R, n, A, m, from, to, p);
        case AnchorFillKernel::kAVX2:
            return fillAnchorBackwardAVX2(mx, R, n, A, m, from, to, p);
        case AnchorFillKernel::kScalar:
            return fillAnchorBackwardScalar(mx, R, n, A, m, from, to, p);
    }
}

}  // namespace plx::swkernel
