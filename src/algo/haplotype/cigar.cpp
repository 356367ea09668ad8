// CIGAR utilities of the haplotype code; see cigar.h.
#include "algo/haplotype/cigar.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/reads/read.h"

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

// [xM, indel] with the indel moved left within the M as far as the bases of
// seq (the read for an I, the reference for a D, from the M's first base)
// repeat; writes two or three elements to out and returns their count.
inline size_t leftAlignedPair(uint32_t match, uint32_t indel, const char* seq, uint32_t* out) {
    const uint32_t x = cigarLength(match);
    const char* moved = seq + x + cigarLength(indel);  // one past the indel's bases
    const char* before = seq + x;                      // one past the M's bases
    uint32_t i = 0;
    while (i < x && moved[-1 - int64_t(i)] == before[-1 - int64_t(i)]) ++i;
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

int64_t cigarReferenceLength(const Cigar& cigar) {
    int64_t n = 0;
    for (uint32_t e : cigar) {
        if (consumesReference(cigarOp(e))) n += cigarLength(e);
    }
    return n;
}

int64_t cigarQueryLength(const Cigar& cigar) {
    int64_t n = 0;
    for (uint32_t e : cigar) {
        if (consumesQuery(cigarOp(e))) n += cigarLength(e);
    }
    return n;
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
        const char* letter = static_cast<const char*>(
            std::memchr(kBAMCigarLetters, *after, sizeof kBAMCigarLetters - 1));
        if (!letter) return {};
        const uint32_t op = uint32_t(letter - kBAMCigarLetters);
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

int32_t composeCigarThroughHaplotype(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out,
                                     int32_t hapStart) {
    // Step 1: find the haplotype element holding the read's first base.
    int32_t s = 0;
    int64_t hapPos = 0;
    size_t hi = 0;
    uint32_t hOp = 0, hLen = 0;
    for (;; ++hi) {
        if (hi == hapToRef.size()) {
            out = readToHap;
            return int32_t(s + (hapStart - hapPos));
        }
        const uint32_t op = cigarOp(hapToRef[hi]);
        const uint32_t len = cigarLength(hapToRef[hi]);
        if (consumesReference(op)) s += int32_t(len);
        if (!consumesQuery(op)) continue;
        hapPos += len;
        if (hapStart < hapPos) {
            if (consumesReference(op)) s -= int32_t(hapPos - hapStart);
            hOp = op;
            hLen = uint32_t(hapPos - hapStart);
            break;
        }
    }
    if (readToHap.empty()) return s;

    // Step 2: walk both CIGARs together.
    size_t ri = 0;
    uint32_t rOp = cigarOp(readToHap[0]), rLen = cigarLength(readToHap[0]);
    const auto emit = [&](uint32_t len, uint32_t op) {
        appendCigarElement(out, cigarElement(len, op), s);
    };
    for (;;) {
        const uint32_t m = std::min(rLen, hLen);
        const bool hAligned = isAlignedOp(hOp);
        const bool hInserted = hOp == kCigarIns || hOp == kCigarSoftClip;
        const bool hDeleted = hOp == kCigarDel;
        if (isAlignedOp(rOp)) {
            if (hAligned) {
                emit(m, kCigarMatch);
                rLen -= m;
                hLen -= m;
            } else if (hInserted) {
                emit(m, kCigarIns);
                rLen -= m;
                hLen -= m;
            } else if (hDeleted) {
                emit(hLen, kCigarDel);
                hLen = 0;
            } else {
                hLen = 0;
            }
        } else if (rOp == kCigarIns || rOp == kCigarSoftClip) {
            emit(rLen, rOp);
            rLen = 0;
        } else if (rOp == kCigarDel) {
            if (hAligned) {
                emit(m, kCigarDel);
                rLen -= m;
                hLen -= m;
            } else if (hInserted) {
                rLen -= m;
                hLen -= m;
            } else if (hDeleted) {
                emit(hLen, kCigarDel);
                hLen = 0;
            } else {
                hLen = 0;
            }
        } else {
            rLen = 0;
        }
        if (rLen == 0) {
            if (++ri == readToHap.size()) return s;
            rOp = cigarOp(readToHap[ri]);
            rLen = cigarLength(readToHap[ri]);
        }
        if (hLen == 0) {
            if (++hi == hapToRef.size()) {
                // The haplotype ends first: the read's rest goes on as it is.
                for (;;) {
                    if (rLen == 0) return s;
                    emit(rLen, rOp);
                    if (++ri == readToHap.size()) return s;
                    rOp = cigarOp(readToHap[ri]);
                    rLen = cigarLength(readToHap[ri]);
                }
            }
            hOp = cigarOp(hapToRef[hi]);
            hLen = cigarLength(hapToRef[hi]);
        }
    }
}

int32_t liftCigarToReference(Cigar& out, const Cigar& hapToRef, const Cigar& readToHap,
                             int32_t hapStart) {
    out.clear();
    return composeCigarThroughHaplotype(readToHap, hapToRef, out, hapStart);
}

}  // namespace plx
