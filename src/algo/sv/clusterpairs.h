// ClusterPairs, the read-pair stage of the detection run: seeds the points,
// walks every contig's reads in 1 Mb window tasks to count read-pair support
// of the earlier candidates and to pair points through abnormal pairs, then
// resolves all candidates into BND and INS lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "algo/sv/intervals.h"
#include "algo/sv/qualscore.h"

namespace plx {

class FAHandle;
class ReadCache;
class SVText;
class VCFCache;
class thread_coop;

struct SeedIndexEntry {
    uint32_t first = 0;  // index in the seeded points
    uint32_t count = 0;  // points of the map's side from there on
};
// Upbound (pos + 499 for an 'L' point, pos + 19 otherwise) -> entry.
using SeedIndexMap = std::map<uint32_t, SeedIndexEntry>;
struct SeedIndex {
    std::vector<SeedIndexMap> byDir[2];  // [0]: 'L' points, [1]: 'R'; per contig number
};

struct ClusterPairsInputs {
    thread_coop* pool = nullptr;
    VCFCache* evidence = nullptr;  // the abnormal-pair file; copied per task
    ReadCache* reads = nullptr;    // cloned per pool thread; null: no read-pair pass
    Locus step = 1000;
    const std::vector<Contig>* contigs = nullptr;  // by contig number
    PointMap* points = nullptr;
    int reachExtra = 100;
    bool bndEnabled = true;
    bool insEnabled = true;
    Locus window = 1000000;
    std::vector<PMUGroup>* groups = nullptr;
    unsigned seedHalf = 10;
    int32_t isizeMargin = 500;
    uint32_t minSVSize = 150;
    uint32_t maxSVSize = 2147483647;
    uint32_t minMatchLen = 40;
    int32_t maxShift = 60;
    uint32_t seedMinSupport = 2;
    int32_t insDistance = 10;
    int32_t minGap = -500;
    int32_t maxGap = 1000;
    bool shiftScale = false;
    const QualScore* score = nullptr;
    double countThreshold = 30.0;
    CallPositionMaps* callMaps = nullptr;
    SVText* out = nullptr;
    double filterThreshold = 30.0;
    const std::map<std::string, int32_t>* contigIds = nullptr;
    FAHandle* reference = nullptr;  // copied per thread for CRAM inputs
    BreakendCandidateMap* breakends = nullptr;   // second stage; freed here
    InsertionCandidateMap* insertions = nullptr;  // insertion pairing
    IntervalGroups* intervals = nullptr;
    Locus maxRangeLen = 0;
    uint32_t rescueDistance = 300;
    uint32_t minReadPairSupport = 10;
    int32_t tumorSampleIndex = -1;
    int32_t minMapq = 6;
    bool verbose = false;
};

// Seeds the points of the contigs in contigIds (each contig's points taken
// in position order) and indexes them; the seed length used.
unsigned seedPoints(PointMap& points, const std::map<std::string, int32_t>& contigIds,
                    unsigned seedHalf, uint32_t minMatchLen, uint32_t seedMinSupport,
                    std::vector<PointMtStruct*>& seeded, SeedIndex& index);

// Pass-found candidates: contig -> pointA's position -> candidates.
using PairBreakendMap = std::map<std::string, std::map<uint32_t, std::vector<std::unique_ptr<BNDIndex>>>>;
using PairInsertionMap = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;
struct PairPassOutput {
    PairBreakendMap breakends;  // points joined by abnormal pairs (bndEnabled)
    PairInsertionMap insertions;  // points with mate-unmapped reads on both sides (insEnabled)
};

// The read-pair pass over the seeded points: every contig of in.contigs in
// window tasks (on in.pool when given); the pairs also add to the support
// counts of the candidates of in.intervals. Without in.reads nothing is
// walked.
PairPassOutput runReadPairPass(const ClusterPairsInputs& in, const std::vector<PointMtStruct*>& seeded,
                               const SeedIndex& index, unsigned seedLen);

// Seeding, the read-pair pass and the resolution phases.
void ClusterPairs(const ClusterPairsInputs& in);

}  // namespace plx
