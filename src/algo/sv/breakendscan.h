// The default-mode candidate scans over breakpoint points: junction seeds,
// the second stage that pairs each seeded point with the first later point
// whose seed extends into a match (one pool task per point), and the
// insertion pairing of adjacent opposite points.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/sv/partialmatch.h"
#include "algo/sv/svdetect.h"

namespace plx {

class thread_coop;

// Contig name -> the seeded points' addresses, in position order.
using SeedPointMap = std::map<std::string, std::vector<PointMtStruct*>>;
// Contig name -> index of the point in its SeedPointMap list -> candidates.
using BreakendCandidateMap =
    std::map<std::string, std::map<uint32_t, std::vector<std::unique_ptr<BNDIndex>>>>;
// Contig name -> index of the pair's first point -> candidates.
using InsertionCandidateMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;

// Points i and i + 1 are both alive, at most gap apart (unsigned difference)
// and on opposite sides.
bool isAdjacentOppositePair(const std::vector<PointMtStruct>& points, size_t i,
                            const std::vector<PMUGroup>& groups, uint32_t gap = 10);

// Junction seed length: (min(minMatchLen, 20) + 3) rounded down to a multiple of 4.
inline unsigned junctionSeedLength(int32_t minMatchLen) {
    return unsigned(std::min(minMatchLen, 20) + 3) & ~3u;
}

struct JunctionSeeds {
    SeedPointMap seeded;
    uint64_t totalPairs = 0;
    size_t bufferWords = 0;  // words of the longest seeded point
};
// Sets junctionSeedStart (and junctionSeed for points supported above
// minReadSupport) of every point and lists the seeded points.
JunctionSeeds setJunctionSeeds(PointMap& points, int32_t minMatchLen, unsigned k,
                               int32_t minReadSupport);

// What the second stage's tasks share.
struct SecondStage {
    const SeedPointMap* seeded = nullptr;
    const std::vector<PMUGroup>* groups = nullptr;
    const std::map<std::string, int32_t>* contigIds = nullptr;
    int32_t minSupport = 0;
    uint32_t minMatchLen = 40;
    unsigned k = 20;
    uint32_t minSVSize = 150;
    uint32_t maxDistance = 2147483647;
    uint32_t minExt = 10;
    uint64_t totalPairs = 0;
    double startTime = 0;
    BreakendCandidateMap* out = nullptr;
    std::mutex outLock, progressLock;
    uint64_t donePairs = 0;

    // Made by runSecondStage: the seeded points of numbered contigs in the
    // order a search walks them, each contig's first ordinal, and junction
    // seed -> ordinals (ascending). A point can only match a later point
    // whose seed is one of its own k-mers, so a search looks those up
    // instead of walking every later point; the first match is the same.
    struct WalkPoint {
        PointMtStruct* point;
        uint32_t contigId;
    };
    std::vector<WalkPoint> walk;
    std::map<std::string, uint32_t> firstOrdinal;
    std::unordered_map<uint64_t, std::vector<uint32_t>> seedOwners;
};

// k-mer of the point's reverse complement -> its start positions, the
// later ones first.
using KmerIndex = std::unordered_map<uint64_t, std::vector<uint32_t>>;
struct RCView {
    const BASE_BIN_TYPE* words;
    uint32_t offset;  // of the first base
    uint32_t length;
};

// p's reverse complement (rc, indexed by index) against q's junction seed:
// the candidate, or null.
std::unique_ptr<BNDIndex> matchSeededPair(const SecondStage& stage, PointMtStruct& p,
                                          const RCView& rc, const KmerIndex& index,
                                          PointMtStruct& q, uint32_t contigA, uint32_t contigB,
                                          uint32_t minTotal);

// One seeded point's search (point `index` of the list of contigIt); needs
// the walk runSecondStage makes.
void secondStageTask(SecondStage& stage, SeedPointMap::const_iterator contigIt, uint32_t index);

// Every seeded point's search, on the pool when given; waits for all.
void runSecondStage(SecondStage& stage, thread_coop* pool);

// The insertion candidate of two adjacent opposite points.
bool makeInsertionCandidate(PointMtStruct& a, PointMtStruct& b, uint32_t contig,
                            int32_t minReadSupport, std::vector<BNDIndex>& out);
void pairInsertions(PointMap& points, const std::vector<PMUGroup>& groups,
                    const std::map<std::string, int32_t>& contigIds, int32_t minReadSupport,
                    InsertionCandidateMap& out);

}  // namespace plx
