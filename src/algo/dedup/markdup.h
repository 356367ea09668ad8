// Duplicate detection of one window and mate fixing: markDup groups the
// window's reads into pairs and single reads, keeps the best of every set
// with the same unclipped 5' ends and orientations, and puts the reads of the
// others into the engine's duplicate set; the mate fixers compute the flag
// and insert size each owned read should carry. A window [start, end) with
// the lower bound lower owns a read when lower <= position < end and start <
// its alignment end: only owned reads are counted and fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_set>
#include <vector>

#include "algo/dedup/dupmetrics.h"
#include "algo/dedup/histogram.h"

namespace plx {

class Read;
struct AlgoContext;
class MateInfoBase;
struct MateInfoRecord;

// What every engine reads of the algo's settings.
struct ZorarParams {
    int32_t pairStartDistThr = 600;
    int32_t readbehind = 1200;
    int32_t readahead = 600;
    int32_t clip = 1;
    // 1 with output_dup_read_name: equal-score ties go to the smallest name,
    // so that the names written do not depend on the window order.
    int32_t nameTieBreak = 0;
};

// The SAM flag and insert size an owned read should carry.
struct MateFix {
    uint32_t flag = 0;
    int32_t insertSize = 0;
};
using MateFixMap = std::map<const Read*, MateFix>;

using DuplicateSet = std::unordered_set<const Read*>;

// One pair, or one read whose mate is handled through the score file.
struct PairEnds {
    int32_t library = 0;
    int32_t score = 0;
    uint32_t pos1 = 0;
    uint32_t pos2 = 0;
    int32_t order = 0;
    int32_t contig = 0;
    Read* read1 = nullptr;  // null: end 1 is a mate outside the window or missing
    Read* read2 = nullptr;
    uint8_t orientation = 0;  // bit 0: end 1 reverse; bit 1: end 2 reverse
    bool duplicate = false;
    bool mateMissing = false;
};

// One single read.
struct FragmentEnd {
    int32_t library = 0;
    uint32_t pos = 0;
    int32_t score = 0;
    int32_t order = 0;
    bool reverse = false;
    bool duplicate = false;
    bool hasMappedMate = false;
    Read* read = nullptr;
};

// The library of a read: its read group's entry of libraryOfReadGroup;
// reads without a read group use the last entry of libraryOfReadGroup past
// the merged read groups (the algo always appends one).
int32_t libraryOfRead(const Read* read, const std::vector<int32_t>& libraryOfReadGroup);

// Decides the duplicates of the calc window [start, end) among reads (the
// window list, on one contig), inserting them into duplicates, counting the
// owned reads into counters and optical duplicates into counters and
// histograms (pixelDistance <= 0: none counted). With mateFixes, mate fixing
// is on: unmapped reads take part and the fixes of owned reads are added.
void markDup(const ZorarParams& params, const AlgoContext& context, const MateInfoBase& mateInfo,
             uint32_t lower, uint32_t start, uint32_t end, const std::list<Read*>& reads,
             DuplicateSet& duplicates, const std::vector<int32_t>& libraryOfReadGroup,
             std::vector<LibraryCounters>& counters, int32_t pixelDistance,
             std::vector<Histogram>& histograms, MateFixMap* mateFixes);

// The optical duplicates among count consecutive records forming one
// duplicate set: read names "...:tile:x:y" grouped by read group and tile,
// points within pixelDistance in x and y linked; points minus clusters. 0
// unless the first record's read1 is present and owned.
int64_t countOpticalDuplicates(const PairEnds* records, size_t count, uint32_t lower, uint32_t start,
                               uint32_t end, int32_t pixelDistance);

// Mate fixes of a complete pair (a, b), made only for owned reads whose flag
// or insert size differ from what their mate says. The context's merged
// header gives contig indexes.
void fixPairMates(const AlgoContext& context, MateFixMap& map, Read* a, Read* b, uint32_t lower,
                  uint32_t start, uint32_t end);
// The same for a read whose mate is known only from its score-file record.
void fixMateFromRecord(const AlgoContext& context, MateFixMap& map, Read* read,
                       const MateInfoRecord& mate, uint32_t lower, uint32_t start, uint32_t end);

// The pass of the "fixmate" function: fixes for the owned reads of the step
// [low, end) with step start start, from complete pairs in the list and, for
// far mates, from the score file.
void fixMate(int32_t pairStartDistThr, const AlgoContext& context, const MateInfoBase& mateInfo,
             uint32_t low, uint32_t start, uint32_t end, const std::list<Read*>& reads,
             MateFixMap& fixes);

}  // namespace plx
