// Interval generation from connected breakends and insertion candidates:
// with read-pair mode off the candidates become BND and INS lines; with it
// on each candidate side gets the reference interval a supporting read pair
// must lie in, for the read-pair clustering.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "base/contig.h"

namespace plx {

class SVText;
struct QualScore;

// One side's read-pair interval; the lower end is the key it is filed under.
struct RPRangeStruct {
    uint32_t upBound = 0;
    uint32_t mateLoBound = 0;
    uint32_t mateUpBound = 0;
    BNDIndex* candidate = nullptr;  // owned by its candidate map
};
// Contig number -> lower end -> intervals.
using RangeMap = std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>;
// [class][strand]: class 0 breakends on opposite sides, 1 on the same side,
// 2 insertions; map 0 for intervals filed at an 'L' point.
using IntervalGroups = std::vector<std::vector<RangeMap>>;
IntervalGroups makeIntervalGroups();

// [0]: calls at 'L' points, [1]: the others; contig -> position -> calls.
using CallPositionMaps = std::array<std::map<std::string, std::map<uint32_t, uint32_t>>, 2>;

// Clears the alive flag that decides for the point (its group's when set).
inline void consumePoint(PointMtStruct& p, std::vector<PMUGroup>& groups) {
    if (p.group >= 0) {
        groups[size_t(p.group)].alive = false;
    } else {
        p.alive = false;
    }
}
inline bool bothAlive(const BNDIndex& c, const std::vector<PMUGroup>& groups) {
    return pointAlive(*c.pointA, groups) && pointAlive(*c.pointB, groups);
}
inline double meanMapq(const PointMtStruct& p) { return double(p.mapqSum) / double(p.support); }

// The point's own base at index, complemented for an 'R' point: the REF
// base of its lines when the text has no reference.
char pointOwnBase(const PointMtStruct& p, size_t index);

// What both forms share.
struct IntervalSettings {
    int pairendMode = 1;
    int margin = 100;
    bool countStats = true;
    double shiftDivisor = 10;
    double statsThreshold = 30.0;
    double filterThreshold = 30.0;
    const QualScore* score = nullptr;
    CallPositionMaps* callMaps = nullptr;
    SVText* out = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    const std::vector<Contig>* contigs = nullptr;  // by number
};

// Breakend form: calls, or a new IntervalGroups (maxSpan grows to the
// longest interval).
IntervalGroups generateBreakendIntervals(const BreakendCandidateMap& candidates,
                                         const IntervalSettings& s, Locus& maxSpan);
// Insertion form: calls, or group 2 of intervals.
void generateInsertionIntervals(InsertionCandidateMap& candidates, const IntervalSettings& s,
                                IntervalGroups& intervals, Locus& maxSpan);

}  // namespace plx
