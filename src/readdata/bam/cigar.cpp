// The CIGAR unit; see cigar.h.
#include "readdata/bam/cigar.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {

// Appends with merging into an equal last op; no start shift.
inline void appendMerged(Cigar& cigar, uint32_t element) {
    if (!cigar.empty() && cigarOp(cigar.back()) == cigarOp(element)) {
        cigar.back() += element & ~0xFu;
    } else {
        cigar.push_back(element);
    }
}

// How far an indel may move left: the largest k up to limit for which
// same(j) holds for every j from 1 to k.
template <class Same>
inline int64_t leftShift(int64_t limit, Same same) {
    int64_t k = 0;
    while (k < limit && same(k + 1)) ++k;
    return k;
}

// [xM, indel] with the indel moved left within the M as far as the bases of
// seq (the read for an I, the reference for a D, from the M's first base)
// repeat; writes two or three elements to out and returns their count.
inline size_t leftAlignedPair(uint32_t match, uint32_t indel, const char* seq, uint32_t* out) {
    const uint32_t x = cigarLength(match);
    const char* moved = seq + x + cigarLength(indel);  // one past the indel's bases
    const char* before = seq + x;                      // one past the M's bases
    const uint32_t i = uint32_t(leftShift(x, [&](int64_t j) { return moved[-j] == before[-j]; }));
    if (i == 0) {
        out[0] = match;
        out[1] = indel;
        return 2;
    }
    if (i == x) {
        out[0] = indel;
        out[1] = cigarElement(x, kCigarMatch);
        return 2;
    }
    out[0] = cigarElement(x - i, kCigarMatch);
    out[1] = indel;
    out[2] = cigarElement(i, kCigarMatch);
    return 3;
}

}  // namespace

std::string cigarToString(int count, const uint32_t* ops) {
    std::string s;
    char piece[16];
    for (int k = 0; k < count; ++k) {
        const uint32_t op = cigarOp(ops[k]);
        std::snprintf(piece, sizeof piece, "%u%c", cigarLength(ops[k]), cigarLetter(op));
        s += piece;
    }
    return s;
}

std::string cigarToString(const Cigar& cigar) {
    return cigarToString(int(cigar.size()), cigar.data());
}

Cigar parseCigarString(std::string_view text) {
    Cigar cigar;
    if (text.empty()) return cigar;
    // strtol needs a terminated string.
    const std::string owned(text);
    const char* p = owned.c_str();
    const char* end = p + owned.size();
    while (p < end) {
        char* after = nullptr;
        errno = 0;
        const long count = std::strtol(p, &after, 10);
        // A count that cannot be encoded is as malformed as a missing one.
        if (after == p || errno == ERANGE || count <= 0 || count > long(kMaxCigarLength)) {
            return {};
        }
        if (after >= end) return {};
        const int code = cigarOpCodes[uint8_t(*after)];
        if (code < 0) return {};
        const uint32_t op = uint32_t(code);
        if (!cigar.empty() && cigarOp(cigar.back()) == op) {
            if (uint64_t(cigarLength(cigar.back())) + uint64_t(count) > kMaxCigarLength) return {};
            cigar.back() += uint32_t(count) << 4;
        } else {
            cigar.push_back(cigarElement(uint32_t(count), op));
        }
        p = after + 1;
    }
    return cigar;
}

void appendCigarOpChecked(Cigar& cigar, int64_t length, uint32_t op) {
    if (length <= 0) return;
    const bool merge = !cigar.empty() && cigarOp(cigar.back()) == op;
    if (merge) length += cigarLength(cigar.back());
    if (length > int64_t(kMaxCigarLength))
        PLX_THROW(std::runtime_error, "CIGAR element of %lld bases does not fit in 28 bits",
                  (long long)length);
    if (merge) {
        cigar.back() = cigarElement(uint32_t(length), op);
    } else {
        cigar.push_back(cigarElement(uint32_t(length), op));
    }
}

void appendCigarElement(Cigar& cigar, uint32_t element, int32_t& startShift) {
    if (cigar.empty() && cigarOp(element) == kCigarDel) {
        startShift += int32_t(cigarLength(element));
        return;
    }
    appendMerged(cigar, element);
}

void trimCigar(Cigar& cigar, int32_t first, int32_t last) {
    Cigar kept;
    kept.reserve(cigar.size());
    int64_t c = 0;  // query position of the element's first base
    for (uint32_t e : cigar) {
        const uint32_t op = cigarOp(e);
        const int64_t len = cigarLength(e);
        if (c > last && op != kCigarDel) break;
        if (op == kCigarDel) {
            if (c >= first) appendMerged(kept, e);
        } else if (consumesQuery(op)) {
            const int64_t overlap =
                std::min(c + len - 1, int64_t(last)) - std::max(c, int64_t(first)) + 1;
            if (overlap > 0) appendMerged(kept, cigarElement(uint32_t(overlap), op));
            c += len;
        } else {
            throwUntranslated<std::runtime_error>("Unsupported cigar operator in trimCigar");
        }
    }
    cigar.swap(kept);
}

