// The anchored aligner: a batch of sorted haplotypes against one reference,
// forward rows reused across a shared prefix, backward rows across a shared
// suffix, the two halves joined at one alternate base and the path below it
// rebuilt from the choices the backward fill recorded.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/smithwaterman/smithwaterman.h"
#include "algo/smithwaterman/swkernels.h"
#include "base/errorformat.h"

namespace plx::SMITHWATERMAN {

namespace {

using swkernel::kAnchorChoiceTieMask;
using swkernel::kAnchorDeletionTie;
using swkernel::kAnchorInsertionTie;

// Scores an alternate as a forward half down to an anchor row and a backward half up from the
// sequence ends, so that neighbours in a sorted batch can share rows of both. startAnchorBatch
// must prepare the matrices first, planAnchorRows decides the rows, and then alignAroundAnchor
// runs in plan order, since each call relies on what the one before it left. Forward cell (y, x)
// meets backward cell (m - y, n - x). If the best path crosses the anchor, Replay turns the
// backward choices into forward steps, and CigarBuilder walks these and the forward trace from the
// end.
inline int32_t substitution(char a, char b, const SWParameters& p) {
    return a == b ? p.match : p.mismatch;
}

// The path below the anchor row, rebuilt in forward direction: every cell
// keeps the best score that reached it and the step into it.
class Replay {
  public:
    Replay(const SWAnchorMatrices& mx, int32_t n)
        : RS_(mx.replayScore),
          RT_(mx.replayTrace),
          RF_(mx.replayFlags),
          cells_(mx.candidateCells),
          codes_(mx.candidateCodes),
          scores_(mx.candidateScores),
          capacity_(mx.candidateCapacity),
          w_(size_t(n) + 1) {}

    size_t cell(int32_t row, int32_t column) const { return size_t(row) * w_ + size_t(column); }

    // Candidates of one cell are gathered, then registered in order; none
    // of them targets the cell they come from, so a flush when the scratch
    // is full changes nothing.
    void add(int32_t row, int32_t column, int32_t code, int32_t score) {
        // A flush empties the scratch but does not enlarge it, so a capacity of 0 would write out
        // of bounds; alignAroundAnchor rejects that before a Replay is built.
        if (size_ == capacity_) flush();
        cells_[size_] = int32_t(cell(row, column));
        codes_[size_] = code;
        scores_[size_] = score;
        ++size_;
    }

    void flush() {
        for (size_t k = 0; k < size_; ++k)
            registerCandidate(size_t(cells_[k]), codes_[k], scores_[k]);
        size_ = 0;
    }

  private:
    // A better score replaces; an equal one replaces as the forward fill
    // would break the tie: a diagonal always, an insertion over a
    // deletion or a single-base insertion, a deletion over a single-base
    // deletion.
    void registerCandidate(size_t at, int32_t code, int32_t score) {
        // A clear flag means the score and step are left from another call, so the first candidate
        // is taken whatever its score.
        if (!RF_[at] || RS_[at] < score) {
            RS_[at] = score;
            RT_[at] = code;
            RF_[at] = 1;
            return;
        }
        if (RS_[at] > score) return;
        // At equal scores a stored diagonal yields only to another diagonal. A stored +1 yields to
        // +4, but a stored +4 stays when +1 arrives, and a deletion does not displace an
        // insertion.
        const int32_t stored = RT_[at];
        bool replace;
        if (code == 0)
            replace = true;
        else if (code < 0)
            replace = stored > 0 || (stored == -1 && code < -1);
        else
            replace = stored == 1 && code > 1;
        if (replace) RT_[at] = code;
    }

    int32_t* RS_;
    int32_t* RT_;
    uint8_t* RF_;
    int32_t* cells_;
    int32_t* codes_;
    int32_t* scores_;
    size_t capacity_;
    size_t w_;
    size_t size_ = 0;
};

// Builds the CIGAR from its end, as the plain traceback does.
class CigarBuilder {
  public:
    explicit CigarBuilder(std::vector<uint32_t>& cigar) : cigar_(cigar) {}
    void take(uint32_t op, int64_t length) {
        // Equal neighbouring operations are merged before they are written, so single diagonal
        // steps become one match element, also across the anchor row. op_ is 64 bits wide so that
        // -1 can mean none pending without clashing with an operation code.
        if (int64_t(op) == op_) {
            pending_ += length;
            return;
        }
        if (op_ >= 0) appendCigarOpChecked(cigar_, pending_, uint32_t(op_));
        op_ = op;
        pending_ = length;
    }
    void finish() {
        if (op_ >= 0) appendCigarOpChecked(cigar_, pending_, uint32_t(op_));
        op_ = -1;
    }

