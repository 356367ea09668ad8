// The anchored fills' row kernel over the lanes of one instruction set.
// Included by one .cpp per instruction set, which defines SW_TARGET (its
// target attribute) and, in an anonymous namespace, Lanes: the vector type
// V, the comparison result M, kWidth lanes and the operations used below.
//
// A row takes kWidth columns per step. The diagonal and the insertion
// (vertical) are lane-wise. The running deletion del[c] = max(S[c - 1] +
// open, del[c - 1] + extend) with S[c - 1] = max(D[c - 1], del[c - 1]) (D:
// the cell before the deletion) is rewritten as max(D[c - 1] + open,
// del[c - 1] + max(open, extend)), a prefix maximum inside the lanes with a
// carry between steps. The scalar branches become lane tests on the values:
// the deletion extended exactly when del[c] = del[c - 1] + extend (a tie
// extends), and its length runs from the last column where it opened, a
// prefix maximum of column numbers.
#include <algorithm>
#include <cstdint>

namespace plx::swkernel {

namespace {

// Below every score the lanes meet (the dispatch bounds the scores) and far
// enough above INT32_MIN to take the gap values the scan adds to it.
constexpr int32_t kLaneFloor = -(1 << 30);

// One row: the row above, the row filled, and (backward) its choice codes.
struct AnchorRow {
    const int32_t* upScore;
    const int32_t* upInsertion;
    const int32_t* upLength;
    int32_t* score;
    int32_t* trace;
    int32_t* insertion;
    int32_t* length;
    int32_t* choice;  // backward only
};

// What a step hands to the next: the deletion state of its first column,
// the last column's deletion state and score (lane kWidth - 1) and where the
// running deletion opened.
struct AnchorCarry {
    Lanes::V deletion, previousDeletion, previousScore, opened, column;
};

// The parameters as vectors, made once per call.
struct AnchorScores {
    Lanes::V open, extend, e, e2, e4, e8, steps, match, mismatch, one, zero, floor, width;
};

// With kAddSteps, the deletion states the openings a give inside the lanes,
// s[k] = max over l < k of a[l] + (k - 1 - l) * e; without, the running
// maximum of a. (Lambdas would not carry the target attribute: the helpers
// are functions.)
template <bool kAddSteps, int kShift>
SW_TARGET inline Lanes::V prefixStep(Lanes::V s, Lanes::V fill, Lanes::V add) {
    const Lanes::V shifted = Lanes::shift<kShift>(s, fill);
    return Lanes::max(s, kAddSteps ? Lanes::add(shifted, add) : shifted);
}

template <bool kAddSteps>
SW_TARGET inline Lanes::V prefixMaximum(Lanes::V a, const AnchorScores& k, Lanes::V fill) {
    Lanes::V s = kAddSteps ? Lanes::shift<1>(a, fill) : a;
    s = prefixStep<kAddSteps, 1>(s, fill, k.e);
    s = prefixStep<kAddSteps, 2>(s, fill, k.e2);
    s = prefixStep<kAddSteps, 4>(s, fill, k.e4);
    if constexpr (Lanes::kWidth == 16) s = prefixStep<kAddSteps, 8>(s, fill, k.e8);
    return s;
}

template <bool kTail>
SW_TARGET inline Lanes::V loadLanes(const int32_t* p, int32_t count) {
    return kTail ? Lanes::loadN(p, count) : Lanes::load(p);
}

template <bool kTail>
SW_TARGET inline void storeLanes(int32_t* p, int32_t count, Lanes::V v) {
    if (kTail)
        Lanes::storeN(p, v, count);
    else
        Lanes::store(p, v);
}

// Columns c .. c + count - 1 of one row (count == kWidth unless kTail).
template <bool kBackward, bool kTail>
SW_TARGET inline void anchorStep(const AnchorRow& row, const char* R, int32_t n, Lanes::V base,
                                 int32_t c, int32_t count, const AnchorScores& k,
                                 AnchorCarry& carry) {
    using L = Lanes;
    using V = Lanes::V;
    // The reference bases of the columns: forward R[c - 1] on, backward
    // R[n - c] down.
    V reference;
    if (kTail) {
        alignas(16) char bases[16] = {};
        for (int32_t l = 0; l < count; ++l) bases[l] = kBackward ? R[n - c - l] : R[c - 1 + l];
        reference = L::bytes(bases);
    } else {
        reference = kBackward ? L::reversedBytes(R + n - c - L::kWidth + 1) : L::bytes(R + c - 1);
    }

    const V upScore = loadLanes<kTail>(row.upScore + c, count);
    const V diagonal = L::add(loadLanes<kTail>(row.upScore + c - 1, count),
                              L::select(L::eq(reference, base), k.match, k.mismatch));
    const V insertionOpen = L::add(upScore, k.open);
    const V insertionExtend = L::add(loadLanes<kTail>(row.upInsertion + c, count), k.extend);
    const V insertion = L::max(insertionOpen, insertionExtend);
    const V insertionLength =
        L::select(L::ge(insertionExtend, insertionOpen),
                  L::add(loadLanes<kTail>(row.upLength + c, count), k.one), k.one);
    const V before = L::max(diagonal, insertion);  // the cell before the deletion
    const V beforeTrace =
        L::select(L::ge(diagonal, insertion), k.zero, L::sub(k.zero, insertionLength));

    const V opening = L::add(before, k.open);
    const V deletion =
        L::max(prefixMaximum<true>(opening, k, k.floor), L::add(carry.deletion, k.steps));
    const V previousDeletion = L::shift<1>(deletion, carry.previousDeletion);
    const V openedAt =
        L::select(L::eq(deletion, L::add(previousDeletion, k.extend)), k.zero, carry.column);
    const V opened = L::max(prefixMaximum<false>(openedAt, k, k.zero), carry.opened);
    const V deletionLength = L::add(L::sub(carry.column, opened), k.one);
    // Forward the diagonal and the insertion win a tie with the deletion,
    // backward the deletion wins it.
    const L::M deletionWins = kBackward ? L::ge(deletion, before) : L::gt(deletion, before);
    const V score = L::max(deletion, before);

    storeLanes<kTail>(row.score + c, count, score);
    storeLanes<kTail>(row.trace + c, count, L::select(deletionWins, deletionLength, beforeTrace));
    storeLanes<kTail>(row.insertion + c, count, insertion);
    storeLanes<kTail>(row.length + c, count, insertionLength);
    if constexpr (kBackward) {
        const V previousScore = L::shift<1>(score, carry.previousScore);
        const V ties = L::bitOr(
            L::bits(L::eq(insertionOpen, insertionExtend), kAnchorInsertionTie),
            L::bits(L::eq(L::add(previousScore, k.open), L::add(previousDeletion, k.extend)),
                    kAnchorDeletionTie));
        const V low = L::select(
            deletionWins,
            L::bitOr(L::bits(L::eq(deletion, diagonal), 1), L::bits(L::eq(deletion, insertion), 2)),
            L::bits(L::eq(diagonal, insertion), 4));
        storeLanes<kTail>(row.choice + c, count, L::bitOr(ties, low));
        carry.previousScore = score;
    }
    carry.deletion = L::lastLane(L::max(opening, L::add(deletion, k.e)));
    carry.previousDeletion = deletion;
    carry.opened = L::lastLane(opened);
    carry.column = L::add(carry.column, k.width);
}

template <bool kBackward>
SW_TARGET inline void anchorRow(const AnchorRow& row, const char* R, int32_t n, char base,
                                const SWParameters& p, const AnchorScores& k) {
    using L = Lanes;
    const int32_t start = kBackward ? kAnchorBackwardGapStart : kAnchorForwardGapStart;
    const int32_t first = std::max(row.score[0] + p.gapOpen, start + p.gapExtend);
    AnchorCarry carry{L::set1(first), L::set1(start), L::set1(row.score[0]), k.one,
                      L::add(L::iota(), k.one)};
    const Lanes::V vBase = L::set1(uint8_t(base));
    int32_t c = 1;
    for (; c + L::kWidth - 1 <= n; c += L::kWidth)
        anchorStep<kBackward, false>(row, R, n, vBase, c, L::kWidth, k, carry);
    if (c <= n) anchorStep<kBackward, true>(row, R, n, vBase, c, n - c + 1, k, carry);
}

SW_TARGET inline AnchorScores anchorScores(const SWParameters& p) {
    using L = Lanes;
    const int32_t e = std::max(p.gapOpen, p.gapExtend);
    return {L::set1(p.gapOpen),
            L::set1(p.gapExtend),
            L::set1(e),
            L::set1(2 * e),
            L::set1(4 * e),
            L::set1(8 * e),
            L::mullo(L::iota(), L::set1(e)),
            L::set1(p.match),
            L::set1(p.mismatch),
            L::set1(1),
            L::set1(0),
            L::set1(kLaneFloor),
            L::set1(L::kWidth)};
}

SW_TARGET void anchorForward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                             int32_t from, int32_t to, const SWParameters& p) {
    const AnchorScores k = anchorScores(p);
    const size_t w = size_t(n) + 1;
    for (int32_t i = from; i <= to; ++i) {
        const size_t at = size_t(i) * w, up = at - w;
        const AnchorRow row{mx.forwardScore + up,           mx.forwardInsertionScore + up,
                            mx.forwardInsertionLength + up, mx.forwardScore + at,
                            mx.forwardTrace + at,           mx.forwardInsertionScore + at,
                            mx.forwardInsertionLength + at, nullptr};
        anchorRow<false>(row, R, n, A[i - 1], p, k);
    }
}

SW_TARGET void anchorBackward(const SWAnchorMatrices& mx, const char* R, int32_t n, const char* A,
                              int32_t m, int32_t from, int32_t to, const SWParameters& p) {
    const AnchorScores k = anchorScores(p);
    const size_t w = size_t(n) + 1;
    for (int32_t r = from; r <= to; ++r) {
        const size_t at = size_t(r) * w, up = at - w;
        const AnchorRow row{mx.backwardScore + up,           mx.backwardInsertionScore + up,
                            mx.backwardInsertionLength + up, mx.backwardScore + at,
                            mx.backwardTrace + at,           mx.backwardInsertionScore + at,
                            mx.backwardInsertionLength + at, mx.backwardChoice + at};
        anchorRow<true>(row, R, n, A[m - r], p, k);
    }
}

}  // namespace

}  // namespace plx::swkernel
