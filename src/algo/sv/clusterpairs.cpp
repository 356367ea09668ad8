// Seeding, the read-pair pass in window tasks and the order of the
// resolution phases.
#include "algo/sv/clusterpairs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "algo/sv/resolve.h"
#include "base/coop.h"
#include "base/profile.h"
#include "base/system.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reads/readfilter.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

// Indexes breakpoint points by position, walks each contig's reads in windows to count the pairs
// and mate-unplaced reads that support candidates, then runs the resolution phases. ClusterPairs
// drives this. seedPoints has to come first, because runReadPairPass reaches points through the
// index and identifies them by their place in the seeded list. A WindowTask keeps the candidates
// it finds to itself and adds to older ones atomically, so windows can run on a pool and be merged
// in order. Resolution comes last, once those counters are complete.
unsigned seedPoints(PointMap& points, const std::map<std::string, int32_t>& contigIds,
                    unsigned seedHalf, uint32_t minMatchLen, uint32_t seedMinSupport,
                    std::vector<PointMtStruct*>& seeded, SeedIndex& index) {
    // The length is cut to a multiple of 4 and to 32 bases, as many as 64 bits hold at two bits
    // each. With seedHalf 11 and minMatchLen 40, 22 becomes 20.
    const unsigned seedLen = std::min(std::min(2 * seedHalf, minMatchLen) & ~3u, 32u);
    // Shifting a 64-bit value by 64 is undefined, so a 32-base seed takes the full mask
    // separately; 20 bases give the low 40 bits.
    const uint64_t mask = seedLen >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * seedLen)) - 1;
    // Every numbered contig gets a map, even an empty one, because window tasks index by contig
    // number without a check. The numbers in contigIds must therefore lie below its size.
    for (auto& dir : index.byDir) dir.assign(contigIds.size(), SeedIndexMap());
    std::vector<PointMtStruct*> ordered;
    for (auto& [name, list] : points) {
        const auto id = contigIds.find(name);
        if (id == contigIds.end()) continue;
        // The index needs nondecreasing Upbound per side: take the points
        // in position order whatever order they were loaded in.
        ordered.clear();
        for (PointMtStruct& p : list) ordered.push_back(&p);
        // Stable, so points at one position keep their load order and with it their seeded index,
        // which later decides the order of candidates.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const PointMtStruct* a, const PointMtStruct* b) { return a->pos < b->pos; });
        uint32_t lastUp[2] = {0, 0};
        for (PointMtStruct* p : ordered) {
            const uint32_t len = uint32_t(p->leftLen) + p->rightLen;
            if (p->support < seedMinSupport || len < seedLen) continue;
            // The seed straddles the junction with half its bases on the left: leftLen 50 and
            // seedLen 20 give start 40. A left part no longer than half a seed gives a start of
            // zero or less, which is stored, but no junction seed is cut.
            const int32_t start = int32_t(p->leftLen) - int32_t(seedLen / 2);
            p->junctionSeedStart = int16_t(start);
            if (start > 0) p->junctionSeed = extractPackedKmer(p->bases, size_t(start), seedLen, mask);
            p->headSeed = extractPackedKmer(p->bases, 0, seedLen, mask);
            p->tailSeed = extractPackedKmer(p->bases, len - seedLen, seedLen, mask);
            const int dir = p->side == 'L' ? 0 : 1;
            // The key is an exclusive limit on where a supporting read may start. An 'L' point at
            // 1000 gets 1499, so a read starting at 1498 still reaches it; an 'R' point there gets
            // 1019.
            const uint32_t up = p->pos + (dir == 0 ? 499 : 19);
            SeedIndexMap& m = index.byDir[dir][size_t(id->second)];
            // Positions ascend, so a key that is not above this side's last one equals it and only
            // raises the count. Points of the other side can lie between them in seeded, so an
            // entry is a start and a count, not a contiguous run.
            if (up > lastUp[dir]) {
                m[up] = SeedIndexEntry{uint32_t(seeded.size()), 1};
                lastUp[dir] = up;
            } else {
                ++m[up].count;
            }
            seeded.push_back(p);
        }
    }
    return seedLen;
}