  private:
    std::vector<uint32_t>& cigar_;
    int64_t op_ = -1, pending_ = 0;
};

// One step by a trace value: 0 diagonal, +L deletion, -L insertion.
inline void step(CigarBuilder& cigar, int32_t t, int32_t& row, int32_t& column) {
    if (t == 0) {
        cigar.take(kCigarMatch, 1);
        --row;
        --column;
    } else if (t > 0) {
        cigar.take(kCigarDel, t);
        column -= t;
    } else {
        cigar.take(kCigarIns, -t);
        row += t;
    }
}

}  // namespace

void SWPairwiseAlignment::alignAroundAnchor(SWAlignmentResult& result, const char* R, int32_t n,
                                            const char* A, int32_t m, const SWParameters& p,
                                            const SWAnchorMatrices& mx, int32_t b, int32_t J,
                                            int32_t d, int32_t e) const {
    if (overhangStrategy != SOFTCLIP)
        throwUntranslated<std::runtime_error>(
            "Should not use overhand_strategy other than SOFTCLIP");
    // Rows outside this contract would be read before they are filled or
    // beyond the matrices; candidate cells are int32 indices.
    const bool joined = e >= 3;
    // A join needs J = m - e, so that exactly one alternate base lies between the forward rows and
    // the e backward rows; without a join the forward rows must reach m. For m = 100 and e = 30
    // the anchor row is 70, and A[70] is the base between.
    if (n < 2 || m < 1 || J < 1 || J > m || b < 0 || d < 1 || (joined ? J != m - e : J != m) ||
        mx.candidateCapacity == 0 || (int64_t(n) + 1) * (int64_t(m) + 1) > INT32_MAX)
        PLX_THROW(std::invalid_argument,
                  "alignAroundAnchor: reference of %d and alternate of %d bases with forward rows "
                  "%d..%d, backward rows %d..%d and %zu candidate entries are outside its contract",
                  n, m, b, J, d, e, mx.candidateCapacity);

    const size_t w = size_t(n) + 1;
    auto at = [w](int32_t row, int32_t column) { return size_t(row) * w + size_t(column); };
    const int32_t* F = mx.forwardScore;
    const int32_t* FT = mx.forwardTrace;

    if (b < J) swkernel::fillAnchorForward(mx, R, n, A, b + 1, J, p);

    std::vector<uint32_t>& cigar = result.cigar;
    cigar.reserve(5);
    CigarBuilder builder(cigar);
    int32_t endRow = 0, endColumn = 0, clip = 0;
    bool replayed = false;

    if (!joined) {
        // The plain SOFTCLIP end: last row (ties to the later column), then
        // the last column (ties to the cell nearer the main diagonal).
        endRow = m;
        endColumn = 1;
        for (int32_t x = 1; x <= n; ++x)
            if (F[at(m, x)] >= F[at(m, endColumn)]) endColumn = x;
        // An equal score moves the end only if it comes strictly nearer the diagonal. With n = 10,
        // m = 12 and an end in column 7 of row 12, the distance is 5, so an equal score in row 8,
        // at distance 2, takes over.
        for (int32_t y = 1; y <= m; ++y) {
            const int32_t s = F[at(y, n)], best = F[at(endRow, endColumn)];
            if (s > best || (s == best && std::abs(n - y) < std::abs(endColumn - endRow))) {
                endRow = y;
                endColumn = n;
            }
        }
        clip = endColumn == n ? m - endRow : 0;
        result.score = F[at(endRow, endColumn)];
    } else {
        // Rows below d are kept from the previous alternate. The last row filled, e - 1, is the
        // row t0 that the join reads.
        if (d < e) swkernel::fillAnchorBackward(mx, R, n, A, m, d, e - 1, p);
        const int32_t* B = mx.backwardScore;
        const int32_t* BI = mx.backwardInsertionScore;
        const int32_t* BL = mx.backwardInsertionLength;
        const int32_t* BT = mx.backwardTrace;
        const int32_t* BC = mx.backwardChoice;
        const int32_t* FI = mx.forwardInsertionScore;
        const int32_t* FL = mx.forwardInsertionLength;
        int32_t* RS = mx.replayScore;
        const int32_t* RT = mx.replayTrace;
        uint8_t* RF = mx.replayFlags;
        const int32_t open = p.gapOpen, extend = p.gapExtend;
        const int32_t t0 = m - J - 1;  // backward row of A[J + 1 ..)
        const char bridge = A[J];

        // Join scores: A[J] bridges the halves, against R[x] or inserted.
        int32_t joinMax = INT32_MIN;
        // The five cases are A[J] extending the forward insertion, standing as a new one, being
        // put before the backward one, linking both, or facing R[x]. Linking must charge one
        // opening, not two. With open -260 and extend -11, insertions of 2 and 3 bases score -271
        // and -282; adding 2 * -11 and taking away -260 gives -315, which is -260 + 5 * -11 for
        // the 6 bases.
        for (int32_t x = 1; x < n; ++x) {
            const int32_t f = F[at(J, x)], fi = FI[at(J, x)];
            const int32_t b1 = B[at(t0, n - x)], b2 = B[at(t0, n - x - 1)];
            const int32_t bi = BI[at(t0, n - x)];
            int32_t s = fi + extend + b1;
            s = std::max(s, f + open + b1);
            s = std::max(s, f + bi + extend);
            s = std::max(s, fi + bi + 2 * extend - open);
            s = std::max(s, f + substitution(bridge, R[x], p) + b2);
            RS[at(J, x)] = s;
            joinMax = std::max(joinMax, s);
        }

        // The best end that never reaches below the anchor row.
        int32_t forwardBest = INT32_MIN, forwardRow = 0, forwardDistance = n;
        for (int32_t y = 1; y <= J; ++y) {
            const int32_t s = F[at(y, n)];
            if (s > forwardBest || (s == forwardBest && std::abs(n - y) < forwardDistance)) {
                forwardBest = s;
                forwardRow = y;
                forwardDistance = std::abs(n - y);
            }
        }

        // Only a strictly better forward end skips the replay. At a tie the replay must run,
        // because the tie rule needs the actual end cell below the anchor, which a join score does
        // not tell.
        if (joinMax < forwardBest) {
            endRow = forwardRow;
            endColumn = n;
            clip = m - forwardRow;
            result.score = forwardBest;
        } else {
            replayed = true;
            Replay replay(mx, n);
            bool seeded = false;
            for (int32_t x = 1; x < n; ++x) {
                // Every column that reaches the maximum seeds the replay, with forward scores
                // only: the backward parts choose the moves but are not added, since the replay
                // earns them again on its way down.
                if (RS[at(J, x)] == joinMax) {
                    seeded = true;
                    const int32_t f = F[at(J, x)], fi = FI[at(J, x)];
                    const int32_t b1 = B[at(t0, n - x)], b2 = B[at(t0, n - x - 1)];
                    const int32_t bi = BI[at(t0, n - x)];
                    const int32_t diag = f + substitution(bridge, R[x], p);
                    const int32_t opened = f + open, extended = fi + extend;
                    const bool isOpened = opened > extended;
                    const int32_t g = isOpened ? opened : extended;
                    const int32_t pass = bi + extend - open;  // the backward insertion continues
                    const int32_t s = g + std::max(b1, pass);
                    if (diag + b2 >= s) replay.add(J + 1, x + 1, 0, diag);
                    if (s >= diag + b2 && b1 >= pass)
                        replay.add(J + 1, x, isOpened ? -1 : -(FL[at(J, x)] + 1), g);
                    if (s >= diag + b2 && pass >= b1) {
                        // The insertion runs through A[J] into the backward one, and a tie bit
                        // marks a row where it could also stop. With J = 10, L = 3 and a newly
                        // opened gap, the last target is row 14 with code -4, which leads back to
                        // row 10. If a forward insertion was extended, the code is longer by its
                        // length and leads back above the anchor row.
                        const int32_t L = BL[at(t0, n - x)];
                        const int32_t k0 = isOpened ? -2 : -(FL[at(J, x)] + 2);
                        for (int32_t k = 0; k <= L - 2; ++k)
                            if (BC[at(t0 - k, n - x)] & kAnchorInsertionTie)
                                replay.add(J + 2 + k, x, k0 - k, g + (k + 1) * extend);
                        replay.add(J + 1 + L, x, k0 - L + 1, g + L * extend);
                    }
                    replay.flush();
                }
                if (!seeded) continue;
                // Follow the recorded backward choices out of every cell of
                // this column the replay reached; ends are not followed.
                for (int32_t y = J + 1; y < m; ++y) {
                    const size_t here = at(y, x);
                    if (!RF[here]) continue;
                    RF[here] = 0;
                    const int32_t r = m - y, c = n - x;
                    const int32_t code0 = RT[here], score0 = RS[here];
                    const int32_t bt = BT[at(r, c)];
                    const int32_t low = BC[at(r, c)] & kAnchorChoiceTieMask;
                    if (bt >= 1) {
                        // A deletion that follows a deletion continues the same gap, so its first
                        // base costs extend, not open. The stored code covers only the new part;
                        // the CIGAR builder joins the two.
                        const int32_t first = score0 + (code0 >= 1 ? extend : open);
                        for (int32_t j = 1; j < bt; ++j)
                            if (BC[at(r, c - j + 1)] & kAnchorDeletionTie)
                                replay.add(y, x + j, j, first + (j - 1) * extend);
                        replay.add(y, x + bt, bt, first + (bt - 1) * extend);
                    }
                    if (bt < 0 || low == 2 || low == 3 || low == 4) {
                        // When the insertion merely tied, the trace holds another step, so the
                        // length comes from the insertion matrix.
                        const int32_t L = bt < 0 ? -bt : BL[at(r, c)];
                        const int32_t first = score0 + (code0 < 0 ? extend : open);
                        for (int32_t j = 1; j < L; ++j)
                            if (BC[at(r - j + 1, c)] & kAnchorInsertionTie)
                                replay.add(y + j, x, -j, first + (j - 1) * extend);
                        replay.add(y + L, x, -L, first + (L - 1) * extend);
                    }
                    if (bt == 0 || low == 1 || low == 3 || low == 4)
                        replay.add(y + 1, x + 1, 0, score0 + substitution(A[y], R[x], p));
                    replay.flush();
                }
            }

            // Ends: the last row (ties to the later column), against the
            // forward-region end, then the last column below the anchor row.
            int32_t best = INT32_MIN, bestColumn = 0;
            bool lastRowEnd = false;
            for (int32_t x = 1; x <= n; ++x) {
                const size_t here = at(m, x);
                if (!RF[here]) continue;
                RF[here] = 0;
                if (!lastRowEnd || RS[here] >= best) {
                    best = RS[here];
                    bestColumn = x;
                    lastRowEnd = true;
                }
            }
            // At an equal score the last row also wins an equal distance from the diagonal. If the
            // replay did not reach the last row, the forward end stands until the last column is
            // checked.
            if (lastRowEnd &&
                (best > forwardBest ||
                 (best == forwardBest && forwardDistance >= std::abs(bestColumn - m)))) {
                endRow = m;
                endColumn = bestColumn;
                clip = 0;
            } else {
                best = forwardBest;
                endRow = forwardRow;
                endColumn = n;
                clip = m - forwardRow;
            }
            // Row m is excluded because the scan above has handled it. This loop clears the
            // remaining flags, so it must run over every row even when the end is already known.
            for (int32_t y = J + 1; y < m; ++y) {
                const size_t here = at(y, n);
                if (!RF[here]) continue;
                RF[here] = 0;
                if (RS[here] > best ||
                    (RS[here] == best && std::abs(n - y) < std::abs(endColumn - endRow))) {
                    best = RS[here];
                    endRow = y;
                    endColumn = n;
                    clip = m - y;
                }
            }
            result.score = best;
        }
        // The CIGAR is built backwards, so the trailing clip goes in before any step. Setting clip
        // to 0 keeps it from being counted again below.
        appendCigarOpChecked(cigar, clip, kCigarSoftClip);
        clip = 0;
        int32_t row = endRow, column = endColumn;
        // Replay steps apply only below the anchor row. An insertion may jump over row J, and the
        // forward trace then goes on from the row where it lands.
        if (replayed)
            while (row > J) step(builder, RT[at(row, column)], row, column);
        endRow = row;
        endColumn = column;
    }

    appendCigarOpChecked(cigar, clip, kCigarSoftClip);
    int32_t row = endRow, column = endColumn;
    while (row >= 1 && column >= 1) step(builder, FT[at(row, column)], row, column);
    builder.finish();
    // The walk stops at row 0 or column 0. Alternate bases left over become the leading clip, and
    // the column reached is the number of reference bases skipped, hence the offset.
    appendCigarOpChecked(cigar, row, kCigarSoftClip);
    result.alignmentOffset = column;
    std::reverse(cigar.begin(), cigar.end());
}

}  // namespace plx::SMITHWATERMAN

