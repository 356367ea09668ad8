// Word-level comparison of packed point sequences and the point-pair test.
#include "algo/sv/partialmatch.h"

#include <algorithm>

#include "algo/sv/svdetect.h"

namespace plx {

// Decides whether two breakpoint points describe one junction by laying b's packed bases over the
// reverse complement of a's. matchPointPair runs the cheap tests and the k-mer prefilter first,
// then tries shifts until checkPartialMatch2 accepts one, which yields a filled BNDIndex. That
// check measures the matching run on each side of the junction with the two word comparators,
// which XOR up to 32 bases at a time. The caller prepares a's PointRC with buildPointRC, using the
// same k as the match parameters.
int32_t matchLengthForward(const BASE_BIN_TYPE* seq1, uint32_t offset1, int64_t pos1,
                           const BASE_BIN_TYPE* seq2, int64_t pos2, int64_t count) {
    if (count <= 0) return 0;
    const size_t b1 = size_t(offset1 + pos1), b2 = size_t(pos2);
    for (int64_t i = 0; i < count;) {
        const unsigned n = unsigned(std::min<int64_t>(BASE_PER_DATA, count - i));
        const uint64_t x = packedBasesAt(seq1, b1 + size_t(i), n) ^ packedBasesAt(seq2, b2 + size_t(i), n);
        // Base 0 sits in the lowest two bits, so the lowest set bit marks the first difference:
        // bit 5 means base 2 of this window.
        if (x) return int32_t(i + __builtin_ctzll(x) / 2);
        i += n;
    }
    return int32_t(count);
}

// Each window ends at the current position and reaches down n bases, so count may be at most the
// smaller position plus one, or the index would fall below zero.
int32_t matchLengthBackward(const BASE_BIN_TYPE* seq1, uint32_t offset1, int64_t pos1,
                            const BASE_BIN_TYPE* seq2, int64_t pos2, int64_t count) {
    if (count <= 0) return 0;
    const int64_t b1 = int64_t(offset1) + pos1, b2 = pos2;
    for (int64_t i = 0; i < count;) {
        const unsigned n = unsigned(std::min<int64_t>(BASE_PER_DATA, count - i));
        const uint64_t x = packedBasesAt(seq1, size_t(b1 - i - n + 1), n) ^
                           packedBasesAt(seq2, size_t(b2 - i - n + 1), n);
        if (x) {
            const int top = (63 - __builtin_clzll(x)) / 2;  // highest differing base
            // Bases above the highest difference match: in a full window with base 29 differing,
            // 32 - 1 - 29 = 2 more bases agree.
            return int32_t(i + (int64_t(n) - 1 - top));
        }
        i += n;
    }
    return int32_t(count);
}

bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, uint32_t len1, uint32_t offset1,
                        const BASE_BIN_TYPE* seq2, uint32_t len2, int32_t shift,
                        uint32_t& start1, uint32_t& start2, int32_t& overlapLen, uint32_t minTotal,
                        uint32_t anchor1, uint32_t anchor2, uint32_t flank, uint32_t& fwdLen,
                        uint32_t& bwdLen) {
    // A positive shift skips bases of seq1, a negative one bases of seq2. With lengths 100 and 90,
    // shift 10 gives starts 10 and 0 and overlap 90; shift -10 gives 0 and 10 and overlap 80.
    start1 = uint32_t(std::max(shift, 0));
    start2 = uint32_t(std::max(-shift, 0));
    const int64_t overlap = std::min(int64_t(len1) - start1, int64_t(len2) - start2);
    overlapLen = int32_t(overlap);
    if (overlap < int64_t(minTotal) || start1 >= len1 || start2 >= len2) return true;
    // The word comparators want one whole word of overlap.
    if (overlap < BASE_PER_DATA) return true;
    fwdLen = bwdLen = 0;

    // p is where seq2's anchor falls in seq1. At or below 0 the anchor lies no later than seq1's
    // first base, so the forward scan covers the whole overlap; past seq1's end, count drops to 0
    // or less and the scan returns 0.
    const int64_t p = int64_t(shift) + anchor2;
    int64_t from1, from2, count;
    if (p <= 0) {
        from1 = 0, from2 = -int64_t(shift);
        count = std::min(int64_t(len2) + shift, int64_t(len1));
    } else {
        from1 = p, from2 = anchor2;
        count = std::min(int64_t(len1) - p, int64_t(len2) - anchor2);
    }
    const int64_t t = matchLengthForward(seq1, offset1, from1, seq2, from2, count);
    fwdLen = uint32_t(t);
    const int64_t a2 = anchor2, s2 = start2, fl = flank;
    // A forward run broken by a mismatch must reach flank bases, and the anchor must lie at least
    // flank bases inside both ends of the overlap. A run that reaches the end skips this test.
    if (count > 0 && t < count) {
        if (t < fl || a2 < fl + s2 || a2 + fl > overlap + s2) return true;
    }

    int64_t q1 = std::max<int64_t>(p, 0) - 1;
    int64_t q2 = (p <= 0 ? -int64_t(shift) : a2) - 1;
    int64_t back = a2 - s2;
    // When the anchor lies beyond seq1's end, the backward scan starts at seq1's last base
    // instead, and q2 and back move by the same distance to stay aligned.
    if (q1 >= int64_t(len1)) {
        q1 = int64_t(len1) - 1;
        q2 = a2 - 1 + (int64_t(len1) - p);
        back = q2 - s2 + 1;
    }
    const int64_t v = q1 < 0 || q2 < 0 ? 0 : matchLengthBackward(seq1, offset1, q1, seq2, q2, back);
    bwdLen = uint32_t(v + 1);

    // A match over the whole overlap is accepted without a flank test, and the lengths are
    // measured again from anchor1. With start1 10, overlap 90 and anchor1 60 they become 40
    // forward and 50 backward; an overlap ending before anchor1 gives 0 rather than wrapping.
    if (v + t == overlap) {
        fwdLen = uint32_t(std::max<int64_t>(overlap + start1, anchor1) - anchor1);
        bwdLen = anchor1 >= start1 ? anchor1 - start1 : 0;
        return false;
    }
    // Both runs must reach flank: with flank 10, v = 10 passes and v = 9 does not.
    if (a2 < fl + s2 || a2 + fl > overlap + s2 || fl > t || fl >= v + 1) return true;
    return v + 1 + t < int64_t(minTotal);
}

