// CIGARs of haplotypes and of reads placed through them: the element word,
// parsing and text, appending with merging, cutting to query positions,
// indel left-alignment and the composition of a read's alignment to a
// haplotype with the haplotype's alignment to the reference. Invariant
// failures throw std::runtime_error with a fixed text.
#pragma once

#include <cstdint>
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

int64_t cigarReferenceLength(const Cigar& cigar);
int64_t cigarQueryLength(const Cigar& cigar);
// Each element's decimal length and letter, nothing between.
std::string cigarToString(const Cigar& cigar);

// The CIGAR of text such as "10M2I5M"; empty for malformed text (no count,
// a count not positive or beyond 28 bits, an unknown letter, a count at the
// end). Adjacent equal ops merge.
Cigar parseCigarString(std::string_view text);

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

// Turns readToHap (the read aligned to a haplotype, its first aligned base
// at haplotype position hapStart) into the read's alignment to the reference
// through hapToRef, appending to out. Returns the read's first aligned
// reference position relative to the haplotype's reference start.
int32_t composeCigarThroughHaplotype(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out,
                                     int32_t hapStart);

// The callers' form: out is replaced by the read's CIGAR against the
// reference; returns the read's start offset from the haplotype's start.
int32_t liftCigarToReference(Cigar& out, const Cigar& hapToRef, const Cigar& readToHap,
                             int32_t hapStart);

}  // namespace plx