namespace plx {

// The zero borders make overhangs free at both ends. The insertion rows start far below zero, yet
// with room to add gap scores without overflow. The flags are cleared over all cells, since a
// stale one would let an old score take part in a replay.
void startAnchorBatch(const SWAnchorMatrices& m, int32_t n, int32_t maxM) {
    const size_t columns = size_t(n) + 1, rows = size_t(maxM) + 1, cells = columns * rows;
    std::fill_n(m.forwardScore, columns, 0);
    std::fill_n(m.backwardScore, columns, 0);
    for (size_t r = 1; r < rows; ++r)
        m.forwardScore[r * columns] = m.backwardScore[r * columns] = 0;
    std::fill_n(m.forwardInsertionScore, columns, swkernel::kAnchorForwardGapStart);
    std::fill_n(m.backwardInsertionScore, columns, swkernel::kAnchorBackwardGapStart);
    std::memset(m.replayFlags, 0, cells);
}

// ACCTTT and ACGTTT share 2 leading and 3 trailing bases. The first gets anchor row 3 and 3
// backward rows; the second reuses forward rows up to 2 and those 3 backward rows, and, being
// last, fills forward to row 6.
std::vector<SWAnchorRows> planAnchorRows(const std::vector<std::string>& alternates) {
    auto prefix = [](const std::string& a, const std::string& b) {
        return int32_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    };
    auto suffix = [](const std::string& a, const std::string& b) {
        return int32_t(std::mismatch(a.rbegin(), a.rend(), b.rbegin(), b.rend()).first -
                       a.rbegin());
    };
    std::vector<SWAnchorRows> plan;
    plan.reserve(alternates.size());
    int32_t prevAnchor = 0, prevNeeded = 0;
    for (size_t k = 0; k < alternates.size(); ++k) {
        const std::string& a = alternates[k];
        const int32_t m = int32_t(a.size());
        SWAnchorRows r{0, m, 1, 0};
        if (k > 0) {
            // Limited by the previous anchor row, because forward rows beyond it were not filled
            // for that alternate even if the shared prefix is longer.
            r.validForwardRows = std::min(prefix(alternates[k - 1], a), prevAnchor);
            r.validBackwardRows = prevNeeded >= 3 ? prevNeeded : 1;
        }
        if (k + 1 < alternates.size()) {
            // At most m - 1, which leaves an anchor row of at least 1 even when the whole
            // alternate is a suffix of the next.
            r.neededBackwardRows = std::min(suffix(a, alternates[k + 1]), m - 1);
        }
        if (r.neededBackwardRows < 3) r.neededBackwardRows = 0;
        r.anchorRow = r.neededBackwardRows >= 3 ? m - r.neededBackwardRows : m;
        prevAnchor = r.anchorRow;
        prevNeeded = r.neededBackwardRows;
        plan.push_back(r);
    }
    return plan;
}

}  // namespace plx