namespace {

constexpr uint32_t kReadMask = 0x40604;

using NameIndex = std::unordered_map<std::string_view, std::vector<const VCFRecordView*>>;

// What the current step of a window task accepts: reads starting in
// [start, end) whose mate is unplaced or whose name has an abnormal-pair
// record there.
struct StepReads {
    Locus start = 0, end = 0;
    // Null turns the filter off, so that reads pass unchecked. Otherwise it points into the
    // running task and must be reset before that task ends.
    const NameIndex* names = nullptr;
};

// Drops at load time the reads the pass never classifies (most reads are
// normal pairs): they would otherwise fill every window task's cache.
// Reads past the step are kept for the step that covers them.
class PairReadFilter : public ReadFilter {
  public:
    explicit PairReadFilter(int32_t minMapq) : ReadFilter("_svPairReads"), minMapq_(minMapq) {}

    // Owned by one thread's cache: only that thread's task sets it.
    StepReads step;

    // Returns the read to keep it or null to drop it. Reads past the step leave before the quality
    // and flag tests, which is why classify repeats those tests.
    Read* filter(Read* r) const override {
        if (!step.names || r->pos >= int64_t(step.end)) return r;
        if (r->pos < int64_t(step.start)) return nullptr;
        if (r->mapq == 255 || r->mapq < minMapq_) return nullptr;
        if (!(r->flag & 0x1) || (r->flag & 0x904)) return nullptr;
        if (r->flag & 0x8) return r;
        return step.names->count(std::string_view(r->name)) ? r : nullptr;
    }

  private:
    int32_t minMapq_;
};

// One thread's copies of the read source and the reference (the latter
// only where a CRAM input needs it).
struct ThreadSources {
    // The order of these members matters: reads is given raw pointers to the other two, and
    // members are destroyed last to first, so it goes before what it points to.
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<PairReadFilter> filter;
    std::unique_ptr<ReadCache> reads;
};

// What classify learns about one read. For a placed mate, mateContig views the text of the
// evidence record, so it is good only within the current step.
struct PairReadInfo {
    // 0 means the mate lies on the opposite strand, 1 on the same strand, and 2 that it is
    // unplaced. It is also the first index into intervals, cursors and present.
    int cls = 0;
    bool tumor = false;
    bool forward = false;
    int32_t pos = 0;
    int32_t matePos = 0;
    std::string_view mateContig;
};

// What the window tasks share: read only, apart from the support counters
// of the earlier candidates (added atomically) and the progress counter.
struct PairPass {
    const ClusterPairsInputs* in = nullptr;
    const std::vector<PointMtStruct*>* seeded = nullptr;
    const SeedIndex* index = nullptr;
    unsigned seedLen = 20;
    // How far past a read's start a point's Upbound may lie, for reverse reads [0] and forward
    // reads [1]. runReadPairPass replaces the second value from its inputs.
    uint32_t reach[2] = {520, 620};
    Locus margin = 620;
    // Widens the Upbound limit for mate-unplaced reads only, so that a window also gathers
    // evidence for an insertion partner lying just past its end.
    Locus tailExtra = 490;
    uint64_t totalLength = 0;
    double startTime = 0;
    std::mutex sourcesLock, progressLock;
    std::map<std::thread::id, std::unique_ptr<ThreadSources>> sources;
    uint64_t done = 0;