// Reversing the word order moves the padding of the last word to the front, and the returned
// offset skips it: 70 bases take 3 words and start at base 26. The vector only grows, so words
// past w may be left from an earlier point.
uint32_t reverseComplementPoint(const PointMtStruct& p, std::vector<BASE_BIN_TYPE>& words) {
    const uint32_t n = uint32_t(p.leftLen) + p.rightLen;
    const size_t w = (n + BASE_PER_DATA - 1) / BASE_PER_DATA;
    if (words.size() < w) words.resize(w);
    for (size_t j = 0; j < w; ++j) words[w - 1 - j] = reverseComplementWord(p.bases[j]);
    return uint32_t(w * BASE_PER_DATA - n);
}

// A point shorter than k gets an empty set, which kmerPrefilter can never hit, so it matches
// nothing. The set is cleared first so that out can be reused.
void buildPointRC(const PointMtStruct& p, unsigned k, PointRC& out) {
    out.length = uint32_t(p.leftLen) + p.rightLen;
    out.offset = reverseComplementPoint(p, out.words);
    out.kmers.clear();
    if (k == 0 || out.length < k) return;
    // Shifting a 64-bit value by 64 is undefined, so k of 32 or more takes the full mask.
    const uint64_t mask = k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
    for (uint32_t i = 0; i + k <= out.length; ++i)
        out.kmers.insert(extractPackedKmer(out.words.data(), out.offset + i, k, mask));
}

// A hit only admits the pair to the shift search. After b's three stored seeds, single k-mers of b
// are looked up at places derived from the unshifted alignment delta.
bool kmerPrefilter(const KmerSet& setA, int32_t delta, const PointMtStruct& a,
                   const PointMtStruct& b, unsigned k, uint32_t lenB, uint64_t mask) {
    if (setA.count(b.junctionSeed) || setA.count(b.tailSeed) || setA.count(b.headSeed)) return true;
    // With a negative delta, base -delta of b lies over a's first base: for delta -12 and k 20,
    // bases 12 to 31 are looked up, which needs lenB of at least 32.
    if (delta < 0 && int64_t(lenB) >= int64_t(k) - delta &&
        setA.count(extractPackedKmer(b.bases, size_t(-delta), k, mask)))
        return true;
    const int64_t at = int64_t(a.rightLen) + a.leftLen - delta + 1;
    if (at >= int64_t(lenB) || at < int64_t(k)) return false;
    return setA.count(extractPackedKmer(b.bases, size_t(at - k), k, mask)) != 0;
}

