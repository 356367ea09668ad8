/*
 * Reduces a region's clips to per-position allele counts and soft-clip strings, then keeps the
 * alleles with enough support. Records are indexed by position minus regionStart, so both outputs
 * of the tally have one entry per region position. The clip filter and the block walk are shared
 * with buildScaffolds, which must see the same alleles from the same clips for its lookups to
 * match the features chosen here.
 */
#include "algo/featureassembler/featurecollect.h"

#include <algorithm>

namespace plx {

using featureassembler_detail::ClipQualities;

// Alleles are only appended, so an index stored in alleleIndex stays valid. Adding A, A and the
// empty allele with n = 1 gives counts 2 and 1 and depth 3.
void PositionAlleles::add(std::string_view allele, int32_t n) {
    const auto it = alleleIndex.find(allele);
    if (it == alleleIndex.end()) {
        alleleIndex.emplace(std::string(allele), int32_t(alleles.size()));
        alleles.push_back({std::string(allele), n});
    } else {
        alleles[size_t(it->second)].count += n;
    }
    ++depth;
}

// The overlap test is half-open on both sides: for region [100, 200), a clip ending at 100 or
// beginning at 200 is refused.
bool acceptFeatureClip(const ReadClip& clip, Locus regionStart, Locus regionEnd,
                       int32_t minClipLength, int32_t minMapQual) {
    const Read& r = *clip.read;
    return clip.qend - clip.qbeg >= minClipLength && int32_t(r.mapq) >= minMapQual &&
           !(r.extFlags & badMate) && clip.rbeg < regionEnd && clip.rend > regionStart;
}

namespace {

// The good leading soft-clip bases next to the alignment start, reversed, or
// empty when the base next to it is poor.
void leadingClipString(const ReadClip& clip, const ClipQualities& q, Locus lo, Locus anchor,
                       std::string& out) {
    out.clear();
    // Clipped bases have no gaps, so read offsets follow from the distance to clip.rbeg. With qbeg
    // 0, rbeg 95, lo 100 and anchor 105, the range is offsets 5 to 9. If offset 7 is poor, the
    // scan back from 9 stops at 8 and out holds bases 9 and 8, in that order.
    const int64_t qLo = int64_t(clip.qbeg) + (int64_t(lo) - clip.rbeg);
    const int64_t qHi = int64_t(clip.qbeg) + (int64_t(anchor) - clip.rbeg);
    if (qLo >= qHi || !q.passes(qHi - 1)) return;
    int64_t i = qHi - 1;
    while (i > qLo && q.passes(i - 1)) --i;
    const char* bases = clip.read->bases();
    for (int64_t k = qHi; k > i; --k) out += bases[k - 1];
}

// The good trailing soft-clip bases from the anchor on, in read order.
void trailingClipString(const ReadClip& clip, const ClipQualities& q, Locus anchor, Locus hi,
                        std::string& out) {
    out.clear();
    // Offsets are counted from the clip's right end here, because indels in the alignment can
    // shift them against the left end. With qend 100, rend 205 and anchor 195, the first base is
    // at offset 90.
    const int64_t shift = int64_t(clip.qend) - int64_t(clip.rend);
    const int64_t q0 = int64_t(anchor) + shift;
    const int64_t qStop = int64_t(hi) + shift;
    if (!q.passes(q0)) return;
    // Ends at qStop only because the caller guarantees anchor < hi; otherwise h would start beyond
    // it.
    int64_t h = q0 + 1;
    while (h != qStop && q.passes(h)) ++h;
    out.assign(clip.read->bases() + q0, size_t(h - q0));
}

}  // namespace

void collectPositionAlleles(Locus regionStart, Locus regionEnd, const std::vector<ReadClip>& clips,
                            const char* refBases, std::vector<PositionAlleles>& positions,
                            std::vector<SoftClipTally>& softClips, int32_t minBaseQual,
                            bool extendSoftClips, int32_t minClipLength, int32_t minMapQual) {
    if (regionStart >= regionEnd) return;
    const size_t n = regionEnd - regionStart;
    positions.assign(n, PositionAlleles{});
    for (size_t i = 0; i < n; ++i) {
        positions[i].pos = regionStart + Locus(i);
        positions[i].refBase = refBases[i];
    }
    softClips.assign(n, SoftClipTally{});

    std::vector<uint8_t> qualBuffer;
    std::string cur, clipText;
    for (const ReadClip& clip : clips) {
        if (!acceptFeatureClip(clip, regionStart, regionEnd, minClipLength, minMapQual)) continue;
        const ClipQualities q{clip, clip.getQuals(qualBuffer), minBaseQual};
        Locus anchor = 0, hi = 0;
        // A true result means regionStart < anchor < regionEnd, which keeps the index into
        // softClips in range.
        if (extendSoftClips &&
            featureassembler_detail::leadingClipAnchor(clip, regionStart, regionEnd, anchor)) {
            leadingClipString(clip, q, std::max(clip.rbeg, regionStart), anchor, clipText);
            if (!clipText.empty())
                softClips[anchor - regionStart].leading[clipText].push_back(clip.read);
        }
        featureassembler_detail::walkClipAlleles(
            clip, q, regionStart, regionEnd, cur,
            [&](Locus x, std::string_view allele) { positions[x - regionStart].add(allele, 1); });
        if (extendSoftClips &&
            featureassembler_detail::trailingClipAnchor(clip, regionStart, regionEnd, anchor, hi)) {
            trailingClipString(clip, q, anchor, hi, clipText);
            if (!clipText.empty())
                softClips[anchor - regionStart].trailing[clipText].push_back(clip.read);
        }
    }
}

void selectFeatures(const std::vector<PositionAlleles>& positions,
                    std::vector<PositionAlleles>& features,
                    std::vector<PositionAlleles>& singleFeatures,
                    const FeatureGraphParams& params) {
    for (const PositionAlleles& p : positions) {
        if (p.depth < params.minDepth) continue;
        PositionAlleles f;
        f.pos = p.pos;
        f.refBase = p.refBase;
        f.depth = p.depth;
        const double depth = p.depth;
        for (const PositionAlleleCount& a : p.alleles) {
            const bool oneBase = a.allele.size() == 1;
            const int32_t support = oneBase ? params.minSnpSupport : params.minIndelSupport;
            const double ratio = oneBase ? params.minSnpRatio : params.minIndelRatio;
            // Both limits must hold. At depth 1000 with a ratio of 0.01, a count of 9 fails even
            // if the support limit is 2. The depth is the position's own, since f.add also raises
            // f.depth.
            if (a.count >= support && double(a.count) >= depth * ratio) f.add(a.allele, a.count);
        }
        if (f.alleles.empty()) continue;
        if (f.alleles.size() == 1) {
            const std::string& only = f.alleles[0].allele;
            // Only the reference base survived, so the position does not vary.
            if (only.size() == 1 && only[0] == f.refBase) continue;
            singleFeatures.push_back(std::move(f));
        } else {
            // Two or more alleles remain; the reference base need not be among them.
            features.push_back(std::move(f));
        }
    }
}

}  // namespace plx
