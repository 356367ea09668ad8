// Base alignment quality: the banded glocal pair-HMM (forward, backward and
// posterior decoding, scaled per row) and the fractional errors of a read.
#include "algo/qcal/baq.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/alloc.h"
#include "base/check.h"

namespace plx {

namespace {

constexpr double kEmissionDiffer = 0.33333333333;

// a, c, g, t in either case give 0..3; every other byte is N (4).
struct BaseCodes {
    uint8_t code[256];
    constexpr BaseCodes() : code() {
        for (int c = 0; c < 256; ++c) code[c] = 4;
        code[uint8_t('A')] = code[uint8_t('a')] = 0;
        code[uint8_t('C')] = code[uint8_t('c')] = 1;
        code[uint8_t('G')] = code[uint8_t('g')] = 2;
        code[uint8_t('T')] = code[uint8_t('t')] = 3;
    }
};
constexpr BaseCodes kBaseCodes;

inline uint8_t baseCode(char c) {
    return kBaseCodes.code[uint8_t(c)];
}

// Every base of [a, b] takes the mean of the flags over it.
void spreadBlock(const int32_t* flags, double* out, int a, int b) {
    int64_t sum = 0;
    for (int x = a; x <= b; ++x) sum += flags[x];
    const double mean = double(sum) / double(b - a + 1);
    for (int x = a; x <= b; ++x) out[x] = mean;
}

}  // namespace

// A certain base (best == sum) gives infinity, which is above 100 like any
// value from 101 on; converting it to int would be undefined.
uint8_t BaseAlignQuality::baqOfPosterior(double best, double sum) {
    const double v = -4.343 * std::log(1. - best / sum) + .499;
    if (std::isnan(v)) return kMinBaseQuality;
    if (v >= 101.) return 99;
    return uint8_t(std::max(int(v), kMinBaseQuality));
}

template <class T>
T* BaseAlignQuality::Buffer<T>::reserve(size_t n) {
    if (n > capacity) {
        free(p);
        p = nullptr;
        capacity = 0;
        const size_t grown = n + n / 4;  // a slightly longer read does not grow it again
        void* q = nullptr;
        if (posix_memalign(&q, 8, grown * sizeof(T)) != 0) throwOutOfMemory();
        p = static_cast<T*>(q);
        capacity = grown;
    }
    return p;
}

template <class T>
BaseAlignQuality::Buffer<T>::~Buffer() {
    free(p);
}

BaseAlignQuality::BaseAlignQuality() {
    for (int q = 0; q <= kMaxEmissionQuality; ++q) {
        const double p = std::pow(10., -std::max(q, kMinBaseQuality) / 10.);
        emission_[q][0] = p * kEmissionDiffer;
        emission_[q][1] = 1. - p;
    }
}

BaseAlignQuality::BaseAlignQuality(const BaseAlignQuality& other) {
    std::memcpy(emission_, other.emission_, sizeof(emission_));
}

BaseAlignQuality& BaseAlignQuality::operator=(const BaseAlignQuality& other) {
    std::memcpy(emission_, other.emission_, sizeof(emission_));
    return *this;
}

BaseAlignQuality::~BaseAlignQuality() = default;

void BaseAlignQuality::computeBaq(const char* ref, int lr, const char* query, int lq,
                                  const uint8_t* qual, int32_t* state, uint8_t* baq) {
    PLX_ASSERT(lr >= 1 && lq >= 1);
    const int w = std::max(std::min(kBandWidth, std::max(lr, lq)), std::abs(lr - lq));

    // Row i holds columns k = i - w .. i + w (j = k - i + w) and one zero pad
    // on each side, so the diagonal predecessor of a cell has the same j and
    // cells beyond a neighbouring row's band read as 0. M and I alternate.
    const ptrdiff_t stride = 2 * w + 3;
    const ptrdiff_t rowCells = 2 * stride;
    double* fwd = forward_.reserve(size_t((lq + 1) * rowCells));
    double* bwd = backward_.reserve(size_t(2 * rowCells));
    double* work = rowWork_.reserve(size_t(2 * stride + lq + 2));
    double* dRow[2] = {work, work + stride};  // forward deletion state, two rows
    double* s = work + 2 * stride;            // per-row scale factors
    uint8_t* rc = refCode_.reserve(size_t(lr) + 2);
    rc[0] = 4;
    for (int k = 1; k <= lr; ++k) rc[k] = baseCode(ref[k - 1]);
    rc[lr + 1] = 4;

    // Index of column k of row i: M at fo(i) + 2k, I at fo(i) + 2k + 1.
    auto fo = [&](int i) { return ptrdiff_t(i) * rowCells + 2 * (1 + w - ptrdiff_t(i)); };
    auto bo = [&](int i) { return ptrdiff_t(i & 1) * rowCells + 2 * (1 + w - ptrdiff_t(i)); };
    auto dOff = [&](int i) { return 1 + w - ptrdiff_t(i); };
    auto bandBegin = [&](int i) { return std::max(1, i - w); };
    auto bandEnd = [&](int i) { return std::min(lr, i + w); };

    // Emission of query base i against each reference base code.
    double em[5];
    auto emissionRow = [&](int i) {
        const uint8_t qc = baseCode(query[i - 1]);
        const double* pair = emission_[std::min<int>(qual[i - 1], kMaxEmissionQuality)];
        for (int r = 0; r < 4; ++r) em[r] = qc == 4 ? 1. : r == qc ? pair[1] : pair[0];
        em[4] = 1.;
    };

    const double d = kGapOpen, e = kGapExtend, ei = kInsertionEmission;
    const double sM = 1. / (2 * lq + 2), sI = sM;
    const double mm = (1 - d - d) * (1 - sM), mi = d * (1 - sM), md = mi;
    const double im = (1 - e) * (1 - sI), ii = e * (1 - sI);
    const double dm = 1 - e, dd = e;
    const double startM = (1 - d) / lr, startI = d / lr;

    // Forward rows are stored unscaled; a row reads the one above through
    // 1 / s(i-1), folded into the transitions.
    {
        emissionRow(1);
        const ptrdiff_t o = fo(1), od = dOff(1);
        double* D = dRow[1];
        const int beg = 1, end = bandEnd(1);
        double sum = 0.;
        for (int k = beg; k <= end; ++k) {
            const double m = em[rc[k]] * startM, ins = ei * startI;
            fwd[o + 2 * k] = m;
            fwd[o + 2 * k + 1] = ins;
            D[od + k] = 0.;
            sum += m + ins;
        }
        s[1] = sum;
        fwd[o + 2 * (beg - 1)] = fwd[o + 2 * (beg - 1) + 1] = fwd[o + 2 * (end + 1)] =
            fwd[o + 2 * (end + 1) + 1] = 0.;
        D[od + beg - 1] = D[od + end + 1] = 0.;
    }
    for (int i = 2; i <= lq; ++i) {
        emissionRow(i);
        const ptrdiff_t o = fo(i), op = fo(i - 1), od = dOff(i), odp = dOff(i - 1);
        double* D = dRow[i & 1];
        const double* Dp = dRow[(i - 1) & 1];
        const int beg = bandBegin(i), end = bandEnd(i);
        const double r = 1. / s[i - 1];
        const double mmR = mm * r, imR = im * r, dmR = dm * r, miR = mi * r, iiR = ii * r;
        double sum = 0., mLeft = 0., dLeft = 0.;
        for (int k = beg; k <= end; ++k) {
            const double m = em[rc[k]] * (mmR * fwd[op + 2 * (k - 1)] +
                                          imR * fwd[op + 2 * (k - 1) + 1] + dmR * Dp[odp + k - 1]);
            const double ins = ei * (miR * fwd[op + 2 * k] + iiR * fwd[op + 2 * k + 1]);
            const double del = md * mLeft + dd * dLeft;
            fwd[o + 2 * k] = m;
            fwd[o + 2 * k + 1] = ins;
            D[od + k] = del;
            sum += m + ins + del;
            mLeft = m;
            dLeft = del;
        }
        s[i] = sum;
        fwd[o + 2 * (beg - 1)] = fwd[o + 2 * (beg - 1) + 1] = fwd[o + 2 * (end + 1)] =
            fwd[o + 2 * (end + 1) + 1] = 0.;
        D[od + beg - 1] = D[od + end + 1] = 0.;
    }
    // End state.
    {
        const ptrdiff_t o = fo(lq);
        const double r = 1. / s[lq];
        double sum = 0.;
        for (int k = bandBegin(lq); k <= bandEnd(lq); ++k)
            sum += r * fwd[o + 2 * k] * sM + r * fwd[o + 2 * k + 1] * sI;
        s[lq + 1] = sum;
    }

    // Posterior decoding of row i from its forward and backward values.
    auto decode = [&](int i) {
        const ptrdiff_t o = fo(i), ob = bo(i);
        const double r = 1. / s[i];
        double sum = 0., best = 0.;
        int32_t bestState = -1;
        const int beg = bandBegin(i), end = bandEnd(i);
        for (int k = beg; k <= end; ++k) {
            // The better state of the cell (match on a tie) competes with
            // the row's best; the cell's pair is added as one term.
            const double zM = r * fwd[o + 2 * k] * bwd[ob + 2 * k];
            const double zI = r * fwd[o + 2 * k + 1] * bwd[ob + 2 * k + 1];
            const int insertion = zI > zM;
            const double z = insertion ? zI : zM;
            if (z > best) best = z, bestState = (k - 1) << 2 | insertion;
            sum += zM + zI;
        }
        state[i - 1] = bestState;
        baq[i - 1] = baqOfPosterior(best, sum);
    };

    // Backward, row lq.
    {
        const ptrdiff_t ob = bo(lq);
        const int beg = bandBegin(lq), end = bandEnd(lq);
        const double vM = sM / s[lq] / s[lq + 1], vI = sI / s[lq] / s[lq + 1];
        for (int k = beg; k <= end; ++k) {
            bwd[ob + 2 * k] = vM;
            bwd[ob + 2 * k + 1] = vI;
        }
        bwd[ob + 2 * (beg - 1)] = bwd[ob + 2 * (beg - 1) + 1] = bwd[ob + 2 * (end + 1)] =
            bwd[ob + 2 * (end + 1) + 1] = 0.;
        decode(lq);
    }
    // Backward, rows lq-1..1, each decoded as soon as it is done. The
    // deletion state runs along the row and is 0 throughout row 1.
    const double eiMi = ei * mi, eiIi = ei * ii;
    for (int i = lq - 1; i >= 1; --i) {
        emissionRow(i + 1);
        const ptrdiff_t ob = bo(i), obn = bo(i + 1);
        const int beg = bandBegin(i), end = bandEnd(i);
        // Row 1 keeps the deletion term at 0 (adding 0 changes nothing).
        // Cells are stored scaled by 1 / s(i); the deletion term runs unscaled.
        const double ddRow = i > 1 ? dd : 0., dmRow = i > 1 ? dm : 0.;
        const double r = 1. / s[i];
        double dNext = 0.;
        for (int k = end; k >= beg; --k) {
            // Beyond lr the next row's cell is its zero pad.
            const double t = em[rc[k + 1]] * bwd[obn + 2 * (k + 1)];
            const double iNext = bwd[obn + 2 * k + 1];
            bwd[ob + 2 * k] = (t * mm + eiMi * iNext + md * dNext) * r;
            bwd[ob + 2 * k + 1] = (t * im + eiIi * iNext) * r;
            dNext = t * dmRow + ddRow * dNext;
        }
        bwd[ob + 2 * (beg - 1)] = bwd[ob + 2 * (beg - 1) + 1] = bwd[ob + 2 * (end + 1)] =
            bwd[ob + 2 * (end + 1) + 1] = 0.;
        decode(i);
    }
}

bool BaseAlignQuality::fractionalErrors(const char* ref, int lr, const char* bases,
                                        const uint8_t* quals, int L, const int32_t* ops,
                                        const int32_t* lengths, int nOps, int firstAlignedOffset,
                                        int queryStart, int queryEnd,
                                        const int32_t* const events[3], bool refusedFlags,
                                        bool windowPastEnd) {
    if (refusedFlags || windowPastEnd || queryStart == queryEnd) return true;
    const int lq = queryEnd - queryStart;
    if (lq == 1) {
        std::fputs("Warning: query length is 1. Skip this read\n", stderr);
        return true;
    }
    int32_t* state = state_.reserve(size_t(lq));
    // BAQ per query base, then one uncertainty flag per read base.
    uint8_t* baq = baq_.reserve(size_t(lq + L));
    uint8_t* uncertain = baq + lq;
    computeBaq(ref, lr, bases + queryStart, lq, quals + queryStart, state, baq);

    // Capping: a base is uncertain when its capped quality differs from its
    // quality.
    std::memset(uncertain, 0, size_t(L));
    int x = 0, y = 0;
    for (int o = 0; o < nOps; ++o) {
        const int n = lengths[o];
        switch (ops[o]) {
            case kBAQOpAligned:
                for (int t = 0; t < n; ++t, ++x, ++y) {
                    const int si = x - queryStart;
                    if (x >= L || si < 0 || si >= lq) continue;
                    const int32_t st = state[si];
                    const int capped = ((st & 3) != 0 || (st >> 2) != firstAlignedOffset + y)
                                           ? kMinBaseQuality
                                           : std::min<int>(quals[x], baq[si]);
                    uncertain[x] = capped != quals[x];
                }
                break;
            case kBAQOpInsertion:
                x += n;
                break;
            case kBAQOpSoftClip:
                x += n;
                y += n;
                break;
            case kBAQOpDeletion:
                y += n;
                break;
            default:
                std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", ops[o]);
                return true;
        }
    }
    if (x != L) std::memset(uncertain, 0, size_t(L));

    // Each maximal uncertain run takes one base before it and the certain
    // base after it into a block whose bases share the block's mean flag.
    double* space = errorSpace_.reserve(3 * size_t(L));
    for (int ev = 0; ev < 3; ++ev) {
        errors_[ev] = space + ptrdiff_t(ev) * L;
        const int32_t* flags = events[ev];
        double* out = errors_[ev];
        int runStart = -1;
        for (int b = 0; b < L; ++b) {
            if (uncertain[b]) {
                if (runStart < 0) runStart = b;
            } else if (runStart < 0) {
                out[b] = flags[b];
            } else {
                spreadBlock(flags, out, std::max(0, runStart - 1), b);
                runStart = -1;
            }
        }
        if (runStart >= 0) spreadBlock(flags, out, std::max(0, runStart - 1), L - 1);
    }
    return false;
}

}  // namespace plx