    // Clones the sources the first time a thread asks and returns the same set for its later
    // windows. The lock covers the map and the cloning; the returned set is used without it, since
    // the slot is keyed by the calling thread.
    ThreadSources& threadSources() {
        std::lock_guard<std::mutex> lock(sourcesLock);
        auto& slot = sources[std::this_thread::get_id()];
        if (!slot) {
            slot = std::make_unique<ThreadSources>();
            bool cram = false;
            if (in->reads->mergedHeader)
                for (BAMHandle* input : in->reads->mergedHeader->inputs) cram |= !input->isBAM();
            if (in->reference && cram) slot->reference = std::make_unique<FAHandle>(*in->reference);
            slot->reads = in->reads->clone(slot->reference.get());
            slot->filter = std::make_unique<PairReadFilter>(in->minMapq);
            slot->reads->addFilters({slot->filter.get()});
        }
        return *slot;
    }
};

// What one window task hands back; merged in window order after the wait.
struct WindowOutput {
    std::vector<std::unique_ptr<BNDIndex>> breakends;  // in pairCandidates order
    std::map<uint32_t, std::vector<BNDIndex>> insertions;
};

// Entries of a seed-index map with Upbound in [max(pos + 1, low), min(high, pos + reach + 1)).
bool seedRange(const SeedIndexMap& m, int64_t pos, int64_t low, int64_t high, uint32_t reach,
               SeedIndexMap::const_iterator& first, SeedIndexMap::const_iterator& last) {
    // With low and high out of the way, a reverse read at 1000 and reach 520 accept Upbounds 1001
    // to 1520, that is 'L' points at 502 to 1021. A forward read at 1000 with reach 620 accepts
    // 'R' points at 982 to 1601.
    const int64_t from = std::max(pos + 1, low), to = std::min(high, pos + int64_t(reach) + 1);
    if (from >= to) return false;
    // Keys are 32-bit, so the bounds are clamped before the cast; a larger value would wrap to a
    // small key and select the wrong entries.
    first = m.lower_bound(uint32_t(std::min<int64_t>(from, UINT32_MAX)));
    last = m.lower_bound(uint32_t(std::min<int64_t>(to, UINT32_MAX)));
    return first != last;
}

// Handles one window from reading to output, and is meant for a single run, which moves its
// candidates out. A breakend pair belongs to the window that holds its first point's Upbound; the
// second point may lie anywhere, even on another contig.
class WindowTask {
  public:
    WindowTask(PairPass& pass, uint32_t contig, Locus windowStart, Locus windowEnd)
        : pass(pass), in(*pass.in), contig(contig), name((*in.contigs)[contig].name),
          contigEnd((*in.contigs)[contig].length), windowStart(windowStart), windowEnd(windowEnd),
          params{in.minSVSize, in.maxSVSize, in.minMatchLen, in.seedHalf, in.maxShift, pass.seedLen} {}

    WindowOutput run() {
        WindowOutput out;
        if (in.reads) {
            VCFCache evidence(*in.evidence);
            evidence.setContig(name.c_str());
            ThreadSources& sources = pass.threadSources();
            ReadCache& reads = *sources.reads;
            reads.setContig(name.c_str());
            filter = sources.filter.get();
            // Upbounds lie beyond their points and can pass the contig's end, so the limit allows
            // for the larger reach there instead of stopping at the last base. The 64-bit sum
            // cannot wrap.
            limit = Locus(std::min<uint64_t>(windowEnd, uint64_t(contigEnd) + 1 +
                                                            std::max(pass.reach[0], pass.reach[1])));
            // Reading begins a margin before the window, because earlier reads can support points
            // inside it. The max keeps the unsigned subtraction from wrapping: a start of 10000
            // with margin 620 gives 9380, a start of 500 gives 0.
            Locus s = std::max(windowStart, pass.margin) - pass.margin;
            while (uint64_t(s) < uint64_t(windowEnd) + pass.tailExtra && s < contigEnd) {
                step(evidence, reads, s, s + in.step);
                dropPassedPoints(s + in.step);
                s += in.step;
            }
            // The filter stays with the thread after this task, while step.names points to this
            // task's byName. Without the reset it would dangle.
            filter->step = StepReads{};
        }
        // The maps are ordered by seeded index, so candidates leave by first point and then by
        // second, whatever read found them.
        if (in.bndEnabled)
            for (auto& [a, byMate] : pairCandidates)
                for (auto& [b, c] : byMate) out.breakends.push_back(std::move(c));
        if (in.insEnabled && !insEvidence[0].empty() && !insEvidence[1].empty()) pairInsertions(out);
        reportProgress();
        return out;
    }

  private:
    // The earlier candidates' ranges, for one read class and strand, that may cover reads of the
    // current step: [first, last) in the contig's map, which is keyed by lower bound.
    struct Cursor {
        const std::map<uint32_t, std::vector<RPRangeStruct>>* map = nullptr;
        std::map<uint32_t, std::vector<RPRangeStruct>>::const_iterator first, last;
        bool any = false;
    };

