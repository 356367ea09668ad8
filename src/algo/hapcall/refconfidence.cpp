// The reference-confidence stage: the indel test of a block and the
// per-position likelihoods and depths of a stretch's clips.
#include "algo/hapcall/refconfidence.h"

#include <algorithm>
#include <limits>

#include "algo/hapcall/genotyping.h"
#include "base/check.h"

namespace plx {

namespace {

// Shifts the indel test tries either way, and the comparable positions at
// the end of a block it never marks.
constexpr int32_t kIndelShifts = 10;
// Quality of the mismatch a deleted reference position adds.
constexpr int32_t kDeletionQuality = 30;
// Bases of quality up to this add neither likelihood nor depth.
constexpr uint8_t kMinCountedQuality = 6;
// Most informative reads the indel cap counts.
constexpr int32_t kInformativeCap = 40;
// Row of the fixed indel error in the base likelihood table.
constexpr size_t kIndelErrorRow = 256;

// Suffix sums of the qualities of the read bases that differ from the
// reference, for k < n: out[k] = sum over j in [k, length) of the mismatches;
// 0 for k >= length.
void mismatchSums(const char* read, const uint8_t* quals, const char* reference, int32_t length,
                  int32_t n, int32_t* out) {
    int32_t sum = 0;
    for (int32_t j = length - 1; j >= 0; --j) {
        if (read[j] != reference[j]) sum += quals[j];
        if (j < n) out[j] = sum;
    }
    for (int32_t k = std::max(length, 0); k < n; ++k) out[k] = 0;
}

// Where the indel test of any base of the read stops looking: its bases
// after a position run at most past the aligned end by the soft-clipped
// and inserted ones, and the test shifts them by up to kIndelShifts.
Locus indelTestReach(const Read& read) {
    int64_t aligned = 0;
    for (CigarCursor c(read); !c.done(); c.next()) {
        if (c.movesRef() && c.movesQuery()) aligned += c.len();
    }
    const int64_t unaligned = std::max<int64_t>(read.length - aligned, 0);
    return Locus(std::min<int64_t>(int64_t(read.end) + unaligned + kIndelShifts + 1,
                                   int64_t(std::numeric_limits<Locus>::max())));
}

}  // namespace

void isIndelInformative(const char* read, const uint8_t* quals, int32_t readLength,
                        const char* reference, int32_t referenceLength, int32_t n,
                        int32_t* informative, std::vector<int32_t>& scratch) {
    const int32_t length = std::min(readLength, referenceLength);
    std::fill(informative, informative + n, -1);
    if (length <= kIndelShifts) return;
    const int32_t tested = std::min(n, length - kIndelShifts);
    scratch.resize(size_t(tested));
    int32_t* shifted = scratch.data();
    // The aligned sums land in informative itself: a position drops to -1
    // only once, and the sums are never negative.
    mismatchSums(read, quals, reference, length, tested, informative);
    for (int32_t d = 1; d <= kIndelShifts; ++d) {
        // The read holds d extra bases (an insertion)...
        mismatchSums(read + d, quals + d, reference, std::min(readLength - d, referenceLength),
                     tested, shifted);
        for (int32_t k = 0; k < tested; ++k)
            if (informative[k] >= shifted[k]) informative[k] = -1;
        // ... or skips d reference bases (a deletion).
        mismatchSums(read, quals, reference + d, std::min(readLength, referenceLength - d), tested,
                     shifted);
        for (int32_t k = 0; k < tested; ++k)
            if (informative[k] >= shifted[k]) informative[k] = -1;
    }
}

void accumulateConfidence(Locus from, Locus to, Locus base, const char* reference, Locus windowEnd,
                          std::span<const ReadClip> clips, const RefConfidenceSettings& settings,
                          const BaseLikelihoodTable& table, PileupBuffers& pile) {
    if (from >= to) return;
    PLX_ASSERT(from >= base && to - base <= pile.capacity);
    const int32_t P = settings.ploidy;
    const size_t lastSample = std::max<size_t>(settings.samples, 1) - 1;
    uint32_t* depth = pile.evidence.data();
    int32_t* informativeCount = pile.clipCount.data();
    std::vector<uint8_t> qualBuffer;
    std::vector<int32_t> informative;
    std::vector<int32_t> scratch;

    for (const ReadClip& clip : clips) {
        const Read& read = *clip.read;
        if (clip.qend - clip.qbeg < 10 || read.mapq < settings.minMapQual ||
            (read.flagWord() & settings.readExclusionMask) != 0 || clip.rbeg >= to ||
            clip.rend <= from) {
            continue;
        }
        const size_t sample = std::min(sampleOfRead(read), lastSample);
        const char* bases = const_cast<Read&>(read).bases();
        // Indexed from the clip's first read offset.
        const uint8_t* quals = clip.getQuals(qualBuffer);
        const int32_t soff = clip.qbeg, eoff = clip.qend;
        const Locus sloc = clip.rbeg, eloc = clip.rend;

        // One piece or match block [a, b) at read offset o.
        auto process = [&](Locus a, Locus b, int32_t o, bool edgeBefore, bool edgeAfter) {
            // Keep within the clip's bases whatever its geometry says.
            if (o < soff) {
                a += Locus(soff - o);
                o = soff;
                edgeBefore = false;
            }
            if (a >= b) return;
            if (int64_t(o) + (b - a) > eoff) {
                if (o >= eoff) return;
                b = a + Locus(eoff - o);
                edgeAfter = false;
            }
            const int32_t n = int32_t(b - a);
            informative.resize(size_t(n));
            const int32_t refLength = windowEnd > a ? int32_t(windowEnd - a) : 0;
            isIndelInformative(bases + o, quals + (o - soff), eoff - o, reference + (a - base),
                               refLength, n, informative.data(), scratch);
            double* row = pile.confidenceRow(sample, a - base, P);
            for (int32_t k = 0; k < n; ++k, row += P + 1) {
                const size_t x = a - base + size_t(k);
                const bool last = k == n - 1;
                if (informative[size_t(k)] >= 0 && !(last && edgeAfter)) ++informativeCount[x];
                const uint8_t q = quals[o - soff + k];
                if (q <= kMinCountedQuality) continue;
                const bool mismatch =
                    bases[o + k] != reference[x] || (k == 0 && edgeBefore) || (last && edgeAfter);
                const double* r = table[q];
                if (mismatch) {
                    for (int32_t e = 0; e <= P; ++e) row[e] += r[P - e];
                } else {
                    for (int32_t e = 0; e <= P; ++e) row[e] += r[e];
                }
                ++depth[x];
            }
        };

        const Locus s = std::max(from, sloc);
        const Locus t = std::min(to, eloc);
        const Locus pos = Locus(read.pos), end = Locus(read.end);
        if (pos > t) {
            // Wholly in the leading soft clip.
            process(s, t, soff + int32_t(s - sloc), false, false);
            continue;
        }
        if (end < s) {
            // Wholly in the trailing soft clip.
            process(s, t, eoff - int32_t(eloc - s), false, false);
            continue;
        }
        AlignmentBlockIter it;
        read.beginBlocks(it, s, t, kBlockMatch | kBlockDeletion | kBlockSoftClip);
        bool seenAligned = false;
        while (read.nextBlock(it)) {
            const Locus a = Locus(it.refBegin), b = Locus(it.refEnd);
            if (it.type == kBlockDeletion) {
                seenAligned = true;
                const double* r = table[kDeletionQuality];
                double* row = pile.confidenceRow(sample, a - base, P);
                for (Locus x = a; x < b; ++x, row += P + 1) {
                    for (int32_t e = 0; e <= P; ++e) row[e] += r[P - e];
                    ++depth[x - base];
                }
            } else if (it.type == kBlockSoftClip) {
                if (!seenAligned && a == pos) {
                    if (s < pos) process(s, pos, soff + int32_t(s - sloc), false, false);
                } else if (a == end && end < t) {
                    process(end, t, eoff - int32_t(eloc - end), false, false);
                }
            } else {
                seenAligned = true;
                constexpr uint32_t kIndel = kBlockInsertion | kBlockDeletion;
                const bool atClipStart = a == sloc && it.queryBegin == soff;
                const bool atClipEnd = b == eloc && it.queryEnd == eoff;
                process(a, b, it.queryBegin, (it.prevType & kIndel) != 0 && !atClipStart,
                        (it.nextType & kIndel) != 0 && !atClipEnd);
            }
        }
    }

    // gVCF output has one sample: cap its rows by the indel-informative reads.
    const double* indelRow = table[kIndelErrorRow];
    const double indelStep = indelRow[0] - indelRow[1];
    double* L = pile.confidenceRow(0, from - base, P);
    for (Locus x = from; x < to; ++x, L += P + 1) {
        if (L[0] == 0.0) continue;
        double m = std::numeric_limits<double>::infinity();
        for (int32_t e = 1; e <= P; ++e) {
            L[e] = std::min(L[0], L[e]);
            m = std::min(m, L[0] - L[e]);
        }
        const int32_t c = std::min(informativeCount[x - base], kInformativeCap);
        if (m > indelStep * c) {
            for (int32_t e = 0; e <= P; ++e) L[e] = indelRow[e] * c;
        }
    }
}

Locus indelTestEnd(const std::list<Read*>& reads, Locus windowEnd, Locus contigLength) {
    Locus end = windowEnd;
    for (const Read* read : reads) end = std::max(end, indelTestReach(*read));
    return std::min(end, contigLength);
}

}  // namespace plx
