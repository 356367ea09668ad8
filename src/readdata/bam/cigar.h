// CIGARs as every layer uses them: the op codes and their letters both
// ways, the element word, query and reference spans, the cursor that walks
// reference and read positions together, text and parsing, appending an op
// with merging, cutting to query positions and indel left-alignment.
// Invariant failures throw std::runtime_error with a fixed text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

// The BAM op codes.
enum CigarOp : uint32_t {
    kCigarMatch = 0,     // M
    kCigarIns = 1,       // I
    kCigarDel = 2,       // D
    kCigarRefSkip = 3,   // N
    kCigarSoftClip = 4,  // S
    kCigarHardClip = 5,  // H
    kCigarPad = 6,       // P
    kCigarEqual = 7,     // =
    kCigarDiff = 8,      // X
    kCigarBack = 9,      // B
};
// Letter k is the letter of op k.
inline constexpr char kCigarLetters[] = "MIDNSHP=XB";

// length << 4 | op (the BAM encoding).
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
// M, = and X.
inline constexpr bool isAlignedOp(uint32_t op) {
    return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff;
}
// I and D.
inline constexpr bool isIndelOp(uint32_t op) {
    return op == kCigarIns || op == kCigarDel;
}

// The op of each letter of kCigarLetters, -1 for every other byte.
inline constexpr std::array<int8_t, 256> cigarOpCodes = [] {
    std::array<int8_t, 256> t{};
    for (auto& c : t) c = -1;
    for (int k = 0; kCigarLetters[k]; ++k) t[uint8_t(kCigarLetters[k])] = int8_t(k);
    return t;
}();
// The letter of op, '?' for a code without one.
inline constexpr char cigarLetter(uint32_t op) {
    return op < 10 ? kCigarLetters[op] : '?';
}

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

// A walk over CIGAR words: the operation it stands at, and the reference
// position and read offset where that operation begins. Every CIGAR walk of
// the read model and the read clips goes through it, so that one rule says
// how an operation moves the two: M = X both, I S the read, D N the
// reference, H P B and unknown codes neither.
class CigarCursor {
  public:
    CigarCursor(const uint32_t* ops, int count, int64_t ref, int64_t query = 0, int index = 0)
        : ops_(ops), count_(count), index_(index), ref_(ref), query_(query) {}
    // At the first operation of a read (anything with cigar, cigarCount and
    // pos).
    template <class R>
    requires requires(const R& r) {
            r.cigar;
            r.cigarCount;
            r.pos;
        }
    explicit CigarCursor(const R& read) : CigarCursor(read.cigar, read.cigarCount, read.pos) {}

    bool done() const { return index_ >= count_; }
    int index() const { return index_; }
    int64_t ref() const { return ref_; }
    int64_t query() const { return query_; }
    // The current operation; only while not done.
    uint32_t op() const { return cigarOp(ops_[index_]); }
    int64_t len() const { return cigarLength(ops_[index_]); }
    bool movesRef() const { return consumesReference(op()); }
    bool movesQuery() const { return consumesQuery(op()); }
    // The operation before the current one; kCigarBack + 1 at the start.
    uint32_t prevOp() const { return index_ > 0 ? cigarOp(ops_[index_ - 1]) : kNoOp; }
    int64_t prevLen() const { return index_ > 0 ? cigarLength(ops_[index_ - 1]) : 0; }
    bool isClip() const { return op() == kCigarSoftClip || op() == kCigarHardClip; }
    // The soft-clipped bases after the last operation other than S or H,
    // counted from here to the end.
    int64_t trailingSoftClip() const {
        int64_t n = 0;
        for (CigarCursor c = *this; !c.done(); c.next()) {
            if (c.op() == kCigarSoftClip) {
                n += c.len();
            } else if (c.op() != kCigarHardClip) {
                n = 0;
            }
        }
        return n;
    }

