// Cleaning one realignment target: alternative consensus sequences from
// known indels and from reads carrying one indel, every consensus scored
// against every read that mismatches the reference (serially, or in chunks
// on the task pool with the same result), and the reads that fit the best
// consensus better moved onto it when that lowers their summed mismatch
// quality enough without adding mismatching columns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/realign/alignedread.h"

namespace plx {

class FAHandle;
class Read;
class VCFCache;
class thread_coop;
struct TargetEvent;

// One candidate sequence for the reference window of a target.
struct Consensus {
    int32_t refOffset = 0;   // window index where its alignment starts
    int32_t totalScore = 0;  // summed mismatch score of the reads on it
    Cigar cigar;             // against the window from refOffset
    std::string bases;
};

// Reads whose new alignment is committed.
using CleanedMap = std::unordered_map<Read*, std::unique_ptr<AlignedRead>>;

// What cleaning reads of the engine: the shard's contig on the reference,
// the known-sites caches (windows fetched for the step), the pool and the
// scoring chunk size (<= 0: serial search), and the mate fixer's forced
// flush position (-1 none) with its insert-size bound.
struct CleaningSetup {
    FAHandle* reference = nullptr;
    const char* contig = nullptr;
    std::vector<VCFCache*> knownSites;
    thread_coop* pool = nullptr;
    int32_t chunkSize = 10000;
    int32_t lastFlushedPos = -1;
    int32_t maxInsertSize = 3000;
};

// Fills cleaned with the reads of target that move.
void cleanReads(const CleaningSetup& setup, const TargetEvent& target,
                const std::vector<Read*>& reads, CleanedMap& cleaned);

// The reference window with alt in place of [position, position + refLength).
void createConsensus(const std::string& reference, int32_t leftMostIndex, int32_t position,
                     int32_t refLength, const std::string& alt, Consensus& consensus);
// The reference window with the read's one indel; false when the read does
// not make one.
bool consensusFromRead(const std::string& reference, int32_t leftMostIndex, const AlignedRead& r,
                       Consensus& consensus);

// The first consensus with the lowest total score (null for none), and in
// readIndexes/placements the altReads that fit it better and where.
const Consensus* cleanReads_findBestCon(const std::string& reference, int32_t leftMostIndex,
                                        const std::vector<AlignedRead*>& altReads,
                                        std::vector<Consensus>& consensuses,
                                        std::vector<int>& readIndexes,
                                        std::vector<int>& placements);
// The same result, the consensuses scored in chunks of about chunkSize
// placements as nested tasks on pool.
const Consensus* cleanReads_findBestConCoop(thread_coop* pool, const std::string& reference,
                                            int32_t leftMostIndex,
                                            const std::vector<AlignedRead*>& altReads,
                                            std::vector<Consensus>& consensuses,
                                            std::vector<int>& readIndexes,
                                            std::vector<int>& placements, int chunkSize);
// One task: consensuses [first, last); placements go to matrix rows.
void cleanReads_findBestConChunk(const std::string& reference, unsigned leftMostIndex,
                                 const std::vector<AlignedRead*>& altReads,
                                 std::vector<Consensus>& consensuses, std::vector<int>& matrix,
                                 int first, int last, std::atomic<int>& best);

// (index, score) of the read's best gap-free placement on text; the
// initial placement wins ties, then the lowest index.
std::pair<int32_t, int32_t> bestPlacementOnConsensus(const std::string& text,
                                                     int32_t leftMostIndex,
                                                     const AlignedRead& r);
// Summed quality of the clipped bases that differ from text laid from index
// j (99 per base past its end); returns early once above cap.
int32_t placementMismatchScore(Read& read, const std::string& text, int32_t j, int32_t lead,
                               int32_t trail, int32_t cap);
// Summed quality of the aligned bases that differ from the reference.
int32_t alignedMismatchScore(Read& read, const std::string& reference, int32_t leftMostIndex);
// Whether the new placements leave fewer mismatching columns than before.
bool cleanedReducesMismatchColumns(const std::vector<AlignedRead*>& altReads,
                                   const std::string& reference, int32_t leftMostIndex);

}  // namespace plx
