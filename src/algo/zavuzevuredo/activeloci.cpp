// The active-locus tests of a scan step: tumor base counts, the allele
// fraction screen, the tumor LOD and the normal's evidence against the locus.
// Reads that cover no surviving candidate are skipped by two prefix-count
// lookups, so the likelihood passes touch only the reads that matter.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "algo/vcall/readclip.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "stats/fisher.h"
#include "stats/log10math.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed, duplicate and mapping quality 255.
constexpr uint32_t kScanExcluded = 0x40704;
// Operations next to which an aligned base counts as different.
constexpr uint32_t kEdgeTypes = kBlockInsertion | kBlockDeletion | kBlockSoftClip;
// A deletion counts as a mismatch of this quality.
constexpr int kDeletionQual = 30;

// A locus's own debug flags carry 0x80: the passes trace each read there.
constexpr uint32_t kTraceReads = 0x80u << 1;

// The last column is 'N' for a base that counts as alternate and 'R' for one that matches the
// reference. Deleted positions arrive here as base 'D' with quality 30.
void traceBase(const char* pass, const Read& read, char base, int qual, bool alt) {
    std::fprintf(stderr, "%s %s %d %c %d %c\n", pass, read.name, int(read.mapq), base, qual,
                 alt ? 'N' : 'R');
}

// The quality-30 model of the passes.
struct Q30 {
    // r0, r1, r2 and r6 are added straight onto log10 sums. r3, r4 and r5 are first mixed by the
    // allele fraction and only then put through log10, so the two groups must not be swapped.
    double r0, r1, r2, r3, r4, r5, r6;
};
// The row is copied once, on the first call, and the language makes that initialization safe
// between threads. Every base is scored with row 30 whatever its own quality, which only decides
// whether the base counts.
const Q30& q30() {
    static const Q30 q = [] {
        const double* row = tumorNormalTables().quality[30];
        return Q30{row[0], row[1], row[2], row[3], row[4], row[5], row[6]};
    }();
    return q;
}

// Calls visit(position, counted, alt, base, quality) for every aligned base
// and deleted reference position (base 'D', quality 30) of the read inside
// [from, to): counted when its quality is above minBaseQual, alt when it
// differs from the reference (ref holds [first, ...)) or sits at a block edge
// next to an indel or clip.
template <class Visit>
void walkBases(const Read& read, Locus from, Locus to, int32_t minBaseQual, const char* ref,
               Locus first, Visit&& visit) {
    AlignmentBlockIter it;
    // Only match and deletion blocks are asked for. Insertions and clips are never visited
    // themselves and show up only through prevType and nextType of a match block.
    read.beginBlocks(it, from, to, kBlockMatch | kBlockDeletion);
    const char* bases = nullptr;
    const uint8_t* quals = nullptr;
    // With minBaseQual 29 a deleted position counts, with 30 it does not. It is visited in both
    // cases, so callers still see it for depth and traces.
    const bool deletionCounts = kDeletionQual > minBaseQual;
    while (read.nextBlock(it)) {
        if (it.type == kBlockDeletion) {
            for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
                visit(Locus(p), deletionCounts, true, 'D', kDeletionQual);
            }
            continue;
        }
        // Bases and qualities are fetched at the first match block, so a read with only a deletion
        // inside the window never asks for them. The casts are there because the accessors are not
        // const.
        if (!bases) {
            bases = const_cast<Read&>(read).bases();
            quals = const_cast<Read&>(read).quals();
        }
        const bool leftEdge = (it.prevType & kEdgeTypes) != 0;
        const bool rightEdge = (it.nextType & kEdgeTypes) != 0;
        // p runs over the reference and q over the read in step. For a match block over 100 to 109
        // followed by a deletion, the base at 109 is alternate even when it equals the reference,
        // because 109 + 1 is refEnd.
        for (int32_t p = it.refBegin, q = it.queryBegin; p < it.refEnd; ++p, ++q) {
            const bool counted = quals[q] > minBaseQual;
            const bool alt = bases[q] != ref[p - int32_t(first)] ||
                             (leftEdge && p == it.refBegin) || (rightEdge && p + 1 == it.refEnd);
            visit(Locus(p), counted, alt, bases[q], int(quals[q]));
        }
    }
}