    // Past the current operation.
    void next() {
        const uint32_t op = this->op();
        const int64_t n = len();
        if (consumesReference(op)) ref_ += n;
        if (consumesQuery(op)) query_ += n;
        ++index_;
    }
    // Stops at the first operation that covers reference position target
    // (or at the end), passing those that move only the read. With
    // keepInsertion, an insertion beginning at target stops the walk too.
    void advanceToRef(int64_t target, bool keepInsertion = false) {
        for (; !done(); next()) {
            if (movesRef()) {
                if (ref_ + len() > target) return;
            } else if (keepInsertion && op() == kCigarIns && ref_ == target) {
                return;
            }
        }
    }
    // The read offset of target once advanceToRef(target) stopped: the
    // offset of the base there, of the base after a deletion or skip, or the
    // offset target would have past the end.
    int64_t queryAt(int64_t target) const {
        return !done() && !movesQuery() ? query_ : query_ + (target - ref_);
    }
    // Stops at the first operation that holds read offset target (or at the
    // end), passing those that move only the reference. With
    // stopAtDeletion, a deletion beginning at target stops the walk too.
    void advanceToQuery(int64_t target, bool stopAtDeletion = false) {
        for (; !done(); next()) {
            if (movesQuery()) {
                if (query_ + len() > target) return;
            } else if (stopAtDeletion && op() == kCigarDel && query_ == target) {
                return;
            }
        }
    }
    // The reference position of target once advanceToQuery(target) stopped:
    // that of its base, the position an insertion or clip stands at, or the
    // position target would have past the end.
    int64_t refAt(int64_t target) const {
        return !done() && !movesRef() ? ref_ : ref_ + (target - query_);
    }

  private:
    static constexpr uint32_t kNoOp = kCigarBack + 1;

    const uint32_t* ops_;
    int count_;
    int index_;
    int64_t ref_, query_;
};

// Each element's decimal length and letter ('?' for an op above 9),
// nothing between.
std::string cigarToString(int count, const uint32_t* ops);
std::string cigarToString(const Cigar& cigar);

// The CIGAR of text such as "10M2I5M"; empty for malformed text (no count,
// a count not positive or beyond 28 bits, an unknown letter, a count at the
// end). Adjacent equal ops merge.
Cigar parseCigarString(std::string_view text);

// Which last element an appended op merges into.
enum class CigarMerge {
    kEqualOps,   // one of the same op; a zero length appends nothing
    kMatchOnly,  // only an M into an M; everything else is appended as given
};

// Appends length << 4 | op, merged into the last element as merge says.
inline void appendCigarOp(Cigar& cigar, uint32_t length, uint32_t op,
                          CigarMerge merge = CigarMerge::kEqualOps) {
    if (merge == CigarMerge::kEqualOps && length == 0) return;
    if (!cigar.empty() && cigarOp(cigar.back()) == op &&
        (merge == CigarMerge::kEqualOps || op == kCigarMatch)) {
        cigar.back() += length << 4;
    } else {
        cigar.push_back(cigarElement(length, op));
    }
}

// appendCigarOp for lengths the aligners compute: nothing for a length of 0
// or below; a merged length beyond 28 bits throws std::runtime_error.
void appendCigarOpChecked(Cigar& cigar, int64_t length, uint32_t op);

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

// The indel realigner's form: a copy of cigar unless it holds exactly one I
// or D; then that indel moves left as far as the bases allow within the
// aligned element (M, = or X) right before it, which becomes M. An insertion
// moves only while read and reference agree. refIndex and readIndex are
// where the CIGAR starts in reference and bases. An M merges into an M
// before it.
Cigar leftAlignSingleIndel(const Cigar& cigar, const std::string& reference,
                           const std::string& bases, int32_t refIndex, int32_t readIndex);

// Left-aligns every indel within the M before it, one indel at a time;
// refOffset and readOffset are where input starts in ref and read. input and
// output may be the same vector. An indel whose segment does not lie inside
// the given bases stays where it is. Throws std::runtime_error when the
// result's reference length differs from the input's.
void leftAlignCigarSequentially(const Cigar& input, const char* ref, int64_t refLength,
                                const char* read, int64_t readLength, int32_t refOffset,
                                int32_t readOffset, Cigar& output);

}  // namespace plx
