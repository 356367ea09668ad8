// External realignment of the SV detection run: the junction sequences left
// over by the candidate stages go as FASTQ to the user's aligner, whose SAM
// text confirms queued inversions, deletions and duplications and places
// the clipped sequences of single points.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/inversion.h"

namespace plx {

// Where the clipped sequence of one realigned point aligned best.
struct HitRecord {
    std::string contig;
    int32_t pos = INT32_MAX;  // 1-based; INT32_MAX: none
    int32_t mapq = 0;
    int32_t support = 0;
    double meanMapq = 0;
};

using RealignPoints = std::map<std::string, std::vector<PointMtStruct*>>;
using HitRecords = std::map<std::string, std::vector<HitRecord>>;

// The point's sequence in reference orientation with its breakpoint, then
// its reverse complement with the mirrored offset.
void junctionPair(const PointMtStruct& p, ReportedJunction out[2]);
// Whether the two junctions show one breakpoint: B laid on A at the
// breakpoints' shift, or up to K bases either way.
bool junctionOverlapMatch(const ReportedJunction& a, const ReportedJunction& b);

void writeJunctionFastq(const std::vector<SVRealignRecord>& list, std::FILE* file, const char* key);
void writePairFastq(const std::vector<SVRealignRecord>& list, std::FILE* file, const char* key);
void writePointFastq(const std::vector<PointMtStruct*>& points, const std::string& contig,
                     const std::vector<PMUGroup>& groups, const PointMap& pointMap,
                     std::vector<HitRecord>& hits, std::FILE* file, int32_t minMutLen,
                     int32_t minReadSupport, int32_t initMinMutLen, int32_t initMinReadSupport);

// Reads the aligner's SAM text into the hits and the four lists: 0, or -1
// when the file cannot be read or a malformed line stopped the reading.
int loadRealignedHits(const std::string& samPath, const RealignPoints& realignPoints,
                      CandidateState& state, HitRecords& hits, uint32_t maxSize);

// One imprecise line per realigned point with a hit; every such point is
// retired. A hit on another contig is a BND pair naming both contigs.
void reportHitRecords(const RealignPoints& realignPoints, HitRecords& hits, CandidateState& state,
                      bool reportFusions);

struct RealignSettings {
    const char* command = nullptr;  // the user's shell text
    std::string reference;
    std::string prefix;  // ".fq" and ".sam" are appended
    bool debug = false;
    bool reportFusions = false;
    int32_t minMutLen = 0, minReadSupport = 0, initMinMutLen = 0, initMinReadSupport = 0;
};

// The whole stage: choose the points, write the FASTQ file, run
// sh -c 'CMD "$1" <"$2" >"$3"' sh REF FQ SAM, read the SAM text and print.
// A command that cannot start, is killed or exits non-zero throws
// std::runtime_error "Error in realigning: ..." before any realigned call is
// written. Both files are removed in every outcome.
void realignCandidates(CandidateState& state, const RealignSettings& settings);

}  // namespace plx
