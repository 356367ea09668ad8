// Score files of duplicate marking: one VCF-shaped line per paired read whose
// mate lies far away or on another contig, filed at the mate's position, so
// that the second pass finds the mate's facts at the read's own position.
// Writing never throws (write errors show when the caller closes the file);
// reading a line back throws std::runtime_error with the fixed texts below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

namespace plx {

class Read;
class MergedBamHeader;
struct AlgoContext;
struct VCFRecordView;

// The settings of LocusCollector that decide which reads get a line.
struct ScoreInfoParams {
    // Mates on one contig nearer than this get no line.
    int32_t pairStartDistThr = 600;
    // Non-zero: only reads sharing their 5' key with a neighbour get a line.
    int32_t scoreInfoReduce = 1;
};

// The INFO column of one line: "unclippedPos;alignEnd;score;flagWord;ordinal;name".
struct ScoreInfoEntry {
    int32_t unclippedPos = 0;  // the read's unclipped 5' position, 0-based
    int32_t alignEnd = 0;      // the read's alignment end, exclusive
    int32_t score = 0;         // readScore
    int32_t flagWord = 0;      // (extended flags << 16) | SAM flag
    int32_t ordinal = 0;       // 1-based place in the writing step's read list
    const char* name = nullptr;  // not terminated: nameLength bytes
    size_t nameLength = 0;
};

// The duplicate score of a read: the sum of its base qualities of 15 or more.
int32_t readScore(Read* read);

// The 5' end of a read: for a reverse read (0x10) its end - 1, for a forward
// read its position; with clip, moved out by the soft clip at that end (hard
// clips not counted). Unsigned, so a clip past position 0 wraps, as keys
// compare.
uint32_t unclippedFivePrime(Read* read, bool clip);

// The contig of a read and of its mate as the read names them: a BAMRead's
// through its read group, another read's tid / mateTid in header; null for
// none. Indexes of duplicate keys come from these names.
const char* contigName(const MergedBamHeader* header, const Read* read);
const char* mateContigName(const MergedBamHeader* header, const Read* read);

// One read's place in the sorted order of a step; reused across steps.
struct ScoreCandidate {
    Read* read;
    uint32_t unclippedPos;
    int32_t mateContig;  // merged index of the mate's contig name, -1 for none
    int32_t orientation;  // 1: read reverse, +2: mate reverse
    int32_t ordinal;
};

// Writes the lines of one step: the reads of `reads` whose position lies in
// [low, high) and that pass the selection (paired; not secondary or
// supplementary; mapped with a mapped mate unless includeAll; mate far or on
// another contig; with the reduction, sharing (unclippedPos, mate contig,
// orientation) with a sorted neighbour). scratch, when given, is reused.
void writeScoreInfo(const AlgoContext& context, uint32_t low, uint32_t high,
                    const std::list<Read*>& reads, const ScoreInfoParams& params, FILE* out,
                    int32_t includeAll, std::vector<ScoreCandidate>* scratch = nullptr);

// Reads back the INFO column of a line. The first five ';'-separated fields
// are the numbers; everything after the fifth ';' is the name, ';' included.
// Throws "Zorar: score_info format changed. Please rerun algo
// LocusCollector." for the earlier form (four numbers and a name, or an empty
// name) and "Zorar: score info file is in incorrect format or corrupted" for
// anything else that is not a line of this form.
void parseScoreInfo(const char* info, ScoreInfoEntry& entry);

// Reads back a whole line: eight columns, the last the INFO column above.
// A line with further columns throws as a corrupted INFO column does.
void parseScoreLine(const VCFRecordView& view, ScoreInfoEntry& entry);

}  // namespace plx