// Bit k of the result: bit `bit` of bytes[k], for 64 bytes.
uint64_t packLowBits(const uint8_t* bytes, int bit) {
    // Byte k of the array must land in bits 8k and up of the loaded word. On a big-endian machine
    // the eight bits of each group would come out reversed.
    static_assert(std::endian::native == std::endian::little);
    uint64_t packed = 0;
    for (int k = 0; k < 64; k += 8) {
        uint64_t x;
        std::memcpy(&x, bytes + k, 8);
        // The multiply gathers bit 0 of each byte into the top byte, byte k
        // into bit 56 + k; no two partial products meet, so nothing carries.
        const uint64_t lows = (x >> bit) & 0x0101010101010101u;
        // Each round fills eight bits of the result. If bytes 8 and 11 have the bit set, the round
        // with k = 8 gets 1001 in binary from the multiply and the shift by 8 puts it at bits 8
        // and 11.
        packed |= ((lows * 0x0102040810204080u) >> 56) << k;
    }
    return packed;
}

}  // namespace

// The tests run from cheap to costly and the first that decides wins. Bit 0 of flags is set by
// countNormalBases for any normal base seen, counted or not, so a locus without it has no normal
// evidence and is never rejected. If bases were seen but none counted, normalLod is 0 and is still
// held against the minimum.
bool normalArguesAgainst(const ZAvuzevuredo::Engine::LocusStats& s, const ZAvuzevuredoParam& p) {
    if ((s.flags & 1) == 0) return false;
    if (s.normalLod <= p.min_noramlLOD_active) return true;
    if (s.normalAlt < p.max_normalAlt_active) return false;
    // A p-value limit outside the open range 0 to 1 switches the Fisher test off, and enough
    // alternate reads in the normal then reject the locus on their own.
    if (p.max_fisher_pv_active <= 0 || p.max_fisher_pv_active >= 1) return true;
    // The normal's alternate reads argue against the locus only when the two
    // samples' fractions do not differ much.
    static constexpr int kFisherTotal = 2000;
    // The order is alternate then reference, tumor before normal. A p-value at or above the limit
    // means the samples are not shown to differ, so the locus is rejected.
    int table[4] = {s.tumorAlt, s.tumorRef, s.normalAlt, s.normalRef};
    return fisherExactTest(&kFisherTotal, table) >= p.max_fisher_pv_active;
}

// A read without a read group is not tumor, so the tumor passes skip it and countNormalBases takes
// it as normal.
bool ZAvuzevuredo::Engine::isTumor(const Read& read) const {
    return read.readGroup && read.readGroup->sampleIndex == algo_->tumorIndex_;
}

// Sizes every per-locus array for a step of count loci, indexed by position minus the step's
// start. It has to run after the reference fetch, which may shorten the step. A status of 0 means
// "still a candidate", so every locus starts as one and the select passes only add reasons against
// it.
void ZAvuzevuredo::Engine::resetLocusStats(size_t count) {
    // stats_ is filled whole by fillLocusStats.
    stats_.resize(count);
    tumorCounts_.assign(count, TumorCounts());
    status_.assign(count, 0);
    // prefix_[i] holds the number of candidates before offset i, hence the one extra entry for the
    // end of the step.
    prefix_.assign(count + 1, 0);
    fractionList_.clear();
    activeList_.clear();
    activity_.assign(count, 0.0);
    spread_.assign(count, 0);
    depth_.assign(count, 0);
    inside_.assign(count, 0);
    // Old values may remain here. They do no harm because terms are read only where status_ is 0,
    // and selectFractionCandidates has written those entries by then.
    fractionTerms_.resize(count);
}

// Narrows the read's window and tells whether a candidate lies in it. With candidates at offsets 3
// and 7 of ten loci, prefix_ is 0,0,0,0,1,1,1,1,2,2,2. A read over offsets 4 to 6 gives 1 - 1 = 0
// and is skipped, while one that also covers 7 gives 2 - 1 and is walked. The answer is only as
// fresh as the last rebuild of prefix_.
bool ZAvuzevuredo::Engine::coversCandidate(const Read& read, uint32_t first, uint32_t end,
                                          Locus& from, Locus& to) const {
    from = first;
    to = end;
    clampToFragment(read, from, to);
    return from < to && prefix_[from - first] != prefix_[to - first];
}

