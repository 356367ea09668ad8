// Breakpoint points of the structural-variant detection run and their bases,
// 2-bit packed 32 to a word in one arena per run; the reverse-complement
// tables and text helpers the stages share. Nothing here throws; unexpected
// bases are reported on standard error and replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plx {

using BASE_BIN_TYPE = uint64_t;
inline constexpr int BASE_PER_DATA = 32;

// One soft-clip breakpoint point. The packed bases hold leftLen bases of the
// clipped part then rightLen of the anchor, both reverse-complemented (and
// in that order) for a point whose side is not 'L'.
struct PointMtStruct {
    BASE_BIN_TYPE* bases = nullptr;
    uint16_t rightLen = 0;
    uint16_t leftLen = 0;
    uint64_t junctionSeed = 0;
    uint64_t tailSeed = 0;
    uint64_t headSeed = 0;
    uint32_t pos = 0;     // 1-based
    uint32_t endPos = 0;  // the record's end + 1
    char side = 'L';
    bool alive = true;
    int16_t group = -1;  // PMUGroup index; -1: none
    int16_t junctionSeedStart = -1;
    uint32_t support = 0;
    uint32_t mapqSum = 0;
    uint32_t depth = 0;
};

// Word store of the packed bases: blocks are only appended and all freed
// together with the arena.
class PackedSeqArena {
  public:
    explicit PackedSeqArena(size_t blockWords = 131072)
        : used(blockWords), blockWords(blockWords) {}
    // words zeroed words, from the last block while it has room.
    BASE_BIN_TYPE* take(size_t words);

    std::vector<std::unique_ptr<BASE_BIN_TYPE[]>> blocks;
    size_t used;
    size_t blockWords;
};

// 65,536 entries: the reverse complement of the eight bases packed in x.
extern const std::vector<uint16_t> reverseComplementTable;
// Realignment record lists by two-letter prefix.
int svPrefixCode(const std::string& prefix);  // -1 when unknown

// The reverse complement of the 32 bases of one packed word.
inline BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE w) {
    return BASE_BIN_TYPE(reverseComplementTable[w & 0xFFFF]) << 48 |
           BASE_BIN_TYPE(reverseComplementTable[(w >> 16) & 0xFFFF]) << 32 |
           BASE_BIN_TYPE(reverseComplementTable[(w >> 32) & 0xFFFF]) << 16 |
           BASE_BIN_TYPE(reverseComplementTable[w >> 48]);
}

void packPointBases(PointMtStruct& point, const std::string& alt, const std::string& ref,
                    PackedSeqArena& arena);
// The point's clipped part and anchor in reference orientation.
std::string leftPart(const PointMtStruct& point);
std::string rightPart(const PointMtStruct& point);
// Base k of packed words as a letter.
inline char packedBaseAt(const BASE_BIN_TYPE* words, size_t k) {
    return "ACGT"[(words[k / BASE_PER_DATA] >> (2 * (k % BASE_PER_DATA))) & 3];
}
void decodePackedRange(int32_t maxCount, const BASE_BIN_TYPE* words, int32_t end, int32_t start,
                       int32_t extra, bool rcFirst, bool rcSecond, std::string& out1,
                       std::string& out2, int32_t baseOffset);

char baseComplement(char c);
// n + 1 bytes the caller frees with delete[].
char* reverseComplementChars(const char* text, size_t n);
std::string reverseComplementString(const std::string& s);
// 0 when s1 from off1 and s2 from off2 agree over len, else 1 (also when
// len < 0).
int sequencesAgreeAtShift(const std::string& s1, const std::string& s2, int32_t shift,
                          int32_t& off1, int32_t& off2, int32_t& len);

}  // namespace plx
