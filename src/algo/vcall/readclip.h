// Read clips: a read restricted to a reference region, as the callers, the
// annotators and the pair-HMM take it; the builders (plain, quality-trimmed,
// around one event), the linking of overlapping mates and sorted clip lists.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "base/contig.h"
#include "readdata/reads/read.h"

namespace plx {

// A read restricted to a reference region.
struct ReadClip {
    Read* read = nullptr;
    int32_t qbeg = 0, qend = 0;
    Locus rbeg = 0, rend = 0;
    ReadClip* mate = nullptr;
    int32_t mateOffset = 0;
    int32_t overlapLen = 0;
    Locus alignBeg = 0, alignEnd = 0;

    // Links two clips of overlapping mates; false when they do not overlap.
    bool linkMate(ReadClip& other);
    // The kept qualities: the read's own without a mate, else a copy in buffer
    // with the shared bases capped at 20 and disagreements at 0.
    const uint8_t* getQuals(std::vector<uint8_t>& buffer) const;
};

// Flags of clipWithQuality and makeReadClips.
enum : uint32_t {
    kClipAligned = 1,
    kClipOverhang = 2,
};

// Restriction of read to [from, to) without trimming.
bool clipToRegion(Read& read, Locus from, Locus to, ReadClip& out);
// Restriction of read to [from, to) trimmed of the end bases below minQual.
// flags: kClipAligned keeps out soft clips; kClipOverhang also cuts an inward
// pair's fragment at its mate (and keeps out soft clips when the pair is not
// inward). alignBeg/alignEnd get the aligned span.
bool clipWithQuality(Read& read, Locus from, Locus to, uint8_t minQual, ReadClip& out,
                     uint32_t flags);
// Clip of read for scoring one event at locus inside [winBeg, winEnd): end
// bases at or below minQual trimmed, soft clips kept only when the aligned
// part begins or ends within width of the locus, the span widened by |width|.
// alignBeg/alignEnd are left as they were.
bool clipAroundLocus(Read& read, Locus winBeg, Locus winEnd, Locus locus, int32_t width,
                     uint8_t minQual, ReadClip& out);

// [winStart, winEnd) narrowed to the read's aligned span and, for a short
// fragment (insert size not 0 and at most 100) of mates on opposite strands,
// to the part its mate does not overhang: past the mate lies adapter.
void clampToFragment(const Read& read, Locus& winStart, Locus& winEnd);

bool compareReadClips(const ReadClip& a, const ReadClip& b);
// Sorted clips of the reads over [from, to); mateIndex[i] is the index of the
// clip of clip i's mate, -1 when none.
void makeRegionClips(Locus from, Locus to, const std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, std::vector<int>& mateIndex);
void pairOverlappingMates(std::vector<ReadClip>& clips);
// Sorted quality-trimmed clips of the reads over [from, to).
void makeReadClips(Locus from, Locus to, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, uint32_t flags);

}  // namespace plx