// Walks each usable tumor read once, adding to the locus counts and depth, and stores what it saw
// as bits so that calcTumorLod need not walk the reads again. Each read leaves one run: its
// counted words followed by as many alt words.
void ZAvuzevuredo::Engine::countTumorBases(uint32_t first, uint32_t end, bool traced) {
    TumorCounts* const counts = tumorCounts_.data();
    int32_t* const depth = depth_.data();
    size_t used = 0;
    tumorRuns_.clear();
    // The trace choice is a template argument, so the untraced walk carries no test for it in its
    // inner loop.
    auto countReads = [&]<bool kTraced>(std::bool_constant<kTraced>) {
        for (const Read* read : reads_) {
            if (!isTumor(*read) || read->mapq < param_.min_map_qual) continue;
            Locus from = first, to = end;
            clampToFragment(*read, from, to);
            if (from >= to) continue;
            // Rounds up to whole words: a read over 70 loci takes 2 words of counted bits and 2 of
            // alt bits.
            const size_t words = (to - from + 63) / 64;
            // Growing by at least double keeps the number of copies low. A resize can move the
            // buffer, which is why the runs store word offsets and not pointers.
            if (tumorBits_.size() < used + 2 * words) {
                tumorBits_.resize(std::max(2 * tumorBits_.size(), used + 2 * words));
            }
            // A byte per locus while walking (bit 0 counted, bit 1 alt), so
            // that no base waits on the one before; packed into words after.
            if (baseCodes_.size() < 64 * words) baseCodes_.resize(64 * words);
            // Loci the walk does not visit, and the tail of the last word past the read's end,
            // must read as not counted. Codes left from the previous read would otherwise be
            // scored.
            std::fill_n(baseCodes_.data(), 64 * words, uint8_t(0));
            uint8_t* const codes = baseCodes_.data();
            const uint32_t offset = from - first;
            walkBases(*read, from, to, param_.min_base_qual, ref_.data(), first,
                      [&, read](Locus p, bool isCounted, bool alt, char base, int qual) {
                          const size_t i = p - first;
                          // Depth takes every visited base, including low-quality and deleted
                          // ones. It is therefore not the sum of ref and alt.
                          ++depth[i];
                          if constexpr (kTraced) {
                              if ((locusFlags_[i] & kTraceReads) && (isCounted || base == 'D')) {
                                  traceBase("lociCalcSingleRead1", *read, base, qual, alt);
                              }
                          }
                          // Without branches: whether a base counts follows its
                          // quality, which no predictor guesses.
                          const uint32_t c = isCounted, a = alt;
                          // A counted alternate base adds to alt and stores code 3, a counted
                          // reference base adds to ref and stores 1, and an uncounted base adds
                          // nothing and stores 0.
                          counts[i].alt += int32_t(c & a);
                          counts[i].ref += int32_t(c & (a ^ 1));
                          codes[i - offset] = uint8_t(c | (c & a) << 1);
                      });
            uint64_t* const countedBits = tumorBits_.data() + used;
            uint64_t* const altBits = countedBits + words;
            for (size_t w = 0; w < words; ++w) {
                countedBits[w] = packLowBits(codes + 64 * w, 0);
                altBits[w] = packLowBits(codes + 64 * w, 1);
            }
            tumorRuns_.push_back({uint32_t(used), offset, to - first});
            used += 2 * words;
        }
    };
    if (traced) {
        countReads(std::true_type());
    } else {
        countReads(std::false_type());
    }
}

// Overwrites each entry whole, so it must come after countTumorBases, whose counts it copies, and
// before any pass that adds to the sums. It also runs for a step without reads, so that no values
// from the step before remain.
void ZAvuzevuredo::Engine::fillLocusStats(size_t count) {
    const bool traced = !locusFlags_.empty();
    for (size_t i = 0; i < count; ++i) {
        LocusStats& s = stats_[i];
        s = LocusStats();
        s.tumorRef = tumorCounts_[i].ref;
        s.tumorAlt = tumorCounts_[i].alt;
        if (traced) s.flags = locusFlags_[i];
    }
}

