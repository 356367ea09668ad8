// Inversion candidates of the SV detection run: two clipped ends of one
// contig whose clipped sequences tell one inversion. Also what the candidate
// checks share: the state they write into and the support of a point set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "algo/sv/bpcoverage.h"
#include "algo/sv/svdetect.h"
#include "algo/sv/svlines.h"

namespace plx {

// A junction sequence already used by a call, with its breakpoint offset.
struct ReportedJunction {
    std::string seq;
    int32_t junction = 0;
};

// What the candidate checks read and write besides the points themselves.
struct CandidateState {
    SVText* out = nullptr;
    std::vector<ReportedJunction>* reportedJunctions = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    PointMap* points = nullptr;
    uint32_t* svCount = nullptr;
    std::vector<CoverageFileCache>* caches = nullptr;
    const std::vector<std::string>* coveragePrefixes = nullptr;
    // Realignment lists: inversions single- and two-ended, then
    // duplications/deletions.
    std::vector<SVRealignRecord>* listIS = nullptr;
    std::vector<SVRealignRecord>* listID = nullptr;
    std::vector<SVRealignRecord>* listDS = nullptr;
    std::vector<SVRealignRecord>* listDD = nullptr;
    uint32_t minSize = 0;
    uint32_t maxSize = 0;
};

// Read support of the points, each group counted once over all its
// members; null points are skipped.
uint32_t totalSupport(const std::vector<PMUGroup>& groups, const PointMap& points,
                      std::initializer_list<const PointMtStruct*> list);
// Marks the point, or its group, as used.
void retirePoint(PointMtStruct& p, std::vector<PMUGroup>& groups);
// mapqSum / support; 0 for an absent point or one without support.
double meanMapq(const PointMtStruct* p);

// Where t's last base over q[a + k] (k from 0) first makes t agree with q,
// as a - (t's offset); -1 when none does.
int overlapOffset(const std::string& q, const std::string& t, int a);
bool joinInversionEnds(const std::string& P, const std::string& X, const std::string& T,
                       const std::string& Y, int a, int x, int b, int y, std::string& S,
                       std::string& U, int& jS, int& jU, bool forward);

// Ends at points i (and i + 1 unless singleA) and j (and j + 1 unless
// singleB); true when they formed an inversion and were consumed.
bool checkInversionPair(std::vector<PointMtStruct>& points, size_t i, size_t j,
                        const std::string& contig, const char* svtype, CandidateState& state,
                        bool singleA, bool singleB, bool printFlag, int32_t maxGap);

}  // namespace plx