    void step(VCFCache& evidence, ReadCache& reads, Locus s, Locus e) {
        static ProfileCounter* const advanceCounter = getProfileCounter("advance2nd");
        static ProfileCounter* const fetchCounter = getProfileCounter("fetch2nd");
        static ProfileCounter* const processCounter = getProfileCounter("RPProcess");
        // The step's records first: the read filter keeps only the reads
        // they name.
        evidence.fetch(s, e);
        records.clear();
        evidence.getOverlapping(s, e, records);
        byName.clear();
        // Records that merely overlap s from the left are left out, as their reads start before
        // this step. Counting them would also hurt names seen again here, because classify rejects
        // a name with more than one record.
        for (const VCFRecordView* v : records)
            if (v->pos >= s) byName[std::string_view(v->column(VCFRecordView::kId))].push_back(v);
        filter->step = StepReads{s, e, &byName};
        {
            ProfileTimer timer(advanceCounter);
            reads.advance(s, e);
        }
        stepReads.clear();
        {
            ProfileTimer timer(fetchCounter);
            reads.getReads(s, e, kReadMask, stepReads);
        }
        if (records.empty()) return;
        ProfileTimer timer(processCounter);

        bool any = false;
        // A range that starts up to maxRangeLen before the step can still cover its reads: with s
        // 5000 and maxRangeLen 1000 the search begins at 4000. Clipping to the window start leaves
        // ranges that begin earlier to the window before, so no read is counted twice for them.
        // The comparison prevents unsigned wrap.
        const Locus low = s > in.maxRangeLen ? std::max(windowStart, s - in.maxRangeLen) : windowStart;
        const Locus high = std::min(e, limit);
        for (int c = 0; c < 3; ++c) {
            for (int st = 0; st < 2; ++st) {
                Cursor& cur = cursors[c][st];
                cur = Cursor{};
                const RangeMap& rm = (*in.intervals)[size_t(c)][size_t(st)];
                const auto it = rm.find(contig);
                if (it == rm.end() || low >= high) continue;
                cur.map = &it->second;
                cur.first = it->second.lower_bound(low);
                cur.last = it->second.lower_bound(high);
                cur.any = cur.first != cur.last;
                any |= cur.any;
            }
        }
        for (int c = 0; c < 3; ++c) {
            for (int d = 0; d < 2; ++d) {
                const Locus lim = limit + (c == 2 ? pass.tailExtra : 0);
                const SeedIndexMap& m = pass.index->byDir[d][contig];
                const int64_t from = std::max<int64_t>(int64_t(s) + 1, windowStart);
                // Reads of the step start at s to e - 1, so together they can reach Upbounds from
                // s + 1 up to, but not including, e + reach. If no entry lies there, reads of this
                // class and strand skip the point search.
                const int64_t to = std::min<int64_t>(lim, int64_t(e) + pass.reach[d]);
                present[c][d] = from < to && m.lower_bound(uint32_t(from)) != m.lower_bound(uint32_t(to));
                any |= present[c][d];
            }
        }
        if (!any) return;

        PairReadInfo info;
        for (Read* r : stepReads) {
            if (!classify(*r, s, e, info)) continue;
            int32_t mateContig = 0;
            if (info.cls != 2) {
                // The last lookup is remembered, so a run of reads with mates on one contig
                // searches the map once. The name is copied because the view ends with the step's
                // records.
                if (info.mateContig != lastMateName) {
                    lastMateName.assign(info.mateContig);
                    const auto id = in.contigIds->find(lastMateName);
                    lastMateId = id == in.contigIds->end() ? -1 : id->second;
                }
                // A mate on a contig without a number can match neither a range nor a point.
                if (lastMateId < 0) continue;
                mateContig = lastMateId;
            }
            // Comes before the test on present because ranges belong to earlier candidates and
            // need no seeded point nearby.
            countRangeSupport(uint32_t(mateContig), info);
            if (!present[info.cls][info.forward]) continue;
            const int d = info.forward ? 1 : 0;
            const char side = info.forward ? 'R' : 'L';
            if (info.cls != 2 && in.bndEnabled) {
                pairPoints(info, d, side, uint32_t(mateContig));
            } else if (info.cls == 2 && in.insEnabled) {
                SeedIndexMap::const_iterator first, last;
                if (!seedRange(pass.index->byDir[d][contig], info.pos, windowStart,
                               int64_t(limit) + pass.tailExtra, pass.reach[d], first, last))
                    continue;
                forEachPoint(first, last, side, [&](uint32_t i, PointMtStruct& p) {
                    // BNDIndex serves as a plain accumulator here, and its field names do not fit:
                    // matchFwd counts tumor reads and tumorPairs counts the other reads.
                    // pairInsertions reads them back in that sense.
                    BNDIndex& ev = insEvidence[d][i];
                    ev.pointA = &p;
                    if (info.tumor) {
                        ++ev.matchFwd;
                    } else {
                        ++ev.tumorPairs;
                    }
                });
            }
        }
    }