// The first screen: drops loci whose reference is not A, C, G or T, loci without a counted tumor
// base, and those whose alternate fraction is too low.
void ZAvuzevuredo::Engine::selectFractionCandidates(uint32_t first, uint32_t end) {
    const TumorNormalTables& tables = tumorNormalTables();
    const Q30& q = q30();
    const double minFraction = double(param_.min_tumor_allele_frac);
    const size_t n = end - first;
    for (size_t i = 0; i < n; ++i) {
        LocusStats& s = stats_[i];
        if (tables.baseCode[uint8_t(ref_[i])] > 3) {
            status_[i] |= kNotACGT;
            continue;
        }
        const int32_t total = s.tumorRef + s.tumorAlt;
        // Leaving here also keeps the division below from dividing by zero.
        if (total == 0) {
            status_[i] |= kNoTumorBase;
            continue;
        }
        s.tumorFraction = double(s.tumorAlt) / double(total);
        // A fraction equal to the minimum passes. With 1 alternate and 19 reference bases it is
        // 0.05, which a minimum of 0.05 held exactly would let through.
        if (minFraction > s.tumorFraction) {
            status_[i] |= kLowFraction;
        } else {
            fractionList_.push_back(first + uint32_t(i));
            // A candidate's base terms under the fraction model, once.
            const double f = s.tumorFraction;
            // The first term is for an alternate base and the second for a reference base. They
            // depend only on the locus, so one log10 pair per candidate replaces one per base.
            fractionTerms_[i] = {std::log10(f * q.r3 + (1 - f) * q.r4),
                                 std::log10(f * q.r5 + (1 - f) * q.r3)};
        }
    }
    // The step's end closes the list as a sentinel, so loops over the list stop one entry early.
    fractionList_.push_back(end);
    for (size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + (status_[i] == 0);
}

// Sums the log10 likelihoods of the candidates' tumor bases under the fraction model and the
// reference model. The untraced path replays the stored bits, the traced one walks the reads again
// because it needs names and qualities. Both must use the same filters, terms and read order,
// since floating-point sums depend on the order of adding.
void ZAvuzevuredo::Engine::calcTumorLod(uint32_t first, uint32_t end, bool traced) {
    const Q30& q = q30();
    const std::pair<double, double>* terms = fractionTerms_.data();
    if (!traced) {
        // The counted tumor bases in the order the reads gave them: each
        // locus sums its terms in the same order as a walk over the reads.
        const size_t n = end - first;
        // A spare word lets a run's last word read one past the step.
        candidateBits_.assign(n / 64 + 2, 0);
        for (size_t i = 0; i < n; ++i) {
            candidateBits_[i / 64] |= uint64_t(status_[i] == 0) << (i % 64);
        }
        const uint64_t* const candidates = candidateBits_.data();
        for (const TumorEventRun& run : tumorRuns_) {
            // Must round as countTumorBases does, because the alt words are found by skipping this
            // many counted words.
            const size_t words = (run.to - run.from + 63) / 64;
            const uint64_t* const countedBits = tumorBits_.data() + run.word;
            const uint64_t* const altBits = countedBits + words;
            for (size_t w = 0; w < words; ++w) {
                const size_t base = run.from + 64 * w;
                const unsigned shift = base % 64;
                // A run seldom starts on a word boundary, so its candidate bits come from two
                // neighbouring words. For a base of 70 the shift is 6: word 1 supplies loci 70 to
                // 127 and the low 6 bits of word 2 supply 128 to 133.
                uint64_t live = candidates[base / 64] >> shift;
                // With a shift of 0 the first word is already complete, and shifting by 64 would
                // be undefined.
                if (shift) live |= candidates[base / 64 + 1] << (64 - shift);
                // Visits only loci that are both counted and still candidates, lowest first.
                // Clearing the lowest set bit each time ends the loop after exactly that many
                // steps.
                for (uint64_t m = countedBits[w] & live; m != 0; m &= m - 1) {
                    const unsigned b = unsigned(std::countr_zero(m));
                    const size_t i = base + b;
                    LocusStats& s = stats_[i];
                    if ((altBits[w] >> b) & 1) {
                        s.tumorLog10Alt += terms[i].first;
                        s.tumorLog10Ref += q.r2;
                    } else {
                        s.tumorLog10Alt += terms[i].second;
                        s.tumorLog10Ref += q.r0;
                    }
                }
            }
        }
        return;
    }
    for (const Read* read : reads_) {
        if (!isTumor(*read) || read->mapq < param_.min_map_qual) continue;
        Locus from, to;
        if (!coversCandidate(*read, first, end, from, to)) continue;
        walkBases(*read, from, to, param_.min_base_qual, ref_.data(), first,
                  [this, first, &q, terms, read](Locus p, bool counted, bool alt, char base, int qual) {
                      const size_t i = p - first;
                      if (status_[i] != 0) return;
                      LocusStats& s = stats_[i];
                      // This trace lists alternate bases only, and shows a deletion even when its
                      // fixed quality is too low to count.
                      if ((s.flags & kTraceReads) && alt && (counted || base == 'D')) {
                          traceBase("lociCalcSingleRead2", *read, base, qual, true);
                      }
                      if (!counted) return;
                      if (alt) {
                          s.tumorLog10Alt += terms[i].first;
                          s.tumorLog10Ref += q.r2;
                      } else {
                          s.tumorLog10Alt += terms[i].second;
                          s.tumorLog10Ref += q.r0;
                      }
                  });
    }
}

// Turns the sums into the tumor LOD and keeps the loci strictly above the minimum. activeList_
// then holds exactly the loci with status 0, plus the sentinel, which countNormalBases relies on.
void ZAvuzevuredo::Engine::selectTumorCandidates(uint32_t first, uint32_t end) {
    for (size_t k = 0; k + 1 < fractionList_.size(); ++k) {
        const size_t i = fractionList_[k] - first;
        if (status_[i] != 0) continue;
        LocusStats& s = stats_[i];
        s.tumorLod = s.tumorLog10Alt - s.tumorLog10Ref;
        if (s.tumorLod > double(param_.min_init_tumor_lod)) {
            activeList_.push_back(fractionList_[k]);
        } else {
            status_[i] |= kLowTumorLod;
        }
    }
    activeList_.push_back(end);
    const size_t n = end - first;
    // Rebuilt so that reads covering only loci dropped by the LOD test are skipped in the normal
    // pass.
    for (size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + (status_[i] == 0);
}

// Adds normal bases to the reference and het sums of the surviving loci. Mapping quality is not
// tested here, unlike in the tumor passes.
void ZAvuzevuredo::Engine::countNormalBases(uint32_t first, uint32_t end) {
    const Q30& q = q30();
    // activeList_ ends with its sentinel.
    const uint32_t* const candidates = activeList_.data();
    const uint32_t* const lastCandidate = candidates + activeList_.size() - 1;
    for (const Read* read : reads_) {
        if (isTumor(*read)) continue;
        Locus from, to;
        if (!coversCandidate(*read, first, end, from, to)) continue;
        // Only the candidates take normal bases, and whether a base is alt
        // depends on its locus alone, so the walk spans the first to the last
        // candidate of the window.
        const auto lo = std::lower_bound(candidates, lastCandidate, from);
        const auto hi = std::lower_bound(lo, lastCandidate, to);
        from = *lo;
        to = *(hi - 1) + 1;
        walkBases(*read, from, to, param_.min_base_qual, ref_.data(), first,
                  [this, first, &q, read](Locus p, bool counted, bool alt, char base, int qual) {
                      const size_t i = p - first;
                      if (status_[i] != 0) return;
                      LocusStats& s = stats_[i];
                      if ((s.flags & kTraceReads) && alt && (counted || base == 'D')) {
                          traceBase("lociCalcSingleRead3", *read, base, qual, true);
                      }
                      // Set before the quality test, so a normal base too poor to count still
                      // marks the locus as covered by the normal.
                      s.flags |= 1;
                      ++depth_[i];
                      if (!counted) return;
                      if (alt) {
                          s.normalLog10Ref += q.r2;
                          s.normalLog10Het += q.r6;
                          ++s.normalAlt;
                      } else {
                          s.normalLog10Ref += q.r0;
                          s.normalLog10Het += q.r1;
                          ++s.normalRef;
                      }
                  });
    }
}

// Without a normal sample no locus can be rejected here. Rejected loci stay in activeList_, so
// from here on status_ alone tells what is active.
void ZAvuzevuredo::Engine::checkNormalActivity(uint32_t first, uint32_t) {
    if (algo_->normalSample_.empty()) return;
    for (size_t k = 0; k + 1 < activeList_.size(); ++k) {
        const size_t i = activeList_[k] - first;
        if (status_[i] != 0) continue;
        LocusStats& s = stats_[i];
        s.normalLod = s.normalLog10Ref - s.normalLog10Het;
        if (normalArguesAgainst(s, param_)) status_[i] |= kNormalEvidence;
    }
}

// Runs the passes over one step and hands its activity and depth to profile_ and depthDeque_. The
// order is fixed: each pass reads the status, lists and prefix counts left by the one before.
void ZAvuzevuredo::Engine::findActiveLoci(uint32_t first, uint32_t end) {
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const calcCounter = getProfileCounter("calc");
    if (first >= end) return;
    const Shard& shard = context->shard;
    const char* contig = shard.interval ? shard.interval->contig : shard.contig;
    {
        ProfileTimer timer(fetchRefCounter);
        // Prefilled with 'N'. The step is then cut to the bases the fetch delivered, and if there
        // are none it ends before anything reaches the profile.
        ref_.assign(end - first, 'N');
        const int fetched = context->reference->fetch(contig, first, end, ref_.data());
        if (fetched < 1) return;
        end = first + uint32_t(fetched);
    }
    const size_t n = end - first;
    resetLocusStats(n);
    {
        ProfileTimer timer(fetchCounter);
        reads_.clear();
        context->reads->getReads(first, end, kScanExcluded, reads_);
    }
    const int32_t debug = algo_->debug_.levelIn(contig, first, end);
    locusFlags_.clear();
    if (debug & 0xC0) {
        locusFlags_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // Shifted up by one so that bit 0 stays free for the mark that a normal base was seen.
            // Every test of a locus's own level has to allow for this.
            locusFlags_[i] = uint32_t(algo_->debug_.levelAt(contig, int64_t(first + i))) << 1;
        }
    }
    if (reads_.empty()) {
        fillLocusStats(n);
    } else {
        ProfileTimer timer(calcCounter);
        countTumorBases(first, end, !locusFlags_.empty());
        fillLocusStats(n);
        selectFractionCandidates(first, end);
        calcTumorLod(first, end, (debug & 0xC0) != 0);
        selectTumorCandidates(first, end);
        if (!param_.flag(Param::kIgnoreNormalLodLoc)) {
            countNormalBases(first, end);
            checkNormalActivity(first, end);
        }
    }
    // Only loci inside a traversal interval of the contig may be active.
    if (shard.interval) {
        const Interval* base = shard.interval - shard.ordinal;
        // Steps back from the shard's own interval to the contig's first, and stops at the first
        // one that ends at or before the step. Several intervals may mark the same locus.
        for (int32_t k = shard.ordinal; k >= 0 && base[k].end > first; --k) {
            const Locus b = std::max(Locus(first), base[k].start);
            const Locus e = std::min(Locus(end), base[k].end);
            for (Locus p = b; p < e; ++p) inside_[p - first] = 1;
        }
    } else {
        std::fill(inside_.begin(), inside_.end(), uint8_t(1));
    }
    for (size_t i = 0; i < n; ++i) {
        // In a step without reads no pass has run and every status is still 0, so without the test
        // for reads every locus inside would become active.
        if (inside_[i] && !reads_.empty()) activity_[i] = status_[i] == 0 ? 1.0 : 0.0;
    }
    // A usable given site is active whatever its reads say.
    if (givenAlleles) {
        givenAlleles->fetch(std::min(pendingStart_, Locus(first)), end);
        givenRecords_.clear();
        givenAlleles->getOverlapping(first, end, givenRecords_);
        for (const VCFRecordView* record : givenRecords_) {
            // An overlapping record may begin before the step. Its offset would then fall outside
            // the arrays, so only records that start within the step are used.
            if (record->pos < first || record->pos >= end || !givenRecordPasses(*record)) continue;
            activity_[record->pos - first] = 1.0;
            spread_[record->pos - first] = 0;
        }
    }
    {
        static ProfileCounter* const trackerCounter = getProfileCounter("tracker");
        ProfileTimer timer(trackerCounter);
        profile_.add(first, end, activity_.data(), spread_.data());
        depthValues_.assign(depth_.begin(), depth_.end());
        depthDeque_.assign(first, end, depthValues_.data());
    }
    if (debug & 0x40) {
        for (size_t i = 0; i < n; ++i) {
            const LocusStats& s = stats_[i];
            // The shift undoes the one made when the flags were stored, leaving the locus's own
            // level. Each locus is then reported only up to the test that dropped it.
            if (!inside_[i] || !((s.flags >> 1) & 0x40) ||
                (status_[i] & (kNotACGT | kLowFraction | kNoTumorBase))) {
                continue;
            }
            // Printed positions count from 1, while first and i count from 0.
            const unsigned long pos = first + i + 1;
            std::fprintf(stderr,
                         "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f "
                         "tumorLOD=%.6f - %.6f=%.6f\n",
                         contig, pos, s.tumorRef, s.tumorAlt, s.tumorFraction, s.tumorLog10Alt,
                         s.tumorLog10Ref, s.tumorLod);
            if (status_[i] & kLowTumorLod) continue;
            std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                         contig, pos, s.normalRef, s.normalAlt, s.normalLog10Ref, s.normalLog10Het,
                         s.normalLod);
            if (status_[i] & kNormalEvidence) continue;
            std::fprintf(stderr, (s.flags & 1) ? "Locus %s:%lu is active after check normal.\n"
                                               : "Locus %s:%lu is active without normal.\n",
                         contig, pos);
        }
    }
}

}  // namespace plx
