// A read's alignment lifted through its haplotype; see cigar.h.
#include "algo/haplotype/cigar.h"

#include <algorithm>

namespace plx {

// Maps a read's alignment onto the reference by walking two CIGARs in step, read to haplotype and
// haplotype to reference. A first pass finds the haplotype element under hapStart and the
// reference offset there. The second pass repeatedly combines the current read and haplotype
// elements, then refills whichever is used up. Because that pass appends, liftCigarToReference
// empties the output before it starts.
int32_t composeCigarThroughHaplotype(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out,
                                     int32_t hapStart) {
    // Step 1: find the haplotype element holding the read's first base.
    int32_t s = 0;
    int64_t hapPos = 0;
    size_t hi = 0;
    uint32_t hOp = 0, hLen = 0;
    for (;; ++hi) {
        // The haplotype ends at or before hapStart: the read keeps its CIGAR and the offset runs
        // on one for one. With 10M and hapStart 12, s is 10 and the result 12.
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
            // s already counts the whole element, so the part from hapStart on comes off again.
            // For 5M2D10M and hapStart 8, s is 17 and hapPos 15; taking off 7 gives offset 10.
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
                // The deletion falls between read bases, so it goes out whole and the read element
                // keeps its length.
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
                // The read lacks bases the reference lacks too: both lengths shrink and nothing is
                // emitted.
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
            // Tested before the haplotype is refilled, so a haplotype deletion right after the
            // read's last base is not emitted.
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
    // out must be a different object from both inputs, or this would empty one before it is read.
    out.clear();
    return composeCigarThroughHaplotype(readToHap, hapToRef, out, hapStart);
}

}  // namespace plx
