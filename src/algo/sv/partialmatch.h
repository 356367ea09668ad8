// Partial matching of packed point sequences: the word comparators, the
// k-mer prefilter, the shift search and the breakend candidate it creates.
// Nothing here throws; a rejected pair leaves no record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/sv/packedseq.h"

namespace plx {

struct PMUGroup;

// A matched pair of breakpoint points (breakend), or an insertion candidate
// whose count fields hold mate-unmapped reads (tumor forward, tumor reverse,
// normal forward, normal reverse in matchFwd, matchBwd, tumorPairs,
// normalPairs).
struct BNDIndex {
    std::string insertedSeqA;
    std::string insertedSeqB;
    PointMtStruct* pointA = nullptr;
    PointMtStruct* pointB = nullptr;
    uint32_t contigA = 0;
    uint32_t contigB = 0;
    uint32_t posA = 0;
    uint32_t posB = 0;
    int32_t shift = 0;
    uint32_t matchFwd = 0;
    uint32_t matchBwd = 0;
    uint32_t tumorPairs = 0;
    uint32_t normalPairs = 0;
};

// n (at most 32) bases from base index k of packed words, in the low bits.
inline uint64_t packedBasesAt(const BASE_BIN_TYPE* words, size_t k, unsigned n) {
    const size_t w = k / BASE_PER_DATA;
    const unsigned o = unsigned(k % BASE_PER_DATA);
    uint64_t v = words[w] >> (2 * o);
    if (o != 0 && o + n > unsigned(BASE_PER_DATA)) v |= words[w + 1] << (64 - 2 * o);
    return n >= 32 ? v : v & ((uint64_t(1) << (2 * n)) - 1);
}

inline uint64_t extractPackedKmer(const BASE_BIN_TYPE* words, size_t baseIndex, unsigned k,
                                  uint64_t mask) {
    return packedBasesAt(words, baseIndex, k) & mask;
}

// Equal leading bases of seq1 (from offset1 + pos1) and seq2 (from pos2), at
// most count; backward counts downward from both positions inclusive.
int32_t matchLengthForward(const BASE_BIN_TYPE* seq1, uint32_t offset1, int64_t pos1,
                           const BASE_BIN_TYPE* seq2, int64_t pos2, int64_t count);
int32_t matchLengthBackward(const BASE_BIN_TYPE* seq1, uint32_t offset1, int64_t pos1,
                            const BASE_BIN_TYPE* seq2, int64_t pos2, int64_t count);

// Base j of seq2 over base j + shift of seq1 (seq1 read from offset1).
// Returns true when the pair is rejected.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, uint32_t len1, uint32_t offset1,
                        const BASE_BIN_TYPE* seq2, uint32_t len2, int32_t shift,
                        uint32_t& start1, uint32_t& start2, int32_t& overlapLen, uint32_t minTotal,
                        uint32_t anchor1, uint32_t anchor2, uint32_t flank, uint32_t& fwdLen,
                        uint32_t& bwdLen);

using KmerSet = std::unordered_set<uint64_t>;

// A point's reverse complement (starting at base `offset` of `words`) and
// the set of its k-mers.
struct PointRC {
    std::vector<BASE_BIN_TYPE> words;
    uint32_t length = 0;
    uint32_t offset = 0;
    KmerSet kmers;
};
// Reverse complement of a point's packed bases into words (resized), the
// sequence starting at the returned offset.
uint32_t reverseComplementPoint(const PointMtStruct& p, std::vector<BASE_BIN_TYPE>& words);
void buildPointRC(const PointMtStruct& p, unsigned k, PointRC& out);

bool kmerPrefilter(const KmerSet& setA, int32_t delta, const PointMtStruct& a,
                   const PointMtStruct& b, unsigned k, uint32_t lenB, uint64_t mask);

struct PointMatchParams {
    uint32_t minSvSize;
    uint32_t maxSvSize;
    uint32_t minMatchLen;
    uint32_t flank;
    int32_t maxShift;
    unsigned k;
};

// The whole test of one point pair; a new candidate on success.
std::unique_ptr<BNDIndex> matchPointPair(PointMtStruct& a, PointMtStruct& b, const PointRC& rcA,
                                         uint32_t contigA, uint32_t contigB,
                                         const std::vector<PMUGroup>& groups,
                                         const PointMatchParams& params);

}  // namespace plx
