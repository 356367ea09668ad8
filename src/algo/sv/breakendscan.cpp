// Junction seeds, the second stage and the insertion pairing.
#include "algo/sv/breakendscan.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "base/coop.h"
#include "base/system.h"

namespace plx {

namespace {

// Pairs breakpoints whose sequences match across a junction. setJunctionSeeds gives each eligible
// point a k-mer around its junction; runSecondStage then numbers the seeded points in one flat
// walk, indexes them by seed and runs a secondStageTask per point, on a pool or inline. A task
// indexes the k-mers of its point's reverse complement and passes later points with a matching
// seed to matchSeededPair until one yields a candidate. pairInsertions is a separate route that
// joins neighbouring points of opposite sides.
inline unsigned codeAt(const BASE_BIN_TYPE* words, size_t k) {
    return unsigned(words[k / BASE_PER_DATA] >> (2 * (k % BASE_PER_DATA))) & 3u;
}

// Shifting a 64-bit value by 64 is undefined, so k = 32 takes the first branch; k = 3 gives 63,
// six set bits.
uint64_t kmerMask(unsigned k) { return k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1; }

}  // namespace

bool isAdjacentOppositePair(const std::vector<PointMtStruct>& points, size_t i,
                            const std::vector<PMUGroup>& groups, uint32_t gap) {
    if (i + 1 >= points.size()) return false;
    const PointMtStruct& a = points[i];
    const PointMtStruct& b = points[i + 1];
    // The difference is unsigned: if b lay before a it would wrap to a large value and fail the
    // gap test, so the list has to be in ascending position order.
    return pointAlive(a, groups) && pointAlive(b, groups) && uint32_t(b.pos - a.pos) <= gap &&
           a.side != b.side;
}

JunctionSeeds setJunctionSeeds(PointMap& points, int32_t minMatchLen, unsigned k,
                               int32_t minReadSupport) {
    JunctionSeeds out;
    const uint64_t mask = kmerMask(k);
    uint64_t n = 0;
    for (auto& [name, list] : points) {
        for (PointMtStruct& p : list) {
            const int32_t len = int32_t(p.leftLen) + p.rightLen;
            if (len < minMatchLen || p.leftLen < 10 || p.rightLen < 10 || p.leftLen < k / 2) {
                // matchSeededPair reads a negative start as "no seed".
                p.junctionSeedStart = -1;
                continue;
            }
            // The seed straddles the junction: leftLen 40 and k 20 start it at 30, ten bases
            // before the junction.
            p.junctionSeedStart = int16_t(p.leftLen - k / 2);
            if (int64_t(p.support) <= minReadSupport) continue;
            p.junctionSeed = extractPackedKmer(p.bases, size_t(p.junctionSeedStart), k, mask);
            // These pointers lead into the caller's lists, which must not be resized or reordered
            // while the seeds are in use.
            out.seeded[name].push_back(&p);
            ++n;
            // Two-bit bases are rounded up to bytes, then to 8-byte words: 100 bases need 25
            // bytes, so 4 words.
            out.bufferWords = std::max(out.bufferWords, size_t((len + 3) / 4 + 7) / 8);
        }
    }
    out.totalPairs = n * (n - 1) / 2;
    return out;
}

// Looks up q's seed among the k-mers of p's reverse complement and extends each occurrence base by
// base in both directions. The first occurrence that passes the length checks becomes the
// candidate; null means that none did.
std::unique_ptr<BNDIndex> matchSeededPair(const SecondStage& stage, PointMtStruct& p,
                                          const RCView& rc, const KmerIndex& index,
                                          PointMtStruct& q, uint32_t contigA, uint32_t contigB,
                                          uint32_t minTotalIn) {
    if (contigA == contigB) {
        const uint32_t dist = p.pos > q.pos ? p.pos - q.pos : q.pos - p.pos;
        if (dist <= stage.minSVSize || dist > stage.maxDistance) return nullptr;
    }
    int64_t adjusted = p.side == 'R' ? int64_t(p.pos) - 1 : p.pos;
    const int64_t minTotal = std::max<int64_t>(q.leftLen, minTotalIn);
    const int64_t m = int64_t(q.leftLen) + q.rightLen, n = rc.length;
    if (m < minTotal || q.junctionSeedStart < 0) return nullptr;
    const auto hit = index.find(q.junctionSeed);
    if (hit == index.end()) return nullptr;
    const int64_t k = stage.k, half = k / 2, b = q.junctionSeedStart, r = p.rightLen;
    const int64_t minExt = stage.minExt;
    auto S = [&](int64_t i) { return codeAt(rc.words, rc.offset + size_t(i)); };
    auto Q = [&](int64_t i) { return codeAt(q.bases, size_t(i)); };
    for (const uint32_t tt : hit->second) {
        const int64_t t = tt;
        // In the reverse complement p's junction lies at offset r, while q's falls at t + half.
        // The difference is positive for extra bases between the two and negative for an overlap:
        // half 10, t 25 and r 30 give 5.
        int64_t junction = half + t - r;
        int64_t j = t + k;
        // Stops the extension at the end of whichever sequence runs out first.
        const int64_t limit = std::min(n, m + t - b);
        while (j < limit && S(j) == Q(j - t + b)) ++j;
        // Both extensions are measured from q's junction, so each includes its own part of the
        // seed.
        int64_t rightExt = j - half - t;
        if (rightExt < minExt) continue;
        int64_t agree = 0;
        const int64_t maxLeft = std::min(b, t);
        while (agree < maxLeft && S(t - 1 - agree) == Q(b - 1 - agree)) ++agree;
        int64_t leftExt = agree + half;
        if (leftExt < minExt || leftExt + rightExt < minTotal) continue;
        const int64_t matchEnd = t - agree + leftExt + rightExt;
        int64_t pos = adjusted;
        if (junction < 0) {
            if (p.side == 'L') {
                pos -= junction;
            } else if (pos + junction > 0) {
                pos += junction;
            } else {
                // Moving back by the whole overlap would leave the contig, so the split slides
                // right until minExt bases remain there; the total match length is unchanged. With
                // pos 3, junction -5, rightExt 24 and minExt 20, cut is 4, junction becomes -1 and
                // pos ends at 2.
                const int64_t cut = rightExt - minExt;
                junction += cut;
                rightExt = minExt;
                leftExt += cut;
                if (junction < 0 && pos + junction <= 0) continue;
                pos += junction;
            }
        }
        auto c = std::make_unique<BNDIndex>();
        if (junction > 0 && matchEnd > r) {
            const int64_t len = std::min(junction, matchEnd - r);
            std::string s(size_t(len), 'A');
            for (int64_t i = 0; i < len; ++i) s[size_t(i)] = "ACGT"[S(r + i)];
            // The bases were read from p's reverse complement, so each copy is flipped or kept
            // according to the side of its own point.
            c->insertedSeqA = p.side == 'L' ? reverseComplementString(s) : s;
            c->insertedSeqB = q.side == 'R' ? reverseComplementString(s) : s;
        }
        c->pointA = &p;
        c->pointB = &q;
        c->contigA = contigA;
        c->contigB = contigB;
        c->posA = uint32_t(pos);
        c->posB = q.side == 'R' ? q.pos - 1 : q.pos;
        c->shift = int32_t(junction);
        c->matchFwd = uint32_t(leftExt);
        c->matchBwd = uint32_t(rightExt);
        return c;
    }
    return nullptr;
}

namespace {

void reportProgress(SecondStage& stage, uint64_t pairs) {
    if (pairs == 0) return;
    std::lock_guard<std::mutex> lock(stage.progressLock);
    const uint64_t old = stage.donePairs;
    stage.donePairs = old + pairs;
    if (stage.totalPairs == 0) return;
    const int m = int((old + pairs) * 100 / stage.totalPairs);
    // Prints when the percentage enters a new step of five: with 200 pairs in total, going from 18
    // to 22 done moves from 9% to 11% and prints a line.
    if (int(old * 100 / stage.totalPairs) / 5 < m / 5) {
        const double elapsed = getWallTime() - stage.startTime;
        std::fprintf(stderr,
                     "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem "
                     "%dMB, peak mem %dMB\n",
                     m, elapsed, m > 0 ? (100 - m) * elapsed / m : 0.0, int(getCurrentRss() >> 20),
                     int(getPeakRss() >> 20));
    }
}

}  // namespace

void secondStageTask(SecondStage& stage, SeedPointMap::const_iterator contigIt, uint32_t index) {
    PointMtStruct& p = *contigIt->second[index];
    if (!pointAlive(p, *stage.groups) || int64_t(p.support) <= stage.minSupport) return;
    const auto idA = stage.contigIds->find(contigIt->first);
    // runSecondStage skips the same contigs when it hands out ordinals, so past this point the
    // firstOrdinal lookup below finds its entry and can go unchecked.
    if (idA == stage.contigIds->end()) return;

    // Kept for the thread's life: sized to the longest point once.
    thread_local std::vector<BASE_BIN_TYPE> buffer;
    // The view points into the thread's buffer, which must not be refilled until matching is over.
    const uint32_t offset = reverseComplementPoint(p, buffer);
    const RCView view{buffer.data(), offset, uint32_t(p.leftLen) + p.rightLen};
    KmerIndex kmers(10);
    kmers.max_load_factor(1.0f);
    const unsigned k = stage.k;
    if (view.length >= k) {
        const uint64_t mask = kmerMask(k);
        // Offsets are stored from highest to lowest, and matchSeededPair takes the first that
        // passes, so this order decides which of several repeats wins.
        for (int64_t t = int64_t(view.length) - k; t >= 0; --t)
            kmers[extractPackedKmer(view.words, view.offset + size_t(t), k, mask)].push_back(uint32_t(t));
    }
    if (view.length < stage.minMatchLen) return;
    const uint32_t minTotal = std::max<uint32_t>(stage.minMatchLen, p.leftLen);

    const auto first = stage.firstOrdinal.find(contigIt->first);
    const uint32_t self = first->second + index;
    // Every later point is weighed; only those whose seed occurs in p can match.
    const uint64_t pairs = stage.walk.size() - self - 1;
    thread_local std::vector<uint32_t> later;
    later.clear();
    for (const auto& [kmer, positions] : kmers) {
        const auto owners = stage.seedOwners.find(kmer);
        if (owners == stage.seedOwners.end()) continue;
        const std::vector<uint32_t>& o = owners->second;
        // Owner lists are ascending because ordinals were handed out in walk order, which the
        // binary search relies on. Taking just the ordinals after self leaves each pair to its
        // earlier point.
        for (auto it = std::upper_bound(o.begin(), o.end(), self); it != o.end(); ++it) later.push_back(*it);
    }
    // The hash map yields k-mers in no useful order; sorting makes the match with the lowest
    // ordinal win on every run.
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    std::unique_ptr<BNDIndex> found;
    for (const uint32_t ordinal : later) {
        const SecondStage::WalkPoint& q = stage.walk[ordinal];
        found = matchSeededPair(stage, p, view, kmers, *q.point, uint32_t(idA->second), q.contigId,
                                minTotal);
        if (found) break;
    }
    if (found) {
        // Tasks share the output map, and even the subscript can insert into it, so the lock
        // covers the lookup as well as the store.
        std::lock_guard<std::mutex> lock(stage.outLock);
        auto& slot = (*stage.out)[contigIt->first][index];
        slot.clear();
        slot.push_back(std::move(found));
    }
    reportProgress(stage, pairs);
}

void runSecondStage(SecondStage& stage, thread_coop* pool) {
    stage.donePairs = 0;
    stage.walk.clear();
    stage.firstOrdinal.clear();
    stage.seedOwners.clear();
    for (const auto& [name, list] : *stage.seeded) {
        const auto id = stage.contigIds->find(name);
        if (id == stage.contigIds->end()) continue;
        stage.firstOrdinal[name] = uint32_t(stage.walk.size());
        for (PointMtStruct* p : list) {
            // The walk and both indexes must be complete before the first task starts, since tasks
            // read them without a lock.
            stage.seedOwners[p->junctionSeed].push_back(uint32_t(stage.walk.size()));
            stage.walk.push_back({p, uint32_t(id->second)});
        }
    }
    stage.startTime = getWallTime();
    std::vector<std::future<void>> futures;
    for (auto it = stage.seeded->cbegin(); it != stage.seeded->cend(); ++it) {
        for (uint32_t i = 0; i < it->second.size(); ++i) {
            if (pool) {
                // The iterator and index are copied because the loop moves on, while stage is held
                // by reference and must outlive the tasks; waitAll below sees to that.
                futures.push_back(pool->submit([&stage, it, i] { secondStageTask(stage, it, i); }));
            } else {
                secondStageTask(stage, it, i);
            }
        }
    }
    if (pool) pool->waitAll(futures.begin(), futures.end());
}

bool makeInsertionCandidate(PointMtStruct& a, PointMtStruct& b, uint32_t contig,
                            int32_t minReadSupport, std::vector<BNDIndex>& out) {
    // The points may come in either order; the 'R' one is picked out here, and the other is stored
    // as pointA.
    PointMtStruct& r = a.side == 'R' ? a : b;
    PointMtStruct& l = a.side == 'R' ? b : a;
    if (int64_t(l.support) <= minReadSupport || int64_t(r.support) <= minReadSupport) return false;
    if (l.leftLen < 20 || r.leftLen < 20) return false;
    BNDIndex c;
    c.pointA = &l;
    c.pointB = &r;
    c.contigA = contig;
    // Takes the smaller coordinate, after the one-base shift for l: l.pos 105 and r.pos 102 give
    // min(104, 102) = 102.
    c.posA = std::min(l.pos - 1, r.pos);
    out.push_back(std::move(c));
    return true;
}

void pairInsertions(PointMap& points, const std::vector<PMUGroup>& groups,
                    const std::map<std::string, int32_t>& contigIds, int32_t minReadSupport,
                    InsertionCandidateMap& out) {
    std::vector<BNDIndex> made;
    for (auto& [name, list] : points) {
        const auto id = contigIds.find(name);
        if (id == contigIds.end() || list.size() < 2) continue;
        // Pairs overlap, so a middle point may join both its left and its right neighbour; the
        // output key is the index of the pair's first point.
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            made.clear();
            if (!isAdjacentOppositePair(list, i, groups, 10)) continue;
            if (!makeInsertionCandidate(list[i], list[i + 1], uint32_t(id->second), minReadSupport, made))
                continue;
            auto& slot = out[name][uint32_t(i)];
            for (BNDIndex& c : made) slot.push_back(std::move(c));
        }
    }
}

}  // namespace plx