namespace {

std::unique_ptr<BNDIndex> tryPointMatchAtShift(PointMtStruct& a, PointMtStruct& b,
                                               const PointRC& rcA, uint32_t contigA,
                                               uint32_t contigB, const PointMatchParams& params,
                                               int32_t i) {
    // In a's reverse complement the anchor comes first, so its junction is at rightLen, while b's
    // is at leftLen. For 60 and 40, d is 20 and i = 0 puts the two junctions on top of each other.
    const int32_t d = int32_t(a.rightLen) - int32_t(b.leftLen);
    const uint32_t lenB = uint32_t(b.leftLen) + b.rightLen;
    // The match must also be no shorter than either point's clipped part.
    const uint32_t minTotal = std::max({params.minMatchLen, uint32_t(b.leftLen), uint32_t(a.leftLen)});
    uint32_t start1 = 0, start2 = 0, fwd = 0, bwd = 0;
    int32_t overlap = 0;
    if (checkPartialMatch2(rcA.words.data(), rcA.length, rcA.offset, b.bases, lenB, d + i, start1,
                           start2, overlap, minTotal, a.rightLen, b.leftLen, params.flank, fwd, bwd))
        return nullptr;
    int64_t posA = a.side == 'R' ? int64_t(a.pos) - 1 : a.pos;
    const uint32_t posB = b.side == 'R' ? b.pos - 1 : b.pos;
    auto c = std::make_unique<BNDIndex>();
    // A positive i leaves i bases of a between the junctions. With rightLen 60 and i 3 these are
    // bases 60 to 62, cut off where the overlap ends; each end stores them in its own orientation.
    if (i > 0) {
        const int64_t n = std::min<int64_t>(i, int64_t(start1) + overlap - a.rightLen);
        if (n > 0) {
            std::string s(size_t(n), 'A');
            for (int64_t j = 0; j < n; ++j)
                s[size_t(j)] = packedBaseAt(rcA.words.data(), rcA.offset + a.rightLen + size_t(j));
            c->insertedSeqA = a.side == 'L' ? reverseComplementString(s) : s;
            c->insertedSeqB = b.side == 'R' ? reverseComplementString(s) : s;
        }
    }
    // A negative i moves only A's position: with i = -2, an 'R' point at pos 500 becomes 499, then
    // 497, and an 'L' point becomes 502. posA is signed so that a result below 1 can be rejected.
    if (i < 0) {
        if (a.side == 'R') {
            posA += i;
            if (posA <= 0) return nullptr;
        } else {
            posA -= i;
        }
    }
    c->pointA = &a;
    c->pointB = &b;
    c->contigA = contigA;
    c->contigB = contigB;
    c->posA = uint32_t(posA);
    c->posB = posB;
    c->shift = i;
    c->matchFwd = fwd;
    c->matchBwd = bwd;
    return c;
}

}  // namespace

std::unique_ptr<BNDIndex> matchPointPair(PointMtStruct& a, PointMtStruct& b, const PointRC& rcA,
                                         uint32_t contigA, uint32_t contigB,
                                         const std::vector<PMUGroup>& groups,
                                         const PointMatchParams& params) {
    if (!pointAlive(a, groups) || !pointAlive(b, groups)) return nullptr;
    if (contigA == contigB) {
        // On one contig the distance must exceed minSvSize and may equal maxSvSize; pairs across
        // contigs skip this test.
        const uint32_t dist = a.pos > b.pos ? a.pos - b.pos : b.pos - a.pos;
        if (dist <= params.minSvSize || dist > params.maxSvSize) return nullptr;
    }
    const uint32_t lenB = uint32_t(b.leftLen) + b.rightLen;
    if (lenB < params.minMatchLen) return nullptr;
    const unsigned k = params.k;
    const uint64_t mask = k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1;
    if (!kmerPrefilter(rcA.kmers, int32_t(a.rightLen) - int32_t(b.leftLen), a, b, k, lenB, mask))
        return nullptr;
    // The first accepted shift wins, not the best one. With maxShift 3 the order is 0, -1, -2, -3,
    // 1, 2, 3.
    for (int32_t i = 0; i >= -params.maxShift; --i)
        if (auto c = tryPointMatchAtShift(a, b, rcA, contigA, contigB, params, i)) return c;
    for (int32_t i = 1; i <= params.maxShift; ++i)
        if (auto c = tryPointMatchAtShift(a, b, rcA, contigA, contigB, params, i)) return c;
    return nullptr;
}

}  // namespace plx
