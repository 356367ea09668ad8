// Feature collection, the first stage of the feature graph assembler: one
// pass over a region's read clips tallies the alleles the reads show at each
// reference position and the good soft-clipped sequences next to each
// position; the variable positions then become features (two or more
// alleles) and single features (one non-reference allele). Throws nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/featureassembler/featureparams.h"
#include "algo/vcall/readclip.h"
#include "base/contig.h"

namespace plx {

// One allele seen at one position: one base; empty for a deleted position;
// several bases for an insertion joined to a base.
struct PositionAlleleCount {
    std::string allele;
    int32_t count = 0;
};

// The alleles of one region position; also the record of a selected feature.
struct PositionAlleles {
    Locus pos = 0;
    char refBase = 0;
    int32_t depth = 0;                         // add calls, not the sum of counts
    std::vector<PositionAlleleCount> alleles;  // in order of first observation
    std::map<std::string, int32_t, std::less<>> alleleIndex;

    // Counts n observations of allele; depth grows by one whatever n is.
    void add(std::string_view allele, int32_t n);
    // Index of allele in alleles, -1 when not listed.
    int32_t indexOf(std::string_view allele) const {
        const auto it = alleleIndex.find(allele);
        return it == alleleIndex.end() ? -1 : it->second;
    }
};

// Longer strings first; equal lengths byte-wise ascending. Soft-clip
// grouping relies on it to find the longest string a clip is a prefix of.
struct LongerFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;  // std::string compares bytes as unsigned, like memcmp
    }
};

// Soft-clip string -> the reads showing it, in clip order (not owned).
using SoftClipReads = std::map<std::string, std::vector<const Read*>, LongerFirst>;

// The good soft-clipped sequences next to one region position.
struct SoftClipTally {
    // Leading clips of reads aligned from this position, reversed (first
    // character next to the alignment start).
    SoftClipReads leading;
    // Trailing clips whose first base lies at this position, in read order.
    SoftClipReads trailing;
};

// Whether the feature assembler uses clip in [regionStart, regionEnd).
bool acceptFeatureClip(const ReadClip& clip, Locus regionStart, Locus regionEnd,
                       int32_t minClipLength, int32_t minMapQual);

// Tallies the clips over [regionStart, regionEnd) into one record per
// position (refBases holds the region's bases). An empty region leaves both
// outputs untouched; otherwise they are replaced.
void collectPositionAlleles(Locus regionStart, Locus regionEnd, const std::vector<ReadClip>& clips,
                            const char* refBases, std::vector<PositionAlleles>& positions,
                            std::vector<SoftClipTally>& softClips, int32_t minBaseQual,
                            bool extendSoftClips, int32_t minClipLength, int32_t minMapQual);

// Appends the positions with two or more supported alleles to features and
// those with one non-reference allele to singleFeatures, each with only its
// supported alleles.
void selectFeatures(const std::vector<PositionAlleles>& positions,
                    std::vector<PositionAlleles>& features,
                    std::vector<PositionAlleles>& singleFeatures, const FeatureGraphParams& params);

namespace featureassembler_detail {

// The quality test of the feature assembler's bases: strictly above the
// minimum; read offsets outside the clip's kept bases never pass.
struct ClipQualities {
    const ReadClip& clip;
    const uint8_t* quals;  // quals[0] is the quality of read offset clip.qbeg
    int32_t minBaseQual;

    bool passes(int64_t offset) const {
        return offset >= clip.qbeg && offset < clip.qend && quals[offset - clip.qbeg] > minBaseQual;
    }
};

// Where a clip's leading soft clip meets the alignment, when it lies inside
// the region with clipped bases of the clip inside it too.
inline bool leadingClipAnchor(const ReadClip& clip, Locus regionStart, Locus regionEnd,
                              Locus& anchor) {
    const Locus lo = std::max(clip.rbeg, regionStart);
    anchor = std::min(Locus(clip.read->pos), regionEnd);
    return lo < anchor && anchor < regionEnd;
}

// Where a clip's trailing soft clip begins (the alignment end, or the region
// start when the alignment ends before it), when clipped bases of the clip
// follow it inside the region; hi is the end of those bases.
inline bool trailingClipAnchor(const ReadClip& clip, Locus regionStart, Locus regionEnd,
                               Locus& anchor, Locus& hi) {
    anchor = std::max(Locus(clip.read->end), regionStart);
    hi = std::min(clip.rend, regionEnd);
    return anchor < hi;
}

// The walk over a clip's aligned blocks within [regionStart, regionEnd) that
// both the tallies and the scaffolds make: commit(position, allele) is
// called for each allele the read shows. A matched base of good quality is
// the allele of its position, a deleted position has the empty allele, an
// insertion is joined to the reference base after it (that base whatever its
// quality). cur is scratch kept by the caller.
template <class Commit>
void walkClipAlleles(const ReadClip& clip, const ClipQualities& q, Locus regionStart,
                     Locus regionEnd, std::string& cur, Commit&& commit) {
    const Read& read = *clip.read;
    const char* bases = clip.read->bases();
    const int64_t end = int64_t(regionEnd);
    int64_t x = -1;  // position of the allele being built, -1 for none
    cur.clear();
    auto flush = [&] {
        if (x >= 0) commit(Locus(x), std::string_view(cur));
    };
    AlignmentBlockIter it;
    read.beginBlocks(it, std::max(clip.rbeg, regionStart), std::min(clip.rend, regionEnd),
                     kBlockMatch | kBlockInsertion | kBlockDeletion);
    while (read.nextBlock(it)) {
        if (it.type == kBlockMatch) {
            for (int64_t k = it.refBegin; k < it.refEnd && k < end; ++k) {
                const int64_t l = it.queryBegin + (k - it.refBegin);
                if (x == k) {
                    cur += bases[l];
                    continue;
                }
                flush();
                cur.clear();
                if (q.passes(l)) {
                    cur += bases[l];
                    x = k;
                } else {
                    x = -1;
                }
            }
        } else if (it.type == kBlockInsertion) {
            const int64_t y = it.refBegin;
            if (y >= end) break;
            if (x != y) {
                flush();
                cur.clear();
                x = y;
            }
            cur.append(bases + it.queryBegin, size_t(it.queryEnd - it.queryBegin));
        } else {
            for (int64_t k = it.refBegin; k < it.refEnd && k < end; ++k) {
                if (x != k) {
                    flush();
                    cur.clear();
                }
                x = k;
            }
        }
    }
    flush();
}

}  // namespace featureassembler_detail

}  // namespace plx
