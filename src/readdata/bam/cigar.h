// CIGARs as every layer uses them: the element word (BAM op numbers), the
// letter table both ways, query and reference spans, text and parsing,
// appending an op with merging, cutting to query positions and indel
// left-alignment. Invariant failures throw std::runtime_error with a fixed
// text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/bam/bamrecord.h"

namespace plx {

// length << 4 | op, op indexing "MIDNSHP=XB" (the BAM encoding).
using Cigar = std::vector<uint32_t>;

// Element lengths live in the upper 28 bits.
inline constexpr uint32_t kMaxCigarLength = (1u << 28) - 1;

inline constexpr uint32_t cigarElement(uint32_t length, uint32_t op) {
    return length << 4 | op;
}
inline constexpr uint32_t cigarOp(uint32_t element) {
    return element & 0xF;
}
inline constexpr uint32_t cigarLength(uint32_t element) {
    return element >> 4;
}
// M, D, N, = and X.
inline constexpr bool consumesReference(uint32_t op) {
    return (0x18Du >> op) & 1;
}
// M, I, S, = and X.
inline constexpr bool consumesQuery(uint32_t op) {
    return (0x193u >> op) & 1;
}
inline constexpr bool isAlignedOp(uint32_t op) {
    return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff;
}

// The op of each letter of kBAMCigarLetters, -1 for every other byte.
inline constexpr std::array<int8_t, 256> kCigarOpOfLetter = [] {
    std::array<int8_t, 256> t{};
    for (auto& c : t) c = -1;
    for (int k = 0; kBAMCigarLetters[k]; ++k) t[uint8_t(kBAMCigarLetters[k])] = int8_t(k);
    return t;
}();

// Bases of the reference and of the query that count elements cover. The
// words may lie unaligned (inside a BAM record's data), so they are read
// byte-wise.
inline int64_t cigarReferenceLength(const void* words, size_t count) {
    int64_t n = 0;
    for (size_t k = 0; k < count; ++k) {
        uint32_t e;
        std::memcpy(&e, static_cast<const uint8_t*>(words) + 4 * k, 4);
        if (consumesReference(cigarOp(e))) n += cigarLength(e);
    }
    return n;
}
inline int64_t cigarQueryLength(const void* words, size_t count) {
    int64_t n = 0;
    for (size_t k = 0; k < count; ++k) {
        uint32_t e;
        std::memcpy(&e, static_cast<const uint8_t*>(words) + 4 * k, 4);
        if (consumesQuery(cigarOp(e))) n += cigarLength(e);
    }
    return n;
}
inline int64_t cigarReferenceLength(const Cigar& cigar) {
    return cigarReferenceLength(cigar.data(), cigar.size());
}
inline int64_t cigarQueryLength(const Cigar& cigar) {
    return cigarQueryLength(cigar.data(), cigar.size());
}

// Each element's decimal length and letter ('?' for an op above 9),
// nothing between.
std::string cigarToString(int count, const uint32_t* ops);
std::string cigarToString(const Cigar& cigar);

// The CIGAR of text such as "10M2I5M"; empty for malformed text (no count,
// a count not positive or beyond 28 bits, an unknown letter, a count at the
// end). Adjacent equal ops merge.
Cigar parseCigarString(std::string_view text);

// Appends length << 4 | op, merged into the last element when it has the
// same op; a zero length appends nothing.
inline void appendCigarOp(Cigar& cigar, uint32_t length, uint32_t op) {
    if (length == 0) return;
    if (!cigar.empty() && cigarOp(cigar.back()) == op) {
        cigar.back() += length << 4;
    } else {
        cigar.push_back(cigarElement(length, op));
    }
}

// Appends element, merging with an equal last op. A deletion reaching an
// empty CIGAR is not appended: its length moves startShift instead.
void appendCigarElement(Cigar& cigar, uint32_t element, int32_t& startShift);

// Cuts cigar in place to the query positions first..last inclusive.
// Deletions at first and right after last stay. N, H, P or B inside the scan
// throw std::runtime_error and leave the CIGAR unchanged.
void trimCigar(Cigar& cigar, int32_t first, int32_t last);

// Moves the indel of an [xM, indel] CIGAR left within its M as far as the
// bases allow; ref and read start at the M's first base. Any other CIGAR is
// left alone.
void leftAlignSingleIndel(Cigar& cigar, const char* ref, const char* read);

// Left-aligns every indel within the M before it, one indel at a time;
// refOffset and readOffset are where input starts in ref and read. input and
// output may be the same vector. An indel whose segment does not lie inside
// the given bases stays where it is. Throws std::runtime_error when the
// result's reference length differs from the input's.
void leftAlignCigarSequentially(const Cigar& input, const char* ref, int64_t refLength,
                                const char* read, int64_t readLength, int32_t refOffset,
                                int32_t readOffset, Cigar& output);

}  // namespace plx