    // The points of the entries [first, last) on the given side.
    template <class Fn>
    void forEachPoint(SeedIndexMap::const_iterator first, SeedIndexMap::const_iterator last,
                      char side, Fn&& fn) {
        const std::vector<PointMtStruct*>& seeded = *pass.seeded;
        for (auto it = first; it != last; ++it) {
            uint32_t left = it->second.count;
            // Walks on from the entry's first point, passing over the other side, until count
            // points are found. In seeded R, L, R at one position, the 'R' entry has first 0 and
            // count 2 and yields indexes 0 and 2.
            for (size_t i = it->second.first; i < seeded.size() && left > 0; ++i) {
                if (seeded[i]->side != side) continue;
                --left;
                fn(uint32_t(i), *seeded[i]);
            }
        }
    }

    // Adds one read pair to every combination of a point near the read and a point near its mate.
    // A combination is matched by sequence on first meeting; after that it is either counted
    // directly or known to have failed.
    void pairPoints(const PairReadInfo& info, int d, char side, uint32_t mateContig) {
        SeedIndexMap::const_iterator firstA, lastA, firstB, lastB;
        if (!seedRange(pass.index->byDir[d][contig], info.pos, windowStart, limit, pass.reach[d],
                       firstA, lastA))
            return;
        // Same-strand pairs (class 1) need the mate's point on the read's own side, the others on
        // the opposite side.
        const int m = info.cls == 1 ? d : 1 - d;
        if (mateContig >= pass.index->byDir[m].size() ||
            !seedRange(pass.index->byDir[m][mateContig], info.matePos, 0, 2147483647, pass.reach[m],
                       firstB, lastB))
            return;
        const char mateSide = m == 1 ? 'R' : 'L';
        forEachPoint(firstA, lastA, side, [&](uint32_t ia, PointMtStruct& a) {
            const PointRC& rc = rcOf(ia, a);
            if (rc.length < in.minMatchLen) return;
            forEachPoint(firstB, lastB, mateSide, [&](uint32_t ib, PointMtStruct& b) {
                // Only the order of the seeded list is accepted, so a combination is never stored
                // in both directions and a point never pairs with itself.
                if (ib <= ia) return;
                // Remembers failed combinations so that later read pairs do not repeat the
                // sequence match. Successful ones are found in byMate instead.
                auto& testedA = tested[ia];
                if (testedA.count(ib)) return;
                auto& byMate = pairCandidates[ia];
                const auto found = byMate.find(ib);
                if (found != byMate.end()) {
                    ++(info.tumor ? found->second->tumorPairs : found->second->normalPairs);
                    return;
                }
                auto c = matchPointPair(a, b, rc, contig, mateContig, *in.groups, params);
                if (!c) {
                    testedA.insert(ib);
                    return;
                }
                // The read pair that led to the match counts as its first support.
                ++(info.tumor ? c->tumorPairs : c->normalPairs);
                byMate.emplace(ib, std::move(c));
            });
        });
    }

    // Builds a point's reverse complement on first use. The unique_ptr keeps the returned
    // reference valid when the hash map grows.
    const PointRC& rcOf(uint32_t i, const PointMtStruct& p) {
        auto& slot = rcCache[i];
        if (!slot) {
            slot = std::make_unique<PointRC>();
            buildPointRC(p, pass.seedLen, *slot);
        }
        return *slot;
    }

    // Later reads start at next or beyond and need an Upbound above their start, so a first point
    // whose Upbound is below next cannot come up again. Dropping its cached data bounds memory;
    // its candidates stay in pairCandidates for the output.
    void dropPassedPoints(Locus next) {
        const std::vector<PointMtStruct*>& seeded = *pass.seeded;
        auto upbound = [&](uint32_t i) { return seeded[i]->pos + (seeded[i]->side == 'L' ? 499u : 19u); };
        for (auto it = rcCache.begin(); it != rcCache.end();)
            it = upbound(it->first) < next ? rcCache.erase(it) : std::next(it);
        for (auto it = tested.begin(); it != tested.end();)
            it = upbound(it->first) < next ? tested.erase(it) : std::next(it);
    }