void leftAlignSingleIndel(Cigar& cigar, const char* ref, const char* read) {
    if (cigar.size() != 2 || cigarOp(cigar[0]) != kCigarMatch) return;
    const uint32_t indel = cigar[1];
    const uint32_t indelOp = cigarOp(indel);
    if (indelOp != kCigarIns && indelOp != kCigarDel) return;
    uint32_t shifted[3];
    const size_t n = leftAlignedPair(cigar[0], indel, indelOp == kCigarIns ? read : ref, shifted);
    cigar.assign(shifted, shifted + n);
}

Cigar leftAlignSingleIndel(const Cigar& cigar, const std::string& reference,
                           const std::string& bases, int32_t refIndex, int32_t readIndex) {
    int indels = 0;
    for (uint32_t w : cigar) indels += isIndelOp(cigarOp(w));
    if (indels != 1) return cigar;

    Cigar result, segment;
    auto flush = [&] {
        for (uint32_t w : segment) {
            const uint32_t op = cigarOp(w), len = cigarLength(w);
            appendCigarOp(result, len, op, CigarMerge::kMatchOnly);
            if (consumesReference(op)) refIndex += int32_t(len);
            if (consumesQuery(op)) readIndex += int32_t(len);
        }
        segment.clear();
    };
    for (uint32_t w : cigar) {
        const uint32_t op = cigarOp(w);
        if (!isIndelOp(op)) {
            appendCigarOp(segment, cigarLength(w), op, CigarMerge::kMatchOnly);
            continue;
        }
        segment.push_back(w);
        if (segment.size() == 2 && isAlignedOp(cigarOp(segment[0])) &&
            cigarLength(segment[0]) >= 1) {
            const int64_t m = cigarLength(segment[0]);
            const int64_t L = cigarLength(w);
            const int64_t refSize = int64_t(reference.size());
            if (refSize >= refIndex + m + L) {
                const int64_t p = refIndex + m, r = readIndex + m;
                const int64_t readSize = int64_t(bases.size());
                const int64_t k = leftShift(m, [&](int64_t j) {
                    if (p - j < 0) return false;
                    if (op == kCigarDel)
                        return reference[size_t(p - j)] == reference[size_t(p + L - j)];
                    if (r - j < 0 || r + L - j >= readSize) return false;
                    const char b = bases[size_t(r - j)];
                    return b == bases[size_t(r + L - j)] && b == reference[size_t(p - j)];
                });
                if (k >= 1) {
                    segment.clear();
                    if (m > k) segment.push_back(cigarElement(uint32_t(m - k), kCigarMatch));
                    segment.push_back(w);
                    segment.push_back(cigarElement(uint32_t(k), kCigarMatch));
                }
            }
        }
        flush();
    }
    flush();
    return result;
}

void leftAlignCigarSequentially(const Cigar& input, const char* ref, int64_t refLength,
                                const char* read, int64_t readLength, int32_t refOffset,
                                int32_t readOffset, Cigar& output) {
    const int64_t inputRefLength = cigarReferenceLength(input);
    // Built in place unless input is the output.
    Cigar local;
    Cigar& result = &input == &output ? local : output;
    result.clear();
    result.reserve(input.size() + 2);
    // Only a segment that is exactly [M, indel] can move, so the segment is
    // kept as its leading M while it is one; once it is anything else its
    // elements go straight to the result, which merges them the same way.
    uint32_t pendingM = 0;
    bool havePendingM = false, settled = false;
    int64_t refAt = refOffset, readAt = readOffset, segRef = 0, segRead = 0;
    for (uint32_t e : input) {
        const uint32_t op = cigarOp(e);
        const uint32_t len = cigarLength(e);
        if (consumesReference(op)) segRef += len;
        if (consumesQuery(op)) segRead += len;
        if (op == kCigarIns || op == kCigarDel) {
            if (havePendingM && !settled) {
                uint32_t seg[3] = {pendingM, e, 0};
                size_t n = 2;
                // The shift compares bases of the segment only: one that
                // reaches outside the bases given stays where it is.
                const bool inside = op == kCigarIns ? readAt >= 0 && readAt + segRead <= readLength
                                                    : refAt >= 0 && refAt + segRef <= refLength;
                if (inside) {
                    n = leftAlignedPair(pendingM, e, op == kCigarIns ? read + readAt : ref + refAt,
                                        seg);
                }
                for (size_t k = 0; k < n; ++k) appendMerged(result, seg[k]);
            } else {
                appendMerged(result, e);
            }
            refAt += segRef;
            readAt += segRead;
            segRef = segRead = 0;
            havePendingM = settled = false;
            continue;
        }
        if (!settled && op == kCigarMatch) {
            if (havePendingM) {
                pendingM += e & ~0xFu;
            } else {
                pendingM = e;
                havePendingM = true;
            }
            continue;
        }
        if (havePendingM) appendMerged(result, pendingM);
        havePendingM = false;
        settled = true;
        appendMerged(result, e);
    }
    if (havePendingM) appendMerged(result, pendingM);
    if (cigarReferenceLength(result) != inputRefLength) {
        throwUntranslated<std::runtime_error>("leftAlignCigarSequentially failed for " +
                                              cigarToString(input) + " ");
    }
    if (&result == &local) output.swap(local);
}

}  // namespace plx
