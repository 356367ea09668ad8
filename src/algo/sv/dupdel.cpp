// Deletions and duplications from facing clip pairs.
#include "algo/sv/dupdel.h"

#include <algorithm>

namespace plx {

// Joins an 'R' and an 'L' point when their sequences agree at one of eleven neighbouring shifts,
// then either prints the event or queues it for realignment. Both points must be alive on entry
// and are retired once joined, before the mapping qualities decide the route, so true can also
// mean that the call is only queued. A mean quality of 5 or more on both sides prints at once.
bool checkFacingClipPair(PointMtStruct& x, PointMtStruct& y, const std::string& contig,
                         const char* mateContig, CandidateState& state) {
    if (!pointAlive(x, *state.groups) || !pointAlive(y, *state.groups)) return false;
    if (x.side != 'R' || y.side != 'L') return false;
    const std::string rX = rightPart(x), rY = rightPart(y), leftY = leftPart(y);
    const std::string a = rX + leftPart(x), b = leftY + rY;
    // With a rightLen of 60 and a left part of 45 bases, d0 is 15 and the shifts 15 down to 5 are
    // tried; agreement at 12 gives k = 3 and junction -3.
    const int32_t d0 = int32_t(x.rightLen) - int32_t(leftY.size());
    int32_t k = 0;
    for (; k <= 10; ++k) {
        int32_t offA = 0, offB = 0, length = 0;
        if (sequencesAgreeAtShift(a, b, d0 - k, offA, offB, length) == 0) break;
    }
    if (k > 10) return false;

    retirePoint(x, *state.groups);
    retirePoint(y, *state.groups);
    state.reportedJunctions->push_back({rX + rY, int32_t(x.rightLen)});
    const char base = rY.empty() ? 'N' : rY[0];
    const double qx = meanMapq(&x), qy = meanMapq(&y);
    const int32_t support = int32_t(totalSupport(*state.groups, *state.points, {&x}));
    if (qx >= 5 && qy >= 5) {
        printSizedSV(*state.out, "DEL", "DUP", contig.c_str(), mateContig, int32_t(x.pos),
                     int32_t(y.pos), -k, *state.svCount, state.minSize, state.maxSize, base);
        return true;
    }
    SVRealignRecord record;
    record.contig = contig;
    record.support = support;
    record.junction = -k;
    record.mapq[0] = qx;
    record.mapq[2] = qy;
    record.base = base;
    record.realignEnd = 1;
    record.posA = int32_t(x.pos);
    record.posB = int32_t(y.pos);
    if (qx >= 5) {
        record.seq = rY;
        state.listDS->push_back(std::move(record));
    } else if (qy < 5) {
        record.seq = rX;
        record.seq2 = rY;
        state.listDD->push_back(std::move(record));
    } else {
        // Here only x maps poorly, so its sequence is queued and the positions swap: posA holds
        // the well mapped end, and realignEnd -1 marks the swap.
        record.seq = rX;
        record.posA = int32_t(y.pos);
        record.posB = int32_t(x.pos);
        record.realignEnd = -1;
        state.listDS->push_back(std::move(record));
    }
    return true;
}

}  // namespace plx
