// Inversion candidates: matching the clipped sequences of two ends, the
// junction sequences, and the line or realignment record of the inversion.
#include "algo/sv/inversion.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace plx {

namespace {

// s[from, from + length) clamped to s.
std::string cut(const std::string& s, int64_t from, int64_t length = -1) {
    // Clamping from first keeps substr from throwing on a start past the end. On 10 bases, from 7
    // without a length gives 3 bases and from 12 gives none.
    from = std::clamp<int64_t>(from, 0, int64_t(s.size()));
    const int64_t rest = int64_t(s.size()) - from;
    length = length < 0 ? rest : std::min(length, rest);
    return s.substr(size_t(from), size_t(length));
}

std::string rc(const std::string& s) { return reverseComplementString(s); }

// Equal over the length of the shorter.
bool prefixesAgree(const std::string& a, const std::string& b) {
    // An empty sequence makes n 0 and the answer true, so a missing clip does not rule a pair out.
    const size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

bool agreeAtShift(const std::string& a, const std::string& b, int32_t shift) {
    int32_t offA = 0, offB = 0, length = 0;
    return sequencesAgreeAtShift(a, b, shift, offA, offB, length) == 0;
}

// Puts the parts in contig order, clip then anchor for 'L' and anchor then clip for 'R'. The
// breakpoint is thus at leftLen in an 'L' sequence and at rightLen in an 'R' one. A null point
// gives an empty string, which joinInversionEnds takes as a missing side.
std::string canonical(const PointMtStruct* p) {
    if (!p) return {};
    return p->side == 'L' ? leftPart(*p) + rightPart(*p) : rightPart(*p) + leftPart(*p);
}

}  // namespace

// A group adds the support of its members whether or not they are listed: two listed points of a
// group whose members hold 4, 5 and 2 add 11 once. A member not found in points adds nothing.
uint32_t totalSupport(const std::vector<PMUGroup>& groups, const PointMap& points,
                      std::initializer_list<const PointMtStruct*> list) {
    uint32_t sum = 0;
    std::set<int16_t> seen;
    for (const PointMtStruct* p : list) {
        if (!p) continue;
        if (p->group < 0) {
            sum += p->support;
            continue;
        }
        if (!seen.insert(p->group).second) continue;
        for (const PMUGroup::Member& m : groups[size_t(p->group)].members) {
            auto it = points.find(m.contig);
            if (it != points.end() && m.index < it->second.size())
                sum += it->second[size_t(m.index)].support;
        }
    }
    return sum;
}

// The flag of a grouped point itself stays as it is; clearing the group's flag puts all its
// members out of use together.
void retirePoint(PointMtStruct& p, std::vector<PMUGroup>& groups) {
    if (p.group >= 0) groups[size_t(p.group)].alive = false;
    else p.alive = false;
}

double meanMapq(const PointMtStruct* p) {
    if (!p || p->support == 0) return 0.0;
    return double(p->mapqSum) / double(p->support);
}

// Slides t to the right one base at a time, so the first match gives the largest offset, between n
// - 1 and 1. With q ACGT, t TACG and a = 2, k = 0 puts t at shift -1, ACG meets ACG, and the
// result is 3: t[3] faces q[2].
int overlapOffset(const std::string& q, const std::string& t, int a) {
    const int n = int(t.size());
    if (n <= 1) return -1;
    for (int k = 0; k <= n - 2; ++k) {
        const int c = a - n + 1 + k;
        if (agreeAtShift(q, t, c)) return a - c;
    }
    return -1;
}

// P and T are the 'R' sequences of the two ends, X and Y the 'L' ones. The breakpoints a and x are
// taken as given; those in T and Y come from the overlap with the reversed P and X, and b and y
// serve only when P or X is empty. forward tells that P and X belong to the first end, so S and U
// keep the first end in front either way. Both overlaps are settled before any output is written,
// so a false return leaves the outputs untouched.
bool joinInversionEnds(const std::string& P, const std::string& X, const std::string& T,
                       const std::string& Y, int a, int x, int b, int y, std::string& S,
                       std::string& U, int& jS, int& jU, bool forward) {
    const int sizeP = int(P.size()), sizeX = int(X.size()), sizeT = int(T.size()),
              sizeY = int(Y.size());
    const int t = !P.empty() && !T.empty() ? overlapOffset(rc(P), T, sizeP - a) : sizeP - a;
    if (t < 0) return false;
    const int u = !X.empty() && !Y.empty() ? overlapOffset(rc(X), Y, sizeX - x) : sizeX - x;
    if (u < 0) return false;
    if (!P.empty() && !T.empty()) {
        if (forward) {
            // First-end bases up to its breakpoint, then the second end's bases up to its
            // breakpoint, reversed and complemented; jS marks the seam.
            S = cut(P, 0, a) + rc(cut(T, 0, t));
            jS = a;
        } else {
            S = cut(T, 0, t) + rc(cut(P, 0, a));
            jS = t;
        }
    } else if (!P.empty()) {
        // With one 'R' sequence alone, its own clip stands in for the other end, so only
        // orientation and offset change.
        S = forward ? P : rc(P);
        jS = forward ? a : sizeP - a;
    } else {
        S = forward ? rc(T) : T;
        jS = forward ? sizeT - b : b;
    }
    if (!X.empty() && !Y.empty()) {
        if (forward) {
            U = rc(cut(X, x)) + cut(Y, u);
            jU = sizeX - x;
        } else {
            U = rc(cut(Y, u)) + cut(X, x);
            jU = sizeY - u;
        }
    } else if (!X.empty()) {
        U = forward ? rc(X) : X;
        jU = forward ? sizeX - x : x;
    } else {
        U = forward ? Y : rc(Y);
        jU = forward ? y : sizeY - y;
    }
    return true;
}

// Works in two phases. Up to the junction sequences it only reads, so each false return leaves
// points and state unchanged. After that the junctions are recorded and the points retired, and
// the result is true even if the size limits then suppress the line. The vector must not be
// resized during the call, since L1 to R2 point into it.
bool checkInversionPair(std::vector<PointMtStruct>& points, size_t i, size_t j,
                        const std::string& contig, const char* svtype, CandidateState& state,
                        bool singleA, bool singleB, bool printFlag, int32_t maxGap) {
    if (singleA && singleB && points[i].side != points[j].side) return false;
    auto end = [&points](size_t k, bool single, PointMtStruct*& l, PointMtStruct*& r) {
        PointMtStruct* first = &points[k];
        PointMtStruct* second = single || k + 1 >= points.size() ? nullptr : &points[k + 1];
        if (first->side == 'L') {
            l = first;
            r = second;
        } else {
            l = second;
            r = first;
        }
    };
    PointMtStruct *L1, *R1, *L2, *R2;
    end(i, singleA, L1, R1);
    end(j, singleB, L2, R2);
    // -1 marks an end that lacks a point; it passes the gap test below only when maxGap is at
    // least 1.
    const int64_t g1 = L1 && R1 ? int64_t(R1->pos) - int64_t(L1->pos) : -1;
    const int64_t g2 = L2 && R2 ? int64_t(R2->pos) - int64_t(L2->pos) : -1;
    if (g1 < -maxGap || g1 > maxGap || g2 < -maxGap || g2 > maxGap) return false;
    const bool close1 = L1 && R1 && g1 >= 0 && g1 <= 10;
    const bool close2 = L2 && R2 && g2 >= 0 && g2 <= 10;

    std::string S, U;
    int jS = 0, jU = 0;
    if (close1 && close2) {
        const std::string c1 = rightPart(*R1), c2 = rightPart(*R2);
        // The anchors of a close end overlap by its gap. With L1 at 1000 and R1 at 1004, g1 is 4:
        // Y1 cuts c1 back to position 1000, and s1 starts at 1004.
        const int Y1 = int(c1.size()) - int(g1), Y2 = int(c2.size()) - int(g2);
        if (Y1 < 0 || Y2 < 0) return false;
        const std::string s1 = cut(rightPart(*L1), g1), s2 = cut(rightPart(*L2), g2);
        const std::string leftR1 = rc(leftPart(*R1)), leftR2 = rc(leftPart(*R2));
        // Each clip, reversed and complemented, must match the anchor at the other end. The 'L'
        // clips are compared from the start of s2 or s1, the 'R' clips so that they end at Y2 or
        // Y1: with Y2 = 46, a clip of 20 bases is held against c2 from 26 to 45.
        if (!prefixesAgree(rc(leftPart(*L1)), s2) ||
            !agreeAtShift(c2, leftR1, Y2 - int(leftR1.size())) ||
            !prefixesAgree(rc(leftPart(*L2)), s1) ||
            !agreeAtShift(c1, leftR2, Y1 - int(leftR2.size())))
            return false;
        S = cut(c1, 0, Y1) + rc(cut(c2, 0, Y2));
        jS = Y1;
        U = rc(s1) + s2;
        jU = int(s1.size());
    } else {
        // An end without both points counts as a wide one here.
        const bool wide1 = !(L1 && R1) || g1 > 10, wide2 = !(L2 && R2) || g2 > 10;
        if (wide1 && wide2 && !singleA && !singleB) return false;
        auto rightLength = [](const PointMtStruct* p) { return p ? int(p->rightLen) : 0; };
        auto leftLength = [](const PointMtStruct* p) { return p ? int(p->leftLen) : 0; };
        // The close end supplies the fixed breakpoints; if the first is not close, the second
        // supplies them.
        const bool ok =
            close1 ? joinInversionEnds(canonical(R1), canonical(L1), canonical(R2), canonical(L2),
                                       rightLength(R1), leftLength(L1), rightLength(R2),
                                       leftLength(L2), S, U, jS, jU, true)
                   : joinInversionEnds(canonical(R2), canonical(L2), canonical(R1), canonical(L1),
                                       rightLength(R2), leftLength(L2), rightLength(R1),
                                       leftLength(L1), S, U, jS, jU, false);
        if (!ok) return false;
    }
    state.reportedJunctions->push_back({S, jS});
    state.reportedJunctions->push_back({U, jU});

    const int32_t n = int32_t(L1 ? L1->pos : R1->pos);
    const int32_t m = int32_t(L2 ? L2->endPos : R2->endPos) - 1;
    const double q[4] = {meanMapq(L1), meanMapq(R1), meanMapq(L2), meanMapq(R2)};
    // A missing point has mean quality 0 and so counts as low; one point of 5 or more is enough to
    // keep an end from being low.
    const bool lowA = q[0] < 5 && q[1] < 5;
    const bool lowB = q[2] < 5 && q[3] < 5;
    for (PointMtStruct* p : {L1, R1, L2, R2})
        if (p) retirePoint(*p, *state.groups);
    const uint32_t support = totalSupport(*state.groups, *state.points, {L1, R1, L2, R2});
    const std::vector<float> covA =
        coverageAround(*state.caches, *state.coveragePrefixes, uint32_t(n), contig);
    const std::vector<float> covB =
        coverageAround(*state.caches, *state.coveragePrefixes, uint32_t(m), contig);
    const float ratioA = coverageRatio(covA), ratioB = coverageRatio(covB);
    char base = 'N';  // no L point at either end
    if (L1) {
        // The first anchor base of L1 is the base at n. Without L1, the last clip base of L2 lies
        // next to the junction and is complemented, as that clip reads the first end backwards.
        const std::string r = rightPart(*L1);
        if (!r.empty()) base = r[0];
    } else if (L2) {
        const std::string l = leftPart(*L2);
        if (!l.empty()) base = baseComplement(l.back());
    }

    if (!lowA && !lowB) {
        // m is the last position inside, so n = 1000 and m = 1499 give 500. Both limits are
        // inclusive.
        const int64_t size = std::llabs(int64_t(m) + 1 - n);
        if (size >= state.minSize && size <= state.maxSize)
            printImpreciseSV(*state.out, svtype, contig.c_str(), n, m, *state.svCount, base, printFlag,
                             "=");
        return true;
    }
    SVRealignRecord record;
    record.contig = contig;
    record.support = int32_t(support);
    std::copy(q, q + 4, record.mapq);
    record.covA = covA;
    record.covB = covB;
    record.base = base;
    // Undoes the inversion: first is the uninverted sequence around the first end, second the one
    // around the second end. With S of 100 bases, jS 60, U of 90 and jU 40, first has its
    // breakpoint at 60 and second at 40.
    const std::string first = cut(S, 0, jS) + rc(cut(U, 0, jU));
    const std::string second = rc(cut(S, jS)) + cut(U, jU);
    if (lowA && lowB) {
        record.realignEnd = 0;
        record.seq = first;
        record.seq2 = second;
        record.posA = n;
        record.posB = m;
        record.junction = jS;
        record.junction2 = int32_t(S.size()) - jS;
        record.ratioA = ratioA;
        record.ratioB = ratioB;
        state.listID->push_back(std::move(record));
    } else if (lowB) {
        // Here posA, junction and ratioA describe the second end, the one to realign, while mapq,
        // covA and covB keep the order of the ends.
        record.realignEnd = 1;
        record.seq = second;
        record.posA = m;
        record.posB = n;
        record.junction = int32_t(S.size()) - jS;
        record.ratioA = ratioB;
        state.listIS->push_back(std::move(record));
    } else {
        record.realignEnd = -1;
        record.seq = first;
        record.posA = n;
        record.posB = m;
        record.junction = jS;
        record.ratioA = ratioA;
        state.listIS->push_back(std::move(record));
    }
    return true;
}

}  // namespace plx