    // Decides whether a read counts and fills info. A mate-unplaced read passes on its flags,
    // quality and start alone; a read with a placed mate must also agree with its evidence record
    // in every checked field. On false, info may be partly filled.
    bool classify(const Read& r, Locus s, Locus e, PairReadInfo& info) {
        if (r.mapq == 255 || r.mapq < in.minMapq) return false;
        if (!(r.flag & 0x1) || (r.flag & 0x4)) return false;
        if (r.pos < int32_t(s) || r.pos >= int32_t(e) || (r.flag & 0x900)) return false;
        info.tumor = r.readGroup && r.readGroup->sampleIndex == in.tumorSampleIndex;
        info.forward = !(r.flag & 0x10);
        info.pos = r.pos;
        if (r.flag & 0x8) {
            info.cls = 2;
            info.matePos = 0;
            info.mateContig = {};
            return true;
        }
        const auto it = byName.find(std::string_view(r.name));
        // Exactly one record of this name must start in the step, otherwise it is unclear which
        // one describes the read.
        if (it == byName.end() || it->second.size() != 1) return false;
        const VCFRecordView& v = *it->second[0];
        if (int64_t(v.pos) != r.pos) return false;
        // In these records the QUAL column carries the mate's alignment flags; bit 0x10 marks the
        // reverse strand.
        const long mateFlag = std::strtol(v.column(VCFRecordView::kQual), nullptr, 10);
        const bool mateForward = !(mateFlag & 0x10);
        info.cls = mateForward == info.forward ? 1 : 0;
        // The defaults of AR, TN and aprmapq are values the check below refuses, so a record
        // lacking one of these keys is rejected without a separate flag.
        int64_t ar = 4, tn = -1, aprpos = 2147483647, aprmapq = -1, aprend = 2147483647;
        bool hasPos = false, hasEnd = false;
        std::string_view mateName;
        VCFFieldIterator f;
        for (f.init(&v, -1); f.count >= 0; f.next()) {
            const std::string_view key(f.key, size_t(f.keyLength));
            const std::string_view value(f.value ? f.value : "", f.value ? size_t(f.valueLength) : 0);
            // Values end at ';' or the column's end: strtoll stops there.
            auto number = [&] { return f.value ? std::strtoll(f.value, nullptr, 10) : 0; };
            if (key == "AR") {
                ar = number();
            } else if (key == "TN") {
                tn = number();
            } else if (key == "aprrname") {
                mateName = value;
            } else if (key == "aprpos") {
                aprpos = number(), hasPos = true;
            } else if (key == "aprmapq") {
                aprmapq = number();
            } else if (key == "aprend") {
                aprend = number(), hasEnd = true;
            }
        }
        (void)aprend;
        // The record's class and sample must equal those worked out from the read itself.
        if (ar != info.cls || tn != int64_t(info.tumor) || aprmapq < 0 || !hasPos || !hasEnd)
            return false;
        if (aprpos != r.matePos) return false;
        // Each pair once: from the read on the smaller contig name, or at
        // the smaller position.
        if (mateName < std::string_view(name)) return false;
        if (mateName == std::string_view(name) && !(r.pos < aprpos)) return false;
        info.matePos = int32_t(aprpos);
        info.mateContig = mateName;
        return true;
    }

    // Adds the read to each earlier candidate whose range covers its start and, for placed mates,
    // whose mate range and second contig fit too. Relaxed ordering is enough for the additions,
    // since the pass never reads these counters back.
    void countRangeSupport(uint32_t mateContig, const PairReadInfo& info) {
        const Cursor& cur = cursors[info.cls][info.forward ? 1 : 0];
        if (!cur.any) return;
        // Ranges are half-open and sorted by lower bound, so the walk ends at the first one
        // starting after the read. One covering 100 to 200 takes reads at 100 to 199.
        for (auto it = cur.first; it != cur.last && int64_t(it->first) <= info.pos; ++it) {
            for (const RPRangeStruct& r : it->second) {
                if (info.pos >= int64_t(r.upBound)) continue;
                BNDIndex& c = *r.candidate;
                uint32_t* slot;
                if (info.cls != 2) {
                    if (c.contigB != mateContig || info.matePos < int64_t(r.mateLoBound) ||
                        info.matePos >= int64_t(r.mateUpBound))
                        continue;
                    slot = info.tumor ? &c.tumorPairs : &c.normalPairs;
                } else if (info.tumor) {
                    // Mate-unplaced reads are split by strand, with the pair counters holding the
                    // non-tumor ones: forward in tumorPairs, reverse in normalPairs.
                    slot = info.forward ? &c.matchFwd : &c.matchBwd;
                } else {
                    slot = info.forward ? &c.tumorPairs : &c.normalPairs;
                }
                // Windows of other tasks count into the same candidates.
                std::atomic_ref<uint32_t>(*slot).fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Insertion candidates of points with mate-unmapped reads on both sides.
    void pairInsertions(WindowOutput& out) {
        // Returns true to end the inner scan, either because a candidate was made or because the
        // partners are now too far away, and false to try the next partner. Partners come in
        // position order, so each x takes the nearest one that qualifies.
        auto tryPair = [&](const BNDIndex& x, const BNDIndex& y, bool strict) {
            const PointMtStruct& a = *x.pointA;
            const PointMtStruct& b = *y.pointA;
            if (b.pos < a.pos || (strict && b.pos == a.pos)) return false;
            if (int64_t(b.pos) - a.pos > in.insDistance) return true;
            if (a.leftLen < 20 || b.leftLen < 20) return false;
            // tumorPairs holds non-tumor reads here; two of them over both points rule the pair
            // out.
            const uint64_t normal = uint64_t(x.tumorPairs) + y.tumorPairs;
            if (normal >= 2 || x.matchFwd < in.minReadPairSupport || y.matchFwd < in.minReadPairSupport)
                return false;
            const BNDIndex& rEv = a.side == 'R' ? x : y;
            const BNDIndex& lEv = a.side == 'R' ? y : x;
            BNDIndex c;
            c.pointA = rEv.pointA;
            c.pointB = lEv.pointA;
            c.contigA = contig;
            // The 'R' point counts one base lower. With R at 1000 and L at 1005 posA is 999; with
            // R at 1005 and L at 1000 it is 1000.
            c.posA = std::min(rEv.pointA->pos - 1, lEv.pointA->pos);
            // From here on the counters have the layout countRangeSupport uses: tumor reads
            // forward and reverse, then non-tumor reads forward and reverse.
            c.matchFwd = rEv.matchFwd;
            c.matchBwd = lEv.matchFwd;
            c.tumorPairs = rEv.tumorPairs;
            c.normalPairs = lEv.tumorPairs;
            out.insertions[c.posA].push_back(std::move(c));
            return true;
        };
        // First the 'R' point leads, equal positions included; the second pass, with 'L' leading,
        // is strict, so a pair at one position is not made twice.
        for (const auto& [i, x] : insEvidence[1])
            for (const auto& [j, y] : insEvidence[0])
                if (tryPair(x, y, false)) break;
        for (const auto& [j, y] : insEvidence[0])
            for (const auto& [i, x] : insEvidence[1])
                if (tryPair(y, x, true)) break;
    }

    void reportProgress() {
        std::lock_guard<std::mutex> lock(pass.progressLock);
        const uint64_t old = pass.done;
        pass.done += std::min(windowEnd, contigEnd) - windowStart;
        if (pass.totalLength == 0) return;
        const int pct = int(pass.done * 100 / pass.totalLength);
        // Prints only when a multiple of 5 percent is crossed: going from 14 to 15 prints, from 15
        // to 19 does not.
        if (int(old * 100 / pass.totalLength) / 5 < pct / 5) {
            const double elapsed = getWallTime() - pass.startTime;
            std::fprintf(stderr,
                         "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur "
                         "mem %dMB, peak mem %dMB\n",
                         pct, elapsed, pct > 0 ? (100 - pct) * elapsed / pct : 0.0,
                         int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
        }
    }

    PairPass& pass;
    const ClusterPairsInputs& in;
    const uint32_t contig;
    const std::string& name;
    const Locus contigEnd;
    const Locus windowStart, windowEnd;
    const PointMatchParams params;
    Locus limit = 0;
    std::string lastMateName;  // the last mate contig looked up, and its number
    int32_t lastMateId = -1;

    std::list<Read*> stepReads;
    std::vector<const VCFRecordView*> records;
    NameIndex byName;
    PairReadFilter* filter = nullptr;
    Cursor cursors[3][2];
    bool present[3][2] = {};
    std::unordered_map<uint32_t, std::unique_ptr<PointRC>> rcCache;
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> tested;
    std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>> pairCandidates;
    std::map<uint32_t, BNDIndex> insEvidence[2];  // [0]: reverse reads ('L'), [1]: forward ('R')
};

}  // namespace

PairPassOutput runReadPairPass(const ClusterPairsInputs& in, const std::vector<PointMtStruct*>& seeded,
                               const SeedIndex& index, unsigned seedLen) {
    PairPass pass;
    pass.in = &in;
    pass.seeded = &seeded;
    pass.index = &index;
    pass.seedLen = seedLen;
    pass.reach[1] = uint32_t(in.reachExtra) + 520;
    // The margin must cover both the longest reach of a read to a point and the longest range of
    // an earlier candidate.
    pass.margin = std::max<Locus>(pass.reach[1], in.maxRangeLen);
    pass.tailExtra = Locus(in.insDistance + 480);
    for (const Contig& c : *in.contigs) pass.totalLength += c.length > c.start ? c.length - c.start : 0;
    pass.startTime = getWallTime();

    // Windows run in any order; their outputs merge in window order below,
    // so the candidates and which duplicate survives do not depend on timing.
    struct Window {
        uint32_t contig;
        Locus start;
        WindowOutput out;
    };
    // The list is complete before any task starts, as tasks hold references to its elements and
    // growth would move them.
    std::vector<Window> windows;
    for (uint32_t ci = 0; ci < in.contigs->size(); ++ci) {
        const Contig& c = (*in.contigs)[ci];
        // The 64-bit counter cannot wrap when a contig's length is near the 32-bit limit.
        for (uint64_t w = c.start; w < c.length; w += in.window) windows.push_back({ci, Locus(w), {}});
    }
    auto runWindow = [&](Window& w) {
        const Locus end = Locus(std::min<uint64_t>(uint64_t(w.start) + in.window, UINT32_MAX));
        w.out = WindowTask(pass, w.contig, w.start, end).run();
    };
    if (in.pool) {
        std::vector<std::future<void>> futures;
        futures.reserve(windows.size());
        for (Window& w : windows) futures.push_back(in.pool->submit([&runWindow, &w] { runWindow(w); }));
        // The tasks refer to pass, runWindow and windows on this stack frame, so the wait has to
        // finish before the merge and the return.
        in.pool->waitAll(futures.begin(), futures.end());
    } else {
        for (Window& w : windows) runWindow(w);
    }
    PairPassOutput found;
    for (Window& w : windows) {
        const std::string& name = (*in.contigs)[w.contig].name;
        // Candidates that share a first position are appended in window order and, within a
        // window, in seeded order.
        for (auto& c : w.out.breakends) {
            const uint32_t pos = c->pointA->pos;
            found.breakends[name][pos].push_back(std::move(c));
        }
        if (!w.out.insertions.empty()) {
            auto& target = found.insertions[name];
            // Adjacent windows can find the same candidate: the earlier
            // window's list stays.
            for (auto& [pos, list] : w.out.insertions) target.emplace(pos, std::move(list));
        }
    }
    return found;
}

void ClusterPairs(const ClusterPairsInputs& in) {
    const double seedStart = getWallTime();
    std::vector<PointMtStruct*> seeded;
    SeedIndex index;
    const unsigned seedLen = seedPoints(*in.points, *in.contigIds, in.seedHalf, in.minMatchLen,
                                        in.seedMinSupport, seeded, index);
    if (in.verbose) {
        std::fprintf(stderr, "Set seed 32 takes %g\n", getWallTime() - seedStart);
        std::fprintf(stderr, "Before ClusterPairs2: Current mem: %d; peak mem: %d\n",
                     int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
    }
    PairPassOutput found;
    {
        ProfileTimer bamTimer(getProfileCounter("BAMTrav"));
        // Besides its result, the pass raises the support counters of the candidates behind
        // in.intervals, so it must precede the resolution phases.
        found = runReadPairPass(in, seeded, index, seedLen);
    }
    PairBreakendMap& pairBreakends = found.breakends;
    PairInsertionMap& pairInsertions = found.insertions;

    // A phase whose kind is off still shows its timer.
    auto timed = [](const char* name, auto&& phase) {
        ProfileTimer timer(getProfileCounter(name));
        phase();
    };
    timed("BRNResolve", [&] { resolveBreakends(in); });
    timed("INSResolve", [&] { resolveInsertions(in); });
    timed("DCBNDTrav", [&] { rescueBreakends(in); });
    // Emptied only after both breakend phases have run; the phases from here on see no entries in
    // it.
    in.breakends->clear();
    timed("DCINSTrav", [&] { rescueInsertions(in); });
    timed("BRNResolve2ndRnd", [&] { resolvePairBreakends(in, pairBreakends); });
    // Releases the pair candidates before the last phase, which works on insertions only.
    pairBreakends.clear();
    timed("INSResolve2ndRnd", [&] { resolvePairInsertions(in, pairInsertions); });
}

}  // namespace plx
